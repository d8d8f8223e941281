// Root's jobs on databases in folders that a second user can write, through the real executable:
// what she can do there while root's job runs, with the kernel's own link protection left out of
// it (the rules hold in a sticky folder and in a plain group-writable one alike).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace tavrel::testing {
namespace {

constexpr uid_t kHerUid = 1000;
// Bytes every page of root's rows carries: found in a file, root's rows are in it.
constexpr char kRootsMark[] = "ROOT-PRIVATE-ROW";

class SharedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the second user is taken on with setresuid";
    her_ = UserWithId(kHerUid);
    if (!her_) GTEST_SKIP() << "needs the user 1000 on this machine";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string private_folder = dir_ / "root";
    ASSERT_EQ(::mkdir(private_folder.c_str(), 0700), 0);
    secret_ = private_folder + "/secret.db";
    MakeDatabase(secret_,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300)"
                 " INSERT INTO t SELECT i, printf('" +
                     std::string(kRootsMark) +
                     "-%05d', i) FROM n; DELETE FROM t WHERE id % 3 = 0;");
    ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
    secret_rows_ = Sqlite(secret_, "SELECT count(*), sum(id) FROM t;");
  }

  // A folder she can write: sticky and world-writable like /tmp, or plain and writable by her
  // group; root's either way.
  std::string SharedFolder(bool sticky) {
    const std::string folder = dir_ / (sticky ? "sticky" : "group");
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(::chown(folder.c_str(), 0, her_->gid), 0);
    EXPECT_EQ(::chmod(folder.c_str(), sticky ? 01777 : 0770), 0);
    return folder;
  }

  // Her database in `folder`, made by her.
  std::string HerDatabase(const std::string& folder) {
    const std::string db = folder + "/her.db";
    const std::string sql =
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300)"
        " INSERT INTO t SELECT i, printf('hers-%05d', i) FROM n; DELETE FROM t WHERE id % 3 = 0;";
    EXPECT_TRUE(RunAs(*her_, [&] {
      const ProcessResult made = RunProcess({"sqlite3", db, sql});
      return made.exit_status == 0 && ::chmod(db.c_str(), 0644) == 0;
    }));
    return db;
  }

  // Fails the test for each file in `folder` that holds root's rows and that she can read.
  void ExpectNothingOfRootsFor(const std::string& folder) {
    for (const std::string& path : FilesIn(folder)) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const bool readable = st.st_uid == her_->uid   ? (st.st_mode & S_IRUSR)
                            : st.st_gid == her_->gid ? (st.st_mode & S_IRGRP)
                                                     : (st.st_mode & S_IROTH);
      if (readable) {
        EXPECT_EQ(ReadFile(path).find(kRootsMark), std::string::npos) << path;
      }
    }
  }

  // Root's database holds what it held, and checks clean.
  void ExpectSecretWhole() {
    EXPECT_EQ(IntegrityCheck(secret_), "ok\n");
    EXPECT_EQ(Sqlite(secret_, "SELECT count(*), sum(id) FROM t;"), secret_rows_);
  }

  ScopedTempDir dir_;
  std::optional<OtherUser> her_;
  std::string secret_;
  std::string secret_rows_;
};

// She swaps her database for a link to root's private one and back, over and over, while root's
// jobs run on her database: each job works on one file from its first step to its last, and none
// writes root's rows where she can read them.
TEST_F(SharedFolderTest, SwappingInALinkToRootsDatabaseNeverGivesHerItsRows) {
  for (bool sticky : {true, false}) {
    SCOPED_TRACE(sticky ? "a sticky, world-writable folder" : "a plain, group-writable folder");
    const std::string folder = SharedFolder(sticky);
    const std::string db = HerDatabase(folder);
    const std::string real = folder + "/her.real";
    const std::string link = folder + "/her.link";
    const std::string again = folder + "/her.again";
    ASSERT_TRUE(RunAs(*her_, [&] { return ::link(db.c_str(), real.c_str()) == 0; }));
    int refused = 0;
    {
      int pause_us = 0;
      ChildAs swapper(
          *her_,
          [&] {
            // Both renames are atomic: the path always names her file or a link to root's. Pauses
            // of changing length let the swaps fall at every step of the jobs, and some jobs run
            // through.
            pause_us = (pause_us + 37) % 400;
            ::unlink(link.c_str());
            if (::symlink(secret_.c_str(), link.c_str()) == 0) ::rename(link.c_str(), db.c_str());
            ::usleep(pause_us);
            ::unlink(again.c_str());
            if (::link(real.c_str(), again.c_str()) == 0) ::rename(again.c_str(), db.c_str());
            ::usleep(pause_us);
          },
          true);
      for (int run = 0; run < 200; ++run) {
        const ProcessResult job = RunProcess({TAVREL_EXE, db, "/N"}, {{"DISPLAY", ""}});
        ASSERT_TRUE(job.exit_status == 0 || job.exit_status == 1) << job.err;
        if (job.exit_status == 1) ++refused;
      }
    }
    // The swaps were seen: some jobs were refused.
    EXPECT_GT(refused, 0);
    ExpectNothingOfRootsFor(folder);
    EXPECT_EQ(IntegrityCheck(real), "ok\n");
    EXPECT_EQ(Sqlite(real, "SELECT count(*) FROM t WHERE v NOT LIKE 'hers-%';"), "0\n");
    ExpectSecretWhole();
  }
}

