/*
 * Writes a summarized Vet as one JSON object tagged with kFormat, and reads such text back into a
 * Vet. ToJson builds the tree bottom-up: RunJson, ActionsJson and CaseJson each return a new
 * object that the caller adds to its parent. json-c's add calls hand ownership to that parent, so
 * only the root is held by the caller. FromJson goes the other way through the lenient getters
 * Str, Int, Bool, Array and List, which turn missing or mistyped keys into empty values instead of
 * failing. The two sides agree on key names only by spelling, so a key renamed in one must be
 * renamed in the other.
 */
#include "vet_json.h"

#include <json-c/json.h>

#include "corelib/raii.h"

namespace zmxsim::vet {
namespace {

// Written as the format key and required verbatim by FromJson; text with any other value is
// refused.
constexpr const char *kFormat = "zmxsim-vet 1";

// Each helper adds a fresh value under key; json_object_object_add replaces an earlier value with
// the same key.
void Put(json_object *o, const char *key, const std::string &v) {
  json_object_object_add(o, key, json_object_new_string(v.c_str()));
}
void PutInt(json_object *o, const char *key, long long v) { json_object_object_add(o, key, json_object_new_int64(v)); }
void PutBool(json_object *o, const char *key, bool v) { json_object_object_add(o, key, json_object_new_boolean(v)); }
// An empty list still yields an empty array, not a missing key.
void PutList(json_object *o, const char *key, const std::vector<std::string> &list) {
  json_object *a = json_object_new_array();
  for (const auto &s : list) json_object_array_add(a, json_object_new_string(s.c_str()));
  json_object_object_add(o, key, a);
}

// reproduce is always written as an array, even when empty.
json_object *RunJson(const Run &r) {
  json_object *o = json_object_new_object();
  Put(o, "matrix", r.matrix);
  Put(o, "id", r.id);
  PutInt(o, "action", r.action);
  PutInt(o, "seq", r.seq);
  Put(o, "outcome", r.outcome);
  PutBool(o, "ok", r.ok);
  PutInt(o, "exit", r.exit_status);
  Put(o, "progress", r.progress);
  Put(o, "words", r.words);
  Put(o, "why", r.why);
  PutList(o, "reproduce", r.reproduce);
  return o;
}

// Serves both the actions and the calls of a case, with the five keys FromJson reads back in the
// order n, program, call, target, step.
json_object *ActionsJson(const std::vector<Action> &list) {
  json_object *actions = json_object_new_array();
  for (const auto &a : list) {
    json_object *x = json_object_new_object();
    PutInt(x, "n", a.n);
    Put(x, "program", a.program);
    Put(x, "call", a.call);
    Put(x, "target", a.target);
    Put(x, "step", a.step);
    json_object_array_add(actions, x);
  }
  return actions;
}

// verdict comes from VerdictLine. pass, verdict and windows are written, but FromJson does not
// read them back. calls appears only when non-empty.
json_object *CaseJson(const Case &c) {
  json_object *o = json_object_new_object();
  Put(o, "model", c.model);
  Put(o, "fixture", c.fixture);
  Put(o, "description", c.description);
  PutBool(o, "pass", c.pass);
  Put(o, "verdict", VerdictLine(c));
  PutList(o, "notes", c.notes);
  PutList(o, "gaps", c.gaps);
  json_object_object_add(o, "actions", ActionsJson(c.actions));
  if (!c.calls.empty()) json_object_object_add(o, "calls", ActionsJson(c.calls));
  json_object *windows = json_object_new_array();
  for (const auto &w : c.windows) {
    json_object *x = json_object_new_object();
    Put(x, "matrix", w.matrix);
    Put(x, "kind", w.kind);
    Put(x, "first", w.first_id);
    Put(x, "last", w.last_id);
    PutInt(x, "open_action", w.open_action);
    PutInt(x, "close_action", w.close_action);
    PutInt(x, "cuts", w.cuts);
    PutInt(x, "width", w.width);
    Put(x, "steps", w.steps);
    PutBool(x, "accepted", w.accepted);
    json_object_array_add(windows, x);
  }
  json_object_object_add(o, "windows", windows);
  json_object *runs = json_object_new_array();
  for (const auto &r : c.runs) json_object_array_add(runs, RunJson(r));
  json_object_object_add(o, "runs", runs);
  return o;
}

// A missing key or a non-string value gives "".
std::string Str(json_object *o, const char *key) {
  json_object *v = nullptr;
  return json_object_object_get_ex(o, key, &v) && json_object_is_type(v, json_type_string) ? json_object_get_string(v)
                                                                                           : "";
}
// A missing key gives 0; a present value of another type is converted by json_object_get_int64.
long long Int(json_object *o, const char *key) {
  json_object *v = nullptr;
  return json_object_object_get_ex(o, key, &v) ? json_object_get_int64(v) : 0;
}
// False when the key is missing.
bool Bool(json_object *o, const char *key) {
  json_object *v = nullptr;
  return json_object_object_get_ex(o, key, &v) && json_object_get_boolean(v);
}
json_object *Array(json_object *o, const char *key) {
  json_object *v = nullptr;
  return json_object_object_get_ex(o, key, &v) && json_object_is_type(v, json_type_array) ? v : nullptr;
}
// Each element's string, in array order; a missing key or a non-array gives an empty list.
std::vector<std::string> List(json_object *o, const char *key) {
  std::vector<std::string> out;
  if (json_object *a = Array(o, key))
    for (size_t i = 0; i < json_object_array_length(a); ++i) out.push_back(json_object_get_string(json_object_array_get_idx(a, i)));
  return out;
}

}  // namespace

// updater and calls are left out when empty, and FromJson reads their absence back as empty
// strings. The seed is stored as a signed 64-bit number and cast back to unsigned on reading.
std::string ToJson(const Vet &vet) {
  UniqueJson root(json_object_new_object());
  Put(root.get(), "format", kFormat);
  Put(root.get(), "patch", vet.patch);
  PutInt(root.get(), "seed", static_cast<long long>(vet.seed));
  PutInt(root.get(), "stride", vet.stride);
  if (!vet.updater.empty()) Put(root.get(), "updater", vet.updater);
  Put(root.get(), "errno", vet.errno_name);
  if (!vet.calls.empty()) Put(root.get(), "calls", vet.calls);
  PutInt(root.get(), "subsets", vet.subsets);
  PutBool(root.get(), "pass", vet.pass);
  PutList(root.get(), "notes", vet.notes);
  json_object *cases = json_object_new_array();
  for (const auto &c : vet.cases) json_object_array_add(cases, CaseJson(c));
  json_object_object_add(root.get(), "cases", cases);
  // Pretty, spaced output with '/' left unescaped, ending with a newline.
  return std::string(json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED |
                                                                    JSON_C_TO_STRING_NOSLASHESCAPE)) +
         "\n";
}

