// Scenario-test support for the power cycle: appliances, the updater started under a chosen name, the
// inside calls of power_inside.h, and the records a run added.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "power_inside.h"
#include "self_path.h"
#include "zmxsim_fixture.h"

namespace power_test {

using zmxsim_test::Appliance;
using zmxsim_test::RunOptions;
using zmxsim_test::RunResult;

inline std::string Updater() { return Appliance::BuildPath("updater/updater"); }

class PowerTest : public zmxsim_test::ApplianceTest {
 protected:
  std::unique_ptr<Appliance> Make(const std::vector<std::string> &args) {
    auto app = std::make_unique<Appliance>(args);
    EXPECT_TRUE(app->ok()) << app->error();
    return app->ok() ? std::move(app) : nullptr;
  }

  // Runs script inside with the zone unset from the host's environment, so /etc/localtime decides.
  static RunResult Shell(const Appliance &app, const std::string &script, RunOptions opt = {}) {
    return app.Shell("unset TZ; " + script, opt);
  }

  // The updater started with argv[0] = name and the option -h (which only the updater looks at).
  static RunResult StartAs(const Appliance &app, const std::string &name, RunOptions opt = {}) {
    return app.Run({"/bin/bash", "-c", "unset TZ; exec -a \"$0\" \"$1\" -h", name, Updater()}, opt);
  }

  // One call of power_inside.h inside the appliance, after the shell commands in prelude.
  static RunResult Call(const Appliance &app, const std::string &call, RunOptions opt = {},
                        const std::string &prelude = "true") {
    opt.env.push_back("ZMX_POWER_CALL=" + call);
    return Shell(app, prelude + " && exec " + SelfPath(), opt);
  }

  static RunOptions AtClock(const std::string &utc) {
    RunOptions opt;
    opt.extra = {"--clock", utc};
    return opt;
  }
};

// What a record gained since it was marked.
class RecordMark {
 public:
  RecordMark(const Appliance &app, std::string name)
      : app_(app), name_(std::move(name)), size_(app.Record(name_).value_or("").size()) {}
  std::string Added() const { return app_.Record(name_).value_or("").substr(size_); }

 private:
  const Appliance &app_;
  std::string name_;
  std::size_t size_;
};

}  // namespace power_test
