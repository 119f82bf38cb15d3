/*
 * Tests ZARNFSMkdirP, which creates each missing component of a path. The arguments cover a
 * failure-position pointer, replacing a file that is in the way, an owner uid and gid, and an
 * explicit mode, with -1 meaning "leave as default". Each test works inside VolumeTempDir's
 * temporary directory.
 */
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "corelib/error.h"
#include "corelib/volume.h"
#include "volume_fixture.h"

namespace {

class MkdirP : public VolumeTempDir {
 protected:
  mode_t ModeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }
};

// An explicit 0750 is applied exactly under umask 077. On success, the failure pointer is left at
// the path's terminating NUL.
TEST_F(MkdirP, CreatesEveryComponentWithExactModeWhateverTheUmask) {
  mode_t old = umask(077);
  std::string path = Path("a/b/c");
  const char *fail = nullptr;
  ASSERT_EQ(ZARNFSMkdirP(path.c_str(), &fail, 0, -1, -1, 0750), 0);
  EXPECT_EQ(fail, path.c_str() + path.size());
  for (const char *p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(Path(p)) & 07777, 0750u) << p;
  EXPECT_EQ(umask(old), 077u);  // restored

  // Default mode goes through the umask; existing components and a trailing slash are fine.
  umask(022);
  // Mode -1 goes through the umask: under 022 the new directory is 0755.
  ASSERT_EQ(ZARNFSMkdirP((Path("a/b/d") + "/").c_str(), nullptr, 0, -1, -1, -1), 0);
  EXPECT_EQ(ModeOf(Path("a/b/d")) & 07777, 0755u);
  umask(old);
}

// fail marks the end of the component that broke the path: "f" here.
TEST_F(MkdirP, FileInTheWayFailsOrIsReplaced) {
  Write("f", "x");
  std::string path = Path("f/g/h");
  const char *fail = nullptr;
  errno = 0;
  EXPECT_EQ(ZARNFSMkdirP(path.c_str(), &fail, 0, -1, -1, -1), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_NOT_DIRECTORY);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(std::string(path.c_str(), fail), Path("f"));

  Write("g", "x");
  std::string last = Path("g");
  // When the final component is itself a file, the call fails with EEXIST, and fail points at the
  // end of the whole path.
  EXPECT_EQ(ZARNFSMkdirP(last.c_str(), &fail, 0, -1, -1, -1), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_ALREADY_EXISTS);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(fail, last.c_str() + last.size());

  // With the third argument set to 1, the file in the way is replaced by a directory.
  ASSERT_EQ(ZARNFSMkdirP(path.c_str(), &fail, 1, -1, -1, -1), 0);
  EXPECT_TRUE(S_ISDIR(ModeOf(path)));
}

// uid 1234 is applied to the new directory. gid -1 keeps the effective gid. The existing parent
// keeps its owner.
TEST_F(MkdirP, OwnerIsSetOnNewDirectoriesOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
  ASSERT_EQ(ZARNFSMkdirP(Path("old").c_str(), nullptr, 0, -1, -1, -1), 0);
  ASSERT_EQ(ZARNFSMkdirP(Path("old/new").c_str(), nullptr, 0, 1234, -1, 0700), 0);
  struct stat st {};
  ASSERT_EQ(stat(Path("old/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, getegid());
  ASSERT_EQ(stat(Path("old").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// An empty path sets ERR_BAD_PARAMETERS. A null path also fails.
TEST_F(MkdirP, RefusesEmptyPath) {
  EXPECT_EQ(ZARNFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  EXPECT_EQ(ZARNFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
}

}  // namespace
