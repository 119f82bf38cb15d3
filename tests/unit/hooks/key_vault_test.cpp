// The vault functions over fixture machine facts, checked against an independent implementation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host_run.h"
#include "key_vault_internal.h"
#include "vault_reference.h"

namespace {

using hostrun::ReadFile;
using hostrun::TempDir;
using hostrun::WriteFile;
namespace ref = vault_reference;
using namespace std::string_view_literals;

// Builds a fake machine in a temporary directory: a config, a serial number, an interface count, a
// MAC list and cpuinfo, plus a vault path under sysinfo. paths_ feeds the code under test and
// machine_ feeds the reference implementation. Both read the same files, so their results can be
// compared.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(sodium_init(), -1);
    WriteFile(dir_ / "zarninfo.conf", "support_xa=\"no\"\n");
    WriteFile(dir_ / "serial", "ZMX1019ABC\n");
    WriteFile(dir_ / "netif_num", "2\n");
    // Two MAC lines match the interface count of 2, and the fixture mixes hex case between them.
    WriteFile(dir_ / "macs", "001132aabbcc\n001132AABBCD\n");
    WriteFile(dir_ / "cpuinfo",
              "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2100.000\nbogomips\t: 4200.00\n"
              "flags\t\t: fpu vme\n\n");
    std::filesystem::create_directory(dir_ / "sysinfo");
    vault_ = dir_ / "sysinfo/Sone.9";
    // paths_ keeps c_str pointers into the string members, so vault_ must be assigned first, and
    // none of these strings may be reassigned afterwards.
    paths_ = {vault_.c_str(), conf_.c_str(), serial_.c_str(), netif_.c_str(), macs_.c_str(), cpuinfo_.c_str()};
    machine_ = {serial_, netif_, macs_, cpuinfo_};
  }
  // Replaces whatever is at the vault path with a new file holding exactly these bytes, then sets
  // its mode. The default 0400 is the mode the vault code itself sets.
  void WriteVault(const std::string &bytes, mode_t mode = 0400) {
    ::unlink(vault_.c_str());
    WriteFile(vault_, bytes);
    ::chmod(vault_.c_str(), mode);
  }
  // Counts every entry beside the vault, so a left-over temporary file would show up.
  int EntriesInVaultDir() {
    int n = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir_ / "sysinfo")) ++n;
    return n;
  }
  unsigned char *Secret() { return secret_.data(); }

  TempDir dir_;
  std::string vault_, conf_ = dir_ / "zarninfo.conf", serial_ = dir_ / "serial", netif_ = dir_ / "netif_num",
                      macs_ = dir_ / "macs", cpuinfo_ = dir_ / "cpuinfo";
  KLIBI_VAULT_PATHS paths_{};
  ref::Machine machine_;
  // 496 bytes is the only secret length the vault functions accept: 495 and 497 are refused below.
  std::array<unsigned char, 496> secret_{};
};

TEST_F(Vault, LegacyVaultIsResealedUnderTheCurrentKey) {
  const std::string secret = ref::TestSecret('a');
  // A vault sealed with the legacy key and left at mode 0644 is not current. It opens only through
  // the legacy loader, and Flush then reseals it.
  WriteVault(*ref::Seal(machine_, secret, true), 0644);
  EXPECT_FALSE(KLIBIVaultIsCurrent(paths_));
  ASSERT_TRUE(KLIBIVaultLoadLegacy(paths_, Secret(), 496));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(Secret()), 496), secret);
  ASSERT_TRUE(KLIBIVaultFlush(paths_, Secret(), 496));

  std::string opened;
  EXPECT_EQ(ref::WhichKey(machine_, vault_, &opened), "current");
  EXPECT_EQ(opened, secret);
  EXPECT_TRUE(KLIBIVaultIsCurrent(paths_));
  struct stat st;
  ASSERT_EQ(::stat(vault_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  // Expecting owner and group 0 means these tests must run as root, which the chown in
  // CloseSetsOwnerAndMode also needs.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(EntriesInVaultDir(), 1) << "no temporary file is left beside the vault";
}

TEST_F(Vault, CurrentVaultOpensAndOtherKeysDoNot) {
  WriteVault(*ref::Seal(machine_, ref::TestSecret('b'), false));
  EXPECT_TRUE(KLIBIVaultIsCurrent(paths_));
  // A vault sealed with the current key does not open as legacy, and the failed load leaves the
  // buffer all zeros.
  EXPECT_FALSE(KLIBIVaultLoadLegacy(paths_, Secret(), 496));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(Secret()), 496), std::string(496, '\0')) << "wiped on failure";

  // The serial number feeds both keys, so changing it closes the vault to both.
  WriteFile(serial_, "ANOTHER-MACHINE\n");  // a vault moved to another machine opens with neither key
  EXPECT_FALSE(KLIBIVaultIsCurrent(paths_));
  EXPECT_FALSE(KLIBIVaultLoadLegacy(paths_, Secret(), 496));
}

