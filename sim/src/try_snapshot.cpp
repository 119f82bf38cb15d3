/*
 * Builds a Snapshot of an appliance from a shell probe run inside it through the launcher and from
 * the flash image read on the host, and diffs two such maps. TakeSnapshot sorts the probe's
 * tab-separated lines into the boot or volume map, then fills the flash map; ok is set only when
 * both steps succeed. DescribeChanges compares any two maps of one kind by name and description.
 */
#include "try_snapshot.h"

#include "cksum_crc.h"
#include "flash_model.h"
#include "util.h"

namespace zmxsim {
namespace {

// Runs inside the appliance: mounts the boot partition ($1, if any) read-only on a scratch directory and
// lists its files, then lists the top two levels of every volume of the volume table. One line per item:
// AREA<tab>NAME<tab>DESCRIPTION.
constexpr char kProbeScript[] = R"SH(
m=$(mktemp -d /tmp/zmxsim-probe.XXXXXX) || exit 1
if [ -n "$1" ] && mount -o ro "$1" "$m" 2>/dev/null; then
  (cd "$m" && find . -xdev -type f ! -path './lost+found/*' | while IFS= read -r f; do
    printf 'boot\t%s\t%s %s\n' "${f#./}" "$(stat -c %s "$f")" "$(md5sum < "$f" | cut -d' ' -f1)"
  done)
  umount "$m"
fi
rmdir "$m"
while read -r dev mp rest; do
  [ -d "$mp" ] || continue
  find "$mp" -xdev -mindepth 1 -maxdepth 2 ! -name lost+found ! -path '*/lost+found/*' ! -name .zmxsim_fill \
    \( -type d -printf 'volume\t%p/\tdirectory\n' \) -o \( ! -type d -printf 'volume\t%p\t%y %s %T@\n' \)
done < /run/zarnstorage/volumetab
exit 0
)SH";

// The probe's $1; any other model gets an empty string, so the probe skips the boot mount.
std::string BootDevice(const std::string &model) {
  if (model == "x86") return "/dev/zarnboot2";
  if (model == "emmc") return "/dev/sda4";
  return "";
}

// Each directory entry with its place, and the CRC of its partition's whole content.
bool FlashItems(const std::string &dir, std::map<std::string, std::string> *items, std::string *error) {
  if (!PathExists(dir + "/flash/flash.conf")) return true;  // a model without flash
  FlashState state;
  std::string image;
  if (!FlashLoad(dir, &state, error) || !ReadFile(FlashPathsOf(dir).image, &image)) {
    if (error->empty()) *error = "cannot read the flash image";
    return false;
  }
  for (const FisEntry &e : state.entries) {
    uint32_t crc = 0;
    // An entry reaching past the image's end keeps crc 0 instead of reading outside it; the sum is
    // taken in 64 bits so it cannot wrap. Example: base 0x1000 and size 0x2000 need an image of at
    // least 0x3000 bytes.
    if (uint64_t{e.flash_base} + e.size <= image.size())
      crc = CksumUpdate(0, reinterpret_cast<const unsigned char *>(image.data()) + e.flash_base, e.size);
    (*items)[e.name] =
        Format("at 0x%08X size 0x%08X data 0x%08X crc %08X", e.flash_base, e.size, e.data_length, crc);
  }
  return true;
}

}  // namespace

Snapshot TakeSnapshot(const std::string &zmxsim, const std::string &dir, const std::string &model) {
  Snapshot s;
  std::string out;
  // The script is the -c argument, "sh" becomes its $0 and the boot device its $1.
  int rc = RunProgram({zmxsim, "run", dir, "--", "/bin/sh", "-c", kProbeScript, "sh", BootDevice(model)}, &out);
  if (rc != 0) {
    s.error = "cannot look into the appliance: " + Trim(out);
    return s;
  }
  for (const auto &line : SplitOn(out, '\n')) {
    auto cols = SplitOn(line, '\t');
    // Lines without exactly three columns, blank ones included, are dropped, and any area other
    // than boot goes to volume.
    if (cols.size() == 3) (cols[0] == "boot" ? s.boot : s.volume)[cols[1]] = cols[2];
  }
  if (!FlashItems(dir, &s.flash, &s.error)) return s;
  s.ok = true;
  return s;
}

std::string DescribeChanges(const std::map<std::string, std::string> &before,
                            const std::map<std::string, std::string> &after) {
  std::string out;
  auto add = [&](char mark, const std::string &name) { out += (out.empty() ? "" : " ") + std::string(1, mark) + name; };
  // Both maps are ordered, so before {a:1, b:1} and after {b:2, c:1} give "~b +c -a".
  for (const auto &[name, what] : after) {
    auto it = before.find(name);
    if (it == before.end()) {
      add('+', name);
    } else if (it->second != what) {
      add('~', name);
    }
  }
  for (const auto &[name, what] : before) {
    if (!after.count(name)) add('-', name);
  }
  return out.empty() ? "-" : out;
}

}  // namespace zmxsim
