// Scenario tests that call product operations inside a simulated appliance run their own program
// there (the build tree is visible inside at the same path), selected by an environment variable
// that a static initializer checks before any test starts.
#pragma once

#include <unistd.h>

#include <string>

// Absolute path of the running test program.
inline std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}
