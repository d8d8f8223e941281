#include "engine/waiting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/test_support.h"

namespace tavrel {
namespace {

TEST(BusyTimeoutTest, TheEnvironmentSetsTheWaitAndNonsenseKeepsTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    long long ms;
  } cases[] = {
      {"unset", std::nullopt, 5000},  {"empty", "", 5000},
      {"whole seconds", "2", 2000},   {"a fraction", "0.25", 250},
      {"no wait at all", "0", 0},     {"negative", "-1", 5000},
      {"not a number", "soon", 5000}, {"a number and more", "3s", 5000},
      {"not finite", "inf", 5000},    {"beyond a day", "100000", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("TAVREL_BUSY_TIMEOUT", c.value);
    EXPECT_EQ(BusyTimeout().count(), c.ms);
  }
}

}  // namespace
}  // namespace tavrel
