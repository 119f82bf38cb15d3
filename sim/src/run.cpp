// `zmxsim run DIR [options] -- COMMAND [ARG...]`: boots the appliance in private namespaces, runs COMMAND as
// root inside, and tears everything down when it ends.
//
// Process layout: zmxsim (host namespaces) attaches the loop devices and keeps them open; its child is
// pid 1 of a new PID, mount and IPC namespace, builds the root, serves /dev/log and runs COMMAND as pid 2.
// When COMMAND ends, pid 1 exits with its status; the kernel then kills what is left in the PID namespace
// and drops the mount namespace, and closing the loop descriptors detaches the disks (autoclear).
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "action_trace.h"
#include "appliance.h"
#include "clock.h"
#include "corelib/raii.h"
#include "disk_record.h"
#include "launch.h"
#include "loop_device.h"
#include "peer.h"
#include "root_journal.h"
#include "standins.h"
#include "subcommands.h"
#include "fast_time.h"
#include "util.h"

namespace zmxsim {
namespace {

struct RunOptions {
  std::string dir;
  bool keep_tmp = false;
  bool fast_time = false;
  bool count_actions = false;
  long cut_at = 0;  // 0: no power cut
  bool cache_disks = false;     // disks through the recording daemon
  bool settle_actions = false;  // write the caches back before each action's mark
  ActionFailure fail;
  CallFailure fail_call;  // also the kinds of --count-calls
  std::vector<std::string> binds;
  std::string cwd = "/";
  RunClock clock;
  std::vector<std::string> command;
};

// A device node to make in the sandbox's /dev.
struct Node {
  std::string name;
  dev_t dev;
};

struct MountFault {
  std::string mode;  // "corrupt" or "missing"
};

struct Context {
  RunOptions opt;
  Appliance appliance;
  std::vector<UniqueFd> loops;  // held by the launcher for the whole run
  std::vector<Node> nodes;
  std::map<std::string, MountFault> mount_faults;                            // by node name ("sda3")
  std::map<std::string, uint64_t> fill_faults;                               // mount point -> bytes left free
  std::map<std::string, std::pair<std::string, std::string>> volume_states;  // mount point -> status, task
  std::map<std::string, bool> readonly_volumes;                              // mount points mounted read-only
  int status_fd = -1;                                                        // child -> launcher: "K" or an error line
  DeviceDaemon devices;                                                      // flash, BIOS and /dev/ttyS1 (zmxsim-devd)
  Syscall405Filter syscall405;
  DiskRecorder disk_recorder;
};

int ParseOptions(int argc, char **argv, RunOptions *o) {
  int i = 0;
  if (argc < 1 || argv[0][0] == '-') {
    Error("run: missing appliance directory (see zmxsim --help)");
    return kExitUsage;
  }
  o->dir = argv[i++];
  for (; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--") {
      ++i;
      break;
    }
    if (opt == "--keep-tmp") {
      o->keep_tmp = true;
    } else if (opt == "--fast-time") {
      o->fast_time = true;
    } else if (opt == "--cache-disks") {
      o->cache_disks = true;
    } else if (opt == "--settle-actions") {
      o->settle_actions = true;
    } else if (opt == "--count-actions") {
      o->count_actions = true;
    } else if (opt == "--cut-at" && i + 1 < argc) {
      uint64_t n = 0;
      if (!ParseUint(argv[++i], &n) || n == 0 || n > 1000000000) {
        Error("run: --cut-at needs an action number from 1, got '%s'", argv[i]);
        return kExitUsage;
      }
      o->cut_at = static_cast<long>(n);
    } else if (opt == "--fail-at" && i + 1 < argc) {
      std::string error;
      if (!ParseActionFailure(argv[++i], &o->fail, &error)) {
        Error("run: %s", error.c_str());
        return kExitUsage;
      }
    } else if (opt == "--fail-call" && i + 1 < argc) {
      std::string error;
      if (!ParseCallFailure(argv[++i], &o->fail_call, &error)) {
        Error("run: %s", error.c_str());
        return kExitUsage;
      }
    } else if (opt == "--count-calls" && i + 1 < argc) {
      std::string error;
      if (!ParseCallKinds(argv[++i], &o->fail_call.kinds, &error)) {
        Error("run: --count-calls: %s", error.c_str());
        return kExitUsage;
      }
    } else if (opt == "--clock" && i + 1 < argc) {
      std::string error;
      if (!ParseRunClock(argv[++i], &o->clock, &error)) {
        Error("run: %s", error.c_str());
        return kExitUsage;
      }
    } else if ((opt == "--bind" || opt == "--cwd") && i + 1 < argc) {
      std::string v = argv[++i];
      if (v.empty() || v[0] != '/') {
        Error("run: %s needs an absolute path, got '%s'", opt.c_str(), v.c_str());
        return kExitUsage;
      }
      if (opt == "--bind") {
        o->binds.push_back(v);
      } else {
        o->cwd = v;
      }
    } else {
      Error("run: unknown option '%s' (see zmxsim --help)", opt.c_str());
      return kExitUsage;
    }
  }
  for (; i < argc; ++i) o->command.push_back(argv[i]);
  if (o->command.empty()) {
    Error("run: no command given (see zmxsim --help)");
    return kExitUsage;
  }
  if (o->settle_actions && !o->cache_disks) {
    Error("run: --settle-actions needs --cache-disks");
    return kExitUsage;
  }
  return 0;
}

// Lines of a fault plan without comments and blank lines, split into words.
std::vector<std::vector<std::string>> PlanLines(const std::string &path) {
  std::vector<std::vector<std::string>> lines;
  std::string text;
  if (!ReadFile(path, &text)) return lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    auto w = SplitWords(line);
    if (!w.empty()) lines.push_back(w);
  }
  return lines;
}

