// The checksum file of a directory: entry lines, trailer, names that must stay inside the directory,
// and the tool-output comparison. The directory holds a few files the entries can name.
#include <sys/stat.h>
#include <unistd.h>

#include "corelib/cksum.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"
#include "fuzz_files.h"

namespace {

void MakeFixedFiles() {
  static bool made = false;
  if (made) return;
  made = true;
  fuzz::WriteFile("a", "hello world");
  fuzz::WriteFile("empty", "");
  mkdir(fuzz::PathOf("sub").c_str(), 0755);
  fuzz::WriteFile("sub/b", "xyz");
  symlink("a", fuzz::PathOf("link").c_str());
  symlink("/etc/hostname", fuzz::PathOf("out").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MakeFixedFiles();
  fuzz::WriteFile(SZ_CKSUM_FILE_NAME, data, size);
  (void)KLIBCCksumCheckDir(fuzz::WorkDir().c_str(), 0);
  (void)KLIBCCksumCheckDir(fuzz::WorkDir().c_str(), 1);

  // The same bytes as the tool's output.
  UniqueFd scratch(KLIBCSharedFileScratch(fuzz::WorkDir().c_str()));
  if (scratch && write(scratch.get(), data, size) == static_cast<ssize_t>(size))
    (void)KLIBCCksumCompareOutput(scratch.get(), "3633523372", "11");
  return 0;
}
