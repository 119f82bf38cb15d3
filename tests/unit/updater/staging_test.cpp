// The recover patch's file list and the decompression progress value.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_run.h"
#include "staging.h"
#include "staging_internal.h"

namespace {

using Slots = char[32][UPDT_PATCH_FILE_SLOT];

// Copies the first count slots as C strings and sorts them, so the order in which the directory is
// read cannot affect the comparison.
std::vector<std::string> Listed(const Slots &slots, int count) {
  std::vector<std::string> names(slots, slots + count);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PatchFileList, TakesSmallFilesAndTheFirmwareToolOnly) {
  hostrun::TempDir dir;
  // Of these files only VERSION, zImage, rd.bin, updater and the oddly named one are listed, and
  // that last name is listed verbatim.
  for (const char *f : {"VERSION", "zImage", "rd.bin", "updater", "hda1.tgz", "indexdb.txz", "zarnhdpack_img.txz",
                        "checksum.zarn", "Zarnworks.sig", "RedBoot.msys", "name with blanks;$(x)"})
    hostrun::WriteFile(dir / f, "x");
  // Among the folders only sas_fw_upgrade_tool is listed, and the symlink below is left out.
  for (const char *d : {"sas_fw_upgrade_tool", "texts", "packages"}) mkdir((dir / d).c_str(), 0755);
  ASSERT_EQ(symlink("VERSION", (dir / "link").c_str()), 0);

  Slots slots;
  int count = -1;
  // The capacity is passed in bytes, 32 slots here, and the number of names found is written to
  // count.
  ASSERT_EQ(UPDTGetPatchFileList(dir.path().c_str(), slots, sizeof slots, &count), 0);
  EXPECT_EQ(Listed(slots, count),
            (std::vector<std::string>{"VERSION", "name with blanks;$(x)", "rd.bin",
                                      "sas_fw_upgrade_tool", "updater", "zImage"}));
}

TEST(PatchFileList, SlotLimitAndBadArguments) {
  hostrun::TempDir dir;
  for (int i = 0; i < 32; ++i) hostrun::WriteFile(dir / ("f" + std::to_string(i)), "x");
  Slots slots;
  int count = 0;
  // Exactly 32 files fill every slot, and a 33rd makes the call return -7.
  EXPECT_EQ(UPDTGetPatchFileList(dir.path().c_str(), slots, sizeof slots, &count), 0);
  EXPECT_EQ(count, 32);
  hostrun::WriteFile(dir / "f32", "x");
  EXPECT_EQ(UPDTGetPatchFileList(dir.path().c_str(), slots, sizeof slots, &count), -7);
  // A size that is not a whole number of slots still gives the last, partial slot no name.
  EXPECT_EQ(UPDTGetPatchFileList(dir.path().c_str(), slots, 31 * UPDT_PATCH_FILE_SLOT + 1, &count), -7);

  // A missing folder returns -5; a null folder, null slots or a zero size return -1.
  EXPECT_EQ(UPDTGetPatchFileList((dir / "missing").c_str(), slots, sizeof slots, &count), -5);
  EXPECT_EQ(UPDTGetPatchFileList(nullptr, slots, sizeof slots, &count), -1);
  EXPECT_EQ(UPDTGetPatchFileList(dir.path().c_str(), nullptr, sizeof slots, &count), -1);
  EXPECT_EQ(UPDTGetPatchFileList(dir.path().c_str(), slots, 0, &count), -1);
}

// The value is written / (extractKB × 1024) × 70, truncated. For example, 900 KiB of 1000 KB gives
// 63, and 4096 KiB of 1000 KB gives 286, so there is no cap at 70. A zero or negative declared
// size gives 0.
TEST(DecompressProgress, ShareOfTheDeclaredSizeTimesSevenTenths) {
  struct Case {
    long long written, extractKB;
    int value;
  };
  for (const Case &c : {Case{0, 1000, 0}, Case{1023, 1, 0}, Case{1024, 1, 70}, Case{512 * 1024, 1024, 35},
                        Case{900 * 1024, 1000, 63}, Case{4096 * 1024, 1000, 286}, Case{5000, 0, 0},
                        Case{5000, -3, 0}}) {
    EXPECT_EQ(UPDTDecompressProgress(c.written, c.extractKB), c.value) << c.written << " of " << c.extractKB;
  }
}

}  // namespace
