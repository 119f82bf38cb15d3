// Analysis before an update: does the system partition and a volume have room, and may this
// system be updated to the patch at all.
#include "capacity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstring>

#include "corelib/disk.h"
#include "corelib/error.h"
#include "corelib/facts.h"
#include "corelib/list.h"
#include "corelib/log.h"
#include "corelib/raii.h"
#include "corelib/strutil.h"
#include "corelib/volume.h"
#include "shell.h"
#include "status_files.h"
#include "version.h"

static constexpr const char kLogUnit[] = "updater_util";

namespace {

constexpr const char kRaidDevice[] = "/dev/md0";
constexpr const char kSystemDisk[] = "/dev/sda";
constexpr const char kVolumePrefix[] = "/volume";
constexpr const char kCheckName[] = "CheckPackageSize";
constexpr const char kSysPartTooSmall[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";
constexpr const char kVolumeTooSmallFormat[] =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.";
constexpr int kVolumeListBlock = 1024;
constexpr int kSysDevicePathMax = 32;

struct PartitionLayout {
  int system;
  int following;
};

// Partition numbers on kSystemDisk: the system partition and the one after it, which
// UPDTIsSysPartResizable reads; KLIBCConfIsAliZmx chooses the pair.
PartitionLayout Layout() { return KLIBCConfIsAliZmx() ? PartitionLayout{5, 7} : PartitionLayout{1, 3}; }

// Any result of UPDTSetExtraMessage other than 1 is only logged; the caller's result code does not
// change.
void SetExtraMessage(const char *sentence) {
  if (UPDTSetExtraMessage(sentence) != 1) ZLOG_LIBERR_JOINED(LOG_ERR, "Failed to KLIBCFileSetKeyValue");
}

// Size of the RAID device holding the system, in KiB; -1 when it cannot be read.
int64_t RaidSizeKB() {
  UniqueFd fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    ZLOG(LOG_ERR, "Failed to open [%s]", kRaidDevice);
    return -1;
  }
  uint64_t bytes = 0;
  if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
    ZLOG(LOG_ERR, "Failed to ioctl get size [BLKGETSIZE64]");
    return -1;
  }
  // BLKGETSIZE64 gives bytes, and the division truncates, so a device of 1500 bytes counts as 1
  // KiB.
  return static_cast<int64_t>(bytes / 1024);
}

// Old running systems stage the packages on an internal volume: one of them needs twice their size.
int CheckVolumeCapacity(const UPDT_PATCH_VERSION *patch) {
  // Twice the extract size, treated as KiB because it is compared with each volume's free bytes /
  // 1024; a 200000 KiB package needs strictly more than 400000 KiB free.
  const int64_t neededKB = UPDT_VOLUME_FACTOR * patch->packageExtractSize;
  UniqueSzList list(KLIBCSzListAlloc(kVolumeListBlock));
  if (!list) {
    ZLOG(LOG_ERR, "%s, err=%d", kCheckName, -1);
    return UPDT_ERR_NO_SPACE;
  }
  FS_PATH_FILTER writableVolumes{kVolumePrefix, FS_PATH_RW};
  if (KLIBCFSPathEnum(&writableVolumes, list.ref()) != 0) {
    ZLOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", KLIBCErrGet());
    ZLOG(LOG_ERR, "%s, err=%d", kCheckName, -1);
    return UPDT_ERR_NO_SPACE;
  }
  const int count = list->nItem;
  int external = 0;
  bool anyInternal = false;
  bool pass = false;
  // The loop stops at the first internal volume with enough room; volumes that are not internal
  // are only counted.
  for (int i = 0; i < count && !pass; ++i) {
    const char *path = KLIBCSzListGet(list.get(), i);
    VOLUME_PATH_INFO parsed{0, 0};
    KLIBCVolumePathParse(path, &parsed);
    if (parsed.kind != VOLUME_KIND_INTERNAL) {
      ++external;
      continue;
    }
    anyInternal = true;
    pass = neededKB < static_cast<int64_t>(KLIBCFSGetFSAvailSize(path) / 1024);
  }
  // Nothing internal to stage on: the packages go elsewhere, so there is nothing to refuse.
  if (!pass && external == count) pass = true;
  if (anyInternal)
    ZLOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", kCheckName, count, external);
  // An empty enumeration also passes, because external and count are both 0.
  if (!pass) {
    char sentence[256];
    // The integer division runs before the conversion to double, so the message shows whole MiB
    // plus one: neededKB 409600 gives 400 + 1, shown as 401.00 MB.
    KLIBCStrFormat(sentence, sizeof sentence, kVolumeTooSmallFormat, static_cast<double>(neededKB / 1024 + 1));
    SetExtraMessage(sentence);
    ZLOG(LOG_ERR, "%s, err=%d", kCheckName, -1);
    return UPDT_ERR_NO_SPACE;
  }
  ZLOG(LOG_ERR, "%s, err=%d", kCheckName, 0);
  return UPDT_OK;
}