bool ReadFaultPlans(Context *ctx, std::string *error) {
  const std::string faults = ctx->opt.dir + "/faults/";
  for (const auto &w : PlanLines(faults + "mount_fail")) {
    std::string dev = w[0];
    if (dev.rfind("/dev/", 0) == 0) dev = dev.substr(5);
    std::string mode = w.size() > 1 ? w[1] : "corrupt";
    if (dev.empty() || w.size() > 2 || (mode != "corrupt" && mode != "missing")) {
      *error = "faults/mount_fail: expected 'DEVICE [corrupt|missing]', got '" + w[0] + "...'";
      return false;
    }
    ctx->mount_faults[dev] = {mode};
  }
  auto known_volume = [&](const std::string &plan, const std::string &mountpoint) {
    for (const auto &v : ctx->appliance.volumes) {
      if (v.mountpoint == mountpoint) return true;
    }
    *error = "faults/" + plan + " names an unknown volume " + mountpoint;
    return false;
  };
  for (const auto &w : PlanLines(faults + "volume_full")) {
    uint64_t free_bytes = 0;
    if (w.size() != 2 || !ParseSize(w[1], &free_bytes)) {
      *error = "faults/volume_full: expected 'MOUNTPOINT FREE_SIZE', got '" + w[0] + "...'";
      return false;
    }
    if (!known_volume("volume_full", w[0])) return false;
    ctx->fill_faults[w[0]] = free_bytes;
  }
  for (const auto &w : PlanLines(faults + "volume_state")) {
    if (w.size() < 2 || w.size() > 3) {
      *error = "faults/volume_state: expected 'MOUNTPOINT STATUS [TASK]', got '" + w[0] + "...'";
      return false;
    }
    if (!known_volume("volume_state", w[0])) return false;
    ctx->volume_states[w[0]] = {w[1], w.size() > 2 ? w[2] : "none"};
  }
  for (const auto &w : PlanLines(faults + "volume_readonly")) {
    if (w.size() != 1) {
      *error = "faults/volume_readonly: expected 'MOUNTPOINT', got '" + w[0] + "...'";
      return false;
    }
    if (!known_volume("volume_readonly", w[0])) return false;
    ctx->readonly_volumes[w[0]] = true;
  }
  return true;
}

