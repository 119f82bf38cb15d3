// Derivation of the vault's keys and nonce from the machine (the exact inputs are in key_vault.h).
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include "corelib/facts.h"
#include "corelib/log.h"
#include "corelib/raii.h"
#include "key_vault_internal.h"

namespace {

// Every piece is a 16-byte hash, so the three pieces give the 48-byte input of the key hash.
constexpr std::size_t kPieceBytes = 16;
// Room for 35 characters and the terminator.
constexpr std::size_t kSerialBuffer = 36;

// Memory from sodium_malloc has to go back through sodium_free, which also wipes it.
struct GuardedFreer {
  void operator()(void *p) const { sodium_free(p); }
};
template <typename T>
using Guarded = std::unique_ptr<T, GuardedFreer>;

// Zeroed guarded memory for one T (a plain record), or null.
template <typename T>
Guarded<T> NewGuarded() {
  void *p = sodium_malloc(sizeof(T));
  if (p != nullptr) sodium_memzero(p, sizeof(T));
  return Guarded<T>(static_cast<T *>(p));
}

struct SerialText {
  char text[kSerialBuffer];
};

struct Pieces {
  unsigned char serial[kPieceBytes];
  unsigned char mac[kPieceBytes];
  unsigned char cpu[kPieceBytes];
};

struct HashState {
  crypto_generichash_state state;
};

// The "support_xa" setting in the defaults config picks the serial source. Both readers write into
// the same 36-byte buffer, so any serial longer than 35 characters is cut.
bool ReadSerial(const KLIBI_VAULT_PATHS &paths, SerialText *serial) {
  int rc = KLIBIConfIsExactlyYes(paths.szDefaultsConf, "support_xa")
               ? KLIBCSerialNumberGet(serial->text, sizeof serial->text)
               : KLIBISerialNumberReadFile(paths.szSerial, serial->text, sizeof serial->text);
  // Forced termination keeps the later strlen inside the buffer, even when the reader filled it
  // completely.
  serial->text[kSerialBuffer - 1] = '\0';
  return rc != -1;
}

// An unkeyed generic hash. cbOut must lie within libsodium's allowed output sizes.
bool Hash(unsigned char *out, std::size_t cbOut, const void *in, std::size_t cbIn) {
  return crypto_generichash(out, cbOut, static_cast<const unsigned char *>(in), cbIn, nullptr, 0) == 0;
}

bool MacPiece(const KLIBI_VAULT_PATHS &paths, unsigned char *piece) {
  unsigned char *addresses = nullptr;
  int count = 0;
  if (KLIBIInternalMacAddressesRead(paths.szNetifNum, paths.szMacAddresses, &addresses, &count) != 0) return false;
  UniqueSodiumBuffer owned(addresses);
  // The addresses are hashed in the order they were read, so the same addresses in a different
  // order give a different piece.
  return Hash(piece, kPieceBytes, addresses, static_cast<std::size_t>(count) * KLIB_MAC_ADDRESS_LEN);
}

#if defined(__i386__) || defined(__x86_64__)
// Little-endian order: 0x000306A9 becomes A9 06 03 00.
void StoreLE(unsigned char *out, unsigned v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The current CPU identity is the EAX value of CPUID leaf 1 (4 bytes) followed by the brand
// string, when the processor reports one.
bool CpuPiece(unsigned char *piece) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  unsigned char id[4 + 48];
  StoreLE(id, a);
  std::size_t cb = 4;
  // The brand leaves 0x80000002 to 0x80000004 exist only when the highest extended leaf reaches
  // 0x80000004. Without them only the 4 signature bytes are hashed.
  if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000004u) {
    unsigned char brand[48];
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      __get_cpuid(0x80000002u + leaf, &a, &b, &c, &d);
      unsigned regs[4] = {a, b, c, d};
      for (int r = 0; r < 4; ++r) StoreLE(brand + leaf * 16 + r * 4, regs[r]);
    }
    // The brand ends at its first NUL, and leading and trailing spaces are then trimmed. "  ABC  "
    // becomes 3 bytes, so cb is 7.
    std::size_t end = 0;
    while (end < sizeof brand && brand[end] != '\0') ++end;
    std::size_t begin = 0;
    while (begin < end && brand[begin] == ' ') ++begin;
    while (end > begin && brand[end - 1] == ' ') --end;
    std::memcpy(id + cb, brand + begin, end - begin);
    cb += end - begin;
  }
  return Hash(piece, kPieceBytes, id, cb);
}
#else
// Only x86 processors identify themselves through CPUID; other machines cannot build the current key.
bool CpuPiece(unsigned char *) { return false; }
#endif

bool CpuinfoPiece(const char *szCpuinfo, unsigned char *piece) {
  UniqueFile in(std::fopen(szCpuinfo, "re"));
  if (!in) return false;
  auto st = NewGuarded<HashState>();
  if (!st || crypto_generichash_init(&st->state, nullptr, 0, kPieceBytes) != 0) return false;
  char *line = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  bool ok = true;
  while ((n = getline(&line, &cap, in.get())) > 0) {
    // Both prefixes are exactly 10 characters. These two lines are skipped because their values
    // change while the machine runs.
    if (std::strncmp(line, "cpu MHz\t\t:", 10) == 0 || std::strncmp(line, "bogomips\t:", 10) == 0) continue;
    ok = ok && crypto_generichash_update(&st->state, reinterpret_cast<unsigned char *>(line),
                                         static_cast<unsigned long long>(n)) == 0;
  }
  // A read error that ended getline fails the piece instead of hashing a partial file.
  ok = ok && !std::ferror(in.get());
  std::free(line);
  return ok && crypto_generichash_final(&st->state, piece, kPieceBytes) == 0;
}

}  // namespace

// The steps run in order and stop at the first failure. The serial, MAC and CPU hashes fill the
// three pieces, and the key is the hash of all three. The kind only decides where the CPU piece
// comes from: a file for the legacy key, CPUID for the current key.
bool KLIBIVaultKey(const KLIBI_VAULT_PATHS &paths, KLIBIVaultKeyKind kind, KLIBI_VAULT_KEYS *keys) {
  auto serial = NewGuarded<SerialText>();
  auto pieces = NewGuarded<Pieces>();
  bool legacy = kind == KLIBIVaultKeyKind::kLegacy;
  bool ok = serial && pieces && ReadSerial(paths, serial.get()) &&
            Hash(pieces->serial, kPieceBytes, serial->text, std::strlen(serial->text)) &&
            MacPiece(paths, pieces->mac) &&
            (legacy ? CpuinfoPiece(paths.szCpuinfo, pieces->cpu) : CpuPiece(pieces->cpu)) &&
            Hash(keys->key, sizeof keys->key, pieces.get(), sizeof(Pieces));
  if (!ok) {
    sodium_memzero(keys->key, sizeof keys->key);
    ZLOG_PLAIN(LOG_ERR, "%s", legacy ? "fail to get legacy key" : "fail to get key");
  }
  return ok;
}

// The nonce is the serial text's hash at the size of keys->nonce. It is independent of the MAC
// addresses and the CPU.
bool KLIBIVaultNonce(const KLIBI_VAULT_PATHS &paths, KLIBI_VAULT_KEYS *keys) {
  auto serial = NewGuarded<SerialText>();
  bool ok = serial && ReadSerial(paths, serial.get()) &&
            Hash(keys->nonce, sizeof keys->nonce, serial->text, std::strlen(serial->text));
  if (!ok) ZLOG_PLAIN(LOG_ERR, "fail to get nonce");
  return ok;
}
