// The device daemon driven through the real system calls on a host FUSE mount.
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>

#include "devd_harness.h"

namespace {

using namespace devd_test;

// SetUp's 2 MiB flash gives 32 such blocks: RedBoot takes 4, mtd1 9, mtd2 15, mtd3 2, and mtd4 and
// mtd5 one each, as the directory test below checks.
constexpr std::uint32_t kErase = 0x10000;        // 64 KiB blocks
constexpr std::uint32_t kZImageStart = 0x40000;  // after a 256 KiB RedBoot
constexpr std::uint32_t kZImageSize = 0x90000;   // 9 of the 24 blocks left for kernel and ramdisk
// Request codes the daemon accepts besides the standard MTD ones. The tests also expect each to be
// unknown on the other kind of device.
constexpr unsigned kSetGeometry = 0x40084D16;
constexpr unsigned kSetFisEntry = 0x401C4D17;
constexpr unsigned kBiosClock = 0xC0074B05;
constexpr unsigned kBiosSchedule = 0xC1344B13;
constexpr unsigned kBiosCommand = 0xC0884B01;

// Argument of kSetFisEntry: the name of the entry to look up, then its new start, size and data
// length. The static_assert checks that the layout stays 28 bytes with no padding.
struct FisEntryRequest {
  char name[16];
  std::uint32_t start, size, datalen;
};
static_assert(sizeof(FisEntryRequest) == 28);

class DevdTest : public ::testing::Test {
 protected:
  // Every fixture test is skipped unless FUSE can be mounted. Otherwise it starts from a fresh
  // directory with a 2 MiB flash of 64 KiB blocks and the BIOS clock at 12:58:30, which the BIOS
  // test reads back.
  void SetUp() override {
    if (std::string why = MissingForFuse(); !why.empty()) GTEST_SKIP() << "zmxsim-devd tests skipped: " << why;
    ASSERT_TRUE(d_.Create({"--flash-size", "2M", "--erase-size", "64K", "--bios-clock", "12:58:30"}));
  }

  // ASSERT_TRUE only returns from this helper, so the calling test goes on after a failed start.
  // The failure is still recorded, with the daemon's start-up message.
  void StartOrDie() { ASSERT_TRUE(d_.Start()) << d_.error; }

  // O_CLOEXEC keeps these descriptors out of child programs started later, such as dd and flashcp.
  // Every result, even a failed -1, goes into fds_ for CloseAll.
  int Open(const std::string &dev, int flags = O_RDWR) {
    int fd = open(d_.Path(dev).c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dev << ": " << strerror(errno);
    fds_.push_back(fd);
    return fd;
  }
  // Tests call this before stopping or restarting the daemon, so that no descriptor still refers
  // to the old mount.
  void CloseAll() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    fds_.clear();
  }
  // The destructor body runs before members are destroyed, so descriptors are closed before d_'s
  // destructor stops the daemon.
  ~DevdTest() override { CloseAll(); }

  // errno of an ioctl, 0 on success.
  static int IoctlErr(int fd, unsigned long cmd, void *arg) { return ioctl(fd, cmd, arg) == 0 ? 0 : errno; }
  // Erases LEN bytes from START of the device with MEMERASE and returns the ioctl's errno, or 0 on
  // success.
  static int Erase(int fd, std::uint32_t start, std::uint32_t len) {
    erase_info_user e{start, len};
    return IoctlErr(fd, MEMERASE, &e);
  }
  // The buffer is cut to what pread returned, so a read at or past the end yields "", and so does
  // an error.
  static std::string Pread(int fd, std::size_t len, off_t off) {
    std::string buf(len, '\0');
    ssize_t n = pread(fd, buf.data(), len, off);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }
  // Reads the backing image file directly, not through the mount, so OFF here is an absolute flash
  // address rather than a device offset.
  std::string FlashBytes(std::uint64_t off, std::size_t len) { return ReadFile(d_.dir + "/flash/flash.img").substr(off, len); }

  DevdServer d_;
  std::vector<int> fds_;
};

TEST_F(DevdTest, DevicesFollowTheDirectoryInAddressOrder) {
  StartOrDie();
  // The sizes add up to the whole flash: 0x40000 + 0x90000 + 0xF0000 + 0x20000 + 2 × 0x10000 =
  // 0x200000. So mtd3 begins at 0x1C0000 and mtd5, the directory, at 0x1F0000.
  struct Expect {
    const char *dev;
    std::uint32_t size;
  } table[] = {{"mtd0", 0x40000}, {"mtd1", kZImageSize}, {"mtd2", 0xF0000},
               {"mtd3", 0x20000}, {"mtd4", kErase},      {"mtd5", kErase}};
  for (const auto &t : table) {
    int fd = Open(t.dev, O_RDONLY);
    mtd_info_user info{};
    ASSERT_EQ(IoctlErr(fd, MEMGETINFO, &info), 0) << t.dev;
    EXPECT_EQ(info.type, MTD_NORFLASH) << t.dev;
    EXPECT_EQ(info.flags, static_cast<std::uint32_t>(MTD_CAP_NORFLASH)) << t.dev;
    EXPECT_EQ(info.size, t.size) << t.dev;
    EXPECT_EQ(info.erasesize, kErase) << t.dev;
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), t.size) << t.dev;
  }
  // The directory itself: 256-byte entries, the first one RedBoot at 0, ended by 0xFF.
  int fis = Open("mtd5", O_RDONLY);
  // Six entries, for mtd0 to mtd5, plus the slot after them that holds the end marker.
  std::string dir = Pread(fis, 7 * 256, 0);
  ASSERT_EQ(dir.size(), 7u * 256);
  EXPECT_STREQ(dir.data(), "RedBoot");
  EXPECT_STREQ(dir.data() + 5 * 256, "FIS directory");
  EXPECT_EQ(static_cast<unsigned char>(dir[6 * 256]), 0xFF);
  std::uint32_t start, size;
  // Entry 1 describes zImage. In an entry the start is at byte 16 and the size at byte 24, each 4
  // bytes in host order.
  memcpy(&start, dir.data() + 256 + 16, 4);
  memcpy(&size, dir.data() + 256 + 24, 4);
  EXPECT_EQ(start, kZImageStart);
  EXPECT_EQ(size, kZImageSize);
}

