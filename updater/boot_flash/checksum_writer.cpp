// The checksum line written beside a staged archive.
#include "checksum_writer.h"

#include <fcntl.h>
#include <libgen.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corelib/cksum.h"
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"
#include "corelib/strutil.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr std::size_t kEntryLineMax = 256;
constexpr std::size_t kToolLineMax = 1024;
constexpr mode_t kChecksumFileMode = 0644;

// The checksum tool's last output line for name in the working directory; false when it printed
// nothing or failed, since an entry without its checksum could never be verified.
bool ToolLine(const char *name, char (&line)[kToolLineMax]) {
  std::FILE *tool = KLIBCPopen(SZF_CKSUM_TOOL, "r", "-o", "3", name, static_cast<const char *>(nullptr));
  if (tool == nullptr) {
    ZLOG(LOG_ERR, "cksum popen failed!");
    return false;
  }
  line[0] = '\0';
  char buf[kToolLineMax];
  while (KLIBCProcFgets(buf, sizeof buf, tool) != nullptr) {
    buf[std::strcspn(buf, "\n")] = '\0';
    KLIBCStrCopy(line, sizeof line, buf);
  }
  int status = KLIBCPclose(tool);
  if (status != 0 || line[0] == '\0') {
    ZLOG(LOG_ERR, "cksum of %s failed, status=%d", name, status);
    return false;
  }
  return true;
}

// fsync of a file or folder of the working directory; false (logged) when it fails.
bool SyncPath(const char *name) {
  UniqueFd fd(open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || fsync(fd.get()) != 0) {
    ZLOG(LOG_ERR, "Failed to sync %s [%m]", name);
    return false;
  }
  return true;
}

// The tool's line "CRC LENGTH NAME" with listed in place of the name. false when it has no such fields.
bool RenameInLine(char (&line)[kToolLineMax], const char *listed) {
  char crc[kToolLineMax], length[kToolLineMax];
  if (std::sscanf(line, "%1023s %1023s", crc, length) != 2) return false;
  return KLIBCStrFormat(line, sizeof line, "%s %s %s", crc, length, listed);
}

// The entry of name (in the working directory), listed under listed.
bool WriteEntry(const char *name, const char *listed) {
  char toolLine[kToolLineMax];
  if (!ToolLine(name, toolLine)) return false;
  if (std::strcmp(name, listed) != 0 && !RenameInLine(toolLine, listed)) {
    ZLOG(LOG_ERR, "cksum of %s printed no checksum and length", name);
    return false;
  }
  // The line must not reach the disk before the file it describes: after a power cut a verifying
  // line for an archive whose data was lost would be worse than none.
  if (!SyncPath(name)) return false;
  int offset = -1, sum = 0, size = 0;
  if (KLIBCCksumSample(name, &offset, &sum, &size) != 0) {
    ZLOG(LOG_ERR, "Failed to calculate checksum of %s", name);
    return false;
  }
  char entry[kEntryLineMax];
  if (!KLIBCStrFormat(entry, sizeof entry, "%s %ld %ld\n", toolLine, static_cast<long>(size) + offset,
                      static_cast<long>(sum))) {
    // A cut line would be an entry that never verifies.
    ZLOG(LOG_ERR, "checksum line of %s is too long", name);
    return false;
  }
  // The staging directory may be "/tmp": the file is written under a temporary name and renamed over
  // the fixed one, so a link, FIFO or another user's file there is replaced, never written through.
  ReplacingFile out;
  if (!out.Open(SZ_CKSUM_FILE_NAME)) {
    ZLOG(LOG_ERR, "Failed to open file %s", SZ_CKSUM_FILE_NAME);
    return false;
  }
  if (!out.Write(entry, std::strlen(entry)) || !out.Commit(kChecksumFileMode)) {
    ZLOG(LOG_ERR, "writing unequal bytes to file");
    return false;
  }
  // The rename is on the disk only once the folder is.
  return SyncPath(".");
}

}  // namespace

bool UPDTWriteFileChecksum(const char *szPath, const char *szListedName) {
  if (szPath == nullptr) return false;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    ZLOG(LOG_ERR, "Failed to getcwd [%m]");
    return false;
  }
  char *dirCopy = strdup(szPath);
  char *baseCopy = strdup(szPath);
  ScopeExit freeCopies([&] {
    std::free(dirCopy);
    std::free(baseCopy);
  });
  if (dirCopy == nullptr || baseCopy == nullptr) {
    ZLOG(LOG_ERR, "Failed to strdup [%m]");
    return false;
  }
  const char *dir = dirname(dirCopy);
  const char *name = basename(baseCopy);
  if (chdir(dir) != 0) {
    ZLOG(LOG_ERR, "Failed to chdir [%m]");
    return false;
  }
  // Whatever happens, the caller gets its working directory back.
  bool written = KLIBCFileExist(name) == 1;
  if (!written)
    ZLOG(LOG_ERR, "%s not exists!", szPath);
  else
    written = WriteEntry(name, szListedName != nullptr ? szListedName : name);
  if (chdir(cwd) != 0) {
    ZLOG(LOG_ERR, "Failed to chdir back to %s [%m]", cwd);
    return false;
  }
  // The log names the file the line is for, not the temporary name it was read under.
  if (written && szListedName != nullptr)
    ZLOG(LOG_ERR, "checksum of %s/%s is written", dir, szListedName);
  else if (written)
    ZLOG(LOG_ERR, "checksum of %s is written", szPath);
  return written;
}
