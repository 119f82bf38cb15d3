// A directory tree read whole, for comparing what a run left with a copy taken before it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zmxsim {

// Relative path -> what is there: "f" and the content of a regular file, "l" and the target of a
// symbolic link, "d" for a directory, "?" for anything else. Links are not followed. A root that is a
// regular file gives one entry named "". Empty when root does not exist or cannot be read.
using FileTree = std::map<std::string, std::string>;
FileTree ReadTree(const std::string &root);

struct TreeDifference {
  std::vector<std::string> missing;  // in before, not now (a missing directory stands for what it held)
  std::vector<std::string> changed;  // in both, different
};
TreeDifference CompareTrees(const FileTree &before, const FileTree &now);

// A path as one blank-free word of a report line ("." for the root itself): blanks, control characters, ',', ';', '\' and bytes
// above 0x7E as \xHH.
std::string ReportWord(const std::string &path);

}  // namespace zmxsim
