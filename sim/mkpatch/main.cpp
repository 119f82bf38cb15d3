// zmxsim mkpatch OUTDIR [OPTION...]: lays out an unpacked patch directory for the updater.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "patch_dir.h"

namespace {

// Printed to stdout for --help or -h, and to stderr after every usage error.
constexpr const char kUsage[] =
    "usage: zmxsim mkpatch OUTDIR [OPTION...]\n"
    "Version record VERSION:\n"
    "  --model x86|emmc|flash      the \"unique\" default zarn_MODEL_zmx1019 (x86)\n"
    "  --unique TEXT  --major N  --minor N  --buildphase N  --buildnumber N  --productversion TEXT\n"
    "  --version-key KEY=VALUE     set any key;  --omit-key KEY   leave a key out\n"
    "  --extract-size KIB  --package-extract-size KIB  --indexdb-extract-size KIB  --hdpack-extract-size KIB\n"
    "                              unpacked sizes to declare (default: measured)\n"
    "System archive hda1.tgz (xz stream):\n"
    "  --system PATH               a tar file, or a directory to pack\n"
    "  --system-size KIB           generated system of this unpacked size (default 1024)\n"
    "  --no-system                 no hda1.tgz\n"
    "Boot images (zImage, rd.bin, vendor, RedBoot.msys, \"RedBoot Config\", \"FIS directory\"):\n"
    "  --image NAME=FILE           copy FILE;  --image NAME:BYTES   generated image\n"
    "  --no-image NAME             leave out a default image (zImage and rd.bin are made by default)\n"
    "Companions:\n"
    "  --packages DIR | --packages-size KIB        packages\n"
    "  --indexdb FILE | --indexdb-size KIB         indexdb.txz\n"
    "  --hdpack FILE | --hdpack-size KIB           zarnhdpack_img.txz\n"
    "  --fw-tool DIR                               sas_fw_upgrade_tool\n"
    "  --file NAME=FILE            any further file (updater_manutil, uboot_do_upd.sh, texts/enu/strings, ...)\n"
    "  --updater FILE | --no-updater   the updater copy (default: the build's updater)\n"
    "  --noflashupdate             the marker that skips the boot and flash update\n"
    "  --manutil STATUS            a sample updater_manutil, --uboot-script STATUS a sample uboot_do_upd.sh:\n"
    "                              shell scripts that record each call in /.zmxsim/records/patch_tools.log\n"
    "                              and exit with STATUS\n"
    "Checksum file checksum.zarn (one line per top-level file):\n"
    "  --no-trailer  --checksum-skip NAME  --cksum PROGRAM  --seed N\n";

constexpr const char *kImageNames[] = {"zImage", "rd.bin", "vendor", "RedBoot.msys", "RedBoot Config", "FIS directory"};

// Every option error ends here with exit status 2, before anything is built.
[[noreturn]] void Usage(const std::string &why) {
  std::fprintf(stderr, "zmxsim mkpatch: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

bool ParseNumber(const std::string &text, unsigned long long *out) {
  // Only digits, so no sign, space or hex; at most 18 digits keeps the value below 10^18, well
  // inside unsigned long long, so strtoull cannot overflow.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return false;
  *out = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

unsigned long long Number(const std::string &opt, const std::string &text) {
  unsigned long long v = 0;
  if (!ParseNumber(text, &v)) Usage(opt + " needs a whole number, got '" + text + "'");
  return v;
}

mkpatch::Source Generated(const std::string &opt, const std::string &kib) {
  // The option value is in KiB and stored in bytes, e.g. 3 becomes 3072.
  return {mkpatch::Source::Kind::kGenerated, {}, Number(opt, kib) * 1024};
}

mkpatch::Source FromPath(const std::string &opt, const std::string &path) {
  // realpath makes the stored path absolute; when it fails the path is kept as given.
  if (access(path.c_str(), R_OK) != 0) Usage(opt + ": cannot read " + path);
  char real[PATH_MAX];
  return {mkpatch::Source::Kind::kPath, realpath(path.c_str(), real) ? real : path, 0};
}

// Accepts only relative names made of non-empty parts other than "." and "..": "texts/enu/strings"
// passes, while "/x", "a//b", "a/" and "a/../b" fail.
bool SafeRelative(const std::string &name) {
  if (name.empty() || name[0] == '/') return false;
  std::size_t b = 0;
  for (;;) {
    std::size_t e = name.find('/', b);
    std::string part = name.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (part.empty() || part == "." || part == "..") return false;
    if (e == std::string::npos) return true;
    b = e + 1;
  }
}

// Resolves relative to the running executable's directory; when /proc/self/exe cannot be read it
// returns "", which then fails every access check that follows.
std::string BesideMe(const std::string &relative) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  std::string dir(self);
  return dir.substr(0, dir.rfind('/')) + "/" + relative;
}

}  // namespace

int main(int argc, char **argv) {
  // The first argument must be OUTDIR; anything starting with '-' there is an error except --help
  // and -h, which print the usage and exit 0.
  if (argc < 2 || argv[1][0] == '-') {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    Usage("the patch directory is missing");
  }
  mkpatch::PatchSpec spec;
  spec.outDir = argv[1];
  // The model decides defaults that the other options then change.
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0) spec.model = argv[i + 1];
  }
  if (spec.model != "x86" && spec.model != "emmc" && spec.model != "flash") Usage("unknown model " + spec.model);
  // Version defaults are set only after the model is checked.
  mkpatch::DefaultVersion(&spec);
  // Defaults: a generated system of 1024 KiB, a 200000-byte zImage and a 400000-byte rd.bin, which
  // the options below may replace or remove.
  spec.system = {mkpatch::Source::Kind::kGenerated, {}, 1024 * 1024};
  spec.images = {{"zImage", {mkpatch::Source::Kind::kGenerated, {}, 200000}},
                 {"rd.bin", {mkpatch::Source::Kind::kGenerated, {}, 400000}}};
  // The build tree keeps them in their own folders; an installed simulator keeps copies beside itself.
  spec.cksumTool = BesideMe("../../tools/cksum/cksum");
  if (access(spec.cksumTool.c_str(), X_OK) != 0) spec.cksumTool = BesideMe("cksum");
  spec.updater = BesideMe("../../updater/updater");
  if (access(spec.updater.c_str(), X_OK) != 0) spec.updater = BesideMe("updater");
  // When neither location holds an executable updater, the default is no updater copy.
  if (access(spec.updater.c_str(), X_OK) != 0) spec.updater.clear();

