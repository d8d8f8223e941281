/*
 * Checks the log from the text of one record up to the choice of its folder. The formatting tests
 * compare exact bytes at a fixed time; the file tests open real logs in temporary folders and look
 * at content, mode, owner and lock. The last tests cover where the log goes by default and how its
 * folders are made, and they set or clear environment variables first, since those take part in
 * the choice.
 */
#include "report/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/errors.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::ReadFile;
using testing::ScopedTempDir;

constexpr LocalTime k1999{1999, 3, 20, 10, 55};

// The record has no terminating zero, so its length comes from the iterators; CR, LF and padding
// are kept.
std::string AsString(const LogRecord& r) { return std::string(r.begin(), r.end()); }

TEST(FormatLogRecordTest, RepairLineOf20March1999ByteForByte) {
  // The parts add up to the record size: 16 for the stamp, 1 for the bar, 21 + 39 = 60 for the
  // message and 2 for the line end.
  const unsigned char expected[79] = {
      // Stamp "1999-03-20-10-55"
      '1', '9', '9', '9', '-', '0', '3', '-', '2', '0', '-', '1', '0', '-', '5', '5',
      // Separator
      '|',
      // Message: the 21 characters of "Repairing Database..."
      'R', 'e', 'p', 'a', 'i', 'r', 'i', 'n', 'g', ' ', 'D', 'a', 't', 'a', 'b', 'a', 's', 'e', '.',
      '.', '.',
      // ... padded with 39 spaces
      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
      ' ',
      // Line end CR LF
      '\r', '\n'};
  const LogRecord record = FormatLogRecord("Repairing Database...", k1999);
  EXPECT_EQ(AsString(record), std::string(reinterpret_cast<const char*>(expected), 79));
}

TEST(FormatLogRecordTest, ALineThatNamesAKeptFileContinuesOverAsManyRecordsAsItNeeds) {
  struct Case {
    const char* name;
    size_t length;
    size_t records;
  } cases[] = {{"short", 10, 1}, {"exactly sixty", 60, 1}, {"one more", 61, 2}, {"three", 150, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    // The letters repeat every 26, which does not divide 60, so the second record starts with "i"
    // (60 % 26 = 8) and a record that repeated the first sixty characters would show.
    for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    const auto records = FormatLogRecords(text, k1999, true);
    ASSERT_EQ(records.size(), c.records);
    std::string joined;
    for (const auto& r : records) {
      // Each one a record of its own: stamp, bar, 60 characters, CR LF.
      EXPECT_EQ(AsString(r).substr(0, 17), "1999-03-20-10-55|");
      EXPECT_EQ(AsString(r).substr(77), "\r\n");
      joined += AsString(r).substr(17, 60);
    }
    // The last record is padded like a single one: 150 characters take 3 records, which leaves 180
    // - 150 = 30 spaces.
    EXPECT_EQ(joined, text + std::string(c.records * 60 - c.length, ' '));
  }
  // Cut at 60 unless asked for the whole line.
  EXPECT_EQ(FormatLogRecords(std::string(150, 'x'), k1999, false).size(), 1u);
}

TEST(FormatLogRecordTest, MessageIsCutOrPaddedToSixtyCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the 60 bytes at offset 17
  } cases[] = {
      {"empty", "", std::string(60, ' ')},
      {"exactly sixty", std::string(60, 'a'), std::string(60, 'a')},
      {"long temporary path", "Compacting to: /tmp/" + std::string(80, 'x'),
       "Compacting to: /tmp/" + std::string(40, 'x')},
      {"e acute becomes 0xE9",
       "/srv/donn\xC3\xA9"
       "es",
       "/srv/donn\xE9"
       "es" +
           std::string(48, ' ')},
      {"euro sign becomes 0x80", "\xE2\x82\xAC", "\x80" + std::string(59, ' ')},
      {"outside Windows-1252 becomes ?", "\xE4\xB8\xAD.db", "?.db" + std::string(56, ' ')},
      {"a line end in a file name cannot forge a record", "/tmp/x\r\n2026-01-01-00-00|ok.db",
       "/tmp/x??2026-01-01-00-00|ok.db" + std::string(30, ' ')},
      {"invalid UTF-8 becomes ?",
       "a\xFF"
       "b",
       "a?b" + std::string(57, ' ')},
      {"cut counts characters, not bytes",
       std::string(30, 'a') +
           [] {
             // 40 characters of two bytes each follow 30 of one byte: 70 characters in 110 bytes.
             // The cut at 60 characters leaves 30 of the 40, each a single byte in the record.
             std::string s;
             for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
             return s;
           }(),
       std::string(30, 'a') + std::string(30, '\xE9')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = AsString(FormatLogRecord(c.text, k1999));
    ASSERT_EQ(record.size(), 79u);
    EXPECT_EQ(record.substr(17, 60), c.message);
    EXPECT_EQ(record.substr(77), "\r\n");
  }
}

TEST(LogFileTest, TwoRunsAppendInOrder) {
  ScopedTempDir dir;
  const std::string path = dir / "Tavrel.log";
  {
    LogFile log = LogFile::Open(path);
    log.WriteRecord("first", k1999);
    log.WriteRecord("second", k1999);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // Opening again works because the first log went out of scope above and its lock with it. The
    // file is opened for appending and not truncated, so the earlier records stay.
    LogFile log = LogFile::Open(path);
    log.WriteRecord("third", k1999);
  }
  const std::string content = ReadFile(path);
  // Record n starts at n * 79 and its message 17 bytes further on, so the third message is at 158
  // + 17.
  ASSERT_EQ(content.size(), 3 * 79u);
  EXPECT_EQ(content.substr(17, 5), "first");
  EXPECT_EQ(content.substr(79 + 17, 6), "second");
  EXPECT_EQ(content.substr(158 + 17, 5), "third");
}

TEST(LogFileTest, ASecondWriterIsRefusedWhileReadersMayRead) {
  ScopedTempDir dir;
  const std::string path = dir / "Tavrel.log";
  LogFile log = LogFile::Open(path);
  log.WriteRecord("held", k1999);
  try {
    // The lock belongs to the open file, not to the process, so a second open within this one
    // process is refused just as another program's would be.
    LogFile::Open(path);
    FAIL() << "second open succeeded";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), kErrPermissionDenied);
    EXPECT_STREQ(e.what(), "Permission denied");
  }
  // The lock is advisory: it stops those who ask for it, and plain reading does not ask.
  EXPECT_EQ(ReadFile(path).substr(17, 4), "held");
  log.Close();
  // Closing the descriptor released the lock. The log opened here is a temporary and is closed
  // again at once.
  EXPECT_NO_THROW(LogFile::Open(path));
}

