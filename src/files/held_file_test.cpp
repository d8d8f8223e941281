#include "files/held_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::OtherUser;
using testing::ReadFile;
using testing::ScopedTempDir;
using testing::UserWithId;
using testing::WriteFile;

// The second user who shares the folders, and a third one, as this machine has them.
constexpr uid_t kHerUid = 1000;
constexpr uid_t kThirdUid = 65534;

// Returns the text of the RuntimeError `f` raises, or "" when it raises none.
std::string RaisedBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "";
}

class HeldFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users are made with chown";
    her_ = UserWithId(kHerUid);
    third_ = UserWithId(kThirdUid);
    if (!her_ || !third_) GTEST_SKIP() << "needs the users 1000 and 65534 on this machine";
    // Other users must reach the folders below.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }

  // Makes folder `name` with `mode`, owned by `owner` and the group `gid`.
  std::string Folder(const std::string& name, mode_t mode, uid_t owner, gid_t gid) {
    const std::string folder = dir_ / name;
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(::chown(folder.c_str(), owner, gid), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
  }

  // Writes `bytes` into a new file `path` owned by `owner`.
  static void FileOf(const std::string& path, const std::string& bytes, uid_t owner) {
    WriteFile(path, bytes);
    ASSERT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }

  ScopedTempDir dir_;
  std::optional<OtherUser> her_, third_;
};

// The kernel's protected_symlinks, whatever this machine's setting: in a sticky, world-writable
// folder only a link of the caller's or of the folder owner's is followed; elsewhere any link is.
TEST_F(HeldFileTest, ALinkIsFollowedOnlyWhereProtectedSymlinksWouldFollowIt) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  } cases[] = {
      {"sticky and world-writable, the caller's link", 01777, 0, 0, true},
      {"sticky and world-writable, another user's link", 01777, 0, kHerUid, false},
      {"sticky and world-writable, the folder owner's link", 01777, kHerUid, kHerUid, true},
      {"sticky and world-writable, a third user's link in her folder", 01777, kHerUid, kThirdUid,
       false},
      {"group-writable, another user's link", 0770, 0, kHerUid, true},
      {"world-writable without the sticky bit, another user's link", 0777, 0, kHerUid, true},
      {"sticky, not world-writable, another user's link", 01770, 0, kHerUid, true},
  };
  const std::string target = Folder("private", 0700, 0, 0) + "/root.db";
  FileOf(target, "root's own", 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder =
        Folder("shared" + std::to_string(++n), c.folder_mode, c.folder_owner, her_->gid);
    const std::string link = folder + "/her.db";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, static_cast<gid_t>(-1)), 0);
    const std::string raised = RaisedBy([&] {
      HeldFile held(link);
      EXPECT_EQ(held.resolved(), std::filesystem::canonical(target).string());
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(held.identity().inode, st.st_ino);
    });
    EXPECT_EQ(raised, c.followed ? "" : "a link in a shared folder, not followed: " + link);
  }
}

