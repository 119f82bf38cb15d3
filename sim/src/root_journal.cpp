/*
 * Journals what an overlay upper directory held before each numbered action, and rebuilds that
 * directory as it stood before a chosen action. RootJournalWriter::Open must run first. Each
 * Before call then appends one tab-separated line per target on the root's own filesystem, and it
 * copies regular files into records/root. RootJournal::Load parses and checks those lines. Build
 * copies the current upper, then puts back, per path, the earliest state recorded at or after the
 * chosen action.
 */
#include "root_journal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace zmxsim {
namespace {

// Escapes tab, newline and '%' itself; example: a%b followed by a newline becomes a%25b%0A.
std::string Escaped(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += "%25";
    else if (c == '\t') out += "%09";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

// Decodes left to right: a name holding the text %09 was stored as %2509, whose %25 decodes first
// and whose 09 is copied, giving %09 back.
std::string Unescaped(const std::string &s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string code = s.substr(i, 3);
    if (code == "%25" || code == "%09" || code == "%0A") {
      out += code == "%25" ? '%' : code == "%09" ? '\t' : '\n';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool RootJournalWriter::Open(const std::string &upper, const std::string &records, std::string *error) {
  upper_.reset(open(upper.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  records_.reset(open(records.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!upper_ || !records_) {
    *error = Format("cannot open %s or %s: %s", upper.c_str(), records.c_str(), strerror(errno));
    return false;
  }
  if (mkdirat(records_.get(), "root", 0755) != 0 && errno != EEXIST) {
    *error = Format("cannot create %s/root: %s", records.c_str(), strerror(errno));
    return false;
  }
  // O_TRUNC starts a new journal on every Open.
  journal_.reset(openat(records_.get(), "root.journal", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!journal_) {
    *error = Format("cannot create %s/root.journal: %s", records.c_str(), strerror(errno));
    return false;
  }
  return true;
}

void RootJournalWriter::Before(long n, const std::vector<std::string> &targets) {
  if (!journal_) return;
  // Taken at the first call; if stat of / fails, that call records nothing and the next call tries
  // again.
  if (!root_known_) {
    struct stat st;
    if (stat("/", &st) != 0) return;
    root_dev_ = st.st_dev;
    root_known_ = true;
  }
  for (const auto &t : targets) Enter(n, t);
}

void RootJournalWriter::Enter(long n, const std::string &target) {
  if (target == "/.zmxsim" || target.rfind("/.zmxsim/", 0) == 0) return;  // the simulator's own
  const std::size_t slash = target.rfind('/');
  if (target.empty() || target[0] != '/' || slash == std::string::npos || slash + 1 == target.size()) return;
  const std::string leaf = target.substr(slash + 1);
  if (leaf == "." || leaf == ".." || leaf.ends_with(" (deleted)")) return;  // a descriptor of a removed file
  // Only paths whose folder is the root's own: the volumes, /tmp and the partitions are mounts of their own.
  char real[PATH_MAX];
  struct stat st;
  const std::string parent = slash == 0 ? "/" : target.substr(0, slash);
  if (!realpath(parent.c_str(), real) || stat(real, &st) != 0 || st.st_dev != root_dev_) return;
  // Relative to the upper: /etc/hosts becomes etc/hosts, and /x becomes x.
  std::string path = std::string(real) == "/" ? leaf : std::string(real + 1) + "/" + leaf;
  std::string kind = "absent", data;
  mode_t mode = 0;
  // A path the upper lacks stays "absent", so Build removes it.
  if (fstatat(upper_.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      kind = "file";
      // Copies are named action.counter, e.g. 4.7 for the seventh copy, made during action 4, so
      // names never repeat.
      data = Format("%ld.%ld", n, ++copies_);
      UniqueFd from(openat(upper_.get(), path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      UniqueFd to(openat(records_.get(), ("root/" + data).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!from || !to || !CopyFd(from.get(), to.get())) kind = "unreadable";
    } else if (S_ISLNK(st.st_mode)) {
      char link[PATH_MAX];
      ssize_t len = readlinkat(upper_.get(), path.c_str(), link, sizeof link);
      kind = len < 0 ? "unreadable" : "link";
      if (len >= 0) data.assign(link, static_cast<std::size_t>(len));
    } else if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) {
      kind = "whiteout";
    } else if (S_ISDIR(st.st_mode)) {
      kind = "dir";
    } else {
      kind = "unreadable";
    }
  }
  std::string line = Format("%ld\t%s\t%o\t", n, kind.c_str(), static_cast<unsigned>(mode)) + Escaped(path);
  if (!data.empty()) line += "\t" + Escaped(data);
  line += "\n";
  (void)WriteAll(journal_.get(), line.data(), line.size());
}

bool RootJournal::Load(const std::string &rundir, std::string *error) {
  rundir_ = rundir;
  entries_.clear();
  const std::string file = rundir + "/records/root.journal";
  std::string text;
  if (!PathExists(file)) return true;
  if (!ReadFile(file, &text)) {
    *error = "cannot read " + file;
    return false;
  }
  for (const auto &line : SplitOn(text, '\n')) {
    if (line.empty()) continue;
    const auto f = SplitOn(line, '\t');
    Entry e;
    if (f.size() < 4 || f.size() > 5) {
      *error = file + ": bad line: " + line;
      return false;
    }
    char *end = nullptr;
    e.action = std::strtol(f[0].c_str(), &end, 10);
    e.kind = f[1];
    e.mode = static_cast<mode_t>(std::strtoul(f[2].c_str(), nullptr, 8));
    e.path = Unescaped(f[3]);
    if (f.size() == 5) e.data = Unescaped(f[4]);
    const auto parts = SplitOn(e.path, '/');
    // Absolute paths or any ".." component would reach outside the rebuilt tree, so they are
    // refused.
    const bool outside = e.path.empty() || e.path[0] == '/' || std::find(parts.begin(), parts.end(), "..") != parts.end();
    if (*end != '\0' || e.action < 0 || outside || e.kind == "unreadable") {
      *error = file + ": " + (e.kind == "unreadable" ? "a path of the root could not be read: " : "bad line: ") + line;
      return false;
    }
    entries_.push_back(std::move(e));
  }
  return true;
}

// With entries in action order, this is the first entry at or after next_action; e.g. actions
// 1,1,3,5 and next_action 3 give 2. Zero or below gives the end, so Build puts nothing back.
std::size_t RootJournal::Key(long next_action) const {
  if (next_action <= 0) return entries_.size();
  std::size_t k = 0;
  while (k < entries_.size() && entries_[k].action < next_action) ++k;
  return k;
}

bool RootJournal::Build(long next_action, const std::string &out, bool share, std::string *error) const {
  std::string output;
  const std::string upper = rundir_ + "/upper";
  // With share, -al hard-links files instead of copying them.
  if (RunProgram({"/bin/cp", share ? "-al" : "-a", "--", upper, out}, &output) != 0) {
    *error = "cannot copy " + upper + ": " + Trim(output);
    return false;
  }
  std::vector<std::string> done;
  for (std::size_t k = Key(next_action); k < entries_.size(); ++k) {
    const Entry &e = entries_[k];
    // The first entry of a path holds its state before the earliest later change, so later entries
    // for it are skipped.
    if (std::find(done.begin(), done.end(), e.path) != done.end()) continue;  // put back by an earlier entry
    done.push_back(e.path);
    const std::string at = out + "/" + e.path;
    struct stat st;
    if (lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        // An existing directory is kept, with its content, when the entry is also a directory.
        if (e.kind == "dir") continue;  // its content is not kept
        if (!RemoveTree(at)) {
          *error = "cannot remove " + at;
          return false;
        }
      } else if (unlink(at.c_str()) != 0) {
        *error = Format("cannot remove %s: %s", at.c_str(), strerror(errno));
        return false;
      }
    }
    if (e.kind == "absent") continue;
    MkdirP(at.substr(0, at.rfind('/')));
    bool ok = true;
    if (e.kind == "file") ok = CopyFile(rundir_ + "/records/root/" + e.data, at, e.mode);
    else if (e.kind == "link") ok = symlink(e.data.c_str(), at.c_str()) == 0;
    else if (e.kind == "whiteout") ok = mknod(at.c_str(), S_IFCHR | 0000, makedev(0, 0)) == 0;
    else if (e.kind == "dir") ok = mkdir(at.c_str(), e.mode) == 0;
    if (!ok) {
      *error = Format("cannot put back %s (%s)", at.c_str(), e.kind.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace zmxsim
