/*
 * Renders a Vet as JUnit XML, one suite per case and one test case per matrix. ToJunit walks each
 * case's matrices from MatricesOf and collects that matrix's runs. A test case fails when any run
 * is not ok or, with no bad runs, when a gap note names the matrix. A matrix with neither runs nor
 * gap is left out. Suite counts are summed into the root's totals, and every inserted text passes
 * through XmlEscape.
 */
#include "vet_junit.h"

#include "util.h"

namespace zmxsim::vet {

std::string XmlEscape(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  // Bytes at or above 0x80 pass through unchanged, so UTF-8 text survives; a single quote is not
  // escaped.
  for (unsigned char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n':
      case '\t': out += static_cast<char>(ch); break;
      default:
        // XML 1.0 has no way to carry other control characters, not even escaped.
        if (ch < 0x20) out += Format("\\x%02X", ch);
        else out += static_cast<char>(ch);
    }
  }
  return out;
}

std::string ToJunit(const Vet &vet) {
  std::string suites;
  int all_tests = 0, all_failures = 0;
  for (const auto &c : vet.cases) {
    std::string cases;
    int tests = 0, failures = 0;
    for (const auto &matrix : MatricesOf(c)) {
      const char *m = matrix.c_str();
      std::string failed;
      int runs = 0, bad = 0;
      for (const auto &r : c.runs) {
        if (r.matrix != m) continue;
        ++runs;
        if (r.ok) continue;
        ++bad;
        failed += Format("%s (action %ld): ", r.id.c_str(), r.action) + r.outcome + ": " + r.why + "\n  " + r.words + "\n";
        for (const auto &cmd : r.reproduce) failed += "    " + cmd + "\n";
      }
      bool gap = false;
      // A gap belongs to this matrix when its text starts with the matrix name.
      for (const auto &g : c.gaps) gap = gap || g.rfind(m, 0) == 0;
      if (runs == 0 && !gap) continue;
      ++tests;
      std::string name = Format("%s %s %s", c.model.c_str(), c.fixture.c_str(), m);
      cases += Format("    <testcase classname=\"vet.%s.%s\" name=\"%s\">\n", XmlEscape(c.model).c_str(),
                      XmlEscape(c.fixture).c_str(), XmlEscape(name).c_str());
      // Bad runs take precedence, so a matrix with bad runs never shows its gap text.
      if (bad > 0) {
        ++failures;
        cases += Format("      <failure message=\"%d of %d runs break the promise\">", bad, runs) + XmlEscape(failed) +
                 "</failure>\n";
      } else if (gap) {
        ++failures;
        std::string text;
        for (const auto &g : c.gaps)
          if (g.rfind(m, 0) == 0) text += g + "\n";
        cases += "      <failure message=\"not run\">" + XmlEscape(text) + "</failure>\n";
      }
      cases += "    </testcase>\n";
    }
    all_tests += tests;
    all_failures += failures;
    suites += Format("  <testsuite name=\"vet %s %s\" tests=\"%d\" failures=\"%d\">\n", XmlEscape(c.model).c_str(),
                     XmlEscape(c.fixture).c_str(), tests, failures) +
              cases + "  </testsuite>\n";
  }
  return Format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"zmxsim vet\" tests=\"%d\" failures=\"%d\">\n",
                all_tests, all_failures) +
         suites + "</testsuites>\n";
}

}  // namespace zmxsim::vet