// A link two hops away from the path is judged in its own folder.
TEST_F(HeldFileTest, EveryLinkOnTheWayIsJudgedInItsOwnFolder) {
  const std::string target = Folder("private", 0700, 0, 0) + "/root.db";
  FileOf(target, "root's own", 0);
  const std::string shared = Folder("shared", 01777, 0, 0);
  const std::string mine = Folder("mine", 0755, 0, 0);
  // Root's link in root's folder leads to her link in the shared folder.
  ASSERT_EQ(::symlink(target.c_str(), (shared + "/hers").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/hers").c_str(), kHerUid, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::symlink((shared + "/hers").c_str(), (mine + "/db").c_str()), 0);
  EXPECT_EQ(RaisedBy([&] { HeldFile held(mine + "/db"); }),
            "a link in a shared folder, not followed: " + shared + "/hers");
}

// While the hold is at work, a path that names another file is refused, and so is every later
// open of it, even once the path names the held file again; between steps it opens as any other.
TEST_F(HeldFileTest, AnotherFileAtTheHeldPathIsRefusedUntilTheHoldGoes) {
  const std::string folder = Folder("shared", 0770, 0, her_->gid);
  const std::string db = folder + "/her.db";
  const std::string other = folder + "/other.db";
  FileOf(db, "hers", kHerUid);
  FileOf(other, "another", kHerUid);
  ASSERT_EQ(::link(db.c_str(), (folder + "/kept").c_str()), 0);
  const std::string changed = "database changed meanwhile (another file at its path), unchanged";
  HeldFile held(db);
  {
    HeldFile::Work work(held);
    EXPECT_GE(UniqueFd(OpenHeld(db, O_RDONLY | O_CLOEXEC)).get(), 0);
    ASSERT_EQ(::rename(other.c_str(), db.c_str()), 0);
    EXPECT_EQ(RaisedBy([&] { UniqueFd fd(OpenHeld(db, O_RDWR | O_CLOEXEC)); }), changed);
    EXPECT_EQ(RaisedBy(RaiseIfHeldBroken), changed);
    ASSERT_EQ(::rename((folder + "/kept").c_str(), db.c_str()), 0);
    EXPECT_EQ(RaisedBy([&] { UniqueFd fd(OpenHeld(db, O_RDONLY | O_CLOEXEC)); }), changed);
    // Its side files too.
    EXPECT_EQ(RaisedBy([&] { UniqueFd fd(OpenHeld(db + "-wal", O_RDONLY | O_CLOEXEC)); }), changed);
  }
  EXPECT_EQ(RaisedBy(RaiseIfHeldBroken), "");
  EXPECT_GE(UniqueFd(OpenHeld(db, O_RDONLY | O_CLOEXEC)).get(), 0);
  EXPECT_EQ(ReadFile(db), "hers");
}

// A journal, WAL or -shm beside the held database is opened only when it is no link and belongs to
// the caller or to the database's owner; what is refused is left as it was.
TEST_F(HeldFileTest, ASideFileThatIsALinkOrAThirdUsersIsNeverOpened) {
  struct Case {
    const char* name;
    const char* suffix;
    bool link;
    uid_t owner;          // of the file, or of the link's target
    const char* refusal;  // before the side file's path; "" when it opens
  } cases[] = {
      {"the database owner's -journal", "-journal", false, kHerUid, ""},
      {"the caller's -wal", "-wal", false, 0, ""},
      {"a third user's -journal", "-journal", false, kThirdUid,
       "not the caller's nor the database owner's, not opened: "},
      {"a third user's -shm", "-shm", false, kThirdUid,
       "not the caller's nor the database owner's, not opened: "},
      {"a -wal that links to the caller's file", "-wal", true, 0,
       "a link beside the database, not followed: "},
      {"a -journal that links to her own file", "-journal", true, kHerUid,
       "a link beside the database, not followed: "},
  };
  const std::string folder = Folder("shared", 01777, 0, 0);
  const std::string db = folder + "/her.db";
  FileOf(db, "hers", kHerUid);
  const std::string target = Folder("private", 0755, 0, 0) + "/target";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string side = db + c.suffix;
    ::unlink(side.c_str());
    ::unlink(target.c_str());
    if (c.link) {
      FileOf(target, "the target", c.owner);
      ASSERT_EQ(::symlink(target.c_str(), side.c_str()), 0);
      ASSERT_EQ(::lchown(side.c_str(), kHerUid, static_cast<gid_t>(-1)), 0);
    } else {
      FileOf(side, "the side file", c.owner);
    }
    HeldFile held(db);
    HeldFile::Work work(held);
    const std::string raised =
        RaisedBy([&] { UniqueFd fd(OpenHeld(side, O_RDWR | O_CREAT | O_CLOEXEC, 0644)); });
    EXPECT_EQ(raised, *c.refusal ? c.refusal + side : "");
    EXPECT_EQ(ReadFile(c.link ? target : side), c.link ? "the target" : "the side file");
  }
}

// A side file that is not there yet is made, the caller's.
TEST_F(HeldFileTest, AMissingSideFileIsMade) {
  const std::string folder = Folder("shared", 01777, 0, 0);
  const std::string db = folder + "/her.db";
  FileOf(db, "hers", kHerUid);
  HeldFile held(db);
  HeldFile::Work work(held);
  UniqueFd fd(OpenHeld(db + "-journal", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  EXPECT_GE(fd.get(), 0);
}

// Her folder on the way to a held database, swapped for a link to another folder while the hold
// is at work: the side files the database engine makes, opens and removes by name, and the folder
// it opens to flush their names, are the ones in the folder the database lives in, never reached
// through her link.
TEST(HeldFolderTest, SideFilesAndTheFolderAreTheHeldFoldersWhenAFolderIsSwappedForALink) {
  testing::InEachSharedFolder([](const std::string& shared) {
    const std::string hers = testing::MakeHerFolder(shared);
    const std::string db = hers + "/app.db";
    WriteFile(db, "database");
    if (::geteuid() == 0) testing::GiveToOtherUser(db);
    ScopedTempDir elsewhere;
    const std::string away = hers + ".away";
    const HeldFile held(db);
    const HeldFile::Work work(held);
    ASSERT_TRUE(testing::SwapFolderForLink(hers, away, elsewhere.path()));
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      const std::string side = db + suffix;
      UniqueFd made(OpenHeld(side, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      ASSERT_TRUE(made) << std::strerror(errno);
      EXPECT_TRUE(testing::PathExists(away + "/app.db" + suffix));
      EXPECT_TRUE(testing::FilesIn(elsewhere.path()).empty());
      EXPECT_EQ(UnlinkChecked(side.c_str(), ::unlink), 0);
      EXPECT_FALSE(testing::PathExists(away + "/app.db" + suffix));
    }
    // The engine flushes a journal's name through a descriptor of the folder it opens by path.
    UniqueFd folder(OpenHeld(hers, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    struct stat opened {
    }, real{};
    ASSERT_EQ(::fstat(folder.get(), &opened), 0);
    ASSERT_EQ(::stat(away.c_str(), &real), 0);
    EXPECT_EQ(opened.st_ino, real.st_ino);
  });
}

}  // namespace
}  // namespace tavrel
