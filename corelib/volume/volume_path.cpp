// Volume path parsers: which volume (and which share) a path belongs to.
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

#include "corelib/error.h"
#include "corelib/log.h"
#include "corelib/strutil.h"
#include "corelib/volume.h"

// Only the lines numbered 102 through 191 parse volume paths; a path matching no form is not an
// error there but returns 0 or -1.
static constexpr const char kLogUnit[] = "volume_path_parse";

namespace {

constexpr const char kVolume[] = "/volume";
constexpr const char kVolumeX[] = "/volumeX";
constexpr const char kVolumeUSB[] = "/volumeUSB";
constexpr const char kVolumeSATA[] = "/volumeSATA";
constexpr const char kVolumeGluster[] = "/volumeGluster";
constexpr const char kSataShare[] = "satashare";
constexpr const char kUsbShare[] = "usbshare";
// Share names are cut at this many bytes, so the share buffer in KLIBCVolumePathParseEx has one
// more byte for the terminator.
constexpr std::size_t kShareNameMax = 4095;

bool StartsWith(const char *s, std::string_view prefix) { return std::strncmp(s, prefix.data(), prefix.size()) == 0; }

// Reads a decimal int the way scanf's %d does (leading white space, optional sign); an out-of-range value
// is refused rather than wrapped.
bool ScanInt(const char *&p, int &value) {
  const char *q = p;
  while (std::isspace(static_cast<unsigned char>(*q))) ++q;
  bool negative = false;
  if (*q == '+' || *q == '-') negative = *q++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*q))) return false;
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*q))) {
    v = v * 10 + (*q++ - '0');
    // The bound is INT_MAX + 1 so that "-2147483648" (INT_MIN) still parses; it also stops the
    // long long from overflowing on a long run of digits.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  value = static_cast<int>(v);
  // The caller's pointer moves only when a value was read, so a failed %d leaves p where it was.
  p = q;
  return true;
}

// A tiny scanf for the path forms: literal text, "%d" (int), "%[^/]" (share name), "%*s" (one more
// word, not counted). Returns how many values were read before the first mismatch.
int ScanPath(const char *input, const char *format, int *ints, char *share) {
  const char *p = input;
  int count = 0;
  int nextInt = 0;
  // The result counts only values read, so literal text and "%*s" after the last value never
  // change it: "/volume1" and "/volume1/x" both give 1 for "/volume%d/%*s".
  for (const char *f = format; *f != '\0';) {
    if (f[0] == '%' && f[1] == 'd') {
      if (!ScanInt(p, ints[nextInt])) return count;
      ++nextInt;
      ++count;
      f += 2;
    } else if (std::strncmp(f, "%[^/]", 5) == 0) {
      std::size_t n = 0;
      while (p[n] != '\0' && p[n] != '/' && n < kShareNameMax) ++n;
      // An empty share name, as in "/volumeUSB1//x", counts as a mismatch.
      if (n == 0) return count;
      std::memcpy(share, p, n);
      share[n] = '\0';
      p += n;
      ++count;
      f += 5;
    } else if (std::strncmp(f, "%*s", 3) == 0) {
      while (std::isspace(static_cast<unsigned char>(*p))) ++p;
      // "%*s" skips one word of the input but adds nothing to the count.
      if (*p == '\0') return count;
      while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
      f += 3;
    } else {
      if (*p != *f) return count;
      ++p;
      ++f;
    }
  }
  return count;
}

}  // namespace

