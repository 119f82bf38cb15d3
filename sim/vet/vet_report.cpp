/*
 * Renders a summarized Vet as one self-contained HTML page. ToHtml writes the head with kStyle,
 * the overall verdict and notes, then VerdictTable and Legend. VerdictTable takes its matrix
 * columns from Columns and fills each case's cells with MatrixCell. After that, each case gets a
 * section holding Timeline's inline SVG and Findings' table of the runs that are not ok. Timeline
 * places the step strip, each matrix band's run cells and the window lines under them through one
 * shared x_of mapping, so all of them line up by action. Outcome names double as the CSS classes
 * o-<outcome>, so Severity's order, Legend's swatches and kStyle's fills name the same outcomes.
 */
#include "vet_report.h"

#include <algorithm>
#include <map>

#include "util.h"
#include "vet_junit.h"

namespace zmxsim::vet {
namespace {

// The classes here are the ones the markup below emits: the verdict classes from VerdictClass, the
// o-<outcome> cell fills, accepted (filled with the #hatch pattern that each Timeline defines) and
// notok outlines.
constexpr char kStyle[] = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #1d232a; background: #fff; }
h1 { font-size: 22px; margin: 0 0 8px; }
h2 { font-size: 18px; margin: 28px 0 4px; }
.verdict { font-size: 18px; font-weight: 600; padding: 8px 12px; border-radius: 4px; display: inline-block; }
.pass { background: #d9f2dd; color: #145a22; }
.fail { background: #fadcdc; color: #8a1111; }
.incomplete { background: #fdf0c8; color: #6b4c00; }
table { border-collapse: collapse; margin: 12px 0; }
th, td { border: 1px solid #c9ced4; padding: 3px 8px; text-align: left; vertical-align: top; }
th { background: #eef1f4; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.legend span { display: inline-block; margin-right: 14px; }
.legend i { display: inline-block; width: 12px; height: 12px; vertical-align: -2px; margin-right: 4px; border: 1px solid #555; }
.timeline { overflow-x: auto; border: 1px solid #e3e6ea; padding: 4px; }
pre { background: #f5f6f8; padding: 6px; margin: 2px 0; white-space: pre-wrap; font-size: 12px; }
.note { color: #5a6470; }
svg text { font: 11px system-ui, sans-serif; }
.o-new { fill: #2e9e48; } .o-old { fill: #7f8c99; } .o-bootable { fill: #9fb7c9; }
.o-mixed { fill: #f0a030; } .o-unclean { fill: #d9c23a; } .o-unbootable { fill: #d62828; }
.o-false-success { fill: #c41bd6; stroke: #000; stroke-width: 1.5; }
.o-patch-lost, .o-bad-exit, .o-crash, .o-timeout, .o-error { fill: #5c0a0a; }
.accepted { fill: url(#hatch); }
.notok { stroke: #000; stroke-width: 1; }
.step { fill-opacity: .35; }
)";

// Fill of each step's strip in Timeline; a step not listed here gets the same grey as checks.
const std::map<std::string, std::string> kStepColours = {
    {"checks", "#c9ced4"}, {"boot images", "#5b8def"}, {"flash", "#e0703a"},  {"recover patch", "#9b6bd6"},
    {"staging", "#3aa89b"}, {"reboot replacement", "#d6a21b"}};

// The label of a matrix's band and column.
std::string BandLabel(const std::string &matrix) {
  // k is the repeat count: error3 gives "3 failed actions" and error1 gives "failed action". A
  // matrix with no rule here is shown by its own name.
  int k = RepeatOf(matrix);
  if (matrix.rfind("error", 0) == 0) return k == 1 ? "failed action" : Format("%d failed actions", k);
  if (matrix.rfind("call", 0) == 0) return k == 1 ? "failed call" : Format("%d failed calls", k);
  if (matrix == "kill") return "kill cut";
  if (matrix == "cache") return "cache cut";
  if (matrix == "rerun") return "second run";
  if (matrix == "rollback") return "roll-back cut";
  return matrix;
}

// The matrices of every case but the plain run, in order: the columns of the verdict table. Without runs
// of its own, a vet shows the default ones.
std::vector<std::string> Columns(const Vet &vet) {
  // Gathers every case's matrices into one synthetic Case, one empty run per matrix, so that a
  // single MatricesOf call orders the columns across all cases.
  Case all;
  for (const auto &c : vet.cases) {
    for (const auto &m : MatricesOf(c)) {
      Run r;
      r.matrix = m;
      all.runs.push_back(r);
    }
  }
  std::vector<std::string> out;
  for (const auto &m : MatricesOf(all))
    if (m != "plain") out.push_back(m);
  // These default columns keep the table's shape when no case has runs beyond the plain one.
  if (out.empty()) out = {"error1", "error3", "kill", "cache", "rerun"};
  return out;
}

// Ranks outcomes by their place in order, later meaning worse; Timeline colours each cell by the
// worst run. An outcome missing from the list ranks 12, above error.
int Severity(const std::string &outcome) {
  static const std::vector<std::string> order = {"new",        "old",           "bootable",   "mixed",    "unclean",
                                                 "unbootable", "false-success", "patch-lost", "bad-exit", "crash",
                                                 "timeout",    "error"};
  auto it = std::find(order.begin(), order.end(), outcome);
  return static_cast<int>(it - order.begin());
}

std::string Esc(const std::string &s) { return XmlEscape(s); }

// A case that did not pass is INCOMPLETE rather than FAIL when any gap left something not run.
std::string VerdictClass(const Case &c) { return c.pass ? "pass" : c.gaps.empty() ? "fail" : "incomplete"; }
std::string VerdictWord(const Case &c) { return c.pass ? "PASS" : c.gaps.empty() ? "FAIL" : "INCOMPLETE"; }

// A cell reads runs, then outcome counts, e.g. "3: old 2, new 1", and is marked fail when any of
// its runs is not ok. With no runs it shows "not run" (marked fail) if a gap starts with this
// matrix's name, and a dash otherwise.
std::string MatrixCell(const Case &c, const std::string &matrix) {
  int n = CountRuns(c, matrix);
  if (n == 0) {
    for (const auto &g : c.gaps)
      if (g.rfind(matrix, 0) == 0) return "<td class=\"fail\">not run</td>";
    return "<td>-</td>";
  }
  std::string text;
  for (const auto &o : Outcomes(c, matrix)) text += Format("%s%s %d", text.empty() ? "" : ", ", o.c_str(), CountOutcome(c, matrix, o));
  bool bad = std::any_of(c.runs.begin(), c.runs.end(), [&](const Run &r) { return r.matrix == matrix && !r.ok; });
  return Format("<td%s>%d: %s</td>", bad ? " class=\"fail\"" : "", n, Esc(text).c_str());
}

// Only unbootable windows say whether they were accepted.
std::string WindowText(const Window &w) {
  return Format("%s %s: actions %ld..%ld (%d wide, %d cuts) at %s%s", w.matrix.c_str(), w.kind.c_str(), w.open_action,
                w.close_action, w.width, w.cuts, w.steps.c_str(),
                w.kind != "unbootable" ? "" : w.accepted ? ", accepted" : ", NOT accepted");
}

std::string VerdictTable(const Vet &vet) {
  const auto columns = Columns(vet);
  std::string html =
      "<table class=\"verdicts\"><tr><th>model</th><th>fixture</th><th>verdict</th><th>actions</th><th>plain</th>";
  for (const auto &m : columns) {
    // Cut and rerun columns get plural headers; the other matrices take BandLabel's text.
    std::string label = m == "kill" ? "kill cuts" : m == "cache" ? "cache cuts" : m == "rerun" ? "second runs" : m == "rollback" ? "roll-back cuts" : BandLabel(m);
    html += "<th>" + Esc(label) + "</th>";
  }
  html += "<th>windows</th></tr>\n";
  for (const auto &c : vet.cases) {
    std::string windows;
    for (const auto &w : c.windows) windows += Esc(WindowText(w)) + "<br>";
    html += Format("<tr class=\"case-row\"><td>%s</td><td>%s</td><td class=\"%s\">%s</td><td class=\"num\">%zu</td>",
                   Esc(c.model).c_str(), Esc(c.fixture).c_str(), VerdictClass(c).c_str(), VerdictWord(c).c_str(),
                   c.actions.size());
    html += MatrixCell(c, "plain");
    for (const auto &m : columns) html += MatrixCell(c, m);
    html += "<td>" + windows + "</td></tr>\n";
  }
  return html + "</table>\n";
}

// Swatches for nine outcomes. bad-exit, timeout and error share crash's fill in kStyle, so the
// crash swatch stands for them too.
std::string Legend() {
  std::string html = "<p class=\"legend\">";
  for (const char *o : {"new", "old", "bootable", "mixed", "unclean", "unbootable", "false-success", "patch-lost", "crash"})
    html += Format("<span><svg width=\"12\" height=\"12\"><rect class=\"o-%s\" width=\"12\" height=\"12\"/></svg> %s</span>", o, o);
  html += "<span><svg width=\"12\" height=\"12\"><rect class=\"accepted\" width=\"12\" height=\"12\"/></svg> unbootable "
          "inside an accepted window</span><span>black outline: breaks the promise</span></p>\n";
  return html;
}

std::string Timeline(const Case &c) {
  // total is the last action's number; x_of and the end label treat it as the count of actions.
  const long total = c.actions.empty() ? 0 : c.actions.back().n;
  const double label_w = 130, band_h = 16, gap = 4, step_h = 18;
  // Cell width spreads the actions over about 1400 px, clamped to 1..10 px: 139 actions give 10
  // px, 699 give 2 px and 3000 give 1 px.
  const double cw = std::clamp(1400.0 / static_cast<double>(total + 1), 1.0, 10.0);
  // Failed calls are numbered on their own, not by action: they have no place on this timeline.
  std::vector<std::pair<std::string, std::string>> bands;
  for (const auto &m : MatricesOf(c))
    if (m != "plain" && m.rfind("call", 0) != 0 && CountRuns(c, m) > 0) bands.emplace_back(m, BandLabel(m));
  // One extra column past the last action holds the runs at action 0.
  const double width = label_w + cw * static_cast<double>(total + 1) + 10;
  const double height = step_h + gap + static_cast<double>(bands.size()) * (band_h + gap) + 20;
  // Action n sits in column n-1. Action 0, a cut after the last action, takes column total, the
  // extra one.
  auto x_of = [&](long action) { return label_w + cw * static_cast<double>((action == 0 ? total + 1 : action) - 1); };
  std::string svg = Format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\">", width, height);
  svg += "<defs><pattern id=\"hatch\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\" "
         "patternTransform=\"rotate(45)\"><rect width=\"4\" height=\"4\" fill=\"#f3b6b6\"/>"
         "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"4\" stroke=\"#d62828\" stroke-width=\"2\"/></pattern></defs>";
  // Steps: runs of actions of the same step.
  svg += Format("<text x=\"0\" y=\"%.0f\">steps</text>", step_h - 5);
  // Consecutive actions that share a step form one strip, whose width is cw times the number of
  // actions in the group.
  for (size_t i = 0; i < c.actions.size();) {
    size_t j = i;
    while (j < c.actions.size() && c.actions[j].step == c.actions[i].step) ++j;
    double x = x_of(c.actions[i].n), w = cw * static_cast<double>(j - i);
    auto colour = kStepColours.count(c.actions[i].step) ? kStepColours.at(c.actions[i].step) : "#c9ced4";
    svg += Format("<g class=\"step-group\"><rect class=\"step\" x=\"%.1f\" y=\"0\" width=\"%.1f\" height=\"%.0f\" fill=\"%s\">"
                  "<title>%s: actions %ld..%ld</title></rect>",
                  x, w, step_h, colour.c_str(), Esc(c.actions[i].step).c_str(), c.actions[i].n, c.actions[j - 1].n);
    // A label is drawn only when there are about 7 px per character: flash needs a strip wider
    // than 35 px. The title names the step either way.
    if (w > 7.0 * static_cast<double>(c.actions[i].step.size()))
      svg += Format("<text x=\"%.1f\" y=\"%.0f\">%s</text>", x + 3, step_h - 5, Esc(c.actions[i].step).c_str());
    svg += "</g>";
    i = j;
  }
  std::map<long, const Action *> by_n;
  // Actions indexed by number, used for the cell titles.
  for (const auto &a : c.actions) by_n[a.n] = &a;
  double y = step_h + gap;
  for (const auto &[matrix, label] : bands) {
    svg += Format("<text x=\"0\" y=\"%.0f\">%s</text>", y + band_h - 4, Esc(label).c_str());
    // This band's runs grouped by action; std::map keeps the cells in action order.
    std::map<long, std::vector<const Run *>> at;
    for (const auto &r : c.runs)
      if (r.matrix == matrix) at[r.action].push_back(&r);
    for (const auto &[action, runs] : at) {
      // One rect per action, coloured by its most severe run and outlined when any run there is
      // not ok.
      const Run *worst = runs[0];
      bool all_ok = true;
      for (const Run *r : runs) {
        all_ok = all_ok && r->ok;
        if (Severity(r->outcome) > Severity(worst->outcome)) worst = r;
      }
      std::string title;
      // Action 0 is looked up as -1 rather than 0, so it takes the "after the last action" text
      // and the step "end".
      auto it = by_n.find(action == 0 ? -1 : action);
      std::string what = it != by_n.end() ? Format("action %ld: %s %s %s", action, it->second->program.c_str(),
                                                     it->second->call.c_str(), it->second->target.c_str())
                                          : std::string(action == 0 ? "after the last action" : Format("action %ld", action));
      title = what + " [" + (it != by_n.end() ? it->second->step : std::string("end")) + "]";
      size_t shown = 0;
      for (const Run *r : runs) {
        // At most 8 runs are described in a title: with 11 runs it lists 8, then "... and 3 more".
        if (++shown > 8) {
          title += Format("\n... and %zu more", runs.size() - 8);
          break;
        }
        title += "\n" + r->id + ": " + r->outcome + (r->ok ? "" : " (breaks the promise)");
        // Kill and cache rows are cuts rather than updates run to an exit, so they show no exit
        // status or progress.
        if (matrix != "kill" && matrix != "cache") title += Format(", exit %d, progress ", r->exit_status) + r->progress;
        title += "\n  " + r->words;
        if (!r->why.empty()) title += "\n  " + r->why;
      }
      std::string cls = "cell o-" + worst->outcome;
      // The accepted class adds the #hatch fill, and only to unbootable cells that are still ok.
      if (worst->outcome == "unbootable" && worst->ok) cls += " accepted";
      if (!all_ok) cls += " notok";
      // false-success cells reach 3 px beyond the band on each side.
      bool loud = worst->outcome == "false-success";
      svg += Format("<rect class=\"%s\" data-run=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"><title>",
                    cls.c_str(), Esc(worst->id).c_str(), x_of(action), loud ? y - 3 : y, std::max(cw - 0.3, 0.7),
                    loud ? band_h + 6 : band_h) +
             Esc(title) + "</title></rect>";
    }
    // The windows of this matrix, as a line under its band.
    for (const auto &w : c.windows) {
      if (w.matrix != matrix) continue;
      // Colour by kind: accepted unbootable windows are light red, other unbootable ones dark red,
      // unclean ones yellow and any other kind orange.
      const char *colour = w.kind == "unbootable" ? (w.accepted ? "#e88" : "#b00") : w.kind == "unclean" ? "#c9a800" : "#e09020";
      // The line starts at the action after open_action, never before action 1, and is at least
      // 1.5 px wide.
      svg += Format("<rect class=\"window\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"3\" fill=\"%s\"><title>%s</title></rect>",
                    x_of(std::max(1L, w.open_action + 1)), y + band_h + 0.5, std::max(cw * w.width, 1.5), colour,
                    Esc(WindowText(w)).c_str());
    }
    // Bands stack downward; the height computed above reserves band_h + gap for each band.
    y += band_h + gap;
  }
  svg += Format("<text x=\"%.0f\" y=\"%.0f\">action 1</text>", label_w, height - 4);
  svg += Format("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%ld, end</text>", width - 10, height - 4, total);
  return svg + "</svg>";
}

// Lists the runs that are not ok, up to 40 rows, while bad keeps counting past that for the
// heading: 55 such runs give "(55, the first 40 shown; results.json has all)". A case with none
// yields an empty string and no heading.
std::string Findings(const Case &c) {
  std::string html;
  size_t shown = 0, bad = 0;
  for (const auto &r : c.runs) {
    if (r.ok) continue;
    if (++bad > 40) continue;
    ++shown;
    std::string cmds;
    // Each reproduction command goes on its own line inside the pre block.
    for (const auto &cmd : r.reproduce) cmds += cmd + "\n";
    html += "<tr class=\"finding\"><td>" + r.matrix + "</td><td>" + Esc(r.id) + "</td><td>" + Esc(r.outcome) + "</td><td>" +
            Esc(r.why) + "<br><code>" + Esc(r.words) + "</code>";
    if (!cmds.empty()) html += "<pre>" + Esc(cmds) + "</pre>";
    html += "</td></tr>\n";
  }
  if (bad == 0) return "";
  std::string head = Format("<h3>Runs that break the promise (%zu", bad);
  if (shown < bad) head += Format(", the first %zu shown; results.json has all", shown);
  return head + ")</h3>\n<table><tr><th>matrix</th><th>run</th><th>outcome</th><th>why, boot-check, reproduction</th></tr>\n" +
         html + "</table>\n";
}

}  // namespace

std::string ToHtml(const Vet &vet) {
  // The overall word follows the same rule as VerdictWord: a vet that did not pass is INCOMPLETE
  // when any case has gaps.
  bool incomplete = std::any_of(vet.cases.begin(), vet.cases.end(), [](const Case &c) { return !c.gaps.empty(); });
  std::string word = vet.pass ? "PASS" : incomplete ? "INCOMPLETE" : "FAIL";
  std::string cls = vet.pass ? "pass" : incomplete ? "incomplete" : "fail";
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>zmxsim vet: " +
                     Esc(vet.patch) + "</title><style>" + kStyle + "</style></head><body>\n";
  // Without a patch path, the heading names the updater instead.
  html += "<h1>Vet of " + Esc(vet.patch.empty() ? "the default patch with the updater " + vet.updater : vet.patch) +
          "</h1>\n";
  html += Format("<p id=\"verdict\" class=\"verdict %s\">%s</p>\n", cls.c_str(), word.c_str());
  // The errno note appears only when failures return something other than EIO, or when calls
  // rather than actions were failed.
  if (vet.errno_name != "EIO" || !vet.calls.empty())
    html += "<p class=\"note\">The failed " + Esc(vet.calls.empty() ? "actions" : "calls of the kinds " + vet.calls) +
            " return " + Esc(vet.errno_name) + ".</p>\n";
  html += Format("<p class=\"note\">seed %llu, stride %d. A cell is one run (a failed action, a cut before an action, or the "
                 "second run after a cut); its title names the action and what boot-check found.</p>\n",
                 vet.seed, vet.stride);
  for (const auto &n : vet.notes) html += "<p class=\"note\">" + Esc(n) + "</p>\n";
  html += VerdictTable(vet) + Legend();
  for (const auto &c : vet.cases) {
    // The section id joins model and fixture, so a case can be linked as #case-model-fixture.
    html += Format("<section class=\"case\" id=\"case-%s-%s\"><h2>%s %s: <span class=\"%s\">%s</span></h2>\n",
                   Esc(c.model).c_str(), Esc(c.fixture).c_str(), Esc(c.model).c_str(), Esc(c.fixture).c_str(),
                   VerdictClass(c).c_str(), VerdictWord(c).c_str());
    html += "<p>" + Esc(c.description) + "</p>\n";
    for (const auto &g : c.gaps) html += "<p class=\"incomplete\">not run: " + Esc(g) + "</p>\n";
    for (const auto &n : c.notes) html += "<p class=\"note\">" + Esc(n) + "</p>\n";
    html += "<div class=\"timeline\">" + Timeline(c) + "</div>\n";
    html += Findings(c);
    html += "</section>\n";
  }
  return html + "</body></html>\n";
}

}  // namespace zmxsim::vet
