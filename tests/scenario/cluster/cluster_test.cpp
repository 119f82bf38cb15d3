// The cluster rows of the pre-update table, run by the real updater (-k pre) on a simulated active node:
// the handler-script edits, the copy to the peer through the peer's real rsync daemon, the peer
// messages and the wait for the peer's answer.
#include <memory>
#include <string>
#include <vector>

#include "zmxsim_fixture.h"

namespace {

using zmxsim_test::Appliance;
using zmxsim_test::RunOptions;

// Runs the real updater with "-k pre" on a simulated active node and checks the outcome through
// kept files, records left by the peer side and the syslog. MakeNode builds the appliance with its
// fault plans, an optional package INFO file and a saved handler script. RunHooks then creates the
// /tmp state the cluster component would leave and starts the updater. A second RunHooks on the
// same appliance sees whatever the first run kept. kHandler is the starting handler: it switches
// on the first eight characters of the message file, and tests compare edited results against it.
constexpr char kHandler[] =
    "#!/bin/sh\n"
    "case \"$(cut -c 1-8 \"$1\")\" in\n"
    "\"STRUCT  \")\n"
    "    echo struct\n"
    "    ;;\n"
    "\"P_CHKREQ\")\n"
    "    echo old check\n"
    "    ;;\n"
    "esac\n";

// Positional initialisers in the case tables follow this field order: running, active, package,
// kpti, handler. The defaults give a running active node with KPTI support and a handler script
// but no package.
struct Node {
  bool running = true, active = true, package = false, kpti = true, handler = true;
};

class Cluster : public zmxsim_test::ApplianceTest {
 protected:
  // The built updater binary, run in the appliance by its host build path.
  static std::string Updater() { return Appliance::BuildPath("updater/updater"); }

