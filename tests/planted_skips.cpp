// Skips planted for the test of print_skipped.cmake, which runs them in a
// ctest run of its own; they are no tests of the programs.
#include <gtest/gtest.h>

TEST(Planted, SkipsWithAReason) {
  GTEST_SKIP() << "needs /usr/bin/vst; [not] <found> & \"so\"\nthe second line";
}

TEST(Planted, SkipsWithoutAReason) {
  GTEST_SKIP();
}

TEST(Planted, Passes) {
  SUCCEED();
}
