// Checking a directory against its checksum file, and the four-byte sample of a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "corelib/cksum.h"
#include "corelib/error.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"
#include "corelib/strutil.h"

static constexpr const char kLogUnit[] = "lib/cksum/cksum_check_dir";

namespace {

// Fixed samples of files that have no content to read.
constexpr int kBlockDeviceOffset = 117, kBlockDeviceSum = 2552;
constexpr int kCharDeviceOffset = 130, kCharDeviceSum = 1814;
constexpr int kFifoOffset = 51, kFifoSum = 1824;
// Used for any other file of size zero, with offset 0.
constexpr int kEmptySum = 2767;
// Four sampled bytes sum to at most 4 * 255 = 1020.
constexpr int kSampleBytes = 4;
// Bounds the list file's path and each entry's path; a longer one fails its formatting, and the
// check fails with it.
constexpr std::size_t kPathMax = 256;
// Eighteen digits stay below the long long limit of about 9.2e18, so ParseCount cannot overflow on
// a trailer number.
constexpr int kTrailerNumberMax = 18;  // totals of 32-bit values fit easily

enum class LineRead { kLine, kEnd, kBad };

// Reads one line without its newline. Lines longer than CKSUM_LINE_MAX and lines holding a NUL byte
// are bad: neither can come from a well-formed checksum file.
LineRead ReadLine(std::FILE *f, char (&line)[CKSUM_LINE_MAX + 1]) {
  // kEnd comes only when nothing is left before the first character; a last line without a newline
  // still comes back as kLine.
  int c = std::getc(f);
  if (c == EOF) return LineRead::kEnd;
  std::size_t n = 0;
  for (; c != EOF && c != '\n'; c = std::getc(f)) {
    // A line of exactly CKSUM_LINE_MAX characters passes, since its newline ends the loop before
    // this test; one character more is bad.
    if (c == '\0' || n == CKSUM_LINE_MAX) return LineRead::kBad;
    line[n++] = static_cast<char>(c);
  }
  line[n] = '\0';
  return std::ferror(f) ? LineRead::kBad : LineRead::kLine;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Next field of at most max characters; false when there is none or it is longer.
bool NextField(const char *&p, std::size_t max, std::string_view &field) {
  while (IsBlank(*p)) ++p;
  const char *start = p;
  while (*p != '\0' && !IsBlank(*p)) ++p;
  field = std::string_view(start, static_cast<std::size_t>(p - start));
  // An empty field means the line has ended, so a missing field is refused the same as an overlong
  // one.
  return !field.empty() && field.size() <= max;
}

// A plain unsigned decimal of at most maxDigits digits.
bool ParseCount(std::string_view field, int maxDigits, long long &value) {
  if (field.empty() || field.size() > static_cast<std::size_t>(maxDigits)) return false;
  long long v = 0;
  for (char c : field) {
    // A sign, a space or any other character refuses the whole field.
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

// A name must stay inside the directory even before links are resolved.
bool NameStaysInside(std::string_view name) {
  // name is never empty here, because NextField refuses empty fields.
  if (name.front() == '/') return false;
  std::size_t pos = 0;
  // Using <= also checks the empty part after a trailing '/'. "a/../b" is refused at its second
  // part, while "a..b" is kept.
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  return true;
}

bool ResolvedInside(const char *resolvedDir, const char *resolvedPath) {
  std::size_t n = std::strlen(resolvedDir);
  // A plain prefix match would let "/data2/x" pass for "/data". The '/' test below rules that out,
  // and needing a character after the '/' refuses the directory itself.
  if (std::strncmp(resolvedPath, resolvedDir, n) != 0) return false;
  // For "/", any resolved path other than the root itself counts as inside.
  if (n == 1) return resolvedPath[1] != '\0';  // the root directory
  return resolvedPath[n] == '/' && resolvedPath[n + 1] != '\0';
}

// Puts the checksum tool's line for path (or the stand-in line of a file without content) into a private
// scratch file, *scratch. It has no name: nothing another user puts in "/tmp" can take it, block it or
// read it, and two checks at once cannot mix their outputs.
int WriteToolOutput(const char *path, const struct stat &st, UniqueFd *scratch) {
  UniqueFd out(KLIBCSharedFileScratch(SZD_CKSUM_SCRATCH_DIR));
  if (!out) return ERR_SYSTEM_CALL;

  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode)) {
    char text[32];
    KLIBCStrFormat(text, sizeof text, "0 %ld\n", S_ISLNK(st.st_mode) ? static_cast<long>(st.st_size) : 0L);
    std::size_t len = std::strlen(text);
    if (write(out.get(), text, len) != static_cast<ssize_t>(len)) return ERR_SYSTEM_CALL;
    *scratch = std::move(out);
    return 0;
  }

  // The trailing null ends the argument list.
  std::FILE *tool = KLIBCPopen(SZF_CKSUM_TOOL, "r", "-o", "3", path, static_cast<const char *>(nullptr));
  if (tool == nullptr) return ERR_SYSTEM_CALL;
  int result = 0;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, tool)) > 0) {
    if (write(out.get(), chunk, n) != static_cast<ssize_t>(n)) {
      result = ERR_WRITE_FAILED;
      break;
    }
  }
  // The tool is always closed. A non-zero exit turns an otherwise complete copy into
  // ERR_SYSTEM_CALL.
  int status = KLIBCPclose(tool);
  if (result == 0 && status != 0) result = ERR_SYSTEM_CALL;
  // scratch is filled only on success. On failure, out closes and the nameless file goes with it.
  if (result == 0) *scratch = std::move(out);
  return result;
}

