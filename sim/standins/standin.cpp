#include "standin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace standin {
namespace {

constexpr std::string_view kRecords = "/.zmxsim/records";
constexpr std::string_view kFaults = "/.zmxsim/faults";

// Bytes of 0x80 and above pass unchanged because c is unsigned, while byte 0x01 becomes \x01 and a
// tab becomes \t, so a field can never split a record line or its columns.
std::string Escape(std::string_view field) {
  std::string out;
  for (unsigned char c : field) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// With ZMXSIM_STANDIN_ROOT=/tmp/r, /var/run/envmond.pid becomes /tmp/r/var/run/envmond.pid; an
// unset or empty variable leaves the path as it is.
std::string Path(std::string_view fixed) {
  const char *root = std::getenv("ZMXSIM_STANDIN_ROOT");
  if (!root || !*root) return std::string(fixed);
  return std::string(root) + std::string(fixed);
}

std::string Basename(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Creates each prefix that ends before a '/': for /a/b it tries /a, then /a/b, and skips the empty
// prefix. EEXIST is accepted, and the final stat returns false when a non-directory already holds
// the path.
bool MakeDirs(const std::string &path) {
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Failures are never fatal here: the MakeDirs result and the write's result are ignored, and a
// failed open only prints to stderr and records nothing.
void Record(std::string_view log, const std::vector<std::string> &fields) {
  std::string dir = Path(kRecords);
  MakeDirs(dir);
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '\t';
    line += Escape(fields[i]);
  }
  line += '\n';
  std::string path = dir + "/" + std::string(log) + ".log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "zmxsim stand-in: cannot record in %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  WriteAll(fd, line);
  ::close(fd);
}

std::vector<std::string> PlanLines(std::string_view name) {
  std::vector<std::string> lines;
  // A missing plan file leaves the stream failed, so the loop reads nothing and the result is
  // empty.
  std::ifstream in(Path(kFaults) + "/" + std::string(name));
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    lines.push_back(t);
  }
  return lines;
}

std::map<std::string, std::string> PlanKeys(std::string_view name) {
  std::map<std::string, std::string> keys;
  for (const auto &line : PlanLines(name)) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) Die("standin", "faults/" + std::string(name) + ": line without '=': " + line);
    // The key is trimmed and the value keeps everything after '=', so "a = 1" maps a to " 1"; a
    // repeated key keeps its last value.
    keys[Trim(std::string_view(line).substr(0, eq))] = line.substr(eq + 1);
  }
  return keys;
}

std::string Get(const std::map<std::string, std::string> &plan, const std::string &key, std::string_view fallback) {
  auto it = plan.find(key);
  return it == plan.end() ? std::string(fallback) : it->second;
}

// Returns the count from before this call: the first call on a key returns 0 and stores 1, and
// content that does not parse counts as 0.
long Count(std::string_view key) {
  std::string dir = Path(kRecords) + "/.counts";
  MakeDirs(dir);
  std::string path = dir + "/" + std::string(key);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) Die("standin", "cannot open counter " + path + ": " + std::strerror(errno));
  // The exclusive lock turns read, increment and write into one step across processes; closing the
  // descriptor releases it.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  long before = 0;
  if (n > 0) ParseLong(Trim(std::string_view(buf, static_cast<std::size_t>(n))), &before);
  std::string next = std::to_string(before + 1) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size()))
    Die("standin", "cannot update counter " + path);
  ::close(fd);
  return before;
}

void Die(std::string_view program, std::string_view message) {
  std::fprintf(stderr, "zmx-%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
               static_cast<int>(message.size()), message.data());
  std::exit(70);
}

bool ParseLong(std::string_view text, long *out) {
  // strtol skips leading blanks, so " 5" parses while "5 " and "5x" fail; out-of-range values set
  // errno and fail, and *out is left untouched on any failure.
  if (text.empty() || text.size() > 20) return false;
  std::string s(text);
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

void Begin(std::string_view log, int argc, char **argv) {
  std::vector<std::string> fields(argv, argv + argc);
  Record(log, fields);
  std::string name = Basename(argc > 0 ? argv[0] : "");
  auto plan = PlanLines("exit." + name);
  if (plan.empty()) return;
  std::string words = plan[0];
  std::size_t sp = words.find_first_of(" \t");
  long code = 0;
  long times = -1;
  if (!ParseLong(words.substr(0, sp), &code) || code < 0 || code > 255 ||
      (sp != std::string::npos && (!ParseLong(Trim(words.substr(sp)), &times) || times < 0)))
    Die(std::string(log), "faults/exit." + name + ": expected \"CODE\" or \"CODE COUNT\", got: " + words);
  // With "1 2" the first two calls see counts 0 and 1 and exit with 1, and the third sees 2 and
  // returns. Without COUNT the counter is never touched and every call exits.
  if (times >= 0 && Count("exit." + name) >= times) return;
  std::fflush(stdout);
  std::exit(static_cast<int>(code));
}

bool WriteFileAtomic(const std::string &path, std::string_view data) {
  // The pid in the temporary name keeps concurrent writers of one path apart; on any failure the
  // temporary file is removed and path keeps its old content.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace standin

// In a sanitizer build the leak checker stops every thread with ptrace when the program exits. Under
// `zmxsim run --count-actions`, `--cut-at` or `--fail-at` the stand-ins are already traced by the
// launcher, so the checker cannot attach, reports a fatal error and exits before stdout is flushed: a
// stand-in would lose its answer. It is turned off while the program is traced; untraced runs keep it.
extern "C" int __lsan_is_turned_off() {
  // A TracerPid other than 0 means a tracer is attached and turns the checker off; without that
  // line it stays on.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return 0;
}
