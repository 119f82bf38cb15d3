// Shell command lines of the updater and the system-partition mount.
// Every command line with an interpolated value is built with KLIBCShellCommand, which quotes it.
#pragma once

// Runs szCmd through /bin/sh and returns its exit code (0-255). A shell that cannot be started or a
// command ended by a signal gives 255, so it never reads as success. An empty or null line is not run
// (255, -1 or false below): it is what KLIBCShellCommand gives for mismatched arguments.
int UPDTShellExitCode(const char *szCmd);

// Runs szCmd through /bin/sh and ignores how the command ended. false only when the shell could not
// be started.
bool UPDTShellStarted(const char *szCmd);

// Runs szCmd through /bin/sh. Returns 0 when it exited with 0; otherwise logs the command and
// returns -1.
int UPDTExecute(const char *szCmd);

// True when szDevice is mounted at szDir. A failed lookup counts as not mounted: the mount command
// then reports what is wrong.
bool UPDTIsMountedFrom(const char *szDir, const char *szDevice);

// Mounts szDevice at "/tmpRoot" (0 also when it is already mounted there), else returns the exit
// code of the failing command.
int UPDTMountRoot(const char *szDevice);

// Unmounts szPath ("-R" on an installed system, "-f" in the installation environment). Returns the
// exit code of umount.
int UPDTUmount(const char *szPath);