// Attaches every disk and lists the nodes to make, applying the mount-failure plan.
bool AttachDisks(Context *ctx, std::string *error) {
  UniqueFd control(open(LoopControlPath().c_str(), O_RDWR | O_CLOEXEC));
  if (!control) {
    *error = Format("this host has no loop devices (%s: %s)", LoopControlPath().c_str(), strerror(errno));
    return false;
  }
  std::map<std::string, uint64_t> sizes;  // node name -> bytes
  // A partition is its own loop device over the same image, limited to the partition's sectors: the
  // kernel may lack the partition-table parsers, and this keeps node numbers independent of them.
  auto attach = [&](const std::string &name, const std::string &image, uint64_t offset, uint64_t size) {
    UniqueFd fd;
    if (!AttachLoop(control.get(), image, offset, size, false, &fd, error)) return false;
    struct stat st;
    uint64_t bytes = 0;
    if (fstat(fd.get(), &st) != 0 || ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
      *error = "cannot examine the loop device of " + name;
      return false;
    }
    ctx->nodes.push_back({name, st.st_rdev});
    sizes[name] = bytes;
    ctx->loops.push_back(std::move(fd));
    return true;
  };
  for (const auto &disk : ctx->appliance.disks) {
    std::string image = ctx->opt.dir + "/disks/" + disk.image;
    if (!attach(disk.name, image, 0, 0)) return false;
    for (const auto &p : disk.parts) {
      if (!attach(disk.name + std::to_string(p.number), image, p.start * 512, p.sectors * 512)) return false;
    }
  }
  for (const auto &al : ctx->appliance.aliases) {
    for (const auto &node : std::vector<Node>(ctx->nodes)) {
      if (node.name == al.target) ctx->nodes.push_back({al.name, node.dev});
    }
  }
  for (const auto &[name, fault] : ctx->mount_faults) {
    size_t i = 0;
    while (i < ctx->nodes.size() && ctx->nodes[i].name != name) ++i;
    if (i == ctx->nodes.size()) {
      *error = "faults/mount_fail names an unknown device /dev/" + name;
      return false;
    }
    if (fault.mode == "missing") {
      ctx->nodes.erase(ctx->nodes.begin() + static_cast<long>(i));
      continue;
    }
    // A device of the same size that holds only zeros: opening it works, mounting it does not.
    std::string blank = ctx->opt.dir + "/.blank-" + name + ".img";
    if (!WriteFile(blank, "") || truncate(blank.c_str(), static_cast<off_t>(sizes[name])) != 0) {
      *error = "cannot create " + blank;
      return false;
    }
    UniqueFd fd;
    bool ok = AttachLoop(control.get(), blank, 0, 0, false, &fd, error);
    unlink(blank.c_str());
    if (!ok) return false;
    struct stat st;
    fstat(fd.get(), &st);
    ctx->nodes[i].dev = st.st_rdev;
    ctx->loops.push_back(std::move(fd));
  }
  return true;
}

// Last close of each loop device: the kernel detaches it (autoclear). Each detach waits for the block
// layer to quiesce, so they run side by side.
void DetachAll(std::vector<UniqueFd> *loops) {
  std::vector<std::thread> closers;
  for (auto &fd : *loops) closers.emplace_back([&fd] { fd.reset(); });
  for (auto &t : closers) t.join();
  loops->clear();
}

// ---- inside the new namespaces (pid 1) ----

[[noreturn]] void SetupFailed(const Context &ctx, const std::string &message) {
  std::string line = message + "\n";
  if (write(ctx.status_fd, line.data(), line.size()) < 0) _exit(kExitUsage);
  _exit(kExitUsage);
}

