/*
 * Pins the error table from both ends: numbers to texts, errno values to numbers, and the
 * exception that carries the two together. The table tests spell the numbers out instead of using
 * the enum's names, so a changed enum value fails here.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/test_support.h"

namespace tavrel {
namespace {

// The case 3005 is the engine base plus 5: it must not come out as the text of 5, which would
// happen if the base were stripped before the lookup.
TEST(ErrorTextTest, KnowsTheClassicNumbersButNoEngineNumbers) {
  struct Case {
    int number;
    const char* text;
  } cases[] = {
      {0, ""},
      {5, "Invalid procedure call or argument"},
      {6, "Overflow"},
      {7, "Out of memory"},
      {53, "File not found"},
      {57, "Device I/O error"},
      {58, "File already exists"},
      {61, "Disk full"},
      {67, "Too many files"},
      {70, "Permission denied"},
      {75, "Path/File access error"},
      {76, "Path not found"},
      // An engine error brings its own text; the platform's table has none for it.
      {3005, "Application-defined or object-defined error"},
      {9999, "Application-defined or object-defined error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(ErrorText(c.number), c.text);
  }
}

// No path is passed, so ENOENT cannot be checked against a folder and has to give 53. The last
// five cases have no entry of their own in the switch and show its default, 75.
TEST(ErrorNumberFromErrnoTest, MapsErrnoOntoRunTimeNumbers) {
  struct Case {
    const char* name;
    int errno_value;
    int number;
  } cases[] = {
      {"ENOENT", ENOENT, 53},
      {"EIO", EIO, 57},
      {"EEXIST", EEXIST, 58},
      {"ENOSPC", ENOSPC, 61},
      {"EDQUOT", EDQUOT, 61},
      {"EMFILE", EMFILE, 67},
      {"ENFILE", ENFILE, 67},
      {"EACCES", EACCES, 70},
      {"EPERM", EPERM, 70},
      {"EROFS", EROFS, 70},
      {"EWOULDBLOCK", EWOULDBLOCK, 70},
      {"ETXTBSY", ETXTBSY, 70},
      {"EISDIR", EISDIR, 75},
      {"ENOTDIR", ENOTDIR, 75},
      {"ELOOP", ELOOP, 75},
      {"ENAMETOOLONG", ENAMETOOLONG, 75},
      {"EINVAL", EINVAL, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorNumberFromErrno(c.errno_value), c.number);
  }
}

TEST(ErrorNumberFromErrnoTest, TellsAMissingFolderFromAMissingFile) {
  testing::ScopedTempDir dir;
  // The temporary folder exists and only the file is missing, so the parent check passes; the next
  // line names a parent that was never made.
  EXPECT_EQ(ErrorNumberFromErrno(ENOENT, dir / "missing.db"), kErrFileNotFound);
  EXPECT_EQ(ErrorNumberFromErrno(ENOENT, dir / "no-folder/missing.db"), kErrPathNotFound);
}

TEST(RuntimeErrorTest, CarriesNumberAndDescription) {
  const RuntimeError plain(kErrDiskFull);
  EXPECT_EQ(plain.number(), 61);
  EXPECT_STREQ(plain.what(), "Disk full");
  // The number is an engine one, so the text can only have come from the argument, not from the
  // table.
  const RuntimeError own(3011, "database disk image is malformed");
  EXPECT_EQ(own.number(), 3011);
  EXPECT_STREQ(own.what(), "database disk image is malformed");
}

}  // namespace
}  // namespace tavrel
