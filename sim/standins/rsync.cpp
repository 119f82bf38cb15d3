// /usr/bin/rsync as the cluster peer's rsync service sees it: "rsync [OPTIONS] SOURCE...
// [USER@]HOST::zarnha_root" copies each source to the peer, whose files are kept under
// records/peer/ (with -R the source's full path is kept, as rsync's --relative does). HOST must be
// the peer's replication address (faults/zarnha remote_drbdip). Other uses of rsync are not provided.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cluster.h"
#include "standin.h"

namespace {

bool CopyFile(const std::string &from, const std::string &to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(from, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return false;
  std::string dir = to.substr(0, to.rfind('/'));
  return standin::MakeDirs(dir) && standin::WriteFileAtomic(to, data) && ::chmod(to.c_str(), st.st_mode & 07777) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  standin::Begin("rsync", argc, argv);
  bool relative = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) continue;  // --port, --password-file: nothing to simulate
    if (a[0] == '-') {
      if (a.find('R') != std::string::npos) relative = true;
      continue;
    }
    paths.push_back(a);
  }
  if (paths.size() < 2) standin::Die("rsync", "expected SOURCE... HOST::MODULE");
  std::string dest = paths.back();
  paths.pop_back();
  std::size_t mod = dest.find("::");
  if (mod == std::string::npos) standin::Die("rsync", "only the cluster peer's rsync service is simulated: " + dest);
  std::string host = dest.substr(0, mod);
  host = host.substr(host.find('@') + 1);  // without USER@ (npos + 1 is 0)
  std::string module = dest.substr(mod + 2);
  auto view = standin::ReadClusterView();
  if (host != view.remoteDrbdIp) {
    std::fprintf(stderr, "rsync: failed to connect to %s: Connection refused (111)\n", host.c_str());
    return 10;
  }
  if (module != "zarnha_root") {
    std::fprintf(stderr, "@ERROR: Unknown module '%s'\n", module.c_str());
    return 5;
  }
  std::string peerRoot = standin::Path("/.zmxsim/records/peer");
  int status = 0;
  for (const auto &src : paths) {
    std::string local = src[0] == '/' ? standin::Path(src) : src;
    std::string target = relative && src[0] == '/' ? peerRoot + src : peerRoot + "/" + standin::Basename(src);
    if (!CopyFile(local, target)) {
      std::fprintf(stderr, "rsync: send_files failed to open \"%s\": No such file or directory (2)\n", src.c_str());
      status = 23;
      continue;
    }
    standin::Record("peer", {"rsync", src, target.substr(peerRoot.size())});
  }
  return status;
}
