// The simulator's stand-ins, run on the host with ZMXSIM_STANDIN_ROOT pointing at a scratch
// appliance root: each must do what it is told, record its calls, and follow its fault plans.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_run.h"

namespace {

using hostrun::ReadFile;
using hostrun::RunProgram;
using hostrun::TempDir;
using hostrun::WriteFile;

const std::string kBin = ZMX_BUILD_DIR "/sim/bin/";

class Standins : public ::testing::Test {
 protected:
  // Detached daemons and delayed answers would otherwise be reparented to init, and the waitpid
  // calls on their pids below would fail, since only a parent can wait for a process.
  static void SetUpTestSuite() {
    // Daemons and delayed answers detach from their caller; as subreaper this test reaps them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    // An empty path would turn every root-relative path below into one under "/".
    ASSERT_FALSE(root_.path().empty());
    // Plan writes into faults/ without creating it, and As puts its links in bin/, so both must
    // exist before any test step.
    ASSERT_EQ(std::system(("mkdir -p " + root_.path() + "/.zmxsim/faults " + root_.path() + "/bin").c_str()), 0);
  }

  // The stand-in program under the name the appliance starts it with.
  std::string As(const std::string &program, const std::string &name) {
    // The returned link path is the argv[0] each program sees, so tests compare recorded names
    // against it (e.g. Records("power") starts with the full reboot link path).
    std::string link = root_ / ("bin/" + name);
    // A second As for the same name in one test reuses the existing link instead of failing on
    // symlink.
    if (access(link.c_str(), F_OK) != 0) {
      EXPECT_EQ(symlink((kBin + program).c_str(), link.c_str()), 0);
    }
    return link;
  }

  hostrun::Result Run(std::vector<std::string> argv, const std::string &cwd = {}) {
    // The only environment entry passed is ZMXSIM_STANDIN_ROOT, which points every program at this
    // test's root; an empty cwd is passed through as given.
    return RunProgram(argv, {}, {"ZMXSIM_STANDIN_ROOT=" + root_.path()}, cwd);
  }

  // The file name selects what the plan applies to, e.g. "exit.poweroff" for exit codes of calls
  // named poweroff, "peer" for the peer's behaviour.
  void Plan(const std::string &name, const std::string &text) { WriteFile(root_ / (".zmxsim/faults/" + name), text); }
  std::string Records(const std::string &log) { return ReadFile(root_ / (".zmxsim/records/" + log + ".log")); }
  // Maps an appliance path such as "/var/run/envmond.pid" into the scratch root.
  std::string At(const std::string &fixed) { return root_.path() + fixed; }

