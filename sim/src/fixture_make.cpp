#include "fixture_make.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "appliance.h"
#include "corelib/file.h"
#include "patch_room.h"
#include "util.h"

namespace zmxsim {
namespace {

// The running build of the matrices' appliances, lowered below the patch's when the patch is older.
constexpr long long kApplianceBuild = 8451;
// An installed system of an older build must first pass an intermediate release.
constexpr long long kFirstDirectBuild = 7321;
constexpr unsigned long long kVolumeMib = 256;
constexpr unsigned long long kDefaultSysSectors = 262144;
// Staging unpacks the system archive only when the volume has this much more than the archives need.
constexpr long long kUnpackReserveKib = 10240;
// The boot images an update saves on the volume (x86 and eMMC) take less than this.
constexpr long long kSavedImagesKib = 1024;
// How far below the unpack limit the full volume stays: more than the filling's own imprecision.
constexpr long long kBelowUnpackKib = 4096;
constexpr long long kLeastFreeKib = 2048;

struct Context {
  const MakeRequest &r;
  std::string zmxsim, app, patch, work;
};

// Runs `zmxsim ARGS...`; false with *error = what failed and the last line the program printed.
bool Zmxsim(const Context &c, std::vector<std::string> args, const std::string &what, std::string *error) {
  args.insert(args.begin(), c.zmxsim);
  std::string out;
  int status = RunProgram(args, &out);
  if (status == 0) return true;
  std::vector<std::string> lines;
  for (auto &line : SplitOn(out, '\n'))
    if (!Trim(line).empty()) lines.push_back(Trim(line));
  *error = Format("%s failed (status %d)%s%s", what.c_str(), status, lines.empty() ? "" : ": ",
                  lines.empty() ? "" : lines.back().c_str());
  return false;
}

// A firmware tool folder as a patch carries it: an executable program and its image.
bool MakeFirmwareTool(const std::string &dir, std::string *error) {
  if (!MkdirP(dir) || !WriteFile(dir + "/fw_upgrade", "#!/bin/sh\nexit 0\n", 0755) ||
      !WriteFile(dir + "/firmware.bin", std::string(64 * 1024, '\x5a'))) {
    *error = "cannot write the firmware tool in " + dir;
    return false;
  }
  return true;
}

bool BuildPatch(const Context &c, const std::string &dest, unsigned seed, const std::vector<std::string> &options,
                std::string *error) {
  std::vector<std::string> args = {"mkpatch", dest, "--model", c.r.model, "--seed", std::to_string(seed),
                                   "--image", "vendor:5000"};
  if (!c.r.updater.empty()) args.insert(args.end(), {"--updater", c.r.updater});
  args.insert(args.end(), options.begin(), options.end());
  return Zmxsim(c, args, "zmxsim mkpatch", error);
}

bool ObtainPatch(const Context &c, std::string *error) {
  if (!c.r.user_patch.empty()) {
    std::string out;
    if (RunProgram({"/bin/cp", "-a", "--reflink=auto", "--", c.r.user_patch, c.patch}, &out) != 0) {
      *error = "cannot copy the patch: " + Trim(out);
      return false;
    }
    return true;
  }
  std::vector<std::string> options = c.r.fixture->patch_options;
  if (c.r.fixture->fw_tool) {
    std::string tool = c.work + "/sas_fw_upgrade_tool";
    if (!MakeFirmwareTool(tool, error)) return false;
    options.insert(options.end(), {"--fw-tool", tool});
  }
  return BuildPatch(c, c.patch, c.r.seed, options, error);
}

// The matrices' appliance with the patch's target and room for it; the fixture's own options come last
// and win.
bool CreateAppliance(const Context &c, std::string *error) {
  PatchRoom room = RoomForPatch(c.patch);
  long long build = std::max(kFirstDirectBuild, std::min(kApplianceBuild, PatchVersionNumber(c.patch, "buildnumber") - 2));
  std::vector<std::string> args = {"create", c.app, "--model", c.r.model, "--build", std::to_string(build),
                                   "--volume", std::to_string(std::max(kVolumeMib, room.volume_mib)) + "M"};
  if (room.sys_sectors > kDefaultSysSectors) args.insert(args.end(), {"--sys-sectors", std::to_string(room.sys_sectors)});
  if (!room.unique.empty()) args.insert(args.end(), {"--unique", room.unique});
  args.insert(args.end(), c.r.fixture->create_options.begin(), c.r.fixture->create_options.end());
  return Zmxsim(c, args, "zmxsim create", error);
}

// Replaces the appliance's patch directory with a copy of the host folder source.
bool PlacePatch(const Context &c, const std::string &source, std::string *error) {
  return Zmxsim(c,
                {"run", c.app, "--bind", source, "--", "/bin/sh", "-c", "/bin/rm -rf \"$1\" && /bin/cp -a \"$2\" \"$1\"",
                 "sh", kPatchInside, source},
                "placing the patch in " + std::string(kPatchInside), error);
}

long long RunningBuild(const Context &c) {
  char buf[16] = {};
  if (KLIBCFileGetKeyValue((c.app + "/upper/etc.defaults/VERSION").c_str(), "buildnumber", buf, sizeof buf, 0) < 1) return 0;
  return std::atoll(buf);
}

std::string LastLine(const std::string &path) {
  std::string text;
  if (!ReadFile(path, &text)) return "";
  std::vector<std::string> lines = SplitOn(Trim(text), '\n');
  return lines.empty() ? "" : lines.back();
}

// An update from a patch one build older than the placed one, run from where the appliance keeps its
// patch, to its end: the machine then holds its staged archive, the archive's checksum line and the
// recover patch (and, after a boot-loader rewrite, the replaced reboot program) until it reboots.
bool EarlierUpdate(const Context &c, std::string *error) {
  long long build = PatchVersionNumber(c.patch, "buildnumber") - 1;
  Appliance appliance;
  if (!LoadAppliance(c.app, &appliance, error)) return false;
  long long running = RunningBuild(c);
  // The installation environment also takes the same build; an installed system only a newer one.
  if (build < running || (appliance.installed && build == running)) {
    *error = Format("no build between the appliance's %lld and the patch's %lld for an earlier update", running, build + 1);
    return false;
  }
  PatchRoom room = RoomForPatch(c.patch);
  std::string earlier = c.work + "/earlier";
  std::vector<std::string> options = {"--buildnumber", std::to_string(build)};
  if (!room.unique.empty()) options.insert(options.end(), {"--unique", room.unique});
  options.insert(options.end(), c.r.fixture->earlier_patch_options.begin(), c.r.fixture->earlier_patch_options.end());
  if (!BuildPatch(c, earlier, c.r.seed + 1, options, error) || !PlacePatch(c, earlier, error)) return false;
  std::string updater = std::string(kPatchInside) + "/updater";
  std::string out;
  int status = RunProgram({c.zmxsim, "run", c.app, "--keep-tmp", "--fast-time", "--", updater}, &out);
  if (status != 0) {
    std::string last = LastLine(c.app + "/state/var/log/zarnupdate.log");
    *error = Format("the earlier update (build %lld) ended with status %d%s%s", build, status,
                    last.empty() ? "" : ": ", last.c_str());
    return false;
  }
  return true;
}

// Leaves the volume room for what the update puts there before staging (the saved boot images, the
// flash dumps in the patch directory: the whole flash, flash.conf's hexadecimal flash_size) and then less
// than staging needs to unpack the system archive. Root's reserved blocks are not counted as room.
bool FillVolume(const Context &c, std::string *error) {
  long long dumps_kib = 0;
  std::string conf;
  if (ReadFile(c.app + "/flash/flash.conf", &conf)) {
    for (const auto &line : SplitOn(conf, '\n')) {
      if (line.rfind("flash_size=", 0) == 0) dumps_kib = static_cast<long long>(std::strtoull(line.c_str() + 11, nullptr, 0) / 1024);
    }
  }
  long long free_kib = std::max(kLeastFreeKib, RoomForPatch(c.patch).unpacked_kib + kUnpackReserveKib + kSavedImagesKib +
                                                   dumps_kib - kBelowUnpackKib);
  if (!WriteFile(c.app + "/faults/volume_full", Format("/volume1 %lldK\n", free_kib))) {
    *error = "cannot write faults/volume_full";
    return false;
  }
  // Filled now, so that the appliance as handed over (and any copy of it) is already full.
  return Zmxsim(c, {"run", c.app, "--", "/bin/true"}, "filling /volume1", error);
}

// The preparation's runs are not the caller's: their records and system log go.
bool ForgetPreparation(const Context &c) {
  bool ok = WriteFile(c.app + "/syslog.log", "");
  if (DIR *d = opendir((c.app + "/records").c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") ok = RemoveTree(c.app + "/records/" + name) && ok;
    }
    closedir(d);
  }
  return ok;
}

std::string Tabbed(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) out += (out.empty() ? "" : "\t") + w;
  return out;
}

bool WriteConf(const Context &c, std::string *error) {
  const Fixture &f = *c.r.fixture;
  std::vector<std::string> command = {std::string(kPatchInside) + "/updater"};
  command.insert(command.end(), f.updater_options.begin(), f.updater_options.end());
  std::string text = Format("name=%s\nmodel=%s\npatch_inside=%s\ncommand=%s\nrun_options=\nno_staging=%d\ndescription=%s\n",
                            f.name, c.r.model.c_str(), kPatchInside, Tabbed(command).c_str(), f.no_staging ? 1 : 0,
                            f.description);
  std::string tmp = c.r.dir + "/fixture.conf.tmp";
  if (!WriteFile(tmp, text) || rename(tmp.c_str(), (c.r.dir + "/fixture.conf").c_str()) != 0) {
    *error = "cannot write fixture.conf";
    return false;
  }
  return true;
}

}  // namespace

bool MakeFixture(const MakeRequest &r, std::string *error) {
  Context c{r, SelfDir() + "/zmxsim", r.dir + "/app", r.dir + "/patch", r.dir + "/.work"};
  if (!MkdirP(c.work)) {
    *error = "cannot create " + c.work;
    return false;
  }
  const Fixture &f = *r.fixture;
  bool ok = ObtainPatch(c, error) && CreateAppliance(c, error) && (!f.earlier_update || EarlierUpdate(c, error)) &&
            PlacePatch(c, c.patch, error) && (!f.fill_volume || FillVolume(c, error));
  if (ok && !ForgetPreparation(c)) {
    *error = "cannot clear the preparation's records";
    ok = false;
  }
  ok = ok && WriteConf(c, error);
  RemoveTree(c.work);
  return ok;
}

}  // namespace zmxsim
