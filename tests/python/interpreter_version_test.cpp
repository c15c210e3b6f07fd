/*
 * Checks interpreterMismatch against a table of built and running version strings. A running
 * string is accepted when it starts with the built major.minor, followed by nothing, a patch
 * number, or trailing build text. Anything else yields the full mismatch message, which embeds
 * both strings verbatim.
 */
#include "python/interpreter_version.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* built;
  const char* running;
  bool accepted;
};

class InterpreterVersion : public ::testing::TestWithParam<Case> {};

TEST_P(InterpreterVersion, AcceptsOnlyTheReleaseBuiltFor) {
  const Case& c = GetParam();
  const auto mismatch = veltor::python::interpreterMismatch(c.built, c.running);
  if (c.accepted) {
    // Google Test evaluates the streamed operand only when the expectation fails, which is exactly
    // when a message exists to print.
    EXPECT_FALSE(mismatch.has_value()) << *mismatch;
  } else {
    ASSERT_TRUE(mismatch.has_value());
    EXPECT_EQ(*mismatch, std::string("Python version mismatch: module was compiled for Python ") +
                             c.built + ", but the interpreter version is incompatible: " +
                             c.running + ".");
  }
}

// "3.110.0" and "3.140" share a textual prefix with the built release, so they show the minor
// number is compared whole rather than by prefix.
INSTANTIATE_TEST_SUITE_P(
    Versions, InterpreterVersion,
    ::testing::Values(Case{"3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
                      Case{"3.11", "3.11.0", true}, Case{"3.11", "3.11.9", true},
                      Case{"3.11", "3.11", true},
                      Case{"3.11", "3.10.13", false}, Case{"3.11", "3.12.1", false},
                      Case{"3.11", "3.110.0", false}, Case{"3.11", "3.1", false},
                      Case{"3.11", "", false}, Case{"3.14", "3.14.0", true},
                      Case{"3.14", "3.14.9", true}, Case{"3.14", "3.13.0", false},
                      Case{"3.14", "3.15.0", false}, Case{"3.14", "3.140", false}));

}  // namespace
