// /sbin/sfdisk as the appliance's callers use it: "sfdisk -l -uS -N<n> DISK" prints one line for
// partition n, "DEVICE START SIZE TYPE SYSTEM", start and size in 512-byte sectors, type in hex.
// The numbers come from the disk's own partition table (MBR with logical partitions, or GPT), so
// they are what the kernel sees on the loop disk. Nothing else of sfdisk is provided.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "standin.h"

namespace {

constexpr std::uint64_t kSector = 512;

struct Partition {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  unsigned type = 0;
};

// Little-endian, as both MBR and GPT store their numbers: bytes 00 08 00 00 give 2048.
std::uint32_t Le32(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t Le64(const unsigned char *p) { return Le32(p) | static_cast<std::uint64_t>(Le32(p + 4)) << 32; }

// A short read counts as a failure, so a disk too small for the structure being sought reads as
// having none.
bool ReadAt(int fd, std::uint64_t offset, unsigned char *buf, std::size_t len) {
  return ::pread(fd, buf, len, static_cast<off_t>(offset)) == static_cast<ssize_t>(len);
}

// The type bytes treated as extended, both for starting the EBR chain and for following its links.
bool IsExtended(unsigned type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// GPT type GUIDs as stored on disk (mixed-endian), mapped to the MBR type that names the same use.
unsigned GptType(const unsigned char *guid) {
  static const struct {
    unsigned char guid[16];
    unsigned type;
  } known[] = {
      {{0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47, 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4}, 0x83},
      {{0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d, 0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e}, 0xfd},
      {{0x6d, 0xfd, 0x57, 0x06, 0xab, 0xa4, 0xc4, 0x43, 0x84, 0xe5, 0x09, 0x33, 0xc8, 0x4b, 0x4f, 0x4f}, 0x82},
      {{0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11, 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}, 0xef},
      {{0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44, 0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}, 0x07},
  };
  for (const auto &k : known)
    if (std::memcmp(k.guid, guid, 16) == 0) return k.type;
  // A GUID not in the table is reported as 0xda, which SystemName prints as Non-FS_data.
  return 0xda;  // no MBR equivalent
}

const char *SystemName(unsigned type) {
  switch (type) {
    case 0x05: case 0x0f: case 0x85: return "Extended";
    case 0x07: return "HPFS/NTFS/exFAT";
    case 0x0b: case 0x0c: return "W95_FAT32";
    case 0x82: return "Linux_swap";
    case 0x83: return "Linux";
    case 0xda: return "Non-FS_data";
    case 0xef: return "EFI";
    case 0xfd: return "Linux_raid_autodetect";
    default: return "Unknown";
  }
}

std::vector<std::optional<Partition>> ReadGpt(int fd) {
  std::vector<std::optional<Partition>> parts;
  unsigned char hdr[92];
  // The GPT header sits in LBA 1; without its signature the list is empty and main refuses every
  // number.
  if (!ReadAt(fd, kSector, hdr, sizeof hdr) || std::memcmp(hdr, "EFI PART", 8) != 0) return parts;
  std::uint64_t entriesLba = Le64(hdr + 72);
  std::uint32_t count = Le32(hdr + 80);
  std::uint32_t entrySize = Le32(hdr + 84);
  // Header values outside 128..4096 bytes per entry, or above 1024 entries, give no partitions at
  // all rather than a partial list.
  if (entrySize < 128 || entrySize > 4096 || count > 1024) return parts;
  std::vector<unsigned char> e(entrySize);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entry i lies at entriesLba * 512 + i * entrySize; a failed read ends the list with the
    // entries read so far.
    if (!ReadAt(fd, entriesLba * kSector + static_cast<std::uint64_t>(i) * entrySize, e.data(), entrySize)) break;
    static const unsigned char zero[16] = {};
    // An all-zero type GUID marks an unused entry; it stays as an empty slot so that entry i
    // remains partition i + 1.
    if (std::memcmp(e.data(), zero, 16) == 0) {
      parts.emplace_back();
      continue;
    }
    std::uint64_t first = Le64(e.data() + 32), last = Le64(e.data() + 40);
    // GPT's last LBA is inclusive: first 2048 and last 4095 give 2048 sectors, and a last below
    // first gives size 0.
    parts.push_back(Partition{first, last >= first ? last - first + 1 : 0, GptType(e.data())});
  }
  return parts;
}

// Partitions 1-4 from the MBR (empty slots kept so numbers stay right), then the logical partitions
// from 5 on, following the chain of extended boot records.
std::vector<std::optional<Partition>> ReadMbr(int fd, bool *isGpt) {
  std::vector<std::optional<Partition>> parts;
  unsigned char mbr[512];
  *isGpt = false;
  // Without the 0x55 0xaa signature there is no table and the list stays empty.
  if (!ReadAt(fd, 0, mbr, sizeof mbr) || mbr[510] != 0x55 || mbr[511] != 0xaa) return parts;
  std::uint64_t extStart = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char *e = mbr + 446 + 16 * i;
    unsigned type = e[4];
    // A protective 0xee entry means the MBR only guards a GPT, so the slots read before it are
    // dropped and the GPT entries are returned instead.
    if (type == 0xee) {
      *isGpt = true;
      return ReadGpt(fd);
    }
    if (type == 0) {
      parts.emplace_back();
      continue;
    }
    parts.push_back(Partition{Le32(e + 8), Le32(e + 12), type});
    // Only the first extended entry starts the chain, and its start is the base for every later
    // link.
    if (IsExtended(type) && extStart == 0) extStart = Le32(e + 8);
  }
  std::uint64_t ebr = extStart;
  // The guard caps the chain at 128 EBRs, so links that loop back still end.
  for (int guard = 0; ebr != 0 && guard < 128; ++guard) {
    unsigned char b[512];
    if (!ReadAt(fd, ebr * kSector, b, sizeof b) || b[510] != 0x55 || b[511] != 0xaa) break;
    const unsigned char *e = b + 446;
    // A logical start is relative to its own EBR: an EBR at 2048 with start 63 gives 2111. An
    // empty first entry adds nothing, so the later logical partitions move down one number.
    if (e[4] != 0) parts.push_back(Partition{ebr + Le32(e + 8), Le32(e + 12), e[4]});
    const unsigned char *next = b + 446 + 16;
    // The link is relative to the extended partition: extStart 2048 and link 100000 put the next
    // EBR at 102048, and a non-extended type ends the chain.
    ebr = IsExtended(next[4]) ? extStart + Le32(next + 8) : 0;
  }
  return parts;
}

[[noreturn]] void Usage() { standin::Die("sfdisk", "only \"sfdisk -l -uS -N<n> DISK\" is simulated"); }

}  // namespace

