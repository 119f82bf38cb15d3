// The key vault of the PKI library and its re-keying before an update.
//
// The vault "/.system_info/Sone.9" is exactly 512 bytes, owner root, mode 0400: the output of
// crypto_secretbox_easy (XSalsa20-Poly1305: 16-byte tag, then the ciphertext) over a 496-byte secret.
// Nothing else is stored. Key and nonce are derived from the machine at every use and never stored.
//
// The exact bytes hashed are fixed here and must never change: a vault sealed on an appliance must
// open after every later update. All hashes are unkeyed BLAKE2b (crypto_generichash).
//
//   serial      The serial-number text (no trailing newline; at most 35 bytes, may be empty): when
//               "support_xa" of /etc.defaults/zarninfo.conf is exactly "yes" as KLIBCSerialNumberGet
//               gives it, otherwise /proc/sys/kernel/zarn_serial (KLIBCSerialNumberRead, kind 0).
//   nonce       BLAKE2b-24(serial).
//   P_serial    BLAKE2b-16(serial).
//   P_mac       BLAKE2b-16(the internal interfaces' addresses as KLIBCInternalMacAddressesGet gives
//               them: 6 raw bytes per interface, in line order, nothing between them).
//   P_cpu       BLAKE2b-16(signature || brand): signature is CPUID leaf 1 EAX as 4 bytes little-endian;
//               brand is the 48 bytes of CPUID leaves 0x80000002..0x80000004 (EAX EBX ECX EDX of each,
//               little-endian) cut at the first NUL byte, with leading and trailing blanks removed;
//               empty when the processor has no brand leaves.
//   P_cpuinfo   BLAKE2b-16 over the lines of /proc/cpuinfo in file order, each with its newline (a
//               last line without one as it is), leaving out the lines that begin with "cpu MHz\t\t:"
//               or "bogomips\t:".
//   current key BLAKE2b-32(P_serial || P_mac || P_cpu).
//   legacy key  BLAKE2b-32(P_serial || P_mac || P_cpuinfo).
//
// Keys, nonce, pieces and the secret live in libsodium guarded memory and are wiped after use; none
// of them is ever logged. The vault is never rewritten in place (see KLIBVaultFlush).
#pragma once

#include <cstddef>

inline constexpr char SZF_KEY_VAULT[] = "/.system_info/Sone.9";
inline constexpr std::size_t KLIB_VAULT_SECRET_SIZE = 496;
inline constexpr std::size_t KLIB_VAULT_FILE_SIZE = 512;

// true when the vault opens with the current key. Quiet about a vault that is missing, not a regular
// file of 512 bytes, or sealed with another key.
bool KLIBVaultIsCurrent();

// Opens the vault with the legacy key into buf, which must be KLIB_VAULT_SECRET_SIZE bytes (any other
// cb: false at once). true on success; on failure buf is wiped.
[[nodiscard]] bool KLIBVaultLoadLegacy(unsigned char *buf, std::size_t cb);

// Seals buf (KLIB_VAULT_SECRET_SIZE bytes) with the current key and replaces the vault: the sealed
// bytes go to a new temporary file beside it (created exclusively, owner root, mode 0400, synchronous
// writes), which is fsynced and renamed over the vault, and the directory is fsynced. A crash at any
// moment leaves the old or the new vault whole. Refuses to replace anything but a regular file.
[[nodiscard]] bool KLIBVaultFlush(const unsigned char *buf, std::size_t cb);

// Gives a vault that is a regular file owner root and mode 0400; a missing vault is no failure and a
// vault path that holds anything else is left alone. Always true.
bool KLIBVaultClose();

// The pre-update action: re-seals a legacy vault under the current key and removes the library copies
// that packages carry. 0, or -1 when libsodium cannot start or the vault could not be re-sealed.
int UpdateZarnPKIVaultKey();
