// `zmxsim cut-states RUNDIR --reference REFDIR --patch PATCH --mode kill|cache [--subsets K] [--seed S]
//                    [--only ID --out STATEDIR [--build-only]]`
// Checks every power cut of one recorded update: builds the disks and flash of each cut from RUNDIR's
// recording (see cut_state.h) on top of REFDIR (the appliance before the update), and runs
// `zmxsim boot-check --replay` on each distinct state. One line per cut:
//   MODE ID NEXT_ACTION BOOTABLE STATE [=ID]
// where STATE is boot-check's first line without its bootable word, and "=ID" names the earlier cut whose
// state was the same. Each part (boot partition, flash, staged archive, recover patch) is examined once
// per distinct content of its region: a state whose parts were all seen before is not checked again. Last line: "# N cuts, M states checked, recording whole: yes|no".
// With --only, builds that one cut's state into STATEDIR (kept) and checks it; with --build-only it is
// not checked (boot-check --replay changes the images it mounts) and the line says "-" for the result.
// Exit status 0 when every cut boots, 1 when one does not, 2 for bad usage or a recording that cannot be read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cut_state.h"
#include "subcommands.h"
#include "util.h"

namespace zmxsim {
namespace {

struct Options {
  std::string rundir, reference, patch, mode, only, out;
  int subsets = 0;
  std::uint64_t seed = 1;
  bool build_only = false;
};

int Usage() {
  Error("cut-states: usage: zmxsim cut-states RUNDIR --reference REFDIR --patch PATCH --mode kill|cache "
        "[--subsets K] [--seed S] [--only ID --out STATEDIR [--build-only]]");
  return kExitUsage;
}

int ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    uint64_t n = 0;
    if (i + 1 < argc && (a == "--reference" || a == "--patch" || a == "--mode" || a == "--only" || a == "--out")) {
      std::string v = argv[++i];
      (a == "--reference" ? o->reference : a == "--patch" ? o->patch : a == "--mode" ? o->mode : a == "--only" ? o->only : o->out) = v;
    } else if (a == "--subsets" && i + 1 < argc && ParseUint(argv[i + 1], &n) && n <= 1000) {
      o->subsets = static_cast<int>(n);
      ++i;
    } else if (a == "--seed" && i + 1 < argc && ParseUint(argv[i + 1], &n)) {
      o->seed = n;
      ++i;
    } else if (a == "--build-only") {
      o->build_only = true;
    } else if (!a.empty() && a[0] != '-' && o->rundir.empty()) {
      o->rundir = a;
    } else {
      return Usage();
    }
  }
  if (o->rundir.empty() || o->reference.empty() || o->patch.empty() || (o->mode != "kill" && o->mode != "cache") ||
      o->only.empty() != o->out.empty() || (o->build_only && o->only.empty())) {
    return Usage();
  }
  return 0;
}

// Runs boot-check on a state for the given parts; *line is its first line, the result its exit status.
int BootCheck(const std::string &state, const Options &o, const std::string &parts, std::string *line) {
  std::string out;
  int rc = RunProgram({SelfDir() + "/zmxsim", "boot-check", state, "--reference", o.reference, "--patch", o.patch,
                       "--replay", "--parts", parts},
                      &out);
  *line = out.substr(0, out.find('\n'));
  return rc;
}

