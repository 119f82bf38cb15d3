// What the roll-back tables share: a reference appliance with its patch (ref_, base_/patch.ref), a copy of
// it that the failing update runs on (Dir(), the patch in base_/patch), and the probes that compare the
// copy with the reference afterwards.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "zmxsim_fixture.h"

namespace rollback_test {

class RollbackTest : public zmxsim_test::ApplianceTest {
 protected:
  void SetUp() override {
    ApplianceTest::SetUp();
    if (IsSkipped()) return;
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the device daemon needs /dev/fuse";
  }

  // What a shell script prints inside the copy.
  std::string InCopy(const std::string &script) {
    return zmxsim_test::RunProcess({zmxsim_test::ZmxsimPath(), "run", Dir(), "--bind", base_, "--", "/bin/sh", "-c",
                                    script})
        .out;
  }

  // boot-check's words, as "boot=... flash=... staged=...".
  std::string BootCheck() {
    auto r = zmxsim_test::RunProcess({zmxsim_test::ZmxsimPath(), "boot-check", Dir(), "--reference", ref_->dir(),
                                      "--patch", base_ + "/patch.ref"});
    return r.out;
  }

  // Every file of a patch directory (the flash dumps aside) with its digest.
  std::string Listing(const std::string &dir) {
    return zmxsim_test::RunProcess({"/bin/sh", "-c",
                                    "cd \"$0\" && find . -path ./g@izaf -prune -o -type f -print | sort | "
                                    "xargs -r -d '\\n' sha256sum",
                                    dir})
        .out;
  }

  // The reboot program and its companions, each as a link target, a digest or "none".
  static constexpr char kRebootState[] =
      "cd /sbin && for f in reboot reboot.bak halt poweroff; do "
      "if [ -L $f ]; then echo \"$f -> $(readlink $f)\"; elif [ -e $f ]; then echo \"$f $(sha256sum < $f)\"; "
      "else echo \"$f none\"; fi; done";

  std::string Dir() const { return base_ + "/run"; }

  std::unique_ptr<zmxsim_test::Appliance> ref_;
  std::string base_;
  std::string patchBefore_;  // the patch directory's listing just before the update
};

// The value of key= in boot-check's line, "?" when it has none.
inline std::string Word(const std::string &line, const std::string &key) {
  std::size_t at = line.find(key + "=");
  if (at == std::string::npos) return "?";
  at += key.size() + 1;
  return line.substr(at, line.find_first_of(" \n", at) - at);
}

}  // namespace rollback_test
