// Runs an outside program without a shell and waits for it.
#pragma once

#include <string>
#include <vector>

namespace mkpatch {

// argv[0] is the program path. stdinPath/stdoutPath, when not empty, are opened as the child's
// standard input and (created, emptied) standard output; cwd, when not empty, is its working
// directory. Returns the exit status, 128 + signal for a killed child, or -1 when it did not start.
int RunTool(const std::vector<std::string> &argv, const std::string &cwd = {}, const std::string &stdinPath = {},
            const std::string &stdoutPath = {});

// Like RunTool, returning standard output in *out.
int RunToolOutput(const std::vector<std::string> &argv, const std::string &cwd, std::string *out);

}  // namespace mkpatch
