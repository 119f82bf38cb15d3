// A job's copy of an appliance brought back by SyncTree: whatever a run changed, added or removed comes back
// as it was, holes stay holes, and a file whose time did not move is compared only where the caller asks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host_run.h"
#include "vet_restore.h"

namespace {

using zmxsim::vet::SyncTree;

void WriteAt(const std::string &path, off_t offset, const std::string &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
  close(fd);
}

// Every entry below dir with its kind, mode, size, time, link target and content.
std::string Listing(const std::string &dir) {
  return hostrun::RunProgram({"/bin/sh", "-c",
                              "cd \"$0\" && find . -mindepth 1 -printf '%p %y %m %s %T@ %l\\n' | sort && "
                              "find . -type f | sort | xargs md5sum",
                              dir})
      .out;
}

TEST(VetRestore, BringsBackWhatARunChanged) {
  hostrun::TempDir from, to;
  mkdir((from / "disks").c_str(), 0755);
  WriteAt(from / "disks/sda.img", 0, "MBR");
  WriteAt(from / "disks/sda.img", 64 << 20, "superblock");  // a sparse 64 MiB image
  WriteAt(from / "appliance.conf", 0, "zmxsim_format=1\n");
  mkdir((from / "upper").c_str(), 0755);
  symlink("../usr/bin/zmx-power", (from / "upper/reboot").c_str());
  mkdir((from / "flash").c_str(), 0755);
  WriteAt(from / "flash/flash.img", 0, std::string(2 << 20, '\xff'));
  std::string error;
  auto never = [](const std::string &) { return false; };
  ASSERT_TRUE(SyncTree(from.path(), to.path(), never, &error)) << error;
  ASSERT_EQ(Listing(to.path()), Listing(from.path()));

  // A run writes into the image, adds and removes files, replaces a link by a file.
  WriteAt(to / "disks/sda.img", 32 << 20, "journal");
  WriteAt(to / "disks/sda.img", 1, "X");
  WriteAt(to / "syslog.log", 0, "<13>updater: hello\n");
  unlink((to / "appliance.conf").c_str());
  unlink((to / "upper/reboot").c_str());
  WriteAt(to / "upper/reboot", 0, "#!/bin/sh\n");
  ASSERT_TRUE(SyncTree(from.path(), to.path(), never, &error)) << error;
  EXPECT_EQ(Listing(to.path()), Listing(from.path()));
  struct stat st;
  ASSERT_EQ(stat((to / "disks/sda.img").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 4 << 20) << "the image is no longer sparse";

  // The flash changes through a mapping: same size and time, so only a forced comparison finds it.
  struct stat before;
  ASSERT_EQ(stat((to / "flash/flash.img").c_str(), &before), 0);
  WriteAt(to / "flash/flash.img", 4096, "new kernel");
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (to / "flash/flash.img").c_str(), times, 0), 0);
  ASSERT_TRUE(SyncTree(from.path(), to.path(), never, &error)) << error;
  EXPECT_NE(Listing(to.path()), Listing(from.path()));
  ASSERT_TRUE(SyncTree(from.path(), to.path(), [](const std::string &rel) { return rel == "flash/flash.img"; }, &error))
      << error;
  EXPECT_EQ(Listing(to.path()), Listing(from.path()));
}

}  // namespace
