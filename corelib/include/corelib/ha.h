// Cluster (high-availability) facts the library needs.
#pragma once

inline constexpr char SZF_HA_RUNNING_MARKER[] = "/tmp/.ha.running";
inline constexpr char SZF_HA_NOT_RUNNING_MARKER[] = "/tmp/.ha.not.running";

// 1 when the cluster is running, else 0. Remembers a "not running" answer in a marker file. A marker
// counts only when it is a trusted file of this process's user (KLIBCSharedFileIsOwn).
int KLIBHAIsRunning();
// Core of KLIBHAIsRunning over explicit paths.
int KLIBIHAIsRunning(const char *szRunningMarker, const char *szNotRunningMarker, const char *szDefaultsConf,
                     const char *szConf);

// Serial number of kind 0 (machine) or 1 (custom) as the cluster knows it. 0, or -1.
int KLIBHASerialNumberGet(int kind, char *buf, int cb);
