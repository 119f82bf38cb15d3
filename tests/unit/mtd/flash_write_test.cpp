// The flash plan, the writer and the roll-back on the simulated flash (2 MiB of 64 KiB blocks unless
// a test says otherwise): RedBoot 4 blocks, zImage 9, rd.gz 15, vendor 2, RedBoot Config 1, FIS 1.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "flash_plan.h"
#include "flash_update.h"
#include "flash_write.h"
#include "mtd_harness.h"

namespace {

using namespace mtd_test;

// 64 KiB erase block. zImage starts after RedBoot's 4 blocks, and rd.gz starts at block 13, after
// zImage's 9.
constexpr uint32_t kBlock = 0x10000;
constexpr uint32_t kZImageStart = 0x40000, kRdStart = 0xD0000;

// Fixture shared by the flash tests. Plan must run first, because it fills list_ and the plan
// tables that the later calls read.
class FlashWrite : public FlashTest {
 protected:
  // Serves the flash, writes the images and makes the plan; the plan's result.
  int Plan(const std::vector<std::pair<std::string, std::string>> &images,
           std::vector<std::string> options = {"--flash-size", "2M", "--erase-size", "64K"},
           const std::string &faults = "") {
    // Starts the simulated flash with the layout options and the fault script, then places each
    // image in the patch directory.
    Serve(std::move(options), faults);
    for (const auto &[file, data] : images) AddImage(file, data);
    // The directory is read back from the flash after serving, so list_ reflects the served
    // layout.
    list_ = Directory();
    return UPDTInitPatchInfo(list_.data(), static_cast<int>(list_.size()));
  }
  int N() const { return static_cast<int>(list_.size()); }
  std::vector<ZARN_FIS_ENTRY> list_;
};

// balance is the partition's blocks minus the blocks the image needs. For example, 7 blocks plus
// one byte need 8, so 9 - 8 = 1, and a single byte needs 1 block, so 9 - 1 = 8.
TEST_F(FlashWrite, PlanMarksTheImagesThePatchBrings) {
  struct Case {
    const char *name;
    std::size_t cbZImage;
    int32_t balance;
  } cases[] = {
      {"exactly 7 blocks", 7 * kBlock, 2},
      {"one byte more", 7 * kBlock + 1, 1},
      {"one byte", 1, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Plan({{"zImage", Image(c.cbZImage, 1)}}), 0);
    EXPECT_EQ(gEraseBlockSize, kBlock);
    // Row 1 is zImage in the plan table.
    const UPDT_PATCH_INFO &z = gPatchInfo[1];
    EXPECT_EQ(z.fneedupdate, 1);
    EXPECT_EQ(z.datalen, static_cast<int32_t>(c.cbZImage));
    EXPECT_EQ(z.start, kZImageStart);
    EXPECT_EQ(z.size, 9 * kBlock);
    EXPECT_EQ(z.balance, c.balance);
    // Every other row keeps its directory values.
    for (int i : {0, 2, 3, 4, 5}) {
      // Each unmarked row must match its directory entry. Entry returns null when the name is
      // missing.
      const ZARN_FIS_ENTRY *e = Entry(list_, gPatchInfo[i].part);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(gPatchInfo[i].fneedupdate, 0) << gPatchInfo[i].part;
      EXPECT_EQ(static_cast<uint32_t>(gPatchInfo[i].datalen), e->dataLength);
      EXPECT_EQ(gPatchInfo[i].size, e->size);
    }
    EXPECT_EQ(gPatchInfo[2].balance, 15 - 10);  // 0x961C3 bytes of sample ramdisk take 10 blocks
  }
}

TEST_F(FlashWrite, PlanRefusesWhatCannotBeWritten) {
  SyslogCapture log;
  // 32 blocks of flash: 4 + 29 blocks of images do not fit, whatever the partitions.
  EXPECT_EQ(Plan({{"zImage", Image(4 * kBlock, 1)}, {"rd.bin", Image(29 * kBlock, 2)}}), -1);
  EXPECT_NE(log.Text().find("UPDTInitPatchInfo("), std::string::npos);
  EXPECT_NE(log.Text().find("): the binary size exceeds flash size limit(total = 33)"), std::string::npos) << log.Text();

  // The boot loader is left alone on a host that is no such model.
  ASSERT_EQ(UPDTInitPatchInfo(list_.data(), N()), -1);
  AddImage("RedBoot.msys", Image(100, 3));
  // With rd.bin gone, only 4 blocks of zImage and the small RedBoot.msys remain, and they fit.
  // RedBoot stays unmarked.
  std::remove((patch_ / "rd.bin").c_str());
  ASSERT_EQ(UPDTInitPatchInfo(list_.data(), N()), 0);
  EXPECT_EQ(gPatchInfo[0].fneedupdate, 0);
  EXPECT_NE(log.Text().find("Skipping RedBoot.msys due to the checksum matches the given MTD or one of white list "
                            "checksums"),
            std::string::npos);

  // A directory without the rows' partitions, or no list at all.
  std::vector<ZARN_FIS_ENTRY> partial(list_.begin(), list_.begin() + 2);
  // The second entry is renamed (14 bytes, including the terminator) and moved, so zImage is
  // missing from the two-entry list.
  std::memcpy(partial[1].szName, "FIS directory", 14);
  partial[1].flashBase = 0x1F0000;
  EXPECT_EQ(UPDTInitPatchInfo(partial.data(), 2), -1);
  EXPECT_NE(log.Text().find("): get idx of partition 1 [zImage] fail"), std::string::npos);
  // A null list or a zero count is refused.
  EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
  EXPECT_EQ(UPDTInitPatchInfo(list_.data(), 0), -1);
}

// Each case gives the rows in blocks, together with the expected rows, block deltas and marks
// after ErrUPDTAdjustPartitionSize. In the first case, rd.gz needs 2 blocks and zImage has 3
// spare. zImage goes from 9 to 7 blocks with balance 1. rd.gz starts 2 blocks lower at 11 with 17
// blocks. Both rows are marked.
TEST(FlashResize, BlocksMoveFromTheMovablePartitionWithMostToSpare) {
  struct Row {
    int32_t balance;
    uint32_t start, size;
  };
  struct Case {
    const char *name;
    Row rows[6];
    int result;
    Row expect[6];
    int32_t delta[6];
    int32_t marked[6];
  } cases[] = {
      {"ramdisk takes two blocks of the kernel",
       {{0, 0, 4}, {3, 4, 9}, {-2, 13, 15}, {0, 28, 2}, {0, 30, 1}, {0, 31, 1}},
       0,
       {{0, 0, 4}, {1, 4, 7}, {0, 11, 17}, {0, 28, 2}, {0, 30, 1}, {0, 31, 1}},
       {0, -2, 2, 0, 0, 0},
       {0, 1, 1, 0, 0, 0}},
      {"too few spare blocks in the movable partitions",
       {{0, 0, 4}, {-3, 4, 9}, {2, 13, 15}, {9, 28, 2}, {0, 30, 1}, {0, 31, 1}},
       -1,
       {},
       {},
       {}},
      {"boot loader never lends",
       {{5, 0, 4}, {-1, 4, 9}, {1, 13, 15}, {0, 28, 2}, {0, 30, 1}, {0, 31, 1}},
       0,
       {{5, 0, 4}, {0, 4, 10}, {0, 14, 14}, {0, 28, 2}, {0, 30, 1}, {0, 31, 1}},
       {0, 1, -1, 0, 0, 0},
       {0, 1, 1, 0, 0, 0}},
      {"a fixed partition borrows on paper only",
       {{0, 0, 4}, {2, 4, 9}, {0, 13, 15}, {-1, 28, 2}, {0, 30, 1}, {0, 31, 1}},
       0,
       {{0, 0, 4}, {1, 4, 8}, {0, 12, 15}, {0, 28, 2}, {0, 30, 1}, {0, 31, 1}},
       {0, -1, 0, 1, 0, 0},
       {0, 1, 1, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from freshly cleared and refilled tables, so one case's changes cannot
    // reach the next.
    UPDTClearPatchTables();
    UPDTFillFlashRows();
    gEraseBlockSize = kBlock;
    for (int i = 0; i < 6; ++i) {
      gPatchInfo[i].balance = c.rows[i].balance;
      gPatchInfo[i].start = c.rows[i].start * kBlock;
      gPatchInfo[i].size = c.rows[i].size * kBlock;
    }
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount), c.result);
    // A refused case checks only the result, not the rows.
    if (c.result != 0) continue;
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(gPatchInfo[i].part);
      EXPECT_EQ(gPatchInfo[i].balance, c.expect[i].balance);
      EXPECT_EQ(gPatchInfo[i].start, c.expect[i].start * kBlock);
      EXPECT_EQ(gPatchInfo[i].size, c.expect[i].size * kBlock);
      EXPECT_EQ(gPatchInfo[i].nblockdelta, c.delta[i]);
      EXPECT_EQ(gPatchInfo[i].fneedupdate, c.marked[i]);
    }
  }
}

