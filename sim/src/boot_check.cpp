// `zmxsim boot-check DIR --reference REFDIR --patch PATCH`: what the next boot of a stopped appliance
// would find, compared with REFDIR (the same appliance before the update) and the patch it was given.
//
// One line of KEY=VALUE words, then a line per finding (indented):
//   boot=old|new|mixed|-     the boot partition (x86: /dev/zarnboot2, emmc: /dev/sda4): "old" when its files
//                            (hidden ones aside: temporary copies) are those of REFDIR, "new" when its checksum file verifies and every image the
//                            patch brings is the patch's; anything else cannot be booted
//   flash=old|new|mixed|bad|-  every flash directory entry against the old and the new image of its name
//                            ("mixed": each complete, some of the patch's images old, some new; "bad": one
//                            is neither, or the directory does not read)
//   staged=none|ok|bad       the staged system archive on the first volume and its checksum line
//   recover=none|ok|bad      the recover patch on the system partition against its checksum file
//   reboot=ok|missing        "/sbin/reboot" or "/sbin/reboot.bak" in the appliance
//   bootable=yes|no          boot, flash and reboot program usable
//   clean=yes|no             bootable, and staged and recover patch each absent or complete
// --parts boot,flash,staged,recover,reboot (the default: all) examines only those; the others print
// their defaults (boot=- flash=- staged=none recover=none reboot=ok).
// With --replay DIR's partitions are mounted writable first, as a boot would: ext4 replays its journal
// (the states that `zmxsim cut-states` builds are cut in the middle of transactions).
// Exit status 0 bootable, 1 not bootable, 2 for bad usage or an appliance that cannot be examined.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "flash_model.h"
#include "patch_check.h"
#include "subcommands.h"
#include "util.h"

namespace zmxsim {
namespace {

struct Options {
  std::string dir, reference, patch;
  bool replay = false;  // mount DIR's partitions writable first: the journal replay of a boot
  std::string parts = "boot,flash,staged,recover,reboot";  // what to examine; the others keep their defaults
  bool Wants(const char *part) const { return ("," + parts + ",").find("," + std::string(part) + ",") != std::string::npos; }
};

struct Report {
  std::string boot = "-", flash = "-", staged = "none", recover = "none", reboot = "ok";
  std::vector<std::string> notes;
};

// Mounts partition node (e.g. "sda4") of an appliance on a fresh directory under scratch: read-only, or
// with replay writable first, as a boot mounts it (ext4 then replays its journal; a file system that
// needs it and is mounted read-only with its journal ignored shows what was there before the replay).
// Empty on failure (with a note).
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
      std::string mnt = Format("%s/m%d", scratch.c_str(), ++serial);
      MkdirP(mnt);
      std::string image = dir + "/disks/" + d.image;
      for (const char *mode : {"rw", "ro", "ro,noload"}) {
        if (!replay && std::string(mode) == "rw") continue;
        std::string opts = Format("%s,loop,offset=%llu,sizelimit=%llu", mode, (unsigned long long)(p.start * 512),
                                  (unsigned long long)(p.sectors * 512));
        std::string out;
        if (RunProgram({"mount", "-o", opts, image, mnt}, &out) == 0) return mnt;
      }
      r->notes.push_back("cannot mount " + node + " of " + dir);
      return "";
    }
  }
  r->notes.push_back("no partition " + node + " in " + dir);
  return "";
}

// The regular files of a directory that a boot loader would read, by name, with their content: hidden
// files (an update's temporary copies) and directories (lost+found) are passed over.
std::map<std::string, std::string> Files(const std::string &path) {
  std::map<std::string, std::string> files;
  std::string listing;
  if (RunProgram({"find", path, "-maxdepth", "1", "-type", "f", "-printf", "%f\\n"}, &listing) != 0) return files;
  for (const auto &name : SplitOn(listing, '\n')) {
    if (!name.empty() && name[0] != '.') ReadFile(path + "/" + name, &files[name]);
  }
  return files;
}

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
      std::string want;
      if (!ReadFile(o.patch + "/" + PatchFileOf(part), &want)) continue;  // the patch does not bring it
      if (files.count(part) == 0 || files[part] != want) {
        r->notes.push_back(std::string("boot partition: ") + part + " is not the patch's image");
        ok = false;
      }
    }
    r->boot = ok ? "new" : "mixed";
  }
  umount2(mnt.c_str(), MNT_DETACH);
  umount2(refmnt.c_str(), MNT_DETACH);
}

