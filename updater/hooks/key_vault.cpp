/*
 * Re-seals the PKI library's secret, a 496-byte buffer kept as crypto_secretbox output in the
 * vault file, under keys that KLIBIVaultKey and KLIBIVaultNonce derive from machine facts.
 * UpdateZarnPKIVaultKey starts libsodium and checks whether the current key opens the vault. If it
 * does not, the secret is opened with the legacy key, sealed again with the current key, and
 * written through an exclusive temporary file that is renamed over the vault; the package library
 * copies are then removed. The vault's owner and mode are fixed at the end whatever the outcome.
 * Every internal takes an explicit KLIBI_VAULT_PATHS, and the KLIB wrappers bind
 * gVaultSystemPaths. Key material and the secret live in sodium_malloc memory, so sodium_init must
 * run before any of them.
 */
#include "key_vault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "corelib/facts.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "key_vault_internal.h"

static constexpr const char kLogUnit[] = "updater_hook_pre_lib";

// Initialisers follow the field order of KLIBI_VAULT_PATHS.
const KLIBI_VAULT_PATHS gVaultSystemPaths = {SZF_KEY_VAULT,           SZF_ZARNINFO_DEFAULTS,
                                             SZF_SYS_SERIAL,          SZF_SYS_INTERNAL_NETIF_NUM,
                                             SZF_SYS_MAC_ADDRESSES,   "/proc/cpuinfo"};

