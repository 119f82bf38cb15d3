/*
 * Builds the folder for one model and fixture, and picks which writing actions the error matrix
 * fails. MakeCase takes one of two paths. With the fixture tool it runs `zmxsim fixture make` and
 * then reads the fixture.conf that command leaves. Without the tool it makes the fresh machine
 * itself with `zmxsim create`, sized by SizingArgs from the patch's VERSION keys, and copies the
 * patch beside it. Both paths record in CaseSetup::make the same commands with the work folder
 * written as FIX, so a reproduction can rebuild the case anywhere.
 */
#include "vet_cases.h"

#include <algorithm>
#include <cstdlib>

#include "corelib/file.h"
#include "util.h"
#include "vet_process.h"

namespace zmxsim::vet {
namespace {

// A missing file or key, or a read returning less than 1, counts as 0. Text that atoll cannot
// parse also gives 0, and a negative number is raised to 0, so callers can add the sizes without
// checks.
long long VersionNumber(const std::string &patch, const char *key) {
  char buf[128] = {};
  if (KLIBCFileGetKeyValue((patch + "/VERSION").c_str(), key, buf, sizeof buf, 0) < 1) return 0;
  return std::max(0LL, std::atoll(buf));
}

// `zmxsim create` options for a machine the patch fits: its "unique" and room for its unpacked sizes, as
// `zmxsim try` makes them.
std::vector<std::string> SizingArgs(const std::string &patch) {
  std::vector<std::string> args;
  char unique[129] = {};
  if (KLIBCFileGetKeyValue((patch + "/VERSION").c_str(), "unique", unique, sizeof unique, 0) > 0)
    args.insert(args.end(), {"--unique", unique});
  long long system = VersionNumber(patch, "extractsize");
  long long all = system + VersionNumber(patch, "packageextractsize") + VersionNumber(patch, "indexdbextractsize") +
                  VersionNumber(patch, "zarnhdpackimgextractsize");
  // With extractsize 100000 this gives 126624, which is not above 131072, so no --sys-sectors
  // option is added. With 200000 it gives 226624 and --sys-sectors 453248, twice the sum.
  long long sys_kib = system + 10240 + 16384;
  if (sys_kib > 131072) args.insert(args.end(), {"--sys-sectors", std::to_string(sys_kib * 2)});
  // The volume is never below 256M. With all sizes summing to 500000, (500000 + 43008) / 1024
  // truncates to 530, and adding 1 gives --volume 531M.
  long long vol_mib = std::max(256LL, (all + 10240 + 32768) / 1024 + 1);
  args.insert(args.end(), {"--volume", std::to_string(vol_mib) + "M"});
  return args;
}

// Splits on tabs and drops empty pieces, so "a\t\tb" gives {"a", "b"} and an empty value gives an
// empty list.
std::vector<std::string> Tabbed(const std::string &value) {
  std::vector<std::string> out;
  for (auto &piece : SplitOn(value, '\t'))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

// Splits each line at its first '=', so a value may itself hold '='. Lines without '=' and unknown
// keys are skipped, a repeated key keeps its last value, and no_staging is true only for exactly
// "1". Fails when the file cannot be read or sets no command.
bool ReadFixtureConf(const std::string &path, CaseSetup *c, std::string *error) {
  std::string text;
  if (!ReadFile(path, &text)) {
    *error = "no " + path;
    return false;
  }
  for (const auto &line : SplitOn(text, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "patch_inside") c->patch_inside = value;
    else if (key == "command") c->command = Tabbed(value);
    else if (key == "run_options") c->run_options = Tabbed(value);
    else if (key == "no_staging") c->no_staging = value == "1";
    else if (key == "description") c->description = value;
  }
  if (c->command.empty()) {
    *error = path + " names no command";
    return false;
  }
  return true;
}

}  // namespace

// Appends a name and model list for each output line with at least two tab-separated fields and a
// non-empty name; further fields are ignored. A nonzero exit gives false, and so does an empty
// list afterwards.
bool ListFixtures(const std::string &zmxsim, std::vector<std::pair<std::string, std::string>> *fixtures) {
  std::string out;
  if (SpawnCapture({zmxsim, "fixture", "list"}, &out) != 0) return false;
  for (const auto &line : SplitOn(out, '\n')) {
    auto fields = SplitOn(line, '\t');
    if (fields.size() >= 2 && !fields[0].empty()) fixtures->emplace_back(fields[0], fields[1]);
  }
  return !fixtures->empty();
}

MakeResult MakeCase(const std::string &zmxsim, bool with_tool, const std::string &patch, const std::string &updater,
                    unsigned long long seed,
                    const std::string &dir, CaseSetup *c, std::string *error) {
  // The three paths are set before anything can fail, so *c names the folder even on kFailed or
  // kNotApplicable.
  c->dir = dir;
  c->app = dir + "/app";
  c->patch = dir + "/patch";
  std::string out;
  if (with_tool) {
    std::vector<std::string> argv = {zmxsim, "fixture", "make", c->fixture, "--model", c->model, "--out", dir};
    if (patch.empty()) argv.insert(argv.end(), {"--updater", updater});
    else argv.insert(argv.end(), {"--patch", patch});
    argv.insert(argv.end(), {"--seed", std::to_string(seed)});
    int rc = SpawnCapture(argv, &out);
    // The line is recorded before rc is checked, so failed and not-applicable cases still carry
    // it. Slots 0 and 7 hold the tool path and dir; they become zmxsim and FIX so the line does
    // not depend on this host's paths.
    argv[0] = "zmxsim";
    argv[7] = "FIX";
    c->make = {ShellLine(argv)};
    // Exit 2 maps to kNotApplicable, with the tool's trimmed output as *error; any other nonzero
    // exit is kFailed.
    if (rc == 2) {
      *error = Trim(out);
      return MakeResult::kNotApplicable;
    }
    if (rc != 0) {
      *error = "zmxsim fixture make failed: " + Trim(out);
      return MakeResult::kFailed;
    }
    return ReadFixtureConf(dir + "/fixture.conf", c, error) ? MakeResult::kMade : MakeResult::kFailed;
  }
  // Without the tool no default patch can be built from updater, and only the fixture named
  // "fresh" can be made.
  if (patch.empty()) {
    *error = "this simulator has no `zmxsim fixture` to make the default patch";
    return MakeResult::kFailed;
  }
  if (c->fixture != "fresh") {
    *error = "this simulator has no `zmxsim fixture`: only the fresh machine can be made";
    return MakeResult::kNotApplicable;
  }
  if (!MkdirP(dir)) {
    *error = "cannot make " + dir;
    return MakeResult::kFailed;
  }
  std::vector<std::string> create = {zmxsim, "create", c->app, "--model", c->model};
  for (auto &a : SizingArgs(patch)) create.push_back(a);
  if (SpawnCapture(create, &out) != 0) {
    *error = "zmxsim create failed: " + Trim(out);
    return MakeResult::kFailed;
  }
  if (SpawnCapture({"/bin/cp", "-a", "--", patch, c->patch}, &out) != 0) {
    *error = "cannot copy the patch: " + Trim(out);
    return MakeResult::kFailed;
  }
  c->description = "a fresh machine of the patch's kind, the patch on the host";
  c->command = {c->patch + "/updater"};
  // As in the tool path, slots 0 and 2 (the tool path and c->app) become zmxsim and FIX/app. The
  // copy targets FIX/patch, so make rebuilds both parts under another folder.
  create[0] = "zmxsim";
  create[2] = "FIX/app";
  c->make = {ShellLine(create), ShellLine({"cp", "-a", patch, "FIX/patch"})};
  return MakeResult::kMade;
}

// A non-empty `at` is returned sorted with duplicates removed, and actions and stride are ignored.
// Otherwise the result holds the n values (not indexes) of the chosen actions in list order, where
// a run is a maximal stretch of neighbours with the same program, call and target.
std::vector<long> PickActions(const std::vector<Action> &actions, int stride, const std::vector<long> &at) {
  std::vector<long> picks;
  if (!at.empty()) {
    picks = at;
    std::sort(picks.begin(), picks.end());
    picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
    return picks;
  }
  auto key = [&](size_t i) { return actions[i].program + " " + actions[i].call + " " + actions[i].target; };
  size_t start = 0;
  for (size_t i = 0; i < actions.size(); ++i) {
    // start is the index where the current run began. With stride 3, a run of 7 picks offsets 0, 3
    // and 6. A run of 5 picks 0, 3 and its last, 4. A run of 1 picks its only member.
    if (i > 0 && key(i) != key(i - 1)) start = i;
    bool last_of_run = i + 1 == actions.size() || key(i + 1) != key(i);
    if (stride <= 1 || i == start || last_of_run || (i - start) % static_cast<size_t>(stride) == 0)
      picks.push_back(actions[i].n);
  }
  return picks;
}

}  // namespace zmxsim::vet
