/*
 * Checks the chain that wrapf builds: text() joins the messages from the outermost to the
 * innermost cause, message() gives one level alone, and root() goes to the end of the chain.
 */
#include "core/error.hpp"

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

}  // namespace
}  // namespace vorn
