#include "engine/waiting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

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

using Seconds = std::chrono::duration<double>;

// How long a wait for a lock that never comes free lasts.
Seconds WaitToTheEnd() {
  const auto start = std::chrono::steady_clock::now();
  LockWait wait;
  while (wait.Pause()) {
  }
  return std::chrono::steady_clock::now() - start;
}

// Measured loosely: a wait lasts the timeout, give or take a pause and a busy machine.
TEST(LockWaitTest, WithABudgetAllWaitsTogetherLastTheTimeoutWithoutEachLastsIt) {
  testing::ScopedEnv env("TAVREL_BUSY_TIMEOUT", "0.3");
  EXPECT_GE(WaitToTheEnd().count(), 0.29);
  EXPECT_GE(WaitToTheEnd().count(), 0.29);
  {
    const LockWaitBudget budget;
    const Seconds first = WaitToTheEnd();
    EXPECT_GE(first.count(), 0.29);
    EXPECT_LT(first.count(), 0.55);
    // The step after a refused one is refused at once.
    EXPECT_LT(WaitToTheEnd().count(), 0.1);
  }
  // The job is over: the next one has its own.
  const LockWaitBudget next;
  EXPECT_GE(WaitToTheEnd().count(), 0.29);
}

TEST(LockWaitTest, WaitsThatOverlapOnTwoThreadsCountOnce) {
  testing::ScopedEnv env("TAVREL_BUSY_TIMEOUT", "0.4");
  const LockWaitBudget budget;
  Seconds other{};
  std::thread alongside([&] { other = WaitToTheEnd(); });
  const Seconds mine = WaitToTheEnd();
  alongside.join();
  // Each saw the whole budget: neither was cut short by the other's pauses.
  EXPECT_GE(mine.count(), 0.35);
  EXPECT_GE(other.count(), 0.35);
  EXPECT_LT(WaitToTheEnd().count(), 0.1);
}

TEST(LockWaitTest, APauseNeverOutlastsWhatIsLeft) {
  testing::ScopedEnv env("TAVREL_BUSY_TIMEOUT", "0.2");
  const auto start = std::chrono::steady_clock::now();
  LockWait wait;
  EXPECT_TRUE(wait.Pause(std::chrono::milliseconds(5000)));
  EXPECT_FALSE(wait.Pause(std::chrono::milliseconds(5000)));
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 1.0);
  // No wait at all: refused at once.
  testing::ScopedEnv none("TAVREL_BUSY_TIMEOUT", "0");
  LockWait never;
  EXPECT_FALSE(never.Pause());
}

}  // namespace
}  // namespace tavrel
