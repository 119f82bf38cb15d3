// The simulated two-node cluster, shared by zarnha, crm, crm_node and zarnwebapi (and the peer's rsync
// service of the launcher, which listens at remote_drbdip).
//
// faults/zarnha (KEY=VALUE, all optional) describes the cluster as this node sees it:
//   status=healthy  remote_name=zmx-peer  remote_drbdip=169.254.1.2  local_name=zmx-local
//   local_state=Online  remote_state=Online
// An empty value makes the matching zarnha query print nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace standin {

struct ClusterView {
  std::string status, remoteName, remoteDrbdIp, localName, localState, remoteState;
};

ClusterView ReadClusterView();

// The JSON the web API prints for "--exec api=... method=... version=... [key=value...]" (args are
// the words after the program name), using the answers set in plan (faults/zarnwebapi on this node,
// faults/peer on the peer). exitCode gets the program's status: 0, or 1 for a call it cannot parse.
std::string WebApiAnswer(const std::vector<std::string> &args, const std::map<std::string, std::string> &plan,
                         int *exitCode);

}  // namespace standin
