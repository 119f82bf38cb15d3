// `zmxsim fixture`: every fixture of the table made for one model holds what makes it that fixture (the
// patch placed on the volume, the earlier update's files, the fill level, ...), and fixture.conf says how
// to run it. The whole update on each fixture and model is bench/fixtures_update.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_run.h"
#include "zmxsim_fixture.h"

namespace {

using zmxsim_test::ApplianceTest;
using zmxsim_test::ReadHostFile;
using zmxsim_test::RunProcess;
using zmxsim_test::RunResult;
using zmxsim_test::ZmxsimPath;

// Printed from inside a made appliance ($1 is the host copy of the patch, bound in): whether the placed
// patch is that copy, which files of an update are there, and the facts each fixture is made of.
constexpr char kProbe[] = R"sh(
diff -r "$1" /volume1/upd@te >/dev/null && echo placed
for f in /volume1/ZarnUpgrade.tar /volume1/ZarnUpgrade.tar.gz /sbin/reboot.bak; do [ -e "$f" ] && echo "has $f"; done
grep -q ' ZarnUpgrade.tar ' /volume1/checksum.zarn 2>/dev/null && echo archive-line
cmp -s /sbin/reboot /volume1/upd@te/updater && echo reboot-replaced
mkdir -p /tmpRoot && mount -o ro /dev/sda1 /tmpRoot && [ -f /tmpRoot/.zarn/patch/checksum.zarn ] &&
  echo "recover $(grep -o 'buildnumber=.*' /tmpRoot/.zarn/patch/VERSION)"
cd /volume1/upd@te
[ -d packages ] && [ -f indexdb.txz ] && [ -f zarnhdpack_img.txz ] && echo companions
[ -x sas_fw_upgrade_tool/fw_upgrade ] && grep -q ' sas_fw_upgrade_tool/fw_upgrade ' checksum.zarn && echo fw-tool
[ -f uboot_do_upd.sh ] && echo uboot-script
[ -f RedBoot.msys ] && echo loader-image
[ -e /initrd ] || echo install-env
grep -q 'support_dual_head="yes"' /etc.defaults/zarninfo.conf && echo dual-head
echo "build $(grep -o 'buildnumber=.*' /etc.defaults/VERSION) hw $(cat /proc/sys/kernel/zarn_hw_version)"
echo "avail $(df -k --output=avail /volume1 | tail -1 | tr -d ' ')"
)sh";

struct Case {
  const char *fixture;
  const char *model;
  std::string command;  // fixture.conf's command, tabs as blanks
  bool no_staging;
  std::vector<std::string> facts;   // probe lines that must be there
  std::vector<std::string> absent;  // probe lines that must not
};

const std::vector<Case> &Cases() {
  static const std::vector<Case> cases = {
      {"fresh", "x86", "/volume1/upd@te/updater", false, {"placed", "build buildnumber=\"8451\" hw ZMX1019-x86"},
       {"has /volume1/ZarnUpgrade.tar", "companions", "install-env", "dual-head"}},
      {"companions", "x86", "/volume1/upd@te/updater", false, {"placed", "companions", "fw-tool"}, {}},
      {"full", "emmc", "/volume1/upd@te/updater", false, {"placed"}, {"has /volume1/ZarnUpgrade.tar"}},
      // With a patch of the test's own: the earlier update is one build older than it.
      {"pending", "x86", "/volume1/upd@te/updater", false,
       {"placed", "has /volume1/ZarnUpgrade.tar", "archive-line", "recover buildnumber=\"8999\""},
       {"has /sbin/reboot.bak"}},
      {"pending-bootloader", "flash", "/volume1/upd@te/updater", false,
       {"placed", "has /volume1/ZarnUpgrade.tar", "archive-line", "has /sbin/reboot.bak", "reboot-replaced",
        "install-env"},
       {}},
      {"bootloader", "flash", "/volume1/upd@te/updater", false,
       {"placed", "loader-image", "install-env", "build buildnumber=\"4479\" hw RX880media"},
       {"has /sbin/reboot.bak"}},
      {"dualhead", "x86", "/volume1/upd@te/updater", false, {"placed", "dual-head"}, {}},
      {"options-x", "x86", "/volume1/upd@te/updater -x", false, {"placed"}, {}},
      {"options-ri", "x86", "/volume1/upd@te/updater -r /volume1 -i", true, {"placed"}, {}},
      {"uboot-script", "x86", "/volume1/upd@te/updater", false, {"placed", "uboot-script"}, {}},
  };
  return cases;
}

std::map<std::string, std::string> ReadConf(const std::string &path) {
  std::map<std::string, std::string> conf;
  std::istringstream in(ReadHostFile(path).value_or(""));
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

long long VersionNumber(const std::string &patch, const std::string &key) {
  std::istringstream in(ReadHostFile(patch + "/VERSION").value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=\"", 0) == 0) return std::atoll(line.c_str() + key.size() + 2);
  }
  return -1;
}

RunResult Make(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {ZmxsimPath(), "fixture", "make"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, "", {}, 300);
}

using FixtureMake = ApplianceTest;

