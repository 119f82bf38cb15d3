// Per-thread last error of the system library and its error codes.
#pragma once

// Codes are multiples of 0x100; 0 means no error.
inline constexpr int ERR_BUFFER_TOO_SMALL = 0x0100;
inline constexpr int ERR_OUT_OF_MEMORY = 0x0200;
inline constexpr int ERR_LOCK_FAILED = 0x0400;
inline constexpr int ERR_UNLOCK_FAILED = 0x0500;
inline constexpr int ERR_FILE_NOT_EXIST = 0x0700;
inline constexpr int ERR_ALREADY_EXISTS = 0x0800;
inline constexpr int ERR_OPEN_FAILED = 0x0900;
inline constexpr int ERR_READ_FAILED = 0x0A00;
inline constexpr int ERR_WRITE_FAILED = 0x0B00;
inline constexpr int ERR_BAD_PARAMETERS = 0x0D00;
inline constexpr int ERR_KEY_NOT_FOUND = 0x2000;
inline constexpr int ERR_SEEK_FAILED = 0x2600;
inline constexpr int ERR_STAT_FAILED = 0x2700;
inline constexpr int ERR_RENAME_FAILED = 0x2800;
inline constexpr int ERR_EXEC_FAILED = 0x2A00;
inline constexpr int ERR_CKSUM_NO_DIR = 0x3100;
inline constexpr int ERR_CKSUM_BAD_POSITION = 0x3200;
inline constexpr int ERR_CKSUM_MISMATCH = 0x3800;
inline constexpr int ERR_MKDIR_FAILED = 0x3C00;
inline constexpr int ERR_BAD_FORMAT = 0x4000;
inline constexpr int ERR_UNICODE_FAILED = 0x8000;
inline constexpr int ERR_SYSTEM_CALL = 0x8100;
inline constexpr int ERR_VOLUME_INFO = 0x8300;
inline constexpr int ERR_FORK_FAILED = 0x9700;
inline constexpr int ERR_NOT_DIRECTORY = 0xA100;
inline constexpr int ERR_STRING_TOO_LONG = 0xBF00;
inline constexpr int ERR_CHILD_WAIT = 0xE300;
inline constexpr int ERR_BAD_VOLUME_TABLE = 0xF100;

// Stores code, file and line at once. file must point to static storage.
void KLIBCErrSet(int code, const char *file, int line);
int KLIBCErrGet();
const char *KLIBCErrorGetFile();
int KLIBCErrorGetLine();

// Appends text and a newline to path, then flushes and syncs. 0 on success, -1 on failure.
int KLIBCErrorLogSet(const char *path, const char *text);

// Records a failure at the place it is detected, with this source file and line.
#define KLIBC_ERR(code) KLIBCErrSet((code), __FILE__, __LINE__)