// The same swap, timed by a lock of hers: she holds SQLite's reserved byte of her database, so that
// root's compaction, once it has looked at her file, waits; she puts the link in and lets go, and
// puts her file back while root's large database is being copied. Without one file held from the
// first step to the last, root's rows would be copied back into her file.
TEST_F(SharedFolderTest, ASwapTimedByHerLockNeverGivesHerRootsRows) {
  // Large enough that its copy takes far longer than her swap back.
  Sqlite(secret_,
         "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i+1 FROM n WHERE i<21000)"
         " INSERT INTO t SELECT i, printf('" +
             std::string(kRootsMark) + "-%05d-%01000d', i, 0) FROM n;");
  secret_rows_ = Sqlite(secret_, "SELECT count(*), sum(id) FROM t;");
  for (bool sticky : {true, false}) {
    SCOPED_TRACE(sticky ? "a sticky, world-writable folder" : "a plain, group-writable folder");
    const std::string folder = SharedFolder(sticky);
    const std::string db = HerDatabase(folder);
    const std::string real = folder + "/her.real";
    const std::string link = folder + "/her.link";
    ASSERT_TRUE(RunAs(*her_, [&] {
      return ::link(db.c_str(), real.c_str()) == 0 && ::symlink(secret_.c_str(), link.c_str()) == 0;
    }));
    const std::string hers_before = ReadFile(real);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ChildAs her(
        *her_,
        [&] {
          // SQLite's reserved byte, write-locked: a writer is at work in her database.
          const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
          struct flock reserved {};
          reserved.l_type = F_WRLCK;
          reserved.l_whence = SEEK_SET;
          reserved.l_start = 0x40000001;
          reserved.l_len = 1;
          if (fd < 0 || ::fcntl(fd, F_SETLK, &reserved) != 0) _exit(1);
          if (::write(ready[1], "r", 1) != 1) _exit(1);
          ::usleep(400 * 1000);
          ::rename(link.c_str(), db.c_str());
          reserved.l_type = F_UNLCK;
          ::fcntl(fd, F_SETLK, &reserved);
          ::usleep(80 * 1000);
          const std::string again = folder + "/her.again";
          if (::link(real.c_str(), again.c_str()) != 0) _exit(1);
          ::rename(again.c_str(), db.c_str());
        },
        false);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const ProcessResult job =
        RunProcess({TAVREL_EXE, db, "/C", "/N"}, {{"DISPLAY", ""}, {"TAVREL_BUSY_TIMEOUT", "20"}});
    EXPECT_TRUE(her.Wait());
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(job.exit_status, 1) << job.err;
    EXPECT_NE(job.err.find("ERROR database changed meanwhile"), std::string::npos) << job.err;
    EXPECT_TRUE(ReadFile(real) == hers_before) << "her file was written";
    ExpectNothingOfRootsFor(folder);
    ExpectSecretWhole();
  }
}

// A link at the database's path in a sticky, world-writable folder is followed only as the
// kernel's protected_symlinks would follow it; refused, the job ends before any work.
TEST_F(SharedFolderTest, ALinkAtTheDatabasesPathIsFollowedOnlyAsProtectedSymlinksWould) {
  struct Case {
    const char* name;
    bool sticky;
    bool hers;  // the link is hers, else root's
    bool followed;
  } cases[] = {
      {"her link in a sticky folder", true, true, false},
      {"root's link in a sticky folder", true, false, true},
      {"her link in a plain group-writable folder", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = SharedFolder(c.sticky);
    const std::string db = folder + "/planted.db";
    if (c.hers) {
      ASSERT_TRUE(RunAs(*her_, [&] { return ::symlink(secret_.c_str(), db.c_str()) == 0; }));
    } else {
      ASSERT_EQ(::symlink(secret_.c_str(), db.c_str()), 0);
    }
    const std::string before = ReadFile(secret_);
    const ProcessResult job = RunProcess({TAVREL_EXE, db, "/N"}, {{"DISPLAY", ""}});
    if (c.followed) {
      EXPECT_EQ(job.exit_status, 0) << job.err;
    } else {
      EXPECT_EQ(job.exit_status, 1);
      EXPECT_NE(job.err.find("ERROR a link in a shared folder, not followed: " + db),
                std::string::npos)
          << job.err;
      EXPECT_EQ(ReadFile(secret_), before);
      // Nothing made beside the link, nor beside root's database.
      EXPECT_EQ(FilesIn(folder), std::vector<std::string>{db});
      EXPECT_EQ(FilesIn(dir_ / "root"), std::vector<std::string>{secret_});
    }
    ExpectNothingOfRootsFor(folder);
    ExpectSecretWhole();
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
}  // namespace tavrel::testing
