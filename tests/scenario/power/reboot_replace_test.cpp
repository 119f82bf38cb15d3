// Replacing /sbin/reboot with a copy of the updater and putting the system's programs back. Whatever
// fails or is killed half-way, the system's reboot program stays as /sbin/reboot or /sbin/reboot.bak.
#include <unistd.h>

#include <string>

#include "power_fixture.h"

namespace power_test {
namespace {

// The appliance's own reboot program (the simulator's multi-call stand-in) and the updater copied
// over it; describe prints what each of the four paths holds.
std::string Prelude() {
  return "ORIG=" + Appliance::BuildPath("sim/bin/zmx-power") + "; UPD=" + Updater() + "; SELF=" + SelfPath() +
         R"sh(
describe() {
  for f in /sbin/reboot /sbin/reboot.bak /sbin/halt /sbin/poweroff; do
    if [ -L $f ]; then k="link:$(readlink $f)"; elif [ ! -e $f ]; then k=missing
    elif cmp -s $f $ORIG; then k=original; elif cmp -s $f $UPD; then k=updater; else k=other; fi
    if [ -e $f ] && [ ! -x $f ]; then k="$k,not-executable"; fi
    printf '%s=%s ' ${f#/sbin/} $k
  done
  echo
}
call() { ZMX_POWER_CALL=$1 $SELF; }
links() { ln -sf /sbin/reboot /sbin/halt && ln -sf /sbin/reboot /sbin/poweroff; }
)sh";
}

constexpr char kInitial[] = "reboot=original reboot.bak=missing halt=link:/sbin/reboot poweroff=link:/sbin/reboot ";
constexpr char kReplaced[] = "reboot=updater reboot.bak=original halt=original poweroff=original ";

class Replacement : public PowerTest {
 protected:
  // Runs script after the prelude in the folder of the built updater, the stand-in for a patch directory.
  RunResult Script(const Appliance &app, const std::string &script, const std::string &cwd = "") {
    RunOptions opt;
    opt.cwd = cwd.empty() ? Appliance::BuildPath("updater") : cwd;
    return Shell(app, Prelude() + script, opt);
  }
};

TEST_F(Replacement, ReplacesAndRestores) {
  struct Case {
    std::vector<std::string> create;
    std::string before, replaced, restored;
  };
  // In the installation environment (no /initrd) only /sbin/reboot is touched.
  const Case cases[] = {
      {{"--model", "x86"}, "links; ", kReplaced, kInitial},
      {{"--model", "x86", "--install-env"}, "", "reboot=updater reboot.bak=original halt=original poweroff=original ",
       "reboot=original reboot.bak=missing halt=original poweroff=original "},
  };
  for (const Case &c : cases) {
    auto app = Make(c.create);
    if (!app) return;
    RunResult r = Script(*app, c.before + "call replace; describe; call restore; describe");
    EXPECT_EQ(r.out, "0\n" + c.replaced + "\n0\n" + c.restored + "\n") << r.err;
  }
}

TEST_F(Replacement, RestoreWithoutBackupChangesNothing) {
  auto app = Make({"--model", "x86"});
  if (!app) return;
  RunResult r = Script(*app, "links; call restore; describe");
  EXPECT_EQ(r.out, std::string("-1\n") + kInitial + "\n") << r.err;
  EXPECT_NE(app->Syslog().find("updater_reboot:"), std::string::npos);
  EXPECT_NE(app->Syslog().find("backup file does not exist."), std::string::npos) << app->Syslog();
}

// Without an updater in the working directory its copy fails: the replacement stops with cp's exit code
// before it changes anything, and leaves none of its temporary files in /sbin.
TEST_F(Replacement, FailedCopyChangesNothing) {
  auto app = Make({"--model", "x86"});
  if (!app) return;
  RunResult r = Script(*app, "links; call replace; describe; ls -A /sbin | grep '^\\.' ; true", "/");
  EXPECT_EQ(r.out, std::string("1\n") + kInitial + "\n") << r.err;
  EXPECT_NE(app->Syslog().find("failed to create new reboot."), std::string::npos) << app->Syslog();
}

// A second replacement before any reboot (an update run again) must not move the updater's copy over the
// saved system program.
TEST_F(Replacement, SecondReplacementKeepsTheSystemProgram) {
  auto app = Make({"--model", "x86"});
  if (!app) return;
  RunResult r = Script(*app, "links; call replace; call replace; describe; call restore; describe");
  EXPECT_EQ(r.out, std::string("0\n0\n") + kReplaced + "\n0\n" + kInitial + "\n") << r.err;
}

// The replacement and the restore are killed at each of their renames, removals and waits for a copy
// in turn: the system's reboot program is always there and executable, no name holds a partial copy,
// and a restore afterwards brings back the starting state.
TEST_F(Replacement, KillAtAnyPointLosesNothing) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace (/usr/bin/strace) to stop the call";
  auto app = Make({"--model", "x86"});
  if (!app) return;
  RunResult r = Script(*app, R"sh(
reset() { rm -f /sbin/reboot /sbin/reboot.bak /sbin/halt /sbin/poweroff; cp $ORIG /sbin/reboot; links; }
orphans() { while grep -qx cp /proc/[0-9]*/comm 2>/dev/null; do sleep 0.05; done; }
kills=0
for op in replace restore; do
  for sc in rename renameat renameat2 unlink unlinkat wait4; do
    n=1
    while :; do
      reset
      if [ $op = restore ]; then call replace >/dev/null; fi
      ZMX_POWER_CALL=$op strace -qq -o /dev/null -e trace=$sc -e inject=$sc:signal=KILL:when=$n $SELF >/dev/null 2>&1
      status=$?
      orphans
      state=$(describe)
      case "$state" in
        *"reboot=original "*|*"reboot.bak=original "*) ;;
        *) echo "lost: $op stopped at $sc #$n: $state" ;;
      esac
      case "$state" in *=other*) echo "partial: $op stopped at $sc #$n: $state" ;; esac
      call restore >/dev/null
      state=$(describe)
      [ "$state" = ")sh" + std::string(kInitial) + R"sh(" ] || echo "not restored: $op stopped at $sc #$n: $state"
      [ $status -eq 137 ] || break
      kills=$((kills + 1))
      n=$((n + 1))
    done
  done
done
echo "kills=$kills"
)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  EXPECT_EQ(out.find("lost"), std::string::npos) << out;
  EXPECT_EQ(out.find("partial"), std::string::npos) << out;
  EXPECT_EQ(out.find("not restored"), std::string::npos) << out;
  // Three copies and four renames in the replacement; three removals, one rename and two links in the
  // restore.
  std::size_t kills = out.find("kills=");
  ASSERT_NE(kills, std::string::npos) << out;
  EXPECT_GE(std::stoi(out.substr(kills + 6)), 12) << out;
}

}  // namespace
}  // namespace power_test
