// `zmxsim check-patch`: clean on mkpatch patches, one finding line per fault with the file it concerns,
// and one clear line with status 2 for what is not a patch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host_run.h"

namespace {

// ZMX_BUILD_DIR is a string macro joined to the literal at compile time.
const std::string kZmxsim = ZMX_BUILD_DIR "/sim/bin/zmxsim";

// Every patch is made with --seed 7, so each run of the test builds the same patch.
hostrun::Result Mkpatch(const std::string &dir, std::vector<std::string> options) {
  std::vector<std::string> argv = {kZmxsim, "mkpatch", dir, "--seed", "7"};
  argv.insert(argv.end(), options.begin(), options.end());
  return hostrun::RunProgram(argv);
}

hostrun::Result CheckPatch(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {kZmxsim, "check-patch"};
  argv.insert(argv.end(), args.begin(), args.end());
  return hostrun::RunProgram(argv);
}

// Three ways of making a patch, the defaults among them; each must check with status 0 and print
// nothing.
TEST(CheckPatch, MkpatchPatchesAreClean) {
  for (const std::vector<std::string> &options : std::vector<std::vector<std::string>>{
           {},
           {"--model", "flash", "--image", "vendor:100000", "--packages-size", "300", "--indexdb-size", "64"},
           {"--no-trailer", "--manutil", "0"}}) {
    // A new TempDir for each option set keeps the patches apart.
    hostrun::TempDir tmp;
    auto made = Mkpatch(tmp / "patch", options);
    ASSERT_EQ(made.status, 0) << made.err;
    auto r = CheckPatch({tmp / "patch"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Each case damages a patch in one way and names the line that must report it.
struct Damage {
  const char *name;
  std::vector<std::string> mkpatch;  // options that build the damaged patch
  const char *change;                // shell commands run in the patch directory afterwards, or null
  const char *expected;              // text of the finding line after "PATCH/"
};

// An expected text starting with ':' concerns the whole patch and follows its path directly; any
// other follows "PATCH/". Sizes round up to 128 KiB erase blocks: 15900000 / 131072 is 121.3, so
// 122 blocks, and 200000 gives 1.5, so 2, against the one block of "vendor".
const Damage kDamages[] = {
    {"removed checksum line", {"--checksum-skip", "zImage"}, nullptr, "zImage: no line in checksum.zarn"},
    {"ramdisk larger than the flash", {"--image", "rd.bin:20000000"}, nullptr,
     ": the images need 155 erase blocks of 128 KiB, more than the 128 of the flash model's flash"},
    {"ramdisk larger than the spare blocks", {"--image", "rd.bin:15900000"}, nullptr,
     "rd.bin: 15900000 bytes need 122 erase blocks of 128 KiB; the flash model's partition \"rd.gz\" has 74"},
    {"vendor larger than its fixed partition", {"--image", "vendor:200000"}, nullptr,
     "vendor: 200000 bytes need 2 erase blocks of 128 KiB; the flash model's fixed partition \"vendor\" has 1"},
    {"no buildnumber", {"--omit-key", "buildnumber"}, nullptr,
     "VERSION: key \"buildnumber\" is missing or empty: the updater refuses the patch (code 7)"},
    {"no unique", {"--omit-key", "unique"}, nullptr, "VERSION: key \"unique\" is missing or empty"},
    {"malformed major version", {"--version-key", "majorversion=7a"}, nullptr,
     "VERSION: value of \"majorversion\" is not a decimal number: \"7a\""},
    {"build number too long", {"--buildnumber", "123456789"}, nullptr,
     "VERSION: value of \"buildnumber\" is longer than the 8 characters the updater reads"},
    {"major version 1", {"--major", "1"}, nullptr, "VERSION: majorversion 1 is below 2"},
    {"extract size too small", {"--extract-size", "5"}, nullptr, "hda1.tgz: unpacks to 1030 KiB but VERSION says extractsize=5"},
    {"package size far too large", {"--packages-size", "100", "--package-extract-size", "90000"}, nullptr,
     "packages: unpacks to 100 KiB but VERSION says packageextractsize=90000"},
    {"image changed after the checksum", {}, "printf X | dd of=zImage bs=1 seek=1000 conv=notrunc status=none",
     "zImage: checksum.zarn line "},
    {"image grown after the checksum", {}, "printf X >> rd.bin", "rd.bin: checksum.zarn line "},
    {"system archive not xz", {}, "echo plain > hda1.tgz", "hda1.tgz: not a readable xz stream"},
    {"name with a blank", {"--image", "RedBoot Config:4096"}, nullptr,
     "RedBoot Config: its name holds a blank, which no checksum.zarn line can hold"},
    {"comment line", {}, "sed -i '1i # made by hand' checksum.zarn", "checksum.zarn: line 1 is a comment"},
    {"wrong trailer", {}, "sed -i 's/^#Zarncksum \\([0-9]*\\)/#Zarncksum 1\\1/' checksum.zarn",
     "checksum.zarn: line 6: the totals do not match"},
    {"entry outside the patch", {}, "echo '1 1 ../x 1 1' > checksum.zarn.new && cat checksum.zarn >> checksum.zarn.new && mv checksum.zarn.new checksum.zarn",
     "../x: checksum.zarn line 1: names a file that does not exist"},
    {"too many files for the recover patch", {},
     "for i in $(seq 1 30); do echo $i > extra$i; done",
     ": 34 files for the recover patch, which lists at most 32"},
    {"no ramdisk", {"--no-image", "rd.bin"}, nullptr, "rd.bin: missing: x86 and eMMC appliances stop the update"},
    {"no updater", {"--no-updater"}, nullptr, "updater: missing or not executable"},
    {"no checksum file", {}, "rm checksum.zarn", "checksum.zarn: missing"},
};

TEST(CheckPatch, ReportsEachDamageOnItsOwnLine) {
  for (const Damage &d : kDamages) {
    // Adds the damage's name to every failure reported in this pass of the loop.
    SCOPED_TRACE(d.name);
    hostrun::TempDir tmp;
    std::string patch = tmp / "patch";
    auto made = Mkpatch(patch, d.mkpatch);
    ASSERT_EQ(made.status, 0) << made.err;
    if (d.change) {
      // The change runs in the patch directory, which is RunProgram's fourth argument.
      ASSERT_EQ(hostrun::RunProgram({"/bin/sh", "-c", d.change}, {}, {}, patch).status, 0);
    }
    auto r = CheckPatch({patch});
    // Status 1 marks a patch with findings, as against 2 for something that is not a patch at all.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Putting a newline before both the output and the needle makes the match start at the
    // beginning of a line.
    EXPECT_NE(("\n" + r.out).find("\n" + patch + (d.expected[0] == ':' ? "" : "/") + d.expected), std::string::npos)
        << "\n" + r.out;
    // Every line names the patch and one of its files, and nothing else is printed.
    size_t pos = 0;
    while (pos < r.out.size()) {
      EXPECT_EQ(r.out.compare(pos, patch.size(), patch), 0) << r.out.substr(pos);
      // pos moves to the start of the next line.
      pos = r.out.find('\n', pos) + 1;
    }
  }
}

// A 20000000-byte ramdisk needs 155 erase blocks, more than the default 128, but a 64M flash has
// 512 blocks of 128 KiB and holds it. A 3K erase size makes the layout itself invalid, which is
// reported as a finding with status 1.
TEST(CheckPatch, OtherFlashLayouts) {
  hostrun::TempDir tmp;
  ASSERT_EQ(Mkpatch(tmp / "patch", {"--image", "rd.bin:20000000"}).status, 0);
  EXPECT_EQ(CheckPatch({tmp / "patch", "--flash-size", "64M"}).status, 0);
  auto r = CheckPatch({tmp / "patch", "--erase-size", "3K"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("the flash layout to check against is not valid"), std::string::npos) << r.out;
}

// Each wrong call must end with status 2, nothing on stdout, and one stderr line that starts with
// "zmxsim: check-patch: " and holds the given message.
TEST(CheckPatch, WhatIsNotAPatchGetsOneLineAndStatus2) {
  hostrun::TempDir tmp;
  hostrun::WriteFile(tmp / "file", "x");
  mkdir((tmp / "empty").c_str(), 0755);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "missing patch directory"},
      {{tmp / "absent"}, "No such file or directory"},
      {{tmp / "file"}, "not a directory"},
      {{tmp / "empty"}, "is not a patch directory"},
      {{tmp / "empty", "--bogus"}, "unknown option '--bogus'"},
      {{tmp / "empty", tmp / "file"}, "more than one patch directory"},
      {{tmp / "empty", "--flash-size", "lots"}, "bad or missing size for --flash-size"},
  };
  for (const auto &[args, message] : cases) {
    auto r = CheckPatch(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zmxsim: check-patch: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // The only newline must be the last character, so the error is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
