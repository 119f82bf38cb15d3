/*
 * Builds a flat map from relative path to a content digest by walking a tree with lstat, so links
 * are recorded and never followed. ReadTree starts the walk with the empty relative path, which is
 * the root's own key. CompareTrees and ReportWord then work only on those maps and path strings.
 */
#include "file_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cksum_crc.h"
#include "util.h"

namespace zmxsim {
namespace {

void ReadInto(const std::string &path, const std::string &rel, FileTree *tree) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  // The entry is created before the type is known, so a directory that cannot be opened still
  // stays as "d" with no children beneath it.
  std::string &entry = (*tree)[rel];
  if (S_ISREG(st.st_mode)) {
    entry = FileDigest(path);
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    // readlink does not add a terminator, so n is used as the length; when it fails (n is -1) the
    // entry is just "l".
    entry = "l" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (S_ISDIR(st.st_mode)) {
    entry = "d";
    DIR *d = opendir(path.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Children of the root get bare names and deeper ones are joined with '/', e.g. root/a/b
      // becomes "a/b".
      ReadInto(path + "/" + name, rel.empty() ? name : rel + "/" + name, tree);
    }
    closedir(d);
  } else {
    entry = "?";
  }
}

}  // namespace

namespace {

std::string Digest(const CksumResult &sum) {
  // E.g. a CRC of 0x1a2b over 5 bytes gives "f00001a2b:5".
  return Format("f%08x:%llu", sum.crc, static_cast<unsigned long long>(sum.length));
}

}  // namespace

std::string FileDigest(const std::string &path) {
  CksumResult sum;
  return CksumPath(path.c_str(), &sum) == 0 ? Digest(sum) : "?";
}

std::string DataDigest(std::string_view data) {
  return Digest({CksumUpdate(0, reinterpret_cast<const unsigned char *>(data.data()), data.size()), data.size()});
}

FileTree ReadTree(const std::string &root) {
  FileTree tree;
  ReadInto(root, "", &tree);
  return tree;
}

TreeDifference CompareTrees(const FileTree &before, const FileTree &now) {
  TreeDifference d;
  for (const auto &[path, what] : before) {
    auto it = now.find(path);
    if (it == now.end()) {
      // What a missing directory held is not listed again.
      std::string::size_type slash = path.rfind('/');
      std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      // Only the top of a vanished subtree is reported: if "a" and "a/b" are both gone, "a" is
      // listed (its parent "" remains) and "a/b" is skipped because "a" is absent; a missing root
      // (empty path) is always listed.
      if (path.empty() || now.count(parent)) d.missing.push_back(path);
    } else if (it->second != what) {
      d.changed.push_back(path);
    }
  }
  return d;
}

std::string ReportWord(const std::string &path) {
  if (path.empty()) return ".";
  std::string out;
  for (unsigned char c : path) {
    // E.g. "a b" becomes "a\x20b"; the backslash is escaped too, so the escaping cannot be
    // mistaken for a literal.
    if (c <= ' ' || c > '~' || c == ',' || c == ';' || c == '\\') {
      out += Format("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace zmxsim
