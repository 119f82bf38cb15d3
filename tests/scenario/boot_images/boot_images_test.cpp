// The boot-image branches in simulated appliances: the x86 model's boot partition /dev/zarnboot2 under
// the boot lock, and the eMMC model's /dev/sda4. The branches run inside through this program (see
// inside_call.h), with --fast-time, so the five-second pauses cost nothing.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "inside_call.h"
#include "self_path.h"
#include "zmxsim_fixture.h"

namespace {

// Runs during static initialization, before any test starts. When ZMX_BOOT_CALL is set (inside an
// appliance), the process does that one call and exits there, so no test runs in that copy.
// Otherwise it returns 0 and the tests run as usual.
[[maybe_unused]] const int kInside = BootInsideCall();

using zmxsim_test::Appliance;
using zmxsim_test::ReadHostFile;
using zmxsim_test::RunOptions;
using zmxsim_test::RunProcess;
using zmxsim_test::RunResult;

// The images the appliances start with, known to the tests.
const std::string kOldKernel(150000, 'K');
const std::string kOldRamdisk(250000, 'R');
const std::string kOldVendor(3000, 'V');

// The progress records ("P:60") in the order written, from strace's lines
// `write(3</tmp/update.progress>, "P:60:      ", 11) = 11`.
std::string ProgressRecords(const std::string &trace) {
  std::string records;
  std::istringstream in(trace);
  const std::string mark = "</tmp/update.progress>, \"";
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    std::string record = line.substr(at + mark.size());
    // The record is cut at its second colon. In `write(3</tmp/update.progress>, "P:60:      ", 11)
    // = 11` the text after the mark is `P:60:      ", 11) = 11`, the second colon is at index 4,
    // and substr(0, 4) gives "P:60".
    size_t second = record.find(':', record.find(':') + 1);
    records += (records.empty() ? "" : ",") + record.substr(0, second);
  }
  return records;
}

// Gathers one branch run: the process result, the joined progress records, and the NAME=VALUE
// lines the inside call printed.
struct Outcome {
  RunResult run;
  std::string progress;
  std::map<std::string, std::string> values;
  // A missing key gives -999, which matches no value a test expects, so an absent line fails the
  // check instead of passing as 0. std::stoi throws when the value is not a number.
  int Int(const std::string &key) const {
    auto it = values.find(key);
    return it == values.end() ? -999 : std::stoi(it->second);
  }
  std::string Str(const std::string &key) const {
    auto it = values.find(key);
    return it == values.end() ? "<none>" : it->second;
  }
};

