// Whole updates with boot images: the real updater of a patch made by mkpatch runs in x86 and eMMC
// appliances (with --fast-time, so the five-second pauses cost nothing), and the tests look at the
// boot partition, the backup folder, the progress records and the exit status.
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "progress_trace.h"
#include "zmxsim_fixture.h"

namespace {

using namespace boot_test;

class WholeUpdate : public BootImagesTest {
 protected:
  // Runs the patch's updater with args; the progress records land in progress_.
  RunResult Update(const Appliance &app, const std::string &patch, const std::string &args = "") {
    RunOptions opt;
    opt.extra = {"--fast-time"};
    RunResult r = app.Run({"/bin/sh", "-c", std::string("exec ") + kProgressTrace + " \"$0/updater\" " + args, patch}, opt);
    progress_ = ProgressRecords(app);
    return r;
  }

  static bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

  std::string progress_;
};

constexpr char kX86BootRecords[] = "A:10,P:0,P:10,P:30,P:40,P:60,P:70,P:80,P:100,C:0";

TEST_F(WholeUpdate, X86UpdateInstallsTheBootImagesThenStages) {
  auto app = Make("x86", true, {"--volume", "256M"});
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(*app, "patch", {"--model", "x86"}, true);
  RunResult r = Update(*app, patch);
  ASSERT_EQ(r.status, 0) << r.err << app->Syslog();
  EXPECT_EQ(progress_.rfind(kX86BootRecords, 0), 0u) << progress_;
  EXPECT_TRUE(Has(progress_, ",C:100,R:0")) << progress_;

  auto files = Files(*app, "/dev/zarnboot2");
  EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
  EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), PatchFile(patch, "rd.bin")));
  EXPECT_TRUE(Holds(At(files, "boot/vendor"), kOldVendor));
  EXPECT_TRUE(Holds(At(files, "saved/zImage"), kOldKernel));
  EXPECT_TRUE(Holds(At(files, "saved/rd.gz"), kOldRamdisk));
  EXPECT_EQ(app->Run({"/usr/bin/test", "-f", "/volume1/ZarnUpgrade.tar"}).status, 0);
}

TEST_F(WholeUpdate, X86SmallUpdateNeitherWaitsNorVerifies) {
  auto app = Make("x86", true, {"--volume", "256M"});
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(*app, "patch", {"--model", "x86"}, true);
  RunResult r = Update(*app, patch, "-r /volume1");
  ASSERT_EQ(r.status, 0) << r.err << app->Syslog();
  EXPECT_EQ(progress_.rfind(kX86BootRecords, 0), 0u) << progress_;
  EXPECT_FALSE(app->Record("cksum.log").has_value() && Has(*app->Record("cksum.log"), "/tmp/bootmnt"));
  auto files = Files(*app, "/dev/zarnboot2");
  EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
  EXPECT_FALSE(At(files, "boot/checksum.zarn").has_value());
}

// After the fifth failed verification, and after a later failure that rolls the update back, the
// saved images go back onto the boot partition.
TEST_F(WholeUpdate, X86FailuresThatRollBackPutTheOldImagesBack) {
  struct Case {
    const char *name;
    std::string cksumFault;
    bool brokenArchive;
    int status;
    std::string progressTail;
  } cases[] = {
      {"verification fails five times", "/tmp/bootmnt/zImage 5\n", false, 21,
       "P:40,P:60,P:60,P:60,P:60,P:60,P:-21"},
      {"staging fails", "", true, 26, ",C:-26"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto app = Make("x86", true, {"--volume", "256M"});
    ASSERT_TRUE(app->ok()) << app->error();
    std::string patch = MakePatch(*app, "patch", {"--model", "x86"}, true);
    if (!c.cksumFault.empty()) app->WriteFault("cksum", c.cksumFault);
    if (c.brokenArchive) WriteHost(patch + "/hda1.tgz", "this is not an xz stream");
    RunResult r = Update(*app, patch);
    EXPECT_EQ(r.status, c.status) << r.err << app->Syslog();
    EXPECT_TRUE(progress_.size() >= c.progressTail.size() &&
                progress_.compare(progress_.size() - c.progressTail.size(), std::string::npos, c.progressTail) == 0)
        << progress_;
    EXPECT_TRUE(SyslogHas(*app, "Restoring [zImage]")) << app->Syslog();
    auto files = Files(*app, "/dev/zarnboot2");
    EXPECT_TRUE(Holds(At(files, "boot/zImage"), kOldKernel));
    EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), kOldRamdisk));
  }
}

TEST_F(WholeUpdate, EmmcUpdateInstallsTheImagesOnSda4BeforeTheFlashBranch) {
  auto app = Make("emmc", true, {"--volume", "256M"});
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(*app, "patch", {"--model", "emmc"}, true);
  RunResult r = Update(*app, patch);
  // The flash branch that follows decides the outcome; the eMMC part is done by then.
  EXPECT_EQ(progress_.rfind("A:10,P:0,P:10,P:20,P:30,P:40,P:50", 0), 0u) << progress_ << r.err;
  auto files = Files(*app, "/dev/sda4");
  EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
  EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), PatchFile(patch, "rd.bin")));
  EXPECT_TRUE(Holds(At(files, "saved/zImage"), kOldKernel));
  EXPECT_FALSE(app->KeptFile("/tmp/bootmnt/zImage").has_value()) << "the partition was unmounted";
}

TEST_F(WholeUpdate, EmmcInstallFailureEndsWithTheOldImagesOnSda4) {
  auto app = Make("emmc", true, {"--volume", "256M"});
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(*app, "patch", {"--model", "emmc", "--checksum-skip", "rd.bin"}, true);
  RunResult r = Update(*app, patch);
  EXPECT_EQ(r.status, 16) << r.err << app->Syslog();
  EXPECT_EQ(progress_, "A:10,P:0,P:10,P:20,P:30,P:-16");
  auto files = Files(*app, "/dev/sda4");
  EXPECT_TRUE(Holds(At(files, "boot/zImage"), kOldKernel));
  EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), kOldRamdisk));
}

}  // namespace
