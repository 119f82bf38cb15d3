// The capacity analysis and the volume lists in simulated appliances: real partition tables read by
// the appliance's sfdisk, real volumes, real RAID and loop devices.
//
// The analysis is not a run mode of its own, so this program calls it inside the appliance: started
// with ZMX_CAPACITY_CALL set, it does that one call, prints the result and exits before any test runs.
#include "capacity.h"

#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/strutil.h"
#include "corelib/volume.h"
#include "self_path.h"
#include "updater.h"
#include "zmxsim_fixture.h"

namespace {

// ---- Inside the appliance ------------------------------------------------------------------------

void PrintVolumes() {
  VOLUME_INFO *list = KLIBCVolumeMountVolAllEnum(0, 0xF);
  for (VOLUME_INFO *v = list; v != nullptr; v = v->next)
    std::printf("%s number=%d kind=%d mounted=%d writable=%d type=%d total=%" PRIu64 "\n", v->szMountPoint, v->number,
                v->kind, v->mounted, v->writable, v->fsType, v->cbTotal);
  KLIBCVolumeInfoListFree(list);
}

int InsideCall() {
  const char *call = std::getenv("ZMX_CAPACITY_CALL");
  if (call == nullptr) return 0;
  const char *arg = std::getenv("ZMX_CAPACITY_ARG");
  std::string what = call;
  if (what == "sys_partition") {
    std::printf("%d\n", UPDTCheckSysPartition(std::strtoll(arg ? arg : "0", nullptr, 10)));
  } else if (what == "check_package_size") {
    KLIBCStrCopy(gszPatchDir, sizeof gszPatchDir, arg ? arg : "");
    UPDT_PATCH_VERSION patch{};
    std::printf("%d\n", CheckPackageSize(access("/initrd", F_OK) != 0, &patch));
  } else if (what == "volumes") {
    // arg: a value for the USB volume's attribute, stored with its terminating zero.
    const char *usb = "/volumeUSB1/usbshare";
    if (arg != nullptr && *arg != '\0') setxattr(usb, SZ_VOLUME_ATTR_XATTR, arg, std::strlen(arg) + 1, 0);
    int attr = -1;
    int rc = KLIBCVolumeAttributeGet(usb, &attr);
    std::printf("attr rc=%d value=%d\n", rc, attr);
    PrintVolumes();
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

class Capacity : public zmxsim_test::ApplianceTest {
 protected:
  // Runs one call inside app (after the shell prelude, when given); its printed result.
  static std::string Call(const Appliance &app, const std::string &call, const std::string &arg = "",
                          const std::string &prelude = "") {
    RunOptions opt;
    opt.env = {"ZMX_CAPACITY_CALL=" + call, "ZMX_CAPACITY_ARG=" + arg};
    auto r = prelude.empty() ? app.Run({SelfPath()}, opt) : app.Shell(prelude + " && exec " + SelfPath(), opt);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static bool SyslogHas(const Appliance &app, const std::string &text) {
    return app.Syslog().find(text) != std::string::npos;
  }
  // A patch directory on the host with a version record; returns its path.
  static std::string Patch(const Appliance &app, const std::string &extractSize, const std::string &packageSize,
                           const std::string &build = "8500", const std::string &unique = "zarn_x86_zmx1019") {
    std::string dir = app.HostDir() + "/patch";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/VERSION", std::ios::trunc)
        << "majorversion=\"6\"\nminorversion=\"2\"\nproductversion=\"6.2\"\nbuildphase=\"0\"\nbuildnumber=\"" << build
        << "\"\nunique=\"" << unique << "\"\nextractsize=" << extractSize << "\npackageextractsize=" << packageSize
        << "\nindexdbextractsize=1\nzarnhdpackimgextractsize=1\n";
    return dir;
  }
  static std::string Message(const Appliance &app) { return app.KeptFile("/tmp/update.message").value_or(""); }
};

TEST_F(Capacity, SystemPartitionNeedsTheArchivePlusTheReserve) {
  // 262144 sectors: 131072 KiB, of which 10240 are the reserve.
  Appliance app({"--model", "x86", "--sys-sectors", "262144"});
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(Call(app, "sys_partition", "120832"), "1\n");
  EXPECT_EQ(Call(app, "sys_partition", "120833"), "0\n");
  EXPECT_TRUE(SyslogHas(app, "System Partition is not sufficient. (131072 < 131073)")) << app.Syslog();
  EXPECT_EQ(Call(app, "sys_partition", "9223372036854775807"), "0\n");
}

TEST_F(Capacity, OnlyTheTwoKnownSizesWithRoomBehindThemAreResizable) {
  struct Case {
    std::string sectors, nextStart;
    long long sizeKB;  // what the partition counts as
    bool notResizableLogged;
  };
  const Case cases[] = {
      {"530082", "1333332", 361431, false},
      {"530082", "1333331", 265041, true},
      {"530083", "1333332", 265041, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sectors + " sectors, next partition at " + c.nextStart);
    Appliance app({"--model", "x86", "--sys-sectors", c.sectors, "--next-start", c.nextStart, "--no-volume"});
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ(Call(app, "sys_partition", std::to_string(c.sizeKB - 10240)), "1\n");
    EXPECT_EQ(Call(app, "sys_partition", std::to_string(c.sizeKB - 10239)), "0\n");
    EXPECT_EQ(SyslogHas(app, "System Partition is not resizeable. (1333331)"), c.notResizableLogged);
  }
}

TEST_F(Capacity, RaidSystemPartitionIsMeasuredOnTheRaidDevice) {
  Appliance raid({"--model", "x86", "--raid", "--sys-sectors", "262144", "--no-volume"});
  ASSERT_TRUE(raid.ok()) << raid.error();
  EXPECT_EQ(Call(raid, "sys_partition", "120832"), "1\n");
  EXPECT_EQ(Call(raid, "sys_partition", "120833"), "0\n");
  EXPECT_EQ(raid.Record("sfdisk.log").value_or(""), "");  // no partition lookup on RAID

  // "supportraid" without the RAID device: the size cannot be known, so there is no room.
  Appliance noMd({"--model", "x86", "--set", "supportraid=yes", "--no-volume"});
  ASSERT_TRUE(noMd.ok()) << noMd.error();
  std::string patch = Patch(noMd, "100", "100");
  EXPECT_EQ(Call(noMd, "check_package_size", patch), "16\n");
  EXPECT_TRUE(SyslogHas(noMd, "Failed to open [/dev/md0]")) << noMd.Syslog();
  EXPECT_NE(Message(noMd).find("extramsg=\"System volume is insufficient to extract upgrade patch, please backup all "
                               "files and restore to factory default.\""),
            std::string::npos)
      << Message(noMd);
  // A message file that cannot be written is only logged; its error tail follows the text directly.
  EXPECT_EQ(Call(noMd, "check_package_size", patch, "rm -f /tmp/update.message && mkdir /tmp/update.message"), "16\n");
  EXPECT_TRUE(SyslogHas(noMd, "Failed to KLIBCFileSetKeyValue[0x")) << noMd.Syslog();
}

TEST_F(Capacity, AliLayoutUsesPartitionsFiveAndSeven) {
  Appliance app({"--model", "x86", "--ali-zmx", "--sys-sectors", "530082", "--next-start", "1400000", "--no-volume"});
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(Call(app, "sys_partition", "351191"), "1\n");  // resizable: 361431 KiB
  auto calls = app.Record("sfdisk.log").value_or("");
  EXPECT_NE(calls.find("-N5"), std::string::npos) << calls;
  EXPECT_NE(calls.find("-N7"), std::string::npos) << calls;
}

TEST_F(Capacity, AnalysisOfAnInstalledSystem) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(Call(app, "check_package_size", Patch(app, "1000", "100")), "0\n");
  EXPECT_EQ(Call(app, "check_package_size", Patch(app, "1000", "100", "8451")), "10\n");  // not newer
  EXPECT_EQ(Call(app, "check_package_size", Patch(app, "1000", "100", "8500", "zarn_other")), "12\n");
  EXPECT_TRUE(SyslogHas(app, "Org Unique = [zarn_x86_zmx1019], New Unique=[zarn_other]"));
  EXPECT_EQ(Call(app, "check_package_size", app.HostDir() + "/nopatch"), "7\n");
  // Build 8451 is newer than the last old build: no volume is looked at even when all are full.
  EXPECT_EQ(Call(app, "check_package_size", Patch(app, "1000", "99999999")), "0\n");
  EXPECT_FALSE(SyslogHas(app, "internal volume"));
}

TEST_F(Capacity, OldBuildNeedsAnInternalVolumeWithTwiceThePackages) {
  // Build 7277 can only be updated from the installation environment; the disk holds no system.
  Appliance usbOnly(
      {"--model", "x86", "--install-env", "--build", "7277", "--disk-empty", "--no-volume", "--usb", "64M"});
  ASSERT_TRUE(usbOnly.ok()) << usbOnly.error();
  EXPECT_EQ(Call(usbOnly, "check_package_size", Patch(usbOnly, "1000", "999999")), "0\n");
  EXPECT_FALSE(SyslogHas(usbOnly, "internal volume"));
  EXPECT_TRUE(SyslogHas(usbOnly, "CheckPackageSize, err=0")) << usbOnly.Syslog();

  Appliance small({"--model", "x86", "--install-env", "--build", "7277", "--disk-empty", "--volume", "64M"});
  ASSERT_TRUE(small.ok()) << small.error();
  ASSERT_TRUE(small.WriteFault("volume_full", "/volume1 10M\n"));
  EXPECT_EQ(Call(small, "check_package_size", Patch(small, "1000", "6000")), "16\n");
  EXPECT_EQ(Message(small),
            "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least 12.00 MB "
            "available.\"\n");
  EXPECT_TRUE(SyslogHas(small, "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"))
      << small.Syslog();
  EXPECT_TRUE(SyslogHas(small, "CheckPackageSize, err=-1"));
  // Half the need fits: 2 x 4000 KiB < 10 MiB.
  EXPECT_EQ(Call(small, "check_package_size", Patch(small, "1000", "4000")), "0\n");

  // A read-only internal volume is not a candidate at all, so only the USB volume counts.
  Appliance readOnly({"--model", "x86", "--install-env", "--build", "7277", "--disk-empty", "--usb", "64M"});
  ASSERT_TRUE(readOnly.ok()) << readOnly.error();
  EXPECT_EQ(Call(readOnly, "check_package_size", Patch(readOnly, "1000", "999999"), "mount -o remount,ro /volume1"),
            "0\n");
}

TEST_F(Capacity, InstallationEnvironmentChecksTheSystemOnTheDisk) {
  Appliance blank({"--model", "x86", "--install-env", "--disk-empty"});
  ASSERT_TRUE(blank.ok()) << blank.error();
  // /tmpRoot was mounted for the check and is not any more. Looked at in the same run: a later run has a
  // fresh mount namespace, where the mount could never be seen.
  RunOptions opt;
  opt.env = {"ZMX_CAPACITY_CALL=check_package_size", "ZMX_CAPACITY_ARG=" + Patch(blank, "1000", "100")};
  auto r = blank.Shell(SelfPath() + " && grep -c ' /tmpRoot ' /proc/mounts || true", opt);
  EXPECT_EQ(r.out, "0\n0\n") << r.err;

  Appliance newer({"--model", "x86", "--install-env", "--disk-version", "buildnumber=9000"});
  ASSERT_TRUE(newer.ok()) << newer.error();
  EXPECT_EQ(Call(newer, "check_package_size", Patch(newer, "1000", "100")), "10\n");

  Appliance unmountable({"--model", "x86", "--install-env"});
  ASSERT_TRUE(unmountable.ok()) << unmountable.error();
  ASSERT_TRUE(unmountable.WriteFault("mount_fail", "/dev/sda1\n"));
  EXPECT_EQ(Call(unmountable, "check_package_size", Patch(unmountable, "1000", "100")), "5\n");
  EXPECT_TRUE(SyslogHas(unmountable, "fail to mount root partition at /tmpRoot"));
}

TEST_F(Capacity, VolumeListShowsStateOfEachVolume) {
  Appliance app({"--model", "x86", "--volume", "64M", "--volume", "64M", "--volume", "64M", "--usb", "64M"});
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.WriteFault("mount_fail", "/dev/sdc1\n"));
  std::string out = Call(app, "volumes", "", "mount -o remount,ro /volume2");
  EXPECT_NE(out.find("/volume1 number=1 kind=1 mounted=1 writable=1 type=2"), std::string::npos) << out;
  EXPECT_NE(out.find("/volume2 number=2 kind=1 mounted=1 writable=0 type=2"), std::string::npos) << out;
  EXPECT_NE(out.find("/volume3 number=3 kind=1 mounted=0 writable=0 type=-1 total=0"), std::string::npos) << out;
  EXPECT_NE(out.find("/volumeUSB1/usbshare number=1 kind=4 mounted=1 writable=1 type=2"), std::string::npos) << out;
  EXPECT_LT(out.find("/volume1 "), out.find("/volume2 "));
  EXPECT_LT(out.find("/volume3 "), out.find("/volumeUSB1"));
  EXPECT_NE(out.find("attr rc=0 value=1"), std::string::npos) << out;  // no attribute, mounted

  // Attribute bit 2 hides an external volume; a value that is no number drops it too.
  out = Call(app, "volumes", "2");
  EXPECT_NE(out.find("attr rc=0 value=2"), std::string::npos) << out;
  EXPECT_EQ(out.find("/volumeUSB1/usbshare number"), std::string::npos) << out;
  out = Call(app, "volumes", "5");
  EXPECT_NE(out.find("/volumeUSB1/usbshare number"), std::string::npos) << out;
  out = Call(app, "volumes", "abc");
  EXPECT_NE(out.find("attr rc=-1"), std::string::npos) << out;
  EXPECT_EQ(out.find("/volumeUSB1/usbshare number"), std::string::npos) << out;
  EXPECT_TRUE(SyslogHas(app, "Failed to get volume attribute over [/volumeUSB1/usbshare]"));
}

}  // namespace
