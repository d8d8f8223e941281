#include "platform/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

namespace tavrel {
namespace {

// Whether every byte `text` holds room for is zero (the string is alive: its buffer is its own).
bool AllZero(const std::string& text) {
  return std::all_of(text.data(), text.data() + text.capacity(), [](char c) { return c == 0; });
}

struct Case {
  const char* name;
  std::string password;
};
// Short enough to lie inside the string object itself, and long enough for a buffer of its own.
const Case kCases[] = {{"a short password", "s3cret"},
                       {"a long password", std::string(200, 'p') + "-tail"}};

TEST(SecretTest, AWipedStringHoldsOnlyZerosInAllItsBuffer) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = c.password;
    // A longer text before leaves bytes past the end of a shorter one.
    text += "and more";
    text.resize(c.password.size());
    Wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(AllZero(text));
  }
}

TEST(SecretTest, WhatASecretIsMadeFromOrMovedFromIsWiped) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string given = c.password;
    Secret secret(std::move(given));
    EXPECT_EQ(secret.str(), c.password);
    EXPECT_TRUE(AllZero(given));

    std::string assigned = c.password;
    Secret other;
    other = std::move(assigned);
    EXPECT_TRUE(AllZero(assigned));
    EXPECT_TRUE(other == secret);

    Secret moved(std::move(secret));
    EXPECT_EQ(moved.str(), c.password);
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): that is the point
    EXPECT_TRUE(AllZero(secret.str()));

    Secret target(std::string("an older one"));
    target = std::move(moved);
    EXPECT_EQ(target.str(), c.password);
    EXPECT_TRUE(AllZero(moved.str()));  // NOLINT(bugprone-use-after-move)
  }
}

TEST(SecretTest, ASecretGoneLeavesNoByteOfItInItsPlace) {
  // A short password lies in the object itself: what is left where it lived can be read.
  alignas(Secret) unsigned char place[sizeof(Secret)];
  auto* secret = new (place) Secret(std::string("s3cret"));
  ASSERT_EQ(secret->str(), "s3cret");
  secret->~Secret();
  const std::string left(reinterpret_cast<const char*>(place), sizeof place);
  EXPECT_EQ(left.find("s3cret"), std::string::npos);
  EXPECT_EQ(left.find("s3c"), std::string::npos);
}

TEST(SecretTest, AJoinedSecretIsThePrefixAndTheSecret) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Secret joined = Secret::Joined(";pwd=", c.password);
    EXPECT_EQ(joined.str(), ";pwd=" + c.password);
    const std::string& as_text = joined;
    EXPECT_EQ(as_text.size(), joined.size());
  }
}

}  // namespace
}  // namespace tavrel