  // Only the names in kImageNames are accepted; a name already present keeps its place and gets
  // the new source, otherwise it is appended.
  auto setImage = [&](const std::string &name, const mkpatch::Source &src) {
    bool known = false;
    for (const char *n : kImageNames) known = known || name == n;
    if (!known) Usage("unknown boot image " + name);
    for (auto &img : spec.images) {
      if (img.first == name) {
        img.second = src;
        return;
      }
    }
    spec.images.emplace_back(name, src);
  };

  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    // Consumes the next argument by advancing the loop index, so the main loop does not see it as
    // an option; a missing value exits through Usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(opt + " needs a value");
      return argv[++i];
    };
    auto keyValue = [&](char sep, std::string *key, std::string *val) {
      std::string v = value();
      std::size_t at = v.find(sep);
      // A separator at position 0 means an empty key and fails; the value may be empty, as in
      // "KEY=".
      if (at == std::string::npos || at == 0) return false;
      *key = v.substr(0, at);
      *val = v.substr(at + 1);
      return true;
    };
    std::string k, v;
    if (opt == "--model") {
      value();
    } else if (opt == "--unique") {
      mkpatch::SetVersionKey(&spec, "unique", value());
    } else if (opt == "--major") {
      mkpatch::SetVersionKey(&spec, "majorversion", std::to_string(Number(opt, value())));
    } else if (opt == "--minor") {
      mkpatch::SetVersionKey(&spec, "minorversion", std::to_string(Number(opt, value())));
    } else if (opt == "--buildphase") {
      mkpatch::SetVersionKey(&spec, "buildphase", std::to_string(Number(opt, value())));
    } else if (opt == "--buildnumber") {
      mkpatch::SetVersionKey(&spec, "buildnumber", std::to_string(Number(opt, value())));
    } else if (opt == "--productversion") {
      mkpatch::SetVersionKey(&spec, "productversion", value());
    } else if (opt == "--version-key") {
      if (!keyValue('=', &k, &v)) Usage("--version-key needs KEY=VALUE");
      mkpatch::SetVersionKey(&spec, k, v);
    } else if (opt == "--omit-key") {
      spec.omitKeys.insert(value());
    } else if (opt == "--extract-size") {
      spec.extractSize = static_cast<long long>(Number(opt, value()));
    } else if (opt == "--package-extract-size") {
      spec.packageExtractSize = static_cast<long long>(Number(opt, value()));
    } else if (opt == "--indexdb-extract-size") {
      spec.indexdbExtractSize = static_cast<long long>(Number(opt, value()));
    } else if (opt == "--hdpack-extract-size") {
      spec.hdpackExtractSize = static_cast<long long>(Number(opt, value()));
    } else if (opt == "--system") {
      spec.system = FromPath(opt, value());
    } else if (opt == "--system-size") {
      spec.system = Generated(opt, value());
    } else if (opt == "--no-system") {
      spec.system = {};
    } else if (opt == "--image") {
      // Peeks at the next argument without consuming it to choose the form; when --image is the
      // last argument, arg is the option itself, which holds neither separator and ends in the
      // usage message.
      std::string arg = argv[i + 1 < argc ? i + 1 : i];
      std::size_t eq = arg.find('='), colon = arg.rfind(':');
      // The '=' form is tried first, so an argument holding both, such as "vendor=a:b", names a
      // file.
      if (eq != std::string::npos && eq > 0) {
        keyValue('=', &k, &v);
        setImage(k, FromPath(opt, v));
      } else if (colon != std::string::npos && colon > 0) {
        keyValue(':', &k, &v);
        // Here the size is in bytes, unlike the -size options, which take KiB.
        setImage(k, {mkpatch::Source::Kind::kGenerated, {}, Number(opt, v)});
      } else {
        Usage("--image needs NAME=FILE or NAME:BYTES");
      }
    } else if (opt == "--no-image") {
      std::string name = value();
      // Removes the image of that name whether it is a default or added earlier; a name not
      // present is not an error.
      std::erase_if(spec.images, [&](const auto &img) { return img.first == name; });
    } else if (opt == "--packages") {
      spec.packages = FromPath(opt, value());
    } else if (opt == "--packages-size") {
      spec.packages = Generated(opt, value());
    } else if (opt == "--indexdb") {
      spec.indexdb = FromPath(opt, value());
    } else if (opt == "--indexdb-size") {
      spec.indexdb = Generated(opt, value());
    } else if (opt == "--hdpack") {
      spec.hdpack = FromPath(opt, value());
    } else if (opt == "--hdpack-size") {
      spec.hdpack = Generated(opt, value());
    } else if (opt == "--fw-tool") {
      spec.fwTool = FromPath(opt, value());
    } else if (opt == "--file") {
      if (!keyValue('=', &k, &v) || !SafeRelative(k)) Usage("--file needs NAME=FILE with a relative NAME");
      // Only the resolved path is kept; the source is read when the patch is built.
      spec.files.emplace_back(k, FromPath(opt, v).path);
    } else if (opt == "--updater") {
      spec.updater = FromPath(opt, value()).path;
    } else if (opt == "--no-updater") {
      spec.updater.clear();
    } else if (opt == "--manutil" || opt == "--uboot-script") {
      // The status becomes the sample script's exit status, so it must fit 0 to 255.
      unsigned long long status = Number(opt, value());
      if (status > 255) Usage(opt + " needs an exit status of 0 to 255");
      spec.sampleTools.emplace_back(opt == "--manutil" ? "updater_manutil" : "uboot_do_upd.sh", static_cast<int>(status));
    } else if (opt == "--noflashupdate") {
      spec.noFlashUpdate = true;
    } else if (opt == "--no-trailer") {
      spec.trailer = false;
    } else if (opt == "--checksum-skip") {
      spec.checksumSkip.insert(value());
    } else if (opt == "--cksum") {
      spec.cksumTool = FromPath(opt, value()).path;
    } else if (opt == "--seed") {
      // Values above 32 bits are cut to their low 32 bits.
      spec.seed = static_cast<std::uint32_t>(Number(opt, value()));
    } else {
      Usage("unknown option " + opt);
    }
  }
  // Checked after all options so that --cksum can replace a default that was not found.
  if (access(spec.cksumTool.c_str(), X_OK) != 0) Usage("checksum tool not found: " + spec.cksumTool + " (use --cksum)");

  std::string error;
  // A failure while building exits 1, kept apart from the status 2 of usage errors.
  if (!mkpatch::BuildPatch(spec, &error)) {
    std::fprintf(stderr, "zmxsim mkpatch: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
