// The hook table walk and the child that runs each action.
#include "version_hooks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "host_run.h"
#include "version_hooks_internal.h"

namespace {

using hostrun::TempDir;
using hostrun::WriteFile;

// Actions run in a child: they report that they ran through a file named after them in gDir.
std::string gDir;
// Actions run in a forked child, so memory changes would not reach the test. An empty file named
// after the action is what the parent can see.
int Mark(const char *name, int rc) {
  WriteFile(gDir + "/" + name, "");
  return rc;
}
bool Ran(const char *name) { return access((gDir + "/" + name).c_str(), F_OK) == 0; }

int Ok() { return Mark("ok", 0); }
int Fails3() { return Mark("fails3", 3); }
int MinusOne() { return Mark("minus1", -1); }
int Big() { return Mark("big", 0x1234); }  // exit status keeps the low eight bits: 0x34
int Killed() {
  // SIGKILL cannot be caught, so the child dies before returning 7. The marker written first
  // proves the action had started.
  Mark("killed", 0);
  raise(SIGKILL);
  return 7;
}
int After() { return Mark("after", 0); }

class HookTable : public ::testing::Test {
 protected:
  void SetUp() override { gDir = dir_.path(); }
  TempDir dir_;
};

TEST_F(HookTable, ForkActionExitCodes) {
  struct Case {
    UPDT_HOOK_ACTION action;
    int expected;
  } const cases[] = {{Ok, 0}, {Fails3, 3}, {MinusOne, 255}, {Big, 0x34}, {Killed, 128 + SIGKILL}};
  for (const auto &c : cases) EXPECT_EQ(UPDTForkAction(c.action), c.expected);
  EXPECT_TRUE(Ran("killed"));
}

TEST_F(HookTable, ExecHookActionVersionsAndBadRow) {
  struct Case {
    uint32_t version;
    unsigned build;
    int expected;
    bool runs;
  } const cases[] = {
      {0, 99999, 3, true},         // version 0: every build
      {23722, 23722, 3, true},     // runs up to and including its version
      {23722, 23723, 0, false},
      {25000, 0, 3, true},         // unknown build
      {25000, 25001, 0, false},
  };
  for (const auto &c : cases) {
    ::unlink((gDir + "/fails3").c_str());
    UPDT_HOOK row{c.version, Fails3, HOOK_TYPE_HARD};
    EXPECT_EQ(UPDTExecHookAction(&row, c.build), c.expected) << c.version << " " << c.build;
    EXPECT_EQ(Ran("fails3"), c.runs) << c.version << " " << c.build;
  }
  // A null row is refused with -1.
  EXPECT_EQ(UPDTExecHookAction(nullptr, 0), -1);
}

TEST_F(HookTable, PreStopsAtFailedHardRowOnly) {
  const UPDT_HOOK softFails[] = {{0, Fails3, HOOK_TYPE_SOFT}, {0, After, HOOK_TYPE_HARD}, {0, nullptr, 0}};
  // In the pre-update walk a failed soft row is ignored and the walk goes on. A failed hard row
  // stops the walk, and its status is returned.
  EXPECT_EQ(UPDTIRunHookTable(softFails, true, 0), 0);
  EXPECT_TRUE(Ran("after"));

  ::unlink((gDir + "/after").c_str());
  const UPDT_HOOK hardFails[] = {{0, MinusOne, HOOK_TYPE_HARD}, {0, After, HOOK_TYPE_HARD}, {0, nullptr, 0}};
  EXPECT_EQ(UPDTIRunHookTable(hardFails, true, 0), 255);
  EXPECT_FALSE(Ran("after"));

  // A hard action that never finished did not prepare anything: the update must not go on.
  const UPDT_HOOK killed[] = {{0, Killed, HOOK_TYPE_HARD}, {0, After, HOOK_TYPE_HARD}, {0, nullptr, 0}};
  EXPECT_EQ(UPDTIRunHookTable(killed, true, 0), 128 + SIGKILL);
  EXPECT_FALSE(Ran("after"));
}

TEST_F(HookTable, PostRunsEveryRowAndSucceeds) {
  const UPDT_HOOK post[] = {{0, MinusOne, HOOK_TYPE_HARD}, {0, After, HOOK_TYPE_HARD}, {0, nullptr, 0}};
  // The post-update walk runs every row whatever its status, and returns 0.
  EXPECT_EQ(UPDTIRunHookTable(post, false, 0), 0);
  EXPECT_TRUE(Ran("minus1"));
  EXPECT_TRUE(Ran("after"));
}

// The build number may be quoted or bare. A non-numeric, empty, missing or over-long value, or a
// missing file, gives 0, which rows treat as an unknown build.
TEST(HookBuildNumber, ReadFromVersionRecord) {
  struct Case {
    std::string content;
    unsigned expected;
  } const cases[] = {
      {"buildnumber=\"23722\"\n", 23722},
      {"majorversion=\"6\"\nbuildnumber=25000\n", 25000},
      {"buildnumber=\"abc\"\n", 0},
      {"buildnumber=\"\"\n", 0},
      {"other=\"1\"\n", 0},
      {"buildnumber=\"12345678901234567890\"\n", 0},  // does not fit the 16-byte buffer
  };
  TempDir dir;
  for (const auto &c : cases) {
    WriteFile(dir / "VERSION", c.content);
    EXPECT_EQ(UPDTIRunningBuild((dir / "VERSION").c_str()), c.expected) << c.content;
  }
  EXPECT_EQ(UPDTIRunningBuild((dir / "missing").c_str()), 0u);
}

TEST(HookTables, RowsInOrder) {
  struct Row {
    uint32_t version;
    uint32_t type;
  } const pre[] = {{0, 2}, {0, 2}, {0, 2}, {0, 2}, {23722, 1}, {25000, 2}};
  int n = 0;
  for (const UPDT_HOOK *row = gPreUpdateHooks; row->action != nullptr; ++row, ++n) {
    // Stops the walk if the table has no null-action terminator within the expected six rows.
    ASSERT_LT(n, 6);
    EXPECT_EQ(row->version, pre[n].version) << n;
    EXPECT_EQ(row->type, pre[n].type) << n;
  }
  EXPECT_EQ(n, 6);
  EXPECT_EQ(gPreUpdateHooks[0].action, HookNoAction);
  EXPECT_EQ(gPostUpdateHooks[0].action, HookNoAction);
  // The post-update table is one HookNoAction row followed by its terminator.
  EXPECT_EQ(gPostUpdateHooks[1].action, nullptr);
}

}  // namespace
