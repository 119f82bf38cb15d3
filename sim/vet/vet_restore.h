// Bringing a job's copy of an appliance back to the appliance before the update, copying only what a run
// changed.
#pragma once

#include <functional>
#include <string>

namespace zmxsim::vet {

// Makes the tree `to` hold what `from` holds: entries missing in `from` are removed, directories are walked,
// a file or link whose kind, size, mode, owner or modification time differs is copied again (a large file
// of the same size only in the blocks that differ, holes kept), and so is every file for which
// always_copy(relative path) is true (files changed through a shared mapping keep their time). Returns false,
// with *error set, when something cannot be read, written or removed.
[[nodiscard]] bool SyncTree(const std::string &from, const std::string &to,
                            const std::function<bool(const std::string &)> &always_copy, std::string *error);

}  // namespace zmxsim::vet
