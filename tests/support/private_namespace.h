// Entering a private mount namespace whose fixed paths are the process's own: programs bound over fixed
// paths, fresh tmpfs directories and overlays over existing trees. Free of the test framework, so that
// fuzz targets share it with the unit tests.
#pragma once

#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct PrivateBind {
  std::string source;  // file of this machine, bound over target
  std::string target;  // fixed path the product code opens
};

// Call once per process, before any thread starts. /tmp and each of freshDirs become empty tmpfs
// mounts; each of writableDirs (existing directories such as /usr) gets an overlay whose upper layer
// lives in the private /tmp, so fixed paths below it can be created without touching the host.
// Empty result on success, else the reason.
inline std::string EnterPrivateMounts(const std::vector<PrivateBind> &binds,
                                      const std::vector<std::string> &freshDirs = {},
                                      const std::vector<std::string> &writableDirs = {}) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "needs root for a private mount namespace";
  std::vector<std::string> dirs = freshDirs;
  dirs.push_back("/tmp");
  // The checkout may itself live under one of those trees (a CI clone in /tmp): keep it reachable by
  // binding it back into the fresh tmpfs.
  std::vector<std::pair<std::string, int>> keep;
  for (const char *tree : {ZMX_SOURCE_DIR, ZMX_BUILD_DIR}) {
    int fd = open(tree, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) keep.emplace_back(tree, fd);
  }
  for (const std::string &dir : dirs)
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256m") != 0) return "cannot mount a private " + dir;
  for (const auto &[tree, fd] : keep) {
    std::error_code ec;
    bool hidden = !std::filesystem::exists(tree, ec);
    if (hidden) std::filesystem::create_directories(tree, ec);
    std::string source = "/proc/self/fd/" + std::to_string(fd);
    bool bound = !hidden || mount(source.c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    close(fd);
    if (!bound) return "cannot keep " + tree + " visible";
  }
  for (std::size_t i = 0; i < writableDirs.size(); ++i) {
    std::string layer = "/tmp/.private-overlay-" + std::to_string(i);
    std::error_code ec;
    std::filesystem::create_directories(layer + "/upper", ec);
    std::filesystem::create_directories(layer + "/work", ec);
    std::string options =
        "lowerdir=" + writableDirs[i] + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    if (mount("overlay", writableDirs[i].c_str(), "overlay", 0, options.c_str()) != 0)
      return "cannot overlay " + writableDirs[i];
  }
  for (const PrivateBind &b : binds) {
    if (access(b.source.c_str(), X_OK) != 0) return b.source + " is not built";
    if (mount(b.source.c_str(), b.target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "cannot bind " + b.source + " over " + b.target;
  }
  return "";
}

