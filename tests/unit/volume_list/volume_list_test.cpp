// Volume lists read the storage service's table at its fixed path; here /run is a private tmpfs, so
// each test writes the table it needs. Nothing is mounted at the listed mount points.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/volume.h"
#include "private_mounts.h"

namespace {

// Registered during static initialisation, before the tests run; the empty bind list means only
// /run is made private.
[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(
    new PrivateMountsEnvironment(std::vector<PrivateBind>{}, std::vector<std::string>{"/run"}));

class VolumeList : public ::testing::Test {
 protected:
  // Each test first requires the private mounts, since SetTable writes to the table's real path.
  void SetUp() override { REQUIRE_PRIVATE_MOUNTS(); }
  void SetTable(const std::string &rows) {
    // The result is not checked, so a directory left by an earlier test on the same /run is fine.
    mkdir("/run/zarnstorage", 0755);
    // trunc replaces a table written by an earlier test in the same /run.
    std::ofstream(SZF_VOLUME_TABLE, std::ios::trunc) << rows;
  }
  static std::vector<std::string> MountPoints(VOLUME_INFO *list) {
    std::vector<std::string> mps;
    for (; list != nullptr; list = list->next) mps.push_back(list->szMountPoint);
    return mps;
  }
};

// Six rows in mixed order: three internal or eunit volumes, two external shares, and /volume9 with
// too few fields, which no list below shows.
const char kTable[] =
    "/dev/md3 /volume3 normal none loc-internal cnr-internal\n"
    "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-cross\n"
    "/dev/md2 /volume2 normal none loc-eunit cnr-eunit\n"
    "/dev/md1 /volume1 normal none loc-internal cnr-internal\n"
    "/dev/md9 /volume9 normal\n"
    "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata cnr-cross\n";

TEST_F(VolumeList, InternalVolumesSortedByNumber) {
  SetTable(kTable);
  // Flag 0 lists only internal and eunit volumes, sorted by number although the table gives 3, 2,
  // 1; the short /volume9 row is skipped without setting an error.
  VOLUME_INFO *list = KLIBCVolumeMountVolInfoEnum(0);
  EXPECT_EQ(MountPoints(list), (std::vector<std::string>{"/volume1", "/volume2", "/volume3"}));
  EXPECT_EQ(KLIBCErrGet(), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->mounted, 0);
  EXPECT_EQ(list->fsType, -1);
  EXPECT_EQ(list->next->container, VOLTAB_CNR_EUNIT);
  KLIBCVolumeInfoListFree(list);

  list = KLIBCVolumeMountVolInfoEnum(1);  // the first row of the table only
  // The reader reverses the file, so the first row it yields is /volume1, the last internal row
  // written, not /volume3.
  EXPECT_EQ(MountPoints(list), (std::vector<std::string>{"/volume1"}));
  KLIBCVolumeInfoListFree(list);
}

TEST_F(VolumeList, MasksChooseLocationsExternalOnesAfterInternal) {
  SetTable(kTable);
  struct Case {
    int mask;
    std::vector<std::string> expected;
  };
  // Mask 0 means internal volumes only; when both are asked for, the external shares follow the
  // internal ones, with the eSATA share ahead of the USB share.
  const Case cases[] = {
      {0, {"/volume1", "/volume2", "/volume3"}},
      {VOLTAB_LOC_USB, {"/volumeUSB1/usbshare1"}},
      {VOLTAB_LOC_USB | VOLTAB_LOC_ESATA, {"/volumeSATA1/satashare", "/volumeUSB1/usbshare1"}},
      {0xF, {"/volume1", "/volume2", "/volume3", "/volumeSATA1/satashare", "/volumeUSB1/usbshare1"}},
  };
  for (const Case &c : cases) {
    VOLUME_INFO *list = KLIBCVolumeMountVolAllEnum(0, c.mask);
    EXPECT_EQ(MountPoints(list), c.expected) << "mask " << c.mask;
    KLIBCVolumeInfoListFree(list);
  }
}

TEST_F(VolumeList, NoTableNoVolumes) {
  // /run is shared by every test in this process, so a table from a previous test is removed
  // first.
  unlink(SZF_VOLUME_TABLE);
  EXPECT_EQ(KLIBCVolumeMountVolInfoEnum(0), nullptr);
  EXPECT_EQ(KLIBCErrGet(), 0);
  EXPECT_EQ(KLIBCVolumeMountVolAllEnum(0, 0xF), nullptr);
}

TEST_F(VolumeList, UnparseableInternalMountPointFailsTheList) {
  SetTable(
      "/dev/md1 /volume1 normal none loc-internal cnr-internal\n"
      "/dev/md2 /mnt/data normal none loc-internal cnr-internal\n");
  // One mount point that is not a /volumeN path makes the whole list null and sets
  // ERR_VOLUME_INFO, even though /volume1 is valid.
  EXPECT_EQ(KLIBCVolumeMountVolInfoEnum(0), nullptr);
  EXPECT_EQ(KLIBCErrGet(), ERR_VOLUME_INFO);
}

}  // namespace
