/*
 * Tests the volume table reader. KLIBCVolumeTableEnumFile parses a whitespace-separated table file
 * into a linked list of VOLTAB_ROW, optionally passing each row through a VOLTAB_FILTER callback.
 * KLIBIVolumeInfoListFromRows turns such rows into VOLUME_INFO entries. Each test writes its table
 * into the fixture's temporary directory with Write, enumerates it, and checks the result through
 * MountPoints. It then frees rows and lists with the matching Free call. The expectations pin down
 * that the last good row of the file comes first, and that malformed rows are dropped without
 * failing the read.
 */
#include <cstring>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/volume.h"
#include "volume_fixture.h"

namespace {

class VolumeTable : public VolumeTempDir {
 protected:
  // Follows next from the head, so the vector keeps the list's order; a null head gives an empty
  // vector.
  std::vector<std::string> MountPoints(const VOLTAB_ROW *rows) {
    std::vector<std::string> mps;
    for (; rows != nullptr; rows = rows->next) mps.push_back(rows->szMountPoint);
    return mps;
  }
  // Eight lines: four well-formed rows (including the tab-indented USB row with doubled spaces and
  // the SATA row with an unknown container word), three malformed ones and an empty line; only the
  // four are expected to survive.
  std::string table_ =
      "/dev/md2 /volume2 normal none loc-internal cnr-internal\n"
      "/dev/md3 /volume3 crashed building loc-eunit cnr-eunit\n"
      "/dev/md4 /volume4 normal none loc-internal\n"           // five fields
      "/dev/md5 /volume5 normal none loc-moon cnr-internal\n"  // unknown location
      "/dev/md6 /volume6 normal none loc-internal cnr-internal extra\n"
      "\n"
      "\t/dev/sdq1  /volumeUSB1/usbshare\tnormal none loc-usb cnr-cross\n"
      "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata whatever\n";
};

TEST_F(VolumeTable, BadRowsAreSkippedGoodOnesKeptInReverseOrder) {
  std::string path = Write("volumetab", table_);
  VOLTAB_ROW *rows = nullptr;
  // Clears the error state first, so the error checked after the call can only come from this
  // enumeration.
  KLIBCErrSet(0, "", 0);
  ASSERT_EQ(KLIBCVolumeTableEnumFile(path.c_str(), &rows, nullptr), 0);
  // The call still returns 0: a bad row sets the error but does not fail the read.
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_VOLUME_TABLE);  // from the unknown location
  // Reverse of file order: the SATA row, last in the file, comes first, and /volume2, first in the
  // file, comes last.
  EXPECT_EQ(MountPoints(rows),
            (std::vector<std::string>{"/volumeSATA1/satashare", "/volumeUSB1/usbshare", "/volume3", "/volume2"}));
  const VOLTAB_ROW *sata = rows, *usb = rows->next, *v3 = usb->next, *v2 = v3->next;
  EXPECT_EQ(sata->location, VOLTAB_LOC_ESATA);
  // An unrecognised container word maps to VOLTAB_CNR_OTHER and the row is kept, unlike an unknown
  // location, which drops the row.
  EXPECT_EQ(sata->container, VOLTAB_CNR_OTHER);
  EXPECT_EQ(usb->location, VOLTAB_LOC_USB);
  EXPECT_EQ(usb->container, VOLTAB_CNR_CROSS);
  EXPECT_STREQ(usb->szDevPath, "/dev/sdq1");
  EXPECT_EQ(v3->status, VOLTAB_STATUS_CRASHED);
  EXPECT_EQ(v3->task, VOLTAB_TASK_BUILDING);
  EXPECT_EQ(v3->location, VOLTAB_LOC_EUNIT);
  EXPECT_EQ(v3->container, VOLTAB_CNR_EUNIT);
  EXPECT_EQ(v2->status, VOLTAB_STATUS_NORMAL);
  EXPECT_EQ(v2->task, VOLTAB_TASK_NONE);
  EXPECT_EQ(v2->container, VOLTAB_CNR_INTERNAL);
  KLIBCVolumeTableFree(rows);
}

