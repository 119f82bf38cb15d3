// zmxsim-devd: the appliance's flash, BIOS device and power-controller port.
//   zmxsim-devd create DIR [--flash-size S] [--erase-size S] [--flash-part NAME=SIZE[@START]]...
//                          [--flash-image NAME=FILE]... [--lock-at-boot]
//   zmxsim-devd check DIR          validate DIR/flash and the fault plans
//   zmxsim-devd show DIR           print the FIS directory
//   zmxsim-devd serve DIR MOUNTPOINT [--ready-fd N] [--no-tty]
#define FUSE_USE_VERSION 35

#include <fcntl.h>
#include <fuse.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/raii.h"
#include "devices.h"
#include "flash_model.h"

namespace {

using namespace zmxsim;

constexpr const char kProg[] = "zmxsim-devd";

int Usage() {
  std::fprintf(stderr,
               "usage: %s create DIR [--flash-size SIZE] [--erase-size SIZE] [--flash-part NAME=SIZE[@START]]...\n"
               "                        [--flash-image NAME=FILE]... [--lock-at-boot]\n"
               "       %s check DIR\n"
               "       %s show DIR\n"
               "       %s serve DIR MOUNTPOINT [--ready-fd N] [--no-tty]\n",
               kProg, kProg, kProg, kProg);
  return 2;
}

int Fail(const std::string &msg) {
  std::fprintf(stderr, "%s: %s\n", kProg, msg.c_str());
  return 2;
}

// ---- FUSE file system: one flat directory of device files ----

Devices *Dev() { return static_cast<Devices *>(fuse_get_context()->private_data); }

int DevOf(const char *path) { return path[0] == '/' ? Dev()->Find(path + 1) : -1; }

// The handle carries the device and whether it was opened for writing, which the MTD requests check.
std::uint64_t Handle(int dev, int flags) {
  return static_cast<std::uint64_t>(dev) << 1 | ((flags & O_ACCMODE) != O_RDONLY ? 1 : 0);
}

void *OpInit(fuse_conn_info *, fuse_config *cfg) {
  // Every request must reach the daemon: an erase or a geometry change is invisible to the page cache.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

int OpGetattr(const char *path, struct stat *st, fuse_file_info *) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  int dev = DevOf(path);
  if (dev < 0) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(Dev()->Size(dev));
  return 0;
}

int OpReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  for (const auto &name : Dev()->Names()) fill(buf, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int OpOpen(const char *path, fuse_file_info *fi) {
  int dev = DevOf(path);
  if (dev < 0) return -ENOENT;
  fi->fh = Handle(dev, fi->flags);
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int OpRead(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  if (off < 0) return -EINVAL;
  return static_cast<int>(
      Dev()->Read(static_cast<int>(fi->fh >> 1), static_cast<std::uint64_t>(off), reinterpret_cast<std::uint8_t *>(buf), size));
}

int OpWrite(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  if (off < 0) return -EINVAL;
  return static_cast<int>(Dev()->Write(static_cast<int>(fi->fh >> 1), static_cast<std::uint64_t>(off),
                                       reinterpret_cast<const std::uint8_t *>(buf), size));
}

// Like a character device, a partition keeps its size when opened with O_TRUNC (as dd of= does).
int OpTruncate(const char *path, off_t, fuse_file_info *) { return DevOf(path) < 0 ? -ENOENT : 0; }
int OpUtimens(const char *path, const struct timespec[2], fuse_file_info *) { return DevOf(path) < 0 ? -ENOENT : 0; }
int OpFsync(const char *, int, fuse_file_info *) {
  Dev()->Sync();
  return 0;
}

int OpIoctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int flags, void *data) {
  if (flags & FUSE_IOCTL_DIR) return -ENOTTY;
  return Dev()->Ioctl(static_cast<int>(fi->fh >> 1), cmd, static_cast<std::uint8_t *>(data), (fi->fh & 1) != 0);
}

fuse_operations MakeOps() {
  fuse_operations ops{};
  ops.init = OpInit;
  ops.getattr = OpGetattr;
  ops.readdir = OpReaddir;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.truncate = OpTruncate;
  ops.utimens = OpUtimens;
  ops.fsync = OpFsync;
  ops.ioctl = OpIoctl;
  return ops;
}

// ---- /dev/ttyS1: a pseudo-terminal whose master side is copied into DIR/records/ttyS1.bin ----

struct TtyRecorder {
  UniqueFd master, slave, out, stop;
  std::string slave_path;
  pthread_t thread{};
  bool running = false;

  bool Start(const std::string &record, std::string *err) {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
      *err = std::string("pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    slave_path = name;
    // Holding the slave open keeps the master readable between the clients' opens and closes.
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    out.reset(::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    stop.reset(::eventfd(0, EFD_CLOEXEC));
    struct termios tio{};
    if (!slave || !out || !stop || ::tcgetattr(slave.get(), &tio) != 0) {
      *err = std::string("pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    // Raw, so that the record holds the bytes as the client wrote them.
    ::cfmakeraw(&tio);
    ::tcsetattr(slave.get(), TCSANOW, &tio);
    ::fcntl(master.get(), F_SETFL, O_NONBLOCK);
    running = ::pthread_create(&thread, nullptr, Run, this) == 0;
    if (!running) *err = "pseudo-terminal: cannot start its reader";
    return running;
  }

  void Drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master.get(), buf, sizeof buf)) > 0) (void)!::write(out.get(), buf, static_cast<size_t>(n));
  }

  static void *Run(void *arg) {
    auto *self = static_cast<TtyRecorder *>(arg);
    pollfd fds[2] = {{self->master.get(), POLLIN, 0}, {self->stop.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) self->Drain();
      if (fds[1].revents & POLLIN) break;
    }
    self->Drain();
    return nullptr;
  }

  void Stop() {
    if (!running) return;
    std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
    ::pthread_join(thread, nullptr);
    running = false;
  }
};

int Serve(const std::string &dir, const std::string &mountpoint, int ready_fd, bool tty) {
  Devices devices;
  std::string err;
  if (!devices.Load(dir, &err)) return Fail(err);
  TtyRecorder recorder;
  if (tty && !recorder.Start(dir + "/records/ttyS1.bin", &err)) return Fail(err);

  fuse_operations ops = MakeOps();
  // The appliance's programs run as root; no other user may reach the devices.
  const char *argv[] = {kProg, "-o", "fsname=zmxsim-devd,subtype=zmxsim,default_permissions", nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
  fuse *fs = fuse_new(&args, &ops, sizeof ops, &devices);
  if (!fs) {
    recorder.Stop();
    return Fail("cannot set up the FUSE file system");
  }
  if (fuse_mount(fs, mountpoint.c_str()) != 0) {
    fuse_destroy(fs);
    recorder.Stop();
    return Fail("cannot mount on " + mountpoint + " (is /dev/fuse there and are we root?)");
  }
  fuse_session *se = fuse_get_session(fs);
  fuse_set_signal_handlers(se);
  if (ready_fd >= 0) {
    std::string line = "ready " + (tty ? recorder.slave_path : std::string("-")) + "\n";
    (void)!::write(ready_fd, line.data(), line.size());
    ::close(ready_fd);
  }
  int rc = fuse_loop(fs);
  fuse_remove_signal_handlers(se);
  fuse_unmount(fs);
  fuse_destroy(fs);
  recorder.Stop();
  devices.Sync();
  return rc == 0 ? 0 : 1;
}

int Create(int argc, char **argv) {
  if (argc < 1) return Usage();
  std::string dir = argv[0];
  FlashCreateOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    bool has_value = i + 1 < argc;
    std::uint64_t v = 0;
    if (a == "--lock-at-boot") {
      opts.lock_at_boot = true;
    } else if (a == "--flash-size" && has_value) {
      if (!ParseSize(argv[++i], &v)) return Fail(std::string("bad flash size: ") + argv[i]);
      opts.flash_size = v;
    } else if (a == "--erase-size" && has_value) {
      if (!ParseSize(argv[++i], &v)) return Fail(std::string("bad erase size: ") + argv[i]);
      opts.erase_size = v;
    } else if (a == "--flash-part" && has_value) {
      opts.part_specs.push_back(argv[++i]);
    } else if (a == "--flash-image" && has_value) {
      opts.image_specs.push_back(argv[++i]);
    } else {
      return Fail("unknown or incomplete option: " + std::string(a));
    }
  }
  std::string err;
  if (!FlashCreate(dir, opts, &err)) return Fail(err);
  return 0;
}

int Check(const std::string &dir) {
  FlashState state;
  std::vector<FaultRule> rules;
  std::string err;
  if (!FlashLoad(dir, &state, &err) || !FaultPlanLoad(dir + "/faults/mtd", false, &rules, &err) ||
      !FaultPlanLoad(dir + "/faults/bios", true, &rules, &err))
    return Fail(err);
  return 0;
}

int Show(const std::string &dir) {
  FlashState state;
  std::string err;
  if (!FlashLoad(dir, &state, &err)) return Fail(err);
  std::printf("flash size 0x%08" PRIX64 ", erase size 0x%08" PRIX32 ", directory at 0x%08" PRIX32 "\n",
              state.conf.flash_size, state.conf.erase_size, state.conf.fis_offset);
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    const FisEntry &e = state.entries[i];
    std::printf("mtd%zu [%s]  0x%08" PRIX32 "  0x%08" PRIX32 "  0x%08" PRIX32 "\n", i, e.name.c_str(), e.flash_base,
                e.size, e.data_length);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return Usage();
  std::string_view cmd = argv[1];
  if (cmd == "create") return Create(argc - 2, argv + 2);
  if (cmd == "check" && argc == 3) return Check(argv[2]);
  if (cmd == "show" && argc == 3) return Show(argv[2]);
  if (cmd == "serve" && argc >= 4) {
    int ready_fd = -1;
    bool tty = true;
    for (int i = 4; i < argc; ++i) {
      std::string_view a = argv[i];
      std::uint64_t v = 0;
      if (a == "--no-tty") {
        tty = false;
      } else if (a == "--ready-fd" && i + 1 < argc && ParseSize(argv[i + 1], &v) && v < 1024) {
        ready_fd = static_cast<int>(v);
        ++i;
      } else {
        return Usage();
      }
    }
    return Serve(argv[2], argv[3], ready_fd, tty);
  }
  return Usage();
}
