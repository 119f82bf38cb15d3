// `zmxsim boot-check DIR --reference REFDIR --patch PATCH [--patch-before COPY] [--no-staging]`: what the
// next boot of a stopped appliance would find, compared with REFDIR (the same appliance before the update)
// and the patch it was given (COPY: the patch directory as it was before the run; PATCH is then checked
// against it, and the patch's images are taken from COPY).
//
// One line of KEY=VALUE words, then a line per finding (indented):
//   boot=old|new|mixed|-     the boot partition (x86: /dev/zarnboot2, emmc: /dev/sda4): "old" when its files
//                            (hidden ones aside: temporary copies) are those of REFDIR, "new" when its
//                            checksum file verifies and every image the patch brings is the patch's;
//                            anything else cannot be booted
//   flash=old|new|mixed|bad|-  every flash directory entry against the old and the new image of its name
//                            ("mixed": each complete, some of the patch's images old, some new; "bad": one
//                            is neither, or the directory does not read)
//   staged=none|ok|bad       the staged system archive on the first volume and its checksum line
//   recover=none|ok|bad      the recover patch on the system partition against its checksum file
//   reboot=old|new|mixed|missing  "/sbin/reboot", its ".bak", halt and poweroff: as in REFDIR; replaced by
//                            the patch's updater with the old program aside; anything else; "missing" when
//                            neither "/sbin/reboot" nor "/sbin/reboot.bak" exists
//   bootable=yes|no          boot, flash and reboot program usable
//   clean=yes|no             bootable, and staged and recover patch each absent or complete
//   patch=-|intact|missing:F,...;changed:F,...  PATCH against COPY ("-" without --patch-before)
//   state=old|new|mixed      the whole machine: everything as in REFDIR (staged files and the recover patch
//                            may be absent); everything the patch brings in place; anything else
// --parts boot,flash,staged,recover,reboot (the default: all) examines only those; the others print
// their defaults (boot=- flash=- staged=none recover=none reboot=old).
// With --replay DIR's partitions are mounted writable first, as a boot would: ext4 replays its journal
// (the states that `zmxsim cut-states` builds are cut in the middle of transactions).
// Exit status 0 bootable, 1 not bootable, 2 for bad usage or an appliance that cannot be examined.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "appliance.h"
#include "corelib/raii.h"
#include "file_tree.h"
#include "flash_model.h"
#include "loop_device.h"
#include "patch_check.h"
#include "subcommands.h"
#include "util.h"