TEST_F(Vault, RefusedVaultsAndBuffers) {
  const std::string good = *ref::Seal(machine_, ref::TestSecret('c'), true);
  // Lengths on either side of a sealed vault's size are all refused, and the file is left byte for
  // byte as written.
  for (std::size_t size : {0u, 511u, 513u}) {
    std::string bytes = good;
    bytes.resize(size, 'x');
    WriteVault(bytes);
    EXPECT_FALSE(KLIBIVaultIsCurrent(paths_)) << size;
    EXPECT_FALSE(KLIBIVaultLoadLegacy(paths_, Secret(), 496)) << size;
    EXPECT_EQ(ReadFile(vault_), bytes) << size;
  }
  std::string tampered = good;
  // Flipping one bit inside the sealed data must keep it from opening.
  tampered[100] ^= 1;
  WriteVault(tampered);
  EXPECT_FALSE(KLIBIVaultLoadLegacy(paths_, Secret(), 496));

  WriteVault(good);
  // The buffer must be exactly 496 bytes and not null. A refused flush writes nothing.
  EXPECT_FALSE(KLIBIVaultLoadLegacy(paths_, Secret(), 495));
  EXPECT_FALSE(KLIBIVaultLoadLegacy(paths_, nullptr, 496));
  EXPECT_FALSE(KLIBIVaultFlush(paths_, Secret(), 497));
  EXPECT_EQ(ReadFile(vault_), good) << "a refused flush leaves the vault";
}

TEST_F(Vault, BadMachineFactsGiveNoKey) {
  const std::string legacy = *ref::Seal(machine_, ref::TestSecret('d'), true);
  // Each case changes or removes one fact file, checks whether the legacy key still opens the
  // vault and whether a flush can still derive the current key, then restores the file.
  struct Case {
    const char *what;
    std::string *file;
    std::optional<std::string> content;  // nullopt: remove the file
    bool legacyOpens;
    bool flushWorks;  // the current key does not use /proc/cpuinfo
  } cases[] = {
      {"garbage MAC line", &macs_, "00113zaabbcc\n001132aabbcd\n", false, false},
      {"fewer MAC lines than interfaces", &macs_, "001132aabbcc\n", false, false},
      {"no MAC file", &macs_, std::nullopt, false, false},
      {"no interface count", &netif_, std::nullopt, false, false},
      {"no serial file", &serial_, std::nullopt, false, false},
      {"no cpuinfo", &cpuinfo_, std::nullopt, false, true},
      {"cpuinfo clock lines change", &cpuinfo_,
       "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 800.000\nbogomips\t: 1.00\nflags\t\t: fpu vme\n\n",
       true, true},
      {"garbage in cpuinfo", &cpuinfo_, std::string("\x01\xff garbage\0with nul\n"sv), false, true},
  };
  for (const auto &c : cases) {
    std::string saved = ReadFile(*c.file);
    if (c.content) {
      WriteFile(*c.file, *c.content);
    } else {
      ::unlink(c.file->c_str());
    }
    // Rewritten for every case, because a successful flush in the previous case resealed the vault
    // under the current key.
    WriteVault(legacy);
    EXPECT_EQ(KLIBIVaultLoadLegacy(paths_, Secret(), 496), c.legacyOpens) << c.what;
    EXPECT_EQ(KLIBIVaultFlush(paths_, Secret(), 496), c.flushWorks) << c.what;
    if (!c.flushWorks) {
      // When no current key can be derived, the flush fails, and the legacy vault must still be
      // there unchanged.
      EXPECT_EQ(ReadFile(vault_), legacy) << c.what;
    }
    // Restored so that the next case starts from the standard fixture.
    WriteFile(*c.file, saved);
  }
}

// A fifo, a directory or a symlink at the vault path makes every function refuse it. Close still
// reports success, while the entry keeps its file type, mode and inode, and no other entry appears
// beside it.
TEST_F(Vault, OtherFileKindsAtTheVaultPathAreLeftAlone) {
  struct Case {
    const char *what;
    int (*make)(const char *);
  } const cases[] = {
      {"fifo", [](const char *p) { return ::mkfifo(p, 0644); }},
      {"directory", [](const char *p) { return ::mkdir(p, 0755); }},
      {"symlink", [](const char *p) { return ::symlink("/etc/passwd", p); }},
  };
  for (const auto &c : cases) {
    std::filesystem::remove_all(vault_);
    ASSERT_EQ(c.make(vault_.c_str()), 0) << c.what;
    struct stat before, after;
    ASSERT_EQ(::lstat(vault_.c_str(), &before), 0);
    EXPECT_FALSE(KLIBIVaultIsCurrent(paths_)) << c.what;
    EXPECT_FALSE(KLIBIVaultLoadLegacy(paths_, Secret(), 496)) << c.what;
    EXPECT_FALSE(KLIBIVaultFlush(paths_, Secret(), 496)) << c.what;
    EXPECT_TRUE(KLIBIVaultClose(vault_.c_str())) << c.what;
    ASSERT_EQ(::lstat(vault_.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(EntriesInVaultDir(), 1) << c.what;
  }
}

// Close forces mode 0400 and owner root:root on a regular vault file. With no file at the path it
// still returns true.
TEST_F(Vault, CloseSetsOwnerAndMode) {
  WriteVault(std::string(512, 'v'), 0666);
  ASSERT_EQ(::chown(vault_.c_str(), 1234, 5678), 0);
  EXPECT_TRUE(KLIBIVaultClose(vault_.c_str()));
  struct stat st;
  ASSERT_EQ(::stat(vault_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  ::unlink(vault_.c_str());
  EXPECT_TRUE(KLIBIVaultClose(vault_.c_str()));
}

TEST_F(Vault, FlushCreatesAMissingVault) {
  // 0x5a is just a recognisable fill pattern, so the reference check below can compare all 496
  // bytes.
  for (auto &b : secret_) b = 0x5a;
  ASSERT_TRUE(KLIBIVaultFlush(paths_, Secret(), 496));
  std::string opened;
  EXPECT_EQ(ref::WhichKey(machine_, vault_, &opened), "current");
  EXPECT_EQ(opened, std::string(496, '\x5a'));
}

}  // namespace
