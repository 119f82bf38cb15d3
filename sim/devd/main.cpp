// zmxsim-devd: the appliance's flash, BIOS device and power-controller port.
//   zmxsim-devd create DIR [--no-flash] [--flash-size S] [--erase-size S] [--flash-part NAME=SIZE[@START]]...
//                          [--flash-image NAME=FILE]... [--lock-at-boot] [--bios-clock TIME] [--syscall405 RESULT]
//   zmxsim-devd check DIR          validate DIR/flash and the fault plans
//   zmxsim-devd show DIR           print the FIS directory
//   zmxsim-devd serve DIR MOUNTPOINT [--ready-fd N] [--notify-fd N] [--ptmx PATH] [--no-tty]
#define FUSE_USE_VERSION 35

#include <fcntl.h>
#include <fuse.h>
#include <poll.h>
#include <pthread.h>
#include <linux/seccomp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/raii.h"
#include "devices.h"
#include "flash_model.h"
#include "tty_line.h"

namespace {

using namespace zmxsim;

constexpr const char kProg[] = "zmxsim-devd";

// Usage returns 2, the same code as Fail, so the exit code does not separate bad syntax from other
// failures.
int Usage() {
  std::fprintf(stderr,
               "usage: %s create DIR [--no-flash] [--flash-size SIZE] [--erase-size SIZE] [--flash-part NAME=SIZE[@START]]...\n"
               "                        [--flash-image NAME=FILE]... [--lock-at-boot] [--bios-clock TIME] [--syscall405 RESULT]\n"
               "       %s check DIR\n"
               "       %s show DIR\n"
               "       %s serve DIR MOUNTPOINT [--ready-fd N] [--notify-fd N] [--ptmx PATH] [--no-tty]\n",
               kProg, kProg, kProg, kProg);
  return 2;
}

int Fail(const std::string &msg) {
  std::fprintf(stderr, "%s: %s\n", kProg, msg.c_str());
  return 2;
}

// ---- FUSE file system: one flat directory of device files ----

Devices *Dev() { return static_cast<Devices *>(fuse_get_context()->private_data); }

// Strips the leading slash and looks the name up in Devices; a path without one gives -1, which
// callers turn into ENOENT.
int DevOf(const char *path) { return path[0] == '/' ? Dev()->Find(path + 1) : -1; }

// The handle carries the device and whether it was opened for writing, which the MTD requests check.
std::uint64_t Handle(int dev, int flags) {
  // Example: device 3 opened O_RDWR gives (3 << 1) | 1 = 7, and O_RDONLY gives 6. Readers recover
  // the device with fh >> 1 and the write bit with fh & 1.
  return static_cast<std::uint64_t>(dev) << 1 | ((flags & O_ACCMODE) != O_RDONLY ? 1 : 0);
}

void *OpInit(fuse_conn_info *, fuse_config *cfg) {
  // Every request must reach the daemon: an erase or a geometry change is invisible to the page cache.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  // Returning private_data keeps fuse_get_context()->private_data pointing at the Devices passed
  // to fuse_new, which Dev() relies on.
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
  // The size is asked of Devices on every call; with attr_timeout 0 the kernel never reuses an old
  // one.
  st->st_size = static_cast<off_t>(Dev()->Size(dev));
  return 0;
}

// The offset is ignored and all entries are filled in one pass.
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
  // direct_io on the handle passes each read and write through with its own offset and size.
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
// Accepted and ignored, so tools that set times on the file do not fail.
int OpUtimens(const char *path, const struct timespec[2], fuse_file_info *) { return DevOf(path) < 0 ? -ENOENT : 0; }
// Sync takes no device, so an fsync on any file flushes them all.
int OpFsync(const char *, int, fuse_file_info *) {
  Dev()->Sync();
  return 0;
}

int OpIoctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int flags, void *data) {
  // Ioctls on the directory are refused; file ioctls go to Devices with the device index and the
  // write bit from the handle.
  if (flags & FUSE_IOCTL_DIR) return -ENOTTY;
  return Dev()->Ioctl(static_cast<int>(fi->fh >> 1), cmd, static_cast<std::uint8_t *>(data), (fi->fh & 1) != 0);
}

// Operations left null get ENOSYS from libfuse, so files can be neither created nor removed.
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

