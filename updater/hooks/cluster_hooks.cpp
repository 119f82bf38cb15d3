/*
 * Runs the cluster pre-update hooks on this node and talks to the peer through zarnha, rsync,
 * crm_node and the web API tool, all run as child processes. PrepareHandlerOnPeer holds the shared
 * path: it checks the cluster state, reads the peer's name and address, edits the handler script
 * once, and copies it to the peer's rsync module. HAPrepareRemoteUpdate and HAReplacePatchCheck
 * build on it, and the first also sends the peer a message. HASyncKPTISetting reads the local
 * setting as JSON, then calls HASetRemoteKPTI, which sends a request and polls for a response file
 * named after this process id. HAReadAll gathers a child's whole output for the JSON readers.
 */
#include "cluster_hooks.h"

#include <json-c/json.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cluster_hooks_internal.h"
#include "corelib/facts.h"
#include "corelib/file.h"
#include "corelib/ha.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"
#include "corelib/strutil.h"

static constexpr const char kLogUnit[] = "updater_hook_pre_lib";

namespace {

constexpr char kRsync[] = "/usr/bin/rsync";
constexpr char kSed[] = "/bin/sed";
constexpr char kCp[] = "/bin/cp";
constexpr char kCrmNodeSystemBin[] = "/bin/crm_node";
constexpr char kWebApi[] = "/usr/zarn/bin/zarnwebapi";

// What differs between the component as part of the system and as the installed package.
struct Component {
  const char *szPeerNameZarnha;  // zarnha for the peer name in HASetRemoteKPTI
  const char *szCrmNode;         // crm_node in HASetRemoteKPTI
  const char *szRsyncPassword;   // rsync's password file option
};

// Picked by InstalledComponent from KLIBHAComponentIsPackage, or by PrepareHandlerOnPeer from its
// forPackage flag.
constexpr Component kSystemComponent = {"/usr/zarn/zarnha/sbin/zarnha", "/usr/bin/crm_node",
                                        "--password-file=/usr/zarn/zarnha/etc/confsync/rsync.pw"};
constexpr Component kPackageComponent = {"/usr/local/bin/zarnha", "/usr/local/bin/crm_node",
                                         "--password-file=/var/packages/FailoverPair/etc/confsync/rsync.pw"};

const Component &InstalledComponent() {
  return KLIBHAComponentIsPackage() ? kPackageComponent : kSystemComponent;
}

constexpr int kResponseTests = 42;
constexpr long kResponsePauseNs = 250L * 1000 * 1000;

struct FreeText {
  void operator()(char *p) const { std::free(p); }
};
using UniqueText = std::unique_ptr<char, FreeText>;

// A stream of KLIBCPopen, closed (and its child reaped) at the end of the scope.
struct PipeCloser {
  void operator()(FILE *f) const { KLIBCPclose(f); }
};
using UniquePipe = std::unique_ptr<FILE, PipeCloser>;

// The first line that szZarnha prints for query into line (1024 bytes). false when it prints nothing.
bool ZarnhaFirstLine(const char *szZarnha, const char *szQuery, char *line, int cb) {
  // The stream holds the command's output; ending the scope closes it and reaps the child.
  UniquePipe out(KLIBCPopen(szZarnha, "r", szQuery, nullptr));
  if (!out) return false;
  // Leaves line empty when the command prints nothing, so callers never read stale bytes; a longer
  // first line is cut to cb - 1 bytes.
  line[0] = '\0';
  bool got = KLIBCProcFgets(line, cb, out.get()) != nullptr;
  // Let the command finish writing before it is reaped.
  char rest[1024];
  while (KLIBCProcFgets(rest, sizeof rest, out.get())) {
  }
  return got;
}

// The first word that zarnha prints for query, cut to cbWord - 1 characters. false without one.
bool ZarnhaWord(const char *szQuery, char *word, std::size_t cbWord) {
  char line[1024];
  return ZarnhaFirstLine(KLIBHAZarnhaPath(), szQuery, line, sizeof line) && HAIFirstWord(line, word, cbWord);
}

// Opens path for reading when it is a regular file; never follows a link or waits on a FIFO.
UniqueFile OpenRegular(const char *szPath) {
  UniqueFd fd(KLIBCSharedFileOpenRead(szPath, 0));
  if (!fd) return nullptr;
  UniqueFile f(fdopen(fd.get(), "r"));
  // The stream owns the descriptor only once it exists.
  if (f) fd.release();
  return f;
}

// True when the handler script already carries the branch with marker (an earlier run edited it).
bool HandlerHasBranch(const char *szMarker) {
  UniqueFile in = OpenRegular(SZF_HA_HANDLER_SCRIPT);
  return in && HAIStreamHasMarker(in.get(), szMarker);
}

// The steps that HAPrepareRemoteUpdate and HAReplacePatchCheck share: check the cluster, edit the
// handler script and copy it to the peer. 1 when the action must go on (peer name in szPeer), 0 when
// there is nothing to do, -1 on failure.
int PrepareHandlerOnPeer(bool forPackage, const char *szEdit, const char *szMarker, char *szPeer, std::size_t cbPeer) {
  // Returns 0 when the component kind does not match the action: HAPrepareRemoteUpdate passes
  // false, so on a package install it does nothing.
  if (!KLIBHAIsActive() || (KLIBHAComponentIsPackage() == 1) != forPackage) return 0;

  char szStatus[64] = {};
  // zarnha's first word must be exactly "healthy", e.g. "  healthy\n" gives "healthy"; any other
  // word skips the hook with 0, and no word at all is a failure.
  if (!ZarnhaWord("--status", szStatus, sizeof szStatus)) {
    ZLOG(LOG_ERR, "Failed to get HA status");
    return -1;
  }
  if (std::strcmp(szStatus, "healthy") != 0) {
    ZLOG(LOG_ERR, "HA is not healthy(%s), skip run pre hook", szStatus);
    return 0;
  }
  if (!ZarnhaWord("--remote-name", szPeer, cbPeer)) {
    ZLOG(LOG_ERR, "Failed to get remote host name");
    return -1;
  }
  char szAddress[1024] = {};
  // The address must pass HAIPeerAddress, because it goes straight into the rsync destination
  // below.
  if (!ZarnhaFirstLine(KLIBHAZarnhaPath(), "--remote-drbdip", szAddress, sizeof szAddress) ||
      !HAIPeerAddress(szAddress)) {
    ZLOG(LOG_ERR, "Failed to get remote drbd ip");
    return -1;
  }

  // Keeps the edit idempotent: a second run does not insert the branch twice, but the script is
  // still copied again.
  if (HandlerHasBranch(szMarker)) {
    ZLOG(LOG_ERR, "%s already has the new branch, not edited again", SZF_HA_HANDLER_SCRIPT);
  } else if (KLIBCExec(kSed, "-i", szEdit, SZF_HA_HANDLER_SCRIPT) < 0) {
    ZLOG(LOG_ERR, "Failed to sed file: %s", SZF_HA_HANDLER_SCRIPT);
    return -1;
  }

  char szDest[1024];
  KLIBCStrFormat(szDest, sizeof szDest, "root@%s::zarnha_root", szAddress);
  // After the kind check at the top, forPackage matches the installed component, so this picks the
  // same table as InstalledComponent.
  const Component &c = forPackage ? kPackageComponent : kSystemComponent;
  if (KLIBCExecl(kRsync, KLIB_EXEC_DEFAULT_OPTIONS, "--port=874", "-ltsRcp", c.szRsyncPassword,
                 SZF_HA_HANDLER_SCRIPT, szDest, nullptr) != 0) {
    ZLOG(LOG_ERR, "Failed to sync the updated handle ais file to remote");
    return -1;
  }
  return 1;
}

void Pause(long ns) {
  struct timespec ts = {0, ns};
  // nanosleep writes the time left back into ts, so a sleep cut short by a signal resumes for the
  // remainder only.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Returns null when o is null, not an object, or lacks szKey, or when the member has another type.
// A nested lookup can therefore be chained, because a null outer result makes the inner call
// return null.
json_object *Member(json_object *o, const char *szKey, json_type type) {
  json_object *m = nullptr;
  if (o == nullptr || !json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, szKey, &m) ||
      !json_object_is_type(m, type)) {
    return nullptr;
  }
  return m;
}

UniqueJson ParseJson(const char *szText) { return UniqueJson(json_tokener_parse(szText)); }

// Removes one line end ("\n" or "\r\n") from the end of line.
void DropLineEnd(char *line) {
  // Strips "\n" first and then "\r", so "x\r\n" becomes "x", while "x\n\r" loses only its "\r".
  std::size_t len = std::strlen(line);
  if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
  if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
}

}  // namespace

