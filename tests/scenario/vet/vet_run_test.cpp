// `zmxsim vet` over real appliances: an updater that breaks the promise fails the vet with the runs that show
// it and the commands that reproduce them; shards merged give the outputs of the whole vet; what is not a
// patch is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host_run.h"
#include "zmxsim_fixture.h"

namespace {

using zmxsim_test::ApplianceTest;

class VetTest : public ApplianceTest {
 protected:
  hostrun::Result Vet(std::vector<std::string> args) {
    args.insert(args.begin(), {zmxsim_test::ZmxsimPath(), "vet"});
    return hostrun::RunProgram(args, {}, {"TMPDIR=" + work_.path()});
  }
  // A patch of mkpatch for the x86 model whose updater is the given program.
  std::string Patch(const std::string &name, const std::string &updater) {
    std::string dir = patches_ / name;
    auto r = hostrun::RunProgram({zmxsim_test::ZmxsimPath(), "mkpatch", dir, "--model", "x86", "--updater", updater,
                                  "--image", "vendor:5000", "--seed", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
  }
  std::string Script(const std::string &name, const std::string &body) {
    std::string path = patches_ / name;
    hostrun::WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  hostrun::TempDir work_, patches_, out_;
};

TEST_F(VetTest, UpdaterThatBreaksThePromiseFailsTheVet) {
  struct Row {
    const char *name, *script, *outcome;
  } rows[] = {
      // Reports success and changes nothing.
      {"idle", "printf 'R:0:      ' > /tmp/update.progress\n", "false-success"},
      // Fails after staging a file it leaves behind.
      {"leaves", "echo x > /volume1/ZarnUpgrade.tar\nprintf 'P:-16:    ' > /tmp/update.progress\nexit 16\n", "mixed"},
  };
  for (const auto &row : rows) {
    std::string patch = Patch(row.name, Script(std::string(row.name) + ".sh", row.script));
    std::string out = out_ / row.name;
    auto r = Vet({patch, "--model", "x86", "--matrix", "error", "--at", "1", "--out", out});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("x86 fresh: FAIL"), std::string::npos) << r.out;
    std::string results = hostrun::ReadFile(out + "/results.json");
    EXPECT_NE(results.find("\"outcome\": \"" + std::string(row.outcome) + "\""), std::string::npos) << results;
    std::string junit = hostrun::ReadFile(out + "/junit.xml");
    EXPECT_NE(junit.find("<failure"), std::string::npos) << junit;
    EXPECT_NE(junit.find("zmxsim run RUN --keep-tmp --fast-time"), std::string::npos) << "no reproduction: " << junit;
    EXPECT_NE(hostrun::ReadFile(out + "/report.html").find("breaks the promise"), std::string::npos);
  }
}

TEST_F(VetTest, MergedShardsEqualTheWholeVet) {
  std::string patch = Patch("real", zmxsim_test::BuildDir() + "/updater/updater");
  const std::vector<std::string> common = {patch, "--model", "x86", "--matrix", "error", "--at", "11", "--jobs", "2"};
  auto vet = [&](const std::string &out, std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--out", out_ / out});
    args.insert(args.end(), extra.begin(), extra.end());
    return Vet(args);
  };
  auto whole = vet("whole", {});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_NE(whole.out.find("x86 fresh: PASS | plain 1: new 1 | error1 1: old 1 | error3 1: old 1"), std::string::npos)
      << whole.out;
  ASSERT_EQ(vet("s1", {"--shard", "1/2"}).status, 0);
  ASSERT_EQ(vet("s2", {"--shard", "2/2"}).status, 0);
  EXPECT_NE(hostrun::ReadFile(out_ / "s1/results.json"), hostrun::ReadFile(out_ / "whole/results.json"));
  auto merged = Vet({"--merge", out_ / "s1", out_ / "s2", "--out", out_ / "merged"});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  for (const char *file : {"results.json", "junit.xml", "report.html"})
    EXPECT_EQ(hostrun::ReadFile(out_ / "merged/" + file), hostrun::ReadFile(out_ / "whole/" + file)) << file;
}

// The roll-back of a failed action is recorded and cut in cache mode from the failed action to the end, each
// cut named after the failed run and placed at its failed action.
TEST_F(VetTest, RollBackIsCutFromTheFailedActionOn) {
  std::string patch = Patch("real", zmxsim_test::BuildDir() + "/updater/updater");
  auto r = Vet({patch, "--model", "x86", "--matrix", "rollback", "--at", "11", "--rows", "--out", out_ / "rb"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("x86 fresh: PASS | plain 1: new 1 | error1 1: old 1 | rollback "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("error3"), std::string::npos) << "only error1's roll-backs are cut: " << r.out;
  for (const char *row : {" rollback fail@11:cache@11.", " rollback fail@11:end "})
    EXPECT_NE(r.out.find(row), std::string::npos) << row << " missing: " << r.out;
  EXPECT_EQ(r.out.find(" rollback fail@11:cache@10"), std::string::npos) << "a cut before the failure: " << r.out;
}

// The options of the matrix scripts reach the runs: another build's updater (here one that reports success and
// changes nothing) in the default patch, the error returned and the length of the fault; --rows prints them.
TEST_F(VetTest, ScriptOptionsReachTheRuns) {
  std::string out = out_ / "opts";
  std::string idle = Script("idle.sh", "printf 'R:0:      ' > /tmp/update.progress\nexit 0\n");
  auto r = Vet({"--updater", idle, "--model", "x86", "--matrix", "error", "--at", "1", "--repeat", "2", "--errno",
                "ENOSPC", "--rows", "--out", out});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("x86 fresh: FAIL | plain 1: false-success 1 | error2 1: false-success 1"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nx86   fresh      error2  fail@1           false-success!"), std::string::npos) << "no row: " << r.out;
  EXPECT_NE(r.out.find("--fail-at 1:ENOSPC:2"), std::string::npos) << "no reproduction: " << r.out;
  EXPECT_NE(r.out.find("actions failed with ENOSPC"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--updater " + idle), std::string::npos) << "the default patch without the updater: " << r.out;
  EXPECT_NE(hostrun::ReadFile(out + "/results.json").find("\"errno\": \"ENOSPC\""), std::string::npos);
}

TEST(VetUsage, RefusesWhatIsNotAPatchAndBadOptions) {
  hostrun::TempDir dir;
  hostrun::WriteFile(dir / "README", "not a patch\n");
  const std::vector<std::vector<std::string>> cases = {
      {dir.path()},                             // no updater
      {dir / "missing"},                        // no such folder
      {dir.path(), "--shard", "3/2"},           // a shard past the last
      {dir.path(), "--model", "arm"},           // no such model
      {"--merge"},                              // nothing to merge
      {"--merge", dir.path()},                  // no results.json there
      {dir.path(), "--updater", "/bin/true"},   // a patch and the default patch at once
      {"--model", "x86"},                       // neither a patch nor --updater
      {"--updater", dir / "missing"},           // no such updater
      {dir.path(), "--repeat", "0"},            // no fault of no action
      {dir.path(), "--calls", "sync,fork"},     // no such kind of call
      {dir.path(), "--errno", "eio"},           // not an error name
      {dir.path(), "--matrix", "rerunning"},    // no such matrix
      {dir.path(), "--matrix", "rollback", "--calls", "sync"},  // roll-backs of failed actions only
      {"--updater", "/bin/true", "--model", "x86", "--fixture", "bootloader", "--out", dir / "na"},  // nothing applies
  };
  for (auto args : cases) {
    args.insert(args.begin(), {zmxsim_test::ZmxsimPath(), "vet"});
    auto r = hostrun::RunProgram(args);
    EXPECT_EQ(r.status, 2) << args[2] << " " << (args.size() > 3 ? args[3] : "") << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("zmxsim: vet: "), std::string::npos) << r.err;
  }
}

}  // namespace
