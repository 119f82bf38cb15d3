/*
 * Tests the mount-table lookups. FSInfoGetAllFrom matches a list of paths against a fixture mounts
 * file; FSInfoGet reads the live table using real tmpfs mounts; KLIBCFSPathEnumFrom lists mount
 * points filtered by path prefix and state. Fixture files live in VolumeTempDir's temporary
 * directory. The caller releases each returned FS_INFO with FSInfoFree and releases the slot array
 * with free.
 */
#include <sys/mount.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "corelib/list.h"
#include "corelib/volume.h"
#include "volume_fixture.h"

namespace {

// The slots array has one entry per requested path, in list order, with null for each path that
// was not found. The helper frees every slot, then the array.
class FSInfoTest : public VolumeTempDir {
 protected:
  // Runs FSInfoGetAllFrom over a fixture mount table; one string per path ("" when not found).
  std::vector<std::string> Devices(const std::string &mounts, const std::vector<std::string> &paths, int *found,
                                   std::vector<int> *types = nullptr) {
    std::string table = Write("mounts", mounts);
    UniqueSzList list(KLIBCSzListAlloc(512));
    for (const std::string &p : paths) KLIBCSzListPush(list.ref(), p.c_str());
    FS_INFO **slots = nullptr;
    *found = FSInfoGetAllFrom(table.c_str(), list.get(), &slots);
    std::vector<std::string> devices;
    // A null slots array, as when the table cannot be read, yields an empty vector rather than one
    // entry per path.
    if (slots == nullptr) return devices;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      devices.push_back(slots[i] ? slots[i]->szDevice : "");
      if (types) types->push_back(slots[i] ? slots[i]->type : -1);
      FSInfoFree(slots[i]);
    }
    std::free(slots);
    return devices;
  }
};

// Lines that are malformed, blank or 5000 characters long are skipped. aufs entries are passed
// over. For a repeated mount point, only the first counted entry is used.
TEST_F(FSInfoTest, FindsListedMountPointsInAnyOrderFirstEntryWins) {
  std::string a = Path("a"), b = Path("b"), c = Path("c");
  for (const std::string &d : {a, b, c}) ASSERT_EQ(std::system(("mkdir -p " + d).c_str()), 0);
  std::string mounts = "/dev/sda1 " + a + " ext4 rw 0 0\n" +
                       "garbage\n"
                       "\n" +
                       "/dev/x " + b + " aufs rw 0 0\n" +              // aufs is never reported
                       "/dev/sdb1 " + b + " ext4 ro,relatime 0 0\n" +  // ...so this one counts
                       "/dev/sdc1 " + a + " ext4 rw 0 0\n" +           // a second entry for a: ignored
                       "gl:/v " + c + " fuse.glusterfs rw 0 0\n" + "/dev/none " + Path("missing") + " ext4 rw 0 0\n" +
                       std::string(5000, 'x') + "\n";
  int found = 0;
  std::vector<int> types;
  // Reverse order of the table: the wrap-around search must still find every one.
  auto devices = Devices(mounts, {c, Path("missing"), Path("notmounted"), b, a}, &found, &types);
  // The count is 3 because the "missing" entry's directory was never created, and "notmounted" has
  // no line in the table at all.
  ASSERT_EQ(found, 3);
  EXPECT_EQ(devices, (std::vector<std::string>{"gl:/v", "", "", "/dev/sdb1", "/dev/sda1"}));
  EXPECT_EQ(types, (std::vector<int>{FS_TYPE_GLUSTERFS, -1, -1, FS_TYPE_EXT4, FS_TYPE_EXT4}));
}

TEST_F(FSInfoTest, StateAndUnsupportedTypes) {
  std::string a = Path("a");
  ASSERT_EQ(std::system(("mkdir -p " + a).c_str()), 0);
  // "ro" makes a mount read-only, and so does "errors=corrupt" even though "rw" comes first in
  // that option list.
  std::string table = Write("mounts", "/dev/sda1 " + a + " ext4 ro,noatime 0 0\n" +
                                          "proc /proc proc rw 0 0\n"
                                          "/dev/sdb1 /dev ext4 rw,errors=corrupt 0 0\n");
  UniqueSzList list(KLIBCSzListAlloc(512));
  for (const char *p : {a.c_str(), "/proc", "/dev"}) KLIBCSzListPush(list.ref(), p);
  FS_INFO **slots = nullptr;
  ASSERT_EQ(FSInfoGetAllFrom(table.c_str(), list.get(), &slots), 2);
  ASSERT_NE(slots[0], nullptr);
  EXPECT_EQ(slots[0]->state, FS_STATE_RO);
  EXPECT_STREQ(slots[0]->szPath, a.c_str());
  EXPECT_GT(slots[0]->cbTotal, 0u);
  EXPECT_EQ(slots[1], nullptr);  // proc matches neither a name nor a magic number
  ASSERT_NE(slots[2], nullptr);
  EXPECT_EQ(slots[2]->state, FS_STATE_RO);  // "corrupt" anywhere in the options
  for (int i = 0; i < 3; ++i) FSInfoFree(slots[i]);
  std::free(slots);

  FS_INFO **none = nullptr;
  // An unreadable table and a null path list both return -1.
  EXPECT_EQ(FSInfoGetAllFrom(Path("nosuchtable").c_str(), list.get(), &none), -1);
  EXPECT_EQ(FSInfoGetAll(nullptr, &none), -1);
}

