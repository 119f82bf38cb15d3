// The MTD operations over the real requests of the simulated flash (64 KiB blocks, 2 MiB).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "corelib/raii.h"
#include "mtd_harness.h"

namespace {

using namespace mtd_test;

// Registering at static initialisation puts the environment in place before any test here runs;
// the pointer is kept only so that the call has somewhere to run.
[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateMountsEnvironment({}));

// This is the erase size that SetUp serves the flash with, so every erase range below is a whole
// number of blocks.
constexpr uint32_t kBlock = 0x10000;
// zImage, device 1, is nine blocks starting at flash offset 0x40000. The erase ranges in the log
// are relative to that start, so the last block is at 0x90000 - 0x10000 = 0x80000.
constexpr uint32_t kZImageStart = 0x40000, kZImageSize = 0x90000;

class MtdAccess : public FlashTest {
 protected:
  void SetUp() override {
    FlashTest::SetUp();
    // The base SetUp skips through GTEST_SKIP, which only returns from that function, so this
    // check keeps Serve from starting a flash when private mounts or FUSE are missing.
    if (IsSkipped()) return;
    Serve({"--flash-size", "2M", "--erase-size", "64K"});
  }
  // Only indexes 0 to 5 are valid, the six devices that Serve filled.
  const char *Dev(int i) { return devices_[i].c_str(); }
};

TEST_F(MtdAccess, BadParametersAreRefusedWithoutARequest) {
  char buf[64];
  int needed = 0;
  // This descriptor of zImage is valid, so each erase-range case below fails on its offset, length
  // or path alone.
  UniqueFd fd(open(Dev(1), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The zeroed entry is a valid pointer, so the one case that uses it fails only on its null path.
  ZARN_MTD_FIS_REQUEST entry{};
  // The range cases, traced: 0x90000 is the partition's end, and 0x10000 + 0x80001 = 0x90001 runs
  // one byte past it. For the last case, 0xFFFF0000 + 0x20000 is 0x10000 in 32 bits, so only a
  // check that catches the wrap refuses it.
  const std::function<int()> calls[] = {
      [&] { return ZARNMTDOpenPartition(nullptr, O_RDONLY); },
      [&] { return ZARNMTDOpenPartition((devd_->mnt + "/mtd9").c_str(), O_RDONLY); },
      [&] { return ZARNMTDGetDeviceInfo(nullptr, buf, sizeof buf); },
      [&] { return ZARNMTDGetDeviceInfo(Dev(1), nullptr, sizeof buf); },
      [&] { return ZARNMTDGetDeviceInfo(Dev(1), buf, 31); },
      [&] { return ZARNMTDErasePartition(nullptr); },
      [&] { return ZARNMTDErasePartitionRange(fd.get(), nullptr, 0, kBlock); },
      [&] { return ZARNMTDErasePartitionRange(-1, Dev(1), 0, kBlock); },
      [&] { return ZARNMTDErasePartitionRange(fd.get(), Dev(1), 0, 0); },
      [&] { return ZARNMTDErasePartitionRange(fd.get(), Dev(1), kZImageSize, kBlock); },       // starts at the end
      [&] { return ZARNMTDErasePartitionRange(fd.get(), Dev(1), kBlock, kZImageSize - kBlock + 1); },  // one byte past
      [&] { return ZARNMTDErasePartitionRange(fd.get(), Dev(1), 0, kZImageSize + kBlock); },
      [&] { return ZARNMTDErasePartitionRange(fd.get(), Dev(1), 0xFFFF0000u, 0x20000); },  // wraps at 4 GiB
      [&] { return ZARNMTDILock(nullptr, 1); },
      [&] { return ZARNMTDModifyPartitionSize(nullptr, 0, kBlock); },
      [&] { return ZARNMTDModifyFISEntry(nullptr, &entry); },
      [&] { return ZARNMTDModifyFISEntry(Dev(5), nullptr); },
      [&] { return ZARNMTDGetPartitionInfo(nullptr, nullptr, 0, &needed); },
      [&] { return ZARNMTDGetPartitionInfo(Dev(5), nullptr, 0, nullptr); },
      [&] { return ZARNMTDGetPartitionInfo(Dev(5), buf, 0, &needed); },
      [&] { return ZARNMTDGetPartitionInfo(Dev(5), nullptr, 256, &needed); },
  };
  // The index in the message names the case that did not return -1.
  for (std::size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), -1) << "call " << i;
  // A MEMERASE line in the log would mean that an erase was sent before the bad range was refused.
  EXPECT_EQ(MtdLog().find("MEMERASE"), std::string::npos) << MtdLog();
}

TEST_F(MtdAccess, DeviceRequestsReachTheFlash) {
  mtd_info_user info;
  ASSERT_EQ(ZARNMTDGetDeviceInfo(Dev(1), &info, sizeof info), 0);
  EXPECT_EQ(info.size, kZImageSize);
  EXPECT_EQ(info.erasesize, kBlock);

  // As the log shows, lock and unlock cover the whole partition: start 0, length 0x90000.
  ASSERT_EQ(ZARNMTDILock(Dev(1), 1), 0);
  ASSERT_EQ(ZARNMTDUnlock(Dev(1)), 0);
  {
    // The inner scope closes the descriptor before the image is read back.
    UniqueFd fd(ZARNMTDOpenPartition(Dev(1), O_RDWR));
    ASSERT_TRUE(fd);
    ASSERT_EQ(ZARNMTDErasePartitionRange(fd.get(), Dev(1), kZImageSize - kBlock, kBlock), 0);  // the last block
  }
  // Flash() reads the whole image, so partition offsets are added to kZImageStart: the erased
  // block lies at 0xC0000. Erased bytes read as 0xFF.
  EXPECT_EQ(Flash().substr(kZImageStart + kZImageSize - kBlock, kBlock), std::string(kBlock, '\xFF'));
  // The first bytes still hold data, so the range erase reached only the last block.
  EXPECT_NE(Flash().substr(kZImageStart, 16), std::string(16, '\xFF'));
  ASSERT_EQ(ZARNMTDErasePartition(Dev(1)), 0);
  EXPECT_EQ(Flash().substr(kZImageStart, kZImageSize), std::string(kZImageSize, '\xFF'));

  ASSERT_EQ(ZARNMTDModifyPartitionSize(Dev(1), kZImageStart, 3 * kBlock), 0);
  // The next device-info call already reports the three blocks set by SETGEOMETRY.
  ASSERT_EQ(ZARNMTDGetDeviceInfo(Dev(1), &info, sizeof info), 0);
  EXPECT_EQ(info.size, 3 * kBlock);
  // The name is lower case, and the lookup below uses "zImage". It matches because names are
  // compared without regard to case. 1234 is the data length, 0x4D2 in the log.
  ZARN_MTD_FIS_REQUEST entry{"zimage", kZImageStart, 3 * kBlock, 1234};
  ASSERT_EQ(ZARNMTDModifyFISEntry(Dev(5), &entry), 0);
  // dir must outlive e, because Entry returns a pointer into the list.
  const std::vector<ZARN_FIS_ENTRY> dir = Directory();
  const ZARN_FIS_ENTRY *e = Entry(dir, "zImage");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, 3 * kBlock);
  EXPECT_EQ(e->dataLength, 1234u);

  // Requests are logged in order with their results. The erase and lock starts are
  // partition-relative, while SETGEOMETRY and SETFISENTRY give flash offsets.
  EXPECT_EQ(MtdLog(),
            "mtd1 MEMLOCK start=0x00000000 length=0x00090000 -> ok\n"
            "mtd1 MEMUNLOCK start=0x00000000 length=0x00090000 -> ok\n"
            "mtd1 MEMERASE start=0x00080000 length=0x00010000 -> ok\n"
            "mtd1 MEMERASE start=0x00000000 length=0x00090000 -> ok\n"
            "mtd1 SETGEOMETRY start=0x00040000 size=0x00030000 -> ok\n"
            "mtd5 SETFISENTRY name=\"zimage\" start=0x00040000 size=0x00030000 datalen=0x000004D2 -> ok\n");
}

TEST_F(MtdAccess, RefusedRequestsFail) {
  ZARN_MTD_FIS_REQUEST unknown{"no such part", 0, kBlock, 0};
  EXPECT_EQ(ZARNMTDModifyFISEntry(Dev(5), &unknown), -1);
  EXPECT_EQ(ZARNMTDModifyPartitionSize(Dev(1), kZImageStart + 1, kBlock), -1);
  // 0x1F0000 + 0x20000 = 0x210000, which is past the 2 MiB end at 0x200000.
  EXPECT_EQ(ZARNMTDModifyPartitionSize(Dev(1), 0x1F0000, 2 * kBlock), -1);  // beyond the flash
  // A null buffer fails even when the size given is zero.
  EXPECT_EQ(ZARNMTDGetDeviceInfo(Dev(1), nullptr, 0), -1);
}

TEST_F(MtdAccess, DirectoryIsReadInTwoCalls) {
  int needed = -1;
  // With no buffer, the call returns the entry count and sets needed to the bytes required: 6 ×
  // 256 = 1536.
  ASSERT_EQ(ZARNMTDGetPartitionInfo(Dev(5), nullptr, 0, &needed), 6);
  EXPECT_EQ(needed, 6 * 256);
  std::vector<ZARN_FIS_ENTRY> list(6);
  ASSERT_EQ(ZARNMTDGetPartitionInfo(Dev(5), list.data(), needed, &needed), 6);
  // The entries are the raw bytes at 0x1F0000, the last 64 KiB block of the 2 MiB flash.
  EXPECT_EQ(std::memcmp(list.data(), Flash().data() + 0x1F0000, 6 * 256), 0);
  EXPECT_STREQ(list[4].szName, "RedBoot Config");

  // Room for four: those are copied, then the call fails.
  std::vector<ZARN_FIS_ENTRY> small(6);
  // The list is zeroed so that an entry the call did not write reads as an empty name.
  std::memset(small.data(), 0, 6 * 256);
  // 4 × 256 + 255 = 1279 bytes hold four whole entries but not a fifth.
  EXPECT_EQ(ZARNMTDGetPartitionInfo(Dev(5), small.data(), 4 * 256 + 255, &needed), -1);
  EXPECT_EQ(std::memcmp(small.data(), list.data(), 4 * 256), 0);
  EXPECT_EQ(small[4].szName[0], '\0');

  // An erased directory ends at once; one without an end entry fails at the end of the device.
  ASSERT_EQ(ZARNMTDErasePartition(Dev(5)), 0);
  // Erased bytes end the list at its first entry, so both the count and the needed size are 0.
  EXPECT_EQ(ZARNMTDGetPartitionInfo(Dev(5), nullptr, 0, &needed), 0);
  EXPECT_EQ(needed, 0);
  // The zeros are written straight to the device, not through the library.
  UniqueFd fd(open(Dev(5), O_WRONLY | O_CLOEXEC));
  std::string zeros(kBlock, '\0');
  ASSERT_EQ(write(fd.get(), zeros.data(), zeros.size()), static_cast<ssize_t>(zeros.size()));
  EXPECT_EQ(ZARNMTDGetPartitionInfo(Dev(5), nullptr, 0, &needed), -1);
}

TEST_F(MtdAccess, NamesAreLookedUpWithoutRegardToCase) {
  std::vector<ZARN_FIS_ENTRY> list = Directory();
  int n = static_cast<int>(list.size());
  EXPECT_EQ(GetIdxByName("redboot config", list.data(), n), 4);
  EXPECT_EQ(GetIdxByName("FIS DIRECTORY", list.data(), n), 5);
  EXPECT_EQ(GetIdxByName("RedBoot Conf", list.data(), n), -1);
  EXPECT_EQ(GetIdxByName("kernel", list.data(), n), -1);
  EXPECT_EQ(GetIdxByName(nullptr, list.data(), n), -1);
  EXPECT_EQ(GetIdxByName("zImage", nullptr, n), -1);
  std::memcpy(list[1].szName, "0123456789abcdef", 16);  // a name without terminator
  // Although the name has no terminator, the comparison stops at its 16 characters.
  EXPECT_EQ(GetIdxByName("0123456789ABCDEF", list.data(), n), 1);
  EXPECT_EQ(GetIdxByName("0123456789abcde", list.data(), n), -1);
  // The lookup goes through gPartDevice, which Serve filled, and gives back the path it stored for
  // zImage.
  EXPECT_STREQ(SzUPDTGetDeviceByName("ZIMAGE"), Dev(1));
}

}  // namespace
