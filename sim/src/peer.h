// The cluster peer's rsync service, served by the real rsync in daemon mode on a loopback address of
// the run's own network namespace.
#pragma once

#include <sys/types.h>

#include <string>

namespace zmxsim {

// The peer's replication address: "remote_drbdip" of DIR/faults/zarnha, by default 169.254.1.2; ""
// when the plan sets it empty (no peer is reachable).
std::string PeerAddress(const std::string &dir);

// In the run's new network namespace: brings the loopback interface up and gives it the peer's address
// (addresses outside 127.0.0.0/8 as the label "lo:peer").
bool PeerNetworkSetup(const std::string &address, std::string *error);

// Before the chroot into root: writes the rsync password files of the cluster component where the
// appliance has none, and the daemon's configuration on a private tmpfs at root/.zmxsim/rsyncd.
bool PeerRsyncPrepare(const std::string &root, std::string *error);

// After the chroot: binds address:874 and starts a process that hands every connection to
// "/usr/bin/rsync --daemon" (inetd style). Its id, or -1 with *error set. The socket is bound before
// the call returns, so the command can connect at once.
pid_t PeerRsyncServe(const std::string &address, std::string *error);

}  // namespace zmxsim