  // A fresh active node (build 20000: every row runs), with the plans given as (plan, text) pairs.
  static std::unique_ptr<Appliance> MakeNode(const Node &n, const std::vector<std::pair<std::string, std::string>> &plans = {}) {
    // The KPTI support setting is "yes" or "no" from n.kpti, and in turn decides whether the KPTI
    // rows have anything to do.
    auto app = std::make_unique<Appliance>(std::vector<std::string>{
        "--model", "x86", "--build", "20000", "--set",
        std::string("support_spectre_meltdown_mitigation=") + (n.kpti ? "yes" : "no")});
    // A failed appliance is returned as is, so the caller's ASSERT on ok() reports its error.
    if (!app->ok()) return app;
    // Each plan becomes a fault file of that name; WriteFault's result is not checked here.
    for (const auto &[plan, text] : plans) app->WriteFault(plan, text);
    // With this INFO file the updater adds the P_CHKREQ branch instead of UPDT_PRE and sends no
    // peer message.
    if (n.package) app->WriteUpperFile("/var/packages/FailoverPair/INFO", "package=\"FailoverPair\"\n");
    // Kept outside /tmp so RunHooks can copy it into /tmp/ha/handle_ais.sh on every run that wants
    // a fresh handler.
    if (n.handler) app->WriteUpperFile("/.zmxsim-handler", kHandler);
    return app;
  }
  // Sets up /tmp for the node as the cluster component would and runs "updater -k pre".
  static zmxsim_test::RunResult RunHooks(const Appliance &app, const Node &n, const std::string &extra = "") {
    // The test of the system component expects this "disks" file to end up at
    // /var/lib/ha/info_hd.remote.
    std::string setup = "mkdir -p /tmp/ha /var/lib/ha && echo disks > /tmp/ha/info_hd.remote && ";
    // Exactly one of the two running flags is created, never both.
    setup += n.running ? "touch /tmp/.ha.running && " : "touch /tmp/.ha.not.running && ";
    if (n.active) setup += "touch /tmp/ha_role_active && ";
    if (n.handler) setup += "cp /.zmxsim-handler /tmp/ha/handle_ais.sh && ";
    RunOptions opt;
    // Well above the roughly ten seconds the updater waits for the peer's answer.
    opt.timeout_s = 60;
    // extra is pasted before the updater path, so it must end with "&& ".
    return app.Shell(setup + extra + Updater() + " -k pre", opt);
  }
  static bool Logged(const Appliance &app, const std::string &text) {
    return app.Syslog().find(text) != std::string::npos;
  }
  static std::string PeerCopy(const Appliance &app) {
    // "(none)" cannot equal any edited script, so a missing copy fails the comparison.
    return app.Record("peer/tmp/ha/handle_ais.sh").value_or("(none)");
  }
};

TEST_F(Cluster, SystemComponentPreparesThePeer) {
  Node n;
  auto app = MakeNode(n);
  ASSERT_TRUE(app->ok()) << app->error();
  auto r = RunHooks(*app, n);
  EXPECT_EQ(r.status, 0) << r.err << app->Syslog();

  std::string edited = app->KeptFile("/tmp/ha/handle_ais.sh").value_or("");
  // The new branch carries a marker comment naming UPDT_PRE.
  EXPECT_NE(edited.find("\"UPDT_PRE\")\n    # updater pre-update branch: UPDT_PRE\n"), std::string::npos) << edited;
  EXPECT_LT(edited.find("\"UPDT_PRE\")"), edited.find("\"STRUCT  \")")) << "the new branch comes first";
  EXPECT_EQ(edited.find("branch: P_CHKREQ"), std::string::npos) << "the package's branch is not added";
  // Equality shows that the rsync daemon got the script after the edit, not kHandler.
  EXPECT_EQ(PeerCopy(*app), edited) << "the peer's rsync daemon received the edited script";
  EXPECT_NE(app->Record("peer.log").value_or("").find("received\tUPDT_PRE"), std::string::npos);
  EXPECT_NE(app->Record("crm_node.log").value_or("").find("/bin/crm_node\t--node=zmx-peer\t--mesg=UPDT_PRE"),
            std::string::npos);
  // "sh -n" only parses the copy, so a broken case branch fails without running anything.
  EXPECT_EQ(app->Run({"/bin/sh", "-n", "/.zmxsim/records/peer/tmp/ha/handle_ais.sh"}).status, 0) << "valid shell";
  EXPECT_EQ(app->UpperFile("/var/lib/ha/info_hd.remote").value_or(""), "disks\n");
  EXPECT_TRUE(Logged(*app, "KPTI setting: enabled"));
  EXPECT_TRUE(Logged(*app, "Succeeded in synchronizing KPTI setting"));
  EXPECT_NE(app->Record("peer.log").value_or("").find("enable_spectre_meltdown_mitigation=true"), std::string::npos);
}

TEST_F(Cluster, PackageComponentGetsTheNewCheckBranch) {
  Node n;
  n.package = true;
  // The local KPTI answer is false, so the peer is told to disable the mitigation.
  auto app = MakeNode(n, {{"zarnwebapi", "kpti=false\n"}});
  ASSERT_TRUE(app->ok()) << app->error();
  auto r = RunHooks(*app, n);
  EXPECT_EQ(r.status, 0) << r.err << app->Syslog();
  std::string edited = app->KeptFile("/tmp/ha/handle_ais.sh").value_or("");
  size_t fresh = edited.find("# updater pre-update branch: P_CHKREQ");
  ASSERT_NE(fresh, std::string::npos) << edited;
  EXPECT_LT(fresh, edited.find("echo old check"));
  EXPECT_EQ(edited.find("UPDT_PRE"), std::string::npos);
  EXPECT_EQ(PeerCopy(*app), edited);
  EXPECT_EQ(app->Record("peer.log").value_or("").find("UPDT_PRE"), std::string::npos) << "no message sent";
  EXPECT_NE(app->Record("peer.log").value_or("").find("enable_spectre_meltdown_mitigation=false"), std::string::npos);
  EXPECT_NE(app->Record("zarnha.log").value_or("").find("/var/packages/FailoverPair/target/sbin/zarnha\t--status"),
            std::string::npos);
  EXPECT_NE(app->Record("zarnha.log").value_or("").find("/usr/local/bin/zarnha\t--remote-name"), std::string::npos);
  EXPECT_EQ(app->Run({"/bin/sh", "-n", "/tmp/ha/handle_ais.sh"}).status, 0) << "valid shell";

  // A second run (the edited script kept) does not add the branch again.
  n.handler = false;
  r = RunHooks(*app, n);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string again = app->KeptFile("/tmp/ha/handle_ais.sh").value_or("");
  EXPECT_EQ(again, edited);
  EXPECT_TRUE(Logged(*app, "/tmp/ha/handle_ais.sh already has the new branch, not edited again"));
}

TEST_F(Cluster, NothingToPrepare) {
  struct Case {
    const char *what;
    Node node;
    std::vector<std::pair<std::string, std::string>> plans;
    // A nullptr means no log line of this part is expected.
    const char *logLine;  // nullptr: no line of this Part expected
  } const cases[] = {
      {"not running", {false, true, false, true, true}, {}, nullptr},
      {"passive node", {true, false, false, true, true}, {}, nullptr},
      {"degraded", {true, true, false, true, true}, {{"zarnha", "status=degraded\nremote_name=\n"}},
       "HA is not healthy(degraded), skip run pre hook"},
      {"no passive server", {true, true, false, true, true}, {{"zarnha", "status=degraded\nremote_name=\n"}},
       "Cluster without passive server, skip synchronizing KPTI setting"},
      {"no KPTI support", {true, true, false, false, true}, {{"zarnha", "status=degraded\n"}}, "Do not support KPTI"},
  };
  for (const auto &c : cases) {
    auto app = MakeNode(c.node, c.plans);
    ASSERT_TRUE(app->ok()) << app->error();
    auto r = RunHooks(*app, c.node);
    EXPECT_EQ(r.status, 0) << c.what << r.err << app->Syslog();
    // The handler left byte for byte as kHandler shows that no branch was added.
    EXPECT_EQ(app->KeptFile("/tmp/ha/handle_ais.sh").value_or(""), kHandler) << c.what;
    EXPECT_FALSE(app->Record("peer/tmp/ha/handle_ais.sh").has_value()) << c.what;
    EXPECT_EQ(app->Record("peer.log").value_or(""), "") << c.what;
    if (c.logLine) {
      EXPECT_TRUE(Logged(*app, c.logLine)) << c.what;
    }
    // A stopped cluster must not even be queried for its status.
    if (!c.node.running) {
      EXPECT_EQ(app->Record("zarnha.log").value_or(""), "") << c.what;
    }
    // Without KPTI support the local web API is never asked.
    if (!c.node.kpti) {
      EXPECT_EQ(app->Record("zarnwebapi.log").value_or(""), "") << c.what;
    }
  }
}

TEST_F(Cluster, FailuresStopTheUpdate) {
  struct Case {
    const char *what;
    Node node;
    std::vector<std::pair<std::string, std::string>> plans;
    std::string prelude;
    const char *logLine;
  } const cases[] = {
      {"no status word", {}, {{"zarnha", "status=\n"}}, "", "Failed to get HA status"},
      {"no peer name", {}, {{"zarnha", "remote_name=\n"}}, "", "Failed to get remote host name"},
      {"no peer address", {}, {{"zarnha", "remote_drbdip=\n"}}, "", "Failed to get remote drbd ip"},
      {"handler missing", {true, true, false, true, false}, {}, "",
       "Failed to sync the updated handle ais file to remote"},
      {"wrong rsync password", {}, {}, "echo wrong > /usr/zarn/zarnha/etc/confsync/rsync.pw && ",
       "Failed to sync the updated handle ais file to remote"},
      {"crm_node killed", {}, {}, "printf '#!/bin/sh\\nkill -9 $$\\n' > /bin/crm_node && ", "Failed to send ais to remote"},
      {"local KPTI answer not JSON", {}, {{"zarnwebapi", "answer=<html>busy</html>\n"}}, "",
       "Failed to check KPTI resposne"},
      {"peer says no", {}, {{"peer", "answer={\"success\":false}\n"}}, "", "WebAPI failure: /tmp/ha/ha.webapi.return."},
      {"peer answers garbage", {}, {{"peer", "answer=not json at all\n"}}, "", "WebAPI failure"},
      {"peer answers 2 MiB", {}, {{"peer", "answer={\"success\":" + std::string(2 << 20, ' ') + "x\n"}}, "",
       "WebAPI failure"},
  };
  // Every case must end the update with status 255 and the hard pre-hook message.
  for (const auto &c : cases) {
    auto app = MakeNode(c.node, c.plans);
    ASSERT_TRUE(app->ok()) << app->error();
    auto r = RunHooks(*app, c.node, c.prelude);
    EXPECT_EQ(r.status, 255) << c.what << r.err;
    EXPECT_TRUE(Logged(*app, c.logLine)) << c.what << "\n" << app->Syslog();
    EXPECT_TRUE(Logged(*app, "upgrade flow is interruptted by hard type pre-hook, err=255")) << c.what;
  }
}

TEST_F(Cluster, PeerAnswerWaitedForAboutTenSeconds) {
  struct Case {
    const char *plan;
    int status;
  } const cases[] = {{"delay_ms=5000\n", 0}, {"drop=1\n", 255}};
  for (const auto &c : cases) {
    Node n;
    auto app = MakeNode(n, {{"peer", c.plan}});
    ASSERT_TRUE(app->ok()) << app->error();
    auto r = RunHooks(*app, n);
    EXPECT_EQ(r.status, c.status) << c.plan << r.err;
    // The "No response" line appears only when the answer never came.
    EXPECT_EQ(Logged(*app, "No response: /tmp/ha/ha.webapi.return."), c.status != 0) << c.plan;
  }
}

// The cluster cannot tell whether it has a passive server (its query fails): the KPTI setting is
// synchronised all the same. Only the second "--remote-name" query fails, the one that asks for the
// passive server; the handler edit before and the peer message after get their answers.
TEST_F(Cluster, KptiSyncGoesOnWhenThePassiveServerIsUnknown) {
  Node n;
  auto app = MakeNode(n);
  ASSERT_TRUE(app->ok()) << app->error();
  const std::string zarnha = "/usr/zarn/zarnha/sbin/zarnha";
  // Moves the real zarnha aside and installs a wrapper that appends one line per --remote-name
  // call, exits 1 on the second call and otherwise runs the real binary with the same arguments.
  const std::string failSecondQuery =
      "mv " + zarnha + " " + zarnha + ".real && printf '%s\n' '#!/bin/sh' "
      "'if [ \"$1\" = --remote-name ]; then echo x >> /tmp/.remote-name-queries; "
      "[ \"$(wc -l < /tmp/.remote-name-queries)\" -eq 2 ] && exit 1; fi' "
      "'exec " + zarnha + ".real \"$@\"' > " + zarnha + " && chmod 755 " + zarnha + " && ";
  auto r = RunHooks(*app, n, failSecondQuery);
  EXPECT_EQ(r.status, 0) << r.err << app->Syslog();
  // Three lines mean three --remote-name queries; only the second was made to fail.
  EXPECT_EQ(app->KeptFile("/tmp/.remote-name-queries").value_or(""), "x\nx\nx\n") << "three queries, the second failed";
  EXPECT_TRUE(Logged(*app, "Start synchronizing KPTI setting"));
  // A failed query must not be read as having no passive server.
  EXPECT_FALSE(Logged(*app, "Cluster without passive server"));
  EXPECT_TRUE(Logged(*app, "Succeeded in synchronizing KPTI setting")) << app->Syslog();
  EXPECT_NE(app->Record("peer.log").value_or("").find("enable_spectre_meltdown_mitigation=true"), std::string::npos);
}

}  // namespace
