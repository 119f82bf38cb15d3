// Key-value settings files, line and directory listings, marker files.
//
// Settings files hold "key=value" lines. A line starting with ';' or '#' in the first column is a comment.
// Key and value are split at the first '=', trimmed of tab, CR, LF and space, and one pair of enclosing
// double quotes is removed. Keys compare exactly. Sections ("[name]" lines) are ignored by the key
// operations: a key is searched in the whole file.
//
// All operations record the reason of a failure in the last error (corelib/error.h).
#pragma once

#include "corelib/list.h"

// KLIBCFileGetKeyValue flags: the last line of the key that has a value decides instead of the first line
// of the key. Lines of the key without a value are passed over: "k=x" then "k=" reads "x", "k=" then
// "k=yy" reads "yy". Without the flag the first line decides even when it has no value ("k=" then "k=x"
// is absent).
inline constexpr int KLIBC_KEY_LAST_WINS = 0x1;

// KLIBCFileLineMatch / KLIBCFileEnumDir flags.
inline constexpr int KLIBC_MATCH_PREFIX = 0x2;         // the text begins with the pattern
inline constexpr int KLIBC_MATCH_SUFFIX = 0x4;         // the text (up to its last newline) ends with the pattern
inline constexpr int KLIBC_MATCH_IGNORE_CASE = 0x400;  // compare after Unicode upper-casing
// KLIBCFileEnumDir kinds; neither set means both.
inline constexpr int KLIBC_ENUM_DIRS = 0x40;
inline constexpr int KLIBC_ENUM_FILES = 0x80;

// Reads key into buf (cb bytes; buf may be null only when cb is 0, which asks for the size needed).
// Returns the value's length + 1 when found, 0 when the key is absent or has no value (ERR_KEY_NOT_FOUND),
// -1 on failure (ERR_BAD_PARAMETERS, ERR_OPEN_FAILED, ERR_BUFFER_TOO_SMALL). A miss leaves buf untouched.
int KLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int cb, int flags);

// Sets key to value: the first line of the key is replaced, later lines of it are dropped, otherwise the
// line is appended. An existing file is replaced atomically (temporary file beside it, fsync, rename), with
// its owner and mode kept, unless it belongs to another user and lies in a shared directory
// (KLIBCSharedFileInSharedDir): then the new file is this user's, without group or other write permission.
// On failure path is left as it was and no temporary file remains. A missing file, a symbolic link (never
// followed), a FIFO or a socket at path is replaced by a new file (mode 0644) holding the line alone; a
// directory is refused (ERR_OPEN_FAILED). format is a printf-like line format receiving key then value;
// only "%s" (at most twice) and "%%" are allowed; null means "%s=%s\n". Key and value must not contain a
// newline, nor the key a '='. Returns 1 on success, -1 on failure.
int KLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);

// 1 when the value of key equals expected ignoring ASCII case, 0 when it differs or cannot be read
// (values of 512 bytes or more cannot), fallback when the key is absent.
int KLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int fallback);

// 1 when line is a key line (not a comment) whose key is key, else 0.
int KLIBCFileLineKeyMatch(const char *line, const char *key);

// Appends the names of the "[name]" sections of path to *list (allocated), in file order, duplicates kept.
// Returns the list's item count, or -1 (a section line of 1024 bytes or more also fails, recording nothing).
int KLIBCFileEnumSection(const char *path, KLIBSZLIST **list);

// Appends every line of path to *list, each keeping its newline; lines over 1023 bytes become several
// items. Returns 0 when the whole file was read, -1 otherwise.
int KLIBCFileReadLines(const char *path, KLIBSZLIST **list);

// Appends the names (not paths) of the entries of directory whose kind (KLIBC_ENUM_*) is wanted and, when
// pattern is not null, that KLIBCFileLineMatch(name, pattern, flags) accepts. Links are followed; "." and
// ".." are skipped; the directory's order is kept. Returns the list's item count, or -1.
int KLIBCFileEnumDir(const char *directory, const char *pattern, KLIBSZLIST **list, int flags);

// 1 when text matches pattern (KLIBC_MATCH_PREFIX, KLIBC_MATCH_SUFFIX, else anywhere), else 0.
// A text beginning with ';' or '#' never matches.
int KLIBCFileLineMatch(const char *text, const char *pattern, int flags);

// 1 when path (links followed) is a regular file, else 0. Never records an error.
int KLIBCFileExist(const char *path);

// Makes path a marker file: kept when it is a trusted file already (KLIBCSharedFileIsOwn), else created
// empty or replaced (a link, FIFO or another user's file at path; see corelib/shared_file.h). 0 when
// path is a trusted regular file afterwards, else -1 (a directory at path; ERR_OPEN_FAILED or
// ERR_RENAME_FAILED recorded).
int KLIBCFileTouch(const char *path);