bool HAIFirstWord(const char *szLine, char *word, std::size_t cbWord) {
  // Skips leading blanks and takes the run up to the next blank, e.g. "  peer2 extra\n" gives
  // "peer2".
  const char *begin = szLine + std::strspn(szLine, " \t\r\n");
  std::size_t len = std::strcspn(begin, " \t\r\n");
  if (len == 0) return false;
  KLIBCStrCopy(word, cbWord, std::string_view(begin, len));
  return true;
}

bool HAIPeerAddress(char *szLine) {
  DropLineEnd(szLine);
  if (szLine[0] == '\0') return false;
  for (const char *p = szLine; *p; ++p) {
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) return false;
  }
  return true;
}

bool HAIStreamHasMarker(FILE *in, const char *szMarker) {
  char line[1024];
  // A line longer than 1023 bytes is read in pieces, so a marker split across two pieces is not
  // found.
  while (std::fgets(line, sizeof line, in)) {
    if (std::strstr(line, szMarker) != nullptr) return true;
  }
  return false;
}

int HAIKPTISettingOf(const char *szAnswer) {
  UniqueJson answer = ParseJson(szAnswer);
  json_object *setting = Member(Member(answer.get(), "data", json_type_object), "enable_spectre_meltdown_mitigation",
                                json_type_boolean);
  // A missing data object, a missing member and a non-boolean member all give -1.
  return setting == nullptr ? -1 : json_object_get_boolean(setting) ? 1 : 0;
}

