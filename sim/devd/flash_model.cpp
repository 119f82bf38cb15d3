/*
 * Models the simulated NOR flash stored in DIR/flash. The load path runs FlashLoad, then
 * FlashConfLoad with FlashConfCheck, then reads flash.img, then FisDirectoryParse and
 * FlashLayoutCheck, and finally sorts the entries by address. The create path starts from
 * FlashDefaultParts, applies the NAME=SIZE and NAME=FILE overrides, sizes the partitions with
 * ResolveSizes and places them with Layout, where the last partition is the directory and sets
 * fis_offset. FlashCreate then fills a 0xFF buffer, encodes the entries and writes both files.
 * ParseSize and FormatHex are shared with the fault plans.
 */
#include "flash_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "corelib/raii.h"

namespace zmxsim {
namespace {

// Name of the entry that describes the directory itself. FlashLayoutCheck requires it, and Layout
// fills that partition whole.
constexpr const char *kFisDirectoryName = "FIS directory";

// Little-endian, as on the flash: the bytes 78 56 34 12 read as 0x12345678.
std::uint32_t GetLe32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void PutLe32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Retries after EINTR and loops over short writes. A return of 0 counts as failure so the loop
// cannot spin forever.
bool WriteAll(int fd, const void *data, std::size_t len) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// A read of 0 means the end of the file came before len bytes, which is a failure, so a short file
// cannot pass.
bool ReadAll(int fd, void *data, std::size_t len) {
  auto *p = static_cast<std::uint8_t *>(data);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Gives text such as "zImage" (0x00040000+0x00500000) for error messages.
std::string Describe(const FisEntry &e) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "\"%s\" (0x%08" PRIX32 "+0x%08" PRIX32 ")", e.name.c_str(), e.flash_base, e.size);
  return buf;
}

// Deterministic filler, so that sample images differ per partition and a lost or doubled write shows.
void FillSample(std::string_view name, std::span<std::uint8_t> out) {
  // An FNV-1a hash of the name seeds a xorshift generator, so the same name always yields the same
  // bytes. The text header below then overwrites the start of the area, cut to the area's size.
  std::uint64_t x = 0xcbf29ce484222325ull;
  for (char c : name) x = (x ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
  for (auto &b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  char header[64];
  int n = std::snprintf(header, sizeof header, "zmxsim sample image: %.*s\n", static_cast<int>(name.size()), name.data());
  std::memcpy(out.data(), header, std::min(out.size(), static_cast<std::size_t>(n)));
}

}  // namespace

// A dir of "/a" gives "/a/flash/flash.conf", "/a/flash/flash.img" and "/a/flash/bios.conf".
FlashPaths FlashPathsOf(std::string_view dir) {
  std::string base = std::string(dir) + "/flash/";
  return {base + "flash.conf", base + "flash.img", base + "bios.conf"};
}

// Takes an optional binary K, M or G suffix and an optional 0x prefix, so "0x10K" gives 16 × 1024
// = 16384. A bare "K" or "0x" leaves nothing to parse and fails.
bool ParseSize(std::string_view text, std::uint64_t *value) {
  text = Trim(text);
  if (text.empty()) return false;
  std::uint64_t mult = 1;
  switch (text.back()) {
    case 'K': case 'k': mult = 1ull << 10; break;
    case 'M': case 'm': mult = 1ull << 20; break;
    case 'G': case 'g': mult = 1ull << 30; break;
    default: break;
  }
  if (mult != 1) text.remove_suffix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // Rejects the digit if v × base + d would exceed UINT64_MAX.
    if (v > (UINT64_MAX - d) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + d;
  }
  // The suffix multiplication is checked the same way, so "16777216G" fails instead of wrapping.
  if (v > UINT64_MAX / mult) return false;
  *value = v * mult;
  return true;
}

// Uses at least eight uppercase hex digits, so 4096 gives "0x00001000".
std::string FormatHex(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08" PRIX64, value);
  return buf;
}

// A power of two has a single set bit, so 0x20000 & 0x1FFFF is 0. Zero is excluded explicitly.
bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Byte layout of a slot: the name in bytes 0 to 15, cut to 15 characters so a NUL always follows
// it, then five little-endian words at 16, 20, 24, 28 and 32, with zeros up to 256.
void FisEntryEncode(const FisEntry &entry, std::span<std::uint8_t, kFisEntrySize> out) {
  std::fill(out.begin(), out.end(), 0);
  std::memcpy(out.data(), entry.name.data(), std::min(entry.name.size(), kFisNameSize - 1));
  PutLe32(out.data() + 16, entry.flash_base);
  PutLe32(out.data() + 20, entry.mem_base);
  PutLe32(out.data() + 24, entry.size);
  PutLe32(out.data() + 28, entry.entry_point);
  PutLe32(out.data() + 32, entry.data_length);
}

// The name ends at the first NUL within its 16 bytes, or after all 16.
FisEntry FisEntryDecode(std::span<const std::uint8_t, kFisEntrySize> in) {
  FisEntry e;
  const char *name = reinterpret_cast<const char *>(in.data());
  e.name.assign(name, strnlen(name, kFisNameSize));
  e.flash_base = GetLe32(in.data() + 16);
  e.mem_base = GetLe32(in.data() + 20);
  e.size = GetLe32(in.data() + 24);
  e.entry_point = GetLe32(in.data() + 28);
  e.data_length = GetLe32(in.data() + 32);
  return e;
}

// Walks 256-byte slots. A first byte of 0xFF, as on erased flash, ends the directory, and a
// trailing partial slot is never read. The decoded fields themselves are only checked later by
// FlashLayoutCheck.
bool FisDirectoryParse(std::span<const std::uint8_t> region, std::vector<FisEntry> *entries, std::string *err) {
  entries->clear();
  for (std::size_t off = 0; off + kFisEntrySize <= region.size(); off += kFisEntrySize) {
    auto raw = region.subspan(off).first<kFisEntrySize>();
    if (raw[0] == 0xFF) return true;
    if (std::memchr(raw.data(), 0, kFisNameSize) == nullptr) {
      *err = "FIS directory entry " + std::to_string(entries->size()) + " has a name without a terminating NUL";
      return false;
    }
    entries->push_back(FisEntryDecode(raw));
  }
  *err = "FIS directory has no end marker (an entry starting with 0xFF) within its " + std::to_string(region.size()) +
         " bytes";
  return false;
}

// Unlike the plan files, a missing flash.conf is an error here. A repeated key keeps its last
// value, and lock_at_boot is optional with a default of false.
bool FlashConfLoad(const std::string &path, FlashConf *conf, std::string *err) {
  UniqueFile f(std::fopen(path.c_str(), "re"));
  if (!f) {
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  *conf = FlashConf{};
  bool have_size = false, have_erase = false, have_fis = false;
  char line[256];
  int lineno = 0;
  while (std::fgets(line, sizeof line, f.get())) {
    ++lineno;
    std::string_view l = Trim(std::string_view(line).substr(0, std::strcspn(line, "\n")));
    // Only whole lines starting with '#' are comments, so "erase_size=0x20000 # x" fails as "not a
    // size".
    if (l.empty() || l.front() == '#') continue;
    auto eq = l.find('=');
    auto bad = [&](const char *why) {
      *err = path + ":" + std::to_string(lineno) + ": " + why + ": " + std::string(l);
      return false;
    };
    if (eq == std::string_view::npos) return bad("expected key=value");
    std::string_view key = Trim(l.substr(0, eq)), val = Trim(l.substr(eq + 1));
    std::uint64_t v = 0;
    if (key == "flash_size" || key == "erase_size" || key == "fis_offset") {
      if (!ParseSize(val, &v)) return bad("not a size");
      if (key == "flash_size") {
        conf->flash_size = v;
        have_size = true;
      } else if (v > UINT32_MAX) {
        return bad("value above 32 bits");
      } else if (key == "erase_size") {
        conf->erase_size = static_cast<std::uint32_t>(v);
        have_erase = true;
      } else {
        conf->fis_offset = static_cast<std::uint32_t>(v);
        have_fis = true;
      }
    } else if (key == "lock_at_boot") {
      if (val != "0" && val != "1") return bad("expected 0 or 1");
      conf->lock_at_boot = val == "1";
    } else {
      return bad("unknown key");
    }
  }
  if (!have_size || !have_erase || !have_fis) {
    *err = path + ": flash_size, erase_size and fis_offset are all required";
    return false;
  }
  return FlashConfCheck(*conf, err);
}

// Writes the same key=value form that FlashConfLoad reads, truncating the file in place. The
// result of close is checked too, so an error reported only at close still fails the save.
bool FlashConfSave(const std::string &path, const FlashConf &conf, std::string *err) {
  char text[256];
  int n = std::snprintf(text, sizeof text,
                        "# simulated NOR flash; the partitions are in the FIS directory inside flash.img\n"
                        "flash_size=0x%08" PRIX64 "\nerase_size=0x%08" PRIX32 "\nfis_offset=0x%08" PRIX32
                        "\nlock_at_boot=%d\n",
                        conf.flash_size, conf.erase_size, conf.fis_offset, conf.lock_at_boot ? 1 : 0);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !WriteAll(fd.get(), text, static_cast<std::size_t>(n)) || fd.close() != 0) {
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool FlashConfCheck(const FlashConf &conf, std::string *err) {
  // The erase size is checked first because the checks below take remainders by it, which would
  // divide by zero on 0.
  if (!IsPowerOfTwo(conf.erase_size) || conf.erase_size < 512) {
    *err = "erase size " + FormatHex(conf.erase_size) + " is not a power of two of at least 512 bytes";
    return false;
  }
  // With 128 KiB blocks, a 16 MiB flash is 128 whole blocks and passes, while 0x1010000 does not.
  if (conf.flash_size == 0 || conf.flash_size > kMaxFlashSize || conf.flash_size % conf.erase_size != 0) {
    *err = "flash size " + FormatHex(conf.flash_size) + " is not a whole number of erase blocks between one block and " +
           FormatHex(kMaxFlashSize);
    return false;
  }
  // fis_offset below flash_size ensures that FlashLoad's directory region is never empty.
  if (conf.fis_offset % conf.erase_size != 0 || conf.fis_offset >= conf.flash_size) {
    *err = "FIS directory address " + FormatHex(conf.fis_offset) + " is not the start of an erase block of the flash";
    return false;
  }
  return true;
}

bool FlashLayoutCheck(const FlashConf &conf, const std::vector<FisEntry> &entries, std::string *err) {
  // Checked first, so the pairwise loop below never compares more than kMaxMtdDevices entries.
  if (entries.size() > kMaxMtdDevices) {
    *err = "FIS directory has " + std::to_string(entries.size()) + " entries, at most " +
           std::to_string(kMaxMtdDevices) + " are served";
    return false;
  }
  bool fis_found = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FisEntry &e = entries[i];
    std::string what = "FIS directory entry " + std::to_string(i) + " " + Describe(e);
    if (e.name.empty()) {
      *err = what + " has no name";
      return false;
    }
    if (e.size == 0 || e.flash_base % conf.erase_size != 0 || e.size % conf.erase_size != 0) {
      *err = what + " is empty or not aligned to the erase size " + FormatHex(conf.erase_size);
      return false;
    }
    // The sums are computed in 64 bits so that a 32-bit base plus size cannot wrap. An entry at
    // 0xFFFE0000 of size 0x40000 would otherwise seem to end at 0x20000.
    if (std::uint64_t{e.flash_base} + e.size > conf.flash_size) {
      *err = what + " ends beyond the flash of " + FormatHex(conf.flash_size) + " bytes";
      return false;
    }
    if (e.data_length > e.size) {
      *err = what + " has a data length " + FormatHex(e.data_length) + " above its size";
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      const FisEntry &o = entries[j];
      if (o.name == e.name) {
        *err = what + " repeats the name of entry " + std::to_string(j);
        return false;
      }
      // The ranges are half-open, [base, base+size), so two entries that only touch do not
      // overlap.
      if (e.flash_base < std::uint64_t{o.flash_base} + o.size && o.flash_base < std::uint64_t{e.flash_base} + e.size) {
        *err = what + " overlaps entry " + std::to_string(j) + " " + Describe(o);
        return false;
      }
    }
    // Duplicate names are rejected above, so at most one entry can carry this name.
    if (e.name == kFisDirectoryName) {
      if (e.flash_base != conf.fis_offset) {
        *err = what + " is not at the directory address " + FormatHex(conf.fis_offset) + " of flash.conf";
        return false;
      }
      fis_found = true;
    }
  }
  if (!fis_found) {
    *err = "FIS directory has no entry named \"FIS directory\" describing itself";
    return false;
  }
  return true;
}

bool FlashLoad(std::string_view dir, FlashState *state, std::string *err) {
  FlashPaths paths = FlashPathsOf(dir);
  if (!FlashConfLoad(paths.conf, &state->conf, err)) return false;
  UniqueFd fd(::open(paths.image.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    *err = paths.image + ": " + std::strerror(errno);
    return false;
  }
  // The image must match flash_size exactly, which keeps every checked entry inside the file.
  if (static_cast<std::uint64_t>(st.st_size) != state->conf.flash_size) {
    *err = paths.image + ": " + std::to_string(st.st_size) + " bytes, flash.conf says " +
           std::to_string(state->conf.flash_size);
    return false;
  }
  // The directory may span the rest of the flash; it ends at its 0xFF entry.
  std::vector<std::uint8_t> region(static_cast<std::size_t>(state->conf.flash_size - state->conf.fis_offset));
  if (::lseek(fd.get(), state->conf.fis_offset, SEEK_SET) < 0 || !ReadAll(fd.get(), region.data(), region.size())) {
    *err = paths.image + ": cannot read the FIS directory: " + std::strerror(errno);
    return false;
  }
  std::string why;
  // The same why string serves both steps, and the image path is put in front of either message.
  if (!FisDirectoryParse(region, &state->entries, &why) || !FlashLayoutCheck(state->conf, state->entries, &why)) {
    *err = paths.image + ": " + why;
    return false;
  }
  // Overlapping and empty entries were rejected above, so all bases differ.
  std::stable_sort(state->entries.begin(), state->entries.end(),
                   [](const FisEntry &a, const FisEntry &b) { return a.flash_base < b.flash_base; });
  return true;
}

// The order matters elsewhere. ResolveSizes picks defaults by index, with kernel at 1 and ramdisk
// at 2. Layout and FlashCreate treat the last partition as the directory.
std::vector<FlashPartSpec> FlashDefaultParts() {
  std::vector<FlashPartSpec> parts(6);
  const char *names[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", kFisDirectoryName};
  for (std::size_t i = 0; i < parts.size(); ++i) parts[i].name = names[i];
  return parts;
}

namespace {

// Sizes left at 0 get defaults: 256 KiB for the boot loader, 128 KiB for vendor, one block each for the
// configuration and the directory, and what remains split 2:3 between kernel and ramdisk.
bool ResolveSizes(std::vector<FlashPartSpec> *parts, std::uint64_t flash_size, std::uint64_t e, std::string *err) {
  // Rounds up to whole erase blocks, with a minimum of one. With 128 KiB blocks, 256 KiB gives two
  // blocks. With 512 KiB blocks it gives one block of 512 KiB.
  auto blocks = [e](std::uint64_t bytes) { return std::max<std::uint64_t>(1, (bytes + e - 1) / e) * e; };
  // The 0 entries for kernel and ramdisk mean "take a share of what is left".
  const std::uint64_t defaults[] = {blocks(256 << 10), 0, 0, blocks(128 << 10), e, e};
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    FlashPartSpec &p = (*parts)[i];
    if (p.size == 0) p.size = defaults[i];
    used += p.size;
  }
  FlashPartSpec &kernel = (*parts)[1], &ramdisk = (*parts)[2];
  // When both sizes are given nothing is split, and whether the partitions fit is checked later by
  // Layout.
  if (kernel.size && ramdisk.size) return true;
  // used counts every size even when a start is given, and rest is measured in whole blocks.
  std::uint64_t rest = flash_size > used ? (flash_size - used) / e : 0;
  std::uint64_t want = (kernel.size ? 0 : 1) + (ramdisk.size ? 0 : 1);
  if (rest < want) {
    *err = "the partitions do not fit the flash of " + FormatHex(flash_size) + " bytes";
    return false;
  }
  // For 16 MiB with 128 KiB blocks, used is 2+1+1+1 = 5 blocks, so rest is 123. The kernel gets
  // 123 × 2 / 5 = 49 blocks and the ramdisk the other 74, which makes 128 blocks in all. When rest
  // is 2 the max gives the kernel one block.
  if (!kernel.size && !ramdisk.size) {
    kernel.size = std::max<std::uint64_t>(1, rest * 2 / 5) * e;
    ramdisk.size = rest * e - kernel.size;
  } else {
    (kernel.size ? ramdisk : kernel).size = rest * e;
  }
  return true;
}

FlashPartSpec *FindPart(std::vector<FlashPartSpec> *parts, std::string_view name) {
  for (auto &p : *parts)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace

bool FlashPartOverride(std::vector<FlashPartSpec> *parts, std::string_view spec, std::string *err) {
  // Splits at the last '='. A size of 0 is accepted and makes ResolveSizes pick the default again.
  // "zImage=4M@0x80000" gives size 0x400000 and start 0x80000.
  auto eq = spec.rfind('=');
  if (eq == std::string_view::npos) {
    *err = "partition \"" + std::string(spec) + "\": expected NAME=SIZE[@START]";
    return false;
  }
  FlashPartSpec *p = FindPart(parts, spec.substr(0, eq));
  if (!p) {
    *err = "partition \"" + std::string(spec.substr(0, eq)) + "\" is not one of the flash's partitions";
    return false;
  }
  std::string_view value = spec.substr(eq + 1);
  auto at = value.find('@');
  std::uint64_t size = 0, start = 0;
  // A start without a size, as in "zImage=@0x80000", fails because ParseSize rejects the empty
  // size.
  if (!ParseSize(value.substr(0, at), &size) ||
      (at != std::string_view::npos && !ParseSize(value.substr(at + 1), &start))) {
    *err = "partition \"" + std::string(spec) + "\": bad size or start";
    return false;
  }
  p->size = size;
  p->has_start = at != std::string_view::npos;
  p->start = start;
  return true;
}

bool FlashImageOverride(std::vector<FlashPartSpec> *parts, std::string_view spec, std::string *err) {
  // Splits at the first '=', so the file path may itself contain '='. "zImage=" leaves image_path
  // empty, which means sample content.
  auto eq = spec.find('=');
  FlashPartSpec *p = eq == std::string_view::npos ? nullptr : FindPart(parts, spec.substr(0, eq));
  // The directory's content is always the encoded entries, so it cannot take a file.
  if (!p || p->name == kFisDirectoryName) {
    *err = "image \"" + std::string(spec) + "\": expected NAME=FILE for a partition other than the FIS directory";
    return false;
  }
  p->image_path = std::string(spec.substr(eq + 1));
  return true;
}

namespace {

bool Layout(const FlashCreateOptions &options, FlashConf *conf_out, std::vector<FlashPartSpec> *parts_out,
            std::vector<FisEntry> *entries_out, std::string *err) {
  std::vector<FlashPartSpec> parts = FlashDefaultParts();
  // Specs apply in order, so a later spec for the same partition replaces an earlier one.
  for (const auto &spec : options.part_specs)
    if (!FlashPartOverride(&parts, spec, err)) return false;
  for (const auto &spec : options.image_specs)
    if (!FlashImageOverride(&parts, spec, err)) return false;

  FlashConf conf;
  conf.flash_size = options.flash_size;
  // An erase size above 32 bits becomes 0, which FlashConfCheck rejects. That check runs while
  // fis_offset is still 0.
  conf.erase_size = options.erase_size > UINT32_MAX ? 0 : static_cast<std::uint32_t>(options.erase_size);
  conf.lock_at_boot = options.lock_at_boot;
  if (!FlashConfCheck(conf, err) || !ResolveSizes(&parts, conf.flash_size, conf.erase_size, err)) return false;

  std::vector<FisEntry> entries;
  std::uint64_t next = 0;
  for (const auto &p : parts) {
    // A partition without a start follows the end of the previous one, including one that was
    // placed explicitly. Overlaps are caught by FlashLayoutCheck in FlashCreate.
    std::uint64_t start = p.has_start ? p.start : next;
    // The size must fit the 32-bit size field of an entry.
    if (p.size == 0 || p.size > UINT32_MAX || start + p.size > conf.flash_size) {
      *err = "partition \"" + p.name + "\" (" + FormatHex(start) + "+" + FormatHex(p.size) +
             ") is empty or does not fit the flash of " + FormatHex(conf.flash_size) + " bytes";
      return false;
    }
    FisEntry e;
    e.name = p.name;
    e.flash_base = static_cast<std::uint32_t>(start);
    e.size = static_cast<std::uint32_t>(p.size);
    // A sample image fills a bit more than half of its partition; the configuration and the directory
    // fill their own.
    bool whole = p.name == kFisDirectoryName || p.name == "RedBoot Config";
    if (p.image_path.empty())
      e.data_length = whole ? e.size : std::min<std::uint32_t>(e.size, e.size / 2 + e.size / 8 + 451);
    entries.push_back(e);
    next = start + p.size;
  }
  // The directory is the last partition, and its start becomes the directory address.
  conf.fis_offset = entries.back().flash_base;
  // One slot per entry plus one for the 0xFF end marker. Six entries need 7 × 256 = 1792 bytes, so
  // with 512-byte blocks the default one-block directory is too small.
  if (std::uint64_t{entries.size() + 1} * kFisEntrySize > entries.back().size) {
    *err = "the FIS directory partition cannot hold its entries";
    return false;
  }
  *conf_out = conf;
  *parts_out = std::move(parts);
  *entries_out = std::move(entries);
  return true;
}

}  // namespace

bool FlashLayout(const FlashCreateOptions &options, FlashConf *conf, std::vector<FisEntry> *entries, std::string *err) {
  std::vector<FlashPartSpec> parts;
  // The partition list is only needed for filling the image, so it is dropped here.
  return Layout(options, conf, &parts, entries, err);
}

bool FlashCreate(std::string_view dir, const FlashCreateOptions &options, std::string *err) {
  FlashConf conf;
  std::vector<FlashPartSpec> parts;
  std::vector<FisEntry> entries;
  if (!Layout(options, &conf, &parts, &entries, err)) return false;

  // 0xFF is what erased NOR reads as. It fills the gaps between partitions and leaves a 0xFF slot
  // after the last encoded entry, which FisDirectoryParse needs as its end marker.
  std::vector<std::uint8_t> flash(static_cast<std::size_t>(conf.flash_size), 0xFF);
  // The last partition, the directory, is skipped here and filled by the encoding loop below.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    FisEntry &e = entries[i];
    std::span<std::uint8_t> area(flash.data() + e.flash_base, e.size);
    if (parts[i].image_path.empty()) {
      // Only data_length bytes are filled, so the rest of the partition stays 0xFF.
      FillSample(e.name, area.first(e.data_length));
      continue;
    }
    UniqueFd img(::open(parts[i].image_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!img || ::fstat(img.get(), &st) != 0) {
      *err = parts[i].image_path + ": " + std::strerror(errno);
      return false;
    }
    // A file is rejected only when it is larger than its partition. The file's size becomes
    // data_length, and ReadAll fails if the file turns out shorter.
    if (static_cast<std::uint64_t>(st.st_size) > e.size) {
      *err = parts[i].image_path + ": " + std::to_string(st.st_size) + " bytes do not fit partition \"" + e.name + "\"";
      return false;
    }
    e.data_length = static_cast<std::uint32_t>(st.st_size);
    if (!ReadAll(img.get(), area.data(), e.data_length)) {
      *err = parts[i].image_path + ": read failed";
      return false;
    }
  }
  // The directory claims its whole partition.
  entries.back().data_length = entries.back().size;
  // Runs before anything is written to disk, so overlaps from explicit starts leave no files
  // behind.
  if (!FlashLayoutCheck(conf, entries, err)) return false;
  // Entry i goes to fis_offset + i × 256, in flash order.
  for (std::size_t i = 0; i < entries.size(); ++i)
    FisEntryEncode(entries[i], std::span<std::uint8_t, kFisEntrySize>(flash.data() + conf.fis_offset + i * kFisEntrySize,
                                                                      kFisEntrySize));

  FlashPaths paths = FlashPathsOf(dir);
  std::string flash_dir = std::string(dir) + "/flash";
  // Only the flash subdirectory is created, so DIR itself must already exist. An existing
  // directory is accepted.
  if (::mkdir(flash_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *err = flash_dir + ": " + std::strerror(errno);
    return false;
  }
  // The image goes to a temporary file and is renamed only after flash.conf is saved, so a failed
  // write leaves an existing flash.img untouched.
  std::string tmp = paths.image + ".new";
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out || !WriteAll(out.get(), flash.data(), flash.size()) || out.close() != 0) {
    *err = tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (!FlashConfSave(paths.conf, conf, err) || ::rename(tmp.c_str(), paths.image.c_str()) != 0) {
    // FlashConfSave sets err when it fails, so an empty err means the rename failed.
    if (err->empty()) *err = paths.image + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    ::unlink(paths.conf.c_str());
    return false;
  }
  return true;
}

}  // namespace zmxsim