// ---- A helper thread that polls its descriptors until Stop() signals its eventfd ----

struct StoppableThread {
  // Writing any nonzero count to this eventfd makes it readable, which wakes the thread's poll.
  UniqueFd stop;
  pthread_t thread{};
  bool running = false;

  // Must succeed before Launch, because each thread's Run polls this descriptor.
  bool OpenStop() {
    stop.reset(::eventfd(0, EFD_CLOEXEC));
    return static_cast<bool>(stop);
  }
  bool Launch(void *(*run)(void *), void *self) {
    // running is set only on success, so Stop is a no-op for a thread that never started.
    running = ::pthread_create(&thread, nullptr, run, self) == 0;
    return running;
  }
  void Stop() {
    if (!running) return;
    std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
    ::pthread_join(thread, nullptr);
    // Stop blocks until the thread returns; resetting running makes a second call harmless.
    running = false;
  }
};

// ---- /dev/ttyS1: a pseudo-terminal whose master side is copied into DIR/records/ttyS1.bin, and each
// byte with the line settings in force when it arrived into DIR/records/ttyS1.log ----

struct TtyRecorder : StoppableThread {
  // The thread reads master, slave is only held open, out receives the raw bytes and lines
  // receives the per-byte log.
  UniqueFd master, slave, out, lines;
  std::string slave_path;