TEST_F(FlashWrite, ResizedPartitionsAreWrittenAndRecorded) {
  // The kernel needs 6 blocks and the ramdisk 17. rd.gz lacks 2 of its 15, and zImage has 3 spare.
  std::string kernel = Image(6 * kBlock - 100, 1), ramdisk = Image(17 * kBlock - 5, 2);
  ASSERT_EQ(Plan({{"zImage", kernel}, {"rd.bin", ramdisk}}), 0);
  std::string before = Flash();
  // Backup writes each partition's old contents to "g@izaf/mtd_<name>" in the patch directory; the
  // roll-back tests read these copies.
  ASSERT_EQ(UPDTBackupOldPartition(list_.data(), N()), 0);
  // "RedBoot Config" sits at block 30 (0x1E0000).
  EXPECT_EQ(ReadFile(patch_ / "g@izaf/mtd_RedBoot Config"), before.substr(0x1E0000, kBlock));
  EXPECT_EQ(ReadFile(patch_ / "g@izaf/mtd_rd.gz"), before.substr(kRdStart, 15 * kBlock));
  {
    SyslogCapture log;
    ASSERT_EQ(UPDTDoPatch(list_.data(), N()), 0) << log.Text();
    EXPECT_NE(log.Text().find("UPDTDoPatch: skip updating [vendor]"), std::string::npos);
    EXPECT_NE(log.Text().find("UPDTDoPatch: Finish updating [rd.gz]"), std::string::npos);
  }
  std::string after = Flash();
  EXPECT_EQ(after.substr(kZImageStart, kernel.size()), kernel);
  // The rest of zImage's new 7 blocks must be left erased (0xFF).
  EXPECT_EQ(after.substr(kZImageStart + kernel.size(), 7 * kBlock - kernel.size()),
            std::string(7 * kBlock - kernel.size(), '\xFF'));
  // rd.gz now starts two blocks lower, on what were zImage's last two blocks.
  EXPECT_EQ(after.substr(kRdStart - 2 * kBlock, ramdisk.size()), ramdisk);
  EXPECT_EQ(after.substr(0, kZImageStart), before.substr(0, kZImageStart));
  EXPECT_EQ(after.substr(0x1C0000, 0x30000), before.substr(0x1C0000, 0x30000));  // vendor, RedBoot Config
  std::vector<ZARN_FIS_ENTRY> dir = Directory();
  const ZARN_FIS_ENTRY *z = Entry(dir, "zImage"), *rd = Entry(dir, "rd.gz");
  ASSERT_TRUE(z && rd);
  EXPECT_EQ(z->flashBase, kZImageStart);
  EXPECT_EQ(z->size, 7 * kBlock);
  EXPECT_EQ(z->dataLength, kernel.size());
  EXPECT_EQ(rd->flashBase, kRdStart - 2 * kBlock);
  EXPECT_EQ(rd->size, 17 * kBlock);
  EXPECT_EQ(rd->dataLength, ramdisk.size());
  EXPECT_EQ(ReadFile("/tmp/update.progress").substr(0, 5), "P:97:");  // 60 + 40 * work done / 7.7 * image bytes
}

