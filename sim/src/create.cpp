// `zmxsim create DIR --model x86|emmc|flash [options]`: lays out a new appliance in DIR.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "appliance.h"
#include "corelib/cksum.h"
#include "cksum_crc.h"
#include "standins.h"
#include "subcommands.h"
#include "util.h"

namespace zmxsim {
namespace {

constexpr char kDirHashSeed[] = "7a6d7873-696d-4064-6972-686173680001";


constexpr uint64_t kSector = 512;
constexpr uint64_t kAlign = 2048;  // sectors: 1 MiB

// Ordered key=value settings; a later value for a key replaces the earlier one in place. Removed keys
// are remembered too, so a set of changes can be applied over another record (the disk's over the
// running system's).
struct Settings {
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<std::string> removed;
  void Set(const std::string &key, const std::string &value) {
    std::erase(removed, key);
    for (auto &kv : items) {
      if (kv.first == key) {
        kv.second = value;
        return;
      }
    }
    items.emplace_back(key, value);
  }
  void Unset(const std::string &key) {
    std::erase_if(items, [&](const auto &kv) { return kv.first == key; });
    if (std::find(removed.begin(), removed.end(), key) == removed.end()) removed.push_back(key);
  }
  Settings With(const Settings &changes) const {
    Settings out = *this;
    for (const auto &[k, v] : changes.items) out.Set(k, v);
    for (const auto &k : changes.removed) out.Unset(k);
    return out;
  }
  std::string Text() const {
    std::string out;
    for (const auto &kv : items) out += kv.first + "=\"" + kv.second + "\"\n";
    return out;
  }
};

struct CreateOptions {
  std::string dir;
  std::string model;
  bool installed = true;
  bool raid = false;
  bool ali = false;
  bool dual_head = false;
  bool disk_empty = false;
  uint64_t sys_sectors = 262144;  // 128 MiB
  uint64_t next_start = 0;        // 0: right after a 16 MiB swap partition
  bool volumes_given = false;
  std::vector<uint64_t> volumes;  // bytes
  std::vector<uint64_t> usb;      // bytes
  Settings version, info, disk_version, disk_info, kernel;
  std::vector<std::pair<std::string, std::string>> boot_images;  // name, host file ("" removes)
  std::vector<std::string> device_args;  // passed on to `zmxsim-devd create` (flash, BIOS, system call 405)
};

bool SplitKeyValue(const std::string &text, std::string *key, std::string *value) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *key = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

// Sets the defaults of the model before the options change them.
void ModelDefaults(CreateOptions *o) {
  o->version.Set("majorversion", "6");
  o->version.Set("minorversion", "2");
  o->version.Set("productversion", "6.2");
  o->version.Set("buildphase", "0");
  o->version.Set("buildnumber", "8451");
  o->version.Set("builddate", "2026/11/20");
  o->info.Set("unique", "zarn_" + o->model + "_zmx1019");
  o->info.Set("os_name", "ZMX");
  o->info.Set("support_emmc_boot", o->model == "emmc" ? "yes" : "no");
  o->info.Set("supportraid", "no");
  o->info.Set("support_dual_head", "no");
  o->info.Set("usbstation", "no");
  o->info.Set("runsystemdr", "no");
  o->kernel.Set("zarn_dyn_module", o->model == "x86" ? "1" : "0");
  o->kernel.Set("zarn_hw_version", o->model == "x86"    ? "ZMX1019-x86"
                                   : o->model == "emmc" ? "ZMX218-emmc"
                                                        : "ZMX216-j1");
  o->kernel.Set("zarn_install_flag", "0");
  o->kernel.Set("zarn_serial", "1930PQN012345");
  o->kernel.Set("zarn_custom_serial", "");
  o->kernel.Set("zarn_internal_netif_num", "2");
  o->kernel.Set("zarn_mac_addresses", "001132a0b0c1\\n001132a0b0c2");
}

// The record an option of --set/--unset form changes.
Settings &SettingsOf(CreateOptions *o, const std::string &opt) {
  if (opt == "--set" || opt == "--unset") return o->info;
  if (opt == "--version" || opt == "--version-unset") return o->version;
  if (opt == "--disk-version" || opt == "--disk-version-unset") return o->disk_version;
  if (opt == "--disk-set" || opt == "--disk-unset") return o->disk_info;
  return o->kernel;
}

int ParseOptions(int argc, char **argv, CreateOptions *o) {
  if (argc < 1 || argv[0][0] == '-') {
    Error("create: missing appliance directory (see zmxsim --help)");
    return kExitUsage;
  }
  o->dir = argv[0];
  // The model decides the defaults, so find it first.
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--model") == 0) o->model = argv[i + 1];
  }
  if (o->model.empty()) {
    Error("create: --model x86|emmc|flash is required");
    return kExitUsage;
  }
  if (o->model != "x86" && o->model != "emmc" && o->model != "flash") {
    Error("create: unknown model '%s' (x86, emmc or flash)", o->model.c_str());
    return kExitUsage;
  }
  ModelDefaults(o);
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v, key, val;
    uint64_t n = 0;
    bool ok = true;
    if (opt == "--model") {
      ok = value(&v);
    } else if (opt == "--install-env") {
      o->installed = false;
    } else if (opt == "--installed") {
      o->installed = true;
    } else if (opt == "--raid") {
      o->raid = true;
    } else if (opt == "--ali-zmx") {
      o->ali = true;
    } else if (opt == "--dual-head") {
      o->dual_head = true;
    } else if (opt == "--disk-empty") {
      o->disk_empty = true;
    } else if (opt == "--no-volume") {
      o->volumes_given = true;
      o->volumes.clear();
    } else if (opt == "--set" || opt == "--version" || opt == "--disk-version" || opt == "--disk-set" ||
               opt == "--kernel") {
      ok = value(&v) && SplitKeyValue(v, &key, &val);
      if (ok) SettingsOf(o, opt).Set(key, val);
    } else if (opt == "--unset" || opt == "--version-unset" || opt == "--disk-version-unset" ||
               opt == "--disk-unset" || opt == "--no-kernel") {
      ok = value(&v) && !v.empty() && v.find('=') == std::string::npos;
      if (ok) SettingsOf(o, opt).Unset(v);
    } else if (opt == "--build") {
      ok = value(&v) && ParseUint(v, &n);
      if (ok) o->version.Set("buildnumber", v);
    } else if (opt == "--unique") {
      ok = value(&v);
      if (ok) o->info.Set("unique", v);
    } else if (opt == "--sys-sectors") {
      ok = value(&v) && ParseUint(v, &n) && n >= 8192;
      o->sys_sectors = n;
    } else if (opt == "--next-start") {
      ok = value(&v) && ParseUint(v, &n);
      o->next_start = n;
    } else if (opt == "--volume" || opt == "--usb") {
      ok = value(&v) && ParseSize(v, &n) && n >= (8ULL << 20);
      if (ok && opt == "--volume") {
        if (!o->volumes_given) o->volumes.clear();
        o->volumes_given = true;
        o->volumes.push_back(n);
      } else if (ok) {
        o->usb.push_back(n);
      }
    } else if (opt == "--flash-size" || opt == "--erase-size" || opt == "--flash-part" || opt == "--flash-image" ||
               opt == "--bios-clock" || opt == "--syscall405") {
      ok = value(&v);
      if (ok) o->device_args.insert(o->device_args.end(), {opt, v});
    } else if (opt == "--lock-at-boot") {
      o->device_args.push_back(opt);
    } else if (opt == "--boot-image") {
      ok = value(&v) && SplitKeyValue(v, &key, &val) && key.find('/') == std::string::npos;
      if (ok) o->boot_images.emplace_back(key, val);
    } else {
      Error("create: unknown option '%s' (see zmxsim --help)", opt.c_str());
      return kExitUsage;
    }
    if (!ok) {
      Error("create: bad or missing value for %s (sizes need at least 8M; sectors at least 8192)", opt.c_str());
      return kExitUsage;
    }
  }
  if (!o->volumes_given) o->volumes.push_back(64ULL << 20);
  // Internal disks are sda..sdp, USB disks sdq..sdz.
  if (o->volumes.size() > 16 || o->usb.size() > 10) {
    Error("create: at most 16 internal and 10 USB volumes");
    return kExitUsage;
  }
  if (o->ali && o->model == "emmc") {
    Error("create: --ali-zmx is not available with --model emmc (its boot partition is /dev/sda4)");
    return kExitUsage;
  }
  if (o->raid) o->info.Set("supportraid", "yes");
  if (o->ali) o->info.Set("ali_zmx", "yes");
  if (o->dual_head) o->info.Set("support_dual_head", "yes");
  return 0;
}

