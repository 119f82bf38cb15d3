#include "status_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "corelib/error.h"
#include "corelib/file.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"
#include "corelib/strutil.h"
#include "updater.h"

namespace {

constexpr int kLockTries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;
constexpr int kProgressMax = 100;

struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};

constexpr mode_t kStatusFileMode = 0644;

}  // namespace

void UPDTAppendLogLine(const char *szPath, const char *szMessage) {
  if (szPath == nullptr || szMessage == nullptr) return;
  std::size_t cbLine = std::strlen(szMessage) + 24;
  std::unique_ptr<char, FreeDeleter> line(static_cast<char *>(std::malloc(cbLine)));
  if (!line) return;

  char szTime[64];
  UPDTFormatLogTime(std::time(nullptr), szTime, sizeof szTime);

  KLIBCStrFormat(line.get(), cbLine, "%s\t%s", szTime, szMessage);
  KLIBCErrorLogSet(szPath, line.get());
}

void UPDTFormatLogTime(std::time_t now, char *buf, std::size_t cb) {
  if (cb == 0) return;
  buf[0] = '\0';
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr && strftime(buf, cb, "%Y/%m/%d %H:%M:%S", &local) == 0) buf[0] = '\0';
}

void UPDTWriteLog(const char *szMessage) { UPDTAppendLogLine(SZF_UPDATE_LOG, szMessage); }

int UPDTFormatProgress(char *buf, std::size_t cb, char stage, int value) {
  if (value > kProgressMax) value = kProgressMax;
  KLIBCStrFormat(buf, cb, "%c:%d:      ", stage, value);
  return static_cast<int>(std::strlen(buf));
}

void UPDTSetProgressFile(const char *szPath, char stage, int value) {
  char record[32];
  UPDTFormatProgress(record, sizeof record, stage, value);
  UPDTWriteStatusFile(szPath, record, 1);
}

void UPDTSetProgress(char stage, int value) { UPDTSetProgressFile(SZF_UPDATE_PROGRESS, stage, value); }

int UPDTWriteStatusFile(const char *szPath, const char *szText, int wait) {
  if (szPath == nullptr || szText == nullptr) return -1;
  // Reused in place when it is the updater's own file; anything another user put at the name in "/tmp"
  // (a link, a FIFO, a file whose lock they could hold or whose record they could rewrite) is replaced.
  UniqueFd fd(KLIBCSharedFileOpenWrite(szPath, kStatusFileMode));
  if (!fd) return -1;

  bool locked = false;
  for (int tries = 0; tries < kLockTries && !locked; ++tries) {
    locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked) {
      if (wait == 0) return -2;
      usleep(kLockRetrySleepUs);
    }
  }
  if (!locked) return -2;
  // Readers take a shared lock and read the record from offset 0; it is never truncated, so the
  // six trailing spaces cover what is left of a longer old record.
  bool written = lseek(fd.get(), 0, SEEK_SET) == 0 && KLIBIWriteAll(fd.get(), szText, std::strlen(szText)) >= 0;
  flock(fd.get(), LOCK_UN);
  return written ? 0 : -3;
}

int UPDTSetExtraMessageIn(const char *szPath, const char *szSentence) {
  return KLIBCFileSetKeyValue(szPath, SZK_EXTRA_MESSAGE, szSentence, SZF_UPDATE_MESSAGE_FORMAT);
}

int UPDTSetExtraMessage(const char *szSentence) { return UPDTSetExtraMessageIn(SZF_UPDATE_MESSAGE, szSentence); }
