// Feeds arbitrary bytes to the archive reader as an archive file: reading
// the directory, then walking every entry's local header and data. Any
// outcome but a clean error or success is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/volume.h"
#include "stashwell/swziptyp.h"

namespace {

void WalkEntry(stashwell::TSwZipArchive& archive, stashwell::TSwZipItem& item, const std::string&) {
  archive.Stream().SetPosition(item.GetRelativeOffset());
  stashwell::TSwZipLocalFileHeader local;
  local.LoadFromStream(archive.Stream());
  std::vector<uint8_t> buf(4096);
  int64_t left = item.GetCompressedSize();
  while (left > 0) {
    int32_t n = archive.Stream().Read(buf.data(), int32_t(std::min<int64_t>(left, 4096)));
    if (n == 0) throw stashwell::ESwReadError();
    left -= n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::TestVolumeService volume("/swfuzz-volume", int64_t(1) << 30, 1);
  platform::SetVolumeService(&volume);
  {
    uint32_t error = 0;
    auto file = volume.OpenFile("/swfuzz-volume/a.zip", platform::VolumeOpenMode::Create, error);
    if (size) file->Write(data, int64_t(size));
  }
  try {
    stashwell::TSwZipArchive archive("/swfuzz-volume/a.zip", stashwell::fmOpenRead);
    int asked = 0;
    archive.FOnRequestLastDisk = [](stashwell::TSwObject*, bool&) {};
    archive.FOnRequestNthDisk = [&asked](stashwell::TSwObject*, uint8_t, bool& abort) { abort = ++asked > 3; };
    archive.FExtractHelper = WalkEntry;
    archive.ReadAll();
    archive.SetBaseDirectory("/tmp");
    archive.ExtractMatching("*.*");
  } catch (const std::exception&) {
  }
  platform::SetVolumeService(nullptr);
  return 0;
}