namespace zmxsim {
namespace {

struct Options {
  std::string dir, reference, patch, patch_before;
  bool no_staging = false;  // a small or group update: no system archive or companions are staged
  bool replay = false;      // mount DIR's partitions writable first: the journal replay of a boot
  std::string parts = "boot,flash,staged,recover,reboot";  // what to examine; the others keep their defaults
  bool Wants(const char *part) const { return ("," + parts + ",").find("," + std::string(part) + ",") != std::string::npos; }
  // Where the patch's images are read: the copy taken before the run, when there is one.
  const std::string &images() const { return patch_before.empty() ? patch : patch_before; }
};

// The names that staging gives its targets on the volume, with the patch file each comes from.
struct StagedName {
  const char *target, *source;
};
constexpr StagedName kStagedNames[] = {
    {"ZarnUpgrade.tar", "hda1.tgz"},
    {"ZarnUpgrade.tar.gz", "hda1.tgz"},
    {"ZarnUpgradePackages", "packages"},
    {"ZarnUpgradeIndexdb.txz", "indexdb.txz"},
    {"ZarnUpgradeZarnhdpackImg.txz", "zarnhdpack_img.txz"},
    {"sas_fw_upgrade_tool", "sas_fw_upgrade_tool"},
};

struct Report {
  std::string boot = "-", flash = "-", staged = "none", recover = "none", reboot = "old", patch = "-";
  bool flash_brings_old = false;  // an image the patch brings still old in the flash
  bool staged_as_before = true;   // every staged name on the volume absent or as in REFDIR
  bool staged_new = false;        // the system archive and the companions the patch brings are staged
  bool recover_as_before = true;  // the recover patch absent or as in REFDIR
  std::vector<std::string> notes;
  std::vector<std::string> not_old, not_new;  // what keeps the machine from being old, new (shown when it is not)
  std::vector<std::string> mounts;            // unmounted at the end
};

// Mounts partition node (e.g. "sda4") of an appliance on a fresh directory under scratch, through a loop
// device over its sectors: read-only, or with replay writable first, as a boot mounts it (ext4 then
// replays its journal). Empty on failure (with a note).
std::string MountPartition(const std::string &dir, const Appliance &a, std::string node, const std::string &scratch,
                           Report *r, bool replay = false) {
  if (node.rfind("/dev/", 0) == 0) node = node.substr(5);
  for (const auto &al : a.aliases) {
    if (al.name == node) node = al.target;
  }
  for (const auto &d : a.disks) {
    for (const auto &p : d.parts) {
      if (d.name + std::to_string(p.number) != node) continue;
      static int serial = 0;
      std::string mnt = Format("%s/m%d", scratch.c_str(), ++serial), error;
      MkdirP(mnt);
      UniqueFd control(open(LoopControlPath().c_str(), O_RDWR | O_CLOEXEC)), loop;
      if (!control || !AttachLoop(control.get(), dir + "/disks/" + d.image, p.start * 512, p.sectors * 512, !replay,
                                  &loop, &error)) {
        r->notes.push_back("cannot attach " + node + " of " + dir + ": " + (control ? error : "no loop devices"));
        return "";
      }
      // The mount keeps the loop device; closing ours lets it detach at the unmount. A journal that
      // needs recovery cannot be replayed on a read-only device: "noload" reads without it.
      std::string device = Format("/proc/self/fd/%d", loop.get());
      struct Attempt {
        const char *type, *options;
        unsigned long flags;
        bool writable;
      };
      const Attempt attempts[] = {{"ext4", "", 0, true},           {"ext2", "", 0, true},
                                  {"ext4", "", MS_RDONLY, false},  {"ext4", "noload", MS_RDONLY, false},
                                  {"ext2", "", MS_RDONLY, false}};
      for (const auto &[type, options, flags, writable] : attempts) {
        if (writable && !replay) continue;
        if (mount(device.c_str(), mnt.c_str(), type, flags, options) == 0) {
          r->mounts.push_back(mnt);
          return mnt;
        }
      }
      r->notes.push_back("cannot mount " + node + " of " + dir + ": " + strerror(errno));
      return "";
    }
  }
  r->notes.push_back("no partition " + node + " in " + dir);
  return "";
}

// The regular files of a directory that a boot loader would read, by name, with their digests: hidden
// files (an update's temporary copies) and directories (lost+found) are passed over.
std::map<std::string, std::string> Files(const std::string &path) {
  std::map<std::string, std::string> files;
  for (const auto &[name, what] : ReadTree(path)) {
    if (!name.empty() && name[0] != '.' && name.find('/') == std::string::npos && what[0] == 'f') files[name] = what;
  }
  return files;
}

// A file mapped read-only for the life of the object: the flash images are compared where they lie.
class MappedFile {
 public:
  explicit MappedFile(const std::string &path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_size == 0) return;
    void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (p == MAP_FAILED) return;
    data_ = p;
    size_ = static_cast<size_t>(st.st_size);
  }
  ~MappedFile() {
    if (data_) munmap(data_, size_);
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
  bool ok() const { return data_ != nullptr; }
  std::string_view view() const { return {static_cast<const char *>(data_), size_}; }

 private:
  void *data_ = nullptr;
  size_t size_ = 0;
};

// The patch file that becomes the image named part (on the boot partition or in the flash directory).
std::string PatchFileOf(const std::string &part) {
  if (part == "rd.gz") return "rd.bin";
  if (part == "RedBoot") return "RedBoot.msys";
  return part;
}

void CheckBootPartition(const Options &o, const Appliance &now, const Appliance &ref, const std::string &node,
                        const std::string &scratch, Report *r) {
  std::string mnt = MountPartition(o.dir, now, node, scratch, r, o.replay), refmnt = MountPartition(o.reference, ref, node, scratch, r);
  if (mnt.empty() || refmnt.empty()) {
    r->boot = "mixed";
    return;
  }
  auto files = Files(mnt), old = Files(refmnt);
  if (files == old) {
    r->boot = "old";
  } else {
    std::vector<PatchFinding> findings;
    CheckChecksumDirectory(mnt, &findings);
    bool ok = findings.empty();
    for (const auto &f : findings) r->notes.push_back("boot partition: " + f.file + ": " + f.text);
    for (const char *part : {"zImage", "rd.gz", "vendor"}) {
      std::string want = o.images() + "/" + PatchFileOf(part);
      if (!PathExists(want)) continue;  // the patch does not bring it
      if (files.count(part) == 0 || files[part] != FileDigest(want)) {
        r->notes.push_back(std::string("boot partition: ") + part + " is not the patch's image");
        ok = false;
      }
    }
    r->boot = ok ? "new" : "mixed";
  }
}

void CheckFlash(const Options &o, Report *r) {
  FlashState now, ref;
  std::string err;
  MappedFile refmap(FlashPathsOf(o.reference).image), map(FlashPathsOf(o.dir).image);
  if (!FlashLoad(o.reference, &ref, &err) || !refmap.ok()) {
    r->flash = "bad";
    r->notes.push_back("reference flash: " + err);
    return;
  }
  if (!FlashLoad(o.dir, &now, &err) || !map.ok()) {
    r->flash = "bad";
    r->notes.push_back("flash directory: " + err);
    return;
  }
  const std::string_view image = map.view(), refimage = refmap.view();
  auto bytes = [](std::string_view img, const FisEntry &e) {
    if (static_cast<std::uint64_t>(e.flash_base) + e.data_length > img.size()) return std::string_view();
    return img.substr(e.flash_base, e.data_length);
  };
  int olds = 0, news = 0, bads = 0;
  for (const auto &old : ref.entries) {
    if (old.name == "FIS directory") continue;  // it has just been read
    const FisEntry *e = nullptr;
    for (const auto &n : now.entries) {
      if (n.name == old.name) e = &n;
    }
    if (!e) {
      ++bads;
      r->notes.push_back("flash: no entry " + old.name);
      continue;
    }
    std::string_view have = bytes(image, *e);
    std::string want;
    bool brought = ReadFile(o.images() + "/" + PatchFileOf(old.name), &want);
    if (e->data_length == old.data_length && have == bytes(refimage, old)) {
      olds += brought;  // an image the patch does not bring stays old in every state
      if (brought) r->not_new.push_back("flash: " + old.name + " is old");
    } else if (brought && have == want) {
      ++news;
      r->not_old.push_back("flash: " + old.name + " is new");
    } else {
      ++bads;
      r->notes.push_back("flash: " + old.name + " holds neither the old nor the new image");
    }
  }
  r->flash = bads ? "bad" : news == 0 ? "old" : olds == 0 ? "new" : "mixed";
  r->flash_brings_old = olds > 0;
}

// The staged system archive and its checksum line ("staged="), then every staged name against REFDIR's
// volume (ref_volume mounts it, empty when it cannot) and against the files the patch brings.
void CheckStaged(const Options &o, const std::string &volume, const std::function<std::string()> &ref_volume,
                 Report *r) {
  std::string archive;
  for (const char *name : {"ZarnUpgrade.tar", "ZarnUpgrade.tar.gz"}) {
    if (PathExists(volume + "/" + name)) archive = name;
  }
  if (!archive.empty()) {
    std::vector<PatchFinding> findings;
    CheckChecksumDirectory(volume, &findings);
    std::string sums;
    ReadFile(volume + "/checksum.zarn", &sums);
    if (findings.empty() && sums.find(" " + archive + " ") != std::string::npos) {
      r->staged = "ok";
    } else {
      r->staged = "bad";
      r->notes.push_back("staged: " + archive + " has no checksum line that verifies");
      for (const auto &f : findings) r->notes.push_back("staged: " + f.file + ": " + f.text);
    }
  }
  for (const auto &n : kStagedNames) {
    std::string path = volume + "/" + n.target;
    if (!PathExists(path)) continue;
    std::string ref = ref_volume();
    if (ref.empty() || ReadTree(path) != ReadTree(ref + "/" + n.target)) {
      r->staged_as_before = false;
      r->not_old.push_back(std::string("staged: ") + n.target + " is on the volume and was not before");
    }
  }
  if (o.no_staging) {
    r->staged_new = archive.empty();
    return;
  }
  r->staged_new = true;
  if (PathExists(o.images() + "/hda1.tgz")) {
    const std::string have = FileDigest(volume + "/" + archive);
    std::string tar;
    bool same = false;
    if (archive == "ZarnUpgrade.tar.gz") {
      same = have == FileDigest(o.images() + "/hda1.tgz");
    } else if (archive == "ZarnUpgrade.tar" && RunProgram({"xz", "-cd", o.images() + "/hda1.tgz"}, &tar) == 0) {
      same = have == DataDigest(tar);
    }
    if (r->staged != "ok" || !same) {
      r->staged_new = false;
      r->not_new.push_back("staged: the patch's system archive is not staged whole");
    }
  }
  // The companions; the firmware tool is left out: whether an update stages it depends on its
  // permissions and the options.
  for (const auto &n : kStagedNames) {
    const std::string source = n.source;
    if (source == "hda1.tgz" || source == "sas_fw_upgrade_tool" || !PathExists(o.images() + "/" + source)) continue;
    if (ReadTree(volume + "/" + n.target) != ReadTree(o.images() + "/" + source)) {
      r->staged_new = false;
      r->not_new.push_back(std::string("staged: ") + n.target + " is not the patch's " + source);
    }
  }
}

// The recover patch on the system partition mounted at root, and against REFDIR's (ref_root mounts it).
void CheckRecoverPatch(const std::string &root, const std::function<std::string()> &ref_root, Report *r) {
  std::string patch = root + "/.zarn/patch";
  if (!PathExists(patch)) return;
  std::vector<PatchFinding> findings;
  CheckChecksumDirectory(patch, &findings);
  r->recover = findings.empty() ? "ok" : "bad";
  for (const auto &f : findings) r->notes.push_back("recover patch: " + f.file + ": " + f.text);
  std::string ref = ref_root();
  if (ref.empty() || ReadTree(patch) != ReadTree(ref + "/.zarn/patch")) {
    r->recover_as_before = false;
    r->not_old.push_back("recover patch: not the one that was there before");
  }
}

// A path of the appliance as its overlay shows it, as ReadTree describes it ("" when absent): the upper
// layer first (a whiteout hides the host's), else the host's root, the overlay's lower layer.
std::string ApplianceEntry(const std::string &dir, const std::string &path) {
  std::string parent = path.substr(0, path.rfind('/'));
  char real[4096];
  if (realpath(parent.c_str(), real)) parent = real;
  std::string leaf = parent + path.substr(path.rfind('/'));
  struct stat st;
  if (lstat((dir + "/upper" + leaf).c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) return "";
    return ReadTree(dir + "/upper" + leaf)[""];
  }
  return lstat(leaf.c_str(), &st) == 0 ? ReadTree(leaf)[""] : "";
}

// "/sbin/reboot", its ".bak", "/sbin/halt" and "/sbin/poweroff" against REFDIR: "old" as they were; "new"
// as the reboot replacement leaves them (the patch's updater in place, the old program aside, halt and
// poweroff as they were or copies of the old program); "missing" with neither reboot nor its ".bak".
void CheckReboot(const Options &o, Report *r) {
  const char *paths[] = {"/sbin/reboot", "/sbin/reboot.bak", "/sbin/halt", "/sbin/poweroff"};
  std::string now[4], before[4];
  for (int i = 0; i < 4; ++i) {
    now[i] = ApplianceEntry(o.dir, paths[i]);
    before[i] = ApplianceEntry(o.reference, paths[i]);
  }
  if (now[0].empty() && now[1].empty()) {
    r->reboot = "missing";
    return;
  }
  bool old = true;
  for (int i = 0; i < 4; ++i) {
    if (now[i] == before[i]) continue;
    old = false;
    r->not_old.push_back(std::string("reboot: ") + paths[i] + (now[i].empty() ? " is gone" : " changed"));
  }
  if (old) return;
  bool replaced = now[0] == FileDigest(o.images() + "/updater") && now[1] == before[0];
  for (int i = 2; i < 4; ++i) replaced = replaced && (now[i] == before[i] || now[i] == before[0]);
  r->reboot = replaced ? "new" : "mixed";
}

void CheckPatchDirectory(const Options &o, Report *r) {
  if (o.patch_before.empty()) return;
  TreeDifference d = CompareTrees(ReadTree(o.patch_before), ReadTree(o.patch));
  if (d.missing.empty() && d.changed.empty()) {
    r->patch = "intact";
    return;
  }
  auto list = [](const std::vector<std::string> &paths) {
    std::string out;
    for (const auto &p : paths) out += (out.empty() ? "" : ",") + ReportWord(p);
    return out;
  };
  r->patch.clear();
  if (!d.missing.empty()) r->patch = "missing:" + list(d.missing);
  if (!d.changed.empty()) r->patch += (r->patch.empty() ? "" : ";") + std::string("changed:") + list(d.changed);
}

// The whole machine in one word.
std::string MachineState(const Report &r) {
  bool old = (r.boot == "-" || r.boot == "old") && (r.flash == "-" || r.flash == "old") && r.reboot == "old" &&
             r.staged_as_before && r.recover_as_before;
  if (old) return "old";
  bool flash_new = r.flash == "-" || ((r.flash == "new" || r.flash == "old") && !r.flash_brings_old);
  bool fresh = (r.boot == "-" || r.boot == "new") && flash_new && (r.reboot == "old" || r.reboot == "new") &&
               r.staged_new && r.recover != "bad";
  return fresh ? "new" : "mixed";
}

constexpr char kUsage[] =
    "zmxsim boot-check DIR --reference REFDIR --patch PATCH [--patch-before COPY] [--no-staging] [--replay] "
    "[--parts LIST]";

int ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--reference" || a == "--patch" || a == "--patch-before") && i + 1 < argc) {
      (a == "--reference" ? o->reference : a == "--patch" ? o->patch : o->patch_before) = argv[++i];
    } else if (a == "--no-staging") {
      o->no_staging = true;
    } else if (a == "--replay") {
      o->replay = true;
    } else if (a == "--parts" && i + 1 < argc) {
      o->parts = argv[++i];
    } else if (!a.empty() && a[0] != '-' && o->dir.empty()) {
      o->dir = a;
    } else {
      Error("boot-check: unexpected argument '%s' (usage: %s)", a.c_str(), kUsage);
      return kExitUsage;
    }
  }
  if (o->dir.empty() || o->reference.empty() || o->patch.empty()) {
    Error("boot-check: usage: %s", kUsage);
    return kExitUsage;
  }
  return 0;
}

}  // namespace

