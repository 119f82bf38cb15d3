// What every stand-in program shares: where the appliance's fixed paths are, recording calls in
// /.zmxsim/records and reading the fault plans in /.zmxsim/faults.
//
// Inside the simulator these are the real paths. For tests on the host, ZMXSIM_STANDIN_ROOT names a
// directory under which every fixed path of a stand-in is taken instead (only stand-ins honour it).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// fixed (an absolute appliance path) as this stand-in must open it.
std::string Path(std::string_view fixed);

// The part after the last '/'.
std::string Basename(std::string_view path);

// Appends one line to records/<log>.log: the fields separated by tabs, with backslash, tab, newline
// and other control characters written as \\, \t, \n, \xHH. One write per line, so concurrent
// callers do not interleave.
void Record(std::string_view log, const std::vector<std::string> &fields);

// Records argv as one line and applies the exit plan faults/exit.<basename of argv[0]> ("CODE" or
// "CODE COUNT": exit with CODE, for the first COUNT calls only when COUNT is given). Does not return
// when the plan applies. Every stand-in calls this first.
void Begin(std::string_view log, int argc, char **argv);

// Lines of faults/<name> without comments ('#') and blank lines; empty when there is no plan.
std::vector<std::string> PlanLines(std::string_view name);

// faults/<name> read as KEY=VALUE lines (value taken as it is, up to the line end).
std::map<std::string, std::string> PlanKeys(std::string_view name);

// The value of key in plan, or fallback when absent.
std::string Get(const std::map<std::string, std::string> &plan, const std::string &key, std::string_view fallback);

// Returns how often key was counted before and counts this call (records/.counts/<key>, under a lock).
long Count(std::string_view key);

// Prints "zmx-<program>: message" to standard error and exits with status 70: a plan or an argument
// that a stand-in cannot follow is a mistake of the test, which must not pass unnoticed.
[[noreturn]] void Die(std::string_view program, std::string_view message);

// s without leading and trailing blanks, tabs, carriage returns and newlines.
std::string Trim(std::string_view s);

// Parses a whole decimal number (optionally signed) into *out; false on anything else.
bool ParseLong(std::string_view text, long *out);

// Writes data to path through a temporary file and a rename, so readers see all of it or nothing.
bool WriteFileAtomic(const std::string &path, std::string_view data);

// mkdir -p for a directory path.
bool MakeDirs(const std::string &path);

}  // namespace standin