// With 128 KiB blocks, zImage spans 0x140000 bytes. The erase takes two 0x80000 steps, then single
// blocks for the remaining 0x40000. The FIS entry on mtd5 comes last, with datalen 0x493E0 (300000
// bytes).
TEST_F(FlashWrite, EraseGoesInHalfMegabyteStepsThenSingleBlocks) {
  ASSERT_EQ(Plan({{"zImage", Image(300000, 1)}},
                 {"--flash-size", "4M", "--erase-size", "128K", "--flash-part", "zImage=1280K"}),
            0);
  ASSERT_EQ(UPDTDoPatch(list_.data(), N()), 0);
  EXPECT_EQ(MtdLog(),
            "mtd1 SETGEOMETRY start=0x00040000 size=0x00140000 -> ok\n"
            "mtd1 MEMUNLOCK start=0x00000000 length=0x00140000 -> ok\n"
            "mtd1 MEMERASE start=0x00000000 length=0x00080000 -> ok\n"
            "mtd1 MEMERASE start=0x00080000 length=0x00080000 -> ok\n"
            "mtd1 MEMERASE start=0x00100000 length=0x00020000 -> ok\n"
            "mtd1 MEMERASE start=0x00120000 length=0x00020000 -> ok\n"
            "mtd5 SETFISENTRY name=\"zImage\" start=0x00040000 size=0x00140000 datalen=0x000493E0 -> ok\n");
}