bool Mount(const std::string &src, const std::string &target, const char *type, unsigned long flags,
           const std::string &data, std::string *error) {
  if (mount(src.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0) return true;
  *error = Format("mount %s on %s failed: %s", src.c_str(), target.c_str(), strerror(errno));
  return false;
}

bool BindReadOnly(const std::string &src, const std::string &target, std::string *error) {
  return Mount(src, target, nullptr, MS_BIND, "", error) &&
         Mount("none", target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, "", error);
}

// The kernel files: a snapshot of the real /proc/sys/kernel entries, with the model's files over them.
bool SetupKernelFiles(const Context &ctx, const std::string &kdir, std::string *error) {
  std::vector<std::pair<std::string, std::string>> files;
  if (UniqueDir d{opendir(kdir.c_str())}) {
    while (struct dirent *e = readdir(d.get())) {
      if (e->d_type != DT_REG) continue;
      std::string text;
      if (ReadFile(kdir + "/" + e->d_name, &text)) files.emplace_back(e->d_name, text);
    }
  }
  std::string random_boot_id;
  ReadFile(kdir + "/random/boot_id", &random_boot_id);
  if (!Mount("zmxsim-kernel", kdir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555,size=1m", error))
    return false;
  for (const auto &[name, text] : files) WriteFile(kdir + "/" + name, text);
  if (!random_boot_id.empty() && MkdirP(kdir + "/random")) WriteFile(kdir + "/random/boot_id", random_boot_id);
  const std::string src = ctx.opt.dir + "/kernel";
  if (UniqueDir d{opendir(src.c_str())}) {
    while (struct dirent *e = readdir(d.get())) {
      if (e->d_name[0] == '.') continue;
      std::string text;
      if (!ReadFile(src + "/" + e->d_name, &text) || !WriteFile(kdir + "/" + e->d_name, text)) {
        *error = Format("cannot install kernel file %s", e->d_name);
        return false;
      }
    }
  }
  return true;
}

bool SetupDev(const Context &ctx, const std::string &dev, std::string *error) {
  if (!Mount("zmxsim-dev", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m", error)) return false;
  struct CharNode {
    const char *name;
    unsigned maj, min;
  };
  for (const CharNode &c :
       {CharNode{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}}) {
    std::string path = dev + "/" + c.name;
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(c.maj, c.min)) != 0 || chmod(path.c_str(), 0666) != 0) {
      *error = Format("mknod %s failed: %s", path.c_str(), strerror(errno));
      return false;
    }
  }
  for (const auto &n : ctx.nodes) {
    std::string path = dev + "/" + n.name;
    if (mknod(path.c_str(), S_IFBLK | 0660, n.dev) != 0) {
      *error = Format("mknod %s failed: %s", path.c_str(), strerror(errno));
      return false;
    }
  }
  MkdirP(dev + "/pts");
  MkdirP(dev + "/shm");
  if (!Mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620", error) ||
      !Mount("shm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m", error))
    return false;
  bool ok = symlink("pts/ptmx", (dev + "/ptmx").c_str()) == 0 && symlink("/proc/self/fd", (dev + "/fd").c_str()) == 0 &&
            symlink("/proc/self/fd/0", (dev + "/stdin").c_str()) == 0 &&
            symlink("/proc/self/fd/1", (dev + "/stdout").c_str()) == 0 &&
            symlink("/proc/self/fd/2", (dev + "/stderr").c_str()) == 0;
  if (!ok) *error = Format("cannot make the /dev links: %s", strerror(errno));
  return ok;
}

// A scratch tree (/tmp, /run, /var/log): a fresh tmpfs, or with --keep-tmp a directory kept in DIR/state.
bool SetupScratch(const Context &ctx, const std::string &root, const std::string &path, const char *mode,
                  std::string *error) {
  std::string target = root + path;
  MkdirP(target);
  if (!ctx.opt.keep_tmp) {
    return Mount("zmxsim-tmp", target, "tmpfs", MS_NOSUID | MS_NODEV, std::string("size=50%,mode=") + mode, error);
  }
  std::string kept = ctx.opt.dir + "/state" + path;
  if (!MkdirP(kept) || chmod(kept.c_str(), static_cast<mode_t>(strtoul(mode, nullptr, 8))) != 0) {
    *error = "cannot create " + kept;
    return false;
  }
  return Mount(kept, target, nullptr, MS_BIND, "", error);
}

bool BindHostPath(const std::string &root, const std::string &host, std::string *error) {
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    *error = Format("--bind %s: %s", host.c_str(), strerror(errno));
    return false;
  }
  std::string target = root + host;
  if (S_ISDIR(st.st_mode)) {
    MkdirP(target);
  } else {
    MkdirP(target.substr(0, target.rfind('/')));
    if (!PathExists(target)) WriteFile(target, "");
  }
  return Mount(host, target, nullptr, MS_BIND | MS_REC, "", error);
}

// Leaves about `free_bytes` available on the volume by growing one hidden file.
bool FillVolume(const std::string &mountpoint, uint64_t free_bytes, std::string *error) {
  std::string path = mountpoint + "/.zmxsim_fill";
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    *error = Format("cannot create %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  for (int round = 0; round < 4; ++round) {
    struct statfs sf;
    struct stat st;
    if (fstatfs(fd.get(), &sf) != 0 || fstat(fd.get(), &st) != 0) break;
    uint64_t avail = static_cast<uint64_t>(sf.f_bavail) * static_cast<uint64_t>(sf.f_bsize);
    if (avail <= free_bytes + static_cast<uint64_t>(sf.f_bsize)) return true;
    uint64_t grow = avail - free_bytes;
    if (fallocate(fd.get(), 0, st.st_size, static_cast<off_t>(grow)) != 0 &&
        fallocate(fd.get(), 0, st.st_size, static_cast<off_t>(grow / 2)) != 0) {
      break;
    }
  }
  struct statfs sf;
  if (fstatfs(fd.get(), &sf) == 0 &&
      static_cast<uint64_t>(sf.f_bavail) * static_cast<uint64_t>(sf.f_bsize) <= free_bytes + (1u << 20)) {
    return true;
  }
  *error = Format("cannot fill %s down to %llu bytes free", mountpoint.c_str(), (unsigned long long)free_bytes);
  return false;
}

// No cache flushes: on a loop device each one is an fsync of the image file on the host, which would
// dominate a run's cost, and the images need not survive a host crash. With --cache-disks the flushes
// are what the recording is about (the recorder does not sync the images). No background zeroing of
// the inode tables that `create` left lazy.
constexpr const char kVolumeOptions[] = "barrier=0,noinit_itable";
constexpr const char kCachedVolumeOptions[] = "noinit_itable";

// After chroot: the volumes, their table, the fault plans that act on them.
bool SetupVolumes(const Context &ctx, std::string *error) {
  std::string table;
  for (const auto &v : ctx.appliance.volumes) {
    std::string status = "normal", task = "none";
    if (auto st = ctx.volume_states.find(v.mountpoint); st != ctx.volume_states.end()) {
      status = st->second.first;
      task = st->second.second;
    }
    table += v.device + " " + v.mountpoint + " " + status + " " + task + " " + v.location + " " + v.container + "\n";
    MkdirP(v.mountpoint);
    std::string node = v.device.substr(v.device.rfind('/') + 1);
    bool faulted = ctx.mount_faults.count(node) > 0;
    const char *options = ctx.opt.cache_disks ? kCachedVolumeOptions : kVolumeOptions;
    if (mount(v.device.c_str(), v.mountpoint.c_str(), "ext4", 0, options) != 0) {
      if (faulted) continue;  // the plan asked for this volume to be unmountable
      *error = Format("mount %s on %s failed: %s", v.device.c_str(), v.mountpoint.c_str(), strerror(errno));
      return false;
    }
    auto fill = ctx.fill_faults.find(v.mountpoint);
    if (fill != ctx.fill_faults.end()) {
      if (!FillVolume(v.mountpoint, fill->second, error)) return false;
    } else {
      unlink((v.mountpoint + "/.zmxsim_fill").c_str());  // left by an earlier run's plan
    }
    if (ctx.readonly_volumes.count(v.mountpoint) &&
        mount(nullptr, v.mountpoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options) != 0) {
      *error = Format("cannot make %s read-only: %s", v.mountpoint.c_str(), strerror(errno));
      return false;
    }
  }
  if (!MkdirP("/run/zarnstorage") || !WriteFile("/run/zarnstorage/volumetab", table)) {
    *error = "cannot write /run/zarnstorage/volumetab";
    return false;
  }
  return true;
}

int OpenSyslogSocket(std::string *error) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      chmod("/dev/log", 0666) != 0) {
    *error = Format("cannot serve /dev/log: %s", strerror(errno));
    return -1;
  }
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

// One message per line; line breaks inside a message become spaces, trailing ones are dropped.
void LogDatagrams(int sock, int out) {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(sock, buf, sizeof buf - 1, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) --n;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n' || buf[i] == '\0') buf[i] = ' ';
    }
    buf[n++] = '\n';
    if (write(out, buf, static_cast<size_t>(n)) < 0) return;
  }
}

