// Whole updates with hostile names: the patch directory, the target volume and the patch's files are
// named with blanks, quotes, ";", "$(...)", backquotes and a leading "-", and at the length limits of
// the buffers that hold them. Every name carries a command that would create a file CANARY if a shell
// ever read it as code; after the update that file exists nowhere, and what the update should have
// done (staged archive, boot images, flash, recover patch) is done, or it ends with its stated code.
//
// Started with ZMX_VERIFY_DIR=PATH this program checks PATH against its checksum file with the
// library's check inside the appliance and exits before any test runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corelib/cksum.h"
#include "self_path.h"
#include "zmxsim_fixture.h"

namespace {

int InsideCall() {
  if (const char *path = std::getenv("ZMX_VERIFY_DIR")) std::_Exit(KLIBCCksumVerifyDir(path) == 0 ? 0 : 1);
  return 0;
}

[[maybe_unused]] const int kInside = InsideCall();

using zmxsim_test::Appliance;
using zmxsim_test::ReadHostFile;
using zmxsim_test::RunOptions;
using zmxsim_test::RunProcess;

// Each of these would create CANARY in the working directory if a shell read it as code; none holds a
// blank, so a checksum line can name a file called like this.
const std::string kSubst = "$(touch${IFS}CANARY)";
const std::string kTicks = "`touch${IFS}CANARY`";
const std::string kSemi = ";touch${IFS}CANARY;";
const std::string kSingle = "';touch${IFS}CANARY;'";
const std::string kDouble = "\";touch${IFS}CANARY;\"";

// A patch directory name with all of them, a blank and a leading "-".
const std::string kHostileDir = "-p a" + kSingle + kDouble + kSubst + kTicks + kSemi;

// The volume path holds 31 characters (its buffer is 32 bytes); on /volume1, so it is an internal volume.
const std::string kVolume = "/volume1/-'\"" + kTicks;  // 31 characters: fits exactly
const std::string kVolumeSmall = "/volume1/;" + kSubst;  // 30 characters

// File names a checksum line can hold; the longest makes "/mnt/.zarn/patch/NAME" exactly 255
// characters, the limit of the recover-patch check's path. Some are parts of others, so the recover
// patch's checksum file gets every line that holds them (as grep finds them), some twice.
std::vector<std::string> ListableNames() {
  std::string longest = "-" + kSingle + kDouble;
  longest += std::string(238 - longest.size(), 'n');
  return {kSubst, kTicks, kSemi, kSingle, kDouble, "-rf", "--help", longest};
}

// Names a checksum line cannot hold (its fields are separated by blanks).
const std::vector<std::string> kBlankNames = {"a b", "$(touch CANARY)", "; touch CANARY"};

struct Case {
  const char *label;
  const char *model;            // x86, emmc, flash
  std::string dir;              // patch directory below the host directory
  std::size_t dirLength;        // when not 0: the directory is made this long (absolute path) with more levels
  std::string volume;           // target volume ("" for /volume1); made inside before the update
  std::vector<std::string> files;    // further files in the patch
  std::vector<std::string> mkpatch;  // further mkpatch options
  std::vector<std::string> create;   // further create options
  std::vector<std::string> args;     // updater options; "VOL" stands for the volume
  std::string fault;            // the mtd fault plan (a line with a path: the cksum plan)
  std::string report;           // what the appliance shows afterwards (see kScript)
};

// Runs the update in the patch directory (where a relative volume path leads), then reports: its exit status and last progress record; what is on the volume
// (and whether its checksum file verifies); the boot images; the exit status of the recover-patch
// check and what the recover patch holds; any CANARY on the volume, the system partition or the
// boot partition; anything put into the volume path cut to 31 characters.
constexpr char kScript[] = R"sh(
self=$1 patch=$2 vol=$3 cut=$4 boot=$5
shift 5
cd -- "$patch" || exit 90
mkdir -p -- "$vol" "$cut" || exit 90
"$patch/updater" "$@" >/dev/null 2>&1
echo "status=$?"
echo "progress=$(sed -n 's/^\([A-Z]:-\{0,1\}[0-9]*\):.*/\1/p' /tmp/update.progress)"
for f in ZarnUpgrade.tar ZarnUpgrade.tar.gz ZarnUpgradePackages sas_fw_upgrade_tool zarnb@ckup; do
  [ -e "$vol/$f" ] && echo "staged $f"
done
[ -e "$vol/checksum.zarn" ] && { ZMX_VERIFY_DIR=$(realpath -- "$vol") "$self" && echo "staged checksum verifies" || echo "staged checksum fails"; }
[ "$cut" = "$vol" ] || [ -z "$(ls -A "$cut")" ] || echo "cut volume used"
[ -e "$patch/g@izaf" ] && echo "flash dumps left"
mkdir -p /tmp/.sys /tmp/.boot && mount /dev/sda1 /tmp/.sys || exit 91
if [ -n "$boot" ]; then
  mount -o ro "$boot" /tmp/.boot || exit 92
  cmp -s "$patch/zImage" /tmp/.boot/zImage && echo "boot zImage new" || echo "boot zImage old"
  ZMX_VERIFY_DIR=/tmp/.boot "$self" && echo "boot checksum verifies" || echo "boot checksum fails"
fi
r=/tmp/.sys/.zarn/patch
[ -d "$r" ] && echo "recover patch of $(ls -A "$r" | wc -l) entries, $(wc -l < "$r/checksum.zarn") checksum lines"
mkdir -p /mnt && mount --bind /tmp/.sys /mnt || exit 93
(cd / && "$patch/updater" -a /mnt >/dev/null 2>&1); echo "recover=$?"
find /tmp/.sys /tmp/.boot /volume1 -name CANARY | sed 's/^/canary at /'
umount /mnt; umount /tmp/.sys; [ -z "$boot" ] || umount /tmp/.boot
exit 0
)sh";

