#include "core/error.hpp"
#include "core/fault.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Error, TextJoinsMessageAndCauseChain) {
  Error root("connection refused");
  Error mid = wrapf(root, "failed to dial {}", "10.0.0.1:22");
  Error top = wrapf(mid, "failed to create SSH executor");
  EXPECT_EQ(top.text(), "failed to create SSH executor: failed to dial 10.0.0.1:22: connection refused");
  EXPECT_EQ(top.message(), "failed to create SSH executor");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), "failed to dial 10.0.0.1:22: connection refused");
  EXPECT_EQ(top.root().text(), "connection refused");
  EXPECT_EQ(Error("alone").cause(), nullptr);
  EXPECT_EQ(fmt::format("{}", top), top.text());
}

TEST(Error, CopiesShareNothingMutable) {
  Error a = wrapf(Error("inner"), "outer");
  Error b = a;
  // Overwriting a must leave b whole, its inner cause included.
  a = Error("replaced");
  EXPECT_EQ(b.text(), "outer: inner");
}

// A value only the program's own fault could make an error gives its value, or stops the program
// naming the place and the error: never a made-up value.
TEST(ProgramFault, BuiltGivesTheValueOrStopsNamingThePlace) {
  EXPECT_EQ(built(Result<int>(7)), 7);
  EXPECT_DEATH((void)built(Result<int>(fail(Error("a value refused", Error("not an address"))))),
               "vorn: program fault at .*error_test.cpp:[0-9]+ .*: a value refused: not an address");
}

}  // namespace
}  // namespace vorn