int main(int argc, char **argv) {
  standin::Begin("sfdisk", argc, argv);
  bool list = false, sectors = false;
  long number = -1;
  const char *disk = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-l") {
      list = true;
    } else if (a == "-uS") {
      sectors = true;
    } else if (a.rfind("-N", 0) == 0) {
      // Both -N3 and -N 3 are accepted; a missing or non-numeric value ends in Usage.
      std::string n = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
      if (!standin::ParseLong(n, &number)) Usage();
    } else if (a[0] != '-' && !disk) {
      disk = argv[i];
    } else {
      Usage();
    }
  }
  if (!list || !sectors || number < 1 || !disk) Usage();

  std::string path = standin::Path(disk);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "sfdisk: cannot open %s: %s\n", disk, std::strerror(errno));
    return 1;
  }
  bool gpt = false;
  auto parts = ReadMbr(fd, &gpt);
  ::close(fd);
  // With slot 1 used, slot 2 extended, slots 3 and 4 empty and one logical partition, the list has
  // 5 entries: -N3 is an empty slot and -N6 lies beyond the end, so both are refused, while -N5
  // prints the logical one.
  if (number > static_cast<long>(parts.size()) || !parts[static_cast<std::size_t>(number - 1)]) {
    std::fprintf(stderr, "sfdisk: %s: partition %ld: no such partition\n", disk, number);
    return 1;
  }
  const Partition &p = *parts[static_cast<std::size_t>(number - 1)];
  std::string dev = disk;
  // Disk names ending in a digit get a 'p' before the number: loop0 gives loop0p5, while /dev/sda
  // gives /dev/sda5.
  if (!dev.empty() && std::isdigit(static_cast<unsigned char>(dev.back()))) dev += 'p';
  std::printf("%s%ld %" PRIu64 " %" PRIu64 " %x %s\n", dev.c_str(), number, p.start, p.size, p.type,
              SystemName(p.type));
  return 0;
}