bool HAIResponseSucceeded(const char *szResponse) {
  UniqueJson answer = ParseJson(szResponse);
  json_object *success = Member(answer.get(), "success", json_type_boolean);
  return success != nullptr && json_object_get_boolean(success);
}

std::size_t HAReadAll(FILE *stream, char **out) {
  // *out must be null so no buffer the caller already holds is overwritten.
  if (stream == nullptr || out == nullptr || *out != nullptr) {
    ZLOG(LOG_ERR, "Bad parameters");
    return 0;
  }
  constexpr std::size_t kBlock = 1024;
  // Trace for a 2047-byte stream: first read asks 1023 bytes and gets them, no space is left, so
  // cap doubles to 2048; the next read asks 1024 bytes, gets 1024 and cap doubles to 4096; the
  // last read gets 0, leaving len 2047.
  std::size_t cap = kBlock, len = 0;
  UniqueText buf(static_cast<char *>(std::calloc(cap, 1)));
  if (!buf) {
    ZLOG(LOG_ERR, "Can't calloc: %m");
    return 0;
  }
  for (;;) {
    // One byte stays free for the terminating zero.
    std::size_t want = std::min(kBlock, cap - len - 1);
    std::size_t n = std::fread(buf.get() + len, 1, want, stream);
    len += n;
    // A short read means end of stream or an error; ferror separates the two.
    if (n < want) {
      if (std::ferror(stream)) {
        ZLOG(LOG_ERR, "Can't read from pipe: %m");
        return 0;
      }
      break;
    }
    if (cap - len - 1 == 0) {
      // Doubling keeps large answers linear in time.
      char *grown = static_cast<char *>(std::realloc(buf.get(), cap * 2));
      if (grown == nullptr) {
        ZLOG(LOG_ERR, "Can't realloc: %m");
        return 0;
      }
      // realloc has already moved or freed the old block, so ownership is dropped before reset,
      // which would otherwise free that block.
      buf.release();
      buf.reset(grown);
      cap *= 2;
    }
  }
  buf.get()[len] = '\0';
  char *shrunk = static_cast<char *>(std::realloc(buf.get(), len + 1));
  if (shrunk == nullptr) {
    ZLOG(LOG_ERR, "Can't realloc: %m");
    return 0;
  }
  buf.release();
  *out = shrunk;
  // An empty stream gives 1 with text "", so 0 stays reserved for failure; on any failure buf
  // frees its block and *out stays null.
  return len + 1;
}