int StatusCode(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 1;
}

[[noreturn]] void Init(Context &ctx) {
  ctx.loops.clear();  // the launcher holds them; our copies must not keep the disks busy
  std::string error;
  const std::string &dir = ctx.opt.dir;
  const std::string root = dir + "/root";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) SetupFailed(ctx, "cannot make mounts private");
  std::string overlay = "lowerdir=/,upperdir=" + dir + "/upper,workdir=" + dir + "/work";
  if (!Mount("zmxsim-root", root, "overlay", 0, overlay, &error)) SetupFailed(ctx, error);
  if (!Mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "", &error) ||
      !SetupKernelFiles(ctx, root + "/proc/sys/kernel", &error) || !SetupDev(ctx, root + "/dev", &error) ||
      !BindReadOnly("/sys", root + "/sys", &error) || !SetupScratch(ctx, root, "/tmp", "1777", &error) ||
      !SetupScratch(ctx, root, "/run", "0755", &error) || !SetupScratch(ctx, root, "/var/log", "0755", &error)) {
    SetupFailed(ctx, error);
  }
  MkdirP(root + "/.zmxsim/faults");
  MkdirP(root + "/.zmxsim/records");
  if (!BindReadOnly(dir + "/faults", root + "/.zmxsim/faults", &error) ||
      !Mount(dir + "/records", root + "/.zmxsim/records", nullptr, MS_BIND, "", &error)) {
    SetupFailed(ctx, error);
  }
  for (const auto &b : ctx.opt.binds) {
    if (!BindHostPath(root, b, &error)) SetupFailed(ctx, error);
  }
  // The cluster peer lives in the run's own network namespace, reached at its replication address.
  const std::string peer_address = PeerAddress(dir);
  if (!PeerNetworkSetup(peer_address, &error) || !PeerRsyncPrepare(root, &error)) SetupFailed(ctx, error);
  UniqueFd syslog_out(open((dir + "/syslog.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!syslog_out) SetupFailed(ctx, "cannot open " + dir + "/syslog.log");
  const bool tracing =
      ctx.opt.count_actions || ctx.opt.cut_at > 0 || ctx.opt.fail.first > 0 || ctx.opt.fail_call.kinds != 0;
  UniqueFd actions_log, failed_log, calls_log;
  std::set<std::pair<dev_t, ino_t>> own_streams;
  if (tracing) {
    actions_log.reset(open((dir + "/records/actions.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!actions_log) SetupFailed(ctx, "cannot open " + dir + "/records/actions.log");
    failed_log.reset(open((dir + "/records/failed_actions.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!failed_log) SetupFailed(ctx, "cannot open " + dir + "/records/failed_actions.log");
    if (ctx.opt.fail_call.kinds != 0) {
      calls_log.reset(open((dir + "/records/calls.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!calls_log) SetupFailed(ctx, "cannot open " + dir + "/records/calls.log");
    }
    for (int fd : {0, 1, 2}) {
      struct stat st;
      if (fstat(fd, &st) == 0) own_streams.insert({st.st_dev, st.st_ino});
    }
  }
  ActionTracer tracer({ctx.opt.cut_at, ctx.opt.fail, ctx.opt.fail_call}, actions_log.get(), calls_log.get(),
                      failed_log.get(), own_streams);
  ActionMarks marks;
  RootJournalWriter root_journal;
  if (tracing && ctx.opt.cache_disks) {
    if (!marks.Open(dir + "/records/marks.log", ctx.opt.settle_actions, &error) ||
        !root_journal.Open(dir + "/upper", dir + "/records", &error)) {
      SetupFailed(ctx, error);
    }
    tracer.OnAction([&marks, &root_journal](long n, const std::vector<std::string> &paths) {
      root_journal.Before(n, paths);
      marks.Mark(n);
    });
    tracer.OnPathCall(kRootJournalCalls, [&root_journal](long n, const std::vector<std::string> &paths) {
      root_journal.Before(n, paths);
    });
  }
  const unsigned traced_calls = ctx.opt.fail_call.kinds | (tracing && ctx.opt.cache_disks ? kRootJournalCalls : 0u);
  // Device daemons of the appliance (flash, BIOS device, power controller): inside the mount namespace,
  // before the chroot, since the daemon works on DIR/flash and DIR/records of the host's root.
  if (!DevicesStart(SelfDir() + "/zmxsim-devd", dir, root, &ctx.devices, &error)) SetupFailed(ctx, error);
  unsetenv("ZMXSIM_RECORD_FLASH");  // for the flash daemon only
  if (!RunClockSetup(ctx.opt.clock, root, &error)) SetupFailed(ctx, error);
  if (chroot(root.c_str()) != 0 || chdir("/") != 0) SetupFailed(ctx, Format("chroot failed: %s", strerror(errno)));
  if (!SetupVolumes(ctx, &error)) SetupFailed(ctx, error);
  if (!peer_address.empty() && PeerRsyncServe(peer_address, &error) < 0) SetupFailed(ctx, error);
  UniqueFd log_sock(OpenSyslogSocket(&error));
  if (!log_sock) SetupFailed(ctx, error);

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  UniqueFd sigfd(signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigfd) SetupFailed(ctx, "signalfd failed");

  pid_t cmd = fork();
  if (cmd < 0) SetupFailed(ctx, Format("fork failed: %s", strerror(errno)));
  if (cmd == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(ctx.opt.cwd.c_str()) != 0) {
      fprintf(stderr, "zmxsim: cannot enter %s inside the appliance: %s\n", ctx.opt.cwd.c_str(), strerror(errno));
      _exit(kExitUsage);
    }
    if (!Syscall405FilterInstall(ctx.syscall405, ctx.devices)) {
      fprintf(stderr, "zmxsim: cannot install the filter of system call 405: %s\n", strerror(errno));
      _exit(kExitUsage);
    }
    if (ctx.opt.fast_time && !FastTimeInstall()) {
      fprintf(stderr, "zmxsim: cannot install the filter of --fast-time: %s\n", strerror(errno));
      _exit(kExitUsage);
    }
    if (tracing && !ActionTraceChildInstall(traced_calls)) {
      fprintf(stderr, "zmxsim: cannot install the action tracer: %s\n", strerror(errno));
      _exit(kExitUsage);
    }
    if (tracing) {
      // A sanitizer build's leak checker attaches to the program's threads with ptrace at exit, which a
      // traced program refuses: it would end every such program with a fatal error instead of its status.
      const char *asan = getenv("ASAN_OPTIONS");
      std::string options = asan && *asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
      setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    RunClockApply(ctx.opt.clock);
    std::vector<char *> args;
    for (auto &a : ctx.opt.command) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    int err = errno;
    fprintf(stderr, "zmxsim: %s: %s\n", args[0], strerror(err));
    _exit(err == ENOENT ? 127 : 126);
  }
  if (tracing && !tracer.Attach(cmd, &error)) {
    kill(cmd, SIGKILL);
    SetupFailed(ctx, error);
  }
  if (write(ctx.status_fd, "K", 1) != 1) _exit(kExitUsage);
  close(ctx.status_fd);

  for (;;) {
    struct pollfd fds[2] = {{log_sock.get(), POLLIN, 0}, {sigfd.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) _exit(1);
    if (fds[0].revents & POLLIN) LogDatagrams(log_sock.get(), syslog_out.get());
    if (fds[1].revents & POLLIN) {
      struct signalfd_siginfo si;
      while (read(sigfd.get(), &si, sizeof si) > 0) {
      }
      int wstatus = 0;
      pid_t pid;
      while ((pid = waitpid(-1, &wstatus, WNOHANG | __WALL)) > 0) {
        if (tracing && tracer.Handle(pid, wstatus)) continue;
        DeviceDaemonReaped(&ctx.devices, pid, wstatus);
        if (pid == cmd) {
          if (tracer.cut()) {
            fprintf(stderr, "zmxsim: power cut at action %s\n", tracer.cut_line().c_str());
          } else if (ctx.opt.cut_at > 0) {
            fprintf(stderr, "zmxsim: the command ended after %ld actions, before the cut at %ld\n", tracer.count(),
                    ctx.opt.cut_at);
          } else if (ctx.opt.fail.first > 0) {
            fprintf(stderr, "zmxsim: %s\n", tracer.FailureSummary().c_str());
          } else if (tracing) {
            fprintf(stderr, "zmxsim: %ld writing actions\n", tracer.count());
          }
          if (ctx.opt.fail_call.first > 0) fprintf(stderr, "zmxsim: %s\n", tracer.CallFailureSummary().c_str());
          LogDatagrams(log_sock.get(), syslog_out.get());
          if (!DevicesStop(&ctx.devices, &error)) Error("run: %s", error.c_str());
          _exit(StatusCode(wstatus));
        }
      }
    }
  }
}

}  // namespace

int CmdRun(int argc, char **argv) {
  // From here on a signal to the launcher ends the run through the tear-down below, never half-way.
  sigset_t handled, old;
  sigemptyset(&handled);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&handled, s);
  sigprocmask(SIG_BLOCK, &handled, &old);
  Context ctx;
  if (int rc = ParseOptions(argc, argv, &ctx.opt); rc != 0) return rc;
  char real[4096];
  struct stat st;
  if (stat(ctx.opt.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !realpath(ctx.opt.dir.c_str(), real)) {
    Error("run: %s is not a directory", ctx.opt.dir.c_str());
    return kExitUsage;
  }
  ctx.opt.dir = real;
  std::string error;
  if (!LoadAppliance(ctx.opt.dir, &ctx.appliance, &error)) {
    Error("run: %s", error.c_str());
    return kExitUsage;
  }
  for (const char *sub : {"upper", "work", "root", "faults", "records", "kernel", "disks"}) {
    if (!IsDir(ctx.opt.dir + "/" + sub)) {
      Error("run: %s/%s is missing", ctx.opt.dir.c_str(), sub);
      return kExitUsage;
    }
  }
  if (geteuid() != 0) {
    Error("run: must run as root");
    return kExitUsage;
  }
  // One run per appliance at a time: they would share the overlay's work directory.
  UniqueFd lock(open((ctx.opt.dir + "/appliance.conf").c_str(), O_RDONLY | O_CLOEXEC));
  if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    Error("run: %s is in use by another run", ctx.opt.dir.c_str());
    return kExitUsage;
  }
  if (!ReadFaultPlans(&ctx, &error) || !Syscall405FilterLoad(ctx.opt.dir, &ctx.syscall405, &error)) {
    Error("run: %s", error.c_str());
    return kExitUsage;
  }
  InstallStandins(ctx.opt.dir);
  if (ctx.opt.cache_disks &&
      !DiskRecorderStart(SelfDir() + "/zmxsim-diskd", ctx.opt.dir, &ctx.disk_recorder, &error)) {
    Error("run: %s", error.c_str());
    return kExitUsage;
  }
  if (!AttachDisks(&ctx, &error)) {
    DetachAll(&ctx.loops);
    std::string ignored;
    DiskRecorderStop(&ctx.disk_recorder, &ignored);
    Error("run: %s", error.c_str());
    return kExitUsage;
  }

  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    Error("run: pipe failed");
    return kExitUsage;
  }
  fflush(nullptr);
  // The next child is pid 1 of a new PID namespace; it makes its own mount and IPC namespaces. Using
  // fork() rather than a raw clone keeps the C library's view of the child's ids right.
  UniqueFd own_pid_ns(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
  if (!own_pid_ns || unshare(CLONE_NEWPID) != 0) {
    Error("run: cannot create the appliance's namespaces: %s", strerror(errno));
    return kExitUsage;
  }
  pid_t child = fork();
  // Later children of the launcher (the sanitizers' helpers, say) belong to the host's namespace again.
  if (child != 0) setns(own_pid_ns.get(), CLONE_NEWPID);
  if (child < 0) {
    Error("run: fork failed: %s", strerror(errno));
    return kExitUsage;
  }
  if (child == 0) {
    close(status_pipe[0]);
    ctx.status_fd = status_pipe[1];
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET) != 0) {
      SetupFailed(ctx, Format("cannot create the appliance's namespaces: %s", strerror(errno)));
    }
    Init(ctx);
  }
  close(status_pipe[1]);
  std::string setup;
  char buf[1024];
  for (;;) {
    ssize_t n = read(status_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    setup.append(buf, static_cast<size_t>(n));
    if (setup == "K") break;
  }
  close(status_pipe[0]);
  bool setup_ok = setup == "K";
  if (!setup_ok) kill(child, SIGKILL);

  int result = kExitUsage;
  int killed_by = 0;
  for (;;) {
    int wstatus = 0;
    pid_t r = waitpid(child, &wstatus, WNOHANG);
    if (r == child) {
      result = killed_by ? 128 + killed_by : StatusCode(wstatus);
      break;
    }
    siginfo_t si;
    int sig = sigwaitinfo(&handled, &si);
    if (sig > 0 && sig != SIGCHLD && !killed_by) {
      killed_by = sig;
      kill(child, SIGKILL);
    }
  }
  DetachAll(&ctx.loops);
  if (!DiskRecorderStop(&ctx.disk_recorder, &error)) {
    Error("run: %s", error.c_str());
    if (result == 0) result = kExitUsage;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (!setup_ok) {
    while (!setup.empty() && setup.back() == '\n') setup.pop_back();
    Error("run: %s", setup.empty() ? "the appliance did not start" : setup.c_str());
    return kExitUsage;
  }
  return result;
}

}  // namespace zmxsim