struct PartPlan {
  uint64_t start, sectors;
  const char *type;   // MBR type in hex ("83", "82", "5")
  std::string fs;     // "ext4", "ext2" or "" (left blank)
  std::string stage;  // directory copied into the new file system
};

// Writes the partition table with sfdisk and makes each file system inside the image.
bool BuildDisk(const std::string &image, const std::vector<PartPlan> &parts, std::string *error) {
  uint64_t end = kAlign;
  for (const auto &p : parts) end = std::max(end, p.start + p.sectors);
  end += kAlign;
  std::string script = "label: dos\nunit: sectors\n\n";
  for (const auto &p : parts) {
    script +=
        Format("start=%llu, size=%llu, type=%s\n", (unsigned long long)p.start, (unsigned long long)p.sectors, p.type);
  }
  if (truncate(image.c_str(), 0) != 0 && !WriteFile(image, "")) {
    *error = "cannot create " + image;
    return false;
  }
  if (truncate(image.c_str(), static_cast<off_t>(end * kSector)) != 0) {
    *error = "cannot size " + image;
    return false;
  }
  std::string out;
  if (RunProgram({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "-W", "never", "-w", "never", image}, &out,
                 &script) != 0) {
    *error = "sfdisk failed on " + image + ": " + Trim(out);
    return false;
  }
  for (const auto &p : parts) {
    if (p.fs.empty()) continue;
    // The journal is written now; inode tables stay lazy (the runs mount with noinit_itable), so large
    // volumes cost neither time here nor background zeroing in a run. A fixed directory hash seed makes
    // directories list their files in the same order on every appliance made alike, so that two runs of
    // the same update on two such appliances make the same actions in the same order.
    std::vector<std::string> args = {
        "mke2fs",
        "-q",
        "-F",
        "-t",
        p.fs,
        "-E",
        Format("offset=%llu,lazy_journal_init=0,hash_seed=%s", (unsigned long long)(p.start * kSector),
               kDirHashSeed)};
    if (!p.stage.empty()) {
      args.push_back("-d");
      args.push_back(p.stage);
    }
    args.push_back(image);
    args.push_back(Format("%lluk", (unsigned long long)(p.sectors / 2)));
    if (RunProgram(args, &out) != 0) {
      *error = "mke2fs failed on " + image + ": " + Trim(out);
      return false;
    }
  }
  return true;
}