  // ptmx: the multiplexer of the devpts instance that the terminal belongs to ("/dev/pts/ptmx").
  bool Start(const std::string &ptmx, const std::string &record, const std::string &line_record, std::string *err) {
    // Opening ptmx creates a new terminal pair, and TIOCSPTLCK with 0 unlocks its slave. The
    // number from TIOCGPTN only appears in an error message.
    master.reset(::open(ptmx.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    int unlock = 0, number = -1;
    if (!master || ::ioctl(master.get(), TIOCSPTLCK, &unlock) != 0 || ::ioctl(master.get(), TIOCGPTN, &number) != 0) {
      *err = "pseudo-terminal " + ptmx + ": " + std::strerror(errno);
      return false;
    }
    // Holding the slave open keeps the master readable between the clients' opens and closes.
    slave.reset(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    char path[4096];
    // The /proc/self/fd link gives the slave's path as the daemon sees it. That path goes back in
    // the ready line, and the launcher binds it onto ttyS1. readlink does not terminate the
    // string, so len is used directly.
    ssize_t len = slave ? ::readlink(("/proc/self/fd/" + std::to_string(slave.get())).c_str(), path, sizeof path - 1) : -1;
    if (len <= 0) {
      *err = "pseudo-terminal " + std::to_string(number) + ": " + std::strerror(errno);
      return false;
    }
    slave_path.assign(path, static_cast<std::size_t>(len));
    out.reset(::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    lines.reset(::open(line_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    struct termios tio{};
    if (!slave || !out || !lines || !OpenStop() || ::tcgetattr(slave.get(), &tio) != 0) {
      *err = std::string("pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    // Raw output, so that the record holds the bytes as the client wrote them.
    TtyInitialSettings(&tio);
    ::tcsetattr(slave.get(), TCSANOW, &tio);
    ::fcntl(master.get(), F_SETFL, O_NONBLOCK);
    if (!Launch(Run, this)) *err = "pseudo-terminal: cannot start its reader";
    return running;
  }

  // Each chunk goes to out unchanged. Then each byte gets its own log line; for example, byte 0x41
  // under settings S gives "41 S". Settings are sampled once per read, so all bytes of one chunk
  // share them.
  void Drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master.get(), buf, sizeof buf)) > 0) {
      (void)!::write(out.get(), buf, static_cast<size_t>(n));
      // The master side reports the terminal's settings; they are read as soon as the bytes arrive.
      struct termios tio{};
      std::string settings = ::tcgetattr(master.get(), &tio) == 0 ? TtyLineSettings(tio) : "unknown";
      std::string text;
      for (ssize_t i = 0; i < n; ++i) {
        char hex[4];
        // Two hex digits plus the terminating null fill the four bytes.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(buf[i]));
        text += std::string(hex) + " " + settings + "\n";
      }
      (void)!::write(lines.get(), text.data(), text.size());
    }
  }

  // The thread drains whenever master is readable and exits on the stop event or a poll error
  // other than EINTR. The final Drain collects bytes that arrived before stopping.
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

};

// ---- System call 405: the command's filter hands each call to us; we answer from the plan and record it ----

struct SyscallSupervisor : StoppableThread {
  // sock is the launcher's notify socket. listeners holds the seccomp listener descriptors
  // received on it, one per Syscall405FilterInstall.
  UniqueFd sock, out;
  std::vector<Syscall405Rule> rules;
  std::vector<int> listeners;

  bool Start(int notify_fd, const std::string &dir, std::string *err) {
    // The socket arrives on a dup2 copy without close-on-exec, so the flag is set here.
    sock.reset(notify_fd);
    ::fcntl(notify_fd, F_SETFD, FD_CLOEXEC);
    // The plan is read from the same file the launcher compiles into its own filter, so both
    // answer alike.
    if (!Syscall405PlanLoad(dir + "/faults/syscall405", &rules, err)) return false;
    std::string record = dir + "/records/syscall405.log";
    out.reset(::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out || !OpenStop()) {
      *err = record + ": " + std::strerror(errno);
      return false;
    }
    if (!Launch(Run, this)) *err = "cannot start the system-call supervisor";
    return running;
  }

  // Non-blocking, so a spurious wake-up returns at once. A message without an SCM_RIGHTS
  // descriptor is read and dropped, and MSG_CMSG_CLOEXEC marks the received descriptor
  // close-on-exec.
  void Receive() {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(sock.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) <= 0) return;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      listeners.push_back(fd);
    }
  }

  // Answers one pending call; false when the listener has no more processes behind it.
  bool Answer(int listener) {
    seccomp_notif_sizes sizes{};
    // Buffers are sized to the larger of the kernel's and the header's struct sizes. The vectors
    // start zeroed, so the response's flags and val are 0 unless set below.
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return false;
    std::vector<std::uint8_t> req_buf(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<std::uint8_t> resp_buf(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto *req = reinterpret_cast<seccomp_notif *>(req_buf.data());
    auto *resp = reinterpret_cast<seccomp_notif_resp *>(resp_buf.data());
    // EINTR and ENOENT, when the caller went away before receipt, keep the listener; any other
    // error drops it.
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) return errno == EINTR || errno == ENOENT;
    std::uint64_t arg = req->data.args[0];
    int result = Syscall405Answer(rules, arg);
    resp->id = req->id;
    // CONTINUE lets the kernel run the real call. Otherwise error holds the negated result: 0
    // makes the call return 0, and ENOENT makes it fail with errno ENOENT.
    if (result == kSyscallKernel) {
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      resp->error = -result;
    }
    // The send fails when the waiting caller has gone; the call is still logged, marked "(caller
    // gone)".
    bool sent = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp) == 0;
    std::string line = "405 arg=" + std::to_string(arg) + " -> " +
                       (result == kSyscallKernel ? "kernel" : result == 0 ? "ok" : ErrnoName(result)) +
                       (sent ? "" : " (caller gone)") + "\n";
    (void)!::write(out.get(), line.data(), line.size());
    return true;
  }

  static void *Run(void *arg) {
    auto *self = static_cast<SyscallSupervisor *>(arg);
    while (true) {
      // The poll list is rebuilt each pass because listeners change. Index 0 is stop, 1 is the
      // notify socket and 2 onward are listeners. A stop request ends the loop before any pending
      // call is answered.
      std::vector<pollfd> fds = {{self->stop.get(), POLLIN, 0}, {self->sock.get(), POLLIN, 0}};
      for (int l : self->listeners) fds.push_back({l, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) break;
      if (fds[1].revents & POLLIN) self->Receive();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        bool keep = true;
        if (fds[i].revents & POLLIN) keep = self->Answer(fds[i].fd);
        // A hang-up means no process remains behind that listener's filter; it is closed and
        // removed from the list, while this pass keeps iterating its own copy.
        if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) || !keep) {
          ::close(fds[i].fd);
          std::erase(self->listeners, fds[i].fd);
        }
      }
    }
    for (int l : self->listeners) ::close(l);
    self->listeners.clear();
    return nullptr;
  }

};

