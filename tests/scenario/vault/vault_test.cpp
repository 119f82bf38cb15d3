// The key vault's re-keying by the real updater (-k pre) in simulated appliances, checked with an
// independent implementation of the vault's construction (vault_reference.h), including runs that are
// killed at every point where the re-keying changes a file.
//
// Inside the appliance this program also serves as the reference tool and as the stop harness: started
// with ZMX_VAULT_CALL set, it does that one job, prints the result and exits before any test runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "self_path.h"
#include "vault_reference.h"
#include "zmxsim_fixture.h"

namespace {

namespace ref = vault_reference;

constexpr char kVault[] = "/.system_info/Sone.9";
const std::string kSecret = ref::TestSecret('s');

// ---- Inside the appliance ------------------------------------------------------------------------

bool WriteVault(const std::string &bytes) {
  mkdir("/.system_info", 0755);
  unlink(kVault);
  int fd = open(kVault, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

// System calls after which the files of a run can look different.
bool ChangesFiles(long nr) {
  static const std::set<long> calls = {SYS_write,  SYS_pwrite64, SYS_writev,   SYS_fsync,    SYS_fdatasync,
                                       SYS_close,  SYS_rename,   SYS_renameat, SYS_renameat2, SYS_unlink,
                                       SYS_unlinkat, SYS_openat, SYS_open,     SYS_creat,    SYS_fchown,
                                       SYS_fchmod, SYS_chmod,    SYS_chown,    SYS_fchownat, SYS_fchmodat,
                                       SYS_mkdir,  SYS_mkdirat,  SYS_ftruncate, SYS_truncate};
  return calls.count(nr) != 0;
}

// Runs argv under ptrace and kills every process of it on entry to the stopAt-th system call that can
// change files (0: never). Returns the number of such calls seen, and sets *killed.
long RunStopped(const char *const argv[], long stopAt, bool *killed) {
  *killed = false;
  pid_t root = fork();
  if (root == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[0], const_cast<char *const *>(argv));
    _exit(127);
  }
  int st;
  waitpid(root, &st, 0);
  ptrace(PTRACE_SETOPTIONS, root, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
  ptrace(PTRACE_SYSCALL, root, nullptr, nullptr);
  std::set<pid_t> live = {root}, inCall;
  long seen = 0;
  for (;;) {
    pid_t pid = waitpid(-1, &st, __WALL);
    if (pid < 0) break;
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      live.erase(pid);
      continue;
    }
    live.insert(pid);
    int sig = WSTOPSIG(st), deliver = 0;
    if (sig == (SIGTRAP | 0x80)) {
      bool entering = inCall.count(pid) == 0;
      if (entering) {
        inCall.insert(pid);
        struct user_regs_struct regs;
        ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
        if (ChangesFiles(static_cast<long>(regs.orig_rax)) && ++seen == stopAt) {
          for (pid_t p : live) kill(p, SIGKILL);
          *killed = true;
        }
      } else {
        inCall.erase(pid);
      }
    } else if (sig != SIGSTOP && sig != SIGTRAP) {
      deliver = sig;
    }
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
  }
  return seen;
}

int InsideCall() {
  const char *call = std::getenv("ZMX_VAULT_CALL");
  if (call == nullptr) return 0;
  if (sodium_init() == -1) std::_Exit(3);
  ref::Machine machine;
  std::string what = call;
  if (what == "seal-legacy" || what == "seal-current") {
    auto bytes = ref::Seal(machine, kSecret, what == "seal-legacy");
    std::printf("%s\n", bytes && WriteVault(*bytes) ? "sealed" : "failed");
  } else if (what == "which") {
    std::string secret;
    std::string key = ref::WhichKey(machine, kVault, &secret);
    std::printf("%s%s\n", key.c_str(), key != "none" && secret != kSecret ? " wrong-secret" : "");
  } else if (what == "kill-everywhere") {
    // Re-keys a fresh legacy vault once per point, killed there; reports every point that left a vault
    // which opens with neither key or holds another secret.
    const char *const argv[] = {std::getenv("ZMX_UPDATER"), "-k", "pre", nullptr};
    const std::string legacy = *ref::Seal(machine, kSecret, true);
    bool killed;
    WriteVault(legacy);
    long points = RunStopped(argv, 0, &killed);
    int bad = 0, current = 0;
    for (long at = 1; at <= points; ++at) {
      WriteVault(legacy);
      RunStopped(argv, at, &killed);
      std::string secret;
      std::string key = ref::WhichKey(machine, kVault, &secret);
      if (key == "none" || secret != kSecret) {
        std::printf("point %ld: %s\n", at, key.c_str());
        ++bad;
      }
      if (key == "current") ++current;
    }
    // One whole run afterwards clears what the killed ones left beside the vault.
    WriteVault(legacy);
    RunStopped(argv, 0, &killed);
    std::printf("points=%ld bad=%d current=%d final=%s\n", points, bad, current,
                ref::WhichKey(machine, kVault).c_str());
  } else {
    std::printf("unknown call %s\n", call);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

[[maybe_unused]] const int kInside = InsideCall();

// ---- The tests -----------------------------------------------------------------------------------

using zmxsim_test::Appliance;
using zmxsim_test::RunOptions;

class VaultRekey : public zmxsim_test::ApplianceTest {
 protected:
  static std::string Updater() { return Appliance::BuildPath("updater/updater"); }
  static std::string Call(const Appliance &app, const std::string &call, const std::string &prelude = "") {
    RunOptions opt;
    opt.env = {"ZMX_VAULT_CALL=" + call, "ZMX_UPDATER=" + Updater()};
    opt.timeout_s = 600;
    auto r = app.Shell(prelude + "exec " + SelfPath(), opt);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static bool Logged(const Appliance &app, const std::string &text) {
    return app.Syslog().find(text) != std::string::npos;
  }
  // Mode, owner and size of the vault as the appliance sees it: "400 0:0 512".
  static std::string VaultStat(const Appliance &app) {
    return app.Run({"/usr/bin/stat", "-c", "%a %u:%g %s", kVault}).out;
  }
};

TEST_F(VaultRekey, LegacyVaultResealedAndLibraryCopiesRemoved) {
  Appliance app({"--model", "x86", "--build", "23722"});
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_EQ(Call(app, "seal-legacy"), "sealed\n");
  const std::string libs =
      "/var/packages/Docker/target/lib/libzarnpki.so /var/packages/Kelvane/target/lib/libzarnpki.so.6 "
      "/var/packages/Orrindale/target/lib/libzarnpki.so.6";
  auto prep = app.Shell("for f in " + libs +
                        " /var/packages/Docker/target/lib/libother.so; do mkdir -p ${f%/*} && echo x > $f; done; "
                        "chown 12:34 /.system_info/Sone.9");
  ASSERT_EQ(prep.status, 0) << prep.err;

  auto r = app.Run({Updater(), "-k", "pre"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Call(app, "which"), "current\n");
  EXPECT_EQ(VaultStat(app), "400 0:0 512\n");
  EXPECT_EQ(app.Shell("ls " + libs + " 2>/dev/null; ls /var/packages/Docker/target/lib/").out, "libother.so\n");
  EXPECT_EQ(app.Run({"/bin/ls", "-A", "/.system_info"}).out, "Sone.9\n") << "no temporary file left";
  EXPECT_FALSE(Logged(app, "UpdateZarnPKIVaultKey fail"));
  // A second run finds the vault current.
  r = app.Run({Updater(), "-k", "pre"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Logged(app, "updater_hook_pre_lib:")) << app.Syslog();
  EXPECT_TRUE(Logged(app, "new vault, skip update"));
}

TEST_F(VaultRekey, CurrentVaultKeptButOwnerAndModeSet) {
  Appliance app({"--model", "x86", "--build", "20000"});
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_EQ(Call(app, "seal-current"), "sealed\n");
  ASSERT_EQ(app.Shell("chown 5:6 /.system_info/Sone.9 && chmod 0644 /.system_info/Sone.9").status, 0);
  const std::string inodeBefore = app.Run({"/usr/bin/stat", "-c", "%i", kVault}).out;
  auto r = app.Run({Updater(), "-k", "pre"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Logged(app, "new vault, skip update"));
  EXPECT_EQ(app.Run({"/usr/bin/stat", "-c", "%i", kVault}).out, inodeBefore) << "not rewritten";
  EXPECT_EQ(VaultStat(app), "400 0:0 512\n");
  EXPECT_EQ(Call(app, "which"), "current\n");
}

TEST_F(VaultRekey, RefusedVaultsStayAsTheyAre) {
  struct Case {
    const char *what;
    std::string make;      // shell commands run inside before the update
    std::string stat;      // what stat says afterwards
    const char *logLine;
  } const cases[] = {
      {"511 bytes", "head -c 511 /dev/urandom > /.system_info/Sone.9", "400 0:0 511\n", "invalid Vault: st_size"},
      {"513 bytes", "head -c 513 /dev/urandom > /.system_info/Sone.9", "400 0:0 513\n", "invalid Vault: st_size"},
      {"fifo", "mkfifo -m 0644 /.system_info/Sone.9", "644 0:0 0\n", "invalid Vault: !S_ISREG"},
      {"directory", "mkdir -m 0755 /.system_info/Sone.9", "755 0:0 ", "invalid Vault: !S_ISREG"},
      {"foreign key", "head -c 512 /dev/urandom > /.system_info/Sone.9", "400 0:0 512\n", "fail to decrypt vault"},
  };
  for (const auto &c : cases) {
    Appliance app({"--model", "x86", "--build", "23000"});
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_EQ(app.Shell("umask 022; mkdir -p /.system_info && " + c.make).status, 0) << c.what;
    // Content of a regular file, the inode of anything else (reading a FIFO would block).
    const std::string fingerprint = std::string("if [ -f ") + kVault + " ]; then md5sum " + kVault + "; else stat -c %i " +
                                    kVault + "; fi";
    const std::string before = app.Shell(fingerprint).out;
    RunOptions opt;
    opt.timeout_s = 60;  // a FIFO that blocked the run would end here
    auto r = app.Run({Updater(), "-k", "pre"}, opt);
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_TRUE(Logged(app, c.logLine)) << c.what;
    EXPECT_TRUE(Logged(app, "UpdateZarnPKIVaultKey fail (load)")) << c.what;
    EXPECT_EQ(VaultStat(app).substr(0, c.stat.size()), c.stat) << c.what;
    EXPECT_EQ(app.Shell(fingerprint).out, before) << c.what;
    EXPECT_EQ(app.Run({"/bin/ls", "-A", "/.system_info"}).out, "Sone.9\n") << c.what;
  }
}

TEST_F(VaultRekey, GarbledMachineFactsLeaveTheVault) {
  struct Case {
    const char *file, *text, *logLine, *good;
  } const cases[] = {
      {"zarn_mac_addresses", "0011zz a0b0c1\n001132a0b0c2", "fail to get legacy key", "001132a0b0c1\n001132a0b0c2"},
      {"zarn_internal_netif_num", "many", "fail to get legacy key", "2"},
  };
  for (const auto &c : cases) {
    Appliance app({"--model", "x86", "--build", "23722"});
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_EQ(Call(app, "seal-legacy"), "sealed\n");
    ASSERT_TRUE(app.SetKernelFile(c.file, c.text));
    EXPECT_EQ(app.Run({Updater(), "-k", "pre"}).status, 0) << c.file;
    EXPECT_TRUE(Logged(app, c.logLine)) << c.file;
    EXPECT_TRUE(Logged(app, "UpdateZarnPKIVaultKey fail (load)")) << c.file;
    EXPECT_EQ(VaultStat(app), "400 0:0 512\n") << c.file;
    ASSERT_TRUE(app.SetKernelFile(c.file, c.good));
    EXPECT_EQ(Call(app, "which"), "legacy\n") << c.file << ": the vault is as it was";
  }
}

TEST_F(VaultRekey, LaterBuildsLeaveTheLegacyVault) {
  Appliance app({"--model", "x86", "--build", "23723"});
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_EQ(Call(app, "seal-legacy"), "sealed\n");
  EXPECT_EQ(app.Run({Updater(), "-k", "pre"}).status, 0);
  EXPECT_EQ(Call(app, "which"), "legacy\n");
}

TEST_F(VaultRekey, KilledAtAnyPointLeavesAVaultThatOpens) {
  Appliance app({"--model", "x86", "--build", "23722"});
  ASSERT_TRUE(app.ok()) << app.error();
  std::string out = Call(app, "kill-everywhere");
  EXPECT_NE(out.find(" bad=0 "), std::string::npos) << out;
  // The runs killed late found the vault re-sealed, the early ones the legacy vault.
  EXPECT_EQ(out.find("current=0 "), std::string::npos) << out;
  EXPECT_NE(out.find("final=current\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("points=0 "), std::string::npos) << out;
  EXPECT_EQ(app.Run({"/bin/sh", "-c", "ls -A /.system_info | grep -v '^Sone.9$' | wc -l"}).out, "0\n")
      << "the temporary files of killed runs are removed by the next re-keying";
}

// With "support_xa" set to "yes" the vault's serial number is the machine's as the system library gives
// it: on a running cluster that comes from the cluster library, which this system does not have, so
// there is no serial number, no key, and the vault stays sealed with the legacy key (the row is soft:
// the hooks still succeed). Without the cluster running, or without "support_xa", the kernel's serial
// number is used and the vault is re-sealed; a dual-head machine outside a cluster has none.
TEST_F(VaultRekey, SerialNumberOfAnXaNodeInACluster) {
  struct Case {
    const char *what;
    bool xa, running, dualHead;
    const char *after;
    const char *logLine;
  } const cases[] = {
      {"xa, cluster running", true, true, false, "legacy\n", "cluster serial number (kind 0) is not available"},
      {"xa, cluster not running", true, false, false, "current\n", nullptr},
      {"no xa, cluster running", false, true, false, "current\n", nullptr},
      {"xa, dual head, cluster not running", true, false, true, "legacy\n", "fail to get legacy key"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> create = {"--model", "x86", "--build", "23722", "--set",
                                       std::string("support_xa=") + (c.xa ? "yes" : "no")};
    if (c.dualHead) create.push_back("--dual-head");
    Appliance app(create);
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_EQ(Call(app, "seal-legacy"), "sealed\n");
    // A passive node: the cluster rows have nothing to do, only the vault row acts.
    std::string marker = c.running ? "/tmp/.ha.running" : "/tmp/.ha.not.running";
    auto r = app.Shell("touch " + marker + " && exec " + Updater() + " -k pre");
    EXPECT_EQ(r.status, 0) << r.err << app.Syslog();
    EXPECT_EQ(Call(app, "which"), c.after);
    EXPECT_EQ(VaultStat(app), "400 0:0 512\n");
    bool kept = std::string(c.after) == "legacy\n";
    EXPECT_EQ(Logged(app, "UpdateZarnPKIVaultKey fail (load)"), kept) << app.Syslog();
    if (c.logLine) {
      EXPECT_TRUE(Logged(app, c.logLine)) << app.Syslog();
    }
  }
}

}  // namespace
