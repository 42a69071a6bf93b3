/*
 * Checks which texts turn a flag on: 1, on, yes and true, in either letter case and with white
 * space around them, while other text, blank text included, leaves it off.
 */
#include "support/env.hpp"

#include <gtest/gtest.h>

namespace nuvel::util {
namespace {

TEST(EnvFlagEnabled, AcceptsOnlyTheFourOnWords) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {
      {"1", true},        {"on", true},          {"yes", true},  {"true", true}, {"  YES  ", true},
      {"\tTrue\n", true}, {"On", true},          {"", false},    {"0", false},   {"enabled", false},
      {"y", false},       {"yes please", false}, {"ON!", false}, {"   ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_flag_enabled(c.value), c.expected) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace nuvel::util