// Defaults: terminal recording on with /dev/ptmx, and no ready or notify descriptor.
struct ServeOptions {
  std::string dir, mountpoint;
  std::string ptmx = "/dev/ptmx";
  int ready_fd = -1;
  int notify_fd = -1;
  bool tty = true;
};

// Start-up failures go to the ready descriptor when there is one, so the launcher reports them once.
int ServeFail(const ServeOptions &o, const std::string &msg) {
  // Without a ready descriptor, the message goes to stderr instead.
  if (o.ready_fd < 0) return Fail(msg);
  std::string line = "error " + msg + "\n";
  (void)!::write(o.ready_fd, line.data(), line.size());
  return 2;
}

// Start order is devices, recorder, supervisor, FUSE setup and mount, and each failure stops the
// threads already started. "ready" is written only after the mount succeeds, because the launcher
// lists the mountpoint as soon as it reads that line.
int Serve(const ServeOptions &o) {
  Devices devices;
  std::string err;
  if (!devices.Load(o.dir, &err)) return ServeFail(o, err);
  TtyRecorder recorder;
  if (o.tty && !recorder.Start(o.ptmx, o.dir + "/records/ttyS1.bin", o.dir + "/records/ttyS1.log", &err)) return ServeFail(o, err);
  SyscallSupervisor supervisor;
  if (o.notify_fd >= 0 && !supervisor.Start(o.notify_fd, o.dir, &err)) {
    recorder.Stop();
    return ServeFail(o, err);
  }

  fuse_operations ops = MakeOps();
  // The appliance's programs run as root; no other user may reach the devices.
  const char *argv[] = {kProg, "-o", "fsname=zmxsim-devd,subtype=zmxsim,default_permissions", nullptr};
  // The count 3 matches the three non-null entries of argv.
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
  fuse *fs = fuse_new(&args, &ops, sizeof ops, &devices);
  fuse_opt_free_args(&args);
  if (!fs) {
    recorder.Stop();
    supervisor.Stop();
    return ServeFail(o, "cannot set up the FUSE file system");
  }
  if (fuse_mount(fs, o.mountpoint.c_str()) != 0) {
    fuse_destroy(fs);
    recorder.Stop();
    supervisor.Stop();
    return ServeFail(o, "cannot mount on " + o.mountpoint + " (is /dev/fuse there and are we root?)");
  }
  fuse_session *se = fuse_get_session(fs);
  // libfuse's handlers make fuse_loop return on SIGTERM, SIGINT or SIGHUP; SIGTERM is how
  // DevicesStop asks the daemon to end.
  fuse_set_signal_handlers(se);
  if (o.ready_fd >= 0) {
    std::string line = "ready " + (o.tty ? recorder.slave_path : std::string("-")) + "\n";
    (void)!::write(o.ready_fd, line.data(), line.size());
    ::close(o.ready_fd);
  }
  int rc = fuse_loop(fs);
  fuse_remove_signal_handlers(se);
  fuse_unmount(fs);
  fuse_destroy(fs);
  recorder.Stop();
  supervisor.Stop();
  // Devices are flushed last, after the mount is gone and no request can arrive.
  devices.Sync();
  // The loop ends with the number of the signal that stopped it; that is a normal end.
  return rc >= 0 ? 0 : 1;
}

