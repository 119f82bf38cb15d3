// The compatibility pre-check (updater -p) in a simulated appliance: exit status and the reason file as the
// user interface reads it back.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "corelib/strutil.h"
#include "zmxsim_fixture.h"

namespace {

using ::testing::HasSubstr;
using zmxsim_test::Appliance;
using zmxsim_test::ApplianceTest;
using zmxsim_test::RunOptions;
using zmxsim_test::RunResult;

namespace fs = std::filesystem;

// The reason file as the appliance's interface reads it: "key=value" lines; key and value trimmed of
// blanks, one pair of enclosing quotes removed; the first line of a key counts.
std::map<std::string, std::string> ReadKeyValues(const std::string &text) {
  // The string is taken by value and trimmed in place. An all-blank value becomes empty:
  // find_first_not_of gives npos, so erase(0, npos) clears it, and the second erase then works on
  // an empty string because npos + 1 wraps to 0.
  auto trim = [](std::string s) {
    const char *blanks = " \t\r\n";
    s.erase(0, s.find_first_not_of(blanks));
    s.erase(s.find_last_not_of(blanks) + 1);
    return s;
  };
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  // The text is split on '\n', and a last line without a newline runs to the end of the text. A
  // trailing newline moves start to text.size() and ends the loop, so it adds no empty line. For
  // example, "a=1\nb=2" yields the lines "a=1" and "b=2".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::size_t eq = line.find('=');
    // Lines without '=' are skipped, and so are section headers such as "[update]". The line[0]
    // read is reached only after an '=' was found, so the line is never empty there.
    if (eq == std::string::npos || line[0] == '#' || line[0] == ';') continue;
    std::string value = trim(line.substr(eq + 1));
    // Quotes are removed after trimming and only once. So ` "x" ` becomes `x`, and `""a""` keeps
    // one pair as `"a"`.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // emplace does not replace an existing key, so a key repeated on a later line keeps its first
    // value.
    values.emplace(trim(line.substr(0, eq)), value);
  }
  return values;
}

// This is a strings file for the updater's English texts, with one [update] section. The %s of
// not_enough_version receives the release to reach, as the expected reasons show: "Please update
// to ZMX 6.0-7321 first."
const char kEnuStrings[] =
    "[update]\n"
    "not_enough_version=\"Please update to %s first.\"\n"
    "full_volume_desc=\"Not enough free space on the volume.\"\n"
    "ldap_with_jfx_desc=\"Stop the LDAP server on the cluster first.\"\n"
    "not_supported_pkg_for_jfx=\"Remove %s from the cluster first.\"\n"
    "block_new_zmx_dr_desc=\"Disaster recovery is running.\"\n"
    "incompatible_desc=\"<b>Incompatible packages:</b>\"\n"
    "never_support_desc=\"<b>Packages no longer supported:</b>\"\n"
    "update_to_office3=\"Tabulon will become version 3.\"\n"
    "update_to_office3_and_replace_cloud=\"Tabulon will become version 3 and replace Harrowdeck.\"\n"
    "must_read_description_short=\"Please read the following.\"\n";

// The German file holds only some of the keys. The cases in German therefore use only the version
// floor, the two package lists and the leading note.
const char kGerStrings[] =
    "[update]\n"
    "not_enough_version=\"Bitte zuerst auf %s aktualisieren.\"\n"
    "full_volume_desc=\"Zu wenig freier Platz.\"\n"
    "incompatible_desc=\"<b>Inkompatibel:</b>\"\n"
    "never_support_desc=\"<b>Nicht mehr unterstuetzt:</b>\"\n"
    "must_read_description_short=\"Bitte lesen.\"\n";

// Everything a case may have set up inside, removed before the next one.
const char kReset[] =
    "rm -f /tmp/.ha.running /tmp/.ha.not.running /tmp/ha_role_active /tmp/.systemdr.running "
    "/tmp/.systemdr.not.running /tmp/.skip_dr_upgrade_check\n"
    "rm -rf /var/packages /usr/zarn/etc/zarnservice.d\n";

