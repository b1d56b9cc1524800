// The volume service's test double: fixed capacity, "disk full" on the
// write that does not fit, disks changed by a script, labels per disk.
#include <gtest/gtest.h>

#include "platform/volume.h"

namespace platform {
namespace {

TEST(TestVolume, WriteBeyondCapacityWritesWhatFitsAndFailsWithDiskFull) {
  TestVolumeService v("/mnt/floppy", 100, 2);
  uint32_t error = 0;
  auto f = v.OpenFile("/mnt/floppy/a.bin", VolumeOpenMode::Create, error);
  ASSERT_TRUE(f);
  std::vector<uint8_t> data(80, 7);
  EXPECT_EQ(f->Write(data.data(), 80), 80);
  EXPECT_EQ(f->Write(data.data(), 80), 20);
  EXPECT_EQ(f->LastError(), kErrorDiskFull);
  EXPECT_EQ(v.FreeSpace("/mnt/floppy"), 0);
  // Overwriting bytes already on the disk needs no space.
  f->Seek(0);
  EXPECT_EQ(f->Write(data.data(), 50), 50);
  EXPECT_TRUE(f->Truncate(10));
  EXPECT_EQ(v.FreeSpace("/mnt/floppy"), 90);
}

TEST(TestVolume, WriteFarPastTheEndThatCannotFitLeavesTheDiskUnchanged) {
  TestVolumeService v("/mnt/floppy", 100, 1);
  uint32_t error = 0;
  auto f = v.OpenFile("/mnt/floppy/a.bin", VolumeOpenMode::Create, error);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Write("abcdefghij", 10), 10);
  ASSERT_TRUE(f->Seek(500));
  EXPECT_EQ(f->Write("xyz", 3), 0);
  EXPECT_EQ(f->LastError(), kErrorDiskFull);
  EXPECT_EQ(f->Size(), 10);
  EXPECT_EQ(v.FreeSpace("/mnt/floppy"), 90);
}

TEST(TestVolume, DisksChangeAndKeepTheirOwnFilesAndLabels) {
  TestVolumeService v("/mnt/floppy", 1000, 2);
  uint32_t error = 0;
  v.OpenFile("/mnt/floppy/x", VolumeOpenMode::Create, error)->Write("one", 3);
  EXPECT_EQ(v.SetLabel("/mnt/floppy/", "FIRST"), 0u);
  v.InsertNextDisk();
  EXPECT_FALSE(v.FileExists("/mnt/floppy/x"));
  EXPECT_EQ(v.OpenFile("/mnt/floppy/x", VolumeOpenMode::ReadOnly, error), nullptr);
  EXPECT_EQ(error, kErrorFileNotFound);
  EXPECT_EQ(v.Label("/mnt/floppy"), "");
  v.InsertDisk(TestVolumeService::kNoDisk);
  EXPECT_EQ(v.FreeSpace("/mnt/floppy"), -1);
  EXPECT_EQ(v.OpenFile("/mnt/floppy/x", VolumeOpenMode::ReadOnly, error), nullptr);
  EXPECT_EQ(error, kErrorNotReady);
  EXPECT_EQ(v.LabelOf(0), "FIRST");
  EXPECT_EQ(v.FileOn(0, "x"), (std::vector<uint8_t>{'o', 'n', 'e'}));
  EXPECT_TRUE(v.IsRemovable("/mnt/floppy/x"));
}

TEST(LocalVolume, LabelsCannotBeSetAndThatIsReported) {
  LocalVolumeService v;
  EXPECT_EQ(v.SetLabel("/tmp", "NAME"), kErrorNotSupported);
  EXPECT_GT(v.FreeSpace("/tmp"), 0);
}

}  // namespace
}  // namespace platform