// Deterministic filler for the default boot images, different per image name.
std::string PatternBytes(const std::string &name, size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2166136261u;
  for (char c : name) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x & 0xff);
  }
  return data;
}

// The entry line of dir/name in a checksum file, as the appliance's checksum tool and writer make it:
// the tool's "CRC LENGTH NAME", then the sample's position and sum. The sample's offset comes from the
// name, not at random, so that appliances made alike hold the same file. False with *error set.
bool ChecksumLine(const std::string &dir, const std::string &name, std::string *line, std::string *error) {
  const std::string path = dir + "/" + name;
  CksumResult sum;
  if (int err = CksumPath(path.c_str(), &sum); err != 0) {
    *error = Format("cannot sum %s: %s", path.c_str(), strerror(err));
    return false;
  }
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  const bool printed = out && CksumPrintLine(out, sum, name.c_str());
  if (out) fclose(out);
  std::string tool_line = text ? std::string(text, size) : "";
  free(text);
  int position = 0, sample = 0, length = 0;
  if (sum.length > INT_MAX / 2) {
    *error = path + ": too large for a checksum line";
    return false;
  }
  if (sum.length > 0) {
    uint32_t x = 2166136261u;
    for (char c : name) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    position = static_cast<int>(sum.length + x % sum.length);  // a position field: the size plus the offset
  }
  if (!printed || tool_line.empty() || tool_line.back() != '\n' ||
      KLIBCCksumSample(path.c_str(), &position, &sample, &length) != 0) {
    *error = "cannot make the checksum line of " + path;
    return false;
  }
  tool_line.pop_back();
  *line = Format("%s %lld %d\n", tool_line.c_str(), static_cast<long long>(length) + position, sample);
  return true;
}

