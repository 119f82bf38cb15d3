// Every progress record a program writes, seen from outside through strace: the program runs under
// kProgressTrace (a shell command prefix) in a run that keeps /tmp, and ProgressRecords reads them back.
#pragma once

#include <sstream>
#include <string>

#include "zmxsim_fixture.h"

inline constexpr char kProgressTrace[] = "strace -f -qq -y -e trace=write -s 32 -o /tmp/progress.trace";

// The records ("P:60", "C:-26") in the order written, from strace's lines
// `write(3</tmp/update.progress>, "P:60:      ", 11) = 11`.
inline std::string ProgressRecords(const zmxsim_test::Appliance &app) {
  std::string records;
  std::istringstream in(app.KeptFile("/tmp/progress.trace").value_or(""));
  const std::string mark = "</tmp/update.progress>, \"";
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    std::string record = line.substr(at + mark.size());
    size_t second = record.find(':', record.find(':') + 1);
    records += (records.empty() ? "" : ",") + record.substr(0, second);
  }
  return records;
}
