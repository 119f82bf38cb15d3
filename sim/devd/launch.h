// What `zmxsim run` does for the appliance's devices: starts and stops zmxsim-devd, binds its device
// files into the appliance's /dev, and installs the filter that answers the vendor system call 405.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zmxsim {

struct DeviceDaemon {
  pid_t pid = -1;
  int notify = -1;      // socket on which the command hands the daemon its system-call listener
  bool exited = false;  // reaped by the caller's wait loop (see DeviceDaemonReaped)
  int wstatus = 0;
  std::string mountpoint;
};

// Inside the appliance's mount namespace, before the chroot: starts `devd` (the zmxsim-devd program)
// for DIR, waits until it serves, then binds its files onto root/dev/mtdN, root/dev/zarnbios and its
// pseudo-terminal onto root/dev/ttyS1 (root/dev/pts/ptmx gives the terminal's devpts). A bad flash
// layout or fault plan fails here with the daemon's one-line message, before anything is bound.
bool DevicesStart(const std::string &devd, const std::string &dir, const std::string &root, DeviceDaemon *daemon,
                  std::string *error);
// For a wait loop that reaps any child: records the daemon's status when pid is the daemon.
void DeviceDaemonReaped(DeviceDaemon *daemon, pid_t pid, int wstatus);
// Stops the daemon (SIGTERM, then SIGKILL after a few seconds). False with a message when it had ended
// before it was asked to, or did not end cleanly.
bool DevicesStop(DeviceDaemon *daemon, std::string *error);

// The answer to system call 405, from DIR/faults/syscall405 (read before the chroot).
struct Syscall405Filter {
  std::vector<sock_filter> program;  // answers by itself; used when no daemon supervises the calls
};
bool Syscall405FilterLoad(const std::string &dir, Syscall405Filter *filter, std::string *error);
// In the child right before exec of the command. With a running daemon every call 405 is handed to it,
// which answers as the plan says and records the call; otherwise the filter answers by itself (and
// without a plan the kernel answers). False (errno set) when the kernel refuses the filter.
bool Syscall405FilterInstall(const Syscall405Filter &filter, const DeviceDaemon &daemon);

}  // namespace zmxsim
