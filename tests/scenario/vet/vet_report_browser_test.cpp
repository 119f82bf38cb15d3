// report.html as a browser shows it: a headless Chromium loads the page of a small vet (merged from a
// results.json made here, so no appliance is needed), its DOM holds a cell per run and the verdict, and its
// screenshot is not blank.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "host_run.h"
#include "vet_json.h"
#include "vet_model.h"
#include "zmxsim_fixture.h"

namespace {

using namespace zmxsim::vet;
using VetRun = zmxsim::vet::Run;  // testing::Test has a Run() of its own

// Returns the first of the two usual install paths that is executable, or empty so the test skips.
std::string Chromium() {
  for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

hostrun::Result Browse(const std::string &chromium, const std::vector<std::string> &what, const std::string &page) {
  hostrun::TempDir profile;
  std::vector<std::string> argv = {"/usr/bin/timeout",
                                   "120",
                                   chromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path()};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.push_back("file://" + page);
  return hostrun::RunProgram(argv);
}

// The number of distinct bytes of the PNG's pixel data (filter bytes included): a blank page gives one or two.
size_t DistinctPixelBytes(const std::string &png) {
  // Anything that does not start with the PNG signature counts as 0, below the test's threshold.
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return 0;
  std::string idat;
  // Each chunk is a 4-byte big-endian length, a 4-byte type, the data and a 4-byte CRC, hence 12 +
  // len to the next chunk. IDAT data are joined because the zlib stream may span several IDAT
  // chunks.
  for (size_t pos = 8; pos + 12 <= png.size();) {
    uint32_t len = (static_cast<uint8_t>(png[pos]) << 24) | (static_cast<uint8_t>(png[pos + 1]) << 16) |
                   (static_cast<uint8_t>(png[pos + 2]) << 8) | static_cast<uint8_t>(png[pos + 3]);
    if (png.compare(pos + 4, 4, "IDAT") == 0) idat += png.substr(pos + 8, len);
    pos += 12 + len;
  }
  // Room for 64 MiB of raw rows, while a 1200x700 shot at four bytes a pixel needs about 3.4 MB.
  // Data that do not inflate into it make uncompress fail, which gives 0.
  std::vector<unsigned char> pixels(64 << 20);
  uLongf size = pixels.size();
  if (uncompress(pixels.data(), &size, reinterpret_cast<const Bytef *>(idat.data()), idat.size()) != Z_OK) return 0;
  return std::set<unsigned char>(pixels.begin(), pixels.begin() + static_cast<long>(size)).size();
}

// A vet of one small update: every kind of cell, one failure reported as success, one unbootable window.
std::string SmallVetJson() {
  // Five actions, a plain run, then error1 runs fail@1..5 and kill runs kill@1..5, one at each
  // action, making ten cells. fail@4 is the false success, kill@4 is mixed and kill@5 is the
  // unbootable window.
  Case c;
  c.model = "x86";
  c.fixture = "fresh";
  c.description = "made by the test";
  EXPECT_TRUE(ParseActions("1 6 updater write /tmp/update.progress\n"
                           "2 6 updater write /tmp/bootmnt/.zImage.0a1b2c3d\n"
                           "3 6 updater renameat /tmp/bootmnt/.zImage.0a1b2c3d -> /tmp/bootmnt/zImage\n"
                           "4 9 xz write /volume1/.ZarnUpgrade.tar.aB3dE5\n"
                           "5 6 updater rename /volume1/.ZarnUpgrade.tar.aB3dE5 -> /volume1/ZarnUpgrade.tar\n",
                           &c.actions));
  auto run = [](const char *matrix, std::string id, long action, const char *outcome, bool ok) {
    VetRun r;
    r.matrix = matrix;
    r.id = std::move(id);
    r.action = r.seq = action;
    r.outcome = outcome;
    r.ok = ok;
    r.words = "boot=old state=" + std::string(outcome);
    return r;
  };
  c.runs = {run("plain", "plain", 0, "new", true)};
  for (long n = 1; n <= 5; ++n) c.runs.push_back(run("error1", "fail@" + std::to_string(n), n, n == 4 ? "false-success" : "old", n != 4));
  for (long n = 1; n <= 5; ++n)
    c.runs.push_back(run("kill", "kill@" + std::to_string(n), n, n == 5 ? "unbootable" : n > 3 ? "mixed" : "old", n != 5));
  Vet vet;
  vet.patch = "/patch";
  vet.cases.push_back(c);
  Summarize(&vet);
  return ToJson(vet);
}

TEST(VetReportBrowser, ChromiumShowsTheCellsAndTheVerdict) {
  std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it): the report is not checked in a browser";
  hostrun::TempDir dir;
  ASSERT_EQ(mkdir((dir / "shard").c_str(), 0755), 0);
  hostrun::WriteFile(dir / "shard/results.json", SmallVetJson());
  // Merging the one shard writes the report under out; status 1 is the vet's failure, caused by
  // fail@4.
  auto merged = hostrun::RunProgram({zmxsim_test::ZmxsimPath(), "vet", "--merge", dir / "shard", "--out", dir / "out"});
  ASSERT_EQ(merged.status, 1) << merged.out << merged.err;  // the failure reported as success fails it

  auto dom = Browse(chromium, {"--dump-dom"}, dir / "out/report.html");
  ASSERT_EQ(dom.status, 0) << dom.err;
  size_t cells = 0;
  // ++pos steps past each match so the next find searches further on.
  for (size_t pos = 0; (pos = dom.out.find("class=\"cell ", pos)) != std::string::npos; ++pos) ++cells;
  EXPECT_EQ(cells, 10u) << "a cell per failed action and per cut";
  EXPECT_NE(dom.out.find("id=\"verdict\" class=\"verdict fail\">FAIL<"), std::string::npos) << dom.out.substr(0, 3000);
  EXPECT_NE(dom.out.find("class=\"cell o-false-success notok\""), std::string::npos);
  // A cell's title shows its action with the stable target and the step in brackets.
  EXPECT_NE(dom.out.find("<title>action 4: xz write /volume1/.ZarnUpgrade.tar.XXXXXX [staging]"), std::string::npos);

  auto shot = Browse(chromium, {"--window-size=1200,700", "--screenshot=" + (dir / "shot.png")}, dir / "out/report.html");
  ASSERT_EQ(shot.status, 0) << shot.err;
  // A blank page gives one or two distinct bytes, so more than 16 means something was drawn.
  EXPECT_GT(DistinctPixelBytes(hostrun::ReadFile(dir / "shot.png")), 16u) << "the screenshot is blank";
}

}  // namespace