// Fails only when the text is not a JSON object or lacks the exact format string. Every other
// missing key gets a default, so a partial file still loads.
bool FromJson(const std::string &text, Vet *vet, std::string *error) {
  UniqueJson root(json_tokener_parse(text.c_str()));
  if (!root || !json_object_is_type(root.get(), json_type_object)) {
    *error = "not JSON";
    return false;
  }
  if (Str(root.get(), "format") != kFormat) {
    *error = std::string("not a vet's results (format is not \"") + kFormat + "\")";
    return false;
  }
  vet->patch = Str(root.get(), "patch");
  vet->seed = static_cast<unsigned long long>(Int(root.get(), "seed"));
  vet->stride = static_cast<int>(Int(root.get(), "stride"));
  vet->updater = Str(root.get(), "updater");
  vet->errno_name = Str(root.get(), "errno");
  // A missing or empty errno name becomes EIO.
  if (vet->errno_name.empty()) vet->errno_name = "EIO";
  vet->calls = Str(root.get(), "calls");
  json_object *subsets = nullptr;
  // A missing subsets key means 2, but an explicit 0 stays 0, so presence is tested apart from the
  // value.
  vet->subsets = json_object_object_get_ex(root.get(), "subsets", &subsets) ? static_cast<int>(json_object_get_int64(subsets)) : 2;
  vet->notes = List(root.get(), "notes");
  // cases is cleared first so a reused Vet holds only this text's cases; the scalar fields above
  // are simply overwritten.
  vet->cases.clear();
  json_object *cases = Array(root.get(), "cases");
  for (size_t i = 0; cases && i < json_object_array_length(cases); ++i) {
    json_object *co = json_object_array_get_idx(cases, i);
    Case c;
    c.model = Str(co, "model");
    c.fixture = Str(co, "fixture");
    c.description = Str(co, "description");
    c.notes = List(co, "notes");
    c.gaps = List(co, "gaps");
    // actions and calls share one parsing loop; a case without a calls key leaves c.calls empty.
    for (auto [key, list] : {std::pair{"actions", &c.actions}, std::pair{"calls", &c.calls}}) {
      json_object *actions = Array(co, key);
      for (size_t j = 0; actions && j < json_object_array_length(actions); ++j) {
        json_object *x = json_object_array_get_idx(actions, j);
        list->push_back({Int(x, "n"), Str(x, "program"), Str(x, "call"), Str(x, "target"), Str(x, "step")});
      }
    }
    json_object *runs = Array(co, "runs");
    for (size_t j = 0; runs && j < json_object_array_length(runs); ++j) {
      json_object *x = json_object_array_get_idx(runs, j);
      Run r;
      r.matrix = Str(x, "matrix");
      r.id = Str(x, "id");
      r.action = Int(x, "action");
      r.seq = Int(x, "seq");
      r.outcome = Str(x, "outcome");
      r.ok = Bool(x, "ok");
      r.exit_status = static_cast<int>(Int(x, "exit"));
      r.progress = Str(x, "progress");
      r.words = Str(x, "words");
      r.why = Str(x, "why");
      r.reproduce = List(x, "reproduce");
      c.runs.push_back(std::move(r));
    }
    vet->cases.push_back(std::move(c));
  }
  return true;
}

}  // namespace zmxsim::vet