bool StageBootImages(const CreateOptions &o, const std::string &stage, std::string *error) {
  std::map<std::string, std::string> images = {
      {"zImage", PatternBytes("zImage", 192 * 1024)},
      {"rd.gz", PatternBytes("rd.gz", 320 * 1024)},
      {"vendor", PatternBytes("vendor", 4096)},
  };
  for (const auto &[name, host] : o.boot_images) {
    if (host.empty()) {
      images.erase(name);
    } else if (!ReadFile(host, &images[name])) {
      *error = "cannot read boot image " + host;
      return false;
    }
  }
  if (!MkdirP(stage)) return false;
  for (const auto &[name, data] : images) {
    if (!WriteFile(stage + "/" + name, data)) {
      *error = "cannot stage boot image " + name;
      return false;
    }
  }
  // The partition holds the checksum file that the update which installed these images left there.
  std::string lines;
  for (const char *name : {"zImage", "rd.gz", "vendor"}) {
    if (!images.count(name)) continue;
    std::string line;
    if (!ChecksumLine(stage, name, &line, error)) return false;
    lines += line;
  }
  if (!lines.empty() && !WriteFile(stage + "/checksum.zarn", lines)) {
    *error = "cannot stage the boot partition's checksum.zarn";
    return false;
  }
  return true;
}

// "\n" in a --kernel value stands for a line break (zarn_mac_addresses has one line per interface).
std::string KernelFileText(const std::string &value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += value[i];
    }
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

