/*
 * These tests pin the message texts, their numbers and the composed usage text exactly, so a
 * changed space, number or line end fails here. They go through the public functions and compare
 * with literals; the version block is checked against its own constants.
 */
#include "report/messages.h"

#include <gtest/gtest.h>

#include "resources/version.h"

namespace tavrel {
namespace {

// Numbers are written out instead of enumerators, so that renumbering the enum is noticed as well
// as rewording. Text 122 is here for its inner double space.
TEST(MessagesTest, TextsThatAPathOrErrorFollowKeepTheirTrailingSpace) {
  EXPECT_EQ(MessageText(103), "Compacting to: ");
  EXPECT_EQ(MessageText(104), "Copying back to: ");
  EXPECT_EQ(MessageText(106), "ERROR ");
  EXPECT_EQ(MessageText(108), "Error parsing Commandline : ");
  EXPECT_EQ(MessageText(109), "Deleting File : ");
  EXPECT_EQ(MessageText(122), "/R Repaironly  - Only Repair, No Compact");
  EXPECT_EQ(MessageText(129), "Compacted copy kept: ");
  EXPECT_EQ(MessageText(130), "Damaged original kept: ");
  EXPECT_EQ(MessageText(133), "Not enough room in: ");
  EXPECT_EQ(MessageText(134), "No temporary file could be made in: ");
  EXPECT_EQ(MessageText(135), "Nothing to do, the file is empty: ");
  EXPECT_EQ(MessageText(136), "Left behind: ");
  EXPECT_EQ(MessageText(137), "Compaction skipped, it would gain ");
  EXPECT_EQ(MessageText(138),
            "TAVREL_MIN_GAIN is not a percentage from 0 to 100, the default 2 is used: ");
}

TEST(MessagesTest, UnusedNumbersAreEmpty) {
  // 99 and 139 lie just outside the table, 117 to 119 in the gap before the usage lines.
  for (int n : {99, 117, 118, 119, 139}) EXPECT_EQ(MessageText(n), "") << n;
}

TEST(MessagesTest, WindowTitleShowsMajorAndMinorVersion) {
  // The minor version appears as a plain 3 here, while the file version below pads it to 03.
  EXPECT_EQ(WindowTitle(), "Tavrel 0.3 - " + MessageText(101));
  EXPECT_FALSE(MessageText(101).empty());
}

// The double CRs after the /T line and the warning make the blank lines; the last line has none.
TEST(MessagesTest, UsageTextByteForByte) {
  const std::string expected =
      "USAGE: Tavrel <access-file> [/C] [/R] [/N]oGUI [/P]assword <password>\r"
      "/C Compactonly - Only Compact, No Repair\r"
      "/R Repaironly  - Only Repair, No Compact\r"
      "/N NoGUI - Don't show any GUI Window\r"
      "/L Log output to Tavrel.log\r"
      "/P <password> Provide a Database Password\r"
      "/T DON'T DELETE the created TEMP-File\r\r"
      "Please keep in mind that you cannot use /C and /R at the same time !\r\r"
      "Thanks for trying Tavrel...";
  EXPECT_EQ(UsageText(), expected);
}

TEST(MessagesTest, VersionBlock) {
  EXPECT_EQ(version::kMajor, 0);
  EXPECT_EQ(version::kMinor, 3);
  EXPECT_EQ(version::kRevision, 2);
  EXPECT_STREQ(version::kFileVersion, "0.03.0002");
  EXPECT_STREQ(version::kFileDescription, "Repair and Compact a Database by Commandline  ");
}

}  // namespace
}  // namespace tavrel
