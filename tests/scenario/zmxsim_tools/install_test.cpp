// `cmake --install` with DESTDIR lays out the appliance side and the simulator; a program builds on the
// installed library through pkg-config, and the installed simulator works from its own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host_run.h"

namespace {

// The installed library is built like this test: a sanitizer build's library needs the runtime linked.
#ifdef __SANITIZE_ADDRESS__
constexpr char kSanitizeFlags[] = " -fsanitize=address,undefined";
#else
constexpr char kSanitizeFlags[] = "";
#endif

TEST(Install, DestdirLayoutLibraryAndSimulator) {
  hostrun::TempDir tmp;
  std::string root = tmp / "root";
  auto r = hostrun::RunProgram({"/usr/bin/env", "DESTDIR=" + root, "cmake", "--install", ZMX_BUILD_DIR, "--prefix",
                                "/usr"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string libdir = hostrun::RunProgram({"/bin/sh", "-c", "ls -d \"$0\"/usr/lib*/*/libcorelib.a \"$0\"/usr/lib*/libcorelib.a 2>/dev/null", root}).out;
  ASSERT_FALSE(libdir.empty());
  libdir = libdir.substr(0, libdir.rfind('/'));

  for (const std::string path : {"/usr/bin/updater", "/usr/bin/cksum", "/usr/libexec/zmxsim/zmxsim",
                                 "/usr/libexec/zmxsim/zmxsim-devd", "/usr/libexec/zmxsim/zmxsim-mkpatch",
                                 "/usr/libexec/zmxsim/zmx-power", "/usr/libexec/zmxsim/updater",
                                 "/usr/libexec/zmxsim/cksum"}) {
    EXPECT_EQ(access((root + path).c_str(), X_OK), 0) << path;
  }
  for (const std::string path : {"/usr/include/corelib/file.h", "/usr/include/corelib/cksum.h",
                                 "/usr/share/man/man8/updater.8", "/usr/share/man/man1/zmxsim.1",
                                 "/usr/libexec/zmxsim/install.list", "/usr/libexec/zmxsim/libzmxsim-clock.so"}) {
    EXPECT_EQ(access((root + path).c_str(), R_OK), 0) << path;
  }
  char link[256] = {};
  EXPECT_GT(readlink((root + "/usr/bin/zmxsim").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "../libexec/zmxsim/zmxsim");

  // A program on the installed library, compiled with what pkg-config says.
  hostrun::WriteFile(tmp / "app.cpp",
                     "#include <corelib/file.h>\n#include <cstdio>\n"
                     "int main(int, char **argv) { char v[32] = {};\n"
                     "  if (KLIBCFileGetKeyValue(argv[1], \"k\", v, sizeof v, 0) < 1) return 1;\n"
                     "  std::puts(v); return 0; }\n");
  hostrun::WriteFile(tmp / "conf", "k=\"value\"\n");
  auto build = hostrun::RunProgram(
      {"/bin/sh", "-c", std::string("g++ -std=c++20") + kSanitizeFlags + " -o app app.cpp $(pkg-config --cflags --libs corelib)"},
      {}, {"PKG_CONFIG_PATH=" + libdir + "/pkgconfig"}, tmp.path());
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  auto app = hostrun::RunProgram({tmp / "app", tmp / "conf"});
  EXPECT_EQ(app.status, 0);
  EXPECT_EQ(app.out, "value\n");

  // The installed simulator finds its programs (and mkpatch the updater and checksum tool) beside itself.
  auto mk = hostrun::RunProgram({root + "/usr/bin/zmxsim", "mkpatch", tmp / "patch"});
  ASSERT_EQ(mk.status, 0) << mk.err;
  EXPECT_EQ(hostrun::ReadFile(tmp / "patch/updater"), hostrun::ReadFile(root + "/usr/libexec/zmxsim/updater"));
  auto check = hostrun::RunProgram({root + "/usr/bin/zmxsim", "check-patch", tmp / "patch"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