// The words of a boot-check line by part: "boot" -> "old".
std::map<std::string, std::string> Words(const std::string &line) {
  std::map<std::string, std::string> words;
  for (const auto &w : SplitWords(line)) {
    size_t eq = w.find('=');
    if (eq != std::string::npos) words[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return words;
}

}  // namespace

int CmdCutStates(int argc, char **argv) {
  Options o;
  if (int rc = ParseOptions(argc, argv, &o); rc != 0) return rc;
  if (geteuid() != 0) {
    Error("cut-states: must run as root (boot-check mounts the partitions)");
    return kExitUsage;
  }
  CutStates states;
  std::string error;
  if (!states.Load(o.rundir, &error)) {
    Error("cut-states: %s", error.c_str());
    return kExitUsage;
  }
  if (o.mode == "kill" && !states.settled()) {
    Error("cut-states: %s was not recorded with --settle-actions: its kill states cannot be built", o.rundir.c_str());
    return kExitUsage;
  }
  const char *tmp = getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/zmxsim-cut-states.XXXXXX";
  if (!mkdtemp(scratch.data())) {
    Error("cut-states: cannot create a scratch directory");
    return kExitUsage;
  }
  if (!states.Start(o.reference, scratch + "/work", &error)) {
    RemoveTree(scratch);
    Error("cut-states: %s", error.c_str());
    return kExitUsage;
  }
  auto points = o.mode == "kill" ? states.KillPoints() : states.CachePoints(o.subsets);
  if (!states.LoadParts(o.reference, &error)) {
    RemoveTree(scratch);
    Error("cut-states: %s", error.c_str());
    return kExitUsage;
  }
  // A part's verdict depends only on its own region: a state whose every part was seen before in an
  // earlier state needs no check, and a new state is checked only for its new parts.
  const std::vector<std::pair<std::string, std::string>> kDefaults = {
      {"boot", "-"}, {"flash", "-"}, {"staged", "none"}, {"recover", "none"}, {"reboot", "old"}};
  std::map<std::string, std::map<std::vector<std::size_t>, std::string>> part_words;
  std::map<std::vector<std::size_t>, std::string> first_id;
  int checked = 0, worst = 0;
  bool found = o.only.empty();
  for (const auto &p : points) {
    if (!o.only.empty() && p.id != o.only) {
      if (!states.Advance(p.applied, &error)) break;
      continue;
    }
    found = true;
    auto keys = states.PartKeys(p);
    keys["reboot"] = {};  // the overlay's upper layer: the same in every state
    std::string same;
    if (auto f = first_id.find(p.applied); !p.Derived() && f != first_id.end()) same = " =" + f->second;
    std::string need;
    for (const auto &[part, key] : keys) {
      if (p.subset || !o.only.empty() || !part_words[part].count(key)) need += (need.empty() ? "" : ",") + part;
    }
    std::map<std::string, std::string> words;
    bool examined = true;
    if (!need.empty()) {
      if (!states.Advance(p.applied, &error)) break;
      std::string state = o.only.empty() ? scratch + "/state" : o.out;
      const auto need_parts = SplitOn(need, ',');
      if (!states.Materialize(p, o.seed, state, &error, o.only.empty() ? &need_parts : nullptr)) break;
      if (o.build_only) {
        printf("%s %s %ld -\n", o.mode.c_str(), p.id.c_str(), p.next_action);
        break;
      }
      std::string line;
      int rc = BootCheck(state, o, need, &line);
      if (o.only.empty()) RemoveTree(state);
      ++checked;
      examined = rc == 0 || rc == 1;
      auto found_words = Words(line);
      for (const auto &part : SplitOn(need, ',')) {
        if (!found_words.count(part)) continue;
        words[part] = found_words[part];
        if (examined && !p.subset) part_words[part][keys[part]] = words[part];
      }
    }
    if (!p.Derived()) first_id.emplace(p.applied, p.id);
    for (const auto &[part, key] : keys) {
      if (!words.count(part) && part_words[part].count(key)) words[part] = part_words[part][key];
    }
    std::string state;
    for (const auto &[part, def] : kDefaults) {
      if (!words.count(part)) words[part] = def;
      state += part + "=" + words[part] + " ";
    }
    const std::string &boot = words["boot"];
    bool bootable = (boot == "-" || boot == "old" || boot == "new") && words["flash"] != "bad" && words["reboot"] != "missing";
    bool clean = bootable && words["staged"] != "bad" && words["recover"] != "bad";
    state += clean ? "clean=yes" : "clean=no";
    if (!examined) worst = 2;
    else if (!bootable && worst == 0) worst = 1;
    const char *boots = !examined ? "?" : bootable ? "yes" : "no";
    printf("%s %s %ld %s %s%s\n", o.mode.c_str(), p.id.c_str(), p.next_action, boots, state.c_str(), same.c_str());
    fflush(stdout);
    if (!o.only.empty()) break;
  }
  if (!error.empty()) {
    RemoveTree(scratch);
    Error("cut-states: %s", error.c_str());
    return kExitUsage;
  }
  if (!found) {
    RemoveTree(scratch);
    Error("cut-states: no cut %s in this recording", o.only.c_str());
    return kExitUsage;
  }
  if (o.only.empty()) {
    std::string diff;
    bool whole = states.MatchesRun(&diff);
    printf("# %zu cuts, %d states checked, recording whole: %s\n", points.size(), checked,
           whole ? "yes" : ("no (" + diff + " differs)").c_str());
  }
  RemoveTree(scratch);
  return worst;
}

}  // namespace zmxsim
