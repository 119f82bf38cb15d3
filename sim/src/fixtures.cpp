/*
 * Builds the fixture table once, on the first call to Fixtures(), and keeps it in a function-local
 * static, so every later call returns the same vector and the pointers FindFixture hands out stay
 * valid for the rest of the program. Entries are written with designated initializers, and every
 * field an entry leaves out takes the struct's default. FindFixture looks entries up by name in
 * listed order, and AppliesTo decides whether a fixture is offered for a model by checking its
 * models list.
 */
#include "fixtures.h"

#include <algorithm>

namespace zmxsim {
namespace {

// The three models that the create command accepts, for fixtures that do not depend on the
// hardware.
const std::vector<std::string> kAllModels = {"x86", "emmc", "flash"};
// The one hardware model, and the builds up to 4479 (taken only in the installation environment), whose
// boot loader the flash plan rewrites; the update then replaces the reboot program for a power cycle.
const std::vector<std::string> kBootLoaderMachine = {"--install-env", "--build", "4479", "--kernel",
                                                     "zarn_hw_version=RX880media"};
// Shared by the two boot-loader fixtures: in "pending-bootloader" it goes to the earlier patch,
// and in "bootloader" to the fixture's own patch.
const std::vector<std::string> kBootLoaderImage = {"--image", "RedBoot.msys:150000"};

std::vector<Fixture> MakeTable() {
  std::vector<Fixture> t;
  // No create, patch or updater options, so the appliance gets only the common create options that
  // MakeFixture derives from the patch.
  t.push_back({.name = "fresh",
               .models = kAllModels,
               .user_patch = true,
               .description = "a fresh appliance, the patch in /volume1/upd@te"});
  // user_patch is false because the sized companions and the firmware tool (fw_tool) exist only in
  // the patch this fixture builds.
  t.push_back({.name = "companions",
               .models = kAllModels,
               .user_patch = false,
               .description = "a patch with packages/, indexdb.txz, zarnhdpack_img.txz and the firmware tool",
               .patch_options = {"--packages-size", "256", "--indexdb-size", "64", "--hdpack-size", "64"},
               .fw_tool = true});
  t.push_back({.name = "full",
               .models = kAllModels,
               .user_patch = true,
               .description = "a volume with room to move the system archive but not to unpack it",
               .fill_volume = true});
  t.push_back({.name = "pending",
               .models = kAllModels,
               .user_patch = true,
               .description = "an earlier, older update staged and waiting for its reboot",
               .earlier_update = true});
  // Limited to emmc and flash, matching the models kBootLoaderMachine's hardware name is paired
  // with here.
  t.push_back({.name = "pending-bootloader",
               .models = {"emmc", "flash"},
               .user_patch = true,
               .description = "an earlier update that rewrote the boot loader waits for its power cycle "
                              "(/sbin/reboot replaced, /sbin/reboot.bak)",
               .create_options = kBootLoaderMachine,
               .earlier_update = true,
               .earlier_patch_options = kBootLoaderImage});
  t.push_back({.name = "bootloader",
               .models = {"emmc", "flash"},
               .user_patch = false,
               .description = "a hardware model and build whose boot loader the update rewrites, replacing "
                              "the reboot program",
               .create_options = kBootLoaderMachine,
               .patch_options = kBootLoaderImage});
  t.push_back({.name = "dualhead",
               .models = kAllModels,
               .user_patch = true,
               .description = "a dual-head appliance",
               .create_options = {"--dual-head"}});
  t.push_back({.name = "options-x",
               .models = kAllModels,
               .user_patch = true,
               .description = "the updater with -x: the system archive always unpacked",
               .updater_options = {"-x"}});
  // no_staging is written into fixture.conf as 0 or 1, for whoever runs the fixture.
  t.push_back({.name = "options-ri",
               .models = kAllModels,
               .user_patch = true,
               .description = "a small update with the migration backup: -r /volume1 -i",
               .updater_options = {"-r", "/volume1", "-i"},
               .no_staging = true});
  t.push_back({.name = "uboot-script",
               .models = kAllModels,
               .user_patch = false,
               .description = "a patch with the boot-loader script uboot_do_upd.sh",
               .patch_options = {"--uboot-script", "0"}});
  return t;
}

}  // namespace

// A function-local static is initialized once on first use, so MakeTable runs a single time per
// process.
const std::vector<Fixture> &Fixtures() {
  static const std::vector<Fixture> table = MakeTable();
  return table;
}

// Linear scan in table order. The first entry whose name equals the argument wins, and an unknown
// name gives nullptr.
const Fixture *FindFixture(const std::string &name) {
  for (const auto &f : Fixtures())
    if (name == f.name) return &f;
  return nullptr;
}

// True only when model appears exactly, with the same case, in the fixture's models list.
bool AppliesTo(const Fixture &fixture, const std::string &model) {
  return std::find(fixture.models.begin(), fixture.models.end(), model) != fixture.models.end();
}

}  // namespace zmxsim
