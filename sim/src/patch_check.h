// What would make an unpacked patch directory fail or misbehave on an appliance, found by reading it.
#pragma once

#include <string>
#include <vector>

#include "flash_model.h"

namespace zmxsim {

struct PatchFinding {
  std::string file;  // the patch file it concerns, relative to the patch directory ("." for the whole patch)
  std::string text;
};

// Reads the patch in dir and appends one finding per fault: the version record (keys missing, malformed
// or too long for the updater), the unpacked sizes against the archives, every line of checksum.zarn
// against its file, files without a line (or with names no line can hold), the recover patch's file
// limit, the boot images that x86 and eMMC appliances require, and the images against the flash layout
// that `flash` describes (the flash and eMMC models). Only reads; dir must be a readable directory.
void CheckPatch(const std::string &dir, const FlashCreateOptions &flash, std::vector<PatchFinding> *findings);

// Only the checksum file of dir: appends one finding per line that the appliance's directory check
// refuses (and one when the file is missing or lists no file). No finding: the directory verifies.
void CheckChecksumDirectory(const std::string &dir, std::vector<PatchFinding> *findings);

}  // namespace zmxsim
