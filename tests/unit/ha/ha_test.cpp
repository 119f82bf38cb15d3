/*
 * Tests the two HA queries through their return values. KLIBIHAIsActive takes a cluster-running
 * flag and a marker path; the tests expect 1 only for a running cluster and a regular marker file
 * of root's own, reached without a link. KLIBIHAHasPassive runs the given program with
 * --remote-name and turns its answer into 1, 0 or -1. Each case builds its marker, or a shell
 * script standing in for the program, inside a fresh TempDir.
 */
#include "corelib/ha.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "as_user.h"
#include "host_run.h"

namespace {

using hostrun::TempDir;
using hostrun::WriteFile;

TEST(HAIsActive, NeedsRunningClusterAndRoleMarker) {
  TempDir dir;
  std::string marker = dir / "ha_role_active";
  EXPECT_EQ(KLIBIHAIsActive(1, marker.c_str()), 0) << "running, but no role marker";
  WriteFile(marker, "");
  EXPECT_EQ(KLIBIHAIsActive(1, marker.c_str()), 1);
  EXPECT_EQ(KLIBIHAIsActive(0, marker.c_str()), 0) << "a role marker of a stopped cluster";
  ::mkdir((dir / "dir_marker").c_str(), 0700);
  // A directory at the marker path does not count, even for a running cluster.
  EXPECT_EQ(KLIBIHAIsActive(1, (dir / "dir_marker").c_str()), 0) << "the marker must be a regular file";
}

// The role marker lives in "/tmp", where anybody can make a name: only root's own file counts.
TEST(HAIsActive, RoleMarkerOfAnotherUserOrThroughALinkDoesNotCount) {
  TempDir dir;
  // The sticky, world-writable mode lets nobody create names inside root's temporary directory, as
  // in /tmp.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string marker = dir / "ha_role_active", rootFile = dir / "root_file";
  WriteFile(rootFile, "");
  ASSERT_TRUE(RunAsNobody([&] {
    WriteFile(marker, "");
    return ::access(marker.c_str(), F_OK) == 0;
  }));
  // The file exists but belongs to nobody, so it must not make the cluster active.
  EXPECT_EQ(KLIBIHAIsActive(1, marker.c_str()), 0) << "planted by nobody";
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  ASSERT_TRUE(RunAsNobody([&] { return ::symlink(rootFile.c_str(), marker.c_str()) == 0; }));
  EXPECT_EQ(KLIBIHAIsActive(1, marker.c_str()), 0) << "nobody's link to root's file";
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  // Even root's own link to root's file is refused.
  ASSERT_EQ(::symlink(rootFile.c_str(), marker.c_str()), 0);
  EXPECT_EQ(KLIBIHAIsActive(1, marker.c_str()), 0) << "a link is never the marker";
}

TEST(HAHasPassive, AnswerOfTheClusterCommand) {
  struct Case {
    const char *name;
    std::string script;  // body of the stand-in zarnha; empty: no program at all
    int expected;
  } const cases[] = {
      {"peer named", "echo zmx-peer", 1},
      {"peer named, more lines", "echo zmx-peer; echo extra", 1},
      {"nobody named", "true", 0},
      {"empty first line", "echo", 0},
      {"query fails", "echo zmx-peer; exit 1", -1},
      {"killed", "kill -9 $$", -1},
      {"missing program", "", -1},
  };
  // The cases expect 1 when the first line names a peer, whatever follows, and 0 for no output or
  // an empty first line. A failing exit, a kill or a missing program gives -1, even after a peer
  // was printed.
  for (const auto &c : cases) {
    TempDir dir;
    std::string zarnha = dir / "zarnha";
    if (!c.script.empty()) {
      WriteFile(zarnha, "#!/bin/sh\n[ \"$1\" = --remote-name ] || exit 9\n" + c.script + "\n");
      ::chmod(zarnha.c_str(), 0755);
    }
    EXPECT_EQ(KLIBIHAHasPassive(zarnha.c_str()), c.expected) << c.name;
  }
}

TEST(HAHasPassive, LargeOutputDoesNotBlock) {
  TempDir dir;
  std::string zarnha = dir / "zarnha";
  // About 1 MB after the peer line is more than a pipe holds. The call has to keep reading past
  // the first line, or the script would never exit.
  WriteFile(zarnha, "#!/bin/sh\necho zmx-peer\nhead -c 1000000 /dev/zero | tr '\\0' x\n");
  ::chmod(zarnha.c_str(), 0755);
  EXPECT_EQ(KLIBIHAHasPassive(zarnha.c_str()), 1);
}

}  // namespace