int HAPrepareRemoteUpdate() {
  char szPeer[1024] = {};
  int rc = PrepareHandlerOnPeer(false, kHAUpdtPreEdit, kHAUpdtPreMarker, szPeer, sizeof szPeer);
  // Passes on 0 (nothing to do) and -1 (failure) unchanged; only 1 goes on to send the message.
  if (rc <= 0) return rc;
  char szNode[512], szMesg[512];
  KLIBCStrFormat(szNode, sizeof szNode, "--node=%s", szPeer);
  KLIBCStrFormat(szMesg, sizeof szMesg, "--mesg=%s", "UPDT_PRE");
  // Sends "--mesg=UPDT_PRE" to the peer named by zarnha, whose handler learned that message from
  // the edit just copied.
  if (KLIBCExec(kCrmNodeSystemBin, szNode, szMesg) < 0) {
    ZLOG(LOG_ERR, "Failed to send ais to remote");
    return -1;
  }
  return 0;
}

int HAReplacePatchCheck() {
  char szPeer[1024] = {};
  int rc = PrepareHandlerOnPeer(true, kHAPatchCheckEdit, kHAPatchCheckMarker, szPeer, sizeof szPeer);
  // The 1 from PrepareHandlerOnPeer maps to 0, since this action only edits and copies the script.
  return rc < 0 ? -1 : 0;
}

int HACopyRemoteInfo() {
  // Only when the cluster is running; a failed copy is logged and the result is 0 either way.
  if (KLIBHAIsRunning() && KLIBCExec(kCp, SZF_HA_INFO_HD_REMOTE, SZF_HA_INFO_HD_REMOTE_KEPT) != 0) {
    ZLOG(LOG_ERR, "Failed to copy %s", SZF_HA_INFO_HD_REMOTE);
  }
  return 0;
}

