// crm_node "--node=NAME" "--mesg=TEXT" (or "--node" NAME "--mesg" TEXT): carries a message to the
// peer NAME, whose message handling is simulated here. A message is an 8-character type, an
// 8-character request number and the payload from the 17th character on. Every message is recorded
// in records/peer.log. The peer acts on one type:
//   "API_REQ ": it runs its web API with the payload's words and writes the JSON answer to
//               /tmp/ha/ha.webapi.return.<request number> on this node.
// faults/peer changes that answer: "delay_ms=N" (answer N ms late, crm_node itself returns at once),
// "drop=1" (never answer), "answer=TEXT" (answer TEXT), plus the web API's own keys (kpti=...).
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cluster.h"
#include "standin.h"

namespace {

void Answer(const std::string &reqNo, const std::string &payload, const std::map<std::string, std::string> &plan) {
  std::vector<std::string> words;
  std::istringstream in(payload);
  for (std::string w; in >> w;) words.push_back(w);
  int status = 0;
  std::string json = standin::WebApiAnswer(words, plan, &status);
  std::string dir = standin::Path("/tmp/ha");
  std::string path = dir + "/ha.webapi.return." + reqNo;
  if (!standin::MakeDirs(dir) || !standin::WriteFileAtomic(path, json + "\n")) {
    standin::Record("peer", {"API_REQ", reqNo, "answer not written"});
    return;
  }
  standin::Record("peer", {"API_REQ", reqNo, "answered", json});
}

// Answers from a detached process after the delay, so that the caller's wait is what is tested.
void AnswerLater(const std::string &reqNo, const std::string &payload, const std::map<std::string, std::string> &plan,
                 long delayMs) {
  pid_t child = ::fork();
  if (child < 0) standin::Die("crm_node", "fork failed");
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) _exit(0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    struct timespec ts = {delayMs / 1000, (delayMs % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0) {
    }
    Answer(reqNo, payload, plan);
    _exit(0);
  }
  int st;
  ::waitpid(child, &st, 0);
}

}  // namespace

int main(int argc, char **argv) {
  standin::Begin("crm_node", argc, argv);
  std::string node, mesg;
  bool haveNode = false, haveMesg = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--node=", 0) == 0) {
      node = a.substr(7), haveNode = true;
    } else if (a == "--node" && i + 1 < argc) {
      node = argv[++i], haveNode = true;
    } else if (a.rfind("--mesg=", 0) == 0) {
      mesg = a.substr(7), haveMesg = true;
    } else if (a == "--mesg" && i + 1 < argc) {
      mesg = argv[++i], haveMesg = true;
    } else {
      standin::Die("crm_node", "only --node NAME --mesg TEXT is simulated, got " + a);
    }
  }
  if (!haveNode || !haveMesg) standin::Die("crm_node", "--node and --mesg are both needed");
  auto view = standin::ReadClusterView();
  if (node != view.remoteName) {
    std::fprintf(stderr, "crm_node: no such node: %s\n", node.c_str());
    return 1;
  }

  std::string type = mesg.substr(0, 8);
  std::string reqNo = standin::Trim(mesg.size() > 8 ? mesg.substr(8, 8) : std::string());
  std::string payload = mesg.size() > 16 ? mesg.substr(16) : std::string();
  standin::Record("peer", {"received", type, reqNo, payload});
  if (type != "API_REQ ") return 0;

  long id = 0;
  if (!standin::ParseLong(reqNo, &id) || id < 0) {
    standin::Record("peer", {"API_REQ", reqNo, "bad request number"});
    return 0;
  }
  auto plan = standin::PlanKeys("peer");
  if (standin::Get(plan, "drop", "0") == "1") {
    standin::Record("peer", {"API_REQ", reqNo, "dropped"});
    return 0;
  }
  long delayMs = 0;
  if (!standin::ParseLong(standin::Get(plan, "delay_ms", "0"), &delayMs) || delayMs < 0)
    standin::Die("crm_node", "faults/peer: delay_ms must be a number of milliseconds");
  if (delayMs == 0) {
    Answer(reqNo, payload, plan);
  } else {
    AnswerLater(reqNo, payload, plan, delayMs);
  }
  return 0;
}