TEST_F(FlashWrite, FailedAttemptsAreRepeated) {
  struct Case {
    const char *name;
    const char *faults;
    const char *logged;
  } cases[] = {
      {"corrupted read-back", "read mtd1 1 corrupt at 70000\n",
       "UPDTVerifyFile) compare file [%P/zImage] vs [%D] error at offset 0x65536"},
      {"erase step fails", "erase mtd1 1 fail EIO\n", "UPDTDoPatch: ZARNMTDErasePartitionRange() 0 - 524288 fail"},
      {"write fails", "write mtd1 1 fail EIO at 20000\n", "UPDTCopyFile) write file [%D] error: (5) "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string kernel = Image(100000, 4);
    ASSERT_EQ(Plan({{"zImage", kernel}}, {"--flash-size", "2M", "--erase-size", "64K"}, c.faults), 0);
    SyslogCapture log;
    ASSERT_EQ(UPDTDoPatch(list_.data(), N()), 0);
    std::string expect = c.logged;
    // %P and %D stand for the patch directory and zImage's device in the expected log text.
    if (size_t at = expect.find("%P"); at != std::string::npos) expect.replace(at, 2, patch_.path());
    if (size_t at = expect.find("%D"); at != std::string::npos) expect.replace(at, 2, devices_[1]);
    EXPECT_NE(log.Text().find(expect), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("(UPDTDoPatch) Try to Erase MTD Partition(" + devices_[1] + "), [1/3]..."),
              std::string::npos);
    EXPECT_EQ(log.Text().find("[2/3]"), std::string::npos);
    EXPECT_EQ(Flash().substr(kZImageStart, kernel.size()), kernel);
  }
}

TEST_F(FlashWrite, FailureInTheThirdPartitionRollsBackWhatTheWriteReached) {
  // vendor (third of the marked rows) fails every write of the update; its fourth pass is the roll-back.
  // "RedBoot Config", marked after it, was never reached: it is neither erased nor written back.
  ASSERT_EQ(Plan({{"zImage", Image(5 * kBlock, 1)},
                  {"rd.bin", Image(11 * kBlock, 2)},
                  {"vendor", Image(kBlock, 3)},
                  {"RedBoot Config", Image(500, 4)}},
                 {"--flash-size", "2M", "--erase-size", "64K"},
                 "write mtd3 1 fail EIO\nwrite mtd3 2 fail EIO\nwrite mtd3 3 fail EIO\n"),
            0);
  std::string before = Flash();
  ASSERT_EQ(UPDTBackupOldPartition(list_.data(), N()), 0);
  SyslogCapture log;
  // DoPatch gives up on vendor after three counts and returns -1.
  ASSERT_EQ(UPDTDoPatch(list_.data(), N()), -1);
  EXPECT_NE(log.Text().find("(UPDTDoPatch) Try to Update [" + devices_[3] + "] 3 counts failed ..."),
            std::string::npos);
  const std::vector<ZARN_FIS_ENTRY> dir = Directory();
  ASSERT_NE(Entry(dir, "rd.gz"), nullptr);
  // rd.gz, written before vendor, already carries its new data length in the directory.
  EXPECT_EQ(Entry(dir, "rd.gz")->dataLength, 11 * kBlock);
  ASSERT_EQ(UPDTRollBack(list_.data(), N()), 0) << log.Text();
  EXPECT_TRUE(Flash() == before) << "the flash differs from before the update";
  // RedBoot (unmarked) and RedBoot Config (never reached) are skipped by the roll-back.
  EXPECT_NE(log.Text().find("UPDTRollBack: skip recoverying [RedBoot]"), std::string::npos);
  EXPECT_NE(log.Text().find("UPDTRollBack: skip recoverying [RedBoot Config]"), std::string::npos) << log.Text();
  // zImage's old contents are copied back from the backup with dd.
  EXPECT_NE(log.Text().find("/bin/dd if='" + patch_.path() + "/g@izaf/mtd_zImage' of='" + devices_[1] + "' bs=131072"),
            std::string::npos)
      << log.Text();
  // No request ever went to mtd4, the device of RedBoot Config.
  EXPECT_EQ(MtdLog().find("mtd4 "), std::string::npos) << MtdLog();
}

TEST_F(FlashWrite, BadInputStopsBeforeTheFlashIsTouched) {
  SyslogCapture log;
  // No donor: the ramdisk needs six blocks more and the kernel has three to spare.
  ASSERT_EQ(Plan({{"rd.bin", Image(21 * kBlock, 2)}}), 0);
  EXPECT_EQ(UPDTDoPatch(list_.data(), N()), -1);
  EXPECT_NE(log.Text().find("UPDTDoPatch(") , std::string::npos);
  EXPECT_NE(log.Text().find("): negative balance"), std::string::npos);
  EXPECT_NE(log.Text().find("): fail to resize"), std::string::npos);
  EXPECT_EQ(MtdLog(), "");

  // A partition unknown to the device map cannot be dumped.
  std::vector<ZARN_FIS_ENTRY> odd = list_;
  // A name unknown to the device map makes the backup refuse the whole list.
  std::memcpy(odd[2].szName, "kernel2", 8);
  EXPECT_EQ(UPDTBackupOldPartition(odd.data(), N()), -1);
  EXPECT_NE(log.Text().find("unknown partition name [kernel2]"), std::string::npos);
  // Null lists or zero counts are refused without touching any device.
  EXPECT_EQ(UPDTBackupOldPartition(nullptr, N()), -1);
  EXPECT_EQ(UPDTDoPatch(list_.data(), 0), -1);
  EXPECT_EQ(UPDTRollBack(nullptr, 0), -1);
  EXPECT_EQ(MtdLog(), "");
}

// vendor sits between the kernel and the ramdisk: moving the ramdisk down would lay it over vendor.
TEST_F(FlashWrite, ResizeThatWouldOverlapAnotherPartitionWritesNothing) {
  SyslogCapture log;
  // zImage has 9 blocks at 0x40000 and needs 5. vendor has 2 blocks at 0xD0000. rd.gz has 14
  // blocks at 0xF0000 and needs 16. Moving rd.gz two blocks down would start it at 0xD0000, over
  // vendor.
  ASSERT_EQ(Plan({{"zImage", Image(5 * kBlock, 1)}, {"rd.bin", Image(16 * kBlock, 2)}},
                 {"--flash-size", "2M", "--erase-size", "64K", "--flash-part", "zImage=576K@0x40000",
                  "--flash-part", "vendor=128K@0xD0000", "--flash-part", "rd.gz=896K@0xF0000", "--flash-part",
                  "RedBoot Config=64K@0x1E0000", "--flash-part", "FIS directory=64K@0x1F0000"}),
            0);
  EXPECT_EQ(UPDTDoPatch(list_.data(), N()), -1);
  // The overlap is found before any request, so MtdLog stays empty.
  EXPECT_NE(log.Text().find("): partitions of the plan overlap or leave the flash"), std::string::npos) << log.Text();
  EXPECT_EQ(MtdLog(), "");
}

TEST_F(FlashWrite, FailedRequestsEndTheWrite) {
  struct Case {
    const char *name;
    const char *faults;
    const char *logged;
  } cases[] = {
      {"geometry", "geometry mtd1 1 fail EIO\n", "UPDTDoPatch: ZARNMTDModifyPartitionSize() fail"},
      {"directory entry", "fisentry mtd5 1 fail EIO\n", "UPDTDoPatch: ZARNMTDModifyFISEntry() fail"},
      {"every write", "write mtd1 1+ fail EIO\n", "Try to Update ["},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Plan({{"zImage", Image(1000, 1)}}, {"--flash-size", "2M", "--erase-size", "64K"}, c.faults), 0);
    SyslogCapture log;
    EXPECT_EQ(UPDTDoPatch(list_.data(), N()), -1);
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
  }
}

