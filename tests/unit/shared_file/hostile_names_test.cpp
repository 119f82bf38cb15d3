// Every file the program writes under a fixed name in a shared directory, with what another user can
// plant at that name beforehand: a link to a file of root's, a FIFO, a file of their own that they can
// write, a hard link to root's file, a directory. The planting runs as "nobody" in a sticky, world-
// writable directory like "/tmp".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "as_user.h"
#include "checksum_writer.h"
#include "corelib/cksum.h"
#include "corelib/error.h"
#include "corelib/facts.h"
#include "corelib/file.h"
#include "corelib/ha.h"
#include "corelib/shared_file.h"
#include "private_mounts.h"
#include "status_files.h"

namespace {

// The checksum writer runs "/usr/bin/cksum"; /tmp becomes a private tmpfs (mode 1777, like the real one).
[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(
    new PrivateMountsEnvironment(std::vector<PrivateBind>{{ZMX_BUILD_DIR "/tools/cksum/cksum", SZF_CKSUM_TOOL}}));

// A hard link to root's file is not among them: the kernel's protected_hardlinks refuses it to nobody. A
// hard-linked file is still never reused (KLIBCSharedFileIsOwn asks for one link).
enum class Plant { kNothing, kLinkToVictim, kDanglingLink, kFifo, kForeignFile, kDirectory };

const char *Describe(Plant p) {
  switch (p) {
    case Plant::kNothing: return "nothing";
    case Plant::kLinkToVictim: return "link to root's file";
    case Plant::kDanglingLink: return "dangling link";
    case Plant::kFifo: return "FIFO";
    case Plant::kForeignFile: return "nobody's 0666 file";
    case Plant::kDirectory: return "directory";
  }
  return "?";
}

const Plant kAllPlants[] = {Plant::kNothing, Plant::kLinkToVictim, Plant::kDanglingLink,
                            Plant::kFifo,    Plant::kForeignFile,  Plant::kDirectory};

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HostileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();
    char templ[] = "/tmp/shared.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    // root's file an attacker wants written; in the same file system so a hard link can reach it
    // (the kernel's protected_hardlinks would stop one to a file nobody cannot read: make it readable).
    victim_ = dir_ + "/victim";
    std::ofstream(victim_) << "precious";
    ASSERT_EQ(chmod(victim_.c_str(), 0644), 0);
    // A writer that blocks for ever fails the test instead of hanging it.
    alarm(20);
  }
  void TearDown() override {
    alarm(0);
    if (!dir_.empty()) {
      ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  // Plants p at path as nobody. False when the plant could not be made (reported by the caller).
  bool PlantAt(const std::string &path, Plant p) const {
    const std::string victim = victim_;
    return RunAsNobody([&] {
      switch (p) {
        case Plant::kNothing: return true;
        case Plant::kLinkToVictim: return symlink(victim.c_str(), path.c_str()) == 0;
        case Plant::kDanglingLink: return symlink((victim + ".new").c_str(), path.c_str()) == 0;
        case Plant::kFifo: return mkfifo(path.c_str(), 0666) == 0;
        case Plant::kForeignFile: {
          int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
          bool ok = fd >= 0 && write(fd, "evil=1\n", 7) == 7 && fchmod(fd, 0666) == 0;
          if (fd >= 0) close(fd);
          return ok;
        }
        case Plant::kDirectory: return mkdir(path.c_str(), 0777) == 0;
      }
      return false;
    });
  }

  // What no plant may achieve: root's file unchanged, nothing created through a dangling link.
  void ExpectVictimUntouched() const {
    EXPECT_EQ(ReadAll(victim_), "precious");
    struct stat st {};
    EXPECT_NE(lstat((victim_ + ".new").c_str(), &st), 0);
  }

  // After a successful write: path is root's regular file, one link, writable by nobody else.
  static void ExpectTrusted(const std::string &path) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_nlink, 1u) << path;
    EXPECT_EQ(st.st_mode & 022, 0u) << path;
    EXPECT_EQ(KLIBCSharedFileIsOwn(path.c_str()), 1) << path;
  }

  // Runs write after each plant; a directory must be refused, everything else replaced by root's file.
  void CheckEveryPlant(const std::string &name, const std::function<bool(const std::string &)> &write,
                       const std::function<void(const std::string &)> &content = nullptr) {
    for (Plant p : kAllPlants) {
      SCOPED_TRACE(name + " with " + Describe(p));
      const std::string path = Path(name);
      ASSERT_TRUE(PlantAt(path, p));
      bool written = write(path);
      ExpectVictimUntouched();
      if (p == Plant::kDirectory) {
        EXPECT_FALSE(written);
        struct stat st {};
        EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        rmdir(path.c_str());
        continue;
      }
      EXPECT_TRUE(written);
      ExpectTrusted(path);
      if (content) content(path);
      unlink(path.c_str());
    }
  }

  std::string dir_, victim_;
};

TEST_F(HostileNames, ProgressFile) {
  CheckEveryPlant("update.progress", [](const std::string &path) {
    return UPDTWriteStatusFile(path.c_str(), "A:10:      ", 1) == 0;
  }, [](const std::string &path) { EXPECT_EQ(ReadAll(path).substr(0, 11), "A:10:      "); });
}