// The VERSION file of the patch. packageextractsize is in KiB, so the 40 * 1024 of the full-volume
// case stands for 40 MiB.
std::string PatchVersion(long long packageExtractKiB) {
  return "unique=\"zarn_x86_zmx1019\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"1\"\n"
         "productversion=\"7.0\"\nbuildnumber=\"9000\"\nextractsize=\"1024\"\npackageextractsize=\"" +
         std::to_string(packageExtractKiB) + "\"\nindexdbextractsize=\"10\"\nzarnhdpackimgextractsize=\"10\"\n";
}

// For example, SysVersion(6, 0, 7321) gives majorversion "6", minorversion "0", buildnumber "7321"
// and productversion "6.0".
std::string SysVersion(int major, int minor, int build) {
  return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
         "\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(build) + "\"\nproductversion=\"" +
         std::to_string(major) + "." + std::to_string(minor) + "\"\n";
}

// Shell lines that write text to path inside the appliance.
std::string Put(const std::string &path, const std::string &text) {
  // printf '%s' writes the text as it is, with no added newline and with no escapes or % in it
  // interpreted. An empty text leaves an empty file, which the cases use as a flag. Every path and
  // text goes through KLIBCShellQuote.
  return "mkdir -p " + KLIBCShellQuote(fs::path(path).parent_path().string()) + " && printf '%s' " +
         KLIBCShellQuote(text) + " > " + KLIBCShellQuote(path) + "\n";
}

// A package counts as installed and enabled through this marker file. A package directory with
// only INFO, as in the "installed but not enabled" case, yields no reason.
std::string InstallPackage(const std::string &id) { return Put("/var/packages/" + id + "/enabled", ""); }

// Leaves exactly `bytes` available to unprivileged writers on the volume at mount (whole blocks).
std::string LeaveAvailable(const std::string &mount, long long bytes) {
  // Each pass measures the space free to unprivileged writers as free blocks times block size. It
  // then grows or shrinks the fill file by the difference, up to eight times, until the free space
  // equals bytes. For example, with 110 MiB free and bytes at 100 MiB, the file grows by 10 MiB.
  std::string f = KLIBCShellQuote(mount + "/.compat_fill");
  return "f=" + f + "; touch $f\n"
         "for i in 1 2 3 4 5 6 7 8; do\n"
         "  avail=$(( $(stat -f -c %a " + KLIBCShellQuote(mount) + ") * $(stat -f -c %S " + KLIBCShellQuote(mount) +
         ") ))\n"
         "  [ $avail -eq " + std::to_string(bytes) + " ] && break\n"
         "  size=$(( $(stat -c %s $f) + avail - " + std::to_string(bytes) + " ))\n"
         "  if [ $size -gt $(stat -c %s $f) ]; then fallocate -l $size $f; else truncate -s $size $f; fi\n"
         "done\n";
}

