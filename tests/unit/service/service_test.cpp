// Service configuration at its fixed paths, inside a private mount namespace: /usr gets a private overlay
// and /run a fresh tmpfs, so the host's files are never touched.
#include "corelib/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json_tokener.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/list.h"
#include "corelib/raii.h"
#include "host_run.h"
#include "private_mounts.h"
#include "syscall_fault.h"

// Registered during static initialisation, so the test framework sets up the mounts before any
// test runs, and SetUp can require them.
[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateMountsEnvironment(
    std::vector<PrivateBind>{}, std::vector<std::string>{"/run"}, std::vector<std::string>{"/usr"}));

namespace {

namespace fs = std::filesystem;
using hostrun::ReadFile;
using hostrun::WriteFile;

// Taken from the build's macros rather than written out; the path test checks what they expand to.
const std::string kDefaultDir = SZD_SERVICE_CFG_DEFAULT;
const std::string kOverrideDir = SZD_SERVICE_CFG_OVERRIDE;
const std::string kRuntimeDir = SZD_SERVICE_CFG_RUNTIME;

// Smallest content that validates: a string auto_start and an init_job_map holding a non-empty
// upstart array.
constexpr char kValid[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

std::string DefaultPath(const std::string &name) { return kDefaultDir + "/" + name + ".cfg"; }
std::string OverridePath(const std::string &name) { return kOverrideDir + "/" + name + ".cfg"; }
std::string RuntimePath(const std::string &name) { return kRuntimeDir + "/" + name + ".cfg"; }

// Copies the list into a vector, so whole lists compare with EXPECT_EQ.
std::vector<std::string> Items(const KLIBSZLIST *list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nItem; ++i) items.emplace_back(KLIBCSzListGet(list, i));
  return items;
}

UniqueJson ParseFile(const std::string &path) {
  return UniqueJson(json_tokener_parse(ReadFile(path).c_str()));
}

// A missing directory gives an empty vector, because the error_code overload does not throw.
// Sorting keeps comparisons independent of listing order.
std::vector<std::string> DirEntries(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ServiceTest : public ::testing::Test {
 protected:
  // Both configuration roots are removed, ignoring their absence, and only the default directory
  // is recreated. Override and runtime directories therefore exist only when a test writes into
  // them.
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();
    std::error_code ec;
    fs::remove_all("/usr/zarn", ec);
    fs::remove_all("/run/zarnservice", ec);
    fs::create_directories(kDefaultDir);
  }
  // Writes the three files of a service; an empty text leaves that file out.
  void Service(const std::string &name, const std::string &def, const std::string &override = "",
               const std::string &runtime = "") {
    if (!def.empty()) WriteFile(DefaultPath(name), def);
    if (!override.empty()) {
      fs::create_directories(kOverrideDir);
      WriteFile(OverridePath(name), override);
    }
    if (!runtime.empty()) {
      fs::create_directories(kRuntimeDir);
      WriteFile(RuntimePath(name), runtime);
    }
  }
};

// Each kind maps to its own directory plus name and .cfg. The refusals cover kinds 3 and -1, a
// null, empty or path-like name, a zero size, and 20 bytes, which is too short for the path.
TEST_F(ServiceTest, ConfigPathOfEachKindAndRefusedArguments) {
  char buf[256];
  ASSERT_EQ(KLIBCServiceCfgConfigPathGet(KLIBC_SERVICE_CFG_DEFAULT, "nfs", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/usr/zarn/etc/zarnservice.d/nfs.cfg");
  ASSERT_EQ(KLIBCServiceCfgConfigPathGet(KLIBC_SERVICE_CFG_OVERRIDE, "nfs", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/usr/zarn/etc/zarnservice.override/nfs.cfg");
  ASSERT_EQ(KLIBCServiceCfgConfigPathGet(KLIBC_SERVICE_CFG_RUNTIME, "nfs", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/run/zarnservice/service/nfs.cfg");

  struct Case {
    int kind;
    const char *name;
    int cb;
    int error;
  } const cases[] = {
      {3, "nfs", 256, ERR_BAD_PARAMETERS},        {-1, "nfs", 256, ERR_BAD_PARAMETERS},
      {0, nullptr, 256, ERR_BAD_PARAMETERS},      {0, "", 256, ERR_BAD_PARAMETERS},
      {0, "../../etc/x", 256, ERR_BAD_PARAMETERS}, {0, "..", 256, ERR_BAD_PARAMETERS},
      {0, "nfs", 0, ERR_BAD_PARAMETERS},          {0, "nfs", 20, ERR_BUFFER_TOO_SMALL},
  };
  for (const Case &c : cases) {
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCServiceCfgConfigPathGet(c.kind, c.name, buf, c.cb), -1) << c.kind << " " << (c.name ? c.name : "null");
    EXPECT_EQ(KLIBCErrGet(), c.error);
  }
  EXPECT_EQ(KLIBCServiceCfgConfigPathGet(0, "nfs", nullptr, 10), -1);
}

// A valid file needs auto_start as a string and init_job_map as an object with a non-empty upstart
// array. Optional members are checked when present: holders must be objects and arrays non-empty.
// Unknown members are ignored. Every refusal, including oversize files and nesting past the
// parser's depth, reports ERR_BAD_FORMAT.
TEST_F(ServiceTest, ValidationTable) {
  struct Case {
    const char *what;
    std::string content;
    int result;
  } const cases[] = {
      {"minimal", kValid, 0},
      {"every optional member",
       R"({"service_name": "s", "auto_start": "no", "required_resource": {"volume": ["v"], "share": ["s"],
           "custom": ["c"]}, "init_job_map": {"upstart": ["a"], "sysv": ["b"]}, "required_zarnservice": ["r"],
           "request_service": ["q"], "display_name": "S", "set_stop_on_bootup": "no", "unknown": 5})",
       0},
      {"no auto_start", R"({"init_job_map": {"upstart": ["job"]}})", -1},
      {"auto_start not a string", R"({"auto_start": true, "init_job_map": {"upstart": ["job"]}})", -1},
      {"auto_start null", R"({"auto_start": null, "init_job_map": {"upstart": ["job"]}})", -1},
      {"no init_job_map", R"({"auto_start": "yes"})", -1},
      {"init_job_map an array", R"({"auto_start": "yes", "init_job_map": ["job"]})", -1},
      {"no upstart", R"({"auto_start": "yes", "init_job_map": {"sysv": ["job"]}})", -1},
      {"empty upstart", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", -1},
      {"empty optional sysv", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"], "sysv": []}})", -1},
      {"optional holder not an object",
       R"({"auto_start": "yes", "required_resource": "vol", "init_job_map": {"upstart": ["a"]}})", -1},
      {"optional member of wrong type",
       R"({"auto_start": "yes", "display_name": 7, "init_job_map": {"upstart": ["a"]}})", -1},
      {"empty optional array in holder",
       R"({"auto_start": "yes", "required_resource": {"share": []}, "init_job_map": {"upstart": ["a"]}})", -1},
      {"root is an array", "[1, 2]", -1},
      {"not JSON", "auto_start=yes\n", -1},
      {"truncated", R"({"auto_start": "yes", "init_job_map": {"upst)", -1},
      {"empty file", "", -1},
      {"nested beyond the parser's depth", std::string(5000, '[') + std::string(5000, ']'), -1},
      {"larger than the limit", std::string(KLIBC_SERVICE_CFG_MAX_BYTES, ' ') + kValid, -1},
  };
  // Every case rewrites the same file in the default directory.
  const std::string path = kDefaultDir + "/case.cfg";
  for (const Case &c : cases) {
    WriteFile(path, c.content);
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCServiceCfgValidate(path.c_str()), c.result) << c.what;
    if (c.result != 0) {
      EXPECT_EQ(KLIBCErrGet(), ERR_BAD_FORMAT) << c.what;
    }
  }

  EXPECT_EQ(KLIBCServiceCfgValidate((kDefaultDir + "/missing.cfg").c_str()), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_FILE_NOT_EXIST);
  EXPECT_EQ(KLIBCServiceCfgValidate(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  // A FIFO is refused without waiting for a writer.
  const std::string fifo = kDefaultDir + "/fifo.cfg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(KLIBCServiceCfgValidate(fifo.c_str()), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_FORMAT);
}

// Invalid .cfg files are moved into the error directory. readme.txt and the dir.cfg directory stay
// untouched and are not listed. The listing afterwards also shows an error entry among the
// defaults.
TEST_F(ServiceTest, EnumerationListsValidServicesAndMovesBrokenFilesAside) {
  Service("alpha", kValid);
  Service("beta", kValid);
  Service("broken", R"({"init_job_map": {"upstart": ["job"]}})");
  Service("garbage", "not json at all");
  WriteFile(kDefaultDir + "/readme.txt", "not a service");
  fs::create_directories(kDefaultDir + "/dir.cfg");

  UniqueSzList names(KLIBCSzListAlloc(512));
  // The list is passed by its address, as in every call here that adds items.
  ASSERT_EQ(KLIBCServiceEnum(names.ref()), 0);
  std::vector<std::string> got = Items(names.get());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(DirEntries(SZD_SERVICE_CFG_ERROR), (std::vector<std::string>{"broken.cfg", "garbage.cfg"}));
  EXPECT_EQ(DirEntries(kDefaultDir), (std::vector<std::string>{"alpha.cfg", "beta.cfg", "dir.cfg", "error", "readme.txt"}));

  UniqueSzList paths(KLIBCSzListAlloc(512));
  // The path form returns the full default paths of the same valid services.
  ASSERT_EQ(KLIBCServiceCfgEnum(paths.ref()), 0);
  got = Items(paths.get());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{DefaultPath("alpha"), DefaultPath("beta")}));

  EXPECT_EQ(KLIBCServiceEnum(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  // With the configuration tree gone, enumeration fails instead of returning an empty list.
  fs::remove_all("/usr/zarn");
  EXPECT_EQ(KLIBCServiceEnum(names.ref()), -1);
}

// A valid default file that cannot be opened or read this time (too many open files, no memory, a
// failing disk) is left out of the list, but stays where it is: the next enumeration lists it again.
TEST_F(ServiceTest, EnumerationKeepsFilesItCouldNotRead) {
  Service("alpha", kValid);
  // The library opens a configuration file with O_NOCTTY and without O_DIRECTORY; the directory listing
  // opens with O_DIRECTORY.
  const std::uint32_t fileOpen = O_NOCTTY | O_DIRECTORY;
  struct Case {
    const char *name;
    SyscallFault fault;
  };
  const Case cases[] = {
      {"EMFILE at the open", {__NR_openat, 2, fileOpen, O_NOCTTY, EMFILE}},
      {"ENFILE at the open", {__NR_openat, 2, fileOpen, O_NOCTTY, ENFILE}},
      {"ENOMEM at the open", {__NR_openat, 2, fileOpen, O_NOCTTY, ENOMEM}},
      {"EIO reading", {__NR_read, -1, 0, 0, EIO}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each fault runs in a forked child, because an installed seccomp filter cannot be removed and
    // would break the parent's later calls.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit code 2 means the fault could not be installed or had no effect; the parent turns that
      // into a skip.
      if (!InstallSyscallFaults({c.fault})) _exit(2);
      // The filter must act on this process's own calls (not so under an emulator such as qemu-user).
      char byte;
      // A zero-byte read of stdin, or an open of / with the matched flags, must return the planned
      // error. That proves the filter acts on this process.
      bool acts = c.fault.nr == __NR_read ? read(0, &byte, 0) == -1 && errno == EIO
                                          : open("/", O_RDONLY | O_NOCTTY | O_CLOEXEC) == -1 && errno == c.fault.err;
      if (!acts) _exit(2);
      KLIBSZLIST *names = KLIBCSzListAlloc(16);
      // Success means the enumeration itself succeeded yet listed nothing, because the only file
      // could not be read.
      bool listedNone = names != nullptr && KLIBCServiceEnum(&names) == 0 && names->nItem == 0;
      _exit(listedNone ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp filter on this machine";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unreadable file was listed";
    // Checked in the parent after each child: the file was neither moved nor deleted.
    EXPECT_TRUE(fs::exists(DefaultPath("alpha")));
    EXPECT_TRUE(DirEntries(SZD_SERVICE_CFG_ERROR).empty());
  }
  // With no fault, the same file is listed again, so it was left intact.
  UniqueSzList names(KLIBCSzListAlloc(16));
  ASSERT_EQ(KLIBCServiceEnum(names.ref()), 0);
  EXPECT_EQ(Items(names.get()), std::vector<std::string>{"alpha"});
}

// Default, override and runtime are applied in that order, each replacing top-level members whole.
// The override's init_job_map drops the default's sysv, and the runtime's extra wins over the
// override's.
TEST_F(ServiceTest, EffectiveConfigurationIsAShallowMerge) {
  Service("svc",
          R"({"auto_start": "yes", "display_name": "Default", "init_job_map": {"upstart": ["a"], "sysv": ["b"]},
              "keep": "default"})",
          R"({"display_name": "Override", "init_job_map": {"upstart": ["o"]}, "extra": "override"})",
          R"({"extra": "runtime", "custom": ["c"]})");
  UniqueJson root(KLIBCServiceCfgRootObjectGet("svc"));
  ASSERT_TRUE(root);
  UniqueJson expected(json_tokener_parse(
      R"({"auto_start": "yes", "keep": "default", "display_name": "Override", "init_job_map": {"upstart": ["o"]},
          "extra": "runtime", "custom": ["c"]})"));
  EXPECT_TRUE(json_object_equal(root.get(), expected.get())) << json_object_to_json_string(root.get());

  EXPECT_EQ(KLIBCServiceCfgRootObjectGet("absent"), nullptr);
  EXPECT_EQ(KLIBCServiceCfgRootObjectGet(nullptr), nullptr);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(ServiceTest, BrokenOverrideAndRuntimeFiles) {
  // A runtime file holding JSON other than an object is deleted when read; the default still counts.
  Service("arr", kValid, "", "[\"zmx-upgrade\"]");
  UniqueJson root(KLIBCServiceCfgRootObjectGet("arr"));
  ASSERT_TRUE(root);
  EXPECT_FALSE(fs::exists(RuntimePath("arr")));
  // The default's auto_start yes still makes the service enabled.
  EXPECT_EQ(KLIBCServiceIsEnabled("arr"), 1);

  // An override that is not JSON, or too large, counts as empty and is left alone.
  Service("text", kValid, "auto_start=no");
  EXPECT_EQ(KLIBCServiceIsEnabled("text"), 1);
  EXPECT_TRUE(fs::exists(OverridePath("text")));
  // The trailing spaces push the override past KLIBC_SERVICE_CFG_MAX_BYTES, so its auto_start no
  // is ignored and the service stays enabled.
  Service("huge", kValid, R"({"auto_start": "no"})" + std::string(KLIBC_SERVICE_CFG_MAX_BYTES, ' '));
  EXPECT_EQ(KLIBCServiceIsEnabled("huge"), 1);

  // A missing runtime file gives an empty object, but a missing default gives null.
  UniqueJson obj(KLIBCServiceCfgConfigObjectGet("none", KLIBC_SERVICE_CFG_RUNTIME));
  ASSERT_TRUE(obj);
  EXPECT_EQ(json_object_object_length(obj.get()), 0);
  EXPECT_EQ(KLIBCServiceCfgConfigObjectGet("none", KLIBC_SERVICE_CFG_DEFAULT), nullptr);

  // An invalid default file gives nothing, whatever the other files hold.
  Service("baddefault", R"({"auto_start": "yes"})", kValid);
  // A valid override does not rescue an invalid default, which is validated on its own.
  EXPECT_EQ(KLIBCServiceCfgRootObjectGet("baddefault"), nullptr);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_FORMAT);
  Service("notjson", "{", kValid);
  EXPECT_EQ(KLIBCServiceCfgRootObjectGet("notjson"), nullptr);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_FORMAT);
}

// auto_start matches yes, no and pause ignoring case, giving states 1, 2 and 3. Anything else,
// even with pause as a prefix, is ERR_BAD_FORMAT. The override can change auto_start. A string
// pause in the runtime file sets state 3 for yes, pause no leaves 1, and a non-string pause is an
// error. Enabled is 1 for states 1 and 3 and 0 for state 2 or an error.
TEST_F(ServiceTest, RunStateTable) {
  struct Case {
    const char *auto_start;
    const char *overrideText;
    const char *runtimeText;
    int result;
    int state;
    int enabled;
  } const cases[] = {
      {"yes", "", "", 0, 1, 1},
      {"YES", "", "", 0, 1, 1},
      {"no", "", "", 0, 2, 0},
      {"pause", "", "", 0, 3, 1},
      {"Pause", "", "", 0, 3, 1},
      {"yes", R"({"auto_start": "no"})", "", 0, 2, 0},
      {"yes", "", R"({"pause": "yes"})", 0, 3, 1},
      {"yes", "", R"({"pause": "no"})", 0, 1, 1},
      {"maybe", "", "", -1, 0, 0},
      {"pauses", "", "", -1, 0, 0},
      {"pause and more", "", "", -1, 0, 0},
      {"yes", "", R"({"pause": 1})", -1, 0, 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    // A fresh name per case keeps override and runtime files from earlier cases out, since Service
    // writes only the files whose text is non-empty.
    std::string name = "svc" + std::to_string(n++);
    Service(name, std::string(R"({"init_job_map": {"upstart": ["a"]}, "auto_start": ")") + c.auto_start + "\"}",
            c.overrideText, c.runtimeText);
    int state = 0;
    EXPECT_EQ(KLIBCServiceCfgServiceRunkeyGet(name.c_str(), &state), c.result) << c.auto_start << c.runtimeText;
    if (c.result == 0) {
      EXPECT_EQ(state, c.state) << c.auto_start << c.overrideText << c.runtimeText;
    } else {
      EXPECT_EQ(KLIBCErrGet(), ERR_BAD_FORMAT);
    }
    EXPECT_EQ(KLIBCServiceIsEnabled(name.c_str()), c.enabled) << c.auto_start;
  }
  EXPECT_EQ(KLIBCServiceIsEnabled("absent"), 0);
  EXPECT_EQ(KLIBCServiceIsEnabled(nullptr), 0);
  int state;
  EXPECT_EQ(KLIBCServiceCfgServiceRunkeyGet("svc0", nullptr), -1);
  EXPECT_EQ(KLIBCServiceCfgServiceRunkeyGet(nullptr, &state), -1);
}

// Returns 1 and copies a found string truncated to the buffer, 0 for an absent member, and -1 with
// ERR_BAD_FORMAT for a non-string. display_name in 8 bytes keeps its first 7 characters, "A long
// ", plus the terminator.
TEST_F(ServiceTest, StringValuesAndThePackageTest) {
  Service("pkg", R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, "is_package": "yes",
                     "display_name": "A long display name", "count": 3})");
  char buf[8];
  EXPECT_EQ(KLIBCServiceCfgStringValueGet("pkg", "display_name", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "A long ");
  EXPECT_EQ(KLIBCServiceCfgStringValueGet("pkg", "absent", buf, sizeof buf), 0);
  EXPECT_EQ(KLIBCServiceCfgStringValueGet("pkg", "count", buf, sizeof buf), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_FORMAT);
  EXPECT_EQ(KLIBCServiceCfgStringValueGet("pkg", "is_package", buf, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCServiceCfgStringValueGet("absent", "is_package", buf, sizeof buf), -1);

  struct Case {
    const char *member;
    int expected;
  } const cases[] = {
      {R"("is_package": "yes")", 1}, {R"("is_package": "YES")", 0}, {R"("is_package": "Yes")", 0},
      {R"("is_package": "no")", 0},  {R"("is_package": true)", 0},  {R"("other": "yes")", 0},
  };
  for (const Case &c : cases) {
    Service("p", std::string(R"({"auto_start": "yes", "init_job_map": {"upstart": ["a"]}, )") + c.member + "}");
    EXPECT_EQ(KLIBCServiceIsPackage("p"), c.expected) << c.member;
  }
  // The runtime file can make a service a package.
  Service("q", kValid, "", R"({"is_package": "yes"})");
  // The runtime value counts because the merged configuration is read.
  EXPECT_EQ(KLIBCServiceIsPackage("q"), 1);
  EXPECT_EQ(KLIBCServiceIsPackage("absent"), 0);
  EXPECT_EQ(KLIBCServiceIsPackage(nullptr), 0);
}

// Strings from the named array are appended once each, in first-seen order, skipping non-strings
// and strings already present. With z already in the list, x y x 7 null z y adds only x and y. A
// member that is a string, an object or missing adds nothing and still succeeds.
TEST_F(ServiceTest, ListFromArrayKeepsFirstSeenOrderOnce) {
  UniqueJson obj(json_tokener_parse(R"({"a": ["x", "y", "x", 7, null, "z", "y"], "s": "x", "o": {"a": ["q"]}})"));
  UniqueSzList list(KLIBCSzListAlloc(512));
  KLIBCSzListPush(list.ref(), "z");
  ASSERT_EQ(KLIBCServiceCfgListGetFromArray(obj.get(), "a", list.ref()), 0);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"z", "x", "y"}));
  for (const char *member : {"s", "o", "missing"}) {
    EXPECT_EQ(KLIBCServiceCfgListGetFromArray(obj.get(), member, list.ref()), 0) << member;
    EXPECT_EQ(list->nItem, 3) << member;
  }
  EXPECT_EQ(KLIBCServiceCfgListGetFromArray(nullptr, "a", list.ref()), -1);
  EXPECT_EQ(KLIBCServiceCfgListGetFromArray(obj.get(), "a", nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// Volume and share come from the required_resource holder, upstart and sysv from init_job_map, and
// custom and required from top-level arrays. Kinds with no array give an empty list. The override
// replaced required_resource whole, so only its share survives.
TEST_F(ServiceTest, InformationKindsAreReadFromTheirHolders) {
  Service("svc",
          R"({"auto_start": "yes", "required_resource": {"volume": ["/volume1"], "custom": ["not-this"]},
              "init_job_map": {"upstart": ["job"], "sysv": ["S10x"]}, "required_zarnservice": ["a", "b"]})",
          R"({"required_resource": {"share": ["photo"]}})", R"({"custom": ["zmx-upgrade", "user"]})");
  struct Case {
    int kind;
    std::vector<std::string> items;
  } const cases[] = {
      {KLIBC_SERVICE_INFO_VOLUME, {}},  // the override's required_resource replaced the default's whole
      {KLIBC_SERVICE_INFO_SHARE, {"photo"}},
      {KLIBC_SERVICE_INFO_CUSTOM, {"zmx-upgrade", "user"}},
      {KLIBC_SERVICE_INFO_UPSTART, {"job"}},
      {KLIBC_SERVICE_INFO_SYSV, {"S10x"}},
      {KLIBC_SERVICE_INFO_REQUIRED, {"a", "b"}},
      {KLIBC_SERVICE_INFO_CONFLICT, {}},
      {KLIBC_SERVICE_INFO_FIREWALL, {}},
      {KLIBC_SERVICE_INFO_REQUEST, {}},
  };
  for (const Case &c : cases) {
    UniqueSzList list(KLIBCSzListAlloc(512));
    ASSERT_EQ(KLIBCServiceCfgConfigInfoGet("svc", c.kind, list.ref()), 0) << c.kind;
    EXPECT_EQ(Items(list.get()), c.items) << c.kind;
  }
  UniqueSzList list(KLIBCSzListAlloc(512));
  for (int kind : {0, 0x3, 0x200, -1}) {
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCServiceCfgConfigInfoGet("svc", kind, list.ref()), -1) << kind;
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS) << kind;
  }
  EXPECT_EQ(KLIBCServiceCfgConfigInfoGet("absent", KLIBC_SERVICE_INFO_CUSTOM, list.ref()), -1);

  // A required_resource that is not an object makes volume fail with ERR_BAD_FORMAT. Custom, read
  // from the top level, still succeeds with an empty list.
  Service("flat", R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})", R"({"required_resource": 5})");
  EXPECT_EQ(KLIBCServiceCfgConfigInfoGet("flat", KLIBC_SERVICE_INFO_VOLUME, list.ref()), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_FORMAT);
  EXPECT_EQ(KLIBCServiceCfgConfigInfoGet("flat", KLIBC_SERVICE_INFO_CUSTOM, list.ref()), 0);
  EXPECT_EQ(list->nItem, 0);
}

// Setting custom writes the runtime file. This creates the runtime directory with mode 0755 and
// the file with 0644. The exact text shows the two-space indented output with the slash escaped.
TEST_F(ServiceTest, SettingCustomRewritesTheRuntimeFileAtomically) {
  Service("pkg", kValid);  // no runtime directory yet
  UniqueSzList list(KLIBCSzListAlloc(512));
  KLIBCSzListPush(list.ref(), "zmx-upgrade");
  KLIBCSzListPush(list.ref(), "user/1");
  ASSERT_EQ(KLIBCServiceCfgConfigInfoSet("pkg", KLIBC_SERVICE_INFO_CUSTOM, list.get()), 0);
  EXPECT_EQ(ReadFile(RuntimePath("pkg")), "{\n  \"custom\":[\n    \"zmx-upgrade\",\n    \"user\\/1\"\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(stat(RuntimePath("pkg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(kRuntimeDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Removing one entry, as the clean-up after a failed update does; other members stay.
  WriteFile(RuntimePath("pkg"), R"({"pause": "no", "custom": ["zmx-upgrade", "user"]})");
  // The runtime file was rewritten to add pause. Get, find, remove and set is the
  // read-modify-write that drops one entry while keeping pause.
  KLIBCSzListRemoveAll(list.get());
  ASSERT_EQ(KLIBCServiceCfgConfigInfoGet("pkg", KLIBC_SERVICE_INFO_CUSTOM, list.ref()), 0);
  int at = KLIBCSzListFind(list.get(), "zmx-upgrade");
  ASSERT_GE(at, 0);
  ASSERT_NE(KLIBCSzListRemove(list.get(), at), nullptr);
  ASSERT_EQ(KLIBCServiceCfgConfigInfoSet("pkg", KLIBC_SERVICE_INFO_CUSTOM, list.get()), 0);
  UniqueJson expected(json_tokener_parse(R"({"pause": "no", "custom": ["user"]})"));
  EXPECT_TRUE(json_object_equal(ParseFile(RuntimePath("pkg")).get(), expected.get()));

  // An empty or null list removes the member.
  KLIBCSzListRemoveAll(list.get());
  // An empty list removes custom, leaving only pause, and the rewritten file keeps mode 0644.
  ASSERT_EQ(KLIBCServiceCfgConfigInfoSet("pkg", KLIBC_SERVICE_INFO_CUSTOM, list.get()), 0);
  EXPECT_EQ(ReadFile(RuntimePath("pkg")), "{\n  \"pause\":\"no\"\n}");
  ASSERT_EQ(stat(RuntimePath("pkg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(KLIBCServiceCfgConfigInfoSet("pkg", KLIBC_SERVICE_INFO_CUSTOM, nullptr), 0);
  EXPECT_EQ(DirEntries(kRuntimeDir), std::vector<std::string>{"pkg.cfg"});  // no temporary file left
  // The custom kind never touches the override file.
  EXPECT_FALSE(fs::exists(OverridePath("pkg")));
}

// Volume is written to the override file. The broken string required_resource there is replaced by
// a new holder, and other override members such as display_name are kept.
TEST_F(ServiceTest, SettingAHeldKindWritesTheOverrideFile) {
  Service("svc", kValid, R"({"required_resource": "broken", "display_name": "Kept"})");
  UniqueSzList list(KLIBCSzListAlloc(512));
  KLIBCSzListPush(list.ref(), "/volume2");
  ASSERT_EQ(KLIBCServiceCfgConfigInfoSet("svc", KLIBC_SERVICE_INFO_VOLUME, list.get()), 0);
  UniqueJson expected(json_tokener_parse(R"({"display_name": "Kept", "required_resource": {"volume": ["/volume2"]}})"));
  EXPECT_TRUE(json_object_equal(ParseFile(OverridePath("svc")).get(), expected.get()));
  KLIBCSzListRemoveAll(list.get());
  // Reading back through the merge returns the written volume.
  ASSERT_EQ(KLIBCServiceCfgConfigInfoGet("svc", KLIBC_SERVICE_INFO_VOLUME, list.ref()), 0);
  EXPECT_EQ(Items(list.get()), std::vector<std::string>{"/volume2"});

  EXPECT_EQ(KLIBCServiceCfgConfigInfoSet("svc", 0x3, list.get()), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCServiceCfgConfigInfoSet(nullptr, KLIBC_SERVICE_INFO_VOLUME, list.get()), -1);
}

TEST_F(ServiceTest, FailedWriteLeavesTheTargetAndNoTemporaryFile) {
  // A directory where the file should be: the rename fails, nothing else changes.
  fs::create_directories(RuntimePath("svc") + "/inside");
  UniqueJson obj(json_tokener_parse(R"({"custom": ["x"]})"));
  // The target is a non-empty directory, so the final rename fails with ERR_RENAME_FAILED. The
  // listing then holds only that directory, so the file written before the rename was removed.
  EXPECT_EQ(KLIBCServiceCfgRootObjectSet("svc", obj.get(), KLIBC_SERVICE_CFG_RUNTIME), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_RENAME_FAILED);
  EXPECT_EQ(DirEntries(kRuntimeDir), std::vector<std::string>{"svc.cfg"});
  EXPECT_TRUE(fs::is_directory(RuntimePath("svc") + "/inside"));

  EXPECT_EQ(KLIBCServiceCfgRootObjectSet("svc", nullptr, KLIBC_SERVICE_CFG_RUNTIME), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  // 7 is not a configuration kind.
  EXPECT_EQ(KLIBCServiceCfgRootObjectSet("svc", obj.get(), 7), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