int KLIBCVolumePathParse(const char *path, VOLUME_PATH_INFO *out) {
  if (path == nullptr || out == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  struct Root {
    std::string_view prefix;
    int kind;
    bool digitsOnly;
  };
  // The order matters because "/volume" is a prefix of every other root. With it first,
  // "/volumeUSB2" would be taken as internal and then refused at the digit check. "/volumeX" comes
  // before "/volume" for the same reason.
  static constexpr Root kRoots[] = {
      {kVolumeX, VOLUME_KIND_X, true},        {kVolumeUSB, VOLUME_KIND_USB, false},
      {kVolumeSATA, VOLUME_KIND_SATA, false}, {kVolumeGluster, VOLUME_KIND_GLUSTER, false},
      {kVolume, VOLUME_KIND_INTERNAL, true},
  };
  const Root *root = nullptr;
  for (const Root &r : kRoots) {
    if (StartsWith(path, r.prefix)) {
      root = &r;
      break;
    }
  }
  if (root == nullptr) {
    ZLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
    return 0;
  }
  const char *rest = path + root->prefix.size();
  const char *end = rest;
  while (std::isdigit(static_cast<unsigned char>(*end))) ++end;
  // Only X and internal roots need the digits to end the component: "/volume1.snap_2" is refused,
  // but "/volumeUSB1abc" gives number 1. "/volume" or "/volume/x" has no digits, which gives
  // number 0.
  if (root->digitsOnly && *end != '\0' && *end != '/') {
    ZLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
    return 0;
  }
  long long number = 0;
  for (const char *d = rest; d < end; ++d) {
    number = number * 10 + (*d - '0');
    // The check runs at each digit, so the long long never overflows.
    if (number > INT_MAX) {
      ZLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
      return 0;
    }
  }
  out->number = static_cast<int>(number);
  out->kind = root->kind;
  return 1;
}

int KLIBCVolumePathParseEx(const char *path, VOLUME_MOUNT_INFO *out) {
  if (path == nullptr || out == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  // v is shared by every attempt, and each ScanPath call refills it from index 0.
  int v[3] = {0, 0, 0};
  char share[kShareNameMax + 1] = "";
  char *mp = out->szMountPoint;
  constexpr std::size_t cb = sizeof out->szMountPoint;

  // The snapshot form has to come first. For "/volume1.snap_2/x", the plain form reads 1, stops at
  // '.', and would still return 1.
  if (ScanPath(path, "/volume%d.snap_%d/%*s", v, share) == 2) {
    KLIBCStrFormat(mp, cb, "%s%d.snap_%d", kVolume, v[0], v[1]);
    out->kind = VOLUME_KIND_INTERNAL;
  } else if (ScanPath(path, "/volume%d/%*s", v, share) == 1) {
    KLIBCStrFormat(mp, cb, "%s%d", kVolume, v[0]);
    out->kind = VOLUME_KIND_INTERNAL;
  } else if (ScanPath(path, "/volumeGluster%d/%*s", v, share) == 1) {
    KLIBCStrFormat(mp, cb, "%s%d", kVolumeGluster, v[0]);
    out->kind = VOLUME_KIND_GLUSTER;
  } else if (ScanPath(path, "/volumeX%d/%*s", v, share) == 1) {
    KLIBCStrFormat(mp, cb, "%s%d", kVolumeX, v[0]);
    out->kind = VOLUME_KIND_X;
  } else if (ScanPath(path, "/volumeUSB%d/usbshare%d-%d/%*s", v, share) == 3) {
    KLIBCStrFormat(mp, cb, "%s%d/%s%d-%d", kVolumeUSB, v[0], kUsbShare, v[1], v[2]);
    out->kind = VOLUME_KIND_USB;
  } else if (ScanPath(path, "/volumeUSB%d/%[^/]*/%*s", v, share) == 2 && StartsWith(share, kUsbShare)) {
    KLIBCStrFormat(mp, cb, "%s%d/%s", kVolumeUSB, v[0], share);
    out->kind = VOLUME_KIND_USB;
  } else if (ScanPath(path, "/volumeSATA%d/satashare%d-%d/%*s", v, share) == 3) {
    KLIBCStrFormat(mp, cb, "%s%d/%s%d-%d", kVolumeSATA, v[0], kSataShare, v[1], v[2]);
    out->kind = VOLUME_KIND_SATA;
  } else if (ScanPath(path, "/volumeSATA%d/%[^/]*/%*s", v, share) == 2 && std::strcmp(share, kSataShare) == 0) {
    KLIBCStrFormat(mp, cb, "%s%d/%s", kVolumeSATA, v[0], kSataShare);
    out->kind = VOLUME_KIND_SATA;
  } else if (ScanPath(path, "/volumeSATA/satashare%d-%d/%*s", v, share) == 2) {
    KLIBCStrFormat(mp, cb, "%s/%s%d-%d", kVolumeSATA, kSataShare, v[0], v[1]);
    out->kind = VOLUME_KIND_SATA;
  } else if (StartsWith(path, "/volumeSATA/satashare")) {
    KLIBCStrFormat(mp, cb, "%s/%s", kVolumeSATA, kSataShare);
    out->kind = VOLUME_KIND_SATA;
  } else {
    return -1;
  }
  return 0;
}
