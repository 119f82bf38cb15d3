// Internals of the key vault: the machine facts behind the keys, over explicit paths for tests.
#pragma once

#include <sodium.h>

#include <cstddef>

#include "key_vault.h"

// Where the vault and the machine facts are read.
struct KLIBI_VAULT_PATHS {
  const char *szVault;
  const char *szDefaultsConf;  // "support_xa"
  const char *szSerial;        // serial number (when "support_xa" is not "yes")
  const char *szNetifNum;      // number of internal interfaces
  const char *szMacAddresses;  // one address line per interface
  const char *szCpuinfo;
};

extern const KLIBI_VAULT_PATHS gVaultSystemPaths;

// Key material in one guarded allocation (see UniqueVaultKeys).
struct KLIBI_VAULT_KEYS {
  unsigned char key[crypto_secretbox_KEYBYTES];
  unsigned char nonce[crypto_secretbox_NONCEBYTES];
};

enum class KLIBIVaultKeyKind { kCurrent, kLegacy };

// Derives the key of that kind into keys->key. false (with the log line "fail to get key", or "fail
// to get legacy key") when a machine fact cannot be read.
bool KLIBIVaultKey(const KLIBI_VAULT_PATHS &paths, KLIBIVaultKeyKind kind, KLIBI_VAULT_KEYS *keys);
// Derives the nonce into keys->nonce. false (logged "fail to get nonce") without a serial number.
bool KLIBIVaultNonce(const KLIBI_VAULT_PATHS &paths, KLIBI_VAULT_KEYS *keys);

bool KLIBIVaultIsCurrent(const KLIBI_VAULT_PATHS &paths);
bool KLIBIVaultLoadLegacy(const KLIBI_VAULT_PATHS &paths, unsigned char *buf, std::size_t cb);
bool KLIBIVaultFlush(const KLIBI_VAULT_PATHS &paths, const unsigned char *buf, std::size_t cb);
bool KLIBIVaultClose(const char *szVault);
