/*
 * Reads device facts from system files: a hardware version string, a USB-boot flag, machine and
 * custom serial numbers, and the MAC addresses of internal network interfaces. Each public getter
 * passes a fixed path to a path-taking KLIBI reader, so the same reading code can be pointed at
 * other files. Serial numbers come from the HA layer while it is running, are refused on dual-head
 * configurations otherwise, and are read from a file in every other case. MAC addresses are read
 * in two steps: a count file first, then that many twelve-hex-digit lines into a libsodium buffer
 * that is handed to the caller.
 */
#include <fcntl.h>
#include <sodium.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "corelib/error.h"
#include "corelib/facts.h"
#include "corelib/ha.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"

static constexpr const char kLogUnit[] = "manutil/manutil_facts";

namespace {

constexpr int kSerialMaxLen = 35;
// Caps the interface count so that count times the address length stays small before the
// allocation.
constexpr unsigned long kMaxInterfaces = 65535;
// Twelve hexadecimal digits and the newline.
constexpr std::size_t kAddressLineLen = 13;

UniqueFile OpenForReading(const char *szPath) { return UniqueFile(szPath ? std::fopen(szPath, "re") : nullptr); }

// Parses a decimal number after any white space, line breaks included, as "%d"/"%u" would, without
// scanf's undefined behaviour on out-of-range values (they saturate).
bool ReadLeadingNumber(std::FILE *file, long *value) {
  int c;
  // Skips the leading white space by hand and pushes back the first other character, so that the
  // line read next starts at the number even when blank lines come before it.
  while ((c = std::getc(file)) != EOF && std::isspace(c)) {
  }
  if (c == EOF || std::ungetc(c, file) == EOF) return false;
  char line[64] = {};
  // Only the first 63 characters of the line are parsed; strtol stops at the first character that
  // is not a digit, so "42 extra" gives 42.
  if (KLIBCProcFgets(line, sizeof line, file) == nullptr) return false;
  const char *p = line;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  // A line with no digits, such as "abc", leaves end equal to p and is treated as unreadable; a
  // value out of range is kept as strtol's saturated LONG_MIN or LONG_MAX.
  if (end == p) return false;
  *value = v;
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "001122aabbcc\n" into six bytes.
bool ParseAddressLine(const char *line, unsigned char *out) {
  // Requires exactly twelve characters and a newline, so a short line, a line without a newline or
  // a line cut off by the caller's 32-byte buffer is rejected.
  if (std::strlen(line) != kAddressLineLen || line[kAddressLineLen - 1] != '\n') return false;
  for (int i = 0; i < KLIB_MAC_ADDRESS_LEN; ++i) {
    int hi = HexDigitValue(line[2 * i]), lo = HexDigitValue(line[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits form one byte, high digit first: "a0" gives 10 << 4 | 0 = 160.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

int KLIBIHwVersionRead(const char *szPath, char *buf, std::size_t cb) {
  if (buf == nullptr) return -1;
  UniqueFile file = OpenForReading(szPath);
  if (!file) return -1;
  // Zeroing first means the buffer stays a terminated string if the line is shorter than cb.
  std::memset(buf, 0, cb);
  // The line reader takes an int size, so a larger buffer is clamped to INT_MAX instead of
  // wrapping negative.
  int cbLine = cb > INT_MAX ? INT_MAX : static_cast<int>(cb);
  if (KLIBCProcFgets(buf, cbLine, file.get()) == nullptr) return -1;
  // Drops everything from the first "-j" onward, so "2.1-j3" becomes "2.1".
  if (char *cut = std::strstr(buf, "-j")) *cut = '\0';
  return 0;
}

int KLIBCHwVersionGet(char *buf, std::size_t cb) { return KLIBIHwVersionRead(SZF_SYS_HW_VERSION, buf, cb); }

int KLIBCBiosOpen() { return open(SZF_BIOS_DEVICE, O_RDWR | O_CLOEXEC); }

int KLIBIDynModuleRead(const char *szPath) {
  UniqueFile file = OpenForReading(szPath);
  if (!file) {
    // Named after the public operation, which reaches this path-taking core.
    ZLOG_PLAIN(LOG_ERR, "%s(%d): failed to open %s", "KLIBCManutilIsUsbBoot", __LINE__, szPath ? szPath : "(null)");
    // Any failure to open or parse reports 0, the same as a file holding 0; only a parsed non-zero
    // value gives 1.
    return 0;
  }
  long value = 0;
  if (!ReadLeadingNumber(file.get(), &value)) {
    ZLOG(LOG_ERR, "fgets failed for SZF_SYS_HAS_DYN_MODULE");
    return 0;
  }
  return value != 0 ? 1 : 0;
}

int KLIBCManutilIsUsbBoot() { return KLIBIDynModuleRead(SZF_SYS_HAS_DYN_MODULE); }

int KLIBISerialNumberReadFile(const char *szPath, char *buf, int cb) {
  if (buf == nullptr || cb <= 0) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  UniqueFd fd(szPath ? open(szPath, O_RDONLY | O_CLOEXEC) : -1);
  if (!fd) return -1;
  char szSerial[kSerialMaxLen + 1] = {};
  // Reads at most kSerialMaxLen bytes in one call; the array holds one more byte, so the
  // terminator written at n always fits.
  ssize_t n = KLIBCProcRead(fd.get(), szSerial, kSerialMaxLen);
  if (n < 0) return -1;
  szSerial[n] = '\0';
  std::size_t len = std::strlen(szSerial);
  // A single trailing newline is removed; other white space is kept.
  if (len > 0 && szSerial[len - 1] == '\n') szSerial[--len] = '\0';

  if (static_cast<std::size_t>(cb) <= len) {
    std::memset(buf, 0, static_cast<std::size_t>(cb));
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return 0;
  }
  std::memcpy(buf, szSerial, len + 1);
  return 0;
}

int KLIBCSerialNumberRead(char *buf, int cb, int kind) {
  if (buf == nullptr || cb <= 0) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  // Any kind other than these two gets -1 without reading a file.
  if (kind == KLIB_SERIAL_MACHINE) return KLIBISerialNumberReadFile(SZF_SYS_SERIAL, buf, cb);
  if (kind == KLIB_SERIAL_CUSTOM) return KLIBISerialNumberReadFile(SZF_SYS_CUSTOM_SERIAL, buf, cb);
  return -1;
}

namespace {

int SerialNumberOfKind(char *buf, int cb, int kind) {
  // While HA is running, the HA layer answers and no local file is read.
  if (KLIBHAIsRunning()) return KLIBHASerialNumberGet(kind, buf, cb);
  if (KLIBCConfSupportDualHead()) return -1;
  return KLIBCSerialNumberRead(buf, cb, kind);
}

}  // namespace

int KLIBCSerialNumberGet(char *buf, int cb) { return SerialNumberOfKind(buf, cb, KLIB_SERIAL_MACHINE); }

int KLIBCCustomSerialNumberGet(char *buf, int cb) { return SerialNumberOfKind(buf, cb, KLIB_SERIAL_CUSTOM); }

int KLIBIInternalMacAddressesRead(const char *szCountPath, const char *szAddressPath, unsigned char **ppAddresses,
                                  int *pCount) {
  if (ppAddresses == nullptr || pCount == nullptr) return -1;
  long count = 0;
  {
    UniqueFile countFile = OpenForReading(szCountPath);
    if (!countFile) return -1;
    // Unreadable content counts as no interface.
    if (!ReadLeadingNumber(countFile.get(), &count)) count = 0;
  }
  if (count < 1 || static_cast<unsigned long>(count) > kMaxInterfaces) return -1;

  // sodium_init must succeed before sodium_malloc may be used; calling it again after a first
  // success is allowed.
  if (sodium_init() < 0) return -1;
  std::size_t cb = static_cast<std::size_t>(count) * KLIB_MAC_ADDRESS_LEN;
  UniqueSodiumBuffer addresses(static_cast<unsigned char *>(sodium_malloc(cb)));
  if (!addresses) return -1;

  UniqueFile addressFile = OpenForReading(szAddressPath);
  if (!addressFile) return -1;
  for (long i = 0; i < count; ++i) {
    char line[32] = {};
    if (KLIBCProcFgets(line, sizeof line, addressFile.get()) == nullptr) return -1;
    // Any missing or malformed line fails the whole read; the guarded buffer is freed by its owner
    // on these returns.
    if (!ParseAddressLine(line, addresses.get() + i * KLIB_MAC_ADDRESS_LEN)) return -1;
  }
  *ppAddresses = addresses.release();
  *pCount = static_cast<int>(count);
  return 0;
}

int KLIBCInternalMacAddressesGet(unsigned char **ppAddresses, int *pCount) {
  return KLIBIInternalMacAddressesRead(SZF_SYS_INTERNAL_NETIF_NUM, SZF_SYS_MAC_ADDRESSES, ppAddresses, pCount);
}