TEST_F(FlashWrite, ImagesOfTheWrongLengthGoByTheirRealLength) {
  ASSERT_EQ(Plan({{"zImage", Image(1000, 1)}}), 0);
  SyslogCapture log;
  std::string src = patch_ / "zImage";
  // The device is erased first, so the copy writes onto blank flash.
  ASSERT_EQ(ZARNMTDErasePartition(devices_[1].c_str()), 0);
  // The file holds 1000 bytes. Asking for 999 or 1001 still returns 0, and each call logs the
  // length it found against the length asked for.
  EXPECT_EQ(UPDTCopyFile(src.c_str(), devices_[1].c_str(), 999, 16384), 0);
  EXPECT_EQ(UPDTVerifyFile(src.c_str(), devices_[1].c_str(), 1001, 8192), 0);
  EXPECT_NE(log.Text().find("(UPDTCopyFile) read file [" + src + "] only 1000 bytes, 999 bytes needed"),
            std::string::npos);
  EXPECT_NE(log.Text().find("(UPDTVerifyFile) read file [" + src + "] only 1000 bytes, 1001 bytes needed"),
            std::string::npos);
  // An image longer than its partition: the device ends the write, nothing lands beyond it.
  std::string before = Flash();
  AddImage("big", Image(10 * kBlock, 5));
  // A 10-block image onto zImage's 9-block device returns -1. Nothing from rd.gz's start onward
  // changes.
  EXPECT_EQ(UPDTCopyFile((patch_ / "big").c_str(), devices_[1].c_str(), 10 * kBlock, 16384), -1);
  EXPECT_EQ(Flash().substr(kRdStart), before.substr(kRdStart));
  // A missing source, a zero length or a zero fourth argument each return -1.
  EXPECT_EQ(UPDTCopyFile((patch_ / "missing").c_str(), devices_[1].c_str(), 1, 16384), -1);
  EXPECT_EQ(UPDTCopyFile(src.c_str(), devices_[1].c_str(), 0, 16384), -1);
  EXPECT_EQ(UPDTVerifyFile(src.c_str(), devices_[1].c_str(), 1000, 0), -1);
}

