/*
 * Tests KLIBCDiskPartitionGet, which runs /sbin/sfdisk and parses the first line of its output
 * into a partition's start, size and hexadecimal type. A shell script is bound over /sbin/sfdisk
 * in a private mount namespace. Each test writes the output the script should print to
 * /tmp/sfdisk.out and reads the arguments it received from /tmp/sfdisk.args.
 */
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "corelib/disk.h"
#include "private_mounts.h"

namespace {

// Binds the fake script over /sbin/sfdisk for this process only.
[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateMountsEnvironment(
    std::vector<PrivateBind>{{ZMX_SOURCE_DIR "/tests/unit/disk_partition/fake_sfdisk.sh", "/sbin/sfdisk"}}));

std::string Read(const char *path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DiskPartitionGet, ReadsStartSizeAndTypeFromTheToolsFirstLine) {
  REQUIRE_PRIVATE_MOUNTS();
  struct Case {
    std::string output;
    int64_t size;
    uint64_t start;
    int type;
  };
  // The first line needs device, start, size, type and something after the type. Sizes past 32
  // bits parse, the type reads as hexadecimal ("fd" gives 0xfd) and later lines are ignored.
  // Missing fields, non-numeric, negative or overflowing numbers, or empty output give -1.
  const Case cases[] = {
      {"/dev/sda1 2048 4980480 83 Linux\n", 4980480, 2048, 0x83},
      {"/dev/sda3\t\t1333332   530082\tfd  Linux_raid_autodetect\nsecond line ignored\n", 530082, 1333332, 0xfd},
      {"/dev/sda5 9000000000 18000000000 8e x", 18000000000LL, 9000000000ULL, 0x8e},
      {"/dev/sda1 2048 4980480 83", -1, 0, 0},  // four fields, no trailing blank
      {"/dev/sda1 2048 4980480 83\n", -1, 0, 0},
      {"/dev/sda1 2048 4980480\n", -1, 0, 0},
      {"/dev/sda1 2048 size 83 Linux\n", -1, 0, 0},
      {"/dev/sda1 -2048 10 83 Linux\n", -1, 0, 0},
      {"/dev/sda1 2048 99999999999999999999999 83 Linux\n", -1, 0, 0},
      {"", -1, 0, 0},
  };
  for (const Case &c : cases) {
    // Rewritten before each call, so the script prints this case's output.
    std::ofstream("/tmp/sfdisk.out", std::ios::trunc) << c.output;
    uint64_t start = 0;
    int type = 0;
    // Start and type are checked only when the call returns a size rather than -1.
    EXPECT_EQ(KLIBCDiskPartitionGet(3, "/dev/sda", &start, &type), c.size) << c.output;
    if (c.size >= 0) {
      EXPECT_EQ(start, c.start) << c.output;
      EXPECT_EQ(type, c.type) << c.output;
    }
  }
}

TEST(DiskPartitionGet, AsksForOnePartitionOfTheDisk) {
  REQUIRE_PRIVATE_MOUNTS();
  std::ofstream("/tmp/sfdisk.out", std::ios::trunc) << "/dev/sdb7 1 2 83 Linux\n";
  uint64_t start = 0;
  int type = 0;
  // A bare disk name gets "/dev/" prepended. The script records one argument per line, with the
  // partition passed as -N.
  ASSERT_EQ(KLIBCDiskPartitionGet(7, "sdb", &start, &type), 2);
  EXPECT_EQ(Read("/tmp/sfdisk.args"), "-l\n-uS\n-N7\n/dev/sdb\n");
  ASSERT_EQ(KLIBCDiskPartitionGet(1, "/dev/sda", &start, &type), 2);
  EXPECT_EQ(Read("/tmp/sfdisk.args"), "-l\n-uS\n-N1\n/dev/sda\n");
  // Partition 0 and a null disk are refused with -1.
  EXPECT_EQ(KLIBCDiskPartitionGet(0, "/dev/sda", &start, &type), -1);
  EXPECT_EQ(KLIBCDiskPartitionGet(1, nullptr, &start, &type), -1);
}

}  // namespace
