// The checksum file "checksum.zarn": sampling a file and checking a directory against its list.
//
// Entry line:   CHECKSUM LENGTH NAME POSITION SAMPLE
//   CHECKSUM and LENGTH are the checksum tool's output for the file, NAME is relative to the directory,
//   POSITION is the file's size plus the sample offset, SAMPLE the sum of the four bytes there.
// Trailer line: "#Zarncksum" SIZES POSITIONS SAMPLES (totals of the entries above it; optional).
//
// These operations return the library's error codes as their result and do not record them.
#pragma once

inline constexpr const char SZ_CKSUM_FILE_NAME[] = "checksum.zarn";
inline constexpr const char SZF_CKSUM_TOOL[] = "/usr/bin/cksum";
// The checksum tool's output for each entry goes to a private scratch file (no name) in this directory.
inline constexpr const char SZD_CKSUM_SCRATCH_DIR[] = "/tmp";
inline constexpr const char SZ_CKSUM_TRAILER_WORD[] = "Zarncksum";

// Field limits of an entry line, and the longest line accepted (without its newline).
inline constexpr int CKSUM_NUMBER_FIELD_MAX = 15;
inline constexpr int CKSUM_NAME_FIELD_MAX = 255;
inline constexpr int CKSUM_LINE_MAX = 510;

// Samples path (links not followed). *offset < 0 asks for a new random offset; otherwise it is a
// position field. On success *offset, *sum and *size describe the sample.
int KLIBCCksumSample(const char *path, int *offset, int *sum, int *size);

// 0 when the first line of the open scratch file scratchFd (read from its start; its offset moves) starts with these two fields; ERR_OPEN_FAILED for a bad descriptor, else ERR_CKSUM_MISMATCH.
int KLIBCCksumCompareOutput(int scratchFd, const char *checksum, const char *length);

// 0 when every entry of dir/checksum.zarn matches its file (and the trailer, when needTrailer).
int KLIBCCksumCheckDir(const char *dir, int needTrailer);

// Checks the file name of dir against its own entry line in dir/checksum.zarn. 0 when it matches;
// ERR_FILE_NOT_EXIST when dir has no checksum file; ERR_KEY_NOT_FOUND when no entry names it;
// ERR_CKSUM_MISMATCH (or the failing step's code) when the file differs; ERR_BAD_PARAMETERS.
[[nodiscard]] int KLIBCCksumCheckEntry(const char *dir, const char *name);

// ERR_CKSUM_NO_DIR for a null or empty dir, else KLIBCCksumCheckDir(dir, 0).
int KLIBCCksumVerifyDir(const char *dir);

// 0 when dir verifies against its checksum file, else -1 (logged).
int ZARNBootVerifyPatch(const char *dir);