TEST_F(VolumeTable, FiltersKeepDropStopAndFail) {
  std::string path = Write("volumetab", table_);
  // A bitmask of VOLTAB_LOC_* values; the location filter keeps rows whose location is in it, so
  // the USB and eSATA rows are left out.
  int internal = VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT;
  VOLTAB_FILTER byLocation{KLIBCVolumeTableLocationFilter, &internal};
  VOLTAB_ROW *rows = nullptr;
  ASSERT_EQ(KLIBCVolumeTableEnumFile(path.c_str(), &rows, &byLocation), 0);
  EXPECT_EQ(MountPoints(rows), (std::vector<std::string>{"/volume3", "/volume2"}));
  KLIBCVolumeTableFree(rows);

  // Stops with success at the row the filter answers 2 for, fails and keeps nothing on 3.
  auto stopAtEunit = [](const VOLTAB_ROW *row, void *) {
    // KEEP_STOP keeps the current row and ends the read; the eunit row /volume3 is the second good
    // row in the file, so only it and /volume2 come back.
    return row->location == VOLTAB_LOC_EUNIT ? VOLTAB_FILTER_KEEP_STOP : VOLTAB_FILTER_KEEP;
  };
  VOLTAB_FILTER stop{stopAtEunit, nullptr};
  rows = nullptr;
  ASSERT_EQ(KLIBCVolumeTableEnumFile(path.c_str(), &rows, &stop), 0);
  EXPECT_EQ(MountPoints(rows), (std::vector<std::string>{"/volume3", "/volume2"}));
  KLIBCVolumeTableFree(rows);

  auto failOnUsb = [](const VOLTAB_ROW *row, void *) {
    return row->location == VOLTAB_LOC_USB ? VOLTAB_FILTER_FAIL : VOLTAB_FILTER_KEEP;
  };
  VOLTAB_FILTER fail{failOnUsb, nullptr};
  // A non-null sentinel shows that a failing read leaves *rows as it was instead of writing null
  // or a partial list.
  VOLTAB_ROW sentinel{};
  rows = &sentinel;
  EXPECT_EQ(KLIBCVolumeTableEnumFile(path.c_str(), &rows, &fail), -1);
  EXPECT_EQ(rows, &sentinel);
  // With a null row the location filter answers FAIL rather than reading through the pointer.
  EXPECT_EQ(KLIBCVolumeTableLocationFilter(nullptr, &internal), VOLTAB_FILTER_FAIL);
}

TEST_F(VolumeTable, MissingTableIsEmptyNotAnError) {
  VOLTAB_ROW sentinel{};
  VOLTAB_ROW *rows = &sentinel;
  // A missing file counts as an empty table: success, with the out pointer untouched.
  EXPECT_EQ(KLIBCVolumeTableEnumFile(Path("nosuch").c_str(), &rows, nullptr), 0);
  EXPECT_EQ(rows, &sentinel);
  EXPECT_EQ(KLIBCVolumeTableEnumFile(dir_.c_str(), &rows, nullptr), 0);  // a directory is no table
  // A null output pointer is the one case here that fails, and it sets ERR_BAD_PARAMETERS.
  EXPECT_EQ(KLIBCVolumeTableEnumFile(Path("nosuch").c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(VolumeTable, RowsBecomeVolumeInfoEntries) {
  std::string path = Write("volumetab",
                           "/dev/md1 /volume1 normal none loc-internal cnr-internal\n"
                           "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-cross\n"
                           "/dev/md2 /volume2 crashed none loc-internal cnr-internal\n");
  VOLTAB_ROW *rows = nullptr;
  ASSERT_EQ(KLIBCVolumeTableEnumFile(path.c_str(), &rows, nullptr), 0);
  VOLUME_INFO *list = nullptr;
  // The entries keep the rows' order, which is the reverse of the file: /volume2, the USB share,
  // then /volume1.
  ASSERT_EQ(KLIBIVolumeInfoListFromRows(rows, 0, 0, &list), 0);
  std::vector<std::string> mps;
  for (VOLUME_INFO *v = list; v != nullptr; v = v->next) {
    mps.push_back(v->szMountPoint);
    // Nothing is mounted at these paths on a test machine.
    EXPECT_EQ(v->mounted, 0);
    EXPECT_EQ(v->fsType, -1);
    EXPECT_EQ(v->cbTotal, 0u);
    EXPECT_EQ(v->writable, 0);
  }
  EXPECT_EQ(mps, (std::vector<std::string>{"/volume2", "/volumeUSB1/usbshare1", "/volume1"}));
  // number is 2 for /volume2, matching the digits after /volume in its mount point.
  EXPECT_EQ(list->number, 2);
  // kind follows the row's location: the loc-usb row becomes VOLUME_KIND_USB.
  EXPECT_EQ(list->next->kind, VOLUME_KIND_USB);
  EXPECT_STREQ(list->next->szDevPath, "/dev/sdq1");

  // Appends to what the caller has; the stop flag takes only the first.
  ASSERT_EQ(KLIBIVolumeInfoListFromRows(rows, 1, 0, &list), 0);
  int count = 0;
  for (VOLUME_INFO *v = list; v != nullptr; v = v->next) ++count;
  // Three entries from the first call plus the one added by this call with the stop flag set.
  EXPECT_EQ(count, 4);
  KLIBCVolumeInfoListFree(list);
  KLIBCVolumeTableFree(rows);

  // A row whose mount point is no volume path fails the whole build and leaves the list alone.
  VOLTAB_ROW bad{"/dev/sda9", "/mnt/data", 1, 1, VOLTAB_CNR_INTERNAL, VOLTAB_LOC_INTERNAL, nullptr};
  // The hand-built chain good then bad: the valid first row does not save the build, and the -1
  // leaves list null as it was set.
  VOLTAB_ROW good{"/dev/md1", "/volume1", 1, 1, VOLTAB_CNR_INTERNAL, VOLTAB_LOC_INTERNAL, &bad};
  list = nullptr;
  EXPECT_EQ(KLIBIVolumeInfoListFromRows(&good, 0, 0, &list), -1);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
