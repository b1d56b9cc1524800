// The volume service's test double: fixed capacity, "disk full" on the
// write that does not fit, disks changed by a script, labels per disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/tests/scratch_dir.h"
#include "platform/volume.h"

namespace platform {
namespace {

using testing::ScratchDir;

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

// The kernel would act on the name cut at the NUL: an existing file, a
// directory, a new name.
TEST(Volumes, APathHoldingANulIsRefusedOnEveryVolume) {
  using namespace std::string_literals;
  ScratchDir dir;
  const std::string kept = dir.Write("kept", "data");
  LocalVolumeService local;
  TestVolumeService drive("/mnt/floppy", 1000, 1);
  uint32_t made = 0;
  ASSERT_NE(drive.OpenFile("/mnt/floppy/kept", VolumeOpenMode::Create, made), nullptr);
  const std::string names[] = {kept + "\0.tmp"s, dir.Path + "\0/kept"s, dir / "new\0.zip"s,
                               "/mnt/floppy/kept\0.x"s, "/mnt/floppy\0/kept"s};
  for (VolumeService* v : std::initializer_list<VolumeService*>{&local, &drive}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(name).replace(name.find('\0'), 1, "<NUL>"));
      for (VolumeOpenMode mode : {VolumeOpenMode::Create, VolumeOpenMode::ReadWrite, VolumeOpenMode::ReadOnly}) {
        uint32_t error = 0;
        EXPECT_EQ(v->OpenFile(name, mode, error), nullptr);
        EXPECT_EQ(error, kErrorInvalidName);
      }
      EXPECT_FALSE(v->FileExists(name));
      EXPECT_FALSE(v->DeleteFile(name));
      EXPECT_FALSE(v->IsRemovable(name));
      EXPECT_EQ(v->FreeSpace(name), -1);
      EXPECT_EQ(v->SetLabel(name, "LABEL"), kErrorInvalidName);
      EXPECT_FALSE(v->FileId(name).Known());
    }
  }
  EXPECT_EQ(std::filesystem::file_size(kept), 4u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path), {}), 1);
  EXPECT_TRUE(drive.HasFileOn(0, "kept"));
  EXPECT_EQ(drive.LabelOf(0), "");
}

// What a backup spanning disks relies on to see that the disk in the drive
// is one it has filled already: the same file keeps its identity under any
// of its names; another file put under the same name, or the same name on
// another disk, has another.
TEST(Volumes, FileIdTellsAFileFromAnotherOfTheSameName) {
  ScratchDir dir;
  LocalVolumeService local;
  const std::string a = dir.Write("a.zip", "first");
  const VolumeFileId first = local.FileId(a);
  ASSERT_TRUE(first.Known());
  EXPECT_EQ(local.FileId(a), first);
  ASSERT_EQ(::link(a.c_str(), (dir / "again.zip").c_str()), 0);
  EXPECT_EQ(local.FileId(dir / "again.zip"), first);
  const std::string b = dir.Write("b.zip", "first");
  const VolumeFileId other = local.FileId(b);
  EXPECT_NE(other, first);
  ASSERT_EQ(std::rename(b.c_str(), a.c_str()), 0);
  EXPECT_EQ(local.FileId(a), other);
  EXPECT_FALSE(local.FileId(dir / "missing.zip").Known());

  TestVolumeService drive("/mnt/floppy", 1000, 2);
  uint32_t error = 0;
  ASSERT_NE(drive.OpenFile("/mnt/floppy/x.zip", VolumeOpenMode::Create, error), nullptr);
  const VolumeFileId onFirst = drive.FileId("/mnt/floppy/x.zip");
  ASSERT_TRUE(onFirst.Known());
  drive.InsertNextDisk();
  EXPECT_FALSE(drive.FileId("/mnt/floppy/x.zip").Known());
  ASSERT_NE(drive.OpenFile("/mnt/floppy/x.zip", VolumeOpenMode::Create, error), nullptr);
  EXPECT_NE(drive.FileId("/mnt/floppy/x.zip"), onFirst);
  drive.InsertDisk(0);
  EXPECT_EQ(drive.FileId("/mnt/floppy/x.zip"), onFirst);
  drive.InsertDisk(TestVolumeService::kNoDisk);
  EXPECT_FALSE(drive.FileId("/mnt/floppy/x.zip").Known());
}

TEST(LocalVolume, LabelsCannotBeSetAndThatIsReported) {
  LocalVolumeService v;
  EXPECT_EQ(v.SetLabel("/tmp", "NAME"), kErrorNotSupported);
  EXPECT_GT(v.FreeSpace("/tmp"), 0);
}

}  // namespace
}  // namespace platform
