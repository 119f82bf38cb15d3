// A directory tree read whole, for comparing what a run left with a copy taken before it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zmxsim {

// Relative path -> what is there: FileDigest of a regular file, "l" and the target of a symbolic link,
// "d" for a directory, "?" for anything else. Links are not followed. A root that is a regular file
// gives one entry named "". Empty when root does not exist or cannot be read.
using FileTree = std::map<std::string, std::string>;
FileTree ReadTree(const std::string &root);

// "f", the CRC-32 and the length of a regular file's content: equal digests, equal content (up to a
// CRC collision, which no accident of an update makes). "?" when it cannot be read.
std::string FileDigest(const std::string &path);
// The same digest of data held in memory.
std::string DataDigest(std::string_view data);

struct TreeDifference {
  std::vector<std::string> missing;  // in before, not now (a missing directory stands for what it held)
  std::vector<std::string> changed;  // in both, different
};
TreeDifference CompareTrees(const FileTree &before, const FileTree &now);

// A path as one blank-free word of a report line ("." for the root itself): blanks, control characters, ',', ';', '\' and bytes
// above 0x7E as \xHH.
std::string ReportWord(const std::string &path);

}  // namespace zmxsim