std::string Lines(std::initializer_list<const char *> lines) {
  std::string text;
  for (const char *l : lines) text += std::string(l) + "\n";
  return text;
}

std::vector<Case> Cases() {
  std::vector<std::string> listable = ListableNames();
  std::vector<std::string> blanks = kBlankNames;
  return {
      {"x86 boot images, every listable name", "x86", kHostileDir, 0, kVolume, listable,
       {"--manutil", "0", "--uboot-script", "0", "--packages-size", "16", "--fw-tool", "FWTOOL"}, {}, {"-v", "VOL"}, "",
       Lines({"status=0", "progress=R:0", "staged ZarnUpgrade.tar", "staged ZarnUpgradePackages",
              "staged sas_fw_upgrade_tool", "staged zarnb@ckup", "staged checksum verifies", "boot zImage new",
              "boot checksum verifies", "recover patch of 16 entries, 22 checksum lines", "recover=0"})},
      {"x86 images that never verify come back from the volume", "x86", kHostileDir, 0, kVolume, {}, {}, {},
       {"-v", "VOL"}, "/tmp/bootmnt/zImage 5\n",
       Lines({"status=21", "progress=P:-21", "staged zarnb@ckup", "boot zImage old", "boot checksum verifies",
              "recover=255"})},
      {"x86 archive moved, names with blanks have no checksum line", "x86", kHostileDir, 0, kVolumeSmall, blanks,
       {"--noflashupdate", "--package-extract-size", "4000000"}, {}, {"-v", "VOL"}, "",
       Lines({"status=0", "progress=R:0", "staged ZarnUpgrade.tar.gz", "staged checksum verifies", "recover=255"})},
      {"x86 dual head: a recover patch that cannot be made ends the update", "x86", kHostileDir, 0, kVolumeSmall,
       blanks, {"--noflashupdate"}, {"--dual-head"}, {"-v", "VOL"}, "",
       Lines({"status=61", "progress=C:-61", "recover=255"})},
      {"x86 file name of 255 characters", "x86", kHostileDir, 0, "", {std::string(255, '-')},
       {"--noflashupdate"}, {}, {}, "",
       Lines({"status=0", "progress=R:0", "staged ZarnUpgrade.tar", "staged checksum verifies",
              "recover patch of 7 entries, 6 checksum lines", "recover=255"})},
      {"x86 small update copies the firmware tool", "x86", kHostileDir, 0, kVolume, {},
       {"--fw-tool", "FWTOOL"}, {}, {"-r", "VOL"}, "",
       Lines({"status=0", "progress=R:0", "staged sas_fw_upgrade_tool", "staged zarnb@ckup", "boot zImage new",
              "boot checksum verifies", "recover=255"})},
      {"x86 patch directory of 256 characters", "x86", kHostileDir, 256, "", {}, {"--noflashupdate"}, {}, {}, "",
       Lines({"status=3", "progress=A:-3", "recover=255"})},
      {"x86 volume path of 32 characters is cut to its first 31", "x86", kHostileDir, 0, kVolume + "x", {},
       {"--noflashupdate"}, {}, {"-v", "VOL"}, "",
       Lines({"status=0", "progress=R:0", "cut volume used", "recover patch of 6 entries, 5 checksum lines",
              "recover=0"})},
      {"x86 relative volume with a leading -", "x86", kHostileDir, 0, "-v" + kSemi, {},
       {"--noflashupdate", "--packages-size", "16", "--fw-tool", "FWTOOL"}, {}, {"-v", "VOL"}, "",
       Lines({"status=0", "progress=R:0", "staged ZarnUpgrade.tar", "staged ZarnUpgradePackages",
              "staged sas_fw_upgrade_tool", "staged checksum verifies", "recover patch of 7 entries, 7 checksum lines",
              "recover=0"})},
      {"emmc boot images and flash", "emmc", kHostileDir, 0, kVolume, listable, {}, {}, {"-v", "VOL"}, "",
       Lines({"status=0", "progress=R:0", "staged ZarnUpgrade.tar", "staged zarnb@ckup", "staged checksum verifies",
              "boot zImage new", "boot checksum verifies", "recover patch of 13 entries, 17 checksum lines",
              "recover=0"})},
      {"flash, patch directory of 255 characters", "flash", kHostileDir, 255, kVolume, {}, {"--image", "vendor:5000"},
       {}, {"-v", "VOL"}, "",
       Lines({"status=0", "progress=R:0", "staged ZarnUpgrade.tar", "staged checksum verifies",
              "recover patch of 6 entries, 5 checksum lines", "recover=0"})},
      {"flash write fails and the dumps are written back", "flash", kHostileDir, 0, kVolume, {},
       {"--image", "vendor:5000"}, {}, {"-v", "VOL"}, "write mtd3 1 fail\nwrite mtd3 2 fail\nwrite mtd3 3 fail\n",
       Lines({"status=20", "progress=P:-20", "recover=255"})},
  };
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.label; }