// Make must run first in each case, since Check, ReasonFile and Reason all go through app_.
class Compatibility : public ApplianceTest {
 protected:
  // An appliance with a patch directory in HostDir() holding the updater (as a link), VERSION and the
  // strings files of two languages.
  void Make(const std::vector<std::string> &createArgs, long long packageExtractKiB = 10) {
    app_ = std::make_unique<Appliance>(createArgs);
    ASSERT_TRUE(app_->ok()) << app_->error();
    patch_ = app_->HostDir() + "/patch";
    fs::create_directories(patch_ + "/texts/enu");
    fs::create_directories(patch_ + "/texts/ger");
    // The updater is a link, so the build's binary runs, yet it is called by the path inside
    // patch_. The strings file is looked up under that path, as the syslog line of
    // StringsFileProblems shows with patch_ + "/texts/fre/strings".
    fs::create_symlink(Appliance::BuildPath("updater/updater"), patch_ + "/updater");
    WriteHost(patch_ + "/VERSION", PatchVersion(packageExtractKiB));
    WriteHost(patch_ + "/texts/enu/strings", kEnuStrings);
    WriteHost(patch_ + "/texts/ger/strings", kGerStrings);
  }
  static void WriteHost(const std::string &path, const std::string &text) {
    // Each write replaces the whole file, so a case that rewrites the strings file keeps only the
    // keys it writes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Runs the check after setup; extra are more options of the updater.
  RunResult Check(const std::string &setup, const std::string &extra = "") {
    // kReset comes first so that flag files and packages of an earlier run do not reach this one.
    // /tmp/customized_reason is not reset, so an old reason file stays until the updater rewrites
    // or removes it.
    return app_->Shell(std::string(kReset) + setup + KLIBCShellQuote(patch_ + "/updater") + " -p " + extra);
  }
  std::optional<std::string> ReasonFile() const { return app_->KeptFile("/tmp/customized_reason"); }
  // A missing reason file reads as an empty map.
  std::map<std::string, std::string> Reason() const { return ReadKeyValues(ReasonFile().value_or("")); }

  std::unique_ptr<Appliance> app_;
  std::string patch_;
};

TEST_F(Compatibility, PassiveNodeReturnsAtOnceAndKeepsTheOldReason) {
  Make({"--model", "x86"});
  // The cluster runs, but this node is not the active one. The updater must then exit 0 and leave
  // the reason file that was already there byte for byte.
  std::string setup = Put("/tmp/customized_reason", "can_continue=no\nreason=old\n") + Put("/tmp/.ha.running", "");
  RunResult r = Check(setup);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReasonFile().value_or(""), "can_continue=no\nreason=old\n");

  // The active node runs the checks.
  r = Check(setup + Put("/tmp/ha_role_active", ""));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Reason(), (std::map<std::string, std::string>{
                          {"leading_note", "Please read the following."}, {"can_continue", "yes"}, {"reason", ""}}));
}

TEST_F(Compatibility, VersionFloorNamesTheReleaseToReachFirst) {
  Make({"--model", "x86"});
  struct Case {
    int major, minor, build;
    std::string release;  // empty: the floor is passed
  } const cases[] = {
      {5, 2, 5644, "ZMX 6.0-7321"}, {5, 1, 5022, "ZMX 5.2-5565"}, {4, 2, 4000, "ZMX 4.3"},
      {2, 0, 1000, "ZMX 2.1"},      {4, 9, 4500, "ZMX 5.0"},      {6, 0, 7320, "ZMX 6.0-7321"},
      {6, 0, 7321, ""},
  };
  // The cases include boundaries that show the floor is exact: 6.0-7320 still needs ZMX 6.0-7321,
  // while 6.0-7321 passes. A blocked run exits 62 and writes only can_continue=no and the
  // filled-in reason.
  for (const Case &c : cases) {
    RunResult r = Check(Put("/etc.defaults/VERSION", SysVersion(c.major, c.minor, c.build)));
    std::string what = std::to_string(c.major) + "." + std::to_string(c.minor) + "-" + std::to_string(c.build);
    if (c.release.empty()) {
      EXPECT_EQ(r.status, 0) << what << r.err;
      EXPECT_EQ(Reason()["can_continue"], "yes") << what;
    } else {
      EXPECT_EQ(r.status, 62) << what << r.err;
      EXPECT_EQ(ReasonFile().value_or(""), "can_continue=no\nreason=Please update to " + c.release + " first.\n")
          << what;
    }
  }
  // In another language; and with a text that lacks the key or holds a stray conversion, the floor
  // has nothing to say and the run goes on (its two keys are written, then the soft checks replace them).
  const std::string old = Put("/etc.defaults/VERSION", SysVersion(5, 2, 5644));
  RunResult r = Check(old, "-l ger");
  EXPECT_EQ(r.status, 62);
  EXPECT_EQ(Reason()["reason"], "Bitte zuerst auf ZMX 6.0-7321 aktualisieren.");
  // Each text has a conversion the updater refuses, or, in the empty case, no key at all. The
  // whole strings file is replaced here, so must_read_description_short is gone as well, and
  // leading_note comes back empty.
  for (const std::string text : {"", "Update to %s %s", "Update %n to %s", "Update to %x", "Update to %.3s",
                                 "Update to %10s", "Update to %s%"}) {
    WriteHost(patch_ + "/texts/enu/strings",
              text.empty() ? std::string("[update]\n") : "not_enough_version=\"" + text + "\"\n");
    r = Check(old);
    EXPECT_EQ(r.status, 0) << text << r.err;
    EXPECT_EQ(Reason(), (std::map<std::string, std::string>{
                            {"leading_note", ""}, {"can_continue", "yes"}, {"reason", ""}}))
        << text;
  }
  // The syslog gathers every run so far, so this line may come from any of the rejected texts
  // above.
  EXPECT_THAT(app_->Syslog(), HasSubstr("Text of key [not_enough_version] holds a conversion it is not given"));
  // %% is accepted and written as a single %, beside the one %s the floor fills in.
  WriteHost(patch_ + "/texts/enu/strings", "not_enough_version=\"100%% sure: update to %s\"\n");
  r = Check(old);
  EXPECT_EQ(r.status, 62);
  EXPECT_EQ(Reason()["reason"], "100% sure: update to ZMX 6.0-7321");
}

