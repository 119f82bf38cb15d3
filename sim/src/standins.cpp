#include "standins.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

#include "util.h"

#ifndef ZMX_SOURCE_DIR
#define ZMX_SOURCE_DIR "."
#endif

namespace zmxsim {
namespace {

struct Stamp {
  long long size = -1;
  long long mtime_ns = -1;
};

Stamp StampOf(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {static_cast<long long>(st.st_size), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

std::string ListPath() {
  const char *env = getenv("ZMXSIM_INSTALL_LIST");  // another list, for tests of the install rule
  if (env && *env) return env;
  std::string beside = SelfDir() + "/install.list";
  if (PathExists(beside)) return beside;
  return std::string(ZMX_SOURCE_DIR) + "/sim/standins/install.list";
}

// Where a sandbox path lands in the upper layer. Its parent is resolved through the host root first: on a
// merged-/usr host "/sbin" is a link to "usr/sbin", and a real "sbin" directory in the upper layer would
// hide every other program there.
std::string UpperPath(const std::string &dir, const std::string &target) {
  std::string parent = target.substr(0, target.rfind('/'));
  std::string name = target.substr(target.rfind('/') + 1);
  char real[4096];
  if (!parent.empty() && realpath(parent.c_str(), real)) parent = real;
  if (parent == "/") parent.clear();
  return dir + "/upper" + parent + "/" + name;
}

}  // namespace

// DIR/standins.state remembers, per installed path, the size and mtime of the copy we made. A copy whose
// stamp still matches is ours and is refreshed when the built program differs; anything else at that path
// was put there (or removed) by the appliance and stays as it is.
void InstallStandins(const std::string &dir) {
  std::string list;
  if (!ReadFile(ListPath(), &list)) return;
  std::string state_path = dir + "/standins.state";
  std::string state_text;
  std::map<std::string, Stamp> state;
  if (ReadFile(state_path, &state_text)) {
    size_t pos = 0;
    while (pos < state_text.size()) {
      size_t nl = state_text.find('\n', pos);
      auto w = SplitWords(state_text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      pos = nl == std::string::npos ? state_text.size() : nl + 1;
      if (w.size() == 3) state[w[0]] = {atoll(w[1].c_str()), atoll(w[2].c_str())};
    }
  }
  std::string bin = SelfDir();
  bool changed = false;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t nl = list.find('\n', pos);
    std::string line = list.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? list.size() : nl + 1;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    auto w = SplitWords(line);
    if (w.size() != 2 || w[0].empty() || w[0][0] != '/') continue;
    const std::string &target = w[0];
    std::string src = bin + "/" + w[1];
    Stamp src_stamp = StampOf(src);
    if (src_stamp.size < 0) continue;
    std::string dst = UpperPath(dir, target);
    Stamp dst_stamp = StampOf(dst);
    auto it = state.find(target);
    if (it != state.end()) {
      bool ours = dst_stamp.size == it->second.size && dst_stamp.mtime_ns == it->second.mtime_ns;
      if (!ours) continue;
      // Ours and not older than the built program: nothing to do.
      if (dst_stamp.size == src_stamp.size && dst_stamp.mtime_ns >= src_stamp.mtime_ns) continue;
    } else if (PathExists(dst)) {
      continue;  // the appliance's own file
    }
    std::string parent = dst.substr(0, dst.rfind('/'));
    if (!MkdirP(parent) || !CopyFile(src, dst, 0755)) {
      Error("cannot install stand-in %s as %s", w[1].c_str(), target.c_str());
      continue;
    }
    state[target] = StampOf(dst);
    changed = true;
  }
  if (!changed) return;
  std::string out;
  for (const auto &[path, st] : state) out += Format("%s %lld %lld\n", path.c_str(), st.size, st.mtime_ns);
  WriteFile(state_path, out);
}

}  // namespace zmxsim