TEST_F(FSInfoTest, RealTmpfsMountsThroughProcMounts) {
  std::string rw = Path("rw"), ro = Path("ro");
  // Mounting needs privileges, so the test is skipped where they are missing.
  if (!MountTmpfs(rw) || !MountTmpfs(ro, MS_RDONLY)) GTEST_SKIP() << "needs root to mount tmpfs";
  FS_INFO *info = nullptr;
  ASSERT_EQ(FSInfoGet(rw.c_str(), &info), 1);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, FS_TYPE_EXT3);  // tmpfs reports as type 1
  EXPECT_EQ(info->state, FS_STATE_RW);
  EXPECT_STREQ(info->szDevice, "tmpfs");
  // Equals the 4 MiB set by MountTmpfs's size=4m option.
  EXPECT_EQ(info->cbTotal, 4u * 1024 * 1024);
  EXPECT_EQ(KLIBCFSGetFSAvailSize(rw.c_str()), info->cbAvail);
  FSInfoFree(info);

  ASSERT_EQ(FSInfoGet(ro.c_str(), &info), 1);
  EXPECT_EQ(info->state, FS_STATE_RO);
  FSInfoFree(info);

  // Presets a non-null value, to show that FSInfoGet clears the output when the path is not a
  // mount point.
  info = reinterpret_cast<FS_INFO *>(1);
  EXPECT_EQ(FSInfoGet(dir_.c_str(), &info), 0);  // a directory, not a mount point
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
  EXPECT_EQ(KLIBCFSGetFSAvailSize(Path("nosuch").c_str()), 0u);
  EXPECT_EQ(KLIBCFSGetFSAvailSize(nullptr), 0u);
}

// The prefix is matched as a plain string prefix, so "/volume" matches "/volumeUSB1/usbshare". A
// state of 0 accepts any state, a bit other than RO or RW matches nothing, and a null filter
// accepts everything. aufs entries and broken lines are left out, and results keep the table's
// order.
TEST_F(FSInfoTest, PathEnumFiltersByPrefixAndState) {
  std::string table = Write("mounts",
                            "/dev/md2 /volume1 ext4 rw,relatime 0 0\n"
                            "/dev/md3 /volume2 btrfs ro,relatime 0 0\n"
                            "/dev/sdq1 /volumeUSB1/usbshare ext4 rw 0 0\n"
                            "x /volume9 aufs rw 0 0\n"
                            "tmpfs /tmp tmpfs rw 0 0\n"
                            "broken\n");
  struct Case {
    const FS_PATH_FILTER *filter;
    std::vector<std::string> expected;
  };
  FS_PATH_FILTER rwVolumes{"/volume", FS_PATH_RW}, roVolumes{"/volume", FS_PATH_RO}, anyVolume{"/volume", 0},
      anyRw{nullptr, FS_PATH_RW}, roOrRw{"/volume", FS_PATH_RO | FS_PATH_RW}, otherBit{"/volume", 0x04};
  const Case cases[] = {
      {&rwVolumes, {"/volume1", "/volumeUSB1/usbshare"}},
      {&roVolumes, {"/volume2"}},
      {&anyVolume, {"/volume1", "/volume2", "/volumeUSB1/usbshare"}},
      {&anyRw, {"/volume1", "/volumeUSB1/usbshare", "/tmp"}},
      {&roOrRw, {"/volume1", "/volume2", "/volumeUSB1/usbshare"}},
      {&otherBit, {}},
      {nullptr, {"/volume1", "/volume2", "/volumeUSB1/usbshare", "/tmp"}},
  };
  for (const Case &c : cases) {
    UniqueSzList list(KLIBCSzListAlloc(32));
    ASSERT_EQ(KLIBCFSPathEnumFrom(table.c_str(), c.filter, list.ref()), 0);
    std::vector<std::string> got;
    for (int i = 0; i < list->nItem; ++i) got.push_back(KLIBCSzListGet(list.get(), i));
    EXPECT_EQ(got, c.expected);
  }
  KLIBSZLIST *none = nullptr;
  // A null output list returns -1. So does a missing table, even with a valid list.
  EXPECT_EQ(KLIBCFSPathEnumFrom(table.c_str(), nullptr, &none), -1);
  UniqueSzList list(KLIBCSzListAlloc(32));
  EXPECT_EQ(KLIBCFSPathEnumFrom(Path("nosuch").c_str(), nullptr, list.ref()), -1);
}

}  // namespace
