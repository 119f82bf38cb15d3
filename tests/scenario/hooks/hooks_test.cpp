// The -k run mode of the real updater in simulated appliances: which rows of the pre-update table run
// for which running build, and how failures of soft and hard rows reach the exit status.
#include <string>
#include <vector>

#include "zmxsim_fixture.h"

namespace {

using zmxsim_test::Appliance;
using zmxsim_test::RunOptions;

class Hooks : public zmxsim_test::ApplianceTest {
 protected:
  static std::string Updater() { return Appliance::BuildPath("updater/updater"); }
  static bool Logged(const Appliance &app, const std::string &text) {
    for (const auto &e : app.SyslogEntries())
      if (e.text.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Hooks, VersionedRowsFollowTheRunningBuild) {
  struct Case {
    std::string build;  // "" : no /etc.defaults/VERSION at all
    bool vaultRow, kptiRow;
  } const cases[] = {
      {"23722", true, true}, {"23723", false, true}, {"25000", false, true}, {"25001", false, false}, {"", true, true},
  };
  for (const auto &c : cases) {
    Appliance app({"--model", "x86", "--build", c.build.empty() ? "8451" : c.build});
    ASSERT_TRUE(app.ok()) << app.error();
    std::string prelude = c.build.empty() ? "rm /etc.defaults/VERSION && " : "";
    auto r = app.Shell(prelude + "exec " + Updater() + " -k pre");
    EXPECT_EQ(r.status, 0) << c.build << r.err;
    EXPECT_EQ(Logged(app, "execute hook action for version: 23722"), c.vaultRow) << c.build;
    EXPECT_EQ(Logged(app, "execute hook action for version: 25000"), c.kptiRow) << c.build;
    EXPECT_EQ(Logged(app, "Failed to get buildnum from /etc.defaults/VERSION"), c.build.empty()) << c.build;
    // Without a vault the soft row fails at the load step; the run still succeeds.
    EXPECT_EQ(Logged(app, "UpdateZarnPKIVaultKey fail (load)"), c.vaultRow) << c.build;
    EXPECT_EQ(Logged(app, "failed to execute action: 23722"), c.vaultRow) << c.build;
  }
}

TEST_F(Hooks, FailedHardRowStopsTheTableWith255) {
  // An active node of a running cluster whose zarnha reports no status: the second row fails.
  Appliance app({"--model", "x86", "--build", "23000"});
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.WriteFault("zarnha", "status=\n"));
  auto r = app.Shell("mkdir -p /tmp/ha /var/lib/ha && touch /tmp/.ha.running /tmp/ha_role_active /tmp/ha/info_hd.remote && exec " +
                     Updater() + " -k pre");
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(Logged(app, "Failed to get HA status"));
  EXPECT_TRUE(Logged(app, "upgrade flow is interruptted by hard type pre-hook, err=255"));
  EXPECT_FALSE(Logged(app, "execute hook action for version: 23722")) << "rows after the failed one do not run";
  EXPECT_FALSE(app.UpperFile("/var/lib/ha/info_hd.remote").has_value()) << "the copy row did not run";
}

TEST_F(Hooks, PostTableAndBadModeArgument) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  auto r = app.Run({Updater(), "-k", "post"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Logged(app, "execute hook action"));
  EXPECT_FALSE(Logged(app, "post-hook of version"));
  EXPECT_EQ(app.Run({Updater(), "-k", "PRE"}).status, 255);
  EXPECT_TRUE(Logged(app, "updater: invalid option for -k [pre/post]"));
}

}  // namespace