// Returns false when the file cannot be opened, when fewer bytes are written than given, or when
// fclose fails. Once the file is open it is always closed, even after a short write.
bool WriteHost(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// Shares one scratch directory per test between Make, which fills it, and TearDown, which deletes
// it.
class BootImages : public zmxsim_test::ApplianceTest {
 protected:
  // An appliance of model whose boot partition holds the old images (vendor unless told otherwise).
  std::unique_ptr<Appliance> Make(const std::string &model, bool withVendor = true) {
    // Tests that loop over cases call Make once per case. They reuse the first scratch directory
    // and rewrite the same old images into it, so a single TearDown removes them all.
    std::string dir = scratch_.empty() ? NewScratch() : scratch_;
    WriteHost(dir + "/old_zImage", kOldKernel);
    WriteHost(dir + "/old_rd", kOldRamdisk);
    WriteHost(dir + "/old_vendor", kOldVendor);
    // With withVendor false, the vendor entry is passed with an empty path instead of being left
    // out.
    auto app = std::make_unique<Appliance>(std::vector<std::string>{
        "--model", model, "--boot-image", "zImage=" + dir + "/old_zImage", "--boot-image", "rd.gz=" + dir + "/old_rd",
        "--boot-image", "vendor=" + (withVendor ? dir + "/old_vendor" : std::string())});
    return app;
  }

  std::string NewScratch() {
    char tmpl[] = "/tmp/boot-images-test-XXXXXX";
    // mkdtemp rewrites the Xs in tmpl in place. On failure scratch_ stays empty, TearDown then
    // deletes nothing, and the next Make tries again.
    scratch_ = mkdtemp(tmpl) ? tmpl : "";
    return scratch_;
  }
  void TearDown() override {
    if (!scratch_.empty()) RunProcess({"/bin/rm", "-rf", scratch_});
  }

  // A patch directory made by mkpatch in the appliance's host directory.
  static std::string MakePatch(const Appliance &app, const std::string &name, std::vector<std::string> options = {}) {
    // The patch is built under the appliance's host directory. Caller options come after the fixed
    // ones, so a case can add images, drop them or change the model.
    std::string dir = app.HostDir() + "/" + name;
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "mkpatch", dir, "--seed", "11", "--no-updater",
                                     "--no-system"};
    argv.insert(argv.end(), options.begin(), options.end());
    RunResult r = RunProcess(argv);
    // This is EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
    // return void. A failed mkpatch still returns the directory, and the branch then reports the
    // failure.
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
  }

  // Runs the branch of app's model inside (after the shell prelude, when given).
  static Outcome Branch(const Appliance &app, const std::string &patch, const std::string &flags = "",
                        const std::string &prelude = "") {
    RunOptions opt;
    // ZMX_BOOT_CALL=branch makes the program, started inside, run Branch in inside_call.cpp
    // instead of the tests. An empty flags string asks for a plain update.
    opt.env = {"ZMX_BOOT_CALL=branch", "ZMX_BOOT_PATCH=" + patch, "ZMX_BOOT_FLAGS=" + flags};
    opt.extra = {"--fast-time"};
    Outcome o;
    // strace sees every progress record written, from outside the program.
    o.run = app.Run({"/bin/sh", "-c", prelude + "\nexec strace -f -qq -y -e trace=write -s 32 -o /tmp/progress.trace \"$0\"",
                     SelfPath()},
                    opt);
    // If the trace file was not kept, the progress is empty, and any expected sequence fails.
    o.progress = ProgressRecords(app.KeptFile("/tmp/progress.trace").value_or(""));
    std::istringstream in(o.run.out);
    // Each output line is split at its first '='. "flag=0" stores values["flag"] = "0", a later
    // line with the same key overwrites an earlier one, and lines without '=' are dropped.
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) o.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return o;
  }

  // The files of the boot partition on device ("boot/NAME") and of the backup folder ("saved/NAME"),
  // read in one run.
  static std::map<std::string, std::string> Files(const Appliance &app, const std::string &device) {
    RunOptions fresh;
    fresh.keep_tmp = false;
    // Mounts the device read-only and exits 1 if that fails, which the status check below reports.
    // For each regular file in the mount and in the backup folder it prints a header "boot/NAME
    // SIZE" or "saved/NAME SIZE" and then the raw bytes. A glob that matches nothing stays
    // literal, and the -f test skips it.
    RunResult r = app.Run({"/bin/sh", "-c",
                           "mkdir -p /tmp/.ro && mount -o ro \"$0\" /tmp/.ro || exit 1\n"
                           "for f in /tmp/.ro/* /volume1/zarnb@ckup/*; do\n"
                           "  [ -f \"$f\" ] || continue\n"
                           "  case $f in /tmp/.ro/*) w=boot;; *) w=saved;; esac\n"
                           "  echo \"$w/${f##*/} $(stat -c %s \"$f\")\"; cat \"$f\"\n"
                           "done",
                           device},
                          fresh);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> files;
    size_t pos = 0;
    // Contents can hold newlines and have no trailing one, so the output cannot be split by lines.
    // Each header gives the byte count to take. After "boot/vendor 3000\n" come 3000 'V's, and the
    // next header starts right after them. Parsing stops at the first header with no newline.
    while (pos < r.out.size()) {
      size_t eol = r.out.find('\n', pos);
      if (eol == std::string::npos) break;
      std::istringstream header(r.out.substr(pos, eol - pos));
      std::string name;
      size_t size = 0;
      header >> name >> size;
      files[name] = r.out.substr(eol + 1, size);
      pos = eol + 1 + size;
    }
    return files;
  }

  static bool SyslogHas(const Appliance &app, const std::string &text) {
    return app.Syslog().find(text) != std::string::npos;
  }

  std::string scratch_;
};