TEST_F(Compatibility, LunVolumeNeedsMoreThan100MiB) {
  Make({"--model", "x86", "--volume", "256M", "--volume", "256M"});
  const std::string lun = Put("/volume2/@iSCSITrg/iscsi_lun.conf", "[lun1]\nsize=1\n");
  // Exactly 100 MiB free on the LUN volume is still too little, since more is needed. The stat
  // line goes to stderr so that r.err shows the space actually left.
  RunResult r = Check(lun + LeaveAvailable("/volume2", 104857600) + "stat -f -c '%a %S' /volume2 >&2\n");
  EXPECT_EQ(r.status, 62) << r.err;
  EXPECT_EQ(ReasonFile().value_or(""), "can_continue=no\nreason=Not enough free space on the volume.<br>[/volume2]\n")
      << r.err;
  EXPECT_THAT(app_->Syslog(), HasSubstr("Out of free space for iSCSI LUN updater. root path: /volume2"));

  // 4096 bytes more than 100 MiB is enough, and the check passes.
  r = Check(lun + LeaveAvailable("/volume2", 104857600 + 4096));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Reason()["can_continue"], "yes");

  // The other layout of the LUN configuration; a configuration without sections does not count.
  r = Check(Put("/volume2/@iSCSI/LUN/iscsi_lun.conf", "[lun]\n") + LeaveAvailable("/volume2", 1 << 20));
  EXPECT_EQ(r.status, 62) << r.err;
  // A file without any section header counts as no LUN, so the same 1 MiB passes.
  r = Check("rm -rf /volume2/@iSCSI\n" + Put("/volume2/@iSCSITrg/iscsi_lun.conf", "size=1\n") +
            LeaveAvailable("/volume2", 1 << 20));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Compatibility, ClusterChecksRunOnlyOnARunningCluster) {
  Make({"--model", "x86"});
  const std::string ldap =
      Put("/usr/zarn/etc/zarnservice.d/ldap-server.cfg",
          R"({"auto_start": "yes", "init_job_map": {"upstart": ["ldap-server"]}})");
  const std::string voxmere = Put("/var/packages/Voxmere/INFO", "version=\"1.0\"\n");
  const std::string active = Put("/tmp/.ha.running", "") + Put("/tmp/ha_role_active", "");

  // Without the cluster flags, neither check runs, and no package query is made, as the absent
  // zarnpkg.log record shows.
  RunResult r = Check(ldap + voxmere);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(app_->Record("zarnpkg.log")) << "no cluster, no package query";

  // LDAP is reported when both LDAP and Voxmere are present. The reason names only LDAP and ends
  // with "<br>".
  r = Check(active + ldap + voxmere);
  EXPECT_EQ(r.status, 62) << r.err;
  EXPECT_EQ(ReasonFile().value_or(""), "can_continue=no\nreason=Stop the LDAP server on the cluster first.<br>\n");

  r = Check(active + voxmere);
  EXPECT_EQ(r.status, 62) << r.err;
  EXPECT_EQ(ReasonFile().value_or(""), "can_continue=no\nreason=Remove Voxmere from the cluster first.\n");
  EXPECT_THAT(app_->Record("zarnpkg.log").value_or(""), HasSubstr("version\tVoxmere"));

  // A newer running build skips the LDAP test.
  r = Check(active + ldap + Put("/etc.defaults/VERSION", SysVersion(7, 0, 15017)));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Compatibility, DisasterRecoveryBlocksUnlessSkipped) {
  Make({"--model", "x86"});
  RunResult r = Check(Put("/tmp/.systemdr.running", ""));
  EXPECT_EQ(r.status, 62) << r.err;
  EXPECT_EQ(ReasonFile().value_or(""), "can_continue=no\nreason=Disaster recovery is running.<br>\n");
  r = Check(Put("/tmp/.systemdr.running", "") + Put("/tmp/.skip_dr_upgrade_check", ""));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Compatibility, SoftChecksCollectPackagesVolumeAndOffice) {
  Make({"--model", "x86", "--volume", "128M"});
  struct Case {
    std::string what;
    std::string setup;
    std::string reason;
    std::string lang = "";
  } const cases[] = {
      {"nothing found", "", ""},
      {"one of each list", InstallPackage("Brantle") + InstallPackage("Wardlight"),
       "<b>Incompatible packages:</b><li style=\"list-style-position: inside;\">Brantle</li><br>"
       "<b>Packages no longer supported:</b><li style=\"list-style-position: inside;\">Ward Light</li><br>"},
      {"never-support list only, in table order", InstallPackage("Skarrowkeep") + InstallPackage("Glenhold"),
       "<b>Packages no longer supported:</b><li style=\"list-style-position: inside;\">Glen Hold</li>"
       "<li style=\"list-style-position: inside;\">Skarrow Keep</li><br>"},
      {"installed but not enabled", Put("/var/packages/Quillery/INFO", ""), ""},
      {"office 2.5.1", Put("/var/packages/Tabulon/INFO", "version=\"2.5.1\"\n"), "Tabulon will become version 3.<br>"},
      {"office 3.0.0", Put("/var/packages/Tabulon/INFO", "version=\"3.0.0\"\n"), ""},
      {"office 1 with Harrowdeck",
       Put("/var/packages/Tabulon/INFO", "version=\"1\"\n") + Put("/var/packages/Harrowdeck/INFO", ""),
       "Tabulon will become version 3 and replace Harrowdeck.<br>"},
      {"office without a version", Put("/var/packages/Tabulon/INFO", "name=Tabulon\n"), ""},
      {"office with a malformed version", Put("/var/packages/Tabulon/INFO", "version=\"beta.2\"\n"), ""},
      {"office with a huge version", Put("/var/packages/Tabulon/INFO", "version=\"99999999999999999999\"\n"), ""},
      {"in German", InstallPackage("Quillery") + InstallPackage("Fennick"),
       "<b>Inkompatibel:</b><li style=\"list-style-position: inside;\">Quillery</li><br>"
       "<b>Nicht mehr unterstuetzt:</b><li style=\"list-style-position: inside;\">Fennick</li><br>",
       "-l ger"},
  };
  // Soft checks keep can_continue=yes but still exit 62 when they found something. The order "Glen
  // Hold" before "Skarrow Keep" follows the updater's table, not the order of installation, and
  // the ids are shown by their display names. Office versions that are absent, malformed or too
  // large to parse give no note, and neither does 3.0.0.
  for (const Case &c : cases) {
    RunResult r = Check(c.setup, c.lang);
    EXPECT_EQ(r.status, c.reason.empty() ? 0 : 62) << c.what << r.err;
    std::string note = c.lang.empty() ? "Please read the following." : "Bitte lesen.";
    EXPECT_EQ(ReasonFile().value_or(""), "leading_note=" + note + "\ncan_continue=yes\nreason=" + c.reason + "\n")
        << c.what;
  }
}

