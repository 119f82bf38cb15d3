// The patch directory's checksum file "checksum.zarn": one entry line per file,
//   CHECKSUM LENGTH NAME POSITION SAMPLE
// where the first three fields are the checksum tool's output line for the file as it printed it,
// POSITION is the file's size plus a sample offset and SAMPLE the sum of the 4 bytes found there,
// and an optional trailer "#Zarncksum SIZES POSITIONS SAMPLES" with the totals of the entries.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mkpatch {

struct Sample {
  std::int32_t size = 0;
  std::int32_t offset = 0;
  std::int32_t sum = 0;
};

// Samples the regular file at path at a new offset drawn from rng. False (with *error) when the
// file cannot be read or is 2 GiB or larger, which the format cannot describe.
bool SampleFile(const std::string &path, std::mt19937 &rng, Sample *out, std::string *error);

struct ChecksumEntry {
  std::string toolLine;  // "CRC LENGTH NAME" as the checksum tool printed it, without the line end
  Sample sample;
};

// The file's text: one line per entry, then the trailer when wanted.
std::string FormatChecksumFile(const std::vector<ChecksumEntry> &entries, bool trailer);

}  // namespace mkpatch