// The lock and the mount are given back whatever happened.
void ExpectReleased(const Outcome &o, bool mountedStill = false) {
  EXPECT_EQ(o.Int("sem"), 1) << o.run.out;
  EXPECT_EQ(o.Str("flag"), "0") << o.run.out;
  EXPECT_EQ(o.Int("mounted"), mountedStill ? 1 : 0) << o.run.out;
}

// Returns nullopt for a name that was not listed, so a test can tell a missing file apart from an
// empty one.
std::optional<std::string> At(const std::map<std::string, std::string> &files, const std::string &name) {
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// Image contents compared without printing them.
::testing::AssertionResult Holds(const std::optional<std::string> &actual, const std::string &expected) {
  if (!actual) return ::testing::AssertionFailure() << "missing (expected " << expected.size() << " bytes)";
  if (*actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "holds " << actual->size() << " other bytes (expected " << expected.size()
                                       << " bytes" << (expected == kOldKernel || expected == kOldRamdisk ? ", the old image" : "")
                                       << ")";
}

// "<missing>" matches no image, so a file absent from the patch fails any Holds check against it.
std::string PatchFile(const std::string &patch, const std::string &name) {
  return ReadHostFile(patch + "/" + name).value_or("<missing>");
}

// ---- x86: boot partition under the boot lock --------------------------------------------------

TEST_F(BootImages, X86InstallsNewImagesWithTheirLinesAndSavesTheOldOnes) {
  struct Case {
    const char *name;
    bool patchVendor;
  } cases[] = {{"with vendor", true}, {"without vendor", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto app = Make("x86");
    ASSERT_TRUE(app->ok()) << app->error();
    // A directory name that a shell would take apart.
    std::vector<std::string> opts;
    if (c.patchVendor) opts = {"--image", "vendor:5000"};
    // The branch chdirs into this directory. If a shell ever evaluated the name, the embedded
    // touch would create "pwned" there, which the check further down looks for.
    std::string patch = MakePatch(*app, "patch 1;$(touch pwned)'x", opts);
    Outcome o = Branch(*app, patch);
    ASSERT_EQ(o.Int("result"), 0) << o.run.out << o.run.err << app->Syslog();
    // One record per stage of a verified x86 install. Each P:60 stands for one verification try,
    // so this sequence means the first try passed.
    EXPECT_EQ(o.progress, "P:10,P:30,P:40,P:60,P:70,P:80,P:100");
    ExpectReleased(o);

    auto files = Files(*app, "/dev/zarnboot2");
    EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
    // The patch's rd.bin is installed under the name rd.gz, the name the partition already uses.
    EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), PatchFile(patch, "rd.bin")));
    EXPECT_FALSE(At(files, "boot/rd.bin").has_value()) << "the ramdisk keeps its name";
    EXPECT_TRUE(Holds(At(files, "boot/vendor"), c.patchVendor ? PatchFile(patch, "vendor") : kOldVendor));
    EXPECT_TRUE(Holds(At(files, "saved/zImage"), kOldKernel));
    EXPECT_TRUE(Holds(At(files, "saved/rd.gz"), kOldRamdisk));
    // An old vendor image is backed up only when the patch replaces it. Without a vendor image in
    // the patch, the partition keeps kOldVendor and no saved copy is made.
    EXPECT_EQ(At(files, "saved/vendor").has_value(), c.patchVendor);

    // The partition's checksum file: the patch's lines, the ramdisk's under its name on the partition.
    std::string sums = At(files, "boot/checksum.zarn").value_or("");
    std::vector<std::string> names;
    std::istringstream in(sums);
    // Each checksum line is read as five whitespace-separated fields, and only the third, the file
    // name, is kept. Both the order and the renamed rd.gz must match.
    for (std::string a, b, name, d, e; in >> a >> b >> name >> d >> e;) names.push_back(name);
    std::vector<std::string> expected = {"zImage", "rd.gz"};
    if (c.patchVendor) expected.push_back("vendor");
    EXPECT_EQ(names, expected) << sums;
    // The rename to rd.gz happens only in the partition's copy. The patch's own checksum file must
    // still have no rd.gz in it.
    EXPECT_EQ(PatchFile(patch, "checksum.zarn").find("rd.gz"), std::string::npos) << "the patch's file is untouched";
    EXPECT_FALSE(ReadHostFile(patch + "/pwned").has_value());
    EXPECT_TRUE(SyslogHas(*app, "checksum generated by [/bin/grep -i -- rd.bin checksum.zarn]"));
  }
}

