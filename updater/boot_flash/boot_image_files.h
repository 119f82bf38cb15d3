// File handling of the boot images: the backup folder on a volume that other users share, and copies
// that follow no link and leave no half-written file under an image's name.
#pragma once

#include <cstddef>

#include "corelib/raii.h"

// Opens (fCreate: creates first) the directory szDir/szName without following a link. It must be
// root's; write access for group and others is taken away. An invalid descriptor with errno set
// when it is missing, a link, not a directory or another user's (EPERM).
UniqueFd UPDTOpenRootDir(const char *szDir, const char *szName, bool fCreate);

// Opens szName under dirFd (AT_FDCWD: the working directory) for reading: a regular file (a link is
// followed only with fFollowLink), else an invalid descriptor with errno (ELOOP, EISDIR, EINVAL, ...).
UniqueFd UPDTOpenRegularFile(int dirFd, const char *szName, bool fFollowLink);

// Writes all of srcFd into a new temporary file beside dstDirFd/szDstName (".NAME.XXXXXXXX", created
// exclusively), synced; its name goes to szTemp (cbTemp bytes). 0, or an errno value; on failure nothing
// is left behind.
int UPDTCopyToTemp(int srcFd, int dstDirFd, const char *szDstName, char *szTemp, size_t cbTemp);

// Writes all of srcFd into dstDirFd/szDstName through a new temporary file beside it, synced and
// renamed over the name, so the name holds the old or the whole new content. 0, or an errno value.
int UPDTCopyReplacing(int srcFd, int dstDirFd, const char *szDstName);

// Writes all of srcFd over the file szDstPath in place (created when missing; a link or a directory
// there is refused), so a full file system can take a file of the same size. 0, or an errno value.
int UPDTCopyInPlace(int srcFd, const char *szDstPath);
