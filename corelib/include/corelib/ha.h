// Cluster (high-availability) facts the library needs.
#pragma once

inline constexpr char SZF_HA_RUNNING_MARKER[] = "/tmp/.ha.running";
inline constexpr char SZF_HA_NOT_RUNNING_MARKER[] = "/tmp/.ha.not.running";
inline constexpr char SZF_HA_ROLE_ACTIVE_MARKER[] = "/tmp/ha_role_active";

// The cluster component is either part of the system or the installed package "FailoverPair";
// this file exists only in the second case.
inline constexpr char SZF_HA_PACKAGE_INFO[] = "/var/packages/FailoverPair/INFO";
inline constexpr char SZF_HA_ZARNHA_SYSTEM[] = "/usr/zarn/zarnha/sbin/zarnha";
inline constexpr char SZF_HA_ZARNHA_PACKAGE[] = "/var/packages/FailoverPair/target/sbin/zarnha";

// 1 when the cluster is running, else 0. Remembers a "not running" answer in a marker file. A marker
// counts only when it is a trusted file of this process's user (KLIBCSharedFileIsOwn).
int KLIBHAIsRunning();
// 1 when the cluster is running and this node is its active node, else 0. The role marker counts only
// when it is a trusted file of this process's user, like the running markers.
int KLIBHAIsActive();
// Whether the cluster has a passive server: 1 yes, 0 no, -1 when it cannot tell. The answer is the
// cluster component's: the peer that "zarnha --remote-name" names is the passive server; a query that
// names nobody means none, a query that cannot be run or fails means the answer is unknown.
int KLIBHAHasPassive();
// 1 when the cluster component is the installed package, 0 when it is part of the system.
int KLIBHAComponentIsPackage();
// The zarnha command of the installed component (for status and peer queries).
const char *KLIBHAZarnhaPath();

// Cores over explicit paths.
int KLIBIHAIsRunning(const char *szRunningMarker, const char *szNotRunningMarker, const char *szDefaultsConf,
                     const char *szConf);
int KLIBIHAIsActive(int isRunning, const char *szRoleActiveMarker);
int KLIBIHAHasPassive(const char *szZarnha);

// Serial number of kind 0 (machine) or 1 (custom) as the cluster knows it. 0, or -1.
int KLIBHASerialNumberGet(int kind, char *buf, int cb);