TEST_F(BootImages, X86FailuresBeforeAnyChangeLeaveThePartitionAndGiveTheLockBack) {
  struct Case {
    const char *name;
    // The patch options go to mkpatch, and setUp then changes the host patch directory. The
    // prelude runs inside before the branch. result and logLine are what the branch must return
    // and write to the syslog. absentLine, when not empty, must not be logged.
    std::vector<std::string> patchOptions;
    std::function<void(const Appliance &, const std::string &patch)> setUp;
    std::string prelude;
    int result;
    std::string logLine;
    bool mountedStill = false;
    std::string absentLine = "";
  } cases[] = {
      {"patch without rd.bin", {"--no-image", "rd.bin"}, nullptr, "", 19, "Lake of rd.bin for upgrade"},
      {"patch's zImage is a directory",
       {"--no-image", "zImage"},
       [](const Appliance &, const std::string &patch) { mkdir((patch + "/zImage").c_str(), 0755); },
       "",
       19,
       "zImage is not a regular file"},
      {"partition's zImage is a link",
       {},
       nullptr,
       "mkdir -p /tmp/m && mount /dev/zarnboot2 /tmp/m && rm /tmp/m/zImage && ln -s /etc/passwd /tmp/m/zImage && "
       "umount /tmp/m",
       15,
       "fail to backup images."},
      {"partition is not a file system", {}, [](const Appliance &app, const std::string &) {
         app.WriteFault("mount_fail", "/dev/zarnboot2 corrupt\n");
       },
       "", 21, "failed to mount boot device /dev/zarnboot2 /tmp/bootmnt (errno:"},
      {"partition is missing", {}, [](const Appliance &app, const std::string &) {
         app.WriteFault("mount_fail", "/dev/zarnboot2 missing\n");
       },
       "", 21, "fail to unlock boot partition"},
      // EBUSY at the first mount: silent, and no second file-system type is tried.
      {"boot mount is busy", {}, nullptr, "mkdir -p /tmp/bootmnt && mount /dev/zarnboot2 /tmp/bootmnt", 21,
       "fail to unlock boot partition", true, "failed to mount boot device"},
      {"boot mount is a planted link", {}, nullptr, "mkdir /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/bootmnt", 21,
       "/tmp/bootmnt is not a directory of root"},
      {"volume is read-only", {}, [](const Appliance &app, const std::string &) {
         app.WriteFault("volume_readonly", "/volume1\n");
       },
       "", 15, "fail to create zarnb@ckup."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto app = Make("x86");
    ASSERT_TRUE(app->ok()) << app->error();
    std::string patch = MakePatch(*app, "patch", c.patchOptions);
    // setUp runs after mkpatch, so it can put a directory where the patch's zImage was left out.
    if (c.setUp) c.setUp(*app, patch);
    Outcome o = Branch(*app, patch, "", c.prelude);
    EXPECT_EQ(o.Int("result"), c.result) << o.run.out << o.run.err;
    EXPECT_TRUE(SyslogHas(*app, c.logLine)) << app->Syslog();
    if (!c.absentLine.empty()) {
      EXPECT_FALSE(SyslogHas(*app, c.absentLine)) << app->Syslog();
    }
    ExpectReleased(o, c.mountedStill);
    // The faults are cleared before Files reads the partition, or a mount_fail case would fail
    // that read-only mount as well.
    app->WriteFault("mount_fail", "");
    app->WriteFault("volume_readonly", "");
    auto files = Files(*app, "/dev/zarnboot2");
    // In this case the prelude replaced the partition's zImage with a link to /etc/passwd. Files'
    // -f test follows the link and prints that file, so the old kernel cannot be expected here.
    if (std::string(c.name) != "partition's zImage is a link") {
      EXPECT_TRUE(Holds(At(files, "boot/zImage"), kOldKernel));
    }
    EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), kOldRamdisk));
  }
}