int CmdBootCheck(int argc, char **argv) {
  Options o;
  if (int rc = ParseOptions(argc, argv, &o); rc != 0) return rc;
  Appliance now, ref;
  std::string error;
  if (!LoadAppliance(o.dir, &now, &error) || !LoadAppliance(o.reference, &ref, &error)) {
    Error("boot-check: %s", error.c_str());
    return kExitUsage;
  }
  if (geteuid() != 0) {
    Error("boot-check: must run as root (it mounts the appliance's partitions)");
    return kExitUsage;
  }
  // Private mounts: whatever happens, they vanish with this process.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Error("boot-check: cannot make a private mount namespace: %s", strerror(errno));
    return kExitUsage;
  }
  const char *tmp = getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/zmxsim-boot-check.XXXXXX";
  if (!mkdtemp(scratch.data())) {
    Error("boot-check: cannot create a scratch directory: %s", strerror(errno));
    return kExitUsage;
  }
  Report r;
  if (now.model == "x86" && o.Wants("boot")) CheckBootPartition(o, now, ref, "zarnboot2", scratch, &r);
  if (now.model == "emmc" && o.Wants("boot")) CheckBootPartition(o, now, ref, "sda4", scratch, &r);
  if (now.model != "x86" && o.Wants("flash")) CheckFlash(o, &r);
  // REFDIR's volume and system partition are mounted only when the appliance's differ from a clean state.
  auto lazy_mount = [&](const std::string &node) {
    return [&, node, mnt = std::string(), tried = false]() mutable {
      if (!tried) mnt = MountPartition(o.reference, ref, node, scratch, &r);
      tried = true;
      return mnt;
    };
  };
  if (!now.volumes.empty() && o.Wants("staged")) {
    std::string vol = MountPartition(o.dir, now, now.volumes[0].device, scratch, &r, o.replay);
    if (!vol.empty()) CheckStaged(o, vol, lazy_mount(now.volumes[0].device), &r);
  }
  if (o.Wants("recover")) {
    std::string root = MountPartition(o.dir, now, now.system_device, scratch, &r, o.replay);
    if (!root.empty()) CheckRecoverPatch(root, lazy_mount(now.system_device), &r);
  }
  if (o.Wants("reboot")) CheckReboot(o, &r);
  CheckPatchDirectory(o, &r);
  for (const auto &m : r.mounts) umount2(m.c_str(), MNT_DETACH);
  RemoveTree(scratch);

  bool bootable = (r.boot == "-" || r.boot == "old" || r.boot == "new") && r.flash != "bad" && r.reboot != "missing";
  bool clean = bootable && r.staged != "bad" && r.recover != "bad";
  const std::string state = MachineState(r);
  printf("boot=%s flash=%s staged=%s recover=%s reboot=%s bootable=%s clean=%s patch=%s state=%s\n", r.boot.c_str(),
         r.flash.c_str(), r.staged.c_str(), r.recover.c_str(), r.reboot.c_str(), bootable ? "yes" : "no",
         clean ? "yes" : "no", r.patch.c_str(), state.c_str());
  for (const auto &n : r.notes) printf("  %s\n", n.c_str());
  for (const auto &n : state == "new" ? std::vector<std::string>() : r.not_old) printf("  %s\n", n.c_str());
  for (const auto &n : state == "old" ? std::vector<std::string>() : r.not_new) printf("  %s\n", n.c_str());
  return bootable ? 0 : 1;
}

}  // namespace zmxsim