int Build(const CreateOptions &o, std::string *error) {
  const std::string &dir = o.dir;
  for (const char *sub : {"upper", "work", "disks", "faults", "records", "kernel", "root", "state",
                          "upper/etc.defaults", "upper/etc", "upper/.zmxsim/faults", "upper/.zmxsim/records"}) {
    if (!MkdirP(dir + "/" + sub)) {
      *error = Format("cannot create %s/%s: %s", dir.c_str(), sub, strerror(errno));
      return kExitUsage;
    }
  }
  // Running system's records in the upper layer.
  const Settings &info = o.info;
  if (!WriteFile(dir + "/upper/etc.defaults/VERSION", o.version.Text()) ||
      !WriteFile(dir + "/upper/etc.defaults/zarninfo.conf", info.Text()) ||
      !WriteFile(dir + "/upper/etc/zarninfo.conf", info.Text())) {
    *error = "cannot write the settings files";
    return kExitUsage;
  }
  if (o.installed) {
    MkdirP(dir + "/upper/initrd");
  } else if (PathExists("/initrd") && mknod((dir + "/upper/initrd").c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0) {
    // The host has an /initrd of its own: an overlay whiteout hides it.
    *error = "cannot hide the host's /initrd";
    return kExitUsage;
  }
  for (const auto &[name, value] : o.kernel.items) {
    if (name.find('/') != std::string::npos || !WriteFile(dir + "/kernel/" + name, KernelFileText(value))) {
      *error = "cannot write kernel file " + name;
      return kExitUsage;
    }
  }

  // The system on the disk: by default the running system's records.
  std::string stage = dir + "/disks/.stage";
  RemoveTree(stage);
  std::string sys_stage = stage + "/system";
  if (!o.disk_empty) {
    Settings disk_version = o.version.With(o.disk_version);
    Settings disk_info = info.With(o.disk_info);
    if (!MkdirP(sys_stage + "/etc.defaults") || !WriteFile(sys_stage + "/etc.defaults/VERSION", disk_version.Text()) ||
        !WriteFile(sys_stage + "/etc.defaults/zarninfo.conf", disk_info.Text())) {
      *error = "cannot stage the disk's system";
      return kExitUsage;
    }
  }
  std::string boot_stage = stage + "/boot";
  if (!StageBootImages(o, boot_stage, error)) return kExitUsage;

  Appliance a;
  a.format = kFormat;
  a.model = o.model;
  a.installed = o.installed;

  // Disk sda: system partition, swap, the partition that follows (volume 1), and on eMMC the boot partition.
  uint64_t vol1 = o.volumes.empty() ? 0 : o.volumes[0] / kSector;
  uint64_t data_sectors = vol1 ? vol1 : 16384;
  std::string data_fs = vol1 ? "ext4" : "";
  std::vector<PartPlan> sda;
  int sys_no, data_no;
  if (!o.ali) {
    uint64_t p1 = kAlign;
    uint64_t p2 = p1 + o.sys_sectors;
    uint64_t p3 = o.next_start ? o.next_start : p2 + 32768;
    if (p3 <= p2 + 2048) {
      *error = "--next-start must leave room for the swap partition after the system partition";
      return kExitUsage;
    }
    sda.push_back({p1, o.sys_sectors, "83", "ext4", o.disk_empty ? "" : sys_stage});
    sda.push_back({p2, p3 - p2, "82", "", ""});
    sda.push_back({p3, data_sectors, "83", data_fs, ""});
    if (o.model == "emmc") sda.push_back({p3 + data_sectors, 32768, "83", "ext2", boot_stage});
    sys_no = 1;
    data_no = 3;
  } else {
    // Three small primaries, then an extended partition holding system (5), swap (6) and data (7).
    uint64_t p4 = kAlign + 3 * 16384;
    uint64_t p5 = p4 + kAlign;
    uint64_t p6 = p5 + o.sys_sectors + kAlign;
    uint64_t p7 = o.next_start ? o.next_start : p6 + 32768 + kAlign;
    if (p7 <= p6 + 2 * kAlign) {
      *error = "--next-start must leave room for the swap partition after the system partition";
      return kExitUsage;
    }
    for (int i = 0; i < 3; ++i) sda.push_back({kAlign + i * 16384ULL, 16384, "83", "", ""});
    sda.push_back({p4, p7 + data_sectors - p4, "5", "", ""});
    sda.push_back({p5, o.sys_sectors, "83", "ext4", o.disk_empty ? "" : sys_stage});
    sda.push_back({p6, p7 - kAlign - p6, "82", "", ""});
    sda.push_back({p7, data_sectors, "83", data_fs, ""});
    sys_no = 5;
    data_no = 7;
  }
  if (!BuildDisk(dir + "/disks/sda.img", sda, error)) return kExitUsage;
  DiskDesc sda_desc{"sda", "sda.img", true, {}};
  for (size_t i = 0; i < sda.size(); ++i) {
    int number = static_cast<int>(i) + 1;  // with an extended 4th entry the logical ones are 5, 6, 7
    sda_desc.parts.push_back({number, sda[i].start, sda[i].sectors});
  }
  a.disks.push_back(sda_desc);
  a.system_device = Format("/dev/sda%d", sys_no);
  if (o.raid) {
    a.aliases.push_back({"md0", Format("sda%d", sys_no)});
    a.system_device = "/dev/md0";
  }
  if (vol1) a.volumes.push_back({Format("/dev/sda%d", data_no), "/volume1", "loc-internal", "cnr-internal"});

  // Further internal volumes and USB disks: one disk each, one partition.
  auto single = [&](const std::string &name, uint64_t bytes, const std::string &mountpoint, const char *loc,
                    const char *cnr) {
    std::vector<PartPlan> parts = {{kAlign, bytes / kSector, "83", "ext4", ""}};
    if (!BuildDisk(dir + "/disks/" + name + ".img", parts, error)) return false;
    a.disks.push_back({name, name + ".img", true, {{1, kAlign, bytes / kSector}}});
    a.volumes.push_back({"/dev/" + name + "1", mountpoint, loc, cnr});
    return true;
  };
  for (size_t i = 1; i < o.volumes.size(); ++i) {
    std::string name = std::string("sd") + static_cast<char>('a' + i);
    if (!single(name, o.volumes[i], Format("/volume%zu", i + 1), "loc-internal", "cnr-internal")) return kExitUsage;
  }
  for (size_t i = 0; i < o.usb.size(); ++i) {
    std::string name = std::string("sd") + static_cast<char>('q' + i);
    if (!single(name, o.usb[i], Format("/volumeUSB%zu/usbshare", i + 1), "loc-usb", "cnr-usb")) return kExitUsage;
  }

  // x86 boot disk: /dev/zarnboot1 (blank) and /dev/zarnboot2 (ext2 with the boot images).
  if (o.model == "x86") {
    std::vector<PartPlan> parts = {{kAlign, 16384, "83", "", ""}, {kAlign + 16384, 65536, "83", "ext2", boot_stage}};
    if (!BuildDisk(dir + "/disks/zarnboot.img", parts, error)) return kExitUsage;
    a.disks.push_back({"zarnboot", "zarnboot.img", true, {{1, kAlign, 16384}, {2, kAlign + 16384, 65536}}});
  }
  // Flash (flash and eMMC models), BIOS clock and system call 405: the device daemon lays them out.
  std::vector<std::string> devd = {SelfDir() + "/zmxsim-devd", "create", dir};
  if (o.model == "x86") devd.push_back("--no-flash");
  devd.insert(devd.end(), o.device_args.begin(), o.device_args.end());
  std::string devd_out;
  if (RunProgram(devd, &devd_out) != 0) {
    *error = Trim(devd_out.rfind("zmxsim-devd: ", 0) == 0 ? devd_out.substr(13) : devd_out);
    return kExitUsage;
  }

  for (const auto &v : a.volumes) MkdirP(dir + "/upper" + v.mountpoint);
  RemoveTree(stage);
  if (!SaveAppliance(dir, a)) {
    *error = "cannot write appliance.conf";
    return kExitUsage;
  }
  InstallStandins(dir);
  return 0;
}

}  // namespace

