/*
 * Makes a target tree match a source tree, rewriting only entries whose metadata differs or that
 * always_copy names. SyncTree makes the root if needed, then Sync recurses. At each level, Sync
 * first removes target entries that are missing from the source, then handles each source entry by
 * kind and sets owner, mode and times after the contents. Regular files go through SyncFile: large
 * files of the same size are mended in place block by block, using DataRanges so holes are
 * skipped. Any other file is written whole under a temporary name and renamed over the target. The
 * first failure ends the walk and leaves its reason in *error.
 */
#include "vet_restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "corelib/raii.h"
#include "util.h"

namespace zmxsim::vet {
namespace {

// Block size for comparing and copying; MendInPlace aligns its blocks to multiples of it.
constexpr size_t kChunk = 256 * 1024;
// 1 MiB; smaller files are always rewritten whole.
constexpr off_t kInPlaceMin = 1 << 20;  // files from this size are mended in place

// Always returns false, so callers can write return Fail(...). It reads errno, so it must run
// right after the call that failed.
bool Fail(std::string *error, const std::string &what) {
  *error = what + ": " + strerror(errno);
  return false;
}

// st_mode is compared whole, so a change of kind or permission bits counts as a difference, as do
// owner, size and mtime. atime and the inode are not compared.
bool SameMeta(const struct stat &a, const struct stat &b) {
  return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened yields no names, so Sync treats it as empty.
  UniqueDir d(opendir(dir.c_str()));
  if (!d) return names;
  while (dirent *e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  return names;
}

bool ReadFull(int fd, char *buf, size_t size, off_t off) {
  while (size > 0) {
    ssize_t n = pread(fd, buf, size, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // At end of file the rest of the buffer is zero-filled, so the part of a range past a file's
    // end compares as zeros.
    if (n == 0) {
      memset(buf, 0, size);
      return true;
    }
    buf += n;
    size -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

bool WriteFull(int fd, const char *buf, size_t size, off_t off) {
  while (size > 0) {
    ssize_t n = pwrite(fd, buf, size, off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin.
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

// Where a file holds data: [start, end) ranges, from SEEK_DATA and SEEK_HOLE.
std::vector<std::pair<off_t, off_t>> DataRanges(int fd, off_t size) {
  std::vector<std::pair<off_t, off_t>> ranges;
  for (off_t pos = 0; pos < size;) {
    // SEEK_DATA fails past the last data, which ends the list. A failing SEEK_HOLE makes the rest,
    // up to size, count as data.
    off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    ranges.emplace_back(data, hole);
    pos = hole;
  }
  return ranges;
}

// Copies into `to` the blocks of `from` that differ, where either file holds data.
bool MendInPlace(int from, int to, off_t size) {
  std::vector<char> a(kChunk), b(kChunk);
  // Both files' data ranges are walked. Where the target holds data over a hole in the source, the
  // source reads as zeros and those zeros are written. Overlapping ranges are compared again but
  // already match by then.
  auto ranges = DataRanges(from, size);
  auto more = DataRanges(to, size);
  ranges.insert(ranges.end(), more.begin(), more.end());
  for (const auto &[start, end] : ranges) {
    // Blocks are aligned down to kChunk: data starting at 300 KiB is compared from 256 KiB.
    for (off_t off = start - start % static_cast<off_t>(kChunk); off < end; off += static_cast<off_t>(kChunk)) {
      // The last block is cut short at size.
      size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunk), size - off));
      if (!ReadFull(from, a.data(), n, off) || !ReadFull(to, b.data(), n, off)) return false;
      if (memcmp(a.data(), b.data(), n) != 0 && !WriteFull(to, a.data(), n, off)) return false;
    }
  }
  return true;
}

// A whole new copy under a temporary name, renamed over `to`; holes stay holes.
bool CopyWhole(int from, const struct stat &st, const std::string &to) {
  // The temporary file sits in the same directory, so rename replaces the target within one file
  // system.
  std::string tmp = to + ".zmxsim-vet-XXXXXX";
  UniqueFd out(mkostemp(tmp.data(), O_CLOEXEC));
  if (!out) return false;
  std::vector<char> buf(kChunk);
  // Setting the full size first leaves every unwritten range as a hole and the length exact, even
  // when the file ends in a hole.
  bool ok = ftruncate(out.get(), st.st_size) == 0;
  for (const auto &[start, end] : DataRanges(from, st.st_size)) {
    for (off_t off = start; ok && off < end; off += static_cast<off_t>(kChunk)) {
      size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunk), end - off));
      ok = ReadFull(from, buf.data(), n, off) && WriteFull(out.get(), buf.data(), n, off);
    }
  }
  timespec times[2] = {st.st_atim, st.st_mtim};
  // Owner is set before mode because chown can clear set-id bits, and times last so the writes do
  // not move them. The close result is checked before rename puts the file in place.
  ok = ok && fchown(out.get(), st.st_uid, st.st_gid) == 0 && fchmod(out.get(), st.st_mode & 07777) == 0 &&
       futimens(out.get(), times) == 0 && out.close() == 0 && rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool SyncFile(const std::string &from, const struct stat &st, const std::string &to, const struct stat *now,
              std::string *error) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return Fail(error, "cannot read " + from);
  // The in-place path needs a regular file of the same size, from kInPlaceMin up: a 4 MiB disk
  // image with a few changed blocks gets only those blocks written.
  if (now && S_ISREG(now->st_mode) && now->st_size == st.st_size && st.st_size >= kInPlaceMin) {
    UniqueFd out(open(to.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (!out || !MendInPlace(in.get(), out.get(), st.st_size) || fchown(out.get(), st.st_uid, st.st_gid) != 0 ||
        fchmod(out.get(), st.st_mode & 07777) != 0 || futimens(out.get(), times) != 0)
      return Fail(error, "cannot mend " + to);
    return true;
  }
  // A directory standing where the file must go is removed first, because rename cannot put a file
  // over a directory.
  if (now && S_ISDIR(now->st_mode) && !RemoveTree(to)) return Fail(error, "cannot remove " + to);
  return CopyWhole(in.get(), st, to) || Fail(error, "cannot copy " + from + " to " + to);
}

bool Sync(const std::string &from, const std::string &to, const std::string &rel,
          const std::function<bool(const std::string &)> &always_copy, std::string *error) {
  auto source = Names(from);
  // Entries missing from the source are removed before anything is copied.
  for (const auto &name : Names(to)) {
    if (std::find(source.begin(), source.end(), name) == source.end() && !RemoveTree(to + "/" + name))
      return Fail(error, "cannot remove " + to + "/" + name);
  }
  for (const auto &name : source) {
    std::string f = from + "/" + name, t = to + "/" + name, r = rel.empty() ? name : rel + "/" + name;
    struct stat st, now;
    if (lstat(f.c_str(), &st) != 0) return Fail(error, "cannot read " + f);
    bool exists = lstat(t.c_str(), &now) == 0;
    if (S_ISDIR(st.st_mode)) {
      // A non-directory standing where the directory must go is unlinked first, then the directory
      // is made.
      if (exists && !S_ISDIR(now.st_mode) && unlink(t.c_str()) != 0) return Fail(error, "cannot remove " + t);
      if ((!exists || !S_ISDIR(now.st_mode)) && mkdir(t.c_str(), st.st_mode & 07777) != 0)
        return Fail(error, "cannot make " + t);
      // Attributes are set after the recursion, because writing inside the directory moves its
      // modification time.
      if (!Sync(f, t, r, always_copy, error)) return false;
      timespec times[2] = {st.st_atim, st.st_mtim};
      if (lchown(t.c_str(), st.st_uid, st.st_gid) != 0 || chmod(t.c_str(), st.st_mode & 07777) != 0 ||
          utimensat(AT_FDCWD, t.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(error, "cannot set the attributes of " + t);
      continue;
    }
    // Unchanged metadata skips the entry unless always_copy asks for its relative path, such as
    // a/b for entry b inside a.
    if (exists && SameMeta(st, now) && !always_copy(r)) continue;
    if (S_ISREG(st.st_mode)) {
      if (!SyncFile(f, st, t, exists ? &now : nullptr, error)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      // The buffer is one byte longer than st_size because readlink writes no terminator; the
      // string is then cut to the length readlink returned.
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = readlink(f.c_str(), target.data(), target.size());
      if (n < 0) return Fail(error, "cannot read the link " + f);
      target.resize(static_cast<size_t>(n));
      timespec times[2] = {st.st_atim, st.st_mtim};
      // An existing entry is removed first because symlink fails on an existing path. Links get
      // their owner and times but no mode.
      if ((exists && !RemoveTree(t)) || symlink(target.c_str(), t.c_str()) != 0 ||
          lchown(t.c_str(), st.st_uid, st.st_gid) != 0 || utimensat(AT_FDCWD, t.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(error, "cannot copy the link " + f);
    } else {
      // Device nodes, FIFOs and sockets are not part of an appliance folder.
      *error = f + " is neither a directory, a file nor a link";
      return false;
    }
  }
  return true;
}

}  // namespace

bool SyncTree(const std::string &from, const std::string &to, const std::function<bool(const std::string &)> &always_copy,
              std::string *error) {
  struct stat st;
  // The root is made with mode 0755 only when nothing exists at to.
  if (lstat(to.c_str(), &st) != 0 && mkdir(to.c_str(), 0755) != 0) return Fail(error, "cannot make " + to);
  return Sync(from, to, "", always_copy, error);
}

}  // namespace zmxsim::vet
