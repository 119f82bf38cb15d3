// An independent implementation of the key vault's construction, written from its description and
// sharing no code with the updater: it seals and opens vaults with libsodium directly, so that tests can
// check the product against it (a vault the product writes must open here, and the other way round).
//
//   nonce   = BLAKE2b-24(serial)
//   key     = BLAKE2b-32(BLAKE2b-16(serial) || BLAKE2b-16(MAC bytes) || BLAKE2b-16(processor))
//   processor: current key = CPUID leaf 1 EAX (LE) + trimmed brand string; legacy key = /proc/cpuinfo
//   without the "cpu MHz\t\t:" and "bogomips\t:" lines.
//   vault   = crypto_secretbox_easy(secret[496]) = 512 bytes.
#pragma once

#include <cpuid.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vault_reference {

struct Machine {
  std::string serialPath = "/proc/sys/kernel/zarn_serial";
  std::string netifNumPath = "/proc/sys/kernel/zarn_internal_netif_num";
  std::string macPath = "/proc/sys/kernel/zarn_mac_addresses";
  std::string cpuinfoPath = "/proc/cpuinfo";
};

inline std::optional<std::string> Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Blake(const std::string &data, std::size_t outLen) {
  std::string out(outLen, '\0');
  crypto_generichash(reinterpret_cast<unsigned char *>(out.data()), outLen,
                     reinterpret_cast<const unsigned char *>(data.data()), data.size(), nullptr, 0);
  return out;
}

inline std::optional<std::string> Serial(const Machine &m) {
  auto text = Slurp(m.serialPath);
  if (!text) return std::nullopt;
  std::string s = text->substr(0, 35);
  s = s.substr(0, s.find('\0'));
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

inline std::optional<std::string> MacBytes(const Machine &m) {
  auto num = Slurp(m.netifNumPath), macs = Slurp(m.macPath);
  if (!num || !macs) return std::nullopt;
  int count = std::atoi(num->c_str());
  std::istringstream lines(*macs);
  std::string bytes, line;
  for (int i = 0; i < count; ++i) {
    if (!std::getline(lines, line) || line.size() != 12) return std::nullopt;
    for (int b = 0; b < 6; ++b) bytes.push_back(static_cast<char>(std::stoi(line.substr(2 * b, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string ProcessorId() {
  unsigned r[4];
  __cpuid(1, r[0], r[1], r[2], r[3]);
  std::string id(reinterpret_cast<const char *>(&r[0]), 4);  // little-endian machine
  __cpuid(0x80000000u, r[0], r[1], r[2], r[3]);
  if (r[0] >= 0x80000004u) {
    std::string brand;
    for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
      __cpuid(leaf, r[0], r[1], r[2], r[3]);
      brand.append(reinterpret_cast<const char *>(r), 16);
    }
    brand = brand.substr(0, brand.find('\0'));
    brand.erase(0, brand.find_first_not_of(' '));
    brand.erase(brand.find_last_not_of(' ') + 1);
    id += brand;
  }
  return id;
}

inline std::optional<std::string> CpuinfoText(const Machine &m) {
  auto text = Slurp(m.cpuinfoPath);
  if (!text) return std::nullopt;
  std::string kept;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t nl = text->find('\n', pos);
    std::size_t end = nl == std::string::npos ? text->size() : nl + 1;
    std::string line = text->substr(pos, end - pos);
    if (line.rfind("cpu MHz\t\t:", 0) != 0 && line.rfind("bogomips\t:", 0) != 0) kept += line;
    pos = end;
  }
  return kept;
}

inline std::optional<std::string> Key(const Machine &m, bool legacy) {
  auto serial = Serial(m);
  auto macs = MacBytes(m);
  std::optional<std::string> cpu = legacy ? CpuinfoText(m) : std::optional<std::string>(ProcessorId());
  if (!serial || !macs || !cpu) return std::nullopt;
  return Blake(Blake(*serial, 16) + Blake(*macs, 16) + Blake(*cpu, 16), 32);
}

inline std::optional<std::string> Nonce(const Machine &m) {
  auto serial = Serial(m);
  if (!serial) return std::nullopt;
  return Blake(*serial, 24);
}

// The 512 vault bytes of secret (496 bytes), or nothing when a machine fact is missing.
inline std::optional<std::string> Seal(const Machine &m, const std::string &secret, bool legacy) {
  auto key = Key(m, legacy);
  auto nonce = Nonce(m);
  if (!key || !nonce || secret.size() != 496) return std::nullopt;
  std::string out(512, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(secret.data()), secret.size(),
                        reinterpret_cast<const unsigned char *>(nonce->data()),
                        reinterpret_cast<const unsigned char *>(key->data()));
  return out;
}

// The secret of a 512-byte vault, when it opens with that key.
inline std::optional<std::string> Open(const Machine &m, const std::string &vault, bool legacy) {
  auto key = Key(m, legacy);
  auto nonce = Nonce(m);
  if (!key || !nonce || vault.size() != 512) return std::nullopt;
  std::string out(496, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(out.data()),
                                 reinterpret_cast<const unsigned char *>(vault.data()), vault.size(),
                                 reinterpret_cast<const unsigned char *>(nonce->data()),
                                 reinterpret_cast<const unsigned char *>(key->data())) != 0) {
    return std::nullopt;
  }
  return out;
}

// "current", "legacy" or "none": which key opens the vault file at path.
inline std::string WhichKey(const Machine &m, const std::string &path, std::string *secret = nullptr) {
  auto vault = Slurp(path);
  if (!vault) return "none";
  for (bool legacy : {false, true}) {
    if (auto s = Open(m, *vault, legacy)) {
      if (secret) *secret = *s;
      return legacy ? "legacy" : "current";
    }
  }
  return "none";
}

inline std::string TestSecret(char seed) {
  std::string s(496, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

}  // namespace vault_reference
