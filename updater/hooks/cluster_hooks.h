// Cluster pre-update hooks: prepare the passive peer of a two-node cluster before this node is updated.
// Each action returns 0 (done, or nothing to do) or -1 (failure); they run as rows of the pre-update
// hook table.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr char SZF_HA_HANDLER_SCRIPT[] = "/tmp/ha/handle_ais.sh";
inline constexpr char SZF_HA_INFO_HD_REMOTE[] = "/tmp/ha/info_hd.remote";
inline constexpr char SZF_HA_INFO_HD_REMOTE_KEPT[] = "/var/lib/ha/info_hd.remote";

// Active node, component part of the system: teaches the peer's handler the "UPDT_PRE" message, copies
// the handler to the peer and sends the message.
int HAPrepareRemoteUpdate();
// Active node, component installed as a package: gives the peer's handler a new "P_CHKREQ" branch and
// copies the handler to the peer.
int HAReplacePatchCheck();
// Any node of a running cluster: keeps a copy of the peer's disk information. Always 0.
int HACopyRemoteInfo();
// Active node with a passive peer: sets the peer's KPTI setting to this node's.
int HASyncKPTISetting();

// Asks the peer to set its KPTI setting and waits about ten seconds for its answer. 1 when the peer
// answered with success, else 0.
int HASetRemoteKPTI(bool enabled);

// Reads stream to its end into a new zero-terminated text stored in *out (which must be null; the
// caller frees it). Returns the text's length + 1, or 0 on failure (bad arguments, no memory, a read
// error), leaving *out null.
std::size_t HAReadAll(FILE *stream, char **out);