int CmdCreate(int argc, char **argv) {
  CreateOptions o;
  if (int rc = ParseOptions(argc, argv, &o); rc != 0) return rc;
  struct stat st;
  bool existed = stat(o.dir.c_str(), &st) == 0;
  if (existed) {
    if (!S_ISDIR(st.st_mode)) {
      Error("create: %s exists and is not a directory", o.dir.c_str());
      return kExitUsage;
    }
    if (rmdir(o.dir.c_str()) != 0) {
      Error("create: %s exists and is not empty", o.dir.c_str());
      return kExitUsage;
    }
  }
  if (!MkdirP(o.dir)) {
    Error("create: cannot create %s: %s", o.dir.c_str(), strerror(errno));
    return kExitUsage;
  }
  char real[4096];
  if (!realpath(o.dir.c_str(), real)) {
    Error("create: cannot resolve %s", o.dir.c_str());
    return kExitUsage;
  }
  o.dir = real;
  if (o.dir.find_first_of(",:\\ ") != std::string::npos) {
    Error("create: the appliance path must not contain ',', ':', '\\' or spaces: %s", o.dir.c_str());
    rmdir(o.dir.c_str());
    return kExitUsage;
  }
  std::string error;
  int rc = Build(o, &error);
  if (rc != 0) {
    Error("create: %s", error.c_str());
    RemoveTree(o.dir);
    if (existed) mkdir(o.dir.c_str(), 0755);
  }
  return rc;
}

}  // namespace zmxsim