TEST_F(BootImages, X86InstallFailureRestoresTheSavedImages) {
  struct Case {
    const char *name;
    std::vector<std::string> patchOptions;
    std::string prelude;
    std::string logLine;
  } cases[] = {
      {"no checksum line for the ramdisk", {"--checksum-skip", "rd.bin"}, "",
       "Fail to get checksum. [/bin/grep -i -- rd.bin checksum.zarn]"},
      // Room for the new kernel over the old one, not for the bigger ramdisk as well.
      {"partition full",
       {"--image", "zImage:150000", "--image", "rd.bin:4000000"},
       "mkdir -p /tmp/m && mount /dev/zarnboot2 /tmp/m && dd if=/dev/zero of=/tmp/m/fill bs=1k "
       "count=$(($(df -k --output=avail /tmp/m | tail -1) - 1000)) 2>/dev/null; umount /tmp/m",
       "fail to install patch."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto app = Make("x86");
    ASSERT_TRUE(app->ok()) << app->error();
    std::string patch = MakePatch(*app, "patch", c.patchOptions);
    Outcome o = Branch(*app, patch, "", c.prelude);
    // Both cases get past the backup and fail during the install. That gives 16, unlike the 15 and
    // 19 of the failures before any change, and the saved images are restored.
    EXPECT_EQ(o.Int("result"), 16) << o.run.out << o.run.err;
    EXPECT_TRUE(SyslogHas(*app, c.logLine)) << app->Syslog();
    EXPECT_TRUE(SyslogHas(*app, "Restoring [zImage]"));
    ExpectReleased(o);
    auto files = Files(*app, "/dev/zarnboot2");
    EXPECT_TRUE(Holds(At(files, "boot/zImage"), kOldKernel));
    EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), kOldRamdisk));
  }
}

TEST_F(BootImages, X86VerificationIsTriedFiveTimesThenRolledBack) {
  struct Case {
    int failures;
    int result;
    std::string progress;
    bool rolledBack;
  } cases[] = {
      {4, 0, "P:10,P:30,P:40,P:60,P:60,P:60,P:60,P:60,P:70,P:80,P:100", false},
      {5, 21, "P:10,P:30,P:40,P:60,P:60,P:60,P:60,P:60", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.failures);
    auto app = Make("x86");
    ASSERT_TRUE(app->ok()) << app->error();
    std::string patch = MakePatch(*app, "patch");
    app->WriteFault("cksum", "/tmp/bootmnt/zImage " + std::to_string(c.failures) + "\n");
    // The "rollback" flag makes Branch call the roll-back even after a success, so both cases end
    // with the old images.
    Outcome o = Branch(*app, patch, "rollback");
    EXPECT_EQ(o.Int("result"), c.result) << o.run.out << o.run.err;
    EXPECT_EQ(o.progress, c.progress);
    // Retries are logged counting from 0, so with 4 failures the lines for retries 0 to 3 must all
    // be present.
    for (int i = 0; i < c.failures; ++i)
      EXPECT_TRUE(SyslogHas(*app, "failed to verify images, retry " + std::to_string(i))) << i;
    EXPECT_EQ(o.Int("rollbackflag"), c.rolledBack ? 1 : 0);
    EXPECT_EQ(o.Int("flashskipped"), c.rolledBack ? 0 : 1);
    EXPECT_EQ(o.Int("rollback"), 0);
    ExpectReleased(o);
    // The roll-back (called here after either outcome, as a later failure would) puts the old images back.
    auto files = Files(*app, "/dev/zarnboot2");
    EXPECT_TRUE(Holds(At(files, "boot/zImage"), kOldKernel));
    EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), kOldRamdisk));
  }
}