TEST(FixtureList, OneLinePerFixtureWithModelsAndPatchKind) {
  RunResult r = RunProcess({ZmxsimPath(), "fixture", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const auto &line : Lines(r.out)) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 4u) << line;
    names.push_back(fields[0]);
    EXPECT_TRUE(fields[2] == "yes" || fields[2] == "no") << line;
    std::istringstream models(fields[1]);
    for (std::string model; std::getline(models, model, ',');)
      EXPECT_TRUE(model == "x86" || model == "emmc" || model == "flash") << line;
  }
  for (const Case &c : Cases())
    EXPECT_NE(std::find(names.begin(), names.end(), c.fixture), names.end()) << c.fixture << " is not listed";
  EXPECT_EQ(names.size(), Cases().size()) << "a fixture without a case here";
}

TEST_F(FixtureMake, EachFixtureHoldsWhatMakesIt) {
  hostrun::TempDir tmp;
  // The pending case runs with a patch of the test's own, so a user's patch is taken as given.
  RunResult own = RunProcess({ZmxsimPath(), "mkpatch", tmp / "own", "--model", "x86", "--seed", "5"});
  ASSERT_EQ(own.status, 0) << own.err;
  for (const Case &c : Cases()) {
    SCOPED_TRACE(c.fixture);
    std::string dir = tmp / c.fixture;
    std::vector<std::string> args = {c.fixture, "--model", c.model, "--out", dir};
    if (std::string(c.fixture) == "pending") args.insert(args.end(), {"--patch", tmp / "own"});
    RunResult made = Make(args);
    ASSERT_EQ(made.status, 0) << made.err;

    auto conf = ReadConf(dir + "/fixture.conf");
    EXPECT_EQ(conf["name"], c.fixture);
    EXPECT_EQ(conf["model"], c.model);
    EXPECT_EQ(conf["patch_inside"], "/volume1/upd@te");
    std::string command = conf["command"];
    std::replace(command.begin(), command.end(), '\t', ' ');
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(conf["run_options"], "");
    EXPECT_EQ(conf["no_staging"], c.no_staging ? "1" : "0");
    EXPECT_FALSE(conf["description"].empty());
    EXPECT_EQ(ReadHostFile(dir + "/app/syslog.log").value_or("-"), "") << "the preparation's log is left";

    RunResult probe = RunProcess({ZmxsimPath(), "run", dir + "/app", "--bind", dir + "/patch", "--", "/bin/sh", "-c",
                                  kProbe, "sh", dir + "/patch"});
    std::vector<std::string> lines = Lines(probe.out);
    for (const auto &fact : c.facts)
      EXPECT_NE(std::find(lines.begin(), lines.end(), fact), lines.end()) << "no '" << fact << "' in\n" << probe.out << probe.err;
    for (const auto &fact : c.absent)
      EXPECT_EQ(std::find(lines.begin(), lines.end(), fact), lines.end()) << "'" << fact << "' in\n" << probe.out;

    if (std::string(c.fixture) == "pending") {
      EXPECT_EQ(ReadHostFile(dir + "/patch/VERSION"), ReadHostFile(tmp / "own/VERSION"));
    }
    if (std::string(c.fixture) == "full") {
      // Room for what the update puts on the volume first (the boot images and the dumps of the 16 MiB
      // flash), then less than unpacking needs.
      const long long dumps = 16384;
      long long needed = VersionNumber(dir + "/patch", "extractsize") + VersionNumber(dir + "/patch", "packageextractsize") +
                         VersionNumber(dir + "/patch", "indexdbextractsize") +
                         VersionNumber(dir + "/patch", "zarnhdpackimgextractsize");
      long long avail = -1;
      for (const auto &line : lines)
        if (line.rfind("avail ", 0) == 0) avail = std::atoll(line.c_str() + 6);
      EXPECT_GT(avail, dumps + 1024) << probe.out;
      EXPECT_LE(avail - dumps, needed + 10239) << probe.out;
    }
  }
}

// What cannot be made: a fixture of another model, a patch given to a fixture that builds its own, a
// folder in use (2); an earlier update with no build between the appliance's and the patch's (1, and the
// folder is left empty).
TEST_F(FixtureMake, RefusesWhatDoesNotApply) {
  hostrun::TempDir tmp;
  RunResult own = RunProcess({ZmxsimPath(), "mkpatch", tmp / "old", "--model", "x86", "--buildnumber", "7321"});
  ASSERT_EQ(own.status, 0) << own.err;
  hostrun::WriteFile(tmp / "used", "");
  std::filesystem::create_directory(tmp / "busy");
  hostrun::WriteFile(tmp / "busy/file", "");
  struct Refusal {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  for (const Refusal &r : std::vector<Refusal>{
           {{"bootloader", "--model", "x86", "--out", tmp / "a"}, 2, "does not apply to the x86 model"},
           {{"companions", "--model", "x86", "--out", tmp / "b", "--patch", tmp / "old"}, 2, "takes none"},
           {{"fresh", "--model", "x86", "--out", tmp / "busy"}, 2, "not an empty directory"},
           {{"nosuch", "--model", "x86", "--out", tmp / "c"}, 2, "no fixture 'nosuch'"},
           {{"pending", "--model", "x86", "--out", tmp / "empty", "--patch", tmp / "old"}, 1, "no build between"},
       }) {
    std::filesystem::create_directory(tmp / "empty");
    RunResult made = Make(r.args);
    EXPECT_EQ(made.status, r.status) << made.err;
    EXPECT_NE(made.err.find(r.message), std::string::npos) << made.err;
    EXPECT_EQ(std::count(made.err.begin(), made.err.end(), '\n'), 1) << made.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "empty")) << "a failed make leaves files behind";
  EXPECT_FALSE(std::filesystem::exists(tmp / "a"));
}

}  // namespace