void CheckFlash(const Options &o, Report *r) {
  FlashState now, ref;
  std::string err, image, refimage;
  if (!FlashLoad(o.reference, &ref, &err) || !ReadFile(FlashPathsOf(o.reference).image, &refimage)) {
    r->flash = "bad";
    r->notes.push_back("reference flash: " + err);
    return;
  }
  if (!FlashLoad(o.dir, &now, &err) || !ReadFile(FlashPathsOf(o.dir).image, &image)) {
    r->flash = "bad";
    r->notes.push_back("flash directory: " + err);
    return;
  }
  auto bytes = [](const std::string &img, const FisEntry &e) {
    if (static_cast<std::uint64_t>(e.flash_base) + e.data_length > img.size()) return std::string();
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
    std::string have = bytes(image, *e), want;
    bool brought = ReadFile(o.patch + "/" + PatchFileOf(old.name), &want);
    if (e->data_length == old.data_length && have == bytes(refimage, old)) {
      olds += brought;  // an image the patch does not bring stays old in every state
    } else if (brought && have == want) {
      ++news;
    } else {
      ++bads;
      r->notes.push_back("flash: " + old.name + " holds neither the old nor the new image");
    }
  }
  r->flash = bads ? "bad" : news == 0 ? "old" : olds == 0 ? "new" : "mixed";
}

void CheckStaged(const std::string &volume, Report *r) {
  std::string archive;
  for (const char *name : {"ZarnUpgrade.tar", "ZarnUpgrade.tar.gz"}) {
    if (PathExists(volume + "/" + name)) archive = name;
  }
  if (archive.empty()) return;
  std::vector<PatchFinding> findings;
  CheckChecksumDirectory(volume, &findings);
  std::string sums;
  ReadFile(volume + "/checksum.zarn", &sums);
  if (findings.empty() && sums.find(" " + archive + " ") != std::string::npos) {
    r->staged = "ok";
    return;
  }
  r->staged = "bad";
  r->notes.push_back("staged: " + archive + " has no checksum line that verifies");
  for (const auto &f : findings) r->notes.push_back("staged: " + f.file + ": " + f.text);
}

void CheckRecoverPatch(const std::string &root, Report *r) {
  std::string patch = root + "/.zarn/patch";
  if (!PathExists(patch)) return;
  std::vector<PatchFinding> findings;
  CheckChecksumDirectory(patch, &findings);
  r->recover = findings.empty() ? "ok" : "bad";
  for (const auto &f : findings) r->notes.push_back("recover patch: " + f.file + ": " + f.text);
}

// A path of the appliance as its overlay shows it: the upper layer first (a whiteout hides the host's).
bool ApplianceHas(const std::string &dir, const std::string &path) {
  std::string parent = path.substr(0, path.rfind('/'));
  char real[4096];
  if (realpath(parent.c_str(), real)) parent = real;
  std::string leaf = parent + path.substr(path.rfind('/'));
  struct stat st;
  if (lstat((dir + "/upper" + leaf).c_str(), &st) == 0) return !(S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0));
  return lstat(leaf.c_str(), &st) == 0;
}

int ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--replay") {
      o->replay = true;
    } else if (a == "--parts" && i + 1 < argc) {
      o->parts = argv[++i];
    } else if ((a == "--reference" || a == "--patch") && i + 1 < argc) {
      (a == "--reference" ? o->reference : o->patch) = argv[++i];
    } else if (!a.empty() && a[0] != '-' && o->dir.empty()) {
      o->dir = a;
    } else {
      Error("boot-check: unexpected argument '%s' (usage: zmxsim boot-check DIR --reference REFDIR --patch PATCH [--replay] [--parts LIST])",
            a.c_str());
      return kExitUsage;
    }
  }
  if (o->dir.empty() || o->reference.empty() || o->patch.empty()) {
    Error("boot-check: usage: zmxsim boot-check DIR --reference REFDIR --patch PATCH [--replay] [--parts LIST]");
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
  if (!now.volumes.empty() && o.Wants("staged")) {
    std::string vol = MountPartition(o.dir, now, now.volumes[0].device, scratch, &r, o.replay);
    if (!vol.empty()) CheckStaged(vol, &r);
    if (!vol.empty()) umount2(vol.c_str(), MNT_DETACH);
  }
  std::string root = o.Wants("recover") ? MountPartition(o.dir, now, now.system_device, scratch, &r, o.replay) : "";
  if (!root.empty()) {
    CheckRecoverPatch(root, &r);
    umount2(root.c_str(), MNT_DETACH);
  }
  if (o.Wants("reboot") && !ApplianceHas(o.dir, "/sbin/reboot") && !ApplianceHas(o.dir, "/sbin/reboot.bak"))
    r.reboot = "missing";
  RemoveTree(scratch);

  bool bootable = (r.boot == "-" || r.boot == "old" || r.boot == "new") && r.flash != "bad" && r.reboot == "ok";
  bool clean = bootable && r.staged != "bad" && r.recover != "bad";
  printf("boot=%s flash=%s staged=%s recover=%s reboot=%s bootable=%s clean=%s\n", r.boot.c_str(), r.flash.c_str(),
         r.staged.c_str(), r.recover.c_str(), r.reboot.c_str(), bootable ? "yes" : "no", clean ? "yes" : "no");
  for (const auto &n : r.notes) printf("  %s\n", n.c_str());
  return bootable ? 0 : 1;
}

}  // namespace zmxsim
