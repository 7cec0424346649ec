/*
 * Registers twice and checks through lookups by name that the process-wide registry still holds
 * one entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "grpcutil/grpcsnappy/grpcsnappy.h"
#include "platform/grpc/compressor.h"

namespace quelt::grpcsnappy {
namespace {

TEST(Register, MakesSnappyKnownOnce) {
  Register();
  std::shared_ptr<grpc::Compressor> c = grpc::GetCompressor("snappy");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name(), "snappy");
  EXPECT_NE(dynamic_cast<compressor*>(c.get()), nullptr);
  Register();
  // Comparing pointers shows that the second call did not replace the first object with an equal
  // one.
  EXPECT_EQ(grpc::GetCompressor("snappy"), c);
  std::vector<std::string> names = grpc::RegisteredCompressors();
  EXPECT_EQ(std::count(names.begin(), names.end(), "snappy"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "gzip"), 1);
}

}  // namespace
}  // namespace quelt::grpcsnappy
