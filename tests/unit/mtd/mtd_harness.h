// A flash served by zmxsim-devd on the host, with the patch tables pointed at its devices and a patch
// directory of images, so the MTD operations, the plan and the writer run over the real requests.
// The test program runs in a private mount namespace: /tmp (progress file, scratch) is its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../flash/devd_harness.h"
#include "corelib/mtd.h"
#include "corelib/strutil.h"
#include "patch_tables.h"
#include "private_mounts.h"
#include "updater.h"

namespace mtd_test {

using devd_test::DevdServer;
using hostrun::ReadFile;
using hostrun::SyslogCapture;
using hostrun::TempDir;
using hostrun::WriteFile;

inline const char *const kPartNames[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS directory"};

// Bytes that differ from every sample image and from each other per seed.
inline std::string Image(std::size_t len, unsigned seed) {
  std::string s(len, '\0');
  for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>((i * 131u + seed * 17u + (i >> 9)) & 0xFF);
  return s;
}

class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();
    if (std::string why = devd_test::MissingForFuse(); !why.empty()) GTEST_SKIP() << why;
  }

  // Creates and serves a flash (zmxsim-devd create options), points gPartDevice and
  // gszDevMtdPartition at its devices and gszPatchDir at an empty patch directory.
  void Serve(std::vector<std::string> options, const std::string &faults = "") {
    devd_ = std::make_unique<DevdServer>();
    ASSERT_TRUE(devd_->Create(std::move(options)));
    if (!faults.empty()) devd_->Plan("mtd", faults);
    ASSERT_TRUE(devd_->Start()) << devd_->error;
    UPDTClearPatchTables();
    UPDTFillFlashRows();
    for (int i = 0; i < 6; ++i) {
      devices_[i] = devd_->Path("mtd" + std::to_string(i));
      gPartDevice[i] = {kPartNames[i], devices_[i].c_str()};
    }
    KLIBCStrCopy(gszDevMtdPartition, sizeof gszDevMtdPartition, devices_[5]);
    KLIBCStrCopy(gszPatchDir, sizeof gszPatchDir, patch_.path());
  }

  void AddImage(const std::string &file, const std::string &data) { WriteFile(patch_ / file, data); }

  std::vector<ZARN_FIS_ENTRY> Directory() {
    int cb = 0;
    int n = ZARNMTDGetPartitionInfo(devices_[5].c_str(), nullptr, 0, &cb);
    std::vector<ZARN_FIS_ENTRY> list(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) {
      EXPECT_EQ(ZARNMTDGetPartitionInfo(devices_[5].c_str(), list.data(), cb, &cb), n);
    }
    return list;
  }
  const ZARN_FIS_ENTRY *Entry(const std::vector<ZARN_FIS_ENTRY> &list, const char *name) {
    int i = GetIdxByName(name, list.data(), static_cast<int>(list.size()));
    return i < 0 ? nullptr : &list[static_cast<std::size_t>(i)];
  }
  // The entry would point into a list that is gone by the next statement.
  const ZARN_FIS_ENTRY *Entry(std::vector<ZARN_FIS_ENTRY> &&list, const char *name) = delete;
  std::string Flash() { return ReadFile(devd_->dir + "/flash/flash.img"); }
  std::string MtdLog() { return devd_->Record("mtd.log"); }

  std::unique_ptr<DevdServer> devd_;
  TempDir patch_;
  std::string devices_[6];
};

}  // namespace mtd_test
