// The simulated NOR flash of an appliance directory: its settings file, its RedBoot FIS directory
// and the checks that a layout must pass before the device daemon serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zmxsim {

inline constexpr std::size_t kFisEntrySize = 256;
inline constexpr std::size_t kFisNameSize = 16;
inline constexpr std::size_t kMaxMtdDevices = 16;
// A larger flash than this is no appliance's and would only fill the disk by mistake.
inline constexpr std::uint64_t kMaxFlashSize = 1ull << 30;

// One RedBoot FIS directory entry (little-endian on the flash).
struct FisEntry {
  std::string name;  // at most 15 characters
  std::uint32_t flash_base = 0;
  std::uint32_t mem_base = 0;
  std::uint32_t size = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t data_length = 0;
};

// DIR/flash/flash.conf
struct FlashConf {
  std::uint64_t flash_size = 0;
  std::uint32_t erase_size = 0;
  std::uint32_t fis_offset = 0;  // flash address of the FIS directory
  bool lock_at_boot = false;     // every block starts locked, as on flash that powers up protected
};

struct FlashPaths {
  std::string conf;   // DIR/flash/flash.conf
  std::string image;  // DIR/flash/flash.img
  std::string bios;   // DIR/flash/bios.conf
};
FlashPaths FlashPathsOf(std::string_view dir);

// "4096", "0x1000", "4K", "16M", "1G". False on anything else or on overflow.
bool ParseSize(std::string_view text, std::uint64_t *value);
std::string FormatHex(std::uint64_t value);

bool IsPowerOfTwo(std::uint64_t value);

void FisEntryEncode(const FisEntry &entry, std::span<std::uint8_t, kFisEntrySize> out);
FisEntry FisEntryDecode(std::span<const std::uint8_t, kFisEntrySize> in);
// Reads entries up to the first one starting with 0xFF. False (with a message) when the region
// ends before such an entry or an entry name is not terminated.
bool FisDirectoryParse(std::span<const std::uint8_t> region, std::vector<FisEntry> *entries, std::string *err);

bool FlashConfLoad(const std::string &path, FlashConf *conf, std::string *err);
bool FlashConfSave(const std::string &path, const FlashConf &conf, std::string *err);
// Erase size a power of two, flash a whole number of blocks and within limits, directory aligned.
bool FlashConfCheck(const FlashConf &conf, std::string *err);
// Entries block-aligned, inside the flash, named uniquely, not overlapping; "FIS directory" present
// at the configured address.
bool FlashLayoutCheck(const FlashConf &conf, const std::vector<FisEntry> &entries, std::string *err);

// Loads DIR/flash: settings, image (right size) and directory, all checked. The directory entries come
// back sorted by flash address, which is the order in which the kernel numbers the mtd devices.
struct FlashState {
  FlashConf conf;
  std::vector<FisEntry> entries;
};
bool FlashLoad(std::string_view dir, FlashState *state, std::string *err);

// What `create` lays out. Partitions are placed one after another from address 0 in this order
// unless a start is given.
struct FlashPartSpec {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t start = 0;
  bool has_start = false;
  std::string image_path;  // empty: generated sample content
};
struct FlashCreateOptions {
  std::uint64_t flash_size = 16ull << 20;
  std::uint64_t erase_size = 128ull << 10;
  bool lock_at_boot = false;
  std::vector<std::string> part_specs;   // "NAME=SIZE[@START]", over the default six partitions
  std::vector<std::string> image_specs;  // "NAME=FILE": the partition's content instead of a sample
};
// The six partitions, in flash order, sizes not yet chosen.
std::vector<FlashPartSpec> FlashDefaultParts();
// Applies "NAME=SIZE[@START]" to parts; false with a message on bad syntax or an unknown name.
bool FlashPartOverride(std::vector<FlashPartSpec> *parts, std::string_view spec, std::string *err);
bool FlashImageOverride(std::vector<FlashPartSpec> *parts, std::string_view spec, std::string *err);
// The settings and directory entries (in flash order) that FlashCreate lays out for these options; the
// data lengths are those of the sample images (0 where a partition takes a given image). False with a message when they do not make a valid layout.
bool FlashLayout(const FlashCreateOptions &options, FlashConf *conf, std::vector<FisEntry> *entries, std::string *err);
// Writes DIR/flash/flash.conf and flash.img. Nothing is left behind on failure.
bool FlashCreate(std::string_view dir, const FlashCreateOptions &options, std::string *err);

}  // namespace zmxsim
