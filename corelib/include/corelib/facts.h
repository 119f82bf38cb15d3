// System facts: yes/no settings of the model, marker files that remember an answer for the rest of
// the boot, and the appliance kernel's files under /proc/sys/kernel.
//
// Every reader of a fixed file is a one-line wrapper over a KLIBI core that takes the path, so the
// parsing can be exercised on fixture files.
#pragma once

#include <cstddef>

inline constexpr char SZF_ZARNINFO_DEFAULTS[] = "/etc.defaults/zarninfo.conf";
inline constexpr char SZF_ZARNINFO[] = "/etc/zarninfo.conf";

inline constexpr char SZF_DUALHEAD_MARKER[] = "/tmp/.dualhead";
inline constexpr char SZF_NOT_DUALHEAD_MARKER[] = "/tmp/.not.dualhead";
inline constexpr char SZF_SYSTEMDR_RUNNING_MARKER[] = "/tmp/.systemdr.running";
inline constexpr char SZF_SYSTEMDR_NOT_RUNNING_MARKER[] = "/tmp/.systemdr.not.running";

inline constexpr char SZF_SYS_SERIAL[] = "/proc/sys/kernel/zarn_serial";
inline constexpr char SZF_SYS_CUSTOM_SERIAL[] = "/proc/sys/kernel/zarn_custom_serial";
inline constexpr char SZF_SYS_HW_VERSION[] = "/proc/sys/kernel/zarn_hw_version";
inline constexpr char SZF_SYS_HAS_DYN_MODULE[] = "/proc/sys/kernel/zarn_dyn_module";
inline constexpr char SZF_SYS_INTERNAL_NETIF_NUM[] = "/proc/sys/kernel/zarn_internal_netif_num";
inline constexpr char SZF_SYS_MAC_ADDRESSES[] = "/proc/sys/kernel/zarn_mac_addresses";
inline constexpr char SZF_BIOS_DEVICE[] = "/dev/zarnbios";

inline constexpr int KLIB_SERIAL_MACHINE = 0;
inline constexpr int KLIB_SERIAL_CUSTOM = 1;
inline constexpr int KLIB_MAC_ADDRESS_LEN = 6;

// ---- Settings facts (never fail: any problem answers 0) ----------------------------------------

// 1 when key of /etc.defaults/zarninfo.conf is "yes", ignoring case.
int KLIBCConfDefaultIsYes(const char *szKey);
// 1 when "ali_zmx" is exactly "yes". Cached for the life of the process.
int KLIBCConfIsAliZmx();
// "usbstation" is yes. Cached.
int KLIBCConfIsUsbStation();
// "supportraid" is yes. Cached.
int KLIBCConfSupportRaid();
// Dual-head model: markers in /tmp, else "support_dual_head". Cached. A marker counts only when it is a
// trusted file of this process's user (KLIBCSharedFileIsOwn, corelib/shared_file.h), for both facts.
int KLIBCConfSupportDualHead();
// System DR running: markers in /tmp, else "runsystemdr" of /etc/zarninfo.conf. The markers
// remember the answer; nothing is cached in memory.
int KLIBCConfSystemDrRunning();

// ---- Devices and kernel files ------------------------------------------------------------------

// Device path of the system partition ("/dev/md0" on RAID models, else "/dev/sda1"), cut to cb.
// 0, or -1 for a null buffer or cb 0.
int KLIBCDiskSysDevicePathGet(char *szPath, std::size_t cb);
// First line of the hardware version, cut at "-j"; its newline stays. 0 or -1.
int KLIBCHwVersionGet(char *buf, std::size_t cb);
// Read-write descriptor of the BIOS device, or -1.
int KLIBCBiosOpen();
// 1 when the machine boots from boot-partition image files (zarn_dyn_module is not 0).
int KLIBCManutilIsUsbBoot();

// Serial number of kind KLIB_SERIAL_MACHINE or KLIB_SERIAL_CUSTOM straight from the kernel (at most
// 35 characters, one trailing newline removed). A buffer too small for it is zeroed, ERR_BAD_PARAMETERS
// is recorded and the result is still 0.
int KLIBCSerialNumberRead(char *buf, int cb, int kind);
// Serial numbers as the rest of the system sees them: from the cluster while it runs, none (-1) on a
// dual-head model, else from the kernel.
int KLIBCSerialNumberGet(char *buf, int cb);
int KLIBCCustomSerialNumberGet(char *buf, int cb);

// Hardware addresses of the internal network interfaces, KLIB_MAC_ADDRESS_LEN bytes each in line
// order, in libsodium guarded memory that the caller releases with sodium_free (see
// UniqueSodiumBuffer). 0 with *ppAddresses and *pCount set, or -1.
int KLIBCInternalMacAddressesGet(unsigned char **ppAddresses, int *pCount);

// ---- Cores over explicit paths -----------------------------------------------------------------

// A fact read once per process and kept for its life, whatever the answer. No lock: two first
// callers on different threads simply compute the same answer.
struct KLIBIFactCache {
  bool known = false;
  int answer = 0;

  template <typename Read>
  int Get(Read read) {
    if (!known) {
      answer = read();
      known = true;
    }
    return answer;
  }
};

int KLIBIConfIsYes(const char *szConfPath, const char *szKey);
int KLIBIConfIsExactlyYes(const char *szConfPath, const char *szKey);
// 1 when szTrueMarker exists, else 0 when szFalseMarker exists, else the key's value decides
// (KLIBCFileCheckKeyValue against "yes", default 0) and the matching marker is created.
int KLIBIConfMarkerFact(const char *szTrueMarker, const char *szFalseMarker, const char *szConfPath,
                        const char *szKey);
int KLIBIHwVersionRead(const char *szPath, char *buf, std::size_t cb);
int KLIBIDynModuleRead(const char *szPath);
int KLIBISerialNumberReadFile(const char *szPath, char *buf, int cb);
int KLIBIInternalMacAddressesRead(const char *szCountPath, const char *szAddressPath, unsigned char **ppAddresses,
                                  int *pCount);
