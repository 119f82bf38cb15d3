// What the hook tables read from outside: the running build of the version record (which versioned
// rows run), the answers of the cluster's programs (zarnha's words and the peer's address line, the
// web API's KPTI answer, the peer's response file, read whole by HAReadAll), the handler script
// searched for an earlier edit, and the machine facts behind the key vault (defaults, serial number,
// interface count, MAC address lines, cpuinfo).
//
// Input: up to eight parts separated by NUL bytes: version record, cluster answer, handler script,
// defaults file, serial number file, interface count, MAC address lines, cpuinfo. A missing part is an
// empty file. Every file lives in the target's scratch directory; a defaults file
// that asks for the serial number of the running system is not followed into the host's facts.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cluster_hooks.h"
#include "cluster_hooks_internal.h"
#include "corelib/facts.h"
#include "fuzz_files.h"
#include "key_vault_internal.h"
#include "version_hooks_internal.h"

namespace {

FILE *Stream(const char *name, const std::string &text) {
  return std::fopen(fuzz::WriteFile(name, text).c_str(), "re");
}

void ClusterAnswers(const std::string &answer, const std::string &script) {
  // HAReadAll gives back every byte of the stream, terminated.
  FILE *in = Stream("answer", answer);
  if (in == nullptr) std::abort();
  char *text = nullptr;
  std::size_t cb = HAReadAll(in, &text);
  std::fclose(in);
  if (cb != answer.size() + 1 || text == nullptr || std::memcmp(text, answer.c_str(), answer.size() + 1) != 0)
    std::abort();

  // zarnha's answers as single lines.
  std::string line = answer.substr(0, answer.find('\n') == std::string::npos ? answer.size() : answer.find('\n') + 1);
  line = line.substr(0, 1023).c_str();
  char word[64];
  std::memset(word, '?', sizeof word);
  if (HAIFirstWord(line.c_str(), word, sizeof word) &&
      (std::strlen(word) == 0 || std::strlen(word) >= sizeof word || std::strpbrk(word, " \t\r\n") != nullptr))
    std::abort();
  std::vector<char> address(line.begin(), line.end());
  address.push_back('\0');
  if (HAIPeerAddress(address.data()) && std::strpbrk(address.data(), " \t\r\n\x7f") != nullptr) std::abort();

  // The web API's and the peer's JSON answers.
  int setting = HAIKPTISettingOf(text);
  if (setting < -1 || setting > 1) std::abort();
  (void)HAIResponseSucceeded(text);
  std::free(text);

  FILE *handler = Stream("handle_ais.sh", script);
  if (handler == nullptr) std::abort();
  (void)HAIStreamHasMarker(handler, kHAUpdtPreMarker);
  std::rewind(handler);
  (void)HAIStreamHasMarker(handler, kHAPatchCheckMarker);
  std::fclose(handler);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (sodium_init() < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = fuzz::SplitAtNul(data, size, 8);
  parts.resize(8);
  const std::string version = fuzz::WriteFile("VERSION", parts[0]);
  (void)UPDTIRunningBuild(version.c_str());
  ClusterAnswers(parts[1], parts[2]);

  const std::string defaults = fuzz::WriteFile("defaults", parts[3]);
  const std::string serial = fuzz::WriteFile("serial", parts[4]);
  const std::string netifNum = fuzz::WriteFile("netif_num", parts[5]);
  const std::string macs = fuzz::WriteFile("mac_addresses", parts[6]);
  const std::string cpuinfo = fuzz::WriteFile("cpuinfo", parts[7]);
  if (KLIBIConfIsExactlyYes(defaults.c_str(), "support_xa")) return 0;
  const std::string vault = fuzz::PathOf("vault");
  const KLIBI_VAULT_PATHS paths = {vault.c_str(),    defaults.c_str(), serial.c_str(),
                                   netifNum.c_str(), macs.c_str(),     cpuinfo.c_str()};
  static KLIBI_VAULT_KEYS keys;
  (void)KLIBIVaultKey(paths, KLIBIVaultKeyKind::kLegacy, &keys);
  (void)KLIBIVaultKey(paths, KLIBIVaultKeyKind::kCurrent, &keys);
  (void)KLIBIVaultNonce(paths, &keys);
  return 0;
}
