// The flash branch of the update in simulated flash appliances: directory, plan, backup, write and
// roll-back over /dev/mtd0../dev/mtd5 as the appliance has them.
//
// Started with ZMX_FLASH_CALL set, this program runs the branch inside the appliance on the patch
// directory ZMX_FLASH_PATCH, prints what came of it and exits before any test runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "change_record.h"
#include "corelib/strutil.h"
#include "flash_update.h"
#include "patch_tables.h"
#include "self_path.h"
#include "updater.h"
#include "zmxsim_fixture.h"

namespace {

// ---- Inside the appliance ------------------------------------------------------------------------

int InsideCall() {
  // Runs during static initialisation, before any test starts; without ZMX_FLASH_CALL it returns 0
  // and the program goes on to run the tests as usual.
  const char *call = std::getenv("ZMX_FLASH_CALL");
  if (call == nullptr) return 0;
  const char *patch = std::getenv("ZMX_FLASH_PATCH");
  KLIBCStrCopy(gszPatchDir, sizeof gszPatchDir, patch ? patch : "");
  // If the patch directory cannot be entered, the program exits with status 3 and prints nothing,
  // so the caller sees that status in place of a result line.
  if (chdir(gszPatchDir) != 0) std::_Exit(3);
  // Only whether ZMX_FLASH_GROUP is set matters, not its value.
  gIsGroupUpdate = std::getenv("ZMX_FLASH_GROUP") != nullptr;
  UPDTFillFlashRows();
  UPDT_FLASH_RUN run{};
  // Any call other than "after_emmc" passes false, so "flash_only" and unknown values take the
  // same path.
  int rc = UPDTFlashUpdateMtd(&run, std::string(call) == "after_emmc");
  // The update's roll-back after a failure that changed the flash (1: nothing to roll back).
  int rollBack = rc != 0 && UPDTChangePending(UPDTChange::kFlashPartitions) ? (UPDTRollBackChanges() ? 0 : -1) : 1;
  // The caller compares this whole line; "marked" has one digit per patch info row, so "011000"
  // means only rows 1 and 2 were marked.
  std::printf("rc=%d rollback=%d partitions=%d marked=", rc, rollBack, run.cPartitions);
  for (int i = 0; i < gPatchInfoCount; ++i) std::printf("%d", gPatchInfo[i].fneedupdate);
  std::printf("\n");
  std::free(run.pPartitions);
  // std::_Exit does not flush stdio buffers, so without this flush the line could be lost when
  // stdout is a pipe.
  std::fflush(stdout);
  std::_Exit(0);
}

// Only the initialiser's side effect is wanted; the value is never read.
[[maybe_unused]] const int kInside = InsideCall();

// ---- The tests -----------------------------------------------------------------------------------

using zmxsim_test::Appliance;
using zmxsim_test::ReadHostFile;
using zmxsim_test::RunOptions;
using zmxsim_test::RunProcess;

// Byte i is (i*131 + seed*17 + i/512) mod 256. With seed 1, bytes 0 to 3 are 17, 148, 23 and 154,
// and different seeds give different images of the same length.
std::string Image(std::size_t len, unsigned seed) {
  std::string s(len, '\0');
  for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>((i * 131u + seed * 17u + (i >> 9)) & 0xFF);
  return s;
}

class FlashBranch : public zmxsim_test::ApplianceTest {
 protected:
  void SetUp() override {
    ApplianceTest::SetUp();
    if (IsSkipped()) return;
    // The device daemon that serves the flash needs /dev/fuse, so the test is skipped rather than
    // failed without it.
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the device daemon needs /dev/fuse";
  }
  // A patch directory of the given images on the host, visible inside at the same path, with a checksum
  // file listing them (each sampled at offset 0), as the flash is written only from listed images.
  static std::string Patch(const Appliance &app, const std::vector<std::pair<std::string, std::string>> &images) {
    std::string dir = app.HostDir() + "/patch";
    std::filesystem::create_directories(dir);
    std::string lines;
    for (const auto &[name, data] : images) {
      // The temporary stream is flushed and closed at the end of this statement, so the file is
      // complete before cksum reads it.
      std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << data;
      // The shell enters the patch directory so cksum sees the bare name; the directory, tool and
      // name arrive as $0 to $2 instead of being spliced into the script text.
      auto r = RunProcess({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" -o 3 \"$2\"", dir,
                           Appliance::BuildPath("tools/cksum/cksum"), name});
      EXPECT_EQ(r.status, 0) << r.err;
      int sample = 0;
      // The sample is the sum of at most the first four bytes. For Image(200000, 1) that is
      // 17+148+23+154 = 342; a shorter image sums fewer bytes.
      for (std::size_t i = 0; i < 4 && i < data.size(); ++i) sample += static_cast<unsigned char>(data[i]);
      // One line per image: the first line of cksum's output, then the size and the sample,
      // separated by blanks.
      lines += r.out.substr(0, r.out.find('\n')) + " " + std::to_string(data.size()) + " " + std::to_string(sample) + "\n";
    }
    std::ofstream(dir + "/checksum.zarn", std::ios::trunc) << lines;
    return dir;
  }
  static std::string Branch(const Appliance &app, const std::string &patch, const std::string &call = "flash_only",
                            std::vector<std::string> env = {}) {
    RunOptions opt;
    opt.env = {"ZMX_FLASH_CALL=" + call, "ZMX_FLASH_PATCH=" + patch};
    // Extra entries come after the call and patch variables.
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    // Starts this same binary inside the appliance, where InsideCall runs the branch and exits
    // with its result line.
    auto r = app.Run({SelfPath()}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static std::string Show(const Appliance &app) {
    return RunProcess({zmxsim_test::ZmxsimPath(), "devd", "show", app.dir()}).out;
  }
  // A missing file reads as empty, so the comparisons fail instead of throwing.
  static std::string Flash(const Appliance &app) { return ReadHostFile(app.dir() + "/flash/flash.img").value_or(""); }
  static std::string Progress(const Appliance &app) { return app.KeptFile("/tmp/update.progress").value_or(""); }
};

TEST_F(FlashBranch, NewImagesLandInTheirPartitionsAndTheDirectory) {
  Appliance app({"--model", "flash"});  // 16 MiB of 128 KiB blocks
  ASSERT_TRUE(app.ok()) << app.error();
  std::string kernel = Image(200000, 1), ramdisk = Image(400000, 2);
  std::string patch = Patch(app, {{"zImage", kernel}, {"rd.bin", ramdisk}});
  std::string before = Show(app);
  EXPECT_EQ(Branch(app, patch), "rc=0 rollback=1 partitions=6 marked=011000\n");
  // The last column of mtd1 and mtd2 is the image size: 0x30D40 is 200000 and 0x61A80 is 400000.
  // On a mismatch the layout from before the run is printed.
  EXPECT_EQ(Show(app),
            "flash size 0x01000000, erase size 0x00020000, directory at 0x00FE0000\n"
            "mtd0 [RedBoot]  0x00000000  0x00040000  0x000281C3\n"
            "mtd1 [zImage]  0x00040000  0x00620000  0x00030D40\n"
            "mtd2 [rd.gz]  0x00660000  0x00940000  0x00061A80\n"
            "mtd3 [vendor]  0x00FA0000  0x00020000  0x000141C3\n"
            "mtd4 [RedBoot Config]  0x00FC0000  0x00020000  0x00020000\n"
            "mtd5 [FIS directory]  0x00FE0000  0x00020000  0x00020000\n")
      << before;
  std::string flash = Flash(app);
  // The offsets 0x40000 and 0x660000 are the starts of mtd1 and mtd2 in the table above.
  EXPECT_EQ(flash.substr(0x40000, kernel.size()), kernel);
  EXPECT_EQ(flash.substr(0x660000, ramdisk.size()), ramdisk);
  EXPECT_EQ(Progress(app).substr(0, 6), "P:100:");
  std::string log = app.Syslog();
  EXPECT_NE(log.find("number of partitions = [6]"), std::string::npos) << log;
  EXPECT_NE(log.find("[RedBoot Config]  0x00FC0000  0x00020000  0x00020000"), std::string::npos);
  EXPECT_NE(log.find("flashsize = 0x01000000, eraseblock = 0x00020000"), std::string::npos);
  EXPECT_NE(log.find("UPDTInitPatchInfo("), std::string::npos);
  EXPECT_NE(log.find("): file [RedBoot.msys] not included in the patch package "), std::string::npos);
  // The dumps stay for the caller to remove; "RedBoot Config" keeps its space.
  EXPECT_EQ(ReadHostFile(patch + "/g@izaf/mtd_RedBoot Config").value_or("").size(), 0x20000u);
}

TEST_F(FlashBranch, BootLoaderIsWrittenOnlyOnTheOldBuildsOfOneModel) {
  struct Case {
    const char *model;
    const char *build;
    const char *marked;
  } cases[] = {
      {"RX880media", "4479", "110000"},
      {"RX880media", "4480", "010000"},
      {"RX880", "4479", "010000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.model) + " build " + c.build);
    // Each case gets a fresh appliance with its own build and hardware version on the kernel
    // command line.
    Appliance app({"--model", "flash", "--install-env", "--build", c.build, "--kernel",
                   std::string("zarn_hw_version=") + c.model});
    ASSERT_TRUE(app.ok()) << app.error();
    std::string loader = Image(150000, 7);
    std::string patch = Patch(app, {{"RedBoot.msys", loader}, {"zImage", Image(1000, 1)}});
    EXPECT_EQ(Branch(app, patch), std::string("rc=0 rollback=1 partitions=6 marked=") + c.marked + "\n");
    // The first marked digit decides the case: a written loader is at offset 0 and the "Skipping"
    // message is absent, and an unwritten one is the opposite.
    bool written = c.marked[0] == '1';
    EXPECT_EQ(Flash(app).substr(0, loader.size()) == loader, written);
    EXPECT_EQ(app.Syslog().find("Skipping RedBoot.msys due to the checksum matches the given MTD or one of white list "
                                "checksums") == std::string::npos,
              written);
  }
}

TEST_F(FlashBranch, FailuresReportTheirCodeAndWriteFailuresRollBack) {
  struct Case {
    const char *name;
    const char *faults;
    std::size_t cbRamdisk;
    const char *out;
    const char *logged;
  } cases[] = {
      {"directory unreadable", "read mtd5 1 fail EIO\n", 400000,
       "rc=18 rollback=1 partitions=0 marked=000000\n", "fail to get partition info"},
      {"images exceed the flash", "", 17u << 20, "rc=19 rollback=1 partitions=6 marked=011100\n",
       "fail to initialize patch info "},
      {"backup fails", "read mtd2 1 fail EIO\n", 400000, "rc=15 rollback=1 partitions=6 marked=011100\n",
       "fail to backup old patch info "},
      {"third partition fails", "write mtd3 1 fail\nwrite mtd3 2 fail\nwrite mtd3 3 fail\n", 400000,
       "rc=20 rollback=0 partitions=6 marked=011100\n", "fail to patch new binaries!!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app({"--model", "flash"});
    ASSERT_TRUE(app.ok()) << app.error();
    // Each fault line picks an operation, a device and an attempt. Three failing writes to mtd3
    // make the write step fail, and the expected rollback=0 shows the roll-back succeeded.
    ASSERT_TRUE(app.WriteFault("mtd", c.faults));
    std::string patch =
        Patch(app, {{"zImage", Image(300000, 1)}, {"rd.bin", Image(c.cbRamdisk, 2)}, {"vendor", Image(5000, 3)}});
    std::string before = Flash(app);
    EXPECT_EQ(Branch(app, patch), c.out);
    EXPECT_NE(app.Syslog().find(c.logged), std::string::npos) << app.Syslog();
    // Every case must leave the flash byte for byte as it was: the write failure through the
    // roll-back, and the earlier failures because they stop before the flash is written.
    EXPECT_TRUE(Flash(app) == before) << "the flash differs from before";
  }
}

}  // namespace