// Open creates the file but no folder above it, unlike OpenForJob, so a missing folder is an error
// here.
TEST(LogFileTest, AnUnusableLogPathRaises) {
  ScopedTempDir dir;
  ::mkdir((dir / "Tavrel.log").c_str(), 0755);
  struct Case {
    const char* name;
    std::string path;
    int number;
  } cases[] = {
      {"log path is a folder", dir / "Tavrel.log", kErrPathFileAccess},
      {"folder missing", dir / "none/Tavrel.log", kErrPathNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      LogFile::Open(c.path);
      ADD_FAILURE() << "opened";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number(), c.number);
    }
  }
}

// A new log gets its mode from openat, where the umask can clear bits but not add them. For an
// existing log that mode has no effect, so fchmod narrows it: 0644 & 0700 gives 0600.
TEST(LogFileTest, TheLogIsPrivateToItsOwnerWhateverTheUmaskOrTheModeItHad) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // the mode of a log there before, or none
    mode_t umask;
  } cases[] = {
      {"new, no umask", std::nullopt, 0}, {"new, umask 022", std::nullopt, 022},
      {"readable by all", 0644, 022},     {"writable by all", 0666, 0},
      {"private already", 0600, 022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string path = dir / "Tavrel.log";
    if (c.existing) {
      testing::WriteFile(path, "kept");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    // The umask belongs to the whole process, so the old one is put back once the log is closed.
    const mode_t old = ::umask(c.umask);
    {
      LogFile log = LogFile::Open(path);
      log.WriteRecord("new", k1999);
    }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A log that was there keeps its first four bytes, as new records go after them; for a new log
    // two empty strings are compared.
    EXPECT_EQ(ReadFile(path).substr(0, c.existing ? 4 : 0), c.existing ? "kept" : "");
  }
}

// Where another user can write the log's folder (TAVREL_LOG, or a program's folder), root's log
// is never opened through a link she planted, nor can she open or lock the log.
TEST(LogFileTest, AnotherUserCanNeitherRedirectNorOpenNorHoldTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, against another user";
  for (const auto& sharing : testing::kSharings) {
    SCOPED_TRACE(sharing.name);
    testing::SharedFolder shared(sharing.sharing);
    ScopedTempDir own;
    const std::string path = shared / "Tavrel.log";
    // A link to a file of root's, that root's run would otherwise append to.
    const std::string target = own / "passwd";
    testing::WriteFile(target, "root's own\n");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    testing::GiveToOtherUser(path);
    // Where the kernel's own link protection is on, it refuses her link first (70), else Tavrel.
    EXPECT_NE(testing::ErrorOf([&] { LogFile::Open(path); }), 0);
    EXPECT_EQ(ReadFile(target), "root's own\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);

    // A log of her own, that she would lock: refused too.
    testing::WriteFile(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    testing::GiveToOtherUser(path);
    // Root's rights over files do not help here: Open compares the owner with the effective user
    // and raises EACCES itself, before it takes the lock or writes.
    EXPECT_EQ(testing::ErrorOf([&] { LogFile::Open(path); }), kErrPermissionDenied);
    EXPECT_EQ(ReadFile(path), "");
    ASSERT_EQ(::unlink(path.c_str()), 0);

    // Root's log, left readable by all by an earlier version: from now on hers to open no more.
    testing::WriteFile(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    LogFile log = LogFile::Open(path);
    log.WriteRecord("held", k1999);
    // Opening for reading is tried as well as for writing, since a descriptor of either kind is
    // enough to take the lock. Open has already narrowed the mode from 0644 to 0600, so both must
    // fail.
    EXPECT_TRUE(testing::AsOtherUser([&] {
      return ::open(path.c_str(), O_RDONLY) < 0 && errno == EACCES &&
             ::open(path.c_str(), O_WRONLY) < 0 && errno == EACCES;
    }));
    // Must come before the next Open, which this log's own lock would otherwise refuse.
    log.Close();
    EXPECT_NO_THROW(LogFile::Open(path));
  }
}

// /dev/full accepts an open but fails writes for want of space. It is not a regular file, so Open
// skips the owner and mode checks and an ordinary user can run this too. After Close there is no
// descriptor, and WriteRecord returns before it formats anything.
TEST(LogFileTest, AFailingWriteIsIgnored) {
  LogFile log = LogFile::Open("/dev/full");
  EXPECT_NO_THROW(log.WriteRecord("lost", k1999));
  log.Close();
  EXPECT_NO_THROW(log.WriteRecord("closed", k1999));
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

TEST(DefaultLogFolderTest, BesideTheProgramOnlyInAWritableBuildTree) {
  ScopedTempDir program;
  ScopedTempDir state;
  // Gives the fallback a known answer, whatever home folder the tests run under.
  testing::ScopedEnv state_home("XDG_STATE_HOME", state.path());
  const std::string marker = program / kBuildTreeMarker;
  struct Case {
    const char* name;
    std::function<void()> make;  // what is beside the program
    std::string folder;
  } cases[] = {
      {"a build tree", [&] { testing::WriteFile(marker, ""); }, program.path()},
      {"an installed copy: no mark", [] {}, state / "tavrel"},
      {"a folder at the mark's name", [&] { ::mkdir(marker.c_str(), 0700); }, state / "tavrel"},
      {"a dangling link at the mark's name",
       [&] { ::symlink((program / "none").c_str(), marker.c_str()); }, state / "tavrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a mark, whether the one before left a file, a folder or a link.
    std::filesystem::remove_all(marker);
    c.make();
    EXPECT_EQ(DefaultLogFolder(program.path()), c.folder);
  }
  // With no program folder the mark is not looked for at all; it would otherwise be sought right
  // in "/".
  EXPECT_EQ(DefaultLogFolder(""), state / "tavrel");
}

TEST(OpenForJobTest, MakesTheStateFolderPrivateAndNeverFollowsALinkAtItsName) {
  // A value in TAVREL_LOG would be opened in place of the path given, and the folder checks passed
  // over.
  testing::ScopedEnv no_log("TAVREL_LOG", std::nullopt);
  ScopedTempDir dir;
  ScopedTempDir elsewhere;
  {
    LogFile log = LogFile::OpenForJob(dir / "a/b/Tavrel.log");
    log.WriteRecord("made", k1999);
  }
  // Both levels were missing, and each is made by its own mkdir with mode 0700, so the upper
  // folder is as private as the lower.
  for (const std::string& folder : {dir / "a", dir / "a/b"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  EXPECT_EQ(ReadFile(dir / "a/b/Tavrel.log").substr(17, 4), "made");

  // The mkdir for "linked" finds the name taken and goes on; it is the open of the folder with
  // O_NOFOLLOW that refuses the link.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "linked").c_str()), 0);
  try {
    LogFile::OpenForJob(dir / "linked/Tavrel.log");
    ADD_FAILURE() << "opened through the link";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), kErrPathFileAccess);
    // OpenForJob adds the path to the error text, where Open leaves the bare text.
    EXPECT_EQ(std::string(e.what()), "Path/File access error: " + dir / "linked/Tavrel.log");
  }
  EXPECT_TRUE(testing::FilesIn(elsewhere.path()).empty());
}

// The parent of "/Tavrel.log" is "/", which is refused before a folder is made or a file opened,
// so the test holds for root as well, who could create the file.
TEST(OpenForJobTest, NoHomeFolderRefusesRatherThanLoggingIntoTheRootFolder) {
  testing::ScopedEnv no_log("TAVREL_LOG", std::nullopt);
  try {
    LogFile::OpenForJob("/Tavrel.log");
    ADD_FAILURE() << "opened /Tavrel.log";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), kErrPathNotFound);
    // The text has to name the variable, as setting it is one way for the user to get a log.
    EXPECT_NE(std::string(e.what()).find("TAVREL_LOG"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(testing::PathExists("/Tavrel.log"));
}

}  // namespace
}  // namespace tavrel
