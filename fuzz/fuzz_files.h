// Scratch files for fuzz targets whose parsers read a path: one private directory per process, reused
// by every input.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A directory of this process, made on first use: in /dev/shm where there is one, so that the writers'
// fsync calls cost nothing, else in /tmp.
inline const std::string &WorkDir() {
  static const std::string dir = [] {
    std::string templ = access("/dev/shm", W_OK) == 0 ? "/dev/shm/zmx-fuzz.XXXXXX" : "/tmp/zmx-fuzz.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    static char removeAtExit[64];
    std::snprintf(removeAtExit, sizeof removeAtExit, "%s", templ.c_str());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return templ;
  }();
  return dir;
}

inline std::string PathOf(const std::string &name) { return WorkDir() + "/" + name; }

// Writes exactly size bytes to path (replacing what was there).
inline void WriteFileAt(const std::string &path, const uint8_t *data, size_t size) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

inline void WriteFileAt(const std::string &path, std::string_view text) {
  WriteFileAt(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// Writes exactly size bytes to WorkDir()/name (replacing what was there).
inline std::string WriteFile(const std::string &name, const uint8_t *data, size_t size) {
  std::string path = PathOf(name);
  WriteFileAt(path, data, size);
  return path;
}

inline std::string WriteFile(const std::string &name, const std::string &text) {
  return WriteFile(name, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// The input as a NUL-terminated string (cut at the first NUL, as C callers see it).
inline std::string AsText(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  return text.substr(0, text.find('\0'));
}

// The input cut at each NUL byte into at most count parts (the last part keeps any further NULs); a part
// that is not there is missing from the result.
inline std::vector<std::string> SplitAtNul(const uint8_t *data, size_t size, size_t count) {
  std::vector<std::string> parts;
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  while (parts.size() + 1 < count) {
    size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  parts.emplace_back(rest);
  return parts;
}

}  // namespace fuzz