int HASetRemoteKPTI(bool enabled) {
  const Component &c = InstalledComponent();
  char szPeer[1024] = {};
  // Uses the installed component's zarnha; an empty first line counts as no name.
  if (!ZarnhaFirstLine(c.szPeerNameZarnha, "--remote-name", szPeer, sizeof szPeer) || szPeer[0] == '\n' ||
      szPeer[0] == '\r' || szPeer[0] == '\0') {
    ZLOG(LOG_ERR, "Failed to get remote host name");
    ZLOG(LOG_ERR, "Failed to get remote hostname");
    return 0;
  }
  DropLineEnd(szPeer);

  // The same pid tags the request and names the response file, e.g. pid 1234 gives "API_REQ
  // 1234--exec …" (padded to 8 characters) and "/tmp/ha/ha.webapi.return.1234".
  const int pid = static_cast<int>(getpid());
  char szMesg[512];
  if (!KLIBCStrFormat(szMesg, sizeof szMesg,
                      "API_REQ %8d--exec api=ZARN.Core.Hardware.SpectreMeltdown method=set version=1 "
                      "enable_spectre_meltdown_mitigation=%s",
                      pid, enabled ? "true" : "false")) {
    ZLOG(LOG_ERR, "Buffer too small");
    return 0;
  }
  char szResponse[512];
  if (!KLIBCStrFormat(szResponse, sizeof szResponse, "/tmp/ha/ha.webapi.return.%d", pid)) {
    ZLOG(LOG_ERR, "Buffer too small");
    return 0;
  }
  // An answer left by an earlier request of a process with the same id must not pass for this one.
  unlink(szResponse);
  if (KLIBCExec(c.szCrmNode, "--node", szPeer, "--mesg", szMesg) < 0) {
    ZLOG(LOG_ERR, "Command failure");
    return 0;
  }

  bool arrived = false;
  // 42 checks with 41 pauses of 250 ms in between give a wait of about 10.25 s.
  for (int test = 0; test < kResponseTests && !arrived; ++test) {
    if (test > 0) Pause(kResponsePauseNs);
    arrived = KLIBCFileExist(szResponse) == 1;
  }
  if (!arrived) {
    ZLOG(LOG_ERR, "No response: %s", szResponse);
    return 0;
  }
  // Opened without following a link or waiting on a FIFO.
  UniqueFile in = OpenRegular(szResponse);
  if (!in) {
    ZLOG(LOG_ERR, "Can't open remote response file: %s", szResponse);
    return 0;
  }
  char *text = nullptr;
  std::size_t cb = HAReadAll(in.get(), &text);
  // Takes ownership even when text stays null, so every path below frees it; the file is closed
  // before the JSON is parsed.
  UniqueText owned(text);
  in.reset();
  if (cb == 0) {
    ZLOG(LOG_ERR, "Can't read remote response: %s", szResponse);
    return 0;
  }
  // Any answer without a boolean "success" that is true counts as failure, and every failure
  // returns 0.
  if (HAIResponseSucceeded(text)) return 1;
  ZLOG(LOG_ERR, "WebAPI failure: %s", szResponse);
  return 0;
}

int HASyncKPTISetting() {
  // Skips with 0 on a node that is not active, with no passive peer, or without KPTI support; -1
  // comes only from reading or setting the value.
  if (!KLIBHAIsActive()) return 0;
  ZLOG(LOG_ERR, "Start synchronizing KPTI setting");
  if (KLIBHAHasPassive() == 0) {
    ZLOG(LOG_ERR, "Cluster without passive server, skip synchronizing KPTI setting");
    return 0;
  }
  if (!KLIBCConfDefaultIsYes("support_spectre_meltdown_mitigation")) {
    ZLOG(LOG_ERR, "Do not support KPTI");
    return 0;
  }
  ZLOG(LOG_ERR, "Retrieving KPTI setting");
  bool known = false, enabled = false;
  {
    UniquePipe out(KLIBCPopen(kWebApi, "r", "--exec", "api=ZARN.Core.Hardware.SpectreMeltdown", "method=get",
                              "version=1", nullptr));
    char *text = nullptr;
    if (!out) {
      ZLOG(LOG_ERR, "Failed to get KPTI setting");
    } else if (HAReadAll(out.get(), &text) == 0) {
      ZLOG(LOG_ERR, "Failed to read process output");
    } else {
      // Ownership is taken only here, because HAReadAll leaves text null when it fails.
      UniqueText owned(text);
      int setting = HAIKPTISettingOf(text);
      if (setting < 0) {
        ZLOG(LOG_ERR, "Failed to check KPTI resposne");
      } else {
        known = true;
        enabled = setting == 1;
      }
    }
  }
  if (!known) {
    ZLOG(LOG_ERR, "Failed to get local KPTI setting");
    return -1;
  }
  ZLOG(LOG_ERR, "KPTI setting: %s", enabled ? "enabled" : "disabled");
  ZLOG(LOG_ERR, "Setting remote KPTI");
  if (HASetRemoteKPTI(enabled)) {
    ZLOG(LOG_ERR, "Succeeded in synchronizing KPTI setting");
    return 0;
  }
  ZLOG(LOG_ERR, "Failed to set remote KPTI");
  return -1;
}