TEST_F(HostileNames, ProgressFileOfRootIsReusedInPlace) {
  const std::string path = Path("update.progress");
  ASSERT_EQ(UPDTWriteStatusFile(path.c_str(), "A:100:      ", 1), 0);
  struct stat before {}, after {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(UPDTWriteStatusFile(path.c_str(), "B:5:      ", 1), 0);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // readers holding it open keep seeing the records
  EXPECT_EQ(ReadAll(path).substr(0, 10), "B:5:      ");
}

// Root's own file is reused only when nobody else can reach it: one with a second hard link (the other
// name may be anywhere) or one its group can write is replaced by a new file, and the other name keeps
// what it held.
TEST_F(HostileNames, RootFilesOthersCanReachAreReplaced) {
  struct Case {
    const char *name;
    mode_t mode;
    bool secondLink;
  };
  for (const Case &c : {Case{"second hard link", 0644, true}, Case{"group-writable", 0664, false},
                        Case{"other-writable", 0646, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("update.log"), other = Path("elsewhere");
    std::ofstream(path) << "old\n";
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.secondLink) {
      ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    }
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    EXPECT_EQ(KLIBCSharedFileIsOwn(path.c_str()), 0);

    ASSERT_EQ(KLIBCErrorLogSet(path.c_str(), "line"), 0);
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadAll(path), "line\n");
    ExpectTrusted(path);
    if (c.secondLink) {
      EXPECT_EQ(ReadAll(other), "old\n");
    }
    unlink(path.c_str());
    unlink(other.c_str());
  }
}

TEST_F(HostileNames, MessageFile) {
  CheckEveryPlant("update.message", [](const std::string &path) {
    return UPDTSetExtraMessageIn(path.c_str(), "Updating") == 1;
  }, [](const std::string &path) { EXPECT_NE(ReadAll(path).find("extramsg=\"Updating\"\n"), std::string::npos); });
}

TEST_F(HostileNames, MarkerFiles) {
  CheckEveryPlant(".not.dualhead", [](const std::string &path) { return KLIBCFileTouch(path.c_str()) == 0; });
}

TEST_F(HostileNames, UpdateLog) {
  CheckEveryPlant("zarnupdate.log", [](const std::string &path) {
    return KLIBCErrorLogSet(path.c_str(), "line") == 0;
  }, [](const std::string &path) { EXPECT_EQ(ReadAll(path), "line\n"); });
}

TEST_F(HostileNames, ChecksumFileBesideTheStagedArchive) {
  std::ofstream(Path("hda1.tgz")) << "archive bytes";
  CheckEveryPlant(SZ_CKSUM_FILE_NAME, [this](const std::string &) {
    return UPDTWriteFileChecksum(Path("hda1.tgz").c_str());
  }, [this](const std::string &path) {
    EXPECT_NE(ReadAll(path).find(" hda1.tgz "), std::string::npos);
    EXPECT_EQ(KLIBCCksumVerifyDir(dir_.c_str()), 0);
  });
}

TEST_F(HostileNames, ForeignSettingsFileKeepsItsLinesButNotItsOwner) {
  const std::string path = Path("update.message");
  ASSERT_TRUE(PlantAt(path, Plant::kForeignFile));
  ASSERT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), 1);
  EXPECT_EQ(ReadAll(path), "evil=1\nk=v\n");
  ExpectTrusted(path);
}

// Readers of fixed names do not block on a FIFO, and fail on it like on a missing file.
TEST_F(HostileNames, ReadersDoNotBlockOnAFifo) {
  const std::string path = Path("strings");
  ASSERT_TRUE(PlantAt(path, Plant::kFifo));
  char buf[16];
  EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "k", buf, sizeof buf, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
  KLIBSZLIST *list = KLIBCSzListAlloc(4);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(KLIBCFileReadLines(path.c_str(), &list), -1);
  EXPECT_EQ(KLIBCFileEnumSection(path.c_str(), &list), -1);
  KLIBCSzListFree(list);
  EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), "k", "v", 7), 0);
}

// A marker is an answer only when root made it: nobody's files at the marker names change nothing.
TEST_F(HostileNames, MarkersOfAnotherUserAreNotAnswers) {
  const std::string on = Path(".ha.running"), off = Path(".ha.not.running"), defaults = Path("defaults.conf");
  std::ofstream(defaults) << "support_ha=\"no\"\n";
  ASSERT_TRUE(PlantAt(on, Plant::kForeignFile));
  EXPECT_EQ(KLIBIHAIsRunning(on.c_str(), off.c_str(), defaults.c_str(), defaults.c_str()), 0);
  ExpectTrusted(off);  // the answer is remembered in root's marker
  unlink(on.c_str());
  unlink(off.c_str());
  ASSERT_TRUE(PlantAt(on, Plant::kLinkToVictim));
  EXPECT_EQ(KLIBIHAIsRunning(on.c_str(), off.c_str(), defaults.c_str(), defaults.c_str()), 0);

  const std::string yes = Path(".dualhead"), no = Path(".not.dualhead");
  ASSERT_TRUE(PlantAt(yes, Plant::kForeignFile));
  EXPECT_EQ(KLIBIConfMarkerFact(yes.c_str(), no.c_str(), defaults.c_str(), "support_dual_head"), 0);
  ExpectTrusted(no);
}

// The checksum check keeps its tool output in a private file: whatever sits at the old scratch name
// "/tmp/cksum.tmp" neither stops the check nor receives the output.
TEST_F(HostileNames, ChecksumCheckUsesNoSharedScratchName) {
  std::ofstream(Path("hda1.tgz")) << "archive bytes";
  ASSERT_TRUE(UPDTWriteFileChecksum(Path("hda1.tgz").c_str()));
  for (Plant p : kAllPlants) {
    SCOPED_TRACE(Describe(p));
    ASSERT_TRUE(PlantAt("/tmp/cksum.tmp", p));
    EXPECT_EQ(KLIBCCksumVerifyDir(dir_.c_str()), 0);
    ExpectVictimUntouched();
    if (p == Plant::kDirectory) rmdir("/tmp/cksum.tmp");
    else unlink("/tmp/cksum.tmp");
  }
}

}  // namespace