// The plan takes new images up to the whole flash between the start of "RedBoot" and the end of
// "FIS directory" (32 blocks here), and refuses one block more.
TEST_F(FlashWrite, PlanTakesImagesUpToTheWholeFlash) {
  struct Case {
    std::size_t cbRamdisk;
    int result;
  } cases[] = {{28 * kBlock, 0}, {28 * kBlock + 1, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cbRamdisk);
    SyslogCapture log;
    EXPECT_EQ(Plan({{"zImage", Image(4 * kBlock, 1)}, {"rd.bin", Image(c.cbRamdisk, 2)}}), c.result);
    // The size-limit message appears exactly when the plan fails.
    EXPECT_EQ(log.Text().find("exceeds flash size limit") == std::string::npos, c.result == 0) << log.Text();
  }
}

// The erase goes in 512 KiB steps: a flash whose erase block is that size is written, one with a larger
// block is refused at the first attempt, before anything is erased, and not tried again.
TEST_F(FlashWrite, EraseBlockUpToHalfAMegabyte) {
  struct Case {
    const char *eraseSize;
    std::vector<std::string> layout;
    int result;
  } cases[] = {
      {"512K",
       {"--flash-size", "8M", "--flash-part", "RedBoot=512K", "--flash-part", "zImage=2M", "--flash-part", "rd.gz=3M",
        "--flash-part", "vendor=1536K"},
       0},
      {"1M",
       {"--flash-size", "16M", "--flash-part", "RedBoot=1M", "--flash-part", "zImage=4M", "--flash-part", "rd.gz=6M",
        "--flash-part", "vendor=3M"},
       -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.eraseSize);
    std::vector<std::string> options = {"--erase-size", c.eraseSize};
    options.insert(options.end(), c.layout.begin(), c.layout.end());
    std::string kernel = Image(300000, 1);
    // Erase-block size comes from the case, and the layout replaces the default partitions.
    ASSERT_EQ(Plan({{"zImage", kernel}}, options), 0);
    std::string before = Flash();
    SyslogCapture log;
    EXPECT_EQ(UPDTDoPatch(list_.data(), N()), c.result) << log.Text();
    std::string text = log.Text();
    bool refused = text.find("ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!") != std::string::npos;
    EXPECT_EQ(refused, c.result != 0) << text;
    EXPECT_EQ(text.find("[1/3]"), std::string::npos) << "a refused erase block is not tried again\n" << text;
    if (c.result == 0) {
      // With 512 KiB blocks, the 2M zImage is erased in four steps, the last starting at 0x180000.
      EXPECT_EQ(Flash().substr(0x80000, kernel.size()), kernel);  // zImage follows 512 KiB of RedBoot
      EXPECT_NE(MtdLog().find("mtd1 MEMERASE start=0x00180000 length=0x00080000 -> ok\n"), std::string::npos)
          << MtdLog();
    } else {
      // The 1M case fails before any erase and leaves the flash unchanged.
      EXPECT_EQ(MtdLog().find("MEMERASE"), std::string::npos) << MtdLog();
      EXPECT_TRUE(Flash() == before) << "the flash changed";
    }
  }
}

