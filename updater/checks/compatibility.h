// The compatibility pre-check (-p): what the user must read before an update, written to the reason file.
// UPDTCompatibilityCheck itself is declared with the other run modes (run_modes.h).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

inline constexpr char SZF_CUSTOMIZED_REASON[] = "/tmp/customized_reason";
inline constexpr char SZF_SKIP_DR_UPGRADE_CHECK[] = "/tmp/.skip_dr_upgrade_check";
inline constexpr char SZ_STRINGS_PATH_FORMAT[] = "%s/texts/%s/strings";
inline constexpr char SZF_ZARNPKG[] = "/usr/zarn/bin/zarnpkg";
inline constexpr char SZF_PACKAGE_ENABLED_FORMAT[] = "/var/packages/%s/enabled";
inline constexpr char SZF_OFFICE_INFO[] = "/var/packages/Tabulon/INFO";
inline constexpr char SZF_OFFICE_CLOUD_INFO[] = "/var/packages/Harrowdeck/INFO";

inline constexpr int UPDT_COMPAT_OK = 0;
inline constexpr int UPDT_COMPAT_INFORM_OR_BLOCK = 62;

// Reason file keys.
inline constexpr char SZK_REASON_CAN_CONTINUE[] = "can_continue";
inline constexpr char SZK_REASON_TEXT[] = "reason";
inline constexpr char SZK_REASON_LEADING_NOTE[] = "leading_note";

// Reads key of the strings file into buf (cb bytes). A key that cannot be read leaves buf empty and is
// logged; the check goes on with the empty text.
void UPDTCompatReadText(const char *szStringsPath, const char *szKey, char *buf, std::size_t cb);

// Fills the strings-file text szFormat with args into buf (cb bytes, cut when longer). The text is used
// as a format only when it holds nothing but "%%" and at most args.size() plain "%s"; any other text is
// logged as broken and gives an empty buf, like a missing key.
void UPDTCompatFormatText(const char *szKey, const char *szFormat, std::initializer_list<std::string_view> args,
                          char *buf, std::size_t cb);

// Writes key = value into the reason file so that a reader of the key-value syntax gets value back
// exactly; a failure is logged and changes nothing else.
void UPDTCompatSetReason(const char *szKey, const char *szValue);

// The soft checks: the package tables, the space on the volumes, the office suite. Writes
// "leading_note", "can_continue" = "yes" and "reason". Returns 0, or 62 when a text was collected or a
// check could not be made.
int UPDTCompatSoftChecks(const char *szStringsPath);

// Whether a plain volume under "/volume" has more than needKiB KiB available: 0 when one has (or when
// every path is of another kind), -1 when none has or the volumes cannot be listed.
int CheckPackageSizeFullVolume(long long needKiB);
