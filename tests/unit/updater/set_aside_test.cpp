// What an update replaces is set aside and put back by the roll-back, or dropped when the run succeeds;
// a later run settles the copies and temporary files a cut-off run left, and nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "change_record.h"
#include "host_run.h"
#include "leftovers.h"
#include "staging_internal.h"
#include "syscall_fault.h"

namespace {

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(Leftovers, TempNamesAreTheStemAndSixCharacters) {
  struct Case {
    const char *name, *stem;
    bool temp;
  };
  for (const Case &c : {Case{".ZarnUpgrade.tar.AbC123", ".ZarnUpgrade.tar.", true},
                        Case{"checksum.zarn.Zz9Zz9", "checksum.zarn.", true},
                        Case{".ZarnUpgrade.tar.AbC12", ".ZarnUpgrade.tar.", false},
                        Case{".ZarnUpgrade.tar.AbC1234", ".ZarnUpgrade.tar.", false},
                        Case{".ZarnUpgrade.tar.Ab-123", ".ZarnUpgrade.tar.", false},
                        Case{".ZarnUpgrade.tar.gz.AbC123", ".ZarnUpgrade.tar.", false},
                        Case{".ZarnUpgrade.tar.aside", ".ZarnUpgrade.tar.", false},
                        Case{"x.ZarnUpgrade.tar.AbC123", ".ZarnUpgrade.tar.", false}}) {
    EXPECT_EQ(UPDTIsTempName(c.name, c.stem), c.temp) << c.name;
  }
  EXPECT_EQ(UPDTAsideName("/volume1/ZarnUpgrade.tar"), "/volume1/.ZarnUpgrade.tar.aside");
  EXPECT_EQ(UPDTAsideName("checksum.zarn"), ".checksum.zarn.aside");
}

// Only the updater's own regular files and folders under a temporary name go; a link under such a name is
// neither followed nor removed, another user's file stays.
TEST(Leftovers, RemovesOnlyOwnFilesAndFoldersUnderTemporaryNames) {
  hostrun::TempDir dir, outside;
  hostrun::WriteFile(dir / ".ZarnUpgrade.tar.AbC123", "partial archive");
  mkdir((dir / ".patch.Qw3456").c_str(), 0755);
  hostrun::WriteFile(dir / ".patch.Qw3456/VERSION", "x");
  hostrun::WriteFile(outside / "target", "keep");
  ASSERT_EQ(symlink((outside / "target").c_str(), (dir / ".checksum.zarn.XyZ789").c_str()), 0);
  hostrun::WriteFile(dir / ".checksum.zarn.Fo0Fo0", "another user's");
  ASSERT_EQ(chown((dir / ".checksum.zarn.Fo0Fo0").c_str(), 65534, 65534), 0);
  hostrun::WriteFile(dir / "ZarnUpgrade.tar", "staged");

  UPDTRemoveTempLeftovers(dir.path(), {".ZarnUpgrade.tar.", ".checksum.zarn.", ".patch."});
  EXPECT_FALSE(Exists(dir / ".ZarnUpgrade.tar.AbC123"));
  EXPECT_FALSE(Exists(dir / ".patch.Qw3456"));
  EXPECT_TRUE(Exists(dir / ".checksum.zarn.XyZ789"));
  EXPECT_EQ(hostrun::ReadFile(outside / "target"), "keep");
  EXPECT_TRUE(Exists(dir / ".checksum.zarn.Fo0Fo0"));
  EXPECT_EQ(hostrun::ReadFile(dir / "ZarnUpgrade.tar"), "staged");
}

// A copy set aside goes back where its name is empty (the cut-off run never put its own in place) and is
// dropped where the name holds something; a link at the set-aside name is left alone.
TEST(Leftovers, SettlesCopiesSetAside) {
  hostrun::TempDir dir, outside;
  hostrun::WriteFile(dir / ".a.aside", "earlier a");
  hostrun::WriteFile(dir / ".b.aside", "earlier b");
  hostrun::WriteFile(dir / "b", "new b");
  hostrun::WriteFile(outside / "target", "keep");
  ASSERT_EQ(symlink((outside / "target").c_str(), (dir / ".c.aside").c_str()), 0);

  EXPECT_TRUE(UPDTSettleAside(dir / ".a.aside", dir / "a"));
  EXPECT_FALSE(UPDTSettleAside(dir / ".b.aside", dir / "b"));
  EXPECT_FALSE(UPDTSettleAside(dir / ".c.aside", dir / "c"));
  EXPECT_EQ(hostrun::ReadFile(dir / "a"), "earlier a");
  EXPECT_EQ(hostrun::ReadFile(dir / "b"), "new b");
  EXPECT_FALSE(Exists(dir / ".a.aside"));
  EXPECT_FALSE(Exists(dir / ".b.aside"));
  EXPECT_FALSE(Exists(dir / "c"));
  EXPECT_TRUE(Exists(dir / ".c.aside"));
}

class SetAside : public ::testing::Test {
 protected:
  void SetUp() override {
    UPDTClearChanges();
    hostrun::WriteFile(dir_ / "archive", "earlier archive");
    mkdir((dir_ / "packages").c_str(), 0755);
    hostrun::WriteFile(dir_ / "packages/p1", "earlier package");
    hostrun::WriteFile(dir_ / "checksum.zarn", "1 2 archive 3 4\n");
    // A stale copy from a cut-off run is replaced, not taken for this run's.
    hostrun::WriteFile(dir_ / ".archive.aside", "stale");
  }
  void TearDown() override { UPDTClearChanges(); }

