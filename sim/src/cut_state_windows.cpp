/*
 * Groups the non-subset rows, in their given order, into windows: maximal runs of consecutive rows
 * that match one kind (unbootable, mixed, unclean). It prints each window, then a count per kind,
 * naming the actions from the actions log.
 */
#include "cut_state_windows.h"

#include <cstdio>
#include <map>

#include "util.h"

namespace zmxsim {

void PrintWindows(const std::vector<CutRow> &rows, const std::string &actions_log) {
  std::string text;
  ReadFile(actions_log, &text);
  std::map<long, std::string> descriptions;  // action number -> "PROGRAM CALL TARGET"
  long total = 0;
  for (const auto &line : SplitOn(text, '\n')) {
    uint64_t n = 0;
    auto words = SplitWords(line);
    if (words.size() < 3 || !ParseUint(words[0], &n)) continue;
    // Starts the description at the third word, searched after the second, so the rest of the line
    // keeps its own spacing: "5 123 cp write /dev/sda" gives "cp write /dev/sda".
    std::size_t at = line.find(words[2], line.find(words[1]) + words[1].size());
    descriptions[static_cast<long>(n)] = line.substr(at);
    total = std::max(total, static_cast<long>(n));
  }
  // Next action 0 (the end) is counted as total + 1 later, so total must cover every row's last
  // action.
  for (const auto &row : rows) total = std::max(total, row.next_action - 1);
  auto action = [&](long n) {
    if (n == 0) return std::string("end");
    auto d = descriptions.find(n);
    return std::to_string(n) + (d == descriptions.end() ? "" : " " + d->second);
  };
  struct Kind {
    const char *name;
    bool (*in)(const CutRow &);
  };
  // The kinds can overlap: a bootable, mixed, unclean row counts in two windows.
  const Kind kinds[] = {{"unbootable", [](const CutRow &r) { return !r.bootable; }},
                        {"mixed", [](const CutRow &r) { return r.bootable && r.mixed; }},
                        {"unclean", [](const CutRow &r) { return r.bootable && !r.clean; }}};
  std::string counts;
  for (const auto &kind : kinds) {
    int windows = 0, cuts = 0;
    const CutRow *first = nullptr, *last = nullptr;
    int in_window = 0;
    auto close = [&] {
      if (!first) return;
      // With total 40, a window from action 38 to the end gives a=38, b=41, actions=4.
      long a = first->next_action ? first->next_action : total + 1, b = last->next_action ? last->next_action : total + 1;
      printf("# window %s %s..%s cuts=%d actions=%ld | %s | %s\n", kind.name, first->id.c_str(), last->id.c_str(),
             in_window, b - a + 1, action(first->next_action).c_str(), action(last->next_action).c_str());
      ++windows;
      first = nullptr;
      in_window = 0;
    };
    for (const auto &row : rows) {
      // Subset rows neither extend nor close a window.
      if (row.subset) continue;
      if (!kind.in(row)) {
        close();
        continue;
      }
      if (!first) first = &row;
      last = &row;
      ++in_window;
      ++cuts;
    }
    close();
    counts += Format("%s%s %d (%d cuts)", counts.empty() ? "" : ", ", kind.name, windows, cuts);
  }
  printf("# windows: %s\n", counts.c_str());
}

}  // namespace zmxsim