namespace {

// 6 random bytes printed as 12 hexadecimal digits.
constexpr std::size_t kTemporarySuffixLen = 12;  // hexadecimal digits

// The package copies of the PKI library that must go once the vault is sealed with the current key.
constexpr const char *kLibraryCopies[] = {
    "/var/packages/Docker/target/lib/libzarnpki.so",       "/var/packages/Docker/target/lib/libzarnpki.so.6",
    "/var/packages/Kelvane/target/lib/libzarnpki.so",      "/var/packages/Kelvane/target/lib/libzarnpki.so.6",
    "/var/packages/Pellwick-Hub/target/lib/libzarnpki.so", "/var/packages/Pellwick-Hub/target/lib/libzarnpki.so.6",
    "/var/packages/Orrindale/target/lib/libzarnpki.so",    "/var/packages/Orrindale/target/lib/libzarnpki.so.6",
};

struct KeysFreer {
  void operator()(KLIBI_VAULT_KEYS *p) const { sodium_free(p); }
};
using UniqueVaultKeys = std::unique_ptr<KLIBI_VAULT_KEYS, KeysFreer>;

UniqueVaultKeys NewKeys() {
  // sodium_malloc returns guarded memory; zeroing it gives derivation a defined start, and
  // sodium_free wipes it when the pointer goes.
  void *p = sodium_malloc(sizeof(KLIBI_VAULT_KEYS));
  if (p != nullptr) sodium_memzero(p, sizeof(KLIBI_VAULT_KEYS));
  return UniqueVaultKeys(static_cast<KLIBI_VAULT_KEYS *>(p));
}

UniqueSodiumBuffer NewBuffer(std::size_t cb) { return UniqueSodiumBuffer(static_cast<unsigned char *>(sodium_malloc(cb))); }

// Opens the vault with the key of that kind into out (KLIB_VAULT_SECRET_SIZE bytes). quiet leaves out
// the messages of a vault that is missing, of the wrong kind or size, or sealed with another key.
bool OpenVault(const KLIBI_VAULT_PATHS &paths, KLIBIVaultKeyKind kind, unsigned char *out, bool quiet) {
  UniqueVaultKeys keys = NewKeys();
  // Both the key and the nonce must derive; either failure has already been logged by the deriving
  // function.
  if (!keys || !KLIBIVaultKey(paths, kind, keys.get())) return false;
  if (!KLIBIVaultNonce(paths, keys.get())) return false;

  // Never follow a link and never wait on a FIFO at the vault's path.
  UniqueFd fd(open(paths.szVault, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (!quiet) ZLOG_PLAIN(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
    return false;
  }
  bool ok = false;
  struct stat st;
  unsigned char sealed[KLIB_VAULT_FILE_SIZE];
  if (fstat(fd.get(), &st) != 0) {
    // no message: the status of an open file is not expected to fail
  } else if (!S_ISREG(st.st_mode)) {
    if (!quiet) ZLOG_PLAIN(LOG_CRIT, "invalid Vault: !S_ISREG");
  } else if (st.st_size != static_cast<off_t>(KLIB_VAULT_FILE_SIZE)) {
    if (!quiet) ZLOG_PLAIN(LOG_CRIT, "invalid Vault: st_size");
  } else if (KLIBIReadAll(fd.get(), sealed, sizeof sealed) != static_cast<ssize_t>(sizeof sealed)) {
    ZLOG_PLAIN(LOG_ERR, "unable to read the Vault");
  } else if (crypto_secretbox_open_easy(out, sealed, sizeof sealed, keys->nonce, keys->key) != 0) {
    if (!quiet) ZLOG_PLAIN(LOG_ERR, "fail to decrypt vault");
  } else {
    ok = true;
  }
  if (fd.close() != 0) ZLOG_PLAIN(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
  // out is wiped on every failure, including a failed close after a good decrypt.
  if (!ok) sodium_memzero(out, KLIB_VAULT_SECRET_SIZE);
  return ok;
}

// "/a/b" gives "/a", "/b" gives "/", and "b" gives ".".
std::string DirectoryOf(const char *szPath) {
  std::string path = szPath;
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The name of the vault's temporary files without their random suffix: ".Sone.9.".
std::string TemporaryPrefix(const char *szVault) {
  const char *slash = std::strrchr(szVault, '/');
  return std::string(".") + (slash ? slash + 1 : szVault) + ".";
}

// Removes temporary files that an interrupted flush left beside the vault.
void RemoveLeftovers(const char *szVault) {
  std::string dir = DirectoryOf(szVault), prefix = TemporaryPrefix(szVault);
  UniqueDir d(opendir(dir.c_str()));
  if (!d) return;
  while (struct dirent *e = readdir(d.get())) {
    std::string name = e->d_name;
    // For vault "/d/v" the prefix is ".v.", so only regular files like ".v.0123456789ab" (15
    // characters) are removed; links are left alone.
    if (name.size() != prefix.size() + kTemporarySuffixLen || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st;
    if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      unlinkat(dirfd(d.get()), e->d_name, 0);
    }
  }
}

// Creates a new temporary file beside the vault, exclusively, mode 0400. The descriptor, or -1.
int CreateTemporary(const char *szVault, std::string *tmpPath) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[kTemporarySuffixLen / 2];
    randombytes_buf(random, sizeof random);
    char suffix[2 * sizeof random + 1];
    sodium_bin2hex(suffix, sizeof suffix, random, sizeof random);
    std::string dir = DirectoryOf(szVault);
    *tmpPath = dir + (dir == "/" ? "" : "/") + TemporaryPrefix(szVault) + suffix;
    // O_CREAT with O_EXCL gives a write descriptor despite mode 0400; O_SYNC makes each write
    // reach the disk before it returns.
    int fd = open(tmpPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_SYNC, 0400);
    // Retries only on a name clash; any other error returns -1 with errno set for the caller's
    // message.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes sealed to a new temporary file and renames it over the vault (see KLIBVaultFlush).
bool ReplaceVault(const char *szVault, const unsigned char *sealed) {
  struct stat st;
  // A missing vault passes, since lstat fails; a link, directory or other non-regular entry is
  // refused.
  if (lstat(szVault, &st) == 0 && !S_ISREG(st.st_mode)) {
    ZLOG_PLAIN(LOG_CRIT, "unable to flush the Vault (open), %s", "not a regular file");
    return false;
  }
  RemoveLeftovers(szVault);
  std::string tmp;
  UniqueFd fd(CreateTemporary(szVault, &tmp));
  if (!fd) {
    ZLOG_PLAIN(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
    return false;
  }
  // Every early return below removes the temporary file; after the rename that name no longer
  // exists, so removal is dismissed.
  ScopeExit removeTemporary([&] { unlink(tmp.c_str()); });
  // The mode is set again because the umask may have filtered open's 0400.
  if (fchown(fd.get(), 0, 0) != 0 || fchmod(fd.get(), 0400) != 0) {
    ZLOG_PLAIN(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
    return false;
  }
  if (KLIBIWriteAll(fd.get(), sealed, KLIB_VAULT_FILE_SIZE) != static_cast<ssize_t>(KLIB_VAULT_FILE_SIZE)) {
    ZLOG_PLAIN(LOG_CRIT, "unable to flush the Vault (write), %s", strerror(errno));
    return false;
  }
  if (fsync(fd.get()) != 0) {
    ZLOG_PLAIN(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(errno));
    return false;
  }
  if (fd.close() != 0) {
    ZLOG_PLAIN(LOG_CRIT, "unable to flush the Vault (close), %s", strerror(errno));
    return false;
  }
  if (rename(tmp.c_str(), szVault) != 0) {
    ZLOG_PLAIN(LOG_CRIT, "unable to flush the Vault (rename), %s", strerror(errno));
    return false;
  }
  removeTemporary.dismiss();
  // The rename itself must reach the disk before the old vault's key is given up.
  UniqueFd dir(open(DirectoryOf(szVault).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || fsync(dir.get()) != 0) {
    ZLOG_PLAIN(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool KLIBIVaultIsCurrent(const KLIBI_VAULT_PATHS &paths) {
  UniqueSodiumBuffer scratch = NewBuffer(KLIB_VAULT_SECRET_SIZE);
  return scratch && OpenVault(paths, KLIBIVaultKeyKind::kCurrent, scratch.get(), true);
}

bool KLIBIVaultLoadLegacy(const KLIBI_VAULT_PATHS &paths, unsigned char *buf, std::size_t cb) {
  if (buf == nullptr || cb != KLIB_VAULT_SECRET_SIZE) return false;
  return OpenVault(paths, KLIBIVaultKeyKind::kLegacy, buf, false);
}

bool KLIBIVaultFlush(const KLIBI_VAULT_PATHS &paths, const unsigned char *buf, std::size_t cb) {
  if (buf == nullptr || cb != KLIB_VAULT_SECRET_SIZE) return false;
  // The size check guarantees the sealed output is 496 + 16 = 512 bytes and fits sealed exactly.
  UniqueVaultKeys keys = NewKeys();
  if (!keys || !KLIBIVaultKey(paths, KLIBIVaultKeyKind::kCurrent, keys.get())) return false;
  if (!KLIBIVaultNonce(paths, keys.get())) return false;
  unsigned char sealed[KLIB_VAULT_FILE_SIZE];
  if (crypto_secretbox_easy(sealed, buf, cb, keys->nonce, keys->key) != 0) {
    ZLOG_PLAIN(LOG_CRIT, "unable to flush the Vault (encrypt)");
    return false;
  }
  return ReplaceVault(paths.szVault, sealed);
}

bool KLIBIVaultClose(const char *szVault) {
  UniqueFd fd(open(szVault, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // A missing vault is silent; any other open failure is logged, and true is still returned.
    if (errno != ENOENT) ZLOG_PLAIN(LOG_ERR, "unable to chown the Vault");
    return true;
  }
  struct stat st;
  // Anything but a regular file is left untouched, still with true.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (fchown(fd.get(), 0, 0) != 0) ZLOG_PLAIN(LOG_ERR, "unable to chown the Vault");
  if (fchmod(fd.get(), 0400) != 0) ZLOG_PLAIN(LOG_ERR, "unable to chmod the Vault");
  return true;
}

bool KLIBVaultIsCurrent() { return KLIBIVaultIsCurrent(gVaultSystemPaths); }
bool KLIBVaultLoadLegacy(unsigned char *buf, std::size_t cb) { return KLIBIVaultLoadLegacy(gVaultSystemPaths, buf, cb); }
bool KLIBVaultFlush(const unsigned char *buf, std::size_t cb) { return KLIBIVaultFlush(gVaultSystemPaths, buf, cb); }
bool KLIBVaultClose() { return KLIBIVaultClose(SZF_KEY_VAULT); }

int UpdateZarnPKIVaultKey() {
  // Stops before any sodium_malloc; the vault is not touched.
  if (sodium_init() == -1) return -1;
  int result = 0;
  // A vault the current key opens needs no re-keying; a missing vault also fails here and then
  // fails the legacy load.
  if (KLIBVaultIsCurrent()) {
    ZLOG(LOG_ERR, "new vault, skip update");
  } else {
    UniqueSodiumBuffer secret = NewBuffer(KLIB_VAULT_SECRET_SIZE);
    if (!secret || !KLIBVaultLoadLegacy(secret.get(), KLIB_VAULT_SECRET_SIZE)) {
      ZLOG(LOG_ERR, "UpdateZarnPKIVaultKey fail (load)");
      result = -1;
    } else if (!KLIBVaultFlush(secret.get(), KLIB_VAULT_SECRET_SIZE)) {
      ZLOG(LOG_ERR, "UpdateZarnPKIVaultKey fail (flush)");
      result = -1;
    } else {
      // Errors are ignored, so copies already absent are no failure.
      for (const char *copy : kLibraryCopies) unlink(copy);
    }
  }
  // Runs on every path after libsodium starts, and never changes the result.
  KLIBVaultClose();
  return result;
}