TEST_F(DevdTest, NorSemanticsEraseSetsWritesClear) {
  StartOrDie();
  int fd = Open("mtd1");
  // Erases only the second block of mtd1, at device offset 0x10000. The first block stays
  // untouched for the sample-image check below.
  ASSERT_EQ(Erase(fd, kErase, kErase), 0);
  EXPECT_EQ(Pread(fd, kErase, kErase), std::string(kErase, '\xFF'));
  // Programming twice without an erase keeps only the bits cleared by both writes.
  ASSERT_EQ(pwrite(fd, "\xF0\x0F\xAA", 3, kErase), 3);
  ASSERT_EQ(pwrite(fd, "\x3C\x3C\xFF", 3, kErase), 3);
  // Each byte is the AND of both writes: 0xF0 & 0x3C = 0x30, 0x0F & 0x3C = 0x0C and 0xAA & 0xFF =
  // 0xAA. The fourth byte was never written and stays erased at 0xFF.
  EXPECT_EQ(Pread(fd, 4, kErase), std::string("\x30\x0C\xAA\xFF", 4));
  // The neighbouring block was not erased and still holds the sample image.
  EXPECT_EQ(Pread(fd, 16, 0), FlashBytes(kZImageStart, 16));
  // Writes stop at the end of the device; reads there return nothing.
  EXPECT_EQ(pwrite(fd, "abcd", 4, kZImageSize - 2), 2);
  // The write two bytes short of the end was cut to 2 bytes. A write starting exactly at the end
  // must fail with ENOSPC instead of returning 0. errno is cleared first so that a stale value
  // cannot pass the check.
  errno = 0;
  EXPECT_EQ(pwrite(fd, "x", 1, kZImageSize), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(Pread(fd, 16, kZImageSize), "");
}

TEST_F(DevdTest, EraseAndLockRangesAreCheckedLikeTheKernel) {
  StartOrDie();
  int fd = Open("mtd1");
  struct Case {
    std::uint32_t start, len;
    int err;
  } cases[] = {
      {0, kErase, 0},
      {0, kZImageSize, 0},
      {0, 0, 0},                              // nothing to do
      {kErase / 2, kErase, EINVAL},           // start not on a block
      {0, kErase + 1, EINVAL},                // length not whole blocks
      {kZImageSize, kErase, EINVAL},          // starts at the end
      {kZImageSize - kErase, 2 * kErase, EINVAL},  // runs past the end
  };
  // Both MEMERASE and MEMUNLOCK get each range and must apply the same rules: a whole-block start
  // and length, a range inside the device, and a zero length accepted as a no-op.
  for (const auto &c : cases) {
    EXPECT_EQ(Erase(fd, c.start, c.len), c.err) << c.start << "+" << c.len;
    erase_info_user e{c.start, c.len};
    EXPECT_EQ(IoctlErr(fd, MEMUNLOCK, &e), c.err) << c.start << "+" << c.len;
  }
  // A refused erase leaves the flash alone.
  ASSERT_EQ(pwrite(fd, "\x00", 1, 0), 1);
  // The 0x00 written at byte 0 must survive this refused erase. Had the block been erased anyway,
  // the byte would read back as 0xFF.
  EXPECT_EQ(Erase(fd, kErase / 2, kErase), EINVAL);
  EXPECT_EQ(Pread(fd, 1, 0), std::string(1, '\0'));

  // Locked blocks refuse erase and write until unlocked.
  erase_info_user block{kErase, kErase};
  // Locks only the second block, device offset 0x10000. An erase of the first two blocks is then
  // refused, and after the unlock the same erase succeeds.
  ASSERT_EQ(IoctlErr(fd, MEMLOCK, &block), 0);
  EXPECT_EQ(Erase(fd, 0, 2 * kErase), EROFS);
  errno = 0;
  // Offset 0x10005 lies inside the locked block, so this write fails with EROFS as well.
  EXPECT_EQ(pwrite(fd, "x", 1, kErase + 5), -1);
  EXPECT_EQ(errno, EROFS);
  ASSERT_EQ(IoctlErr(fd, MEMUNLOCK, &block), 0);
  EXPECT_EQ(Erase(fd, 0, 2 * kErase), 0);

  // Requests that change the flash need a descriptor open for writing.
  int ro = Open("mtd1", O_RDONLY);
  // The read-only descriptor gets EPERM even for a valid range. MEMLOCK and the geometry request
  // are refused the same way.
  EXPECT_EQ(Erase(ro, 0, kErase), EPERM);
  EXPECT_EQ(IoctlErr(ro, MEMLOCK, &block), EPERM);
  std::uint32_t geometry[2] = {kZImageStart, kZImageSize};
  EXPECT_EQ(IoctlErr(ro, kSetGeometry, geometry), EPERM);
}

// This test does not use the fixture because it needs a different create: a 1 MiB flash with
// --lock-at-boot, under which mtd1 is expected to start locked.
TEST(DevdLockAtBoot, BlocksStartLockedUntilUnlocked) {
  if (std::string why = MissingForFuse(); !why.empty()) GTEST_SKIP() << "zmxsim-devd tests skipped: " << why;
  DevdServer d;
  ASSERT_TRUE(d.Create({"--flash-size", "1M", "--erase-size", "64K", "--lock-at-boot"}));
  ASSERT_TRUE(d.Start()) << d.error;
  int fd = open(d.Path("mtd1").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  erase_info_user all{0, 0};
  mtd_info_user info{};
  ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
  // The length comes from MEMGETINFO, so the range is exactly the whole device and passes the
  // range checks.
  all.length = info.size;
  errno = 0;
  EXPECT_EQ(ioctl(fd, MEMERASE, &all), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(ioctl(fd, MEMUNLOCK, &all), 0);
  EXPECT_EQ(ioctl(fd, MEMERASE, &all), 0);
  close(fd);
}

TEST_F(DevdTest, UnknownRequestsAreRefusedAndTheDaemonStays) {
  StartOrDie();
  int fd = Open("mtd1");
  int bios = Open("zarnbios");
  std::array<std::uint8_t, 512> junk{};
  // Request codes the daemon does not accept, built with the kernel's ioctl macros. The zeroed
  // 512-byte buffer is larger than any size encoded here, the largest being 308.
  const unsigned long requests[] = {_IOWR('M', 1, char[64]), _IOR('M', 0x16, char[8]), _IOW('M', 0x17, char[27]),
                                    _IOWR('K', 5, char[8]),  _IOW('K', 0x13, char[308]), _IOWR('x', 0x7F, char[300]),
                                    _IO('M', 2)};
  for (unsigned long r : requests) {
    EXPECT_EQ(IoctlErr(fd, r, junk.data()), ENOTTY) << std::hex << r;
    EXPECT_EQ(IoctlErr(bios, r, junk.data()), ENOTTY) << std::hex << r;
  }
  // BIOS requests on a flash device and flash requests on the BIOS device are unknown there.
  EXPECT_EQ(IoctlErr(fd, kBiosClock, junk.data()), ENOTTY);
  EXPECT_EQ(IoctlErr(bios, MEMGETINFO, junk.data()), ENOTTY);
  mtd_info_user info{};
  // A valid request must still succeed afterwards, and Alive checks that the process is still
  // there. So the junk requests must neither kill nor stall the daemon.
  EXPECT_EQ(IoctlErr(fd, MEMGETINFO, &info), 0);
  EXPECT_TRUE(d_.Alive());
}

TEST_F(DevdTest, TruncatingOpenKeepsTheDeviceSize) {
  StartOrDie();
  std::string before = FlashBytes(kZImageStart, kZImageSize);
  // dd, for example, truncates its output file this way when it opens it. The device must keep
  // both its size and its bytes.
  int fd = open(d_.Path("mtd1").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st{};
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kZImageSize);
  EXPECT_EQ(FlashBytes(kZImageStart, kZImageSize), before);

  // dd over a freshly erased device: the image lands at the start, the rest stays erased.
  std::string img = d_.dir + "/small.img";
  WriteFile(img, std::string(3000, 'Z'));
  fd = Open("mtd1");
  ASSERT_EQ(Erase(fd, 0, kZImageSize), 0);
  // dd writes the 3000 bytes as 1024 + 1024 + 952 from device offset 0. The O_TRUNC open that dd
  // does by default must leave the size alone, as checked above.
  Result r = RunProgram({"/bin/dd", "if=" + img, "of=" + d_.Path("mtd1"), "bs=1024"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat(d_.Path("mtd1").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kZImageSize);
  // Byte 3000 is the first byte dd did not reach, so it must still read 0xFF from the erase.
  EXPECT_EQ(Pread(fd, 3001, 0), std::string(3000, 'Z') + "\xFF");
}

TEST_F(DevdTest, FlashcpWritesAndVerifiesThroughTheRealRequests) {
  if (access("/usr/sbin/flashcp", X_OK) != 0) GTEST_SKIP() << "flashcp (mtd-utils) is not installed";
  StartOrDie();
  std::string img = d_.dir + "/kernel.img";
  std::string data;
  // A computed 300000-byte pattern rather than a single repeated value.
  for (std::uint32_t i = 0; i < 300000; ++i) data.push_back(static_cast<char>((i * 7919u) >> 3));
  WriteFile(img, data);
  Result r = RunProgram({"/usr/sbin/flashcp", "-v", img, d_.Path("mtd1")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FlashBytes(kZImageStart, data.size()), data);
  // flashcp erased only the blocks the image needs: five 64 KiB blocks for 300000 bytes.
  std::string log = d_.Record("mtd.log");
  EXPECT_NE(log.find("mtd1 MEMERASE start=0x00040000 length=0x00010000 -> ok"), std::string::npos) << log;
  EXPECT_EQ(log.find("start=0x00050000"), std::string::npos) << log;
}

TEST_F(DevdTest, GeometryRequestMovesTheDeviceWindow) {
  StartOrDie();
  int fd = Open("mtd1");
  // Moves the window to absolute 0x60000 with size 0x30000, the third to fifth blocks of mtd1's
  // former region. The log line checked at the end shows these absolute values.
  std::uint32_t geometry[2] = {kZImageStart + 2 * kErase, 3 * kErase};
  ASSERT_EQ(IoctlErr(fd, kSetGeometry, geometry), 0);
  struct stat st{};
  ASSERT_EQ(stat(d_.Path("mtd1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3 * kErase);
  mtd_info_user info{};
  ASSERT_EQ(IoctlErr(fd, MEMGETINFO, &info), 0);
  EXPECT_EQ(info.size, 3 * kErase);
  // Device offset 0 now maps to absolute 0x60000. Erasing the whole window clears 0x60000 to
  // 0x8FFFF and leaves the old start at 0x40000 intact.
  EXPECT_EQ(Pread(fd, 64, 0), FlashBytes(kZImageStart + 2 * kErase, 64));
  ASSERT_EQ(Erase(fd, 0, 3 * kErase), 0);
  EXPECT_EQ(FlashBytes(kZImageStart + 2 * kErase, 3 * kErase), std::string(3 * kErase, '\xFF'));
  EXPECT_NE(FlashBytes(kZImageStart, 16), std::string(16, '\xFF'));

  // Each geometry here is refused: a start off a block boundary, a size that is not whole blocks,
  // a zero size, and 0x1F0000 + 0x20000 = 0x210000, which runs past the 2 MiB end. After these
  // refusals the window must still be three blocks.
  std::uint32_t bad[][2] = {{kZImageStart + 1, kErase}, {kZImageStart, kErase + 1}, {0, 0}, {0x1F0000, 2 * kErase}};
  for (auto &g : bad) EXPECT_EQ(IoctlErr(fd, kSetGeometry, g), EINVAL) << g[0] << "+" << g[1];
  ASSERT_EQ(IoctlErr(fd, MEMGETINFO, &info), 0);
  EXPECT_EQ(info.size, 3 * kErase);
  EXPECT_NE(d_.Record("mtd.log").find("mtd1 SETGEOMETRY start=0x00060000 size=0x00030000 -> ok"), std::string::npos);
}

// The flash.rec entries of a run (kind, offset, length, erase block), from their 32-byte headers.
std::vector<std::array<std::uint64_t, 4>> FlashRecord(const std::string &rec) {
  std::vector<std::array<std::uint64_t, 4>> entries;
  // Each record is a 32-byte header followed by LENGTH payload bytes: kind at 0, offset at 16,
  // length at 24 and erase block at 28. So the next header starts 32 + LENGTH further on. A
  // trailing piece shorter than a header is ignored.
  for (std::size_t pos = 0; pos + 32 <= rec.size();) {
    std::uint32_t kind, length, block;
    std::uint64_t offset;
    memcpy(&kind, rec.data() + pos, 4);
    memcpy(&offset, rec.data() + pos + 16, 8);
    memcpy(&length, rec.data() + pos + 24, 4);
    memcpy(&block, rec.data() + pos + 28, 4);
    // Records of kind 1 are left out of the result, but their payload is still stepped over.
    if (kind != 1) entries.push_back({kind, offset, length, block});
    pos += 32 + length;
  }
  return entries;
}

TEST_F(DevdTest, DirectoryEntryRequestRewritesTheNamedEntry) {
  // The daemon inherits the environment at the fork in Start, so the variable must be set before
  // it. Removing it afterwards keeps the restart later in this test from recording.
  setenv("ZMXSIM_RECORD_FLASH", "1", 1);
  StartOrDie();
  unsetenv("ZMXSIM_RECORD_FLASH");
  int fis = Open("mtd5");
  const std::string before = Pread(fis, kErase, 0);
  FisEntryRequest req{};
  // strncpy also zero-pads the rest of the 16-byte name.
  strncpy(req.name, "ZIMAGE", sizeof req.name);  // the boot loader ignores case
  req.start = kZImageStart;
  // The new size is 0x70000, seven blocks, with a data length of 12345 inside it.
  req.size = kZImageSize - 2 * kErase;
  req.datalen = 12345;
  ASSERT_EQ(IoctlErr(fis, kSetFisEntry, &req), 0);
  // As a NOR flash does it: the directory's block erased, then programmed whole; only the entry's fields
  // differ afterwards.
  const auto recorded = FlashRecord(d_.Record("flash.rec"));
  ASSERT_EQ(recorded.size(), 2u);
  // 0x200000 − 0x10000 = 0x1F0000.
  const std::uint64_t fis_start = 0x1F0000;  // the last block of the 2 MiB flash
  EXPECT_EQ(recorded[0], (std::array<std::uint64_t, 4>{4, fis_start, kErase, kErase}));
  EXPECT_EQ(recorded[1], (std::array<std::uint64_t, 4>{2, fis_start, kErase, 0}));
  std::string after = Pread(fis, kErase, 0);
  // Copies entry 1's start, size and data length back from the old block. Any other changed byte,
  // the stored name included, then makes the comparison fail.
  for (std::size_t field : {256 + 16, 256 + 24, 256 + 32}) after.replace(field, 4, before, field, 4);
  EXPECT_TRUE(after == before);
  std::string entry = Pread(fis, 256, 256);
  // The request matched "ZIMAGE", but the stored name keeps its original case.
  EXPECT_STREQ(entry.data(), "zImage");
  std::uint32_t v[3];
  memcpy(&v[0], entry.data() + 16, 4);
  memcpy(&v[1], entry.data() + 24, 4);
  memcpy(&v[2], entry.data() + 32, 4);
  EXPECT_EQ(v[0], kZImageStart);
  EXPECT_EQ(v[1], kZImageSize - 2 * kErase);
  EXPECT_EQ(v[2], 12345u);

  // An unknown name gives ENOENT. A data length one byte past the entry's size gives EINVAL.
  strncpy(req.name, "no such part", sizeof req.name);
  EXPECT_EQ(IoctlErr(fis, kSetFisEntry, &req), ENOENT);
  strncpy(req.name, "zImage", sizeof req.name);
  req.datalen = req.size + 1;
  EXPECT_EQ(IoctlErr(fis, kSetFisEntry, &req), EINVAL);

  // The next start of the daemon (the next boot) numbers the devices from the new directory.
  CloseAll();
  // Stop returns true only for exit status 0 after SIGTERM, so the daemon must also shut down
  // cleanly after rewriting the directory.
  ASSERT_TRUE(d_.Stop());
  StartOrDie();
  struct stat st{};
  ASSERT_EQ(stat(d_.Path("mtd1").c_str(), &st), 0);
  // After the restart, mtd1 takes its size, 0x70000, from the rewritten entry.
  EXPECT_EQ(st.st_size, kZImageSize - 2 * kErase);
}

TEST_F(DevdTest, WritesPersistInTheFlashImage) {
  StartOrDie();
  int fd = Open("mtd3");
  ASSERT_EQ(Erase(fd, 0, kErase), 0);
  ASSERT_EQ(pwrite(fd, "vendor-new", 10, 0), 10);
  CloseAll();
  ASSERT_TRUE(d_.Stop());
  // mtd3 starts at absolute 0x1C0000. The image is read after Stop has waited for the daemon to
  // exit. The eleventh byte, 0xFF, shows that the erase covered more than the ten bytes written.
  EXPECT_EQ(FlashBytes(0x1C0000, 11), std::string("vendor-new\xFF"));
}

TEST_F(DevdTest, BiosAnswersAndRecordsItsRequests) {
  StartOrDie();
  int fd = Open("zarnbios");
  std::uint8_t clock[7] = {};
  ASSERT_EQ(IoctlErr(fd, kBiosClock, clock), 0);
  // The first three bytes are the seconds, minutes and hours of the 12:58:30 set in SetUp.
  EXPECT_EQ(clock[0], 30);
  EXPECT_EQ(clock[1], 58);
  EXPECT_EQ(clock[2], 12);

  // Layout of the schedule request: a 4-byte count, a 4-byte enabled flag, then 3-byte entries
  // from offset 8, all in a 308-byte buffer.
  std::uint8_t schedule[308] = {};
  std::int32_t count = 2, enabled = 1;
  memcpy(schedule, &count, 4);
  memcpy(schedule + 4, &enabled, 4);
  const std::uint8_t entries[] = {0, 13, 0x7f, 5, 23, 0x40};  // minute, hour, weekdays
  memcpy(schedule + 8, entries, sizeof entries);
  ASSERT_EQ(IoctlErr(fd, kBiosSchedule, schedule), 0);

  // Layout of the command request: a 4-byte code, a 4-byte data length, then the data from offset
  // 8. Length 2 covers the bytes 0xAB and 0x01.
  std::uint8_t command[136] = {};
  std::int32_t code = 0x5700, length = 2;
  memcpy(command, &code, 4);
  memcpy(command + 4, &length, 4);
  command[8] = 0xAB;
  command[9] = 0x01;
  ASSERT_EQ(IoctlErr(fd, kBiosCommand, command), 0);

  // Entries are logged as hour:minute, so {0, 13, 0x7f} becomes 13:00/0x7f and {5, 23, 0x40}
  // becomes 23:05/0x40.
  EXPECT_EQ(d_.Record("bios.log"),
            "clock 12:58:30 -> ok\n"
            "schedule count=2 enabled=1 13:00/0x7f 23:05/0x40 -> ok\n"
            "command code=0x5700 length=2 data=ab01 -> ok\n");
  // The schedule is also saved raw, all 308 bytes of the buffer.
  EXPECT_EQ(d_.Record("bios_schedule.bin"), std::string(reinterpret_cast<char *>(schedule), sizeof schedule));

  // The clock follows DIR/flash/bios.conf at every request.
  WriteFile(d_.dir + "/flash/bios.conf", "clock=2030-01-05T23:59:45\n");
  // The array starts with seconds 45, minutes 59 and hours 23, as before. It ends with day 5,
  // month 1 and the last two digits of the year, 30.
  ASSERT_EQ(IoctlErr(fd, kBiosClock, clock), 0);
  EXPECT_EQ(std::vector<int>(clock, clock + 7), (std::vector<int>{45, 59, 23, 6, 5, 1, 30}));
  WriteFile(d_.dir + "/flash/bios.conf", "clock=25:00:00\n");
  // Hour 25 is rejected when the clock is requested, with EIO.
  EXPECT_EQ(IoctlErr(fd, kBiosClock, clock), EIO);
}

TEST_F(DevdTest, PowerControllerPortRecordsTheBytesSent) {
  StartOrDie();
  // Start keeps the text after "ready " as tty. A value of "-" would mean the daemon offers no
  // port.
  ASSERT_NE(d_.tty, "-");
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
  int fd = open(d_.tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << d_.tty;
  ASSERT_EQ(write(fd, "s", 1), 1);
  close(fd);
  fd = open(d_.tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "r\n", 2), 2);
  close(fd);
  ASSERT_TRUE(d_.Stop());
  // The bytes from both opens are kept in order in one record, read after Stop.
  EXPECT_EQ(d_.Record("ttyS1.bin"), "sr\n");
}

// Each plan line and what it must do, request by request; every fault also leaves one line in faults.log.
TEST_F(DevdTest, FaultPlansFireExactlyAsWritten) {
  // A plain count fires only on that request or pass of the device. "2+" fires on the second and
  // every later one. "*" counts one kind of request over all devices.
  d_.Plan("mtd",
          "# n-th request or pass of a device\n"
          "erase mtd1 2 fail EIO\n"
          "erase mtd2 1 corrupt\n"
          "write mtd1 2 fail ENOSPC\n"
          "write mtd3 1 corrupt at 0x10\n"
          "read mtd0 2 corrupt at 100\n"
          "read mtd4 2+ fail ENXIO\n"
          "geometry mtd1 1 fail EBUSY\n"
          "fisentry * 2 fail\n");
  d_.Plan("bios", "clock 2 fail EIO\nschedule 1 fail EPERM\ncommand 1+ fail\n");
  StartOrDie();
  int m0 = Open("mtd0"), m1 = Open("mtd1"), m2 = Open("mtd2"), m3 = Open("mtd3"), m4 = Open("mtd4"),
      m5 = Open("mtd5"), bios = Open("zarnbios");

  EXPECT_EQ(Erase(m1, 0, kErase), 0);
  EXPECT_EQ(Erase(m1, 0, kErase), EIO);
  EXPECT_EQ(Erase(m1, 0, kErase), 0);

  ASSERT_EQ(Erase(m2, 0, kErase), 0);  // reports success but leaves its first byte programmed
  EXPECT_EQ(Pread(m2, 2, 0), std::string("\x00\xFF", 2));

  std::string block(kErase, 'A');
  // Writes at rising offsets belong to one pass, and a write back at offset 0 begins the next, as
  // these four calls expect.
  EXPECT_EQ(pwrite(m1, block.data(), 100, 0), 100);  // pass 1
  EXPECT_EQ(pwrite(m1, block.data(), 100, 100), 100);
  errno = 0;
  EXPECT_EQ(pwrite(m1, block.data(), 100, 0), -1);  // pass 2 starts: its first request fails
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(pwrite(m1, block.data(), 100, 0), 100);  // pass 3

  ASSERT_EQ(Erase(m3, 0, kErase), 0);
  ASSERT_EQ(pwrite(m3, block.data(), 64, 0), 64);
  std::string back = Pread(m3, 64, 0);
  EXPECT_EQ(back.substr(0, 16), std::string(16, 'A'));
  // "at 0x10" flips the low bit of byte 16 of the written data, turning 'A' into 'A' ^ 1. All
  // other bytes are as written.
  EXPECT_EQ(back[16], 'A' ^ 1);
  EXPECT_EQ(back.substr(17), std::string(47, 'A'));

  // Three reads from offset 0 are three passes. Only the second has byte 100 flipped. The third
  // read matching the first shows the flash itself was not changed.
  std::string first = Pread(m0, 200, 0);
  std::string second = Pread(m0, 200, 0);
  std::string third = Pread(m0, 200, 0);
  EXPECT_EQ(first, FlashBytes(0, 200));
  EXPECT_EQ(third, first);
  ASSERT_EQ(second.size(), 200u);
  EXPECT_EQ(second[100], first[100] ^ 1);
  second[100] = first[100];
  EXPECT_EQ(second, first);

  // Pass 1 reads normally. Passes 2 and 3 both fail under "2+".
  EXPECT_EQ(Pread(m4, 8, 0).size(), 8u);
  for (int pass = 2; pass <= 3; ++pass) {
    char c;
    errno = 0;
    EXPECT_EQ(pread(m4, &c, 1, 0), -1) << pass;
    EXPECT_EQ(errno, ENXIO) << pass;
  }

  std::uint32_t geometry[2] = {kZImageStart, kZImageSize};
  // The first geometry request fails with EBUSY. The retry, which asks for mtd1's current window,
  // succeeds.
  EXPECT_EQ(IoctlErr(m1, kSetGeometry, geometry), EBUSY);
  EXPECT_EQ(IoctlErr(m1, kSetGeometry, geometry), 0);

  FisEntryRequest req{};
  strncpy(req.name, "vendor", sizeof req.name);
  req.start = 0x1C0000;
  req.size = 0x20000;
  EXPECT_EQ(IoctlErr(m5, kSetFisEntry, &req), 0);
  // A "fail" rule with no errno name gives EIO, here and for the command rule below.
  EXPECT_EQ(IoctlErr(m0, kSetFisEntry, &req), EIO);  // "*" counts the requests on every device
  EXPECT_EQ(IoctlErr(m5, kSetFisEntry, &req), 0);

  std::uint8_t clock[7], schedule[308] = {}, command[136] = {};
  // Clock fails only on its second request, schedule only on its first, and command on every one.
  EXPECT_EQ(IoctlErr(bios, kBiosClock, clock), 0);
  EXPECT_EQ(IoctlErr(bios, kBiosClock, clock), EIO);
  EXPECT_EQ(IoctlErr(bios, kBiosClock, clock), 0);
  EXPECT_EQ(IoctlErr(bios, kBiosSchedule, schedule), EPERM);
  EXPECT_EQ(IoctlErr(bios, kBiosSchedule, schedule), 0);
  EXPECT_EQ(IoctlErr(bios, kBiosCommand, command), EIO);
  EXPECT_EQ(IoctlErr(bios, kBiosCommand, command), EIO);

  std::string fired = d_.Record("faults.log");
  int lines = 0;
  for (char c : fired) lines += c == '\n';
  // Eleven rules fire once each, except "read mtd4 2+" (passes 2 and 3) and "command 1+" (both
  // requests), which fire twice: 9 + 2 × 2 = 13 lines.
  EXPECT_EQ(lines, 13) << fired;
  for (const char *rule : {"erase mtd1 2 fail EIO", "erase mtd2 1 corrupt", "write mtd1 2 fail ENOSPC",
                           "write mtd3 1 corrupt at 0x10", "read mtd0 2 corrupt at 100", "read mtd4 2+ fail ENXIO",
                           "geometry mtd1 1 fail EBUSY", "fisentry * 2 fail", "clock 2 fail EIO",
                           "schedule 1 fail EPERM", "command 1+ fail"})
    EXPECT_NE(fired.find(std::string("fired \"") + rule + "\""), std::string::npos) << rule << "\n" << fired;
}

TEST_F(DevdTest, BadFaultPlansStopTheStart) {
  // Each plan has one bad line: a zero count, an unknown device, corrupt on a geometry rule, an
  // unknown errno name, a BIOS rule in the mtd plan or a flash rule in the bios plan, a
  // non-numeric count, "at" with no offset, or a trailing word.
  const char *plans[][2] = {
      {"mtd", "erase mtd1 0 fail\n"},       {"mtd", "erase sda1 1 fail\n"},     {"mtd", "geometry mtd1 1 corrupt\n"},
      {"mtd", "write mtd1 1 fail EWHAT\n"}, {"mtd", "clock 1 fail\n"},          {"bios", "erase mtd1 1 fail\n"},
      {"bios", "schedule x fail\n"},        {"mtd", "read mtd1 1 fail at\n"},   {"mtd", "erase mtd1 1 fail EIO now\n"},
  };
  for (const auto &p : plans) {
    d_.Plan(p[0], p[1]);
    EXPECT_FALSE(d_.Start()) << p[1];
    EXPECT_NE(d_.error.find("faults/" + std::string(p[0]) + ":1:"), std::string::npos) << d_.error;
    // Removes the plan, so the next case runs with only its own file.
    unlink((d_.dir + "/faults/" + p[0]).c_str());
  }
}

// Flash images with a broken layout: the daemon names the problem and mounts nothing.
TEST_F(DevdTest, BadLayoutsAreRefusedBeforeMounting) {
  std::string image = d_.dir + "/flash/flash.img";
  std::string conf = d_.dir + "/flash/flash.conf";
  std::string good_image = ReadFile(image), good_conf = ReadFile(conf);
  const std::uint32_t fis = 0x1F0000;
  // Returns a copy of IMG with the 4-byte value V at byte OFF of directory entry ENTRY, the
  // directory being at 0x1F0000.
  auto entry_field = [&](std::string img, int entry, int off, std::uint32_t v) {
    memcpy(img.data() + fis + entry * 256 + off, &v, 4);
    return img;
  };
  std::string no_end = good_image;
  // Puts the name "x" in every slot from entry 6 on, so that no slot starts with the 0xFF end
  // marker.
  for (std::size_t i = fis + 6 * 256; i < good_image.size(); i += 256) {
    no_end[i] = 'x';
    no_end[i + 1] = '\0';
  }
  std::string no_fis_entry = good_image;
  // Changes the first letter of entry 5's name, "FIS directory", which leaves no entry for the
  // directory's own block.
  no_fis_entry[fis + 5 * 256] = 'f';
  // Values traced: "overlap" puts mtd2's start at 0x40000 + 0x90000 − 0x10000 = 0xC0000, inside
  // mtd1's last block. "misaligned" makes mtd1 0x90001 long. "beyond" starts mtd3 at 0x200000, the
  // end of the flash. "image size" writes 1 MiB where flash.conf says 2 MiB.
  struct Case {
    const char *what;
    std::string image, conf, message;
  } cases[] = {
      {"erase size", good_image, "flash_size=0x200000\nerase_size=0x3000\nfis_offset=0x1F0000\n", "not a power of two"},
      {"unknown key", good_image, good_conf + "colour=blue\n", "unknown key"},
      {"image size", good_image.substr(0, 0x100000), good_conf, "flash.conf says"},
      {"overlap", entry_field(good_image, 2, 16, kZImageStart + kZImageSize - kErase), good_conf, "overlaps"},
      {"misaligned", entry_field(good_image, 1, 24, kZImageSize + 1), good_conf, "not aligned"},
      {"beyond", entry_field(good_image, 3, 16, 0x200000), good_conf, "ends beyond"},
      {"no end", no_end, good_conf, "no end marker"},
      {"no FIS entry", no_fis_entry, good_conf, "describing itself"},
  };
  // Each case writes both files, so no case depends on the one before. check must exit 2, and
  // start must fail with the same message.
  for (const auto &c : cases) {
    WriteFile(image, c.image);
    WriteFile(conf, c.conf);
    Result check = Devd({"check", d_.dir});
    EXPECT_EQ(check.status, 2) << c.what;
    EXPECT_NE(check.err.find(c.message), std::string::npos) << c.what << ": " << check.err;
    EXPECT_FALSE(d_.Start()) << c.what;
    EXPECT_NE(d_.error.find(c.message), std::string::npos) << c.what << ": " << d_.error;
    // A refused start must leave nothing mounted at mnt, as seen in this process's mountinfo.
    EXPECT_EQ(ReadFile("/proc/self/mountinfo").find(d_.mnt), std::string::npos) << c.what;
  }
}

TEST(DevdCreate, BadLayoutsAreRefusedAtCreate) {
  // One bad option set per case. The kDevd case uses the daemon's own binary as the image of a
  // 128K partition, which the test expects not to fit.
  struct Case {
    std::vector<std::string> options;
    const char *message;
  } cases[] = {
      {{"--erase-size", "96K"}, "not a power of two"},
      {{"--flash-size", "1000K", "--erase-size", "64K"}, "whole number of erase blocks"},
      {{"--flash-size", "256K", "--erase-size", "64K"}, "do not fit"},
      {{"--flash-part", "zImage=128K@0"}, "overlaps"},
      {{"--flash-part", "zImage=100K"}, "not aligned"},
      {{"--flash-part", "kernel=1M"}, "not one of the flash's partitions"},
      {{"--flash-image", "rd.gz=/nonexistent"}, "/nonexistent"},
      {{"--flash-image", "zImage=" + kDevd, "--flash-part", "zImage=128K"}, "do not fit"},
      {{"--syscall405", "maybe"}, "--syscall405"},
  };
  // Each case runs in a fresh directory. A refused create must exit 2 and must not leave flash.img
  // behind.
  for (const auto &c : cases) {
    hostrun::TempDir dir;
    std::vector<std::string> args = {"create", dir.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = Devd(args);
    EXPECT_EQ(r.status, 2) << c.options[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.options[0] << ": " << r.err;
    EXPECT_NE(access((dir / "flash/flash.img").c_str(), F_OK), 0) << c.options[0];
  }
}

TEST(DevdCreate, ImagesAndSizesLandWhereTheDirectorySays) {
  hostrun::TempDir dir;
  WriteFile(dir / "k.img", "kernel bytes");
  // 4 MiB of 128 KiB blocks puts the directory in the last block, at 0x3E0000. So the 256 KiB
  // RedBoot Config sits just below, at 0x3A0000. zImage, from 0x40000, gets 0x140000, and its data
  // length is the 12 bytes of k.img, 0x0C.
  Result r = Devd({"create", dir.path(), "--flash-size", "4M", "--erase-size", "128K", "--flash-part",
                   "RedBoot Config=256K", "--flash-image", "zImage=" + (dir / "k.img")});
  ASSERT_EQ(r.status, 0) << r.err;
  Result show = Devd({"show", dir.path()});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("mtd1 [zImage]  0x00040000  0x00140000  0x0000000C"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("mtd4 [RedBoot Config]  0x003A0000  0x00040000"), std::string::npos) << show.out;
  // The 12 image bytes land at zImage's start, 0x40000, followed by an erased 0xFF.
  EXPECT_EQ(ReadFile(dir / "flash/flash.img").substr(0x40000, 13), std::string("kernel bytes\xFF"));
}

}  // namespace
