// What the roll-back tables share: a reference appliance with its patch (ref_, base_/patch.ref), a copy of
// it that the failing update runs on (Dir(), the patch in base_/patch), and the probes that compare the
// copy with the reference afterwards.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

  // What every failed update must leave, whatever the case: the patch directory as it was, the reboot
  // program as the reference has it, the flash dumps kept exactly when the flash could not be restored
  // (and the log saying where), every rule of the flash plan fired (or the case did not test what it
  // says), and a moved archive back in the patch. Returns the system log.
  std::string ExpectPatchRebootAndFaults(const std::vector<std::pair<std::string, std::string>> &faults, int status,
                                         bool dumpsKept) {
    EXPECT_EQ(Listing(base_ + "/patch"), patchBefore_) << "the patch directory changed";
    EXPECT_EQ(InCopy(kRebootState), ref_->Run({"/bin/sh", "-c", kRebootState}).out);
    bool dumps = access((base_ + "/patch/g@izaf/mtd_zImage").c_str(), F_OK) == 0;
    EXPECT_EQ(dumps, dumpsKept);
    std::string syslog = zmxsim_test::ReadHostFile(Dir() + "/syslog.log").value_or("");
    std::string fired = zmxsim_test::ReadHostFile(Dir() + "/records/faults.log").value_or("");
    for (const auto &[plan, text] : faults) {
      if (plan != "mtd") continue;
      for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        std::string rule = text.substr(at, end - at);
        EXPECT_NE(fired.find("fired \"" + rule), std::string::npos) << rule << "\n" << fired;
      }
    }
    if (dumpsKept) {
      EXPECT_NE(syslog.find("its backup stays in " + base_ + "/patch/g@izaf"), std::string::npos);
    }
    if (status == 26 && !faults.empty() && faults[0].first == "volume_full") {
      EXPECT_NE(syslog.find(" back to " + base_ + "/patch/hda1.tgz"), std::string::npos) << syslog;
    }
    return syslog;
  }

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