// Checks one entry line; adds its numbers to the totals.
int CheckEntry(const char *dir, const char *line, long long totals[3]) {
  const char *p = line;
  std::string_view checksum, length, name, position, sample;
  // The fields come in the order checksum, length, name, position, sample. The last two are read
  // only after the name has passed its checks.
  if (!NextField(p, CKSUM_NUMBER_FIELD_MAX, checksum) || !NextField(p, CKSUM_NUMBER_FIELD_MAX, length) ||
      !NextField(p, CKSUM_NAME_FIELD_MAX, name))
    return ERR_CKSUM_MISMATCH;

  // This runs before realpath, so a ".." part is refused even when the resolved path would land
  // inside.
  if (!NameStaysInside(name)) {
    ZLOG(LOG_ERR, "Realpath is not compatible with input path");
    return ERR_CKSUM_MISMATCH;
  }
  char path[kPathMax];
  if (!KLIBCStrFormat(path, sizeof path, "%s/%.*s", dir, static_cast<int>(name.size()), name.data()))
    return ERR_CKSUM_MISMATCH;
  char resolvedDir[PATH_MAX];
  char resolvedPath[PATH_MAX];
  // realpath follows links, so a link pointing out of dir is caught below; an entry that is
  // missing fails here.
  if (realpath(dir, resolvedDir) == nullptr || realpath(path, resolvedPath) == nullptr) {
    ZLOG_LIBERR_JOINED(LOG_ERR, "Failed to get realpath");
    return ERR_CKSUM_MISMATCH;
  }
  if (!ResolvedInside(resolvedDir, resolvedPath)) {
    ZLOG(LOG_ERR, "Realpath is not compatible with input path");
    return ERR_CKSUM_MISMATCH;
  }

  long long positionValue = 0, sampleValue = 0, lengthValue = 0;
  // position may not exceed INT_MAX, because KLIBCCksumSample takes it as an int.
  if (!NextField(p, CKSUM_NUMBER_FIELD_MAX, position) || !NextField(p, CKSUM_NUMBER_FIELD_MAX, sample) ||
      !ParseCount(position, CKSUM_NUMBER_FIELD_MAX, positionValue) || positionValue > INT_MAX ||
      !ParseCount(sample, CKSUM_NUMBER_FIELD_MAX, sampleValue) ||
      !ParseCount(length, CKSUM_NUMBER_FIELD_MAX, lengthValue))
    return ERR_CKSUM_MISMATCH;

  struct stat st {};
  if (lstat(path, &st) != 0) return ERR_STAT_FAILED;
  UniqueFd scratch;
  if (int rc = WriteToolOutput(path, st, &scratch); rc != 0) return rc;

  // The position joins its total before the sample is checked; on any later failure the caller
  // stops anyway.
  totals[1] += positionValue;
  int offset = static_cast<int>(positionValue);
  int sum = 0, size = 0;
  // KLIBCCksumSample reads the stored position as offset plus file length, so a position of 110
  // for a 100-byte file samples from byte 10.
  if (int rc = KLIBCCksumSample(path, &offset, &sum, &size); rc != 0) return rc;
  if (sampleValue != sum || lengthValue != size) return ERR_CKSUM_MISMATCH;
  totals[2] += sum;

  // The field views are not terminated, so they are copied into terminated buffers before being
  // compared as C strings.
  char checksumText[CKSUM_NUMBER_FIELD_MAX + 1];
  char lengthText[CKSUM_NUMBER_FIELD_MAX + 1];
  KLIBCStrCopy(checksumText, sizeof checksumText, checksum);
  KLIBCStrCopy(lengthText, sizeof lengthText, length);
  if (int rc = KLIBCCksumCompareOutput(scratch.get(), checksumText, lengthText); rc != 0) return rc;
  // The size counts toward the totals only after the tool's line has matched too.
  totals[0] += size;
  return 0;
}

