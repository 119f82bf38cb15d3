/*
 * Wraps POSIX calls into the launcher's file, process and text helpers. Every writer goes through
 * WriteAll, which loops until all bytes are out. CopyFile fills a temporary beside the target and
 * renames it over the target only after a full copy. RunProgram forks and execs a child with
 * optional pipes for its input and combined output, writes all input before reading output, then
 * reaps the child. ParseSize builds on ParseUint.
 */
#include "util.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corelib/raii.h"

namespace zmxsim {

void Error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  // Longer messages are cut at 1023 characters; vsnprintf still terminates the buffer.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // Always one line: messages of tools quoted in it may span several.
  for (char *p = buf; *p; ++p) {
    if (*p == '\n') *p = ' ';
  }
  fprintf(stderr, "zmxsim: %s\n", buf);
}

std::string Format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[4096];
  // Output past 4095 characters is cut off without notice.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

bool ReadFile(const std::string &path, std::string *out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out->clear();
  struct stat st;
  // Reserving a regular file's size avoids regrowth; pipes and devices get no reservation and are
  // read until end of file.
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) out->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so the loop cannot spin without progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFile(const std::string &path, const std::string &data, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return false;
  if (!WriteAll(fd.get(), data.data(), data.size())) return false;
  // A write error may only show at close, so its result decides success; a partial file stays
  // behind.
  return fd.close() == 0;
}

bool MkdirP(const std::string &path, mode_t mode) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each pass takes the prefix up to the next slash after pos, so "a/b/c" tries "a", "a/b", then
    // "a/b/c".
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  // An existing non-directory also gives EEXIST, so this final check is what rejects it.
  return IsDir(path);
}

static int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

bool RemoveTree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  // FTW_DEPTH removes children before their directory, FTW_PHYS unlinks symbolic links instead of
  // following them, and FTW_MOUNT stays on one file system.
  return nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

bool CopyFd(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, buf, static_cast<size_t>(n))) return false;
  }
}

bool CopyFile(const std::string &from, const std::string &to, mode_t mode) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  std::string tmp = to + ".zmxsim-new";
  UniqueFd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return false;
  if (!CopyFd(in.get(), out.get())) {
    unlink(tmp.c_str());
    return false;
  }
  // open applies mode only when it creates the file and after the umask, so fchmod sets it
  // exactly.
  if (fchmod(out.get(), mode) != 0 || out.close() != 0 || rename(tmp.c_str(), to.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool PathExists(const std::string &path) {
  struct stat st;
  // lstat, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int RunProgram(const std::vector<std::string> &argv, std::string *output, const std::string *input) {
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  // Both pipes are close-on-exec; dup2 makes copies without that flag, so only descriptors 0, 1
  // and 2 reach the program.
  if (output && pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  if (input && pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (output) {
      dup2(out_pipe[1], 1);
      dup2(out_pipe[1], 2);
    }
    if (input) dup2(in_pipe[0], 0);
    execvp(args[0], args.data());
    // Said where the caller collects the output. The parent may have threads: no locale or locks here.
    const char *what = strerrordesc_np(errno);
    if (!what) what = "unknown error";
    for (const char *piece : std::initializer_list<const char *>{"zmxsim: cannot run ", args[0], ": ", what, "\n"}) {
      if (write(2, piece, strlen(piece)) < 0) break;
    }
    // 127 is the shell's status for a command that cannot be run; _exit skips exit handlers and
    // the stdio buffers copied from the parent.
    _exit(127);
  }
  if (input) {
    close(in_pipe[0]);
    WriteAll(in_pipe[1], input->data(), input->size());
    // Closing the write end gives the child end of file on its standard input.
    close(in_pipe[1]);
  }
  if (output) {
    // The parent must drop its copy of the write end, or read would never see end of file.
    close(out_pipe[1]);
    output->clear();
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
    close(out_pipe[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Example: a child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ParseUint(const std::string &text, uint64_t *value) {
  // The leading-digit check rejects signs and spaces that strtoull accepts, so "-1" fails instead
  // of wrapping.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool ParseSize(const std::string &text, uint64_t *bytes) {
  if (text.empty()) return false;
  uint64_t mult = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'k':
    case 'K':
      mult = 1ULL << 10;
      break;
    case 'm':
    case 'M':
      mult = 1ULL << 20;
      break;
    case 'g':
    case 'G':
      mult = 1ULL << 30;
      break;
    default:
      break;
  }
  if (mult != 1) digits.pop_back();
  uint64_t v = 0;
  // Overflow is checked before multiplying: "64M" gives 64 × 1048576 = 67108864; a lone "K" leaves
  // empty digits and fails.
  if (!ParseUint(digits, &v) || v > UINT64_MAX / mult) return false;
  *bytes = v * mult;
  return true;
}

std::vector<std::string> SplitWords(const std::string &line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) ++i;
    // Runs of blanks give no empty words; blank input gives none.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::vector<std::string> SplitOn(const std::string &text, char separator) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(separator, pos);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(pos, end - pos));
    // Example: "a,,b," gives "a", "", "b"; empty text gives no pieces.
    pos = end + 1;
  }
  return pieces;
}

std::string Trim(const std::string &text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

std::string SelfDir() {
  char buf[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back for the terminator.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string path(buf);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string SelfExe() { return "/proc/self/exe"; }

}  // namespace zmxsim
