// The boot images' file handling: the backup folder on a shared volume, copies that follow no link,
// and the preparation of the image table, in temporary directories.
#include "boot_image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "boot_images.h"
#include "patch_tables.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class BootImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/boot-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(BootImageFiles, BackupFolderMustBeRootsOwnDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "ownership checks need root";
  struct Case {
    const char *name;
    void (*prepare)(const fs::path &);
    bool create;
    bool opens;
    mode_t mode;
  } cases[] = {
      {"made when missing", [](const fs::path &) {}, true, true, 0755},
      {"missing, not made", [](const fs::path &) {}, false, false, 0},
      {"open to all", [](const fs::path &p) { mkdir(p.c_str(), 0777); chmod(p.c_str(), 0777); }, true, true, 0755},
      {"a link", [](const fs::path &p) { fs::create_directory(p.string() + ".real"); symlink((p.string() + ".real").c_str(), p.c_str()); }, true, false, 0},
      {"another user's", [](const fs::path &p) { mkdir(p.c_str(), 0755); (void)!chown(p.c_str(), 1234, 1234); }, true, false, 0},
      {"a file", [](const fs::path &p) { Write(p, "x"); }, true, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = dir_ / c.name;
    c.prepare(folder);
    UniqueFd fd = UPDTOpenRootDir(dir_.c_str(), c.name, c.create);
    EXPECT_EQ(static_cast<bool>(fd), c.opens);
    struct stat st {};
    if (c.opens && lstat(folder.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
  }
}

TEST_F(BootImageFiles, CopiesReplaceLinksInsteadOfWritingThroughThem) {
  Write(dir_ / "src", "new content");
  Write(dir_ / "victim", "keep me");
  UniqueFd src = UPDTOpenRegularFile(AT_FDCWD, (dir_ / "src").c_str(), false);
  ASSERT_TRUE(src);
  UniqueFd dirFd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));

  // Replacing: a planted link at the name is replaced, its target untouched, no temporary file left.
  ASSERT_EQ(symlink((dir_ / "victim").c_str(), (dir_ / "saved").c_str()), 0);
  EXPECT_EQ(UPDTCopyReplacing(src.get(), dirFd.get(), "saved"), 0);
  EXPECT_FALSE(fs::is_symlink(dir_ / "saved"));
  EXPECT_EQ(Read(dir_ / "saved"), "new content");
  EXPECT_EQ(Read(dir_ / "victim"), "keep me");
  int entries = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 3);

  // In place: a longer file is cut to the new length; a link or a directory there is refused.
  Write(dir_ / "target", std::string(100, 'x'));
  EXPECT_EQ(UPDTCopyInPlace(src.get(), (dir_ / "target").c_str()), 0);
  EXPECT_EQ(Read(dir_ / "target"), "new content");
  ASSERT_EQ(symlink((dir_ / "victim").c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_EQ(UPDTCopyInPlace(src.get(), (dir_ / "link").c_str()), ELOOP);
  EXPECT_EQ(Read(dir_ / "victim"), "keep me");
  fs::create_directory(dir_ / "adir");
  EXPECT_EQ(UPDTCopyInPlace(src.get(), (dir_ / "adir").c_str()), EISDIR);

  // Sources: a link is followed only when asked; a directory is never a source.
  EXPECT_FALSE(UPDTOpenRegularFile(AT_FDCWD, (dir_ / "link").c_str(), false));
  EXPECT_TRUE(UPDTOpenRegularFile(AT_FDCWD, (dir_ / "link").c_str(), true));
  EXPECT_FALSE(UPDTOpenRegularFile(AT_FDCWD, (dir_ / "adir").c_str(), true));
}

TEST_F(BootImageFiles, InitPatchMarksWhatThePatchBrings) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  struct Case {
    const char *name;
    std::vector<std::string> files;
    bool kernelIsDirectory;
    int result;
    int vendorNeeded;
  } cases[] = {
      {"all three", {"zImage", "rd.bin", "vendor"}, false, 0, 1},
      {"no vendor", {"zImage", "rd.bin"}, false, 0, 0},
      {"no ramdisk", {"zImage", "vendor"}, false, -1, 0},
      {"kernel is a directory", {"rd.bin"}, true, -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *f : {"zImage", "rd.bin", "vendor"}) fs::remove_all(dir_ / f);
    for (const auto &f : c.files) Write(dir_ / f, std::string(5000, 'a'));
    if (c.kernelIsDirectory) fs::create_directory(dir_ / "zImage");
    UPDT_PATCH_INFO table[UPDT_BOOT_IMAGE_ROW_COUNT];
    int n = UPDTFillBootImageRows(table, UPDT_BOOT_IMAGE_ROW_COUNT);
    EXPECT_EQ(ZARNBootInitPatch(table, n), c.result);
    if (c.result == 0) {
      EXPECT_EQ(table[0].fneedupdate, 1);
      EXPECT_EQ(table[1].fneedupdate, 1);
      struct stat st {};
      ASSERT_EQ(stat("rd.bin", &st), 0);
      EXPECT_EQ(table[1].datalen, st.st_blocks * 512);
      EXPECT_EQ(table[2].fneedupdate, c.vendorNeeded);
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
