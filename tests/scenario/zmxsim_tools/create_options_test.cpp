// `zmxsim create` options that shape the version records, the settings of the running system and of
// the disk, and the kernel facts.
#include <gtest/gtest.h>

#include <string>

#include "zmxsim_fixture.h"

namespace {

using zmxsim_test::Appliance;
using zmxsim_test::ApplianceTest;

TEST_F(ApplianceTest, CreateSetsAndRemovesKeysOfEachRecord) {
  // Each option family targets one record: unset options act on the running VERSION and
  // zarninfo.conf, disk options on the copies on /dev/sda1, kernel options on /proc/sys/kernel;
  // zarn_custom_serial is both added and removed, and the check below requires it absent.
  Appliance app({"--model", "x86",
                 "--version-unset", "productversion", "--unset", "runsystemdr",
                 "--disk-version", "buildnumber=7000", "--disk-version-unset", "buildphase",
                 "--disk-set", "os_name=OLD", "--disk-unset", "unique",
                 "--kernel", "zarn_custom_serial=X1", "--no-kernel", "zarn_serial", "--no-kernel", "zarn_custom_serial"});
  ASSERT_TRUE(app.ok()) << app.error();
  // A missing file reads as empty, which makes every "absent" expectation pass.
  std::string running_version = app.UpperFile("/etc.defaults/VERSION").value_or("");
  std::string running_info = app.UpperFile("/etc.defaults/zarninfo.conf").value_or("");
  std::string disk_version = app.ReadOnDevice("/dev/sda1", "etc.defaults/VERSION").value_or("");
  std::string disk_info = app.ReadOnDevice("/dev/sda1", "etc.defaults/zarninfo.conf").value_or("");
  // Guards that case for the disk VERSION, so its absent keys are checked against real content.
  ASSERT_FALSE(disk_version.empty());
  // Refers to the strings above, which outlive the table.
  struct Expect {
    const std::string &text;
    const char *line;
    bool present;
  };
  // Untouched defaults such as buildnumber 8451 and os_name ZMX in the running records show the
  // disk options did not leak into them.
  const Expect expectations[] = {
      {running_version, "productversion=", false},  {running_version, "buildnumber=\"8451\"", true},
      {running_version, "buildphase=\"0\"", true},  {running_info, "runsystemdr=", false},
      {running_info, "unique=\"zarn_x86_zmx1019\"", true}, {running_info, "os_name=\"ZMX\"", true},
      {disk_version, "buildnumber=\"7000\"", true}, {disk_version, "buildphase=", false},
      {disk_version, "productversion=", false},     {disk_info, "os_name=\"OLD\"", true},
      {disk_info, "unique=", false},                {disk_info, "runsystemdr=", false},
  };
  // A plain substring search, so "productversion=" matches that key with any value.
  for (const auto &e : expectations)
    EXPECT_EQ(e.text.find(e.line) != std::string::npos, e.present) << e.line << " in\n" << e.text;
  // Removed kernel facts are absent inside; the others stay.
  auto r = app.Shell("ls /proc/sys/kernel | grep zarn_");
  EXPECT_EQ(r.out.find("zarn_serial"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("zarn_custom_serial"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("zarn_hw_version"), std::string::npos) << r.out;
}

TEST_F(ApplianceTest, CreateRefusesMalformedRemovals) {
  // Five options times two bad values gives ten runs; each must fail and name its option in the
  // error.
  for (const char *opt : {"--unset", "--version-unset", "--disk-unset", "--disk-version-unset", "--no-kernel"}) {
    for (const char *value : {"", "key=value"}) {
      Appliance app({"--model", "x86", opt, value});
      EXPECT_FALSE(app.ok()) << opt << " " << value;
      EXPECT_NE(app.error().find(std::string("bad or missing value for ") + opt), std::string::npos) << app.error();
    }
  }
}

}  // namespace