  TempDir root_;
};

// Polls every 20 ms for ms/20 tries, then checks once more: 5000 gives 250 polls, about 5 s; under
// 20 ms only the final check runs.
bool WaitFor(const std::function<bool()> &cond, int ms) {
  for (int i = 0; i < ms / 20; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

TEST_F(Standins, PowerRecordsNameAndArgumentsOfEachCall) {
  auto reboot = As("zmx-power", "reboot"), halt = As("zmx-power", "halt"), poweroff = As("zmx-power", "poweroff");
  EXPECT_EQ(Run({reboot}).status, 0);
  EXPECT_EQ(Run({poweroff, "-f", "with space"}).status, 0);
  EXPECT_EQ(Run({halt}).status, 0);
  // Each call is one line, with its arguments separated by tabs, so "with space" stays a single
  // field.
  EXPECT_EQ(Records("power"), reboot + "\n" + poweroff + "\t-f\twith space\n" + halt + "\n");
}

// "CODE COUNT" applies to the first COUNT calls of that name only; "CODE" to every call.
TEST_F(Standins, ExitPlanMakesTheNamedProgramFail) {
  auto reboot = As("zmx-power", "reboot"), poweroff = As("zmx-power", "poweroff");
  auto ncq = As("zmx-disable-ncq", "J30DisableNCQ.sh");
  // "3 2": the first two poweroff calls exit 3. The reboot call in between does not use up the
  // count, as the status sequence 3, 0, 3, 0 traced below shows.
  Plan("exit.poweroff", "3 2\n");
  // The comment line is skipped, and "1" with no count applies to every call, so both ncq runs
  // exit 1.
  Plan("exit.J30DisableNCQ.sh", "# the installation environment's script fails\n1\n");
  EXPECT_EQ(Run({poweroff}).status, 3);
  EXPECT_EQ(Run({reboot}).status, 0);
  EXPECT_EQ(Run({poweroff}).status, 3);
  EXPECT_EQ(Run({poweroff}).status, 0);
  EXPECT_EQ(Run({ncq}).status, 1);
  EXPECT_EQ(Run({ncq}).status, 1);
  // Calls are recorded whether or not the plan makes them fail.
  EXPECT_EQ(Records("power"), poweroff + "\n" + reboot + "\n" + poweroff + "\n" + poweroff + "\n");
  EXPECT_EQ(Records("disable_ncq"), ncq + "\n" + ncq + "\n");

  // A plan that is not a number gives status 70, and stderr names the plan file.
  Plan("exit.reboot", "three\n");
  auto r = Run({reboot});
  EXPECT_EQ(r.status, 70);
  EXPECT_NE(r.err.find("faults/exit.reboot"), std::string::npos) << r.err;
}

TEST_F(Standins, EnvmondWritesPidFileAndEndsOnSigterm) {
  auto envmond = As("zmx-envmond", "envmond");
  ASSERT_EQ(Run({envmond}).status, 0);
  // The pid file is complete when the starter returns, and names a live process that is not it.
  pid_t pid = std::stoi(ReadFile(At("/var/run/envmond.pid")));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), 0);
  // SIGTERM must end the daemon with status 0 and remove its pid file. waitpid works here only
  // because of the subreaper set up for the suite.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_NE(access(At("/var/run/envmond.pid").c_str(), F_OK), 0);
  EXPECT_EQ(Records("envmond"), envmond + "\nstarted\t" + std::to_string(pid) + "\nSIGTERM\t" + std::to_string(pid) + "\n");
}

TEST_F(Standins, EnvmondCanBeToldToIgnoreSigterm) {
  auto envmond = As("zmx-envmond", "envmond");
  Plan("envmond", "ignore_sigterm=1\n");
  ASSERT_EQ(Run({envmond}).status, 0);
  pid_t pid = std::stoi(ReadFile(At("/var/run/envmond.pid")));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Waiting for the SIGTERM record first proves the signal arrived and was handled, so the WNOHANG
  // check below cannot pass just because delivery had not happened yet.
  EXPECT_TRUE(WaitFor([&] { return Records("envmond").find("SIGTERM") != std::string::npos; }, 5000));
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "envmond ended although told to ignore SIGTERM";
  // SIGKILL cannot be ignored; reaping here leaves no daemon behind for later tests.
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
}

TEST_F(Standins, SfdiskPrintsThePartitionLineFromTheDisksTable) {
  if (system("command -v sfdisk > /dev/null") != 0) GTEST_SKIP() << "host sfdisk (util-linux) is needed to make the disk";
  // MBR with three primary partitions, an extended one and three logical ones (the "ali_zmx" layout
  // numbers its system partition 5), and a GPT disk.
  std::string sda = At("/dev/sda"), sdb = At("/dev/sdb");
  // Sparse 64 MiB images, 131072 sectors of 512 bytes each.
  ASSERT_EQ(std::system(("mkdir -p " + At("/dev") + " && truncate -s 64M " + sda + " " + sdb).c_str()), 0);
  // The extended partition has no size, so it runs to the disk's end: 131072 - 32768 = 98304
  // sectors, as case -N4 expects. Logical partitions start 2048 sectors after the previous
  // boundary: 32768 + 2048 = 34816 for sda5, and 49152 for sda7.
  ASSERT_EQ(std::system(("printf 'label: dos\\nstart=2048, size=20480, type=83\\nstart=22528, size=8192, type=82\\n"
                         "start=30720, size=2048, type=c\\nstart=32768, type=5\\nsize=4096, type=83\\n"
                         "size=6144, type=fd\\nsize=2048, type=83\\n' | sfdisk -q " + sda).c_str()), 0);
  // Partition 2 follows partition 1 directly (2048 + 4096 = 6144); type R is reported as fd
  // Linux_raid_autodetect.
  ASSERT_EQ(std::system(("printf 'label: gpt\\nstart=2048, size=4096, type=L\\nsize=8192, type=R\\n' | sfdisk -q " + sdb).c_str()), 0);
  auto sfdisk = As("zmx-sfdisk", "sfdisk");
  struct Case {
    std::vector<std::string> args;
    const char *line;
  } cases[] = {
      {{"-N1", "/dev/sda"}, "/dev/sda1 2048 20480 83 Linux\n"},
      {{"-N2", "/dev/sda"}, "/dev/sda2 22528 8192 82 Linux_swap\n"},
      {{"-N", "4", "/dev/sda"}, "/dev/sda4 32768 98304 5 Extended\n"},
      {{"-N5", "/dev/sda"}, "/dev/sda5 34816 4096 83 Linux\n"},
      {{"-N7", "/dev/sda"}, "/dev/sda7 49152 2048 83 Linux\n"},
      {{"-N2", "/dev/sdb"}, "/dev/sdb2 6144 8192 fd Linux_raid_autodetect\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{sfdisk, "-l", "-uS"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = Run(argv);
    EXPECT_EQ(r.status, 0) << c.line << r.err;
    EXPECT_EQ(r.out, c.line);
  }
  for (const char *missing : {"-N8", "-N3"}) {
    // missing[2] is the partition digit: -N8 is past sda's seven partitions, and -N3 is past sdb's
    // two.
    auto r = Run({sfdisk, "-l", "-uS", missing, missing[2] == '8' ? "/dev/sda" : "/dev/sdb"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Run({sfdisk, "-l", "-uS", "-N1", "/dev/nodisk"}).status, 1);
  // Without -l -uS the call is refused with 70, the same code as other unknown usage.
  EXPECT_EQ(Run({sfdisk, "/dev/sda"}).status, 70);
}

TEST_F(Standins, ClusterQueriesAnswerFromThePlan) {
  auto zarnha = As("zmx-zarnha", "zarnha"), crm = As("zmx-crm", "crm");
  // Without a plan these are the default answers.
  EXPECT_EQ(Run({zarnha, "--status"}).out, "healthy\n");
  EXPECT_EQ(Run({zarnha, "--remote-name"}).out, "zmx-peer\n");
  EXPECT_EQ(Run({zarnha, "--remote-drbdip"}).out, "169.254.1.2\n");
  Plan("zarnha", "status=degraded\nremote_name=\nlocal_state=standby\n");
  EXPECT_EQ(Run({zarnha, "--status"}).out, "degraded\n");
  auto r = Run({zarnha, "--remote-name"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The empty remote_name from the plan appears as an empty node name, and local_state sets the
  // local line.
  EXPECT_EQ(Run({crm, "status"}).out, "Node zmx-local: standby\nNode : Online\n");
  EXPECT_EQ(Run({zarnha, "--bogus"}).status, 70);
}

TEST_F(Standins, WebApiAnswersAndCanBeToldToAnswerWrongly) {
  auto api = As("zmx-zarnwebapi", "zarnwebapi");
  const std::vector<std::string> get{api, "--exec", "api=ZARN.Core.Hardware.SpectreMeltdown", "method=get", "version=1"};
  EXPECT_EQ(Run(get).out, "{\"data\":{\"enable_spectre_meltdown_mitigation\":true},\"success\":true}\n");
  Plan("zarnwebapi", "kpti=false\n");
  EXPECT_EQ(Run(get).out, "{\"data\":{\"enable_spectre_meltdown_mitigation\":false},\"success\":true}\n");
  // answer replaces the whole output verbatim, so callers can be given text that is not JSON.
  Plan("zarnwebapi", "answer=<html>not json\n");
  EXPECT_EQ(Run(get).out, "<html>not json\n");
}

TEST_F(Standins, ZarnpkgExitCodeTellsWhetherAPackageIsInstalled) {
  auto pkg = As("zmx-zarnpkg", "zarnpkg");
  ASSERT_EQ(std::system(("mkdir -p " + At("/var/packages/Voxmere")).c_str()), 0);
  WriteFile(At("/var/packages/Voxmere/INFO"), "package=\"Voxmere\"\nversion=\"1.2-0042\"\n");
  auto r = Run({pkg, "version", "Voxmere"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.2-0042\n");
  EXPECT_EQ(Run({pkg, "version", "Quillery"}).status, 1);
  // A name that climbs out of /var/packages is treated as not installed.
  EXPECT_EQ(Run({pkg, "version", "../Voxmere/.."}).status, 1);
  // An exit plan overrides the answer even for an installed package.
  Plan("exit.zarnpkg", "1\n");
  EXPECT_EQ(Run({pkg, "version", "Voxmere"}).status, 1);
}

class PeerStandins : public Standins {
 protected:
  std::string Request(int id, const char *value) {
    char mesg[512];
    snprintf(mesg, sizeof mesg,
             "API_REQ %8d--exec api=ZARN.Core.Hardware.SpectreMeltdown method=set version=1 "
             "enable_spectre_meltdown_mitigation=%s",
             id, value);
    return mesg;
  }
  // The peer writes its answer here under the scratch root, one file per request id.
  std::string Response(int id) { return At("/tmp/ha/ha.webapi.return." + std::to_string(id)); }
  bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
};

TEST_F(PeerStandins, ApiRequestIsAnsweredInTheResponseFile) {
  auto crmNode = As("zmx-crm-node", "crm_node");
  EXPECT_EQ(Run({crmNode, "--node", "zmx-peer", "--mesg", Request(4242, "true")}).status, 0);
  EXPECT_EQ(ReadFile(Response(4242)), "{\"success\":true}\n");
  // The --opt=value spelling is accepted as well as separate arguments.
  EXPECT_EQ(Run({crmNode, "--node=zmx-peer", "--mesg=UPDT_PRE"}).status, 0);
  // A message for a node that is not the peer is not delivered.
  EXPECT_EQ(Run({crmNode, "--node", "elsewhere", "--mesg", Request(4243, "true")}).status, 1);
  EXPECT_FALSE(Exists(Response(4243)));
  std::string peer = Records("peer");
  EXPECT_NE(peer.find("received\tAPI_REQ \t4242\t--exec api="), std::string::npos) << peer;
  // A message that is not an API request is recorded with two empty fields.
  EXPECT_NE(peer.find("received\tUPDT_PRE\t\t\n"), std::string::npos) << peer;
}

TEST_F(PeerStandins, PeerAnswersLateWronglyOrNever) {
  auto crmNode = As("zmx-crm-node", "crm_node");
  Plan("peer", "answer={\"success\":false}\n");
  Run({crmNode, "--node", "zmx-peer", "--mesg", Request(1, "false")});
  EXPECT_EQ(ReadFile(Response(1)), "{\"success\":false}\n");

  Plan("peer", "drop=1\n");
  // A dropped request still returns 0 to the sender; only the response file is missing.
  EXPECT_EQ(Run({crmNode, "--node", "zmx-peer", "--mesg", Request(2, "false")}).status, 0);
  EXPECT_FALSE(Exists(Response(2)));
  EXPECT_NE(Records("peer").find("API_REQ\t2\tdropped"), std::string::npos);

  // crm_node returns at once; the answer comes after the delay.
  Plan("peer", "delay_ms=1500\n");
  EXPECT_EQ(Run({crmNode, "--node", "zmx-peer", "--mesg", Request(3, "true")}).status, 0);
  EXPECT_FALSE(Exists(Response(3)));
  EXPECT_TRUE(WaitFor([&] { return Exists(Response(3)); }, 10000));
  EXPECT_EQ(ReadFile(Response(3)), "{\"success\":true}\n");
  // Reaps the delayed answerer, which is this process's child through the subreaper.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The appliance's cksum gives our tool's lines, except where the plan makes it disagree.
TEST_F(Standins, CksumMatchesTheToolAndDisagreesAsPlanned) {
  auto cksum = As("zmx-cksum", "cksum");
  TempDir files;
  ASSERT_EQ(mkdir((files / "boot").c_str(), 0755), 0);
  WriteFile(files / "boot/zImage", "kernel");
  WriteFile(files / "boot/rd.bin", "ramdisk");
  WriteFile(files / "other", "123456789");
  const std::vector<std::string> names{"boot/zImage", "boot/rd.bin", "other"};
  auto argsOf = [&](const std::string &program) {
    std::vector<std::string> argv{program, "-o", "3"};
    argv.insert(argv.end(), names.begin(), names.end());
    return argv;
  };
  // The built tool is run directly, without the scratch-root environment, to give the reference
  // lines.
  auto tool = RunProgram(argsOf(ZMX_BUILD_DIR "/tools/cksum/cksum"), {}, {}, files.path());
  ASSERT_EQ(tool.status, 0);
  EXPECT_EQ(Run(argsOf(cksum), files.path()).out, tool.out);

  // Disagree on the first three files under boot/: both of the first call, one of the second.
  Plan("cksum", (files / "boot/") + " 3\n");
  auto lines = [](const std::string &out) {
    std::vector<std::string> v;
    // Only newline-terminated lines are collected; any trailing fragment is dropped.
    for (std::size_t b = 0, e; (e = out.find('\n', b)) != std::string::npos; b = e + 1) v.push_back(out.substr(b, e - b));
    return v;
  };
  auto good = lines(tool.out);
  auto first = lines(Run(argsOf(cksum), files.path()).out);
  auto second = lines(Run(argsOf(cksum), files.path()).out);
  auto third = lines(Run(argsOf(cksum), files.path()).out);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[0], good[0]);
  EXPECT_NE(first[1], good[1]);
  EXPECT_EQ(first[2], good[2]);
  EXPECT_NE(second[0], good[0]);
  EXPECT_EQ(second[1], good[1]);
  EXPECT_EQ(third, good);
  // Only the CRC is wrong: length and name stay.
  EXPECT_EQ(first[0].substr(first[0].find(' ')), good[0].substr(good[0].find(' ')));
  EXPECT_EQ(Records("cksum-faults"), (files / "boot/zImage") + "\n" + (files / "boot/rd.bin") + "\n" + (files / "boot/zImage") + "\n");
}

}  // namespace
