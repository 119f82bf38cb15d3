// The boot images' file handling: the backup folder on a shared volume, copies that follow no link,
// and the preparation of the image table, in temporary directories.
#include "boot_image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "boot_images.h"
#include "patch_tables.h"
#include "../file/file_fixture.h"

namespace {

namespace fs = std::filesystem;

using BootImageFiles = FileTest;

// Each case first prepares what sits at the folder's name, then asks UPDTOpenRootDir for it under
// dir_, and checks whether a descriptor comes back and, when it does, which permission bits the
// folder ends with. The test needs root because the "another user's" case hands the folder to uid
// 1234.
TEST_F(BootImageFiles, BackupFolderMustBeRootsOwnDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "ownership checks need root";
  struct Case {
    const char *name;
    void (*prepare)(const fs::path &);
    // create is passed straight through as UPDTOpenRootDir's last argument; opens is whether a
    // descriptor is expected; mode is checked only when opens is true, so the 0 of the failing
    // cases is never compared.
    bool create;
    bool opens;
    mode_t mode;
  } cases[] = {
      {"made when missing", [](const fs::path &) {}, true, true, 0755},
      {"missing, not made", [](const fs::path &) {}, false, false, 0},
      {"open to all", [](const fs::path &p) { mkdir(p.c_str(), 0777); chmod(p.c_str(), 0777); }, true, true, 0755},
      {"a link", [](const fs::path &p) { fs::create_directory(p.string() + ".real"); symlink((p.string() + ".real").c_str(), p.c_str()); }, true, false, 0},
      {"another user's", [](const fs::path &p) { mkdir(p.c_str(), 0755); (void)!chown(p.c_str(), 1234, 1234); }, true, false, 0},
      {"a file", [](const fs::path &p) { std::ofstream(p) << "x"; }, true, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the folder name, so every case works on its own entry and leaves
    // the others alone.
    fs::path folder = Path(c.name);
    c.prepare(folder);
    UniqueFd fd = UPDTOpenRootDir(dir_.c_str(), c.name, c.create);
    EXPECT_EQ(static_cast<bool>(fd), c.opens);
    struct stat st {};
    // lstat examines the entry itself, not a link's target; in "open to all" a folder made 0777 is
    // expected to read 0755 once opened.
    if (c.opens && lstat(folder.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
  }
}

TEST_F(BootImageFiles, CopiesReplaceLinksInsteadOfWritingThroughThem) {
  Write("src", "new content");
  Write("victim", "keep me");
  UniqueFd src = UPDTOpenRegularFile(AT_FDCWD, Path("src").c_str(), false);
  ASSERT_TRUE(src);
  // UPDTCopyReplacing works relative to this directory descriptor, so "saved" is resolved inside
  // dir_.
  UniqueFd dirFd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));

  // Replacing: a planted link at the name is replaced, its target untouched, no temporary file left.
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("saved").c_str()), 0);
  // 0 means success; the Names() check below shows nothing besides the three names survives the
  // copy.
  EXPECT_EQ(UPDTCopyReplacing(src.get(), dirFd.get(), "saved"), 0);
  EXPECT_FALSE(fs::is_symlink(Path("saved")));
  EXPECT_EQ(Read(Path("saved")), "new content");
  EXPECT_EQ(Read(Path("victim")), "keep me");
  EXPECT_EQ(Names(), (std::set<std::string>{"saved", "src", "victim"})) << "no temporary file is left";

  // In place: a longer file is cut to the new length; a link or a directory there is refused.
  Write("target", std::string(100, 'x'));
  // The same src descriptor already fed the copy above, yet this copy also yields the full text,
  // so a copy does not depend on where an earlier one left the offset.
  EXPECT_EQ(UPDTCopyInPlace(src.get(), Path("target").c_str()), 0);
  EXPECT_EQ(Read(Path("target")), "new content");
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("link").c_str()), 0);
  // Failures come back as positive errno values: ELOOP for a link, EISDIR for a directory.
  EXPECT_EQ(UPDTCopyInPlace(src.get(), Path("link").c_str()), ELOOP);
  EXPECT_EQ(Read(Path("victim")), "keep me");
  fs::create_directory(Path("adir"));
  EXPECT_EQ(UPDTCopyInPlace(src.get(), Path("adir").c_str()), EISDIR);

  // Sources: a link is followed only when asked; a directory is never a source.
  EXPECT_FALSE(UPDTOpenRegularFile(AT_FDCWD, Path("link").c_str(), false));
  // The last argument decides whether a final link is followed; following it here opens "victim".
  EXPECT_TRUE(UPDTOpenRegularFile(AT_FDCWD, Path("link").c_str(), true));
  EXPECT_FALSE(UPDTOpenRegularFile(AT_FDCWD, Path("adir").c_str(), true));
}

