/*
 * Pins the encoder's bytes against hex written out by hand, then covers lists and maps read back
 * through Decoder, refused values, use before Reset and after hand-back, and the pool under
 * several threads. Encoders are either built directly, which calls for a Reset before the first
 * write, or taken from NewEncoder, which has already done it.
 */
#include "metrics/encoder/encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "metrics/encoder/decoder.h"

namespace quelt::encoder {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because a signed char of 0xd3 would shift to a negative index.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Uses an encoder of its own instead of a pooled one, so the result cannot depend on what earlier
// tests handed back.
std::string Encoded(const Any& v) {
  Encoder e;
  e.Reset();
  EXPECT_EQ(Error(), e.EncodeValue(v));
  return Hex(e.Bytes());
}

TEST(Encoder, FixedFormPerKind) {
  struct Case {
    Any value;
    std::string_view hex;
  };
  // In the time row, d801 opens a 16-byte extension of type 1; then come 1 second, 2 nanoseconds
  // and the offset 19800, which is 0x4d58.
  const Case cases[] = {
      {Int(1), "d30000000000000001"},
      {int8_t{-1}, "d0ff"},
      {int16_t{2}, "d10002"},
      {int32_t{3}, "d200000003"},
      {int64_t{-2}, "d3fffffffffffffffe"},
      {Uint(1), "cf0000000000000001"},
      {uint8_t{200}, "ccc8"},
      {uint16_t{2}, "cd0002"},
      {uint32_t{3}, "ce00000003"},
      {uint64_t{4}, "cf0000000000000004"},
      {true, "c3"},
      {false, "c2"},
      {1.5, "cb3ff8000000000000"},
      {1.5f, "ca3fc00000"},
      {3.0, "cb4008000000000000"},
      {-0.0, "cb8000000000000000"},
      {-2.0f, "cac0000000"},
      {"ab", "a26162"},
      {Bytes{"ab"}, "c4026162"},
      {Duration(-1), "d3ffffffffffffffff"},
      {nullptr, "c0"},
      // 1970-01-01T00:00:01.000000002+05:30
      {Time::Unix(1, 2).In(FixedZone("IST", 19800)),
       "d8010000000000000001000000020000"
       "4d58"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.TypeName());
    EXPECT_EQ(c.hex, Encoded(c.value));
  }
}

TEST(Encoder, ContainersAndTheirRoundTrip) {
  auto e = NewEncoder();
  ASSERT_EQ(Error(), e->Encode(std::vector<std::string>{"a", "bc"}));
  // A vector of uint8_t is a range like the others, so it becomes an array (92) of uint 8 values
  // and not a bin.
  ASSERT_EQ(Error(), e->Encode(std::vector<uint8_t>{0, 14}));
  ASSERT_EQ(Error(), e->Encode(std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
  ASSERT_EQ(Error(), e->Encode(std::vector<std::string>{}));
  EXPECT_EQ(
      "92a161a26263"
      "92cc00cc0e"
      "81a16ba176"
      "90",
      Hex(e->Bytes()));
  // Copied out before the hand-back, since e is null after the move.
  const std::string bytes = e->Bytes();
  ReuseEncoder(std::move(e));

  Decoder d(bytes);
  auto [keys, err] = d.DecodeStringList();
  ASSERT_EQ(Error(), err);
  EXPECT_EQ((std::vector<std::string>{"a", "bc"}), keys);
  auto [codes, err2] = d.DecodeList(Kind::kUint8);
  ASSERT_EQ(Error(), err2);
  EXPECT_EQ((std::vector<Any>{uint8_t{0}, uint8_t{14}}), codes);
  auto [pairs, err3] = d.DecodeStringMap();
  ASSERT_EQ(Error(), err3);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"k", "v"}}), pairs);
  auto [empty, err4] = d.DecodeStringList();
  ASSERT_EQ(Error(), err4);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(d.AtEnd());
  EXPECT_EQ("msgpack: unexpected end of data", d.DecodeString().err.Message());
}

TEST(Encoder, RefusesWhatHasNoForm) {
  Encoder e;
  e.Reset();
  EXPECT_EQ("msgpack: cannot encode a value of type *errors.errorString",
            e.EncodeValue(errors::New("x")).Message());
  EXPECT_EQ("msgpack: time zone offset 86400 out of range",
            e.EncodeTime(Time::Unix(1, 0).In(FixedZone("", 86400))).Message());
  // Both refusals come before the first byte, so nothing may have reached the buffer.
  EXPECT_EQ(0u, e.Len());
}

TEST(Encoder, UninitialisedPanicsUntilReset) {
  // Runs each use on its own and needs a PanicError from it; a use that simply returns counts as a
  // failure.
  const auto expectPanics = [](Encoder* e) {
    for (const auto& use : std::vector<std::function<void()>>{
             [&] { (void)e->EncodeValue(Int(1)); },
             [&] { (void)e->Encode(std::string("x")); },
             [&] { (void)e->Bytes(); },
             [&] { (void)e->Len(); },
         }) {
      try {
        use();
        ADD_FAILURE() << "no panic";
      } catch (const PanicError& p) {
        EXPECT_EQ("Illegal use of an uninitialised encoder.", p.Message());
      }
    }
  };
  Encoder fresh;
  expectPanics(&fresh);

  auto pooled = NewEncoder();
  ASSERT_EQ(Error(), pooled->EncodeValue(Int(1)));
  // The raw pointer stays valid: taking an encoder leaves a free slot in this thread's cache, so
  // ReuseEncoder parks it there instead of freeing it.
  Encoder* handedBack = pooled.get();
  ReuseEncoder(std::move(pooled));
  expectPanics(handedBack);

  fresh.Reset();
  ASSERT_EQ(Error(), fresh.EncodeValue(true));
  EXPECT_EQ(1u, fresh.Len());
  fresh.Reset();
  EXPECT_EQ(0u, fresh.Len());
  ReuseEncoder(nullptr);
}

TEST(Encoder, PoolHandsOutEmptyEncodersToManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) {
        auto e = NewEncoder();
        EXPECT_EQ(0u, e->Len());
        // Values differ between threads, for example 3007 for thread 3 in round 7, so bytes from
        // another thread's encoder would show up in the decoded number.
        EXPECT_EQ(Error(), e->EncodeValue(Int(t * 1000 + i)));
        const std::string bytes = e->Bytes();
        Decoder d(bytes);
        EXPECT_EQ(Any(Int(t * 1000 + i)), d.DecodeValue(Kind::kInt).value);
        ReuseEncoder(std::move(e));
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(Encoder, BytesIsACopy) {
  auto e = NewEncoder();
  ASSERT_EQ(Error(), e->EncodeString("abc"));
  const std::string first = e->Bytes();
  // If Bytes returned a view, this reset and the write of xyz would change what first holds.
  e->Reset();
  ASSERT_EQ(Error(), e->EncodeString("xyz"));
  EXPECT_EQ("a3616263", Hex(first));
  ReuseEncoder(std::move(e));
}

}  // namespace
}  // namespace quelt::encoder
