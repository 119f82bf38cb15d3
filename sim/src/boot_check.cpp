// `zmxsim boot-check DIR --reference REFDIR (--patch PATCH | --patch-inside PATH) [--patch-before COPY]
// [--no-staging]`: what the next boot of a stopped appliance would find, compared with REFDIR (the same
// appliance before the update) and the patch it was given (COPY: the patch directory as it was before the
// run; PATCH, or PATH on DIR's volume, is then checked against it, and the patch's images are taken from
// COPY).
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
//                            the patch's updater with the original program aside; anything else; "missing"
//                            when neither "/sbin/reboot" nor "/sbin/reboot.bak" exists
//   bootable=yes|no          boot, flash and reboot program usable
//   clean=yes|no             bootable, staged and recover patch each absent or complete, no leftover
//   patch=-|intact|missing:F,...;changed:F,...  PATCH against COPY ("-" without --patch-before)
//   state=old|new|mixed      the whole machine: everything as in REFDIR (staged files and the recover patch
//                            may be absent), nothing lost; everything the patch brings in place, nothing
//                            lost; anything else
//   lost=none|ITEM,...       what REFDIR had and DIR lost (staged names, "checksum-line", "recover-patch",
//                            "reboot.bak"); on a new machine what the update replaced is not lost
//   leftover=none|PATH,...   files and folders under the names of the updater's temporaries; "(before)"
//                            after one REFDIR had too
// --parts boot,flash,staged,recover,reboot (the default: all) examines only those; the others print
// their defaults (boot=- flash=- staged=none recover=none reboot=old). --facts prints the facts of each
// part examined instead (boot_facts.h), for `zmxsim cut-states`.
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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "appliance.h"
#include "boot_facts.h"
#include "corelib/raii.h"
#include "file_tree.h"
#include "flash_model.h"
#include "loop_device.h"
#include "patch_check.h"
#include "subcommands.h"
#include "update_temporaries.h"
#include "util.h"