TEST_F(BootImages, X86SmallAndGroupUpdates) {
  struct Case {
    const char *flags;
    bool verified;
    bool saved;
  } cases[] = {
      {"small", false, true},
      // A later failure of a group update restores nothing: nothing was saved.
      {"group,rollback", true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    auto app = Make("x86");
    ASSERT_TRUE(app->ok()) << app->error();
    std::string patch = MakePatch(*app, "patch");
    Outcome o = Branch(*app, patch, c.flags);
    EXPECT_EQ(o.Int("result"), 0) << o.run.out << o.run.err;
    ExpectReleased(o);
    EXPECT_EQ(app->Record("cksum.log").has_value(), c.verified);
    auto files = Files(*app, "/dev/zarnboot2");
    EXPECT_EQ(At(files, "boot/checksum.zarn").has_value(), c.verified);
    EXPECT_EQ(At(files, "saved/zImage").has_value(), c.saved);
    EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
  }
}

TEST_F(BootImages, X86VfatBootPartitionIsMountedOnTheSecondTry) {
  // Entries in /proc/filesystems that need a device are listed as a tab followed by the type name.
  // Without a "\tvfat\n" entry the prelude's mkfs.vfat image could not be mounted, so the test is
  // skipped.
  if (ReadHostFile("/proc/filesystems").value_or("").find("\tvfat\n") == std::string::npos)
    GTEST_SKIP() << "this kernel has no vfat file system";
  auto app = Make("x86");
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(*app, "patch");
  Outcome o = Branch(*app, patch, "",
                     "mkfs.vfat /dev/zarnboot2 >/dev/null && mkdir -p /tmp/m && mount /dev/zarnboot2 /tmp/m && "
                     "head -c 150000 /dev/zero > /tmp/m/zImage && head -c 1000 /dev/zero > /tmp/m/rd.gz && umount /tmp/m");
  EXPECT_EQ(o.Int("result"), 0) << o.run.out << o.run.err << app->Syslog();
  ExpectReleased(o);
  EXPECT_TRUE(Holds(At(Files(*app, "/dev/zarnboot2"), "boot/zImage"), PatchFile(patch, "zImage")));
}

TEST_F(BootImages, BootLockMakesASecondProcessWait) {
  auto app = Make("x86");
  ASSERT_TRUE(app->ok()) << app->error();
  // The holder keeps the partition until /tmp/release appears; the second process must wait for it.
  auto r = app->Run({"/bin/sh", "-c",
                     "prog=$0\n"
                     "ZMX_BOOT_CALL=hold $prog > /tmp/hold.out &\n"
                     "until grep -q held /tmp/hold.out 2>/dev/null; do sleep 0.05; done\n"
                     "cat /tmp/hold.out; ipcs -s | grep -i 0x09335808 | awk '{print \"ipcs \" $1 \" \" $4}'\n"
                     "echo \"flag held $(cat /proc/sys/kernel/zarn_install_flag)\"\n"
                     "ZMX_BOOT_CALL=acquire $prog > /tmp/acquire.out &\n"
                     "sleep 0.5; echo \"before release: $(cat /tmp/acquire.out)\"\n"
                     "touch /tmp/release; wait\n"
                     "cat /tmp/acquire.out\n"
                     "echo \"flag after $(cat /proc/sys/kernel/zarn_install_flag)\"\n"
                     // A holder that dies is undone by the kernel: the lock is free again.
                     "rm /tmp/release; ZMX_BOOT_CALL=hold $prog > /tmp/hold2.out & pid=$!\n"
                     "until grep -q held /tmp/hold2.out 2>/dev/null; do sleep 0.05; done\n"
                     "kill -9 $pid; wait $pid; ZMX_BOOT_CALL=acquire $prog\n",
                     SelfPath()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "held=0 sem=0\n"
            "ipcs 0x09335808 666\n"
            "flag held 1\n"
            "before release: \n"
            "acquired=1\n"
            "flag after 0\n"
            "acquired=1\n");
}

// ---- eMMC: /dev/sda4 at the boot mount --------------------------------------------------------------

TEST_F(BootImages, EmmcInstallsVerifiesAndUnmounts) {
  auto app = Make("emmc");
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(*app, "patch", {"--model", "emmc"});
  Outcome o = Branch(*app, patch);
  ASSERT_EQ(o.Int("result"), 0) << o.run.out << o.run.err << app->Syslog();
  // The eMMC branch has its own progress scale, ending at P:50. There is no boot lock to check
  // here, only that the partition was unmounted.
  EXPECT_EQ(o.progress, "P:10,P:20,P:30,P:40,P:50");
  EXPECT_EQ(o.Int("mounted"), 0);
  auto files = Files(*app, "/dev/sda4");
  EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
  EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), PatchFile(patch, "rd.bin")));
  EXPECT_TRUE(Holds(At(files, "boot/vendor"), kOldVendor));
  EXPECT_TRUE(Holds(At(files, "saved/zImage"), kOldKernel));
}