// In the installation environment the system already on the disk must not be newer than the patch.
int CheckDiskSystem(const UPDT_PATCH_VERSION *patch, int isNetworkInstall) {
  char device[kSysDevicePathMax] = "";
  // The disk's system device is mounted at SZD_TMP_ROOT; CheckPackageSize unmounts that path after
  // every network install, whatever this returns.
  KLIBCDiskSysDevicePathGet(device, sizeof device);
  if (UPDTMountRoot(device) != 0) {
    ZLOG(LOG_ERR, "fail to mount root partition at %s", SZD_TMP_ROOT);
    return UPDT_ERR_MOUNT_ROOT;
  }
  UPDT_SYS_VERSION disk{};
  int err = 0;
  // A disk without a readable system does not block the update.
  if (UPDTGetSysVersion(SZD_TMP_ROOT, &disk, &err) != 0) return UPDT_OK;
  err = 0;
  // The fourth argument is 1 for the disk's system, where Analyse passes 0 for the running one;
  // the version code comes back through err.
  if (UPDTCheckVersion(&disk, patch, isNetworkInstall, 1, &err) != 0) return err;
  return UPDT_OK;
}

// The checks run in order and the first failure's code is returned: patch record, system partition
// room, running version, same target, the volume check for builds up to UPDT_LAST_OLD_BUILD, then
// the disk's system on network installs.
int Analyse(int isNetworkInstall, UPDT_PATCH_VERSION *patch) {
  int err = 0;
  if (UPDTGetPatchVersion(gszPatchDir, patch, &err) != 0) return err;
  if (!UPDTCheckSysPartition(patch->extractSize)) {
    SetExtraMessage(kSysPartTooSmall);
    return UPDT_ERR_NO_SPACE;
  }
  UPDT_SYS_VERSION running{};
  if (UPDTGetSysVersion("/", &running, &err) != 0) return err;
  if (UPDTCheckVersion(&running, patch, isNetworkInstall, 0, &err) != 0) return err;
  if (int rc = UPDTCheckSameTarget(running.szUnique, patch->szUnique); rc != UPDT_OK) return rc;
  if (running.buildnumber <= UPDT_LAST_OLD_BUILD) {
    if (int rc = CheckVolumeCapacity(patch); rc != UPDT_OK) return rc;
  }
  if (isNetworkInstall) return CheckDiskSystem(patch, isNetworkInstall);
  return UPDT_OK;
}

}  // namespace

int UPDTIsSysPartResizable(int64_t sizeSectors) {
  const int following = Layout().following;
  uint64_t start = 0;
  int type = 0;
  // Reads the start of the partition after the system one; a failed read or a start at or below
  // UPDT_SYS_PART_START_LIMIT gives 0.
  if (KLIBCDiskPartitionGet(following, kSystemDisk, &start, &type) < 0) {
    ZLOG(LOG_ERR, "RCPartitionConfigs(/dev/sda%d) failed", following);
    return 0;
  }
  if (start <= UPDT_SYS_PART_START_LIMIT) {
    ZLOG(LOG_ERR, "System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
    return 0;
  }
  // Only the exact sector counts listed qualify.
  for (int64_t resizable : UPDT_SYS_PART_RESIZABLE_SECTORS)
    if (sizeSectors == resizable) return 1;
  return 0;
}

int UPDTCheckSysPartition(int64_t neededKB) {
  int64_t sizeKB = 0;
  // With RAID the md device's whole size is used. Otherwise the system partition's sector count is
  // halved to KiB, or replaced by UPDT_SYS_PART_RESIZED_KB when the partition is resizable.
  if (KLIBCConfSupportRaid()) {
    sizeKB = RaidSizeKB();
    if (sizeKB < 0) return 0;
  } else {
    const int system = Layout().system;
    uint64_t start = 0;
    int type = 0;
    int64_t sectors = KLIBCDiskPartitionGet(system, kSystemDisk, &start, &type);
    if (sectors < 0) {
      ZLOG(LOG_ERR, "RCPartitionConfigs(/dev/sda%d) failed", system);
      return 0;
    }
    sizeKB = UPDTIsSysPartResizable(sectors) ? UPDT_SYS_PART_RESIZED_KB : sectors / 2;
  }
  // needed + reserve <= size, without overflowing on an absurd record.
  if (neededKB <= INT64_MAX - UPDT_SYS_PART_RESERVE_KB && neededKB + UPDT_SYS_PART_RESERVE_KB <= sizeKB) return 1;
  // The logged need is clamped to INT64_MAX when adding the reserve would overflow.
  ZLOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(sizeKB),
       static_cast<long long>(neededKB > INT64_MAX - UPDT_SYS_PART_RESERVE_KB ? INT64_MAX
                                                                              : neededKB + UPDT_SYS_PART_RESERVE_KB));
  return 0;
}

int CheckPackageSize(int isNetworkInstall, UPDT_PATCH_VERSION *patch) {
  if (patch == nullptr) return UPDT_ERR_PATCH_VERSION;
  // The record is zeroed first, so fields that Analyse never reaches after an early failure read
  // as 0 for the caller.
  std::memset(patch, 0, sizeof *patch);
  int err = Analyse(isNetworkInstall, patch);
  // Unmounts on every network install, including when Analyse stopped before CheckDiskSystem
  // mounted anything.
  if (isNetworkInstall) UPDTUmount(SZD_TMP_ROOT);
  return err;
}