// Truncates any existing file. A short write or a failing close counts as failure.
bool WriteText(const std::string &path, const std::string &text, std::string *err) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fd.close() != 0) {
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// argv[0] is DIR. An option that takes a value but is the last argument falls through to the
// "unknown or incomplete" error.
int Create(int argc, char **argv) {
  if (argc < 1) return Usage();
  std::string dir = argv[0];
  FlashCreateOptions opts;
  bool flash = true;
  std::string clock, syscall405;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    bool has_value = i + 1 < argc;
    std::uint64_t v = 0;
    if (a == "--lock-at-boot") {
      opts.lock_at_boot = true;
    } else if (a == "--no-flash") {
      flash = false;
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
    } else if (a == "--bios-clock" && has_value) {
      clock = argv[++i];
    } else if (a == "--syscall405" && has_value) {
      syscall405 = argv[++i];
      // ErrnoFromName returns zero for a name it does not know, so that case is rejected here.
      if (syscall405 != "ok" && syscall405 != "kernel" && !ErrnoFromName(syscall405))
        return Fail("--syscall405 takes ok, kernel or an errno name, not " + syscall405);
    } else {
      return Fail("unknown or incomplete option: " + std::string(a));
    }
  }
  // Options are compared with a default-constructed FlashCreateOptions. For example, --no-flash
  // with --flash-size set to the default value passes unnoticed.
  bool flash_options = opts.lock_at_boot || !opts.part_specs.empty() || !opts.image_specs.empty() ||
                       opts.flash_size != FlashCreateOptions{}.flash_size ||
                       opts.erase_size != FlashCreateOptions{}.erase_size;
  if (!flash && flash_options) return Fail("flash options need a model with flash (flash or emmc)");
  std::string err;
  // The flash directory is created in both cases.
  if (::mkdir((dir + "/flash").c_str(), 0755) != 0 && errno != EEXIST) return Fail(dir + "/flash: " + std::strerror(errno));
  if (flash && !FlashCreate(dir, opts, &err)) return Fail(err);
  if (!clock.empty()) {
    // The clock is read back right away, so a bad TIME fails at create time rather than when the
    // daemon serves.
    if (!WriteText(FlashPathsOf(dir).bios, "clock=" + clock + "\n", &err)) return Fail(err);
    std::uint8_t now[kClockSize];
    if (!BiosClockRead(FlashPathsOf(dir).bios, now, &err)) return Fail(err);
  }
  if (!syscall405.empty()) {
    // A one-line plan with the given result is written to DIR/faults/syscall405.
    if ((::mkdir((dir + "/faults").c_str(), 0755) != 0 && errno != EEXIST) ||
        !WriteText(dir + "/faults/syscall405", "* " + syscall405 + "\n", &err))
      return Fail(err.empty() ? dir + "/faults: " + std::strerror(errno) : err);
  }
  return 0;
}

int Check(const std::string &dir) {
  FlashState state;
  std::vector<FaultRule> rules;
  std::string err;
  std::uint8_t now[kClockSize];
  std::vector<Syscall405Rule> calls;
  // Flash is checked only when its conf file exists; the clock, the call-405 plan and both fault
  // plans must load in every case. Short-circuiting reports only the first error.
  if ((::access(FlashPathsOf(dir).conf.c_str(), F_OK) == 0 && !FlashLoad(dir, &state, &err)) ||
      !BiosClockRead(FlashPathsOf(dir).bios, now, &err) || !Syscall405PlanLoad(dir + "/faults/syscall405", &calls, &err) || !FaultPlanLoad(dir + "/faults/mtd", false, &rules, &err) ||
      !FaultPlanLoad(dir + "/faults/bios", true, &rules, &err))
    return Fail(err);
  return 0;
}

int Show(const std::string &dir) {
  FlashState state;
  std::string err;
  if (!FlashLoad(dir, &state, &err)) return Fail(err);
  // Prints the geometry, then one line per FIS entry as mtdN with its name, base, size and data
  // length in hex.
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
  // Fewer than three arguments means no command or no DIR. check and show take exactly one
  // argument.
  if (argc < 3) return Usage();
  std::string_view cmd = argv[1];
  if (cmd == "create") return Create(argc - 2, argv + 2);
  if (cmd == "check" && argc == 3) return Check(argv[2]);
  if (cmd == "show" && argc == 3) return Show(argv[2]);
  if (cmd == "serve" && argc >= 4) {
    ServeOptions o;
    o.dir = argv[2];
    o.mountpoint = argv[3];
    for (int i = 4; i < argc; ++i) {
      std::string_view a = argv[i];
      std::uint64_t v = 0;
      if (a == "--no-tty") {
        o.tty = false;
      } else if (a == "--notify-fd" && i + 1 < argc && ParseSize(argv[i + 1], &v) && v < 1024) {
        o.notify_fd = static_cast<int>(v);
        ++i;
      } else if (a == "--ptmx" && i + 1 < argc) {
        o.ptmx = argv[++i];
      } else if (a == "--ready-fd" && i + 1 < argc && ParseSize(argv[i + 1], &v) && v < 1024) {
        o.ready_fd = static_cast<int>(v);
        ++i;
      } else {
        return Usage();
      }
    }
    return Serve(o);
  }
  return Usage();
}
