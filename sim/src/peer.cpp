/*
 * Simulates the cluster peer's rsync endpoint inside the run's network namespace. PeerAddress
 * takes the address from the run's fault plan, and PeerNetworkSetup puts it on the loopback
 * interface. PeerRsyncPrepare writes password files and a daemon configuration under the root
 * before the chroot. After the chroot, PeerRsyncServe listens and forks one rsync daemon per
 * connection.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "corelib/raii.h"
#include "util.h"

namespace zmxsim {
namespace {

constexpr int kRsyncPort = 874;
constexpr char kDefaultAddress[] = "169.254.1.2";
// Written both into the component's password files and into the daemon's secrets file for user
// root, so client and daemon agree.
constexpr char kPassword[] = "zmxsim-peer";
// Where the component keeps its rsync password (the system's and the package's).
constexpr const char *kPasswordFiles[] = {"/usr/zarn/zarnha/etc/confsync/rsync.pw",
                                          "/var/packages/FailoverPair/etc/confsync/rsync.pw"};
// Absolute inside the root: PeerRsyncPrepare prefixes it with root, while the configuration and
// PeerRsyncServe use it as is, which resolves only after the chroot.
constexpr char kDaemonDir[] = "/.zmxsim/rsyncd";

bool Ioctl(int fd, unsigned long request, struct ifreq *ifr, std::string *error) {
  if (ioctl(fd, request, ifr) == 0) return true;
  *error = Format("network set-up of %s failed: %s", ifr->ifr_name, strerror(errno));
  return false;
}

// In struct ifreq the netmask shares the union slot of ifr_addr, so this helper also fills the
// mask for SIOCSIFNETMASK.
void SetAddress(struct ifreq *ifr, in_addr_t address) {
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  memcpy(&ifr->ifr_addr, &sin, sizeof sin);
}

}  // namespace

std::string PeerAddress(const std::string &dir) {
  std::string plan;
  if (!ReadFile(dir + "/faults/zarnha", &plan)) return kDefaultAddress;
  std::istringstream in(plan);
  std::string address = kDefaultAddress;
  // The last matching line wins; an empty value yields "", meaning no reachable peer. The 14
  // skipped characters are the key and its '='.
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.rfind("remote_drbdip=", 0) == 0) address = Trim(line.substr(14));
  }
  return address;
}

bool PeerNetworkSetup(const std::string &address, std::string *error) {
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    *error = Format("network set-up failed: %s", strerror(errno));
    return false;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  if (!Ioctl(sock.get(), SIOCGIFFLAGS, &ifr, error)) return false;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (!Ioctl(sock.get(), SIOCSIFFLAGS, &ifr, error)) return false;

  struct in_addr in;
  if (address.empty() || inet_pton(AF_INET, address.c_str(), &in) != 1) return true;  // no reachable peer
  if ((ntohl(in.s_addr) >> 24) == 127) return true;  // the loopback network answers already
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo:peer");
  SetAddress(&ifr, in.s_addr);
  if (!Ioctl(sock.get(), SIOCSIFADDR, &ifr, error)) return false;
  SetAddress(&ifr, htonl(0xffffffffu));
  return Ioctl(sock.get(), SIOCSIFNETMASK, &ifr, error);
}

bool PeerRsyncPrepare(const std::string &root, std::string *error) {
  for (const char *pw : kPasswordFiles) {
    std::string path = root + pw;
    if (PathExists(path)) continue;
    if (!MkdirP(path.substr(0, path.rfind('/'))) || !WriteFile(path, std::string(kPassword) + "\n", 0600)) {
      *error = "cannot write " + std::string(pw);
      return false;
    }
  }
  std::string daemon = root + kDaemonDir;
  // A private tmpfs (mode 0700, 64k, no exec) holds the secrets and configuration.
  if (!MkdirP(daemon) ||
      mount("zmxsim-rsyncd", daemon.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700,size=64k") != 0) {
    *error = Format("cannot mount %s: %s", daemon.c_str(), strerror(errno));
    return false;
  }
  // The peer keeps what it receives in the records, where tests read it.
  const std::string conf =
      "use chroot = no\n"
      "reverse lookup = no\n"
      "log file = /.zmxsim/records/rsyncd.log\n"
      "transfer logging = yes\n"
      "[zarnha_root]\n"
      "    path = /.zmxsim/records/peer\n"
      "    read only = no\n"
      "    uid = 0\n"
      "    gid = 0\n"
      "    auth users = root\n"
      "    secrets file = " + std::string(kDaemonDir) + "/secrets\n";
  if (!MkdirP(root + "/.zmxsim/records/peer") || !WriteFile(daemon + "/rsyncd.conf", conf, 0600) ||
      !WriteFile(daemon + "/secrets", "root:" + std::string(kPassword) + "\n", 0600)) {
    *error = "cannot write the peer's rsync daemon configuration";
    return false;
  }
  return true;
}

pid_t PeerRsyncServe(const std::string &address, std::string *error) {
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kRsyncPort);
  if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) {
    *error = "the peer's address " + address + " is not an IPv4 address";
    return -1;
  }
  // Binding and listening before the fork lets a caller connect as soon as this returns;
  // connections wait in the backlog until accepted.
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  if (!listener || setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 ||
      listen(listener.get(), 16) != 0) {
    *error = Format("the peer's rsync service cannot listen on %s:%d: %s", address.c_str(), kRsyncPort, strerror(errno));
    return -1;
  }
  pid_t server = fork();
  if (server < 0) {
    *error = Format("fork failed: %s", strerror(errno));
    return -1;
  }
  // Everything below runs only in the server process and never returns.
  if (server > 0) return server;

  // The server is killed when its parent exits.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGCHLD, SIG_IGN);  // the daemons reap themselves
  // The dup2 copies on descriptors 0, 1 and 2 lose close-on-exec, so rsync keeps them across the
  // exec.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (;;) {
    int conn = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      _exit(1);
    }
    if (fork() == 0) {
      // rsync runs as an inetd service when its standard input is a socket.
      dup2(conn, 0);
      dup2(conn, 1);
      if (null >= 0) dup2(null, 2);
      // An ignored SIGCHLD would survive the exec, so rsync gets the default back.
      signal(SIGCHLD, SIG_DFL);
      std::string config = std::string("--config=") + kDaemonDir + "/rsyncd.conf";
      execl("/usr/bin/rsync", "rsync", "--daemon", config.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(conn);
  }
}

}  // namespace zmxsim