  // What the run puts in place of the three.
  void Replace() {
    ASSERT_TRUE(UPDTSetAside(dir_ / "archive"));
    ASSERT_TRUE(UPDTSetAside(dir_ / "packages"));
    ASSERT_TRUE(UPDTSetAside(dir_ / "missing"));
    ASSERT_TRUE(UPDTRecordVolumeChecksum(dir_ / "checksum.zarn"));
    hostrun::WriteFile(dir_ / "archive", "new archive");
    mkdir((dir_ / "packages").c_str(), 0755);
    hostrun::WriteFile(dir_ / "packages/p2", "new package");
    UPDTRecordCreated(dir_ / "packages");
    hostrun::WriteFile(dir_ / "checksum.zarn", "9 9 archive 9 9\n");
  }

  hostrun::TempDir dir_;
};

TEST_F(SetAside, RollBackPutsBackWhatWasThere) {
  Replace();
  EXPECT_TRUE(UPDTRollBackChanges());
  EXPECT_EQ(hostrun::ReadFile(dir_ / "archive"), "earlier archive");
  EXPECT_EQ(hostrun::ReadFile(dir_ / "packages/p1"), "earlier package");
  EXPECT_FALSE(Exists(dir_ / "packages/p2"));
  EXPECT_EQ(hostrun::ReadFile(dir_ / "checksum.zarn"), "1 2 archive 3 4\n");
  for (const char *aside : {".archive.aside", ".packages.aside", ".checksum.zarn.aside", "missing"})
    EXPECT_FALSE(Exists(dir_ / aside)) << aside;
}

TEST_F(SetAside, SuccessDropsTheCopies) {
  Replace();
  UPDTCommitChanges();
  EXPECT_EQ(hostrun::ReadFile(dir_ / "archive"), "new archive");
  EXPECT_EQ(hostrun::ReadFile(dir_ / "checksum.zarn"), "9 9 archive 9 9\n");
  for (const char *aside : {".archive.aside", ".packages.aside", ".checksum.zarn.aside"})
    EXPECT_FALSE(Exists(dir_ / aside)) << aside;
  // Nothing is left to undo.
  EXPECT_TRUE(UPDTRollBackChanges());
  EXPECT_EQ(hostrun::ReadFile(dir_ / "archive"), "new archive");
}

// A put-back that finds its name taken by something it must not overwrite keeps the copy and says so.
TEST_F(SetAside, PutBackNeverOverwritesAFolderInItsPlace) {
  ASSERT_TRUE(UPDTSetAside(dir_ / "archive"));
  mkdir((dir_ / "archive").c_str(), 0755);
  EXPECT_FALSE(UPDTRollBackChanges());
  EXPECT_EQ(hostrun::ReadFile(dir_ / ".archive.aside"), "earlier archive");
}

// The rename of the unpacked archive is only as good as the sync of its folder.
TEST(PutArchiveInPlace, FailedFolderSyncIsAFailure) {
  hostrun::TempDir dir;
  hostrun::WriteFile(dir / ".ZarnUpgrade.tar.AbC123", "archive");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!InstallSyscallFaults({{SYS_fsync, -1, 0, 0, EIO}})) _exit(3);
    _exit(UPDTPutArchiveInPlace((dir / ".ZarnUpgrade.tar.AbC123").c_str(), (dir / "ZarnUpgrade.tar").c_str()) == -1
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no seccomp filter on this machine";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