// Lets the calling thread open no file for reading only (EIO): a flash device whose information cannot
// be read, while its read-write opens (geometry, unlock, erase) still work.
bool RefuseReadOnlyOpens() {
  // The filter loads the syscall number and allows anything other than openat. For openat it loads
  // the flags and allows any access mode with write bits set. Read-only opens (O_RDONLY is 0) fail
  // with EIO.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_ACCMODE, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter. A failure of either prctl
  // returns false.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(FlashWrite, DeviceThatCannotBeReadEndsTheWriteAtOnce) {
  ASSERT_EQ(Plan({{"zImage", Image(100000, 1)}}), 0);
  std::string before = Flash();
  SyslogCapture log;
  // Output is flushed before fork, so buffered text is not written twice. The filter then stays in
  // the child only.
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 100 marks a machine that has no seccomp filter; the parent reports it instead of a
    // failed write.
    if (!RefuseReadOnlyOpens()) _exit(100);
    _exit(UPDTDoPatch(list_.data(), N()) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 100) << "no system-call filter on this machine";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
  std::string text = log.Text();
  EXPECT_NE(text.find("Failed to get information of the device [" + devices_[1] + "]!!"), std::string::npos) << text;
  EXPECT_EQ(text.find("[1/3]"), std::string::npos) << "tried again\n" << text;
  // Only the read-write steps ran (geometry and unlock of zImage's 9 blocks). The failed read-only
  // open ended the write without a retry.
  EXPECT_EQ(MtdLog(),
            "mtd1 SETGEOMETRY start=0x00040000 size=0x00090000 -> ok\n"
            "mtd1 MEMUNLOCK start=0x00000000 length=0x00090000 -> ok\n");
  EXPECT_TRUE(Flash() == before) << "the flash changed";
}

