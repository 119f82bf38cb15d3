// zmxsim mkpatch: the patch directory it lays out, checked file by file with independent means
// (zlib for the CRC, xz for the archives, the checksum-line rules recomputed here).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/cksum.h"
#include "corelib/error.h"
#include "host_run.h"
#include "private_mounts.h"

namespace {

using hostrun::ReadFile;
using hostrun::RunProgram;
using hostrun::TempDir;
using hostrun::WriteFile;

// Path of the mkpatch program under the build tree; every test runs it as a separate process
// through RunProgram.
const std::string kMkpatch = ZMX_BUILD_DIR "/sim/bin/zmxsim-mkpatch";

// The library's checker runs the appliance's "/usr/bin/cksum": ours, bound over it privately.
[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(
    new PrivateMountsEnvironment(std::vector<PrivateBind>{{ZMX_BUILD_DIR "/tools/cksum/cksum", SZF_CKSUM_TOOL}}));

// Parses VERSION as one KEY="value" pair per line, split at the first '=', and strips the two
// quotes. A value that is not quoted fails the test but is still stored. A repeated key keeps its
// last value.
std::map<std::string, std::string> ReadVersion(const std::string &path) {
  std::map<std::string, std::string> keys;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    std::size_t eq = line.find('=');
    std::string value = line.substr(eq + 1);
    EXPECT_TRUE(value.size() >= 2 && value.front() == '"' && value.back() == '"') << line;
    keys[line.substr(0, eq)] = value.substr(1, value.size() - 2);
  }
  return keys;
}

// Splits a line on any run of whitespace. For example, "1 2  x" gives {"1", "2", "x"}.
std::vector<std::string> Words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Collects only regular files directly in dir. lstat keeps symlinks and subdirectories (such as
// "packages") out of the set. A directory that cannot be opened yields an empty set.
std::set<std::string> TopLevelFiles(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (dirent *e = d ? readdir(d) : nullptr) {
    struct stat st;
    if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.insert(e->d_name);
  }
  if (d) closedir(d);
  return names;
}

// Checks each entry line against its file and the trailer against the entries; returns the names.
std::set<std::string> CheckChecksumFile(const std::string &dir, bool wantTrailer) {
  // Running totals of the size, raw position and sum fields of the entries; the trailer must
  // repeat them.
  std::set<std::string> names;
  long long sizes = 0, positions = 0, sums = 0;
  bool trailer = false;
  std::istringstream in(ReadFile(dir + "/checksum.zarn"));
  for (std::string line; std::getline(in, line);) {
    auto w = Words(line);
    // A line starting with '#' is the single trailer: "Zarncksum" followed by the three totals of
    // all entries before it.
    if (line[0] == '#') {
      EXPECT_FALSE(trailer);
      trailer = true;
      EXPECT_EQ(Words(line.substr(1)), (std::vector<std::string>{"Zarncksum", std::to_string(sizes),
                                                                  std::to_string(positions), std::to_string(sums)}));
      continue;
    }
    EXPECT_FALSE(trailer) << "entry after the trailer: " << line;
    // An entry has five words: CRC-32, byte size, name, position and byte sum.
    EXPECT_EQ(w.size(), 5u) << line;
    if (w.size() != 5) continue;
    std::string data = ReadFile(dir + "/" + w[2]);
    names.insert(w[2]);
    unsigned long crc = crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    EXPECT_EQ(w[0], std::to_string(crc)) << line;
    EXPECT_EQ(w[1], std::to_string(data.size())) << line;
    long long size = static_cast<long long>(data.size());
    // The position field holds the file size plus the sample offset. For example, a 1000-byte file
    // with position 1200 has its sample at offset 200.
    long long offset = std::stoll(w[3]) - size;
    int sum = 0;
    if (size == 0) {
      EXPECT_EQ(offset, 0) << line;
      // An empty file must carry offset 0 and the fixed sum 2767.
      sum = 2767;
    } else {
      // A stored offset must be one that a checker keeps: 4 bytes inside the file, or 0.
      EXPECT_TRUE(offset >= 0 && (offset + 3 < size || offset == 0)) << line;
      // The sum adds up to four bytes read as unsigned values from the offset. A file shorter than
      // four bytes (allowed only at offset 0) sums the bytes it has.
      for (long long i = offset; i < offset + 4 && i < size; ++i) sum += static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(w[4], std::to_string(sum)) << line;
    sizes += size;
    // The trailer total adds the raw position fields, not the derived offsets.
    positions += std::stoll(w[3]);
    sums += sum;
  }
  EXPECT_EQ(trailer, wantTrailer);
  return names;
}

// Bytes of the stream that xz decompresses from path, or -1 when xz finds it invalid.
long long XzUnpacked(const std::string &path) {
  // The path is passed as $1, so it needs no quoting. xz -t must accept the file before the
  // decompressed stream is counted by wc -c.
  auto r = RunProgram({"/bin/sh", "-c", "xz -t \"$1\" && xz -dc \"$1\" | wc -c", "sh", path});
  return r.status == 0 ? std::stoll(r.out) : -1;
}

// Default build: checks VERSION against the real archive contents and the checksum file against
// every top-level file.
TEST(Mkpatch, DefaultPatchHasConsistentVersionArchiveAndChecksums) {
  TempDir tmp;
  std::string out = tmp / "patch";
  auto r = RunProgram({kMkpatch, out, "--model", "emmc", "--buildnumber", "9100", "--packages-size", "40",
                       "--indexdb-size", "20", "--hdpack-size", "30", "--image", "vendor:3", "--noflashupdate",
                       "--seed", "5"});
  ASSERT_EQ(r.status, 0) << r.err;

  auto v = ReadVersion(out + "/VERSION");
  EXPECT_EQ(v["unique"], "zarn_emmc_zmx1019");
  EXPECT_EQ(v["buildnumber"], "9100");
  for (const char *key : {"majorversion", "minorversion", "buildphase", "productversion"}) EXPECT_FALSE(v[key].empty()) << key;

  // The declared unpacked sizes are the real ones, in KiB rounded up.
  auto kib = [](long long bytes) { return std::to_string((bytes + 1023) / 1024); };
  // The system archive must unpack to more than 1 MiB. For example, 1048577 bytes are declared as
  // 1025 KiB.
  long long system = XzUnpacked(out + "/hda1.tgz");
  ASSERT_GT(system, 1024 * 1024);
  EXPECT_EQ(v["extractsize"], kib(system));
  EXPECT_EQ(v["indexdbextractsize"], kib(XzUnpacked(out + "/indexdb.txz")));
  EXPECT_EQ(v["zarnhdpackimgextractsize"], kib(XzUnpacked(out + "/zarnhdpack_img.txz")));
  // The packages size is the --packages-size value copied through, not measured.
  EXPECT_EQ(v["packageextractsize"], "40");
  struct stat st;
  EXPECT_TRUE(stat((out + "/packages").c_str(), &st) == 0 && S_ISDIR(st.st_mode));

  // Default zImage is 200000 bytes. "vendor:3" makes a 3-byte file, and --noflashupdate leaves an
  // empty marker file.
  EXPECT_EQ(ReadFile(out + "/zImage").size(), 200000u);
  EXPECT_EQ(ReadFile(out + "/vendor").size(), 3u);
  EXPECT_EQ(ReadFile(out + "/noflashupdate"), "");

  // One line for every top-level file but the checksum file itself.
  auto files = TopLevelFiles(out);
  // The checksum file does not list itself, so it is removed from the expected set.
  files.erase("checksum.zarn");
  EXPECT_EQ(CheckChecksumFile(out, true), files);
}

// Each option changes one thing: an image taken from a file, one image left out, images of a given
// length, overridden and omitted VERSION keys, an extra nested file, and a checksum file without a
// trailer and without RedBoot.msys.
TEST(Mkpatch, OptionsShapeTheRecordImagesAndChecksumFile) {
  TempDir tmp;
  WriteFile(tmp / "kernel", "my kernel");
  WriteFile(tmp / "strings", "not_enough_version=\"Reach %s first\"\n");
  std::string out = tmp / "patch";
  auto r = RunProgram({kMkpatch, out, "--image", "zImage=" + (tmp / "kernel"), "--no-image", "rd.bin", "--image",
                       "RedBoot.msys:65537", "--image", "RedBoot Config:512", "--extract-size", "999999", "--omit-key", "productversion",
                       "--version-key", "zarnhdpackimgextractsize=", "--file", "texts/enu/strings=" + (tmp / "strings"),
                       "--checksum-skip", "RedBoot.msys", "--no-trailer", "--no-updater", "--system-size", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = ReadVersion(out + "/VERSION");
  EXPECT_EQ(v["extractsize"], "999999");
  EXPECT_EQ(v.count("productversion"), 0u);
  EXPECT_EQ(ReadFile(out + "/zImage"), "my kernel");
  EXPECT_EQ(ReadFile(out + "/RedBoot.msys").size(), 65537u);
  EXPECT_EQ(ReadFile(out + "/RedBoot Config").size(), 512u);
  EXPECT_EQ(ReadFile(out + "/texts/enu/strings"), "not_enough_version=\"Reach %s first\"\n");
  struct stat st;
  // --no-image and --no-updater leave these paths absent.
  EXPECT_NE(stat((out + "/rd.bin").c_str(), &st), 0);
  EXPECT_NE(stat((out + "/updater").c_str(), &st), 0);
  // Only these three files are listed here. The skipped RedBoot.msys, "RedBoot Config" and the
  // nested strings file stay out, and there is no trailer.
  EXPECT_EQ(CheckChecksumFile(out, false), (std::set<std::string>{"VERSION", "hda1.tgz", "zImage"}));
}

// Different seeds sample different offsets; the lines stay right either way.
TEST(Mkpatch, SampleOffsetsFollowTheSeed) {
  // Whole checksum files are stored, so two different seeds must produce at least two distinct
  // texts.
  TempDir tmp;
  std::set<std::string> positions;
  for (const char *seed : {"1", "2", "3"}) {
    std::string out = tmp / (std::string("p") + seed);
    ASSERT_EQ(RunProgram({kMkpatch, out, "--seed", seed, "--no-updater", "--system-size", "1"}).status, 0);
    CheckChecksumFile(out, true);
    positions.insert(ReadFile(out + "/checksum.zarn"));
  }
  EXPECT_GT(positions.size(), 1u);
}

// mkpatch writes checksum lines with code of its own; the system library's checker must accept them,
// and must notice a changed byte.
TEST(Mkpatch, LibraryCheckerAcceptsThePatchAndNoticesChanges) {
  // Skips the test unless the private bind of the cksum tool can be set up.
  REQUIRE_PRIVATE_MOUNTS();
  TempDir tmp;
  std::string out = tmp / "patch", bare = tmp / "bare";
  ASSERT_EQ(RunProgram({kMkpatch, out, "--image", "vendor:2", "--noflashupdate", "--no-updater"}).status, 0);
  // "bare" has no trailer. Both directories pass the verify call, but the check call with 1
  // reports a mismatch for "bare".
  ASSERT_EQ(RunProgram({kMkpatch, bare, "--no-trailer", "--no-updater", "--system-size", "8"}).status, 0);
  EXPECT_EQ(KLIBCCksumCheckDir(out.c_str(), 1), 0);
  EXPECT_EQ(KLIBCCksumVerifyDir(out.c_str()), 0);
  EXPECT_EQ(KLIBCCksumVerifyDir(bare.c_str()), 0);
  EXPECT_EQ(KLIBCCksumCheckDir(bare.c_str(), 1), ERR_CKSUM_MISMATCH);

  // Change one sampled byte of zImage (the sample catches it), then restore and change another.
  std::string line;
  std::istringstream in(ReadFile(out + "/checksum.zarn"));
  // Stops at the zImage entry. Words(line)[2] assumes every line before it has at least three
  // words.
  while (std::getline(in, line) && Words(line)[2] != "zImage") {
  }
  auto w = Words(line);
  std::string image = ReadFile(out + "/zImage");
  // Recovers the sample offset the same way CheckChecksumFile does: position minus size.
  std::size_t offset = static_cast<std::size_t>(std::stoll(w[3]) - static_cast<long long>(image.size()));
  // Two single-byte changes, each to a fresh copy of the image. The first is the sampled byte. The
  // second is the middle byte, or offset+8 when the middle is the sample, so verify must also
  // catch a byte outside the sample.
  for (std::size_t at : {offset, image.size() / 2 == offset ? offset + 8 : image.size() / 2}) {
    std::string changed = image;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    WriteFile(out + "/zImage", changed);
    EXPECT_EQ(KLIBCCksumVerifyDir(out.c_str()), ERR_CKSUM_MISMATCH) << "byte " << at;
  }
  // Once the original image is back, the check passes again.
  WriteFile(out + "/zImage", image);
  EXPECT_EQ(KLIBCCksumCheckDir(out.c_str(), 1), 0);
}

// The firmware tool's files are listed by their paths inside the patch, so the recover patch (which
// picks its lines by name) can be verified; the library's checker accepts them.
TEST(Mkpatch, FirmwareToolFilesAreListedByTheirPaths) {
  REQUIRE_PRIVATE_MOUNTS();
  TempDir tmp;
  std::filesystem::create_directories(tmp / "fw/lib");
  WriteFile(tmp / "fw/flash.bin", std::string(5000, 'f'));
  WriteFile(tmp / "fw/lib/helper.so", "helper");
  std::string out = tmp / "patch";
  ASSERT_EQ(RunProgram({kMkpatch, out, "--fw-tool", tmp / "fw", "--no-updater", "--system-size", "1"}).status, 0);
  auto files = TopLevelFiles(out);
  files.erase("checksum.zarn");
  // Files inside the tool directory are invisible to TopLevelFiles, yet they must be listed under
  // "sas_fw_upgrade_tool/" with their relative paths.
  files.insert({"sas_fw_upgrade_tool/flash.bin", "sas_fw_upgrade_tool/lib/helper.so"});
  EXPECT_EQ(CheckChecksumFile(out, true), files);
  EXPECT_EQ(KLIBCCksumCheckDir(out.c_str(), 1), 0);
}

TEST(Mkpatch, RefusesBadUseWithoutTouchingAnything) {
  TempDir tmp;
  // The output directory already holds a file, which must make mkpatch refuse it.
  std::system(("mkdir -p " + (tmp / "busy") + " && touch " + (tmp / "busy/file")).c_str());
  // Usage errors must exit with 2. A non-empty output directory must exit with 1. Every case must
  // print something to stderr.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{kMkpatch}, 2},
      {{kMkpatch, tmp / "a", "--model", "arm"}, 2},
      {{kMkpatch, tmp / "b", "--image", "bzImage:10"}, 2},
      {{kMkpatch, tmp / "c", "--file", "../escape=/bin/true"}, 2},
      {{kMkpatch, tmp / "d", "--buildnumber", "12x"}, 2},
      {{kMkpatch, tmp / "e", "--bogus"}, 2},
      {{kMkpatch, tmp / "busy"}, 1},
  };
  for (const auto &c : cases) {
    auto r = RunProgram(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  // The refused run must leave the busy directory holding exactly its one file.
  EXPECT_EQ(TopLevelFiles(tmp / "busy"), std::set<std::string>{"file"});
  struct stat st;
  // No refused run may have created its output directory.
  for (const char *d : {"a", "b", "c", "d", "e"}) EXPECT_NE(stat((tmp / d).c_str(), &st), 0) << d;
}

}  // namespace
