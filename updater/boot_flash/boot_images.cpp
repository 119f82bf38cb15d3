#include "boot_images.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_image_files.h"
#include "corelib/boot.h"
#include "corelib/cksum.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/shared_file.h"
#include "corelib/strutil.h"
#include "shell.h"
#include "updater.h"
#include "version.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr std::size_t kPathMax = 512;
// As often as the update installs the images on a boot partition.
constexpr int kRestoreAttempts = 5;
// Tags tried for an old image's second name before it goes without one.
constexpr int kKeepTries = 16;

// What the backup of this process did for an image, by its name on the partition. The restore puts
// back only what this run saved, so a copy left by an earlier update never goes over a good image.
enum class SavedState { kNotBackedUp, kSaved, kNoCopy };

struct SavedImage {
  const char *part;
  SavedState state;
};

SavedImage gSaved[UPDT_PATCH_INFO_ROWS];

SavedState *SavedStateOf(const char *part) {
  for (auto &s : gSaved) {
    if (s.part != nullptr && std::strcmp(s.part, part) == 0) return &s.state;
  }
  for (auto &s : gSaved) {
    if (s.part == nullptr) {
      s.part = part;
      s.state = SavedState::kNotBackedUp;
      return &s.state;
    }
  }
  return nullptr;
}

void RememberSaved(const char *part, SavedState state) {
  if (SavedState *s = SavedStateOf(part)) *s = state;
}

SavedState SavedStateFor(const char *part) {
  SavedState *s = SavedStateOf(part);
  return s ? *s : SavedState::kNotBackedUp;
}

int32_t AllocatedBytes(const struct stat &st) { return static_cast<int32_t>(st.st_blocks * 512); }

void BootPath(char *buf, std::size_t cb, const char *name) { KLIBCStrFormat(buf, cb, "%s/%s", SZD_BOOT_MOUNT, name); }

// Saves the old image part into the backup folder. 0, ENOENT when the partition has none, or an errno.
int SaveImage(int backupDir, const char *part) {
  char src[kPathMax];
  BootPath(src, sizeof src, part);
  UniqueFd in = UPDTOpenRegularFile(AT_FDCWD, src, false);
  if (!in) return errno;
  return UPDTCopyReplacing(in.get(), backupDir, part);
}

// The patch's checksum lines for one image: every line of the patch's checksum file that names it
// (without regard to case), with the name field of the image's own line changed to its name on the
// partition. The lines are read by grep, run without a shell. 0, or -1 (no line, or grep failed).
int CollectChecksumLines(const UPDT_PATCH_INFO &row, std::string *out, std::string *command) {
  *command = std::string("/bin/grep -i -- ") + row.file + " " + SZ_CKSUM_FILE_NAME;
  std::FILE *grep = KLIBCPopen("/bin/grep", "r", "-i", "--", row.file, SZ_CKSUM_FILE_NAME,
                               static_cast<const char *>(nullptr));
  if (grep == nullptr) return -1;
  std::string lines;
  char line[CKSUM_LINE_MAX + 2];
  while (std::fgets(line, sizeof line, grep) != nullptr) lines += line;
  int status = KLIBCPclose(grep);
  if (status != 0 || lines.empty()) return -1;
  if (std::strcmp(row.part, row.file) != 0) {
    // Only the name field (the third) of a line that names exactly this file is rewritten.
    std::string renamed;
    size_t start = 0;
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      std::string one = lines.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
      start = end == std::string::npos ? lines.size() : end + 1;
      size_t pos = 0;
      size_t fieldStart = 0, fieldEnd = 0;
      for (int field = 0; field < 3; ++field) {
        pos = one.find_first_not_of(" \t", pos);
        if (pos == std::string::npos) break;
        fieldStart = pos;
        pos = one.find_first_of(" \t\n", pos);
        if (pos == std::string::npos) pos = one.size();
        fieldEnd = pos;
      }
      if (fieldEnd > fieldStart && one.compare(fieldStart, fieldEnd - fieldStart, row.file) == 0)
        one.replace(fieldStart, fieldEnd - fieldStart, row.part);
      renamed += one;
    }
    lines.swap(renamed);
  }
  *out += lines;
  return 0;
}

