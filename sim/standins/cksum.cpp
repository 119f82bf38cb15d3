// /usr/bin/cksum in the appliance: the checksum tool's own code and output, plus the plan
// faults/cksum, whose lines "PATH COUNT" make the tool disagree (print a wrong CRC) for the first
// COUNT files it is asked about under PATH (a directory or a file; the file's real path is matched
// on whole path components). Each wrong answer is recorded in records/cksum-faults.log.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cksum_crc.h"
#include "standin.h"

namespace {

struct Disagreement {
  std::string prefix;
  long count;
};

std::vector<Disagreement> ReadPlan() {
  std::vector<Disagreement> plan;
  for (const auto &line : standin::PlanLines("cksum")) {
    std::size_t sp = line.find_last_of(" \t");
    long count = 0;
    if (sp == std::string::npos || !standin::ParseLong(line.substr(sp + 1), &count) || count < 0)
      standin::Die("cksum", "faults/cksum: expected \"PATH COUNT\", got: " + line);
    std::string prefix = line.substr(0, line.find_last_not_of(" \t", sp) + 1);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    plan.push_back({prefix, count});
  }
  return plan;
}

bool Under(const std::string &path, const std::string &prefix) {
  if (prefix == "/") return true;
  return path.rfind(prefix, 0) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// True when this answer must be wrong; counts it against the first matching plan line.
bool Disagrees(const std::vector<Disagreement> &plan, const char *name) {
  if (plan.empty()) return false;
  char real[PATH_MAX];
  if (!::realpath(name, real)) return false;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (!Under(real, plan[i].prefix)) continue;
    if (standin::Count("cksum." + std::to_string(i)) >= plan[i].count) return false;
    standin::Record("cksum-faults", {real});
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  standin::Begin("cksum", argc, argv);
  auto plan = ReadPlan();
  return CksumCommand(
      argc, argv,
      [](const char *name, CksumResult *result, void *context) {
        if (Disagrees(*static_cast<const std::vector<Disagreement> *>(context), name)) result->crc = ~result->crc;
      },
      &plan);
}