TEST_F(BootImages, EmmcFailuresRestoreTheOldImagesOnThePartitionItself) {
  struct Case {
    const char *name;
    std::vector<std::string> patchOptions;
    std::string cksumFault;
    std::string flags;
    int result;
  } cases[] = {
      {"install fails", {"--checksum-skip", "rd.bin"}, "", "", 16},
      {"verification fails", {}, "/tmp/bootmnt/zImage 1\n", "", 21},
      // A later failure of the update (the flash branch, staging) rolls back after the unmount.
      {"roll-back after success", {}, "", "rollback", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto app = Make("emmc");
    ASSERT_TRUE(app->ok()) << app->error();
    std::string patch = MakePatch(*app, "patch", c.patchOptions);
    if (!c.cksumFault.empty()) app->WriteFault("cksum", c.cksumFault);
    Outcome o = Branch(*app, patch, c.flags);
    EXPECT_EQ(o.Int("result"), c.result) << o.run.out << o.run.err;
    EXPECT_EQ(o.Int("rollback"), 0);
    EXPECT_EQ(o.Int("mounted"), 0);
    auto files = Files(*app, "/dev/sda4");
    EXPECT_TRUE(Holds(At(files, "boot/zImage"), kOldKernel));
    EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), kOldRamdisk));
    // This is checked after the unmount. A file here would mean the restore wrote into the bare
    // mount-point directory instead of onto the partition.
    EXPECT_FALSE(app->KeptFile("/tmp/bootmnt/zImage").has_value()) << "nothing lands in the mount point";
  }
}

TEST_F(BootImages, EmmcImageWithoutSavedCopyIsRemovedOnRestore) {
  // The appliance starts with no vendor image, so the backup holds none. When the failed
  // verification triggers the restore, the patch's vendor image is removed instead of being
  // replaced.
  auto app = Make("emmc", /*withVendor=*/false);
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(*app, "patch", {"--image", "vendor:4000"});
  app->WriteFault("cksum", "/tmp/bootmnt/zImage 1\n");
  Outcome o = Branch(*app, patch);
  EXPECT_EQ(o.Int("result"), 21) << o.run.out << o.run.err;
  EXPECT_FALSE(At(Files(*app, "/dev/sda4"), "boot/vendor").has_value());
  EXPECT_TRUE(SyslogHas(*app, "Removing file [/tmp/bootmnt/vendor], result[0]")) << app->Syslog();
}

TEST_F(BootImages, EmmcPartitionThatCannotBeMountedChangesNothing) {
  auto app = Make("emmc");
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(*app, "patch");
  app->WriteFault("mount_fail", "/dev/sda4 missing\n");
  Outcome o = Branch(*app, patch);
  EXPECT_EQ(o.Int("result"), 21) << o.run.out << o.run.err;
  EXPECT_TRUE(SyslogHas(*app, "Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]"));
  EXPECT_FALSE(app->KeptFile("/tmp/bootmnt/zImage").has_value());
  app->WriteFault("mount_fail", "");
  // When the mount failed, the branch stopped before backing anything up, so the backup folder
  // holds no zImage.
  EXPECT_FALSE(At(Files(*app, "/dev/sda4"), "saved/zImage").has_value());
}

}  // namespace