// Writes the scratch checksum file as a new file of root (an old one was removed first).
bool WriteScratch(const std::string &lines) {
  UniqueFd fd(open(SZF_BOOT_CKSUM_SCRATCH, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return false;
  if (KLIBIWriteAll(fd.get(), lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return false;
  return fd.close() == 0;
}

// The new files of one install: written under temporary names in the boot mount, renamed over their
// targets by Commit. Once a copy finds no room, the files written so far are renamed over their
// targets (which frees the old copies' blocks) and that file and all later ones are written in place.
class StagedImages {
 public:
  StagedImages() : dir_(open(SZD_BOOT_MOUNT, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~StagedImages() {
    for (const auto &t : temps_) (void)KLIBCSharedFileRemove(dir_.get(), t.temp.c_str());
  }
  StagedImages(const StagedImages &) = delete;
  int dir() const { return dir_.get(); }
  StagedImages &operator=(const StagedImages &) = delete;

  // 0, or an errno value.
  int Write(int srcFd, const char *part, const char *target) {
    if (dir_ && !inPlace_) {
      char temp[300];
      int err = UPDTCopyToTemp(srcFd, dir_.get(), part, temp, sizeof temp);
      if (err == 0) {
        temps_.push_back({temp, part});
        return 0;
      }
      if (err != ENOSPC && err != EDQUOT) return err;
      inPlace_ = true;
      if (int commitErr = Commit(); commitErr != 0) return commitErr;
    }
    return UPDTCopyInPlace(srcFd, target);
  }

  // Renames the written files over their targets, in the order written, and syncs the directory.
  // 0, or the errno value of the first rename that failed (the later files stay temporary and are removed).
  // Each old image keeps a second name until the set is in place, so that a failed rename is undone at
  // once by renaming the old images back: the partition is mixed only between two renames, never for a
  // copy from the backup folder.
  int Commit() {
    int err = 0;
    std::vector<Replaced> replaced;
    for (const auto &t : temps_) {
      if (err == 0) {
        std::string old = KeepOld(t.part);
        if (renameat(dir_.get(), t.temp.c_str(), dir_.get(), t.part.c_str()) == 0) {
          replaced.push_back({t.part, old});
        } else {
          err = errno;
          if (!old.empty()) (void)KLIBCSharedFileRemove(dir_.get(), old.c_str());
        }
      }
      if (err != 0) (void)KLIBCSharedFileRemove(dir_.get(), t.temp.c_str());
    }
    temps_.clear();
    if (err == 0 && dir_ && fsync(dir_.get()) != 0) err = errno;
    if (err != 0) PutBackOld(replaced);
    for (const auto &r : replaced)
      if (!r.old.empty()) (void)KLIBCSharedFileRemove(dir_.get(), r.old.c_str());
    return err;
  }

 private:
  struct Temp {
    std::string temp, part;
  };
  // An image renamed over, and the second name that keeps its old content ("" when none).
  struct Replaced {
    std::string part, old;
  };

  // A second name (".NAME.XXXXXXXX", as the temporaries are named, so a cut-off run's is a leftover the
  // next run removes) for the image part, or "" when there is none to keep or the file system has no
  // hard links (the roll-back then copies it back from the backup folder).
  std::string KeepOld(const std::string &part) {
    for (int i = 0; i < kKeepTries; ++i) {
      unsigned int tag = 0;
      if (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) return "";
      char name[300];
      if (!KLIBCStrFormat(name, sizeof name, ".%s.%08x", part.c_str(), tag)) return "";
      if (linkat(dir_.get(), part.c_str(), dir_.get(), name, 0) == 0) return name;
      if (errno != EEXIST) return "";
    }
    return "";
  }

  // After a failed rename: the images already replaced get their old content back, last first, each
  // rename tried again where the device refuses it; then the directory is synced. What cannot be put
  // back here is left to the restore from the backup folder.
  void PutBackOld(std::vector<Replaced> &replaced) {
    for (auto r = replaced.rbegin(); r != replaced.rend(); ++r) {
      if (r->old.empty()) continue;
      int rc = -1;
      for (int attempt = 0; attempt < kRestoreAttempts && rc != 0; ++attempt)
        rc = renameat(dir_.get(), r->old.c_str(), dir_.get(), r->part.c_str());
      ZLOG(LOG_ERR, "Putting back the old [%s/%s], result[%d]", SZD_BOOT_MOUNT, r->part.c_str(), rc == 0 ? 0 : errno);
      if (rc == 0) r->old.clear();
    }
    for (int attempt = 0; attempt < kRestoreAttempts; ++attempt)
      if (fsync(dir_.get()) == 0) break;
  }
  UniqueFd dir_;
  bool inPlace_ = false;
  std::vector<Temp> temps_;
};

// Removes the new file part that had no old copy on the partition. 0 (also when it is gone), or -1; logged.
int RemoveUnsaved(const char *part) {
  char target[kPathMax];
  BootPath(target, sizeof target, part);
  int rc = unlink(target) == 0 || errno == ENOENT ? 0 : -1;
  ZLOG(LOG_ERR, "Removing file [%s], result[%d]", target, rc);
  return rc;
}

// Puts back one saved file of the partition (or removes the new one, where there was no old copy):
// through a temporary file renamed over it, or in place where the partition has no room for both.
// 0, or -1; logged.
int RestoreOnce(const char *part, SavedState state) {
  char saved[kPathMax], target[kPathMax];
  KLIBCStrFormat(saved, sizeof saved, "%s/%s/%s", gszVolumePath, SZ_BOOT_BACKUP_DIR, part);
  BootPath(target, sizeof target, part);
  if (state == SavedState::kNoCopy) return RemoveUnsaved(part);
  UniqueFd dir = UPDTOpenRootDir(gszVolumePath, SZ_BOOT_BACKUP_DIR, false);
  UniqueFd in = dir ? UPDTOpenRegularFile(dir.get(), part, false) : UniqueFd();
  UniqueFd boot(open(SZD_BOOT_MOUNT, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = !in ? errno : !boot ? errno : UPDTCopyReplacing(in.get(), boot.get(), part);
  if ((err == ENOSPC || err == EDQUOT) && lseek(in.get(), 0, SEEK_SET) == 0) err = UPDTCopyInPlace(in.get(), target);
  ZLOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", saved, target, err);
  return err == 0 ? 0 : -1;
}

// Removes from the folder dirFd the temporaries an interrupted run left there for the table's images
// and the checksum file.
void RemoveLeftovers(int dirFd, const char *szDirPath, const UPDT_PATCH_INFO *table, int n) {
  std::vector<const char *> names;
  for (int i = 0; table != nullptr && i < n; ++i)
    if (table[i].part != nullptr) names.push_back(table[i].part);
  names.push_back(SZ_CKSUM_FILE_NAME);
  UPDTRemoveTempLeftovers(dirFd, szDirPath, names.data(), static_cast<int>(names.size()));
}

// RestoreOnce, tried again where it failed: a device that refuses a few writes in a row does not leave
// the partition without the image.
int RestoreOne(const char *part, SavedState state) {
  for (int attempt = 0; attempt < kRestoreAttempts; ++attempt)
    if (RestoreOnce(part, state) == 0) return 0;
  return -1;
}

// One attempt to put back the whole saved set as the install puts a new one in place: every saved copy
// is written under a temporary name beside its target, then all are renamed over the new files in a row
// (a failed rename puts the new ones back), then the files that had no old copy are removed. The
// partition is mixed only between those renames, never for the length of a copy. 0, or -1; logged.
int RestoreSetOnce(const std::vector<SavedImage> &rows) {
  UniqueFd dir = UPDTOpenRootDir(gszVolumePath, SZ_BOOT_BACKUP_DIR, false);
  StagedImages staged;
  for (const SavedImage &row : rows) {
    if (row.state != SavedState::kSaved) continue;
    char saved[kPathMax], target[kPathMax];
    KLIBCStrFormat(saved, sizeof saved, "%s/%s/%s", gszVolumePath, SZ_BOOT_BACKUP_DIR, row.part);
    BootPath(target, sizeof target, row.part);
    UniqueFd in = dir ? UPDTOpenRegularFile(dir.get(), row.part, false) : UniqueFd();
    int err = in ? staged.Write(in.get(), row.part, target) : errno;
    ZLOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", saved, target, err);
    if (err != 0) return -1;
  }
  if (int err = staged.Commit(); err != 0) {
    ZLOG(LOG_ERR, "fail to put back the saved images. (%s: %s)", SZD_BOOT_MOUNT, std::strerror(err));
    return -1;
  }
  for (const SavedImage &row : rows) {
    if (row.state != SavedState::kNoCopy) continue;
    if (RemoveUnsaved(row.part) != 0) return -1;
  }
  return 0;
}

}  // namespace

int ZARNBootInitPatch(UPDT_PATCH_INFO *table, int n) {
  for (int i = 0; table != nullptr && i < n; ++i) {
    UPDT_PATCH_INFO &row = table[i];
    struct stat st {};
    if (access(row.file, F_OK) == 0) {
      if (stat(row.file, &st) != 0) {
        ZLOG_OP(LOG_ERR, ": failed to stat file %s", row.file);
        return -1;
      }
      if (!S_ISREG(st.st_mode)) {
        ZLOG_OP(LOG_ERR, ": %s is not a regular file", row.file);
        return -1;
      }
      row.fneedupdate = 1;
      row.datalen = AllocatedBytes(st);
      continue;
    }
    row.fneedupdate = 0;
    if (row.fmandatory == 1) {
      ZLOG(LOG_ERR, "Lake of %s for upgrade", row.file);
      return -1;
    }
    char old[kPathMax];
    BootPath(old, sizeof old, row.part);
    if (stat(old, &st) == 0) {
      row.datalen = AllocatedBytes(st);
    } else if (errno == ENOENT) {
      row.datalen = 0;
    } else {
      ZLOG(LOG_ERR, "Failed to stat file %s", old);
      return -1;
    }
  }
  return 0;
}

int UPDTBootBackupImages(UPDT_PATCH_INFO *table, int n) {
  for (auto &s : gSaved) s = SavedImage{nullptr, SavedState::kNotBackedUp};
  UniqueFd dir = UPDTOpenRootDir(gszVolumePath, SZ_BOOT_BACKUP_DIR, true);
  if (!dir) {
    ZLOG(LOG_ERR, "fail to create %s. (%s/%s: %s)", SZ_BOOT_BACKUP_DIR, gszVolumePath, SZ_BOOT_BACKUP_DIR,
         std::strerror(errno));
    return -1;
  }
  char szDirPath[kPathMax];
  KLIBCStrFormat(szDirPath, sizeof szDirPath, "%s/%s", gszVolumePath, SZ_BOOT_BACKUP_DIR);
  // The copies of a failed restore are never replaced (the update is refused before this point).
  if (UPDTCopiesKept(gszVolumePath, SZ_BOOT_BACKUP_DIR)) {
    ZLOG(LOG_ERR, "%s holds the images of a failed restore, not replacing them", szDirPath);
    return -1;
  }
  RemoveLeftovers(dir.get(), szDirPath, table, n);
  for (int i = 0; table != nullptr && i < n; ++i) {
    const UPDT_PATCH_INFO &row = table[i];
    if (row.fneedupdate != 1) continue;
    int err = SaveImage(dir.get(), row.part);
    if (err == 0) {
      RememberSaved(row.part, SavedState::kSaved);
      continue;
    }
    // An optional image the partition does not hold needs no copy; one it holds but that cannot be
    // saved could not be put back, so it must not be replaced.
    if (row.fmandatory == 1 || err != ENOENT) {
      ZLOG(LOG_ERR, "fail to backup images. copy %s/%s to %s/%s/%s: %s", SZD_BOOT_MOUNT, row.part, gszVolumePath,
           SZ_BOOT_BACKUP_DIR, row.part, std::strerror(err));
      return -1;
    }
    // No copy of this image: a copy from an earlier update must not be taken for it later.
    unlinkat(dir.get(), row.part, 0);
    RememberSaved(row.part, SavedState::kNoCopy);
  }
  // The checksum file describes the images: it goes back with them, or the old images would not verify.
  int err = SaveImage(dir.get(), SZ_CKSUM_FILE_NAME);
  if (err == ENOENT) {
    unlinkat(dir.get(), SZ_CKSUM_FILE_NAME, 0);
    RememberSaved(SZ_CKSUM_FILE_NAME, SavedState::kNoCopy);
  } else if (err != 0) {
    ZLOG(LOG_ERR, "fail to backup images. copy %s/%s to %s/%s/%s: %s", SZD_BOOT_MOUNT, SZ_CKSUM_FILE_NAME,
         gszVolumePath, SZ_BOOT_BACKUP_DIR, SZ_CKSUM_FILE_NAME, std::strerror(err));
    return -1;
  } else {
    RememberSaved(SZ_CKSUM_FILE_NAME, SavedState::kSaved);
  }
  return 0;
}

int UPDTBootInstallImages(UPDT_PATCH_INFO *table, int n, int fSmallUpdate) {
  UPDT_SYS_VERSION sys{};
  UPDT_PATCH_VERSION patch{};
  int err = 0;
  if (UPDTGetSysVersion("/", &sys, &err) != 0) {
    ZLOG(LOG_ERR, "Failed to get sys (/) info");
    return err;
  }
  if (UPDTGetPatchVersion(gszPatchDir, &patch, &err) != 0) {
    ZLOG(LOG_ERR, "Failed to get patch (%s) info", gszPatchDir);
    return err;
  }
  unlink(SZF_BOOT_CKSUM_SCRATCH);

  // Every new image and the new checksum file are first written whole under temporary names beside
  // their targets and only then renamed over them, one after the other: a power cut leaves the old set,
  // the new set, or (during the few renames) some images new. Where the partition has no room for the
  // copies, each image is written over the old one in place, as a full partition still allows.
  StagedImages staged;
  // A run cut off before its renames left a whole hidden set, which would take the room of this one.
  if (staged.dir() >= 0) RemoveLeftovers(staged.dir(), SZD_BOOT_MOUNT, table, n);
  std::string lines;
  // The partition's checksum file must describe the images on it. A small update writes the patch's lines
  // too when its checksum file has them for every image it brings (left as it was, the file would name
  // images that are gone, and the set would not verify); a small patch without them keeps the old file.
  bool withLines = true;
  for (int i = 0; table != nullptr && i < n; ++i) {
    const UPDT_PATCH_INFO &row = table[i];
    if (row.fneedupdate != 1 || std::strcmp(row.part, SZ_CKSUM_FILE_NAME) == 0) continue;
    if (withLines) {
      std::string command;
      if (CollectChecksumLines(row, &lines, &command) != 0) {
        if (!fSmallUpdate) {
          ZLOG(LOG_ERR, "Fail to get checksum. [%s]", command.c_str());
          return -1;
        }
        ZLOG(LOG_ERR, "no checksum line for %s in the small update, the checksum file stays as it is", row.file);
        withLines = false;
      } else {
        ZLOG(LOG_ERR, "checksum generated by [%s]", command.c_str());
      }
    }
    char target[kPathMax];
    BootPath(target, sizeof target, row.part);
    ZLOG(LOG_ERR, "file [%s] is being copied to [%s]", row.file, target);
    UniqueFd in = UPDTOpenRegularFile(AT_FDCWD, row.file, true);
    int copyErr = in ? staged.Write(in.get(), row.part, target) : errno;
    if (copyErr != 0) {
      ZLOG(LOG_ERR, "fail to install patch. (%s: %s)", target, std::strerror(copyErr));
      return -1;
    }
    ZLOG(LOG_ERR, "file [%s/%s] process done.", SZD_BOOT_MOUNT, row.part);
  }

  if (lines.empty()) withLines = false;
  std::string command;
  if (withLines) {
    char target[kPathMax];
    BootPath(target, sizeof target, SZ_CKSUM_FILE_NAME);
    command = KLIBCShellCommand("/bin/cp -f %s %s", {SZF_BOOT_CKSUM_SCRATCH, target});
    if (!WriteScratch(lines)) {
      ZLOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", command.c_str(), -1);
      return -1;
    }
    UniqueFd in = UPDTOpenRegularFile(AT_FDCWD, SZF_BOOT_CKSUM_SCRATCH, false);
    int copyErr = in ? staged.Write(in.get(), SZ_CKSUM_FILE_NAME, target) : errno;
    if (copyErr != 0) {
      errno = copyErr;
      ZLOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", command.c_str(), -1);
      return -1;
    }
  }
  if (int err = staged.Commit(); err != 0) {
    errno = err;
    ZLOG(LOG_ERR, "fail to install patch. (%s: %m)", SZD_BOOT_MOUNT);
    return -1;
  }
  if (withLines) ZLOG(LOG_ERR, "checksum file updated by [%s]", command.c_str());

  constexpr char kSync[] = "/bin/sync";
  int rc = UPDTShellExitCode(kSync);
  if (rc != 0) {
    ZLOG(LOG_ERR, "Cmd [%s] fail, ret = %d", kSync, rc);
    return -1;
  }
  return 0;
}

int UPDTBootRestoreImages(UPDT_PATCH_INFO *table, int n) {
  std::vector<SavedImage> rows;
  for (int i = 0; table != nullptr && i < n; ++i) {
    const UPDT_PATCH_INFO &row = table[i];
    SavedState state = SavedStateFor(row.part);
    if (row.fneedupdate == 0 || state == SavedState::kNotBackedUp) {
      ZLOG(LOG_ERR, "Skip restoring [%s]", row.part);
      continue;
    }
    ZLOG(LOG_ERR, "Restoring [%s]", row.part);
    rows.push_back({row.part, state});
  }
  // Last, so the old images are in place when their checksum file is.
  SavedState checksum = SavedStateFor(SZ_CKSUM_FILE_NAME);
  if (!rows.empty() && checksum != SavedState::kNotBackedUp) rows.push_back({SZ_CKSUM_FILE_NAME, checksum});
  if (rows.empty()) return 0;

  for (int attempt = 0; attempt < kRestoreAttempts; ++attempt)
    if (RestoreSetOnce(rows) == 0) return 0;
  // The whole set could not be put back in one go: each file on its own, so that as much as can be is
  // back, and what cannot is named.
  int result = 0;
  for (const SavedImage &row : rows) {
    if (RestoreOne(row.part, row.state) == 0) continue;
    if (std::strcmp(row.part, SZ_CKSUM_FILE_NAME) == 0)
      ZLOG(LOG_ERR, "Restore [%s] fail", row.part);
    else
      ZLOG(LOG_ERR, "Restore [%s] fail, remove it from zarnboot", row.part);
    result = -1;
  }
  if (result != 0) {
    ZLOG(LOG_ERR, "the saved images stay in %s/%s", gszVolumePath, SZ_BOOT_BACKUP_DIR);
    UniqueFd dir = UPDTOpenRootDir(gszVolumePath, SZ_BOOT_BACKUP_DIR, false);
    int err = dir ? UPDTMarkCopiesKept(dir.get(), "the boot images could not be restored from the copies in this folder")
                  : errno;
    if (err != 0) ZLOG(LOG_ERR, "fail to mark %s/%s as kept: %s", gszVolumePath, SZ_BOOT_BACKUP_DIR, std::strerror(err));
  }
  return result;
}
