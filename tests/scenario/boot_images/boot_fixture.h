// A fixture for scenario tests of the boot images: appliances whose boot partition holds known old
// images, patches made by mkpatch, and what the boot partition and the backup folder hold afterwards.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zmxsim_fixture.h"

namespace boot_test {

using zmxsim_test::Appliance;
using zmxsim_test::ReadHostFile;
using zmxsim_test::RunOptions;
using zmxsim_test::RunProcess;
using zmxsim_test::RunResult;

// The images the appliances start with, known to the tests.
inline const std::string kOldKernel(150000, 'K');
inline const std::string kOldRamdisk(250000, 'R');
inline const std::string kOldVendor(3000, 'V');

inline bool WriteHost(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

class BootImagesTest : public zmxsim_test::ApplianceTest {
 protected:
  // An appliance of model whose boot partition holds the old images (vendor unless told otherwise),
  // with the create options that follow.
  std::unique_ptr<Appliance> Make(const std::string &model, bool withVendor = true,
                                  std::vector<std::string> extra = {}) {
    std::string dir = scratch_.empty() ? NewScratch() : scratch_;
    WriteHost(dir + "/old_zImage", kOldKernel);
    WriteHost(dir + "/old_rd", kOldRamdisk);
    WriteHost(dir + "/old_vendor", kOldVendor);
    std::vector<std::string> args = {"--model", model, "--boot-image", "zImage=" + dir + "/old_zImage",
                                     "--boot-image", "rd.gz=" + dir + "/old_rd", "--boot-image",
                                     "vendor=" + (withVendor ? dir + "/old_vendor" : std::string())};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Appliance>(args);
  }

  std::string NewScratch() {
    char tmpl[] = "/tmp/boot-images-test-XXXXXX";
    scratch_ = mkdtemp(tmpl) ? tmpl : "";
    return scratch_;
  }
  void TearDown() override {
    if (!scratch_.empty()) RunProcess({"/bin/rm", "-rf", scratch_});
  }

  // A patch directory made by mkpatch in the appliance's host directory; with fWhole one for a whole
  // update (the built updater and a system archive), else just the images and the records.
  static std::string MakePatch(const Appliance &app, const std::string &name, std::vector<std::string> options = {},
                               bool fWhole = false) {
    std::string dir = app.HostDir() + "/" + name;
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "mkpatch", dir, "--seed", "11"};
    if (fWhole) {
      argv.insert(argv.end(), {"--updater", Appliance::BuildPath("updater/updater")});
    } else {
      argv.insert(argv.end(), {"--no-updater", "--no-system"});
    }
    argv.insert(argv.end(), options.begin(), options.end());
    RunResult r = RunProcess(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
  }

  // The files of the boot partition on device ("boot/NAME") and of the backup folder ("saved/NAME"),
  // read in one run.
  static std::map<std::string, std::string> Files(const Appliance &app, const std::string &device) {
    RunOptions fresh;
    fresh.keep_tmp = false;
    RunResult r = app.Run({"/bin/sh", "-c",
                           "mkdir -p /tmp/.ro && mount -o ro \"$0\" /tmp/.ro || exit 1\n"
                           "for f in /tmp/.ro/* /volume1/zarnb@ckup/*; do\n"
                           "  [ -f \"$f\" ] || continue\n"
                           "  case $f in /tmp/.ro/*) w=boot;; *) w=saved;; esac\n"
                           "  echo \"$w/${f##*/} $(stat -c %s \"$f\")\"; cat \"$f\"\n"
                           "done",
                           device},
                          fresh);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> files;
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t eol = r.out.find('\n', pos);
      if (eol == std::string::npos) break;
      std::istringstream header(r.out.substr(pos, eol - pos));
      std::string name;
      size_t size = 0;
      header >> name >> size;
      files[name] = r.out.substr(eol + 1, size);
      pos = eol + 1 + size;
    }
    return files;
  }

  static bool SyslogHas(const Appliance &app, const std::string &text) {
    return app.Syslog().find(text) != std::string::npos;
  }

  std::string scratch_;
};

inline std::optional<std::string> At(const std::map<std::string, std::string> &files, const std::string &name) {
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// Image contents compared without printing them.
inline ::testing::AssertionResult Holds(const std::optional<std::string> &actual, const std::string &expected) {
  if (!actual) return ::testing::AssertionFailure() << "missing (expected " << expected.size() << " bytes)";
  if (*actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "holds " << actual->size() << " other bytes (expected " << expected.size()
                                       << " bytes" << (expected == kOldKernel || expected == kOldRamdisk ? ", the old image" : "")
                                       << ")";
}

inline std::string PatchFile(const std::string &patch, const std::string &name) {
  return ReadHostFile(patch + "/" + name).value_or("<missing>");
}

}  // namespace boot_test
