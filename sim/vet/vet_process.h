// Starting the simulator's commands from the vet's worker threads.
#pragma once

#include <string>
#include <vector>

namespace zmxsim::vet {

inline constexpr int kTimedOut = 124;

// Runs argv (no shell) with standard input from /dev/null and standard output and error into log (created or
// truncated; "" discards them), with no signal blocked. After timeout_s seconds (0: none) it gets SIGTERM,
// 10 s later SIGKILL.
// Returns the exit status, 128+N after signal N, kTimedOut once the time limit passed, or -1 when it
// could not start.
[[nodiscard]] int Spawn(const std::vector<std::string> &argv, const std::string &log, int timeout_s = 0);

// As Spawn, with the output returned in *output instead of a file.
[[nodiscard]] int SpawnCapture(const std::vector<std::string> &argv, std::string *output, int timeout_s = 0);

// Asks every child that Spawn started and that still runs to stop (SIGTERM), and starts none after it (Spawn
// then returns -1): for an interrupted vet.
void StopAllChildren();

// The argv as one shell line, each word quoted where it needs to be.
std::string ShellLine(const std::vector<std::string> &argv);

}  // namespace zmxsim::vet
