// `zmxsim try`: runs the patch's own updater in throwaway appliances of each model and reports each run
// in one table; a crashing or hanging updater is reported too, and nothing is left mounted or attached.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "host_run.h"
#include "zmxsim_fixture.h"

namespace {

using zmxsim_test::ApplianceTest;

// Table rows by model: cells split at runs of two or more blanks.
std::map<std::string, std::vector<std::string>> TableRows(const std::string &out) {
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    size_t pos = 0;
    while (pos < line.size()) {
      size_t gap = line.find("  ", pos);
      cells.push_back(line.substr(pos, gap == std::string::npos ? std::string::npos : gap - pos));
      if (gap == std::string::npos) break;
      pos = line.find_first_not_of(' ', gap);
    }
    if (cells.size() == 7 && cells[0] != "MODEL") rows[cells[0]] = cells;
  }
  return rows;
}

class TryTest : public ApplianceTest {
 protected:
  // Runs `zmxsim try` with its work folder in a fresh directory, then checks that nothing of the
  // throwaway appliances stays: no files, no loop device over their images, no mount.
  hostrun::Result Try(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "try"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = hostrun::RunProgram(argv, {}, {"TMPDIR=" + work_.path()});
    EXPECT_EQ(hostrun::RunProgram({"/bin/sh", "-c", "ls -A \"$0\"", work_.path()}).out, "");
    auto loops = hostrun::RunProgram({"/sbin/losetup", "-a"});
    EXPECT_EQ(loops.out.find(work_.path()), std::string::npos) << loops.out;
    EXPECT_EQ(hostrun::ReadFile("/proc/mounts").find(work_.path()), std::string::npos);
    return r;
  }
  // A patch directory whose updater is the given shell script.
  std::string ScriptPatch(const std::string &script) {
    std::string dir = patches_ / ("patch" + std::to_string(++count_));
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    hostrun::WriteFile(dir + "/updater", "#!/bin/sh\n" + script);
    chmod((dir + "/updater").c_str(), 0755);
    return dir;
  }
  hostrun::TempDir work_, patches_;
  int count_ = 0;
};

TEST_F(TryTest, TableShowsWhatEachRunChanged) {
  // Writes progress, changes the boot images (x86, eMMC), the kernel partition (eMMC, flash) and stages a file.
  std::string patch = ScriptPatch(R"(
printf 'P:60:      ' > /tmp/update.progress
boot=/dev/zarnboot2; [ -e "$boot" ] || boot=/dev/sda4
if [ -e "$boot" ]; then
  mkdir -p /tmp/m && mount "$boot" /tmp/m && printf new > /tmp/m/zImage && printf rd > /tmp/m/rd.bin && umount /tmp/m
fi
[ -e /dev/mtd1 ] && printf X | dd of=/dev/mtd1 conv=notrunc status=none
echo staged > /volume1/ZarnUpgrade.tar
printf 'R:0:      ' > /tmp/update.progress
)");
  auto r = Try({patch});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto rows = TableRows(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  const std::map<std::string, std::vector<std::string>> expected = {
      {"x86", {"+rd.bin ~zImage", "n/a"}},
      {"emmc", {"+rd.bin ~zImage", "~zImage"}},
      {"flash", {"n/a", "~zImage"}},
  };
  for (const auto &[model, cells] : expected) {
    SCOPED_TRACE(model);
    const auto &row = rows[model];
    EXPECT_EQ(row[1], "0");
    EXPECT_EQ(row[2], "R:0");
    EXPECT_EQ(row[4], cells[0]);
    EXPECT_EQ(row[5], cells[1]);
    EXPECT_EQ(row[6], "+/volume1/ZarnUpgrade.tar");
  }
}

TEST_F(TryTest, CrashesAndHangsAreReported) {
  struct Case {
    const char *script;
    std::vector<std::string> options;
    const char *exit_cell;
  };
  const Case cases[] = {
      {"printf 'A:10:      ' > /tmp/update.progress; kill -SEGV $$\n", {}, "139 (SIGSEGV)"},
      {"printf 'P:30:      ' > /tmp/update.progress; exec sleep 600\n", {"--timeout", "2"}, "timed out after 2 s"},
      {"exit 16\n", {}, "16"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::string> args = {ScriptPatch(c.script), "--model", "x86"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = Try(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto rows = TableRows(r.out);
    ASSERT_EQ(rows.count("x86"), 1u) << r.out;
    EXPECT_EQ(rows["x86"][1], c.exit_cell);
  }
}

// The patch's real updater, built by mkpatch, in all three models: one row each, and the exit status of
// try says whether every run succeeded. A patch without a build number fails in every model.
TEST_F(TryTest, RunsTheRealUpdaterOfAMkpatchPatch) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "good");
    std::string patch = patches_ / (damaged ? "damaged" : "good");
    std::vector<std::string> mk = {zmxsim_test::ZmxsimPath(), "mkpatch", patch};
    if (damaged) mk.insert(mk.end(), {"--omit-key", "buildnumber"});
    ASSERT_EQ(hostrun::RunProgram(mk).status, 0);
    auto r = Try({patch, "--timeout", "300"});
    auto rows = TableRows(r.out);
    ASSERT_EQ(rows.size(), 3u) << r.out << r.err;
    bool all_zero = true;
    for (const auto &[model, row] : rows) {
      all_zero = all_zero && row[1] == "0";
      if (damaged) {
        EXPECT_NE(row[1], "0") << model;
      }
    }
    EXPECT_EQ(r.status, all_zero ? 0 : 1) << r.out;
  }
}

TEST_F(TryTest, BadInputGetsOneLineAndStatus2) {
  hostrun::TempDir tmp;
  hostrun::WriteFile(tmp / "file", "x");
  mkdir((tmp / "nopatch").c_str(), 0755);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "missing patch directory"},
      {{tmp / "absent"}, "is not a directory"},
      {{tmp / "file"}, "is not a directory"},
      {{tmp / "nopatch"}, "is not a patch directory (no executable updater in it)"},
      {{tmp / "nopatch", "--model", "arm"}, "--model needs x86, emmc or flash"},
      {{tmp / "nopatch", "--timeout", "0"}, "--timeout needs a number of seconds"},
  };
  for (const auto &[args, message] : cases) {
    auto r = Try(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.err.rfind("zmxsim: try: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
