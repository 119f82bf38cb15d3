// File handling of the boot images: the backup folder on a volume that other users share, and copies
// that follow no link and leave no half-written file under an image's name.
#pragma once

#include <cstddef>

#include "corelib/raii.h"

// A folder of saved copies whose restore failed holds a file of this name: the copies in it are the
// only ones of what the machine held, and no later run may replace them.
inline constexpr char SZ_KEPT_MARKER[] = "restore-failed";

// Opens (fCreate: creates first, and syncs szDir) the directory szDir/szName without following a link.
// It must be root's; write access for group and others is taken away. An invalid descriptor with errno
// set when it is missing, a link, not a directory or another user's (EPERM), or the sync failed.
UniqueFd UPDTOpenRootDir(const char *szDir, const char *szName, bool fCreate);

// Opens szName under dirFd (AT_FDCWD: the working directory) for reading: a regular file (a link is
// followed only with fFollowLink), else an invalid descriptor with errno (ELOOP, EISDIR, EINVAL, ...).
UniqueFd UPDTOpenRegularFile(int dirFd, const char *szName, bool fFollowLink);

// Writes all of srcFd into a new temporary file beside dstDirFd/szDstName (".NAME.XXXXXXXX", created
// exclusively, eight hex digits), synced; its name goes to szTemp (cbTemp bytes). 0, or an errno value;
// on failure nothing is left behind.
int UPDTCopyToTemp(int srcFd, int dstDirFd, const char *szDstName, char *szTemp, size_t cbTemp);

// Writes all of srcFd into dstDirFd/szDstName through a new temporary file beside it, synced and
// renamed over the name, then syncs the folder, so the name holds the old or the whole new content, and
// keeps it. 0, or an errno value (also of a failed sync).
int UPDTCopyReplacing(int srcFd, int dstDirFd, const char *szDstName);

// Writes all of srcFd over the file szDstPath in place (created when missing; a link or a directory
// there is refused), so a full file system can take a file of the same size; synced. 0, or an errno value.
int UPDTCopyInPlace(int srcFd, const char *szDstPath);

// Removes from the folder dirFd what UPDTCopyToTemp leaves when a run is cut off: files named
// ".NAME.XXXXXXXX" for each NAME of szNames (n names), and only root's regular files (a link of that
// name is left alone, never followed). Each removal is logged; a failed one too, and the run goes on.
void UPDTRemoveTempLeftovers(int dirFd, const char *szDirPath, const char *const *szNames, int n);

// Writes SZ_KEPT_MARKER into the folder dirFd (one line, szWhy), synced with the folder; an existing
// one is kept. 0, or an errno value.
int UPDTMarkCopiesKept(int dirFd, const char *szWhy);
// true when szDir/szFolder holds SZ_KEPT_MARKER (any kind of file; a link is not followed).
bool UPDTCopiesKept(const char *szDir, const char *szFolder);
