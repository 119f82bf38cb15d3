// /usr/zarn/bin/zarnpkg "version" PACKAGE: exit status 0 and the version when the package is
// installed ("/var/packages/PACKAGE/INFO" exists), 1 otherwise.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "standin.h"

int main(int argc, char **argv) {
  standin::Begin("zarnpkg", argc, argv);
  if (argc != 3 || std::string(argv[1]) != "version") standin::Die("zarnpkg", "only \"zarnpkg version PACKAGE\" is simulated");
  std::string id = argv[2];
  // Names that are empty, contain '/', or are . or .. are refused, so the INFO path stays one
  // level under /var/packages.
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
    std::fprintf(stderr, "zarnpkg: invalid package name\n");
    return 1;
  }
  std::string info = standin::Path("/var/packages/" + id + "/INFO");
  struct stat st;
  // A directory named INFO also counts as not installed.
  if (::stat(info.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "zarnpkg: %s is not installed\n", id.c_str());
    return 1;
  }
  std::ifstream in(info);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("version=", 0) == 0) {
      std::string v = line.substr(8);
      // Surrounding quotes are dropped, so version="1.2" prints 1.2; without a version= line
      // nothing is printed and the status is still 0.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      std::printf("%s\n", v.c_str());
      break;
    }
  }
  return 0;
}
