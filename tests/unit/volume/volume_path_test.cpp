/*
 * Tests how volume paths are classified. KLIBCVolumePathParse reads the volume kind and number
 * from a path's first component. KLIBCVolumePathParseEx finds the mount point, including snapshot,
 * USB-share and SATA-share forms, and copies it into a fixed-size buffer.
 */
#include <gtest/gtest.h>

#include <string>

#include "corelib/error.h"
#include "corelib/volume.h"

namespace {

struct ParseCase {
  const char *path;
  int result;
  int number;
  int kind;
};

// The number follows the kind prefix, and a bare "/volume" gives number 0. Trailing letters after
// the number, a path not rooted at /volume, and a number out of int range all return 0.
TEST(VolumePathParse, RootsAndNumbers) {
  const ParseCase cases[] = {
      {"/volume1/dir/file", 1, 1, VOLUME_KIND_INTERNAL},
      {"/volume12", 1, 12, VOLUME_KIND_INTERNAL},
      {"/volume", 1, 0, VOLUME_KIND_INTERNAL},
      {"/volumeUSB2/usbshare1/x", 1, 2, VOLUME_KIND_USB},
      {"/volumeX3/a", 1, 3, VOLUME_KIND_X},
      {"/volumeSATA/satashare", 1, 0, VOLUME_KIND_SATA},
      {"/volumeGluster5/b", 1, 5, VOLUME_KIND_GLUSTER},
      {"/volume1a", 0, 0, 0},
      {"/volumea/x", 0, 0, 0},
      {"/volumeX1y", 0, 0, 0},
      {"/tmp/volume1", 0, 0, 0},
      {"/volume99999999999999999999/x", 0, 0, 0},  // out of range, not wrapped
  };
  for (const ParseCase &c : cases) {
    // Preset to -7, so that a field left unset would show. The fields are checked only on a match.
    VOLUME_PATH_INFO info{-7, -7};
    EXPECT_EQ(KLIBCVolumePathParse(c.path, &info), c.result) << c.path;
    if (c.result == 1) {
      EXPECT_EQ(info.number, c.number) << c.path;
      EXPECT_EQ(info.kind, c.kind) << c.path;
    }
  }
  VOLUME_PATH_INFO info{};
  // Clears the error state, so that ERR_BAD_PARAMETERS can only come from the call below.
  KLIBCErrSet(0, "", 0);
  EXPECT_EQ(KLIBCVolumePathParse(nullptr, &info), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCVolumePathParse("/volume1", nullptr), -1);
}

struct ParseExCase {
  const char *path;
  const char *mountPoint;  // null: no form matches
  int kind;
};

// Share names may carry a -N-M suffix or no number at all. "/volumeSATA/satashareZ" still resolves
// to "/volumeSATA/satashare", while "/volumeSATA1/satashareX" matches no form.
TEST(VolumePathParseEx, EveryFormGivesItsMountPoint) {
  const ParseExCase cases[] = {
      {"/volume3.snap_5/dir/file", "/volume3.snap_5", VOLUME_KIND_INTERNAL},
      {"/volume1/dir", "/volume1", VOLUME_KIND_INTERNAL},
      {"/volume1", "/volume1", VOLUME_KIND_INTERNAL},
      {"/volumeGluster2/x", "/volumeGluster2", VOLUME_KIND_GLUSTER},
      {"/volumeX4/x", "/volumeX4", VOLUME_KIND_X},
      {"/volumeUSB1/usbshare1-2/x", "/volumeUSB1/usbshare1-2", VOLUME_KIND_USB},
      {"/volumeUSB1/usbshare2/dir", "/volumeUSB1/usbshare2", VOLUME_KIND_USB},
      {"/volumeSATA1/satashare3-4/x", "/volumeSATA1/satashare3-4", VOLUME_KIND_SATA},
      {"/volumeSATA1/satashare/x", "/volumeSATA1/satashare", VOLUME_KIND_SATA},
      {"/volumeSATA/satashare1-2/x", "/volumeSATA/satashare1-2", VOLUME_KIND_SATA},
      {"/volumeSATA/satashare/x", "/volumeSATA/satashare", VOLUME_KIND_SATA},
      {"/volumeSATA/satashareZ", "/volumeSATA/satashare", VOLUME_KIND_SATA},
      {"/volumeUSB1/other/dir", nullptr, 0},
      {"/volumeSATA1/share/x", nullptr, 0},
      {"/volumeSATA1/satashareX/x", nullptr, 0},
      {"/volume", nullptr, 0},
      {"/tmp", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const ParseExCase &c : cases) {
    VOLUME_MOUNT_INFO info{};
    int rc = KLIBCVolumePathParseEx(c.path, &info);
    if (c.mountPoint == nullptr) {
      EXPECT_EQ(rc, -1) << c.path << " gave " << info.szMountPoint;
      continue;
    }
    EXPECT_EQ(rc, 0) << c.path;
    EXPECT_STREQ(info.szMountPoint, c.mountPoint) << c.path;
    EXPECT_EQ(info.kind, c.kind) << c.path;
  }
  VOLUME_MOUNT_INFO info{};
  EXPECT_EQ(KLIBCVolumePathParseEx(nullptr, &info), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// A share name of 6000 characters is cut to fill szMountPoint exactly, leaving room for the
// terminator. The call still succeeds.
TEST(VolumePathParseEx, LongShareNamesAreCutNotOverflowed) {
  std::string path = "/volumeUSB1/usbshare" + std::string(6000, 'a') + "/x";
  VOLUME_MOUNT_INFO info{};
  ASSERT_EQ(KLIBCVolumePathParseEx(path.c_str(), &info), 0);
  EXPECT_EQ(std::string(info.szMountPoint).size(), sizeof info.szMountPoint - 1);
  EXPECT_EQ(std::string(info.szMountPoint).rfind("/volumeUSB1/usbshareaaa", 0), 0u);
}

}  // namespace
