// The machines as users have them: one table of fixtures that every matrix and the vet share, each an
// appliance prepared for one kind of update (fresh, an earlier update waiting, a volume too full to
// unpack, ...), with the patch placed where the appliance keeps it.
#pragma once

#include <string>
#include <vector>

namespace zmxsim {

// Where a placed patch lives on the appliance, and the updater run from it.
inline constexpr char kPatchInside[] = "/volume1/upd@te";

struct Fixture {
  const char *name;
  std::vector<std::string> models = {};  // the models it applies to
  bool user_patch;                  // works with any patch; false: needs the patch it builds itself
  const char *description;
  std::vector<std::string> create_options = {};   // `zmxsim create` options after the common ones
  std::vector<std::string> patch_options = {};    // `zmxsim mkpatch` options of the patch it builds
  bool fw_tool = false;                      // that patch also carries a firmware tool folder
  std::vector<std::string> updater_options = {};  // the updater's command line after its path
  bool no_staging = false;                   // a small or group update: no system archive is staged
  bool earlier_update = false;               // an earlier, older update runs first and waits for its reboot
  std::vector<std::string> earlier_patch_options = {};  // mkpatch options of that earlier patch
  bool fill_volume = false;  // the volume keeps room to move the system archive but not to unpack it
};

// Every fixture, in the order they are listed.
const std::vector<Fixture> &Fixtures();

// The fixture called name; nullptr when there is none.
const Fixture *FindFixture(const std::string &name);

bool AppliesTo(const Fixture &fixture, const std::string &model);

}  // namespace zmxsim
