// The main of every test program: the process Init first, as in every main of the project.
#include <gtest/gtest.h>

#include "platform/base/process.h"

int main(int argc, char** argv) {
  quelt::Init(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
