// A whole update that rewrites the boot loader ends with the reboot program replaced and envmond told
// to stop; the replaced reboot then schedules the power-on and powers the machine off.
#include <unistd.h>

#include <string>

#include "power_fixture.h"

namespace power_test {
namespace {

TEST_F(PowerTest, BootLoaderUpdateEndsInAPowerCycle) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the device daemon needs /dev/fuse";
  // The one model and the builds whose boot loader the flash plan rewrites, in the installation environment.
  auto app = Make({"--model", "flash", "--install-env", "--build", "4479", "--kernel", "zarn_hw_version=RX880media",
                   "--bios-clock", "12:58:30"});
  if (!app) return;
  std::string patch = app->HostDir() + "/patch";
  RunResult made = zmxsim_test::RunProcess({zmxsim_test::ZmxsimPath(), "mkpatch", patch, "--model", "flash",
                                            "--updater", Updater(), "--image", "RedBoot.msys:150000"});
  ASSERT_EQ(made.status, 0) << made.err;

  RunResult update = Shell(*app, "/usr/sbin/envmond && " + patch + "/updater");
  ASSERT_EQ(update.status, 0) << update.err << app->Syslog();
  std::string log = app->Syslog();
  EXPECT_NE(log.find("Boot loader is upgraded, and poweroff is required, replacing the original reboot."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Send SIGTERM to Envmond"), std::string::npos) << log;
  EXPECT_NE(app->Record("envmond.log").value_or("").find("SIGTERM"), std::string::npos);
  RunResult files = Shell(*app, "cmp -s /sbin/reboot " + patch + "/updater && cmp -s /sbin/reboot.bak " +
                                    Appliance::BuildPath("sim/bin/zmx-power") + " && echo replaced");
  EXPECT_EQ(files.out, "replaced\n") << files.err;
  EXPECT_EQ(app->Record("bios.log").value_or(""), "");

  RunResult reboot = Shell(*app, "/sbin/reboot");
  EXPECT_EQ(reboot.status, 0) << reboot.err;
  EXPECT_EQ(app->Record("bios.log").value_or(""),
            "clock 12:58:30 -> ok\nschedule count=1 enabled=1 13:00/0x7f -> ok\n"
            "command code=0x5700 length=0 data= -> ok\n");
  EXPECT_EQ(app->Record("power.log").value_or(""), "/sbin/poweroff\n");
}

}  // namespace
}  // namespace power_test