// What an interrupted copy leaves, ".NAME." and eight hex digits, is removed when it is root's own
// regular file; anything else under such a name, or under another name, stays, and no link is followed.
TEST_F(BootImageFiles, LeftoversOfInterruptedCopiesAreRemovedAndNothingElse) {
  // Root is needed because one case gives its file to uid 1234.
  if (geteuid() != 0) GTEST_SKIP() << "ownership checks need root";
  Write("target", "keep me");
  struct Case {
    const char *name;
    void (*make)(const std::string &path, const std::string &target);
    bool removed;
  } cases[] = {
      {".zImage.0123abcd", [](const std::string &p, const std::string &) { std::ofstream(p) << "half a set"; }, true},
      {".checksum.zarn.89abcdef", [](const std::string &p, const std::string &) { std::ofstream(p) << "x"; }, true},
      {".rd.gz.0000ffff", [](const std::string &p, const std::string &t) { (void)!symlink(t.c_str(), p.c_str()); }, false},
      {".vendor.00000001", [](const std::string &p, const std::string &) {
         std::ofstream(p) << "x";
         (void)!chown(p.c_str(), 1234, 1234);
       }, false},
      {".vendor.00000002", [](const std::string &p, const std::string &) { mkdir(p.c_str(), 0755); }, false},
      {".zImage.0123ABCD", [](const std::string &p, const std::string &) { std::ofstream(p) << "x"; }, false},
      {".zImage.0123abc", [](const std::string &p, const std::string &) { std::ofstream(p) << "x"; }, false},
      {".kernel.0123abcd", [](const std::string &p, const std::string &) { std::ofstream(p) << "x"; }, false},
      {"zImage", [](const std::string &p, const std::string &) { std::ofstream(p) << "x"; }, false},
  };
  // Each maker gets its own path and the path of "target", which the link case points at, so the
  // last check can show a link's target was left alone.
  for (const auto &c : cases) c.make(Path(c.name), Path("target"));
  UniqueFd dirFd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  // Only these four base names are looked for: ".kernel.0123abcd" has the right shape yet stays,
  // as do uppercase hex and seven digits.
  const char *names[] = {"zImage", "rd.gz", "vendor", "checksum.zarn"};
  UPDTRemoveTempLeftovers(dirFd.get(), dir_.c_str(), names, 4);
  std::set<std::string> left = Names();
  // An absent name counts as removed; comparing with c.removed checks both removal and survival
  // for every case.
  for (const auto &c : cases) EXPECT_EQ(left.count(c.name) == 0, c.removed) << c.name;
  EXPECT_EQ(Read(Path("target")), "keep me");
}

// The mark of copies kept by a failed restore: written once, found, and any file under its name counts.
TEST_F(BootImageFiles, KeptCopiesAreMarked) {
  fs::create_directory(Path("saved"));
  // An existing folder without a mark reads as not kept.
  EXPECT_FALSE(UPDTCopiesKept(dir_.c_str(), "saved"));
  UniqueFd dirFd(open(Path("saved").c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(UPDTMarkCopiesKept(dirFd.get(), "first"), 0);
  // The second call still returns 0, but the content checked below stays "first", so an existing
  // mark is not rewritten.
  EXPECT_EQ(UPDTMarkCopiesKept(dirFd.get(), "second"), 0);
  EXPECT_TRUE(UPDTCopiesKept(dir_.c_str(), "saved"));
  EXPECT_EQ(Read(Path("saved/restore-failed")), "first\n");
  fs::create_directory(Path("linked"));
  // A dangling link under the mark's name still counts, so only the name is looked at.
  ASSERT_EQ(symlink("/nonexistent", Path("linked/restore-failed").c_str()), 0);
  EXPECT_TRUE(UPDTCopiesKept(dir_.c_str(), "linked"));
  EXPECT_FALSE(UPDTCopiesKept(dir_.c_str(), "missing"));
}

// The image files are taken from the working directory, so the test moves into dir_ for its cases
// and goes back to cwd at the end.
TEST_F(BootImageFiles, InitPatchMarksWhatThePatchBrings) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  struct Case {
    const char *name;
    std::vector<std::string> files;
    bool kernelIsDirectory;
    int result;
    // result is ZARNBootInitPatch's return value; vendorNeeded is the fneedupdate expected in row
    // 2, the vendor row.
    int vendorNeeded;
  } cases[] = {
      {"all three", {"zImage", "rd.bin", "vendor"}, false, 0, 1},
      {"no vendor", {"zImage", "rd.bin"}, false, 0, 0},
      {"no ramdisk", {"zImage", "vendor"}, false, -1, 0},
      {"kernel is a directory", {"rd.bin"}, true, -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case are removed first, including a zImage directory, so each case
    // sees only its own set.
    for (const char *f : {"zImage", "rd.bin", "vendor"}) fs::remove_all(Path(f));
    for (const auto &f : c.files) Write(f, std::string(5000, 'a'));
    if (c.kernelIsDirectory) fs::create_directory(Path("zImage"));
    UPDT_PATCH_INFO table[UPDT_BOOT_IMAGE_ROW_COUNT];
    int n = UPDTFillBootImageRows(table, UPDT_BOOT_IMAGE_ROW_COUNT);
    EXPECT_EQ(ZARNBootInitPatch(table, n), c.result);
    if (c.result == 0) {
      EXPECT_EQ(table[0].fneedupdate, 1);
      EXPECT_EQ(table[1].fneedupdate, 1);
      struct stat st {};
      ASSERT_EQ(stat("rd.bin", &st), 0);
      // Row 1 is the ramdisk, and its datalen is the allocated size, not the byte count: on a file
      // system with 4096-byte blocks the 5000-byte rd.bin has st_blocks 16, so datalen is 8192.
      EXPECT_EQ(table[1].datalen, st.st_blocks * 512);
      EXPECT_EQ(table[2].fneedupdate, c.vendorNeeded);
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