namespace zmxsim {
namespace {

struct Options {
  std::string dir, reference, patch, patch_inside, patch_before;
  bool no_staging = false;  // a small or group update: no system archive or companions are staged
  bool replay = false;      // mount DIR's partitions writable first: the journal replay of a boot
  bool facts = false;       // print the facts of each part instead of the words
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
  MachineFacts facts;
  std::vector<std::string> notes;
  std::vector<std::string> not_old, not_new;  // what keeps the machine from being old, new (shown when it is not)
  std::map<std::string, std::string> mounted;  // "DIR\nNODE" -> its mount point (unmounted at the end)
};

// Mounts partition node (e.g. "sda4") of an appliance on a fresh directory under scratch, through a loop
// device over its sectors: read-only, or with replay writable first, as a boot mounts it (ext4 then
// replays its journal). A partition is mounted once; later calls return the same mount. Empty on
// failure (with a note).
std::string MountPartition(const std::string &dir, const Appliance &a, std::string node, const std::string &scratch,
                           Report *r, bool replay = false) {
  if (node.rfind("/dev/", 0) == 0) node = node.substr(5);
  for (const auto &al : a.aliases) {
    if (al.name == node) node = al.target;
  }
  if (auto m = r->mounted.find(dir + "\n" + node); m != r->mounted.end()) return m->second;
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
          r->mounted[dir + "\n" + node] = mnt;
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

// A partition of REFDIR, mounted at the first call only.
using LazyMount = std::function<std::string()>;

// Records the updater's temporaries under root (shown as shown + path) as leftovers of part; one that
// REFDIR had too (under ref_root, when it is not empty) is marked "(before)".
void FindLeftovers(const std::string &root, TemporaryPlace place, const std::string &shown, const LazyMount &ref_root,
                   PartFacts *part, Report *r) {
  for (const auto &rel : FindUpdaterTemporaries(root, place)) {
    std::string ref = ref_root();
    bool before = !ref.empty() && PathExists(ref + "/" + rel);
    AddToList(part, "leftover", ReportWord(shown + rel) + (before ? "(before)" : ""));
    r->notes.push_back("leftover: " + shown + rel + " is an update's temporary" +
                       (before ? " (there before the run)" : ""));
  }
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
  PartFacts &part = r->facts["boot"];
  std::string mnt = MountPartition(o.dir, now, node, scratch, r, o.replay), refmnt = MountPartition(o.reference, ref, node, scratch, r);
  if (mnt.empty() || refmnt.empty()) {
    part["boot"] = "mixed";
    return;
  }
  FindLeftovers(mnt, TemporaryPlace::kBootPartition, "/dev/" + node + ":/", [&] { return refmnt; }, &part, r);
  auto files = Files(mnt), old = Files(refmnt);
  if (files == old) {
    part["boot"] = "old";
    return;
  }
  std::vector<PatchFinding> findings;
  CheckChecksumDirectory(mnt, &findings);
  bool ok = findings.empty();
  for (const auto &f : findings) r->notes.push_back("boot partition: " + f.file + ": " + f.text);
  for (const char *image : {"zImage", "rd.gz", "vendor"}) {
    std::string want = o.images() + "/" + PatchFileOf(image);
    if (!PathExists(want)) continue;  // the patch does not bring it
    if (files.count(image) == 0 || files[image] != FileDigest(want)) {
      r->notes.push_back(std::string("boot partition: ") + image + " is not the patch's image");
      ok = false;
    }
  }
  part["boot"] = ok ? "new" : "mixed";
}

void CheckFlash(const Options &o, Report *r) {
  PartFacts &part = r->facts["flash"];
  FlashState now, ref;
  std::string err;
  MappedFile refmap(FlashPathsOf(o.reference).image), map(FlashPathsOf(o.dir).image);
  if (!FlashLoad(o.reference, &ref, &err) || !refmap.ok()) {
    part["flash"] = "bad";
    r->notes.push_back("reference flash: " + err);
    return;
  }
  if (!FlashLoad(o.dir, &now, &err) || !map.ok()) {
    part["flash"] = "bad";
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
  part["flash"] = bads ? "bad" : news == 0 ? "old" : olds == 0 ? "new" : "mixed";
  part["brings_old"] = olds > 0 ? "yes" : "no";
}

// The lines of a checksum file that list name (its third field).
std::set<std::string> ChecksumLinesOf(const std::string &checksum_file, const std::string &name) {
  std::string sums;
  ReadFile(checksum_file, &sums);
  std::set<std::string> lines;
  for (const auto &line : SplitOn(sums, '\n')) {
    auto w = SplitWords(line);
    if (w.size() > 2 && w[2] == name) lines.insert(line);
  }
  return lines;
}

// The staged system archive and its checksum line ("staged="), every staged name against REFDIR's
// volume (ref_volume, empty when it cannot be mounted) and against the files the patch brings, what
// REFDIR had staged and DIR lost, and the updater's temporaries on the volume (shown under mountpoint).
void CheckStaged(const Options &o, const std::string &volume, const std::string &mountpoint,
                 const LazyMount &ref_volume, Report *r) {
  PartFacts &part = r->facts["staged"];
  part["staged"] = "none";
  std::string archive;
  for (const char *name : {"ZarnUpgrade.tar", "ZarnUpgrade.tar.gz"}) {
    if (PathExists(volume + "/" + name)) archive = name;
  }
  if (!archive.empty()) {
    std::vector<PatchFinding> findings;
    CheckChecksumDirectory(volume, &findings);
    if (findings.empty() && !ChecksumLinesOf(volume + "/checksum.zarn", archive).empty()) {
      part["staged"] = "ok";
    } else {
      part["staged"] = "bad";
      r->notes.push_back("staged: " + archive + " has no checksum line that verifies");
      for (const auto &f : findings) r->notes.push_back("staged: " + f.file + ": " + f.text);
    }
  }
  FindLeftovers(volume, TemporaryPlace::kVolume, mountpoint + "/", ref_volume, &part, r);
  const std::string ref = ref_volume();
  bool as_before = true, archives_as_before = true;
  for (const auto &n : kStagedNames) {
    const FileTree have = ReadTree(volume + "/" + n.target), had = ref.empty() ? FileTree() : ReadTree(ref + "/" + n.target);
    if (have == had) {
      // The archive as it was, with the line it had.
      if (!had.empty() && std::string(n.source) == "hda1.tgz" &&
          ChecksumLinesOf(volume + "/checksum.zarn", n.target) != ChecksumLinesOf(ref + "/checksum.zarn", n.target)) {
        AddToList(&part, PathExists(o.images() + "/hda1.tgz") ? "replaced" : "lost", "checksum-line");
        r->notes.push_back(std::string("staged: the checksum line of ") + n.target + " that was there before is gone");
      }
      continue;
    }
    as_before = false;
    if (std::string(n.source) == "hda1.tgz") archives_as_before = false;
    if (!have.empty()) r->not_old.push_back(std::string("staged: ") + n.target + " is on the volume and was not before");
    if (had.empty()) continue;
    // What the patch brings, the new update stages in its place; anything else it never touches.
    const bool brought = PathExists(o.images() + "/" + n.source);
    AddToList(&part, brought ? "replaced" : "lost", n.target);
    r->notes.push_back(std::string("staged: ") + n.target + " that was there before is " +
                       (have.empty() ? "gone" : "changed"));
  }
  if (ref.empty()) as_before = archives_as_before = false;
  part["as_before"] = as_before ? "yes" : "no";
  if (o.no_staging) {
    // A small or group update stages no archive: one that was waiting stays as it was.
    part["new"] = archive.empty() || archives_as_before ? "yes" : "no";
    return;
  }
  bool staged_new = true;
  if (PathExists(o.images() + "/hda1.tgz")) {
    const std::string have = FileDigest(volume + "/" + archive);
    std::string tar;
    bool same = false;
    if (archive == "ZarnUpgrade.tar.gz") {
      same = have == FileDigest(o.images() + "/hda1.tgz");
    } else if (archive == "ZarnUpgrade.tar" && RunProgram({"xz", "-cd", o.images() + "/hda1.tgz"}, &tar) == 0) {
      same = have == DataDigest(tar);
    }
    if (part["staged"] != "ok" || !same) {
      staged_new = false;
      r->not_new.push_back("staged: the patch's system archive is not staged whole");
    }
  }
  // The companions; the firmware tool is left out: whether an update stages it depends on its
  // permissions and the options.
  for (const auto &n : kStagedNames) {
    const std::string source = n.source;
    if (source == "hda1.tgz" || source == "sas_fw_upgrade_tool" || !PathExists(o.images() + "/" + source)) continue;
    if (ReadTree(volume + "/" + n.target) != ReadTree(o.images() + "/" + source)) {
      staged_new = false;
      r->not_new.push_back(std::string("staged: ") + n.target + " is not the patch's " + source);
    }
  }
  part["new"] = staged_new ? "yes" : "no";
}

// The recover patch on the system partition mounted at root (shown as shown), against REFDIR's (ref_root
// mounts it), and the updater's temporaries there.
void CheckRecoverPatch(const std::string &root, const std::string &shown, const LazyMount &ref_root, Report *r) {
  PartFacts &part = r->facts["recover"];
  part["recover"] = "none";
  FindLeftovers(root, TemporaryPlace::kSystemPartition, shown, ref_root, &part, r);
  const std::string patch = root + "/.zarn/patch", ref = ref_root();
  const FileTree have = ReadTree(patch), had = ref.empty() ? FileTree() : ReadTree(ref + "/.zarn/patch");
  bool as_before = !ref.empty() && have == had;
  part["as_before"] = as_before ? "yes" : "no";
  if (!as_before && !had.empty()) {
    // A new update replaces the recover patch; none at all is never right.
    AddToList(&part, have.empty() ? "lost" : "replaced", "recover-patch");
    r->notes.push_back(std::string("recover patch: the one that was there before is ") + (have.empty() ? "gone" : "replaced"));
  }
  if (have.empty()) return;
  std::vector<PatchFinding> findings;
  CheckChecksumDirectory(patch, &findings);
  part["recover"] = findings.empty() ? "ok" : "bad";
  for (const auto &f : findings) r->notes.push_back("recover patch: " + f.file + ": " + f.text);
  if (!as_before) r->not_old.push_back("recover patch: not the one that was there before");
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
// as the reboot replacement leaves them (the patch's updater in place, the original program aside, halt
// and poweroff as they were or copies of it); "missing" with neither reboot nor its ".bak". The original
// program is REFDIR's ".bak" when an earlier update had put it aside (it must stay), else its reboot.
// Also the key vault's temporaries in the appliance's own layer.
void CheckReboot(const Options &o, Report *r) {
  PartFacts &part = r->facts["reboot"];
  part["reboot"] = "old";
  FindLeftovers(o.dir + "/upper", TemporaryPlace::kRootLayer, "/", [&] { return o.reference + "/upper"; }, &part, r);
  const char *paths[] = {"/sbin/reboot", "/sbin/reboot.bak", "/sbin/halt", "/sbin/poweroff"};
  std::string now[4], before[4];
  for (int i = 0; i < 4; ++i) {
    now[i] = ApplianceEntry(o.dir, paths[i]);
    before[i] = ApplianceEntry(o.reference, paths[i]);
  }
  if (!before[1].empty() && now[1] != before[1]) {
    AddToList(&part, "lost", "reboot.bak");
    r->notes.push_back("reboot: /sbin/reboot.bak, the original reboot program, is " +
                       std::string(now[1].empty() ? "gone" : "changed"));
  }
  if (now[0].empty() && now[1].empty()) {
    part["reboot"] = "missing";
    return;
  }
  bool old = true;
  for (int i = 0; i < 4; ++i) {
    if (now[i] == before[i]) continue;
    old = false;
    r->not_old.push_back(std::string("reboot: ") + paths[i] + (now[i].empty() ? " is gone" : " changed"));
  }
  if (old) return;
  const std::string &original = before[1].empty() ? before[0] : before[1];
  bool replaced = now[0] == FileDigest(o.images() + "/updater") && now[1] == original;
  for (int i = 2; i < 4; ++i) replaced = replaced && (now[i] == before[i] || now[i] == original);
  part["reboot"] = replaced ? "new" : "mixed";
}

// The patch directory (at path) against the copy taken before the run.
void CheckPatchDirectory(const Options &o, const std::string &path, Report *r) {
  std::string &word = r->facts["patch"]["patch"];
  TreeDifference d = CompareTrees(ReadTree(o.patch_before), ReadTree(path));
  if (d.missing.empty() && d.changed.empty()) {
    word = "intact";
    return;
  }
  auto list = [](const std::vector<std::string> &paths) {
    std::string out;
    for (const auto &p : paths) out += (out.empty() ? "" : ",") + ReportWord(p);
    return out;
  };
  if (!d.missing.empty()) word = "missing:" + list(d.missing);
  if (!d.changed.empty()) word += (word.empty() ? "" : ";") + std::string("changed:") + list(d.changed);
}

constexpr char kUsage[] =
    "zmxsim boot-check DIR --reference REFDIR (--patch PATCH | --patch-inside PATH --patch-before COPY) "
    "[--patch-before COPY] [--no-staging] [--replay] [--parts LIST] [--facts]";

int ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--reference" || a == "--patch" || a == "--patch-before" || a == "--patch-inside") && i + 1 < argc) {
      (a == "--reference" ? o->reference : a == "--patch" ? o->patch : a == "--patch-inside" ? o->patch_inside : o->patch_before) = argv[++i];
    } else if (a == "--no-staging") {
      o->no_staging = true;
    } else if (a == "--replay") {
      o->replay = true;
    } else if (a == "--facts") {
      o->facts = true;
    } else if (a == "--parts" && i + 1 < argc) {
      o->parts = argv[++i];
    } else if (!a.empty() && a[0] != '-' && o->dir.empty()) {
      o->dir = a;
    } else {
      Error("boot-check: unexpected argument '%s' (usage: %s)", a.c_str(), kUsage);
      return kExitUsage;
    }
  }
  const bool one_patch = o->patch.empty() != o->patch_inside.empty();
  if (o->dir.empty() || o->reference.empty() || !one_patch || (!o->patch_inside.empty() && o->patch_before.empty()) ||
      (!o->patch_inside.empty() && o->patch_inside[0] != '/')) {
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
  const VolumeDesc *patch_volume = o.patch_inside.empty() ? nullptr : VolumeHolding(now, o.patch_inside);
  if (!o.patch_inside.empty() && !patch_volume) {
    Error("boot-check: %s is on no volume of %s", o.patch_inside.c_str(), o.dir.c_str());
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
  // REFDIR's volume and system partition are mounted when first needed.
  auto lazy_mount = [&](const std::string &node) -> LazyMount {
    return [&, node] { return MountPartition(o.reference, ref, node, scratch, &r); };
  };
  if (!now.volumes.empty() && o.Wants("staged")) {
    std::string vol = MountPartition(o.dir, now, now.volumes[0].device, scratch, &r, o.replay);
    if (!vol.empty()) CheckStaged(o, vol, now.volumes[0].mountpoint, lazy_mount(now.volumes[0].device), &r);
  }
  if (o.Wants("recover")) {
    std::string root = MountPartition(o.dir, now, now.system_device, scratch, &r, o.replay);
    if (!root.empty()) CheckRecoverPatch(root, now.system_device + ":/", lazy_mount(now.system_device), &r);
  }
  if (o.Wants("reboot")) CheckReboot(o, &r);
  if (!o.patch_before.empty() && (o.Wants("patch") || !o.facts)) {
    std::string path = o.patch;
    if (patch_volume) {
      std::string vol = MountPartition(o.dir, now, patch_volume->device, scratch, &r, o.replay);
      path = vol.empty() ? "" : vol + o.patch_inside.substr(patch_volume->mountpoint.size());
    }
    if (!path.empty()) CheckPatchDirectory(o, path, &r);
  }
  for (const auto &[node, mnt] : r.mounted) umount2(mnt.c_str(), MNT_DETACH);
  RemoveTree(scratch);

  const MachineWords w = Summarize(r.facts);
  if (o.facts) {
    printf("%s\n", FormatFacts(r.facts).c_str());
  } else {
    printf("%s\n", w.Line().c_str());
    for (const auto &n : r.notes) printf("  %s\n", n.c_str());
    for (const auto &n : w.state == "new" ? std::vector<std::string>() : r.not_old) printf("  %s\n", n.c_str());
    for (const auto &n : w.state == "old" ? std::vector<std::string>() : r.not_new) printf("  %s\n", n.c_str());
  }
  return w.bootable ? 0 : 1;
}

}  // namespace zmxsim
