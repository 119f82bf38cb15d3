// Scenario-test support: a simulated appliance in a fresh temporary directory, commands run inside it,
// and readers for what the appliance leaves behind (upper layer, kept /tmp, records, syslog).
//
//   TEST_F(ApplianceTest, Example) {
//     zmxsim_test::Appliance app({"--model", "x86", "--build", "8451"});
//     ASSERT_TRUE(app.ok()) << app.error();
//     auto r = app.Run({app.BuildPath("updater/updater"), "-v", "/volume1"});
//     EXPECT_EQ(r.status, 0) << r.err;
//     EXPECT_EQ(app.KeptFile("/tmp/update.progress").value_or(""), "...");
//   }
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef ZMX_BUILD_DIR
#error "test programs get ZMX_BUILD_DIR from the build"
#endif

namespace zmxsim_test {

struct RunResult {
  int status = -1;  // COMMAND's exit status as zmxsim passes it on (128+signal when it was killed); 2 on setup errors
  std::string out;  // standard output
  std::string err;  // standard error (zmxsim's own messages start with "zmxsim: ")
};

struct RunOptions {
  std::vector<std::string> binds;  // more host paths visible (and writable) inside at the same path
  bool keep_tmp = true;            // /tmp, /run and /var/log live in DIR/state: read them with KeptFile()
  std::string cwd;                 // working directory inside; "/" when empty
  std::string input;               // standard input of COMMAND
  std::vector<std::string> env;    // extra NAME=VALUE for zmxsim and COMMAND
  std::vector<std::string> extra;  // further `zmxsim run` options
  int timeout_s = 120;             // then zmxsim gets SIGTERM (status 143) and err says so; 0: no limit
};

inline std::string BuildDir() { return ZMX_BUILD_DIR; }
inline std::string SourceDir() { return ZMX_SOURCE_DIR; }
inline std::string ZmxsimPath() { return BuildDir() + "/sim/bin/zmxsim"; }

// Why this machine cannot run appliances, or "" when it can. Tests skip with this reason.
inline std::string UnavailableReason() {
  if (geteuid() != 0) return "the simulator needs root (mount, loop devices, namespaces)";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "this machine has no loop devices (/dev/loop-control)";
  return "";
}

inline std::optional<std::string> ReadHostFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv on the host, feeding `input`, and collects its output and status (128+signal when killed).
// After timeout_s seconds (0: never) the process gets SIGTERM and err ends with a note.
inline RunResult RunProcess(const std::vector<std::string> &argv, const std::string &input = "",
                            const std::vector<std::string> &env = {}, int timeout_s = 0) {
  RunResult r;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  bool out_open = true, err_open = true;
  bool timed_out = false;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (out_open || err_open) {
    int wait_ms = -1;
    if (timeout_s > 0 && !timed_out) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long left =
          timeout_s * 1000LL - ((now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000);
      if (left <= 0) {
        timed_out = true;
        kill(pid, SIGTERM);
      } else {
        wait_ms = static_cast<int>(left);
      }
    }
    struct pollfd fds[3] = {
        {out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (poll(fds, 3, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (timed_out) r.err += "zmxsim_test: stopped after " + std::to_string(timeout_s) + " s\n";
  return r;
}

class Appliance {
 public:
  // `zmxsim create DIR <create_args>` in a fresh temporary directory. Check ok() before use.
  explicit Appliance(const std::vector<std::string> &create_args = {"--model", "x86"}) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zmxsim-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      error_ = std::string("mkdtemp: ") + strerror(errno);
      return;
    }
    base_ = tmpl;
    dir_ = base_ + "/appliance";
    host_ = base_ + "/host";
    mkdir(host_.c_str(), 0755);
    std::vector<std::string> argv = {ZmxsimPath(), "create", dir_};
    argv.insert(argv.end(), create_args.begin(), create_args.end());
    RunResult r = RunProcess(argv);
    if (r.status != 0) {
      error_ = "zmxsim create failed (" + std::to_string(r.status) + "): " + r.err;
      return;
    }
    ok_ = true;
  }
  ~Appliance() {
    if (base_.empty() || getenv("ZMXSIM_KEEP")) return;
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  Appliance(const Appliance &) = delete;
  Appliance &operator=(const Appliance &) = delete;

  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  const std::string &dir() const { return dir_; }
  // A host directory that every Run() makes visible inside at the same path (for patch directories).
  const std::string &HostDir() const { return host_; }
  static std::string BuildPath(const std::string &rel) { return BuildDir() + "/" + rel; }

  // `zmxsim run DIR ... -- command`. The build tree and HostDir() are always visible inside.
  RunResult Run(const std::vector<std::string> &command, const RunOptions &opt = {}) const {
    std::vector<std::string> argv = {ZmxsimPath(), "run", dir_, "--bind", BuildDir(), "--bind", host_};
    for (const auto &b : opt.binds) argv.insert(argv.end(), {"--bind", b});
    if (opt.keep_tmp) argv.push_back("--keep-tmp");
    if (!opt.cwd.empty()) argv.insert(argv.end(), {"--cwd", opt.cwd});
    argv.insert(argv.end(), opt.extra.begin(), opt.extra.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return RunProcess(argv, opt.input, WithTracingAllowed(command, opt.env), opt.timeout_s);
  }
  // The sanitizer build's leak check cannot run under ptrace: a command traced with strace runs without it.
  static std::vector<std::string> WithTracingAllowed(const std::vector<std::string> &command,
                                                     std::vector<std::string> env) {
    for (const auto &arg : command) {
      if (arg.find("strace") != std::string::npos) {
        env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
        break;
      }
    }
    return env;
  }
  RunResult Shell(const std::string &script, const RunOptions &opt = {}) const {
    return Run({"/bin/sh", "-c", script}, opt);
  }

  // Writes DIR/faults/<plan> (see sim/README.md for the plans and their formats).
  bool WriteFault(const std::string &plan, const std::string &text) const {
    std::ofstream f(dir_ + "/faults/" + plan, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
  }
  // What the appliance wrote to `path` (absolute, inside) in its own layer; nullopt when untouched or absent.
  std::optional<std::string> UpperFile(const std::string &path) const { return ReadHostFile(dir_ + "/upper" + path); }
  // A file under /tmp, /run or /var/log from the last run with keep_tmp.
  std::optional<std::string> KeptFile(const std::string &path) const { return ReadHostFile(dir_ + "/state" + path); }
  // DIR/records/<name>, written by stand-ins and devices.
  std::optional<std::string> Record(const std::string &name) const { return ReadHostFile(dir_ + "/records/" + name); }
  // DIR/syslog.log: every message received on /dev/log, one per line, as sent ("<PRI>TIMESTAMP TAG: TEXT").
  std::string Syslog() const { return ReadHostFile(dir_ + "/syslog.log").value_or(""); }
  std::vector<std::string> SyslogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Syslog());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The same lines taken apart: priority (facility * 8 + level), tag (without "[pid]") and text.
  struct SyslogEntry {
    int priority = -1;
    std::string tag;
    std::string text;
  };
  std::vector<SyslogEntry> SyslogEntries() const {
    std::vector<SyslogEntry> entries;
    for (const auto &line : SyslogLines()) {
      SyslogEntry e;
      size_t pos = 0;
      if (line.size() > 2 && line[0] == '<') {
        size_t close = line.find('>');
        if (close != std::string::npos) {
          e.priority = atoi(line.c_str() + 1);
          pos = close + 1;
        }
      }
      if (line.size() >= pos + 16 && line[pos + 3] == ' ' && line[pos + 15] == ' ') pos += 16;  // "Mmm dd hh:mm:ss "
      size_t colon = line.find(": ", pos);
      if (colon == std::string::npos) {
        e.text = line.substr(pos);
      } else {
        e.tag = line.substr(pos, colon - pos);
        if (size_t br = e.tag.find('['); br != std::string::npos) e.tag.resize(br);
        e.text = line.substr(colon + 2);
      }
      entries.push_back(e);
    }
    return entries;
  }
  // Writes a file into the appliance's own layer before a run (not while one runs). The parent directory
  // is resolved on the host first, so "/sbin/x" lands where the host's /sbin link points.
  bool WriteUpperFile(const std::string &path, const std::string &text, mode_t mode = 0644) const {
    std::string parent = path.substr(0, path.rfind('/'));
    char real[4096];
    if (!parent.empty() && realpath(parent.c_str(), real)) parent = real;
    if (parent == "/") parent.clear();
    std::string host = dir_ + "/upper" + parent + path.substr(path.rfind('/'));
    std::error_code ec;
    std::filesystem::create_directories(dir_ + "/upper" + parent, ec);
    {
      std::ofstream f(host, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) return false;
    }
    return chmod(host.c_str(), mode) == 0;
  }
  // Sets /proc/sys/kernel/NAME for the next runs (a line break is added when missing).
  bool SetKernelFile(const std::string &name, std::string text) const {
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::ofstream f(dir_ + "/kernel/" + name, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
  }
  // Reads a file inside the appliance (for volumes and partitions) by running cat in it.
  std::optional<std::string> ReadInside(const std::string &path) const {
    RunResult r = Run({"/bin/cat", path});
    if (r.status != 0) return std::nullopt;
    return r.out;
  }
  // Reads a file of the file system on a device ("/dev/zarnboot2", "/dev/sda1"), mounted read-only.
  std::optional<std::string> ReadOnDevice(const std::string &device, const std::string &path) const {
    RunResult r = Run({"/bin/sh", "-c",
                       "mkdir -p /tmp/.zmxsim-ro && mount -o ro \"$0\" /tmp/.zmxsim-ro && "
                       "exec cat \"/tmp/.zmxsim-ro/$1\"",
                       device, path});
    if (r.status != 0) return std::nullopt;
    return r.out;
  }

 private:
  bool ok_ = false;
  std::string error_;
  std::string base_, dir_, host_;
};

// Skips (loudly) on machines that cannot run appliances.
class ApplianceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = UnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

}  // namespace zmxsim_test