class HostileNames : public zmxsim_test::ApplianceTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ApplianceTest::SetUp();
    if (IsSkipped()) return;
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the flash device daemon needs /dev/fuse";
  }
};

// dir made exactly length characters long by further levels of plain names.
std::string Lengthen(std::string dir, std::size_t length) {
  while (dir.size() < length) {
    std::size_t left = length - dir.size() - 1;  // after the slash
    std::size_t part = left > 200 ? (left - 200 == 1 ? 199 : 200) : left;
    dir += "/" + std::string(part, 'd');
  }
  return dir;
}

// Files named CANARY under root, on the host.
std::vector<std::string> CanariesUnder(const std::string &root) {
  std::vector<std::string> found;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "CANARY") found.push_back(it->path());
  }
  return found;
}

TEST_P(HostileNames, WholeUpdate) {
  const Case &c = GetParam();
  const std::string model = c.model;
  ASSERT_EQ(kVolume.size(), 31u);
  std::vector<std::string> create = {"--model", c.model, "--build", "8451", "--volume", "256M"};
  create.insert(create.end(), c.create.begin(), c.create.end());
  Appliance app(create);
  ASSERT_TRUE(app.ok()) << app.error();

  std::string patch = app.HostDir() + "/" + c.dir;
  if (c.dirLength != 0) patch = Lengthen(patch, c.dirLength);
  ASSERT_TRUE(c.dirLength == 0 || patch.size() == c.dirLength);
  std::string fwTool = app.HostDir() + "/fw";
  std::filesystem::create_directories(fwTool + "/bin");
  std::ofstream(fwTool + "/flash.bin") << std::string(3000, 'f');
  std::ofstream(fwTool + "/bin/upgrade") << "#!/bin/sh\n";
  chmod(fwTool.c_str(), 0755);
  std::string content = app.HostDir() + "/content";
  std::ofstream(content) << "a file of the patch\n";

  std::vector<std::string> mkpatch = {zmxsim_test::ZmxsimPath(), "mkpatch", patch, "--model", c.model, "--updater",
                                      Appliance::BuildPath("updater/updater"), "--seed", "7"};
  for (const std::string &o : c.mkpatch) mkpatch.push_back(o == "FWTOOL" ? fwTool : o);
  for (const std::string &name : c.files) mkpatch.insert(mkpatch.end(), {"--file", name + "=" + content});
  auto made = RunProcess(mkpatch);
  ASSERT_EQ(made.status, 0) << made.err;
  if (!c.fault.empty()) {
    ASSERT_TRUE(app.WriteFault(c.fault[0] == '/' ? "cksum" : "mtd", c.fault));
  }
  std::string flashBefore = ReadHostFile(app.dir() + "/flash/flash.img").value_or("");

  std::string volume = c.volume.empty() ? "/volume1" : c.volume;
  std::string cut = volume.substr(0, 31);
  // The boot partition, where the update installs images.
  std::string boot = model == "x86" ? "/dev/zarnboot2" : model == "emmc" ? "/dev/sda4" : "";
  for (const std::string &o : c.mkpatch)
    if (o == "--noflashupdate") boot = "";
  std::vector<std::string> command = {"/bin/sh", "-c", kScript, "hostile", SelfPath(), patch, volume, cut, boot};
  for (const std::string &a : c.args) command.push_back(a == "VOL" ? volume : a);
  RunOptions opt;
  opt.extra = {"--fast-time"};
  auto r = app.Run(command, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, c.report) << r.err << app.Syslog();

  std::vector<std::string> canaries = CanariesUnder(app.dir());
  for (const std::string &p : CanariesUnder(app.HostDir())) canaries.push_back(p);
  if (access("/tmp/CANARY", F_OK) == 0) canaries.push_back("/tmp/CANARY");
  EXPECT_TRUE(canaries.empty()) << ::testing::PrintToString(canaries);

  if (model != "x86" && !c.fault.empty()) {
    EXPECT_TRUE(ReadHostFile(app.dir() + "/flash/flash.img").value_or("") == flashBefore)
        << "the flash differs from before the update";
  } else if (model == "flash") {
    std::string kernel = ReadHostFile(patch + "/zImage").value_or("-");
    EXPECT_TRUE(ReadHostFile(app.dir() + "/flash/flash.img").value_or("").substr(0x40000, kernel.size()) == kernel)
        << "the new zImage is not on the flash";
  }
  for (const std::string &o : c.mkpatch) {
    if (o != "--manutil") continue;
    EXPECT_NE(app.Record("patch_tools.log").value_or("").find("updater_manutil\t" + patch + "\t" + volume + "\n"),
              std::string::npos)
        << app.Record("patch_tools.log").value_or("(no record)");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileNames, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           std::string name;
                           for (const char *p = info.param.label; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