// A failure after a resize: the roll-back puts every moved partition back where the directory had it,
// with its old size, data and entry.
TEST_F(FlashWrite, RollBackAfterAResizeSetsTheOldLayoutBack) {
  // rd.gz grows by two blocks taken from zImage and moves down; vendor then fails every write of the
  // update (its fourth pass is the roll-back's).
  ASSERT_EQ(Plan({{"zImage", Image(6 * kBlock - 100, 1)}, {"rd.bin", Image(17 * kBlock - 5, 2)}, {"vendor", Image(kBlock, 3)}},
                 {"--flash-size", "2M", "--erase-size", "64K"},
                 "write mtd3 1 fail EIO\nwrite mtd3 2 fail EIO\nwrite mtd3 3 fail EIO\n"),
            0);
  // rd.gz grows by 2 blocks from zImage, and vendor then fails, so the roll-back must undo a
  // resize.
  std::string before = Flash();
  ASSERT_EQ(UPDTBackupOldPartition(list_.data(), N()), 0);
  SyslogCapture log;
  ASSERT_EQ(UPDTDoPatch(list_.data(), N()), -1);
  {
    const std::vector<ZARN_FIS_ENTRY> moved = Directory();
    ASSERT_NE(Entry(moved, "rd.gz"), nullptr);
    // Confirms rd.gz really moved before the roll-back is judged.
    ASSERT_EQ(Entry(moved, "rd.gz")->flashBase, kRdStart - 2 * kBlock) << "no resize happened";
  }
  // Records how much of MtdLog exists before the roll-back, so the roll-back's own requests can be
  // picked out.
  std::string geometryBefore = MtdLog();
  ASSERT_EQ(UPDTRollBack(list_.data(), N()), 0) << log.Text();
  EXPECT_TRUE(Flash() == before) << "the flash differs from before the update";
  const std::vector<ZARN_FIS_ENTRY> dir = Directory();
  ASSERT_EQ(dir.size(), list_.size());
  // Every directory entry must match the list read before the update: name, base, size and data
  // length.
  for (std::size_t i = 0; i < dir.size(); ++i) {
    SCOPED_TRACE(list_[i].szName);
    EXPECT_STREQ(dir[i].szName, list_[i].szName);
    EXPECT_EQ(dir[i].flashBase, list_[i].flashBase);
    EXPECT_EQ(dir[i].size, list_[i].size);
    EXPECT_EQ(dir[i].dataLength, list_[i].dataLength);
  }
  // The devices' windows are back too: the roll-back's last geometry of each moved partition.
  std::string rollBack = MtdLog().substr(geometryBefore.size());
  // vendor (broken by the failed write) first; then rd.gz, whose old blocks hold no other live image,
  // before zImage, whose old blocks now hold the start of the moved rd.gz.
  std::size_t vendor = rollBack.find("mtd3 MEMERASE"), ramdisk = rollBack.find("mtd2 MEMERASE"),
              kernel = rollBack.find("mtd1 MEMERASE");
  EXPECT_TRUE(vendor < ramdisk && ramdisk < kernel && kernel != std::string::npos) << rollBack;
  // zImage goes back to 9 blocks at 0x40000, and rd.gz to 15 blocks (0xF0000) at 0xD0000.
  EXPECT_NE(rollBack.find("mtd1 SETGEOMETRY start=0x00040000 size=0x00090000 -> ok\n"), std::string::npos) << rollBack;
  EXPECT_NE(rollBack.find("mtd2 SETGEOMETRY start=0x000D0000 size=0x000F0000 -> ok\n"), std::string::npos) << rollBack;
}

}  // namespace