// 0 when the trailer carries the word and the three totals.
int CheckTrailer(const char *line, const long long totals[3]) {
  // Skips the '#' that marks the trailer.
  const char *p = line + 1;
  std::string_view word;
  if (!NextField(p, sizeof SZ_CKSUM_TRAILER_WORD - 1, word) || word != SZ_CKSUM_TRAILER_WORD) return ERR_CKSUM_MISMATCH;
  // The totals are compared in the order sizes, positions, sums; anything after the third number
  // is not read.
  for (int i = 0; i < 3; ++i) {
    std::string_view field;
    long long value = 0;
    if (!NextField(p, kTrailerNumberMax, field) || !ParseCount(field, kTrailerNumberMax, value) || value != totals[i])
      return ERR_CKSUM_MISMATCH;
  }
  return 0;
}

}  // namespace

int KLIBCCksumSample(const char *path, int *offset, int *sum, int *size) {
  if (path == nullptr || offset == nullptr || sum == nullptr || size == nullptr) return ERR_BAD_PARAMETERS;
  struct stat st {};
  if (lstat(path, &st) != 0) return ERR_STAT_FAILED;

  struct Fixed {
    bool is;
    int offset, sum;
  };
  // The first matching row wins. The devices and the FIFO come before the empty-file row, so they
  // keep their own pairs.
  const Fixed fixed[] = {{S_ISBLK(st.st_mode), kBlockDeviceOffset, kBlockDeviceSum},
                         {S_ISCHR(st.st_mode), kCharDeviceOffset, kCharDeviceSum},
                         {S_ISFIFO(st.st_mode), kFifoOffset, kFifoSum},
                         {st.st_size == 0, 0, kEmptySum}};
  for (const Fixed &f : fixed) {
    if (f.is) {
      *size = 0;
      *offset = f.offset;
      *sum = f.sum;
      return 0;
    }
  }
  // Sample values are 32-bit; a longer file could never be checked again.
  if (st.st_size > INT_MAX) return ERR_CKSUM_MISMATCH;
  const int length = static_cast<int>(st.st_size);

  // A negative *offset picks a random start in 0..length-1, and length is nonzero since empty
  // files matched above. Otherwise the stored value minus the length is used: 110 for a 100-byte
  // file gives 10, and a value below the length is refused.
  long long at = *offset < 0 ? static_cast<long long>(arc4random_uniform(static_cast<uint32_t>(length)))
                             : static_cast<long long>(*offset) - length;
  if (at < 0) return ERR_CKSUM_BAD_POSITION;

  // A link is not opened: its position serves as both the offset and the sum.
  if (S_ISLNK(st.st_mode)) {
    *size = length;
    *offset = static_cast<int>(at);
    *sum = static_cast<int>(at);
    return 0;
  }

  // O_NOFOLLOW and O_NONBLOCK keep a link or FIFO found at the name now from being followed or
  // blocking the read.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return ERR_OPEN_FAILED;
  // Keep all four bytes inside the file, so a stored offset finds the same bytes again.
  if (at + 3 >= length) at = at <= 3 ? (length <= 3 ? 0 : length - 4) : at - 4;
  // Worked cases: length 10 with at 8 moves to 4 (bytes 4..7); length 5 with at 3 moves to 1;
  // length 3 gives 0 and reads those three bytes, leaving bytes[3] at 0.
  if (lseek(fd.get(), static_cast<off_t>(at), SEEK_SET) < 0) return ERR_SEEK_FAILED;
  unsigned char bytes[kSampleBytes] = {};
  const ssize_t want = length < kSampleBytes ? length : kSampleBytes;
  ssize_t got = 0;
  while (got < want) {
    ssize_t n = read(fd.get(), bytes + got, static_cast<std::size_t>(want - got));
    // Interrupted reads are retried. End of file or an error leaves got short, which gives
    // ERR_READ_FAILED.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  if (got < want) return ERR_READ_FAILED;
  *sum = bytes[0] + bytes[1] + bytes[2] + bytes[3];
  *size = length;
  *offset = static_cast<int>(at);
  return 0;
}

int KLIBCCksumCompareOutput(int scratchFd, const char *checksum, const char *length) {
  if (checksum == nullptr || length == nullptr) return ERR_CKSUM_MISMATCH;
  // A duplicate is read so that fclose leaves the caller's descriptor open. Both share one file
  // offset, so the rewind also moves the caller's.
  UniqueFd fd(scratchFd >= 0 ? dup(scratchFd) : -1);
  if (!fd || lseek(fd.get(), 0, SEEK_SET) != 0) return ERR_OPEN_FAILED;
  UniqueFile f(fdopen(fd.get(), "r"));
  if (!f) return ERR_OPEN_FAILED;
  // From here on the stream owns the duplicate and closes it.
  fd.release();
  char line[CKSUM_LINE_MAX + 1];
  // Only the first line of the tool's output is compared, and only its first two fields.
  if (ReadLine(f.get(), line) != LineRead::kLine || line[0] == '\0') return ERR_CKSUM_MISMATCH;
  const char *p = line;
  std::string_view first, second;
  if (!NextField(p, CKSUM_NUMBER_FIELD_MAX, first) || !NextField(p, CKSUM_NUMBER_FIELD_MAX, second) ||
      first != checksum || second != length)
    return ERR_CKSUM_MISMATCH;
  return 0;
}

int KLIBCCksumCheckDir(const char *dir, int needTrailer) {
  if (dir == nullptr || dir[0] == '\0') return ERR_CKSUM_NO_DIR;
  char listPath[kPathMax];
  if (!KLIBCStrFormat(listPath, sizeof listPath, "%s/%s", dir, SZ_CKSUM_FILE_NAME)) return ERR_OPEN_FAILED;
  UniqueFile list(std::fopen(listPath, "re"));
  if (!list) return ERR_OPEN_FAILED;

  long long totals[3] = {0, 0, 0};  // sizes, positions, sums
  // A list needs at least one entry to pass, with or without a trailer.
  bool entrySeen = false;
  char line[CKSUM_LINE_MAX + 1];
  for (;;) {
    LineRead read = ReadLine(list.get(), line);
    // Without needTrailer a list may simply end; with it, reaching the end before a '#' line
    // fails.
    if (read == LineRead::kEnd) return (!needTrailer && entrySeen) ? 0 : ERR_CKSUM_MISMATCH;
    // An empty line anywhere fails the check.
    if (read == LineRead::kBad || line[0] == '\0') return ERR_CKSUM_MISMATCH;
    if (line[0] == '#') {
      // The first '#' line ends the list; no lines after it are read.
      if (int rc = CheckTrailer(line, totals); rc != 0) return rc;
      return entrySeen ? 0 : ERR_CKSUM_MISMATCH;
    }
    // The first failing entry's code is returned, and later entries are not checked.
    if (int rc = CheckEntry(dir, line, totals); rc != 0) return rc;
    entrySeen = true;
  }
}

int KLIBCCksumCheckEntry(const char *dir, const char *name) {
  if (dir == nullptr || dir[0] == '\0' || name == nullptr) return ERR_BAD_PARAMETERS;
  char listPath[kPathMax];
  if (!KLIBCStrFormat(listPath, sizeof listPath, "%s/%s", dir, SZ_CKSUM_FILE_NAME)) return ERR_OPEN_FAILED;
  UniqueFile list(std::fopen(listPath, "re"));
  // A missing list is told apart from one that cannot be opened.
  if (!list) return errno == ENOENT ? ERR_FILE_NOT_EXIST : ERR_OPEN_FAILED;
  char line[CKSUM_LINE_MAX + 1];
  for (;;) {
    LineRead read = ReadLine(list.get(), line);
    if (read == LineRead::kEnd) return ERR_KEY_NOT_FOUND;
    if (read == LineRead::kBad) return ERR_CKSUM_MISMATCH;
    // The search stops at the trailer.
    if (line[0] == '#') return ERR_KEY_NOT_FOUND;
    const char *p = line;
    std::string_view checksum, length, entryName;
    // Lines that do not parse or that name another entry are skipped, so only the first line with
    // this name is checked.
    if (!NextField(p, CKSUM_NUMBER_FIELD_MAX, checksum) || !NextField(p, CKSUM_NUMBER_FIELD_MAX, length) ||
        !NextField(p, CKSUM_NAME_FIELD_MAX, entryName) || entryName != name)
      continue;
    // The totals matter only to the trailer check, so they are thrown away here.
    long long totals[3] = {0, 0, 0};
    return CheckEntry(dir, line, totals);
  }
}

int KLIBCCksumVerifyDir(const char *dir) {
  if (dir == nullptr || dir[0] == '\0') return ERR_CKSUM_NO_DIR;
  // With needTrailer 0, a list without a trailer passes when it has at least one entry.
  return KLIBCCksumCheckDir(dir, 0);
}

int ZARNBootVerifyPatch(const char *dir) {
  // Any error code collapses to -1 after logging.
  if (KLIBCCksumVerifyDir(dir) == 0) return 0;
  ZLOG_OP(LOG_ERR, ": fail to copy checksum file.");
  return -1;
}
