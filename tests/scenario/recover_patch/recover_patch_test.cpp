// The recover-patch check, `updater -a ROOT`, in a simulated appliance: ROOT/.zarn/patch is checked
// against its checksum file with the appliance's checksum tool.
//
// Checksum lines are made inside the appliance by the updater's own writer: started with
// ZMX_CKSUM_WRITE=PATH this program writes PATH's checksum file and exits before any test runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "checksum_writer.h"
#include "self_path.h"
#include "zmxsim_fixture.h"

namespace {

int InsideCall() {
  const char *path = std::getenv("ZMX_CKSUM_WRITE");
  if (path == nullptr) return 0;
  std::_Exit(UPDTWriteFileChecksum(path) ? 0 : 1);
}

[[maybe_unused]] const int kInside = InsideCall();

using zmxsim_test::Appliance;
using zmxsim_test::RunOptions;

class RecoverPatch : public zmxsim_test::ApplianceTest {
 protected:
  void SetUp() override {
    ApplianceTest::SetUp();
    if (IsSkipped()) return;
    app_ = std::make_unique<Appliance>(std::vector<std::string>{"--model", "x86"});
    ASSERT_TRUE(app_->ok()) << app_->error();
    // The recover root is a short path (the option keeps 31 characters): a folder of the appliance's
    // own root, filled through its upper layer.
    patch_ = app_->dir() + "/upper" + kRoot + "/.zarn/patch";
    std::filesystem::create_directories(patch_);
  }

  void WriteFile(const std::string &name, std::size_t size, char seed) const {
    std::string content;
    for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>(seed + i * 7 % 251));
    std::ofstream(patch_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
  }

  // The checksum file of the patch, one entry per file, each made by the updater's writer.
  void WriteChecksums(const std::vector<std::string> &names) const {
    std::string list;
    for (const std::string &name : names) {
      RunOptions opt;
      opt.env = {"ZMX_CKSUM_WRITE=" + kInsidePatch + "/" + name};
      auto r = app_->Run({SelfPath()}, opt);
      ASSERT_EQ(r.status, 0) << r.err;
      list += zmxsim_test::ReadHostFile(patch_ + "/checksum.zarn").value_or("");
    }
    std::ofstream(patch_ + "/checksum.zarn", std::ios::trunc) << list;
  }

  zmxsim_test::RunResult Check(const std::string &root) const {
    return app_->Run({Appliance::BuildPath("updater/updater"), "-a", root});
  }

  static constexpr char kRoot[] = "/rp";
  const std::string kInsidePatch = std::string(kRoot) + "/.zarn/patch";
  std::unique_ptr<Appliance> app_;
  std::string patch_;  // the patch directory as the host sees it
};

TEST_F(RecoverPatch, IntactPatchVerifiesDamagedOneDoesNot) {
  WriteFile("zImage", 300000, 'z');
  WriteFile("rd.bin", 4000, 'r');
  WriteFile("VERSION", 3, 'v');
  WriteChecksums({"zImage", "rd.bin", "VERSION"});
  auto ok = Check(kRoot);
  EXPECT_EQ(ok.status, 0) << ok.err << app_->Syslog();

  // One byte of the kernel image changes.
  std::fstream image(patch_ + "/zImage", std::ios::in | std::ios::out | std::ios::binary);
  image.seekp(123456);
  image.put('\x5a');
  image.close();
  auto bad = Check(kRoot);
  EXPECT_EQ(bad.status, 255);
  std::string log = app_->Syslog();
  EXPECT_NE(log.find("fail to verify recover patch at /rp/.zarn/patch"), std::string::npos) << log;
  EXPECT_NE(log.find("ZARNBootVerifyPatch(") , std::string::npos) << log;
  EXPECT_NE(log.find("): fail to copy checksum file."), std::string::npos) << log;
}

TEST_F(RecoverPatch, ToolDisagreementOrMissingPatchFails) {
  WriteFile("zImage", 5000, 'z');
  WriteChecksums({"zImage"});
  ASSERT_EQ(Check(kRoot).status, 0);
  ASSERT_TRUE(app_->WriteFault("cksum", kInsidePatch + " 1\n"));
  EXPECT_EQ(Check(kRoot).status, 255);
  EXPECT_EQ(Check(kRoot).status, 0);  // the plan's one wrong answer is used up

  EXPECT_EQ(Check("/nowhere").status, 255);
  std::filesystem::remove(patch_ + "/checksum.zarn");
  EXPECT_EQ(Check(kRoot).status, 255);

  // An entry for a file that is not there cannot be resolved; the error tail follows the text directly.
  std::ofstream(patch_ + "/checksum.zarn", std::ios::trunc) << "1 1 nosuch 1 1\n";
  EXPECT_EQ(Check(kRoot).status, 255);
  EXPECT_NE(app_->Syslog().find("Failed to get realpath[0x"), std::string::npos) << app_->Syslog();
}

TEST_F(RecoverPatch, PatchMadeByMkpatchVerifies) {
  auto made = zmxsim_test::RunProcess({zmxsim_test::ZmxsimPath(), "mkpatch", patch_, "--model", "x86"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto ok = Check(kRoot);
  EXPECT_EQ(ok.status, 0) << ok.err << app_->Syslog();

  // The checksum file ends in a trailer of totals: one wrong figure fails the whole check.
  std::string list = zmxsim_test::ReadHostFile(patch_ + "/checksum.zarn").value_or("");
  std::size_t trailer = list.find("#Zarncksum ");
  ASSERT_NE(trailer, std::string::npos) << list;
  std::size_t lastDigit = list.find_last_of("0123456789");
  ASSERT_GT(lastDigit, trailer);
  list[lastDigit] = list[lastDigit] == '9' ? '8' : static_cast<char>(list[lastDigit] + 1);
  std::ofstream(patch_ + "/checksum.zarn", std::ios::trunc) << list;
  EXPECT_EQ(Check(kRoot).status, 255);
}

}  // namespace
