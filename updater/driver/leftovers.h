// The names the updater gives its temporary files and the copies it sets aside, and the clean-up of
// what a run that was cut off left under them.
//
// A temporary file is "<stem>XXXXXX" beside the name it will get (mkostemp's six characters); a copy set
// aside while its name holds the new one is "<dir>/.<name>.aside". Only regular files and folders owned
// by the updater's user are ever taken for leftovers; a link is never followed, whatever its name.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// "<dir>/.<name>.aside" for path "<dir>/<name>".
std::string UPDTAsideName(const std::string &path);

// true when name is stem followed by exactly six characters of mkostemp's alphabet ([A-Za-z0-9]).
bool UPDTIsTempName(std::string_view name, std::string_view stem);

// true when path itself (lstat) is a regular file or a folder owned by the effective user.
bool UPDTIsOwnFileOrFolder(const std::string &path);

// Removes path when it is a regular file or folder of the effective user (a folder with its tree; a link
// inside is removed, not followed). true when nothing of it is left or it was not the updater's to remove.
bool UPDTRemoveOwn(const std::string &path);

// Removes path, a file or a folder with its tree (a link is removed, not followed), tried again where the
// device refuses. true when nothing of it is left.
[[nodiscard]] bool UPDTRemoveTree(const std::string &path);

// Removes from dir every temporary file or folder of the given stems that is the effective user's
// (UPDTIsOwnFileOrFolder). Failures are logged; the caller goes on.
void UPDTRemoveTempLeftovers(const std::string &dir, std::initializer_list<std::string_view> stems);

// Renames aside back to path when path holds nothing; otherwise removes aside. Nothing happens when
// aside is not the updater's (UPDTIsOwnFileOrFolder). true when aside was put back.
bool UPDTSettleAside(const std::string &aside, const std::string &path);

// Run start: the leftovers of cut-off runs on the target volume (the hidden archive temporaries, the
// checksum file's temporaries, the copies set aside: put back where their name is empty, so a run cut
// between setting one aside and putting its successor in place loses nothing) and in /sbin (the reboot
// program's temporaries and set-aside copy). The recover patch's are handled where its partition is
// mounted (UPDTBackupForMigration).
void UPDTCleanUpLeftovers();