TEST_F(Compatibility, FullVolumeIsReportedWhenNoPlainVolumeHasTwiceThePackages) {
  // The packages need twice 40 MiB; the volume of 64 MiB has less.
  Make({"--model", "x86", "--volume", "64M", "--usb", "32M"}, 40 * 1024);
  RunResult r = Check("");
  EXPECT_EQ(r.status, 62) << r.err;
  EXPECT_EQ(Reason()["reason"], "Not enough free space on the volume.<br>");
  EXPECT_THAT(app_->Syslog(), HasSubstr("CheckPackageSizeFullVolume, err=-1"));
  // Enough once the need is small.
  WriteHost(patch_ + "/VERSION", PatchVersion(1024));
  r = Check("");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Compatibility, OnlyExternalVolumesLeaveTheVolumePartEmpty) {
  // With only a USB disk, the volume check finds nothing to judge even for a need of 1 << 30 KiB,
  // and the reason stays empty.
  Make({"--model", "x86", "--no-volume", "--usb", "32M"}, 1 << 30);
  RunResult r = Check("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Reason()["reason"], "");
}

TEST_F(Compatibility, StringsFileProblems) {
  Make({"--model", "x86"});
  // No strings file for the language: 62 and no reason file, also no old one.
  RunResult r = Check(Put("/tmp/customized_reason", "reason=old\n"), "-l fre");
  EXPECT_EQ(r.status, 62) << r.err;
  EXPECT_FALSE(ReasonFile());
  EXPECT_THAT(app_->Syslog(), HasSubstr("Failed to get strings! " + patch_ + "/texts/fre/strings[0x"));

  // Values that the key-value syntax would otherwise change come back exactly; long values are cut by
  // their buffers, not written past them; HTML passes through as it is.
  const std::string longText(2000, 'x');
  WriteHost(patch_ + "/texts/enu/strings",
            "must_read_description_short=\"\"  <i>quoted & spaced</i>  \"\"\n"
            "incompatible_desc=<script>alert('x')</script>\n"
            "never_support_desc=\"" + longText + "\"\n");
  r = Check(InstallPackage("Brantle") + InstallPackage("Fennick"));
  EXPECT_EQ(r.status, 62) << r.err;
  std::map<std::string, std::string> reason = Reason();
  EXPECT_EQ(reason["leading_note"], "\"  <i>quoted & spaced</i>  \"");
  EXPECT_EQ(reason["reason"],
            "<script>alert('x')</script><li style=\"list-style-position: inside;\">Brantle</li><br>"
            "<li style=\"list-style-position: inside;\">Fennick</li><br>")
      << "a text longer than its buffer counts as missing";

  // A bare program name: the strings file is looked up under the working directory.
  WriteHost(patch_ + "/texts/enu/strings", kEnuStrings);
  RunOptions opt;
  opt.cwd = patch_;
  // The updater is started by its bare name through PATH, with patch_ as the working directory.
  // This shows that texts/enu/strings is then found under the working directory.
  r = app_->Shell(std::string(kReset) + "PATH=.:$PATH exec updater -p", opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Reason()["leading_note"], "Please read the following.");
}

}  // namespace
