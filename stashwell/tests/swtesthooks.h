/*
 * Insertion loads a whole disk file, fills in the item's sizes and checksum, then writes the raw
 * bytes to the output stream. Extraction goes through ReadStored, which finds the entry by its
 * disk number and offset, and then writes the result below the archive's base directory. Both hold
 * the complete entry in memory, and extraction doesn't check the CRC.
 */
#pragma once
// Minimal store-only insert and extract hooks, so that the archive layer is
// tested on its own, apart from the compressors.
#include <fstream>
#include <iterator>
#include <vector>

#include "stashwell/swplatform.h"
#include "stashwell/swutils.h"
#include "stashwell/swziptyp.h"

namespace stashwell::testhooks {

inline void StoreInsert(TSwZipArchive& archive, TSwZipItem& item, TSwStream& out) {
  const std::string& name = item.FDiskFileName;
  std::ifstream in(swplatform::MapPath(name), std::ios::binary);
  if (!in) throw EFOpenError("Cannot open file " + name);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // CRC-32 as ZIP stores it starts from all ones and is inverted at the end.
  uint32_t crc = 0xFFFFFFFF;
  UpdateCrc32(crc, data.data(), int64_t(data.size()));
  item.SetCRC32(~crc);
  item.SetCompressionMethod(0);
  item.SetVersionNeededToExtract(10);
  item.SetUncompressedSize(uint32_t(data.size()));
  item.SetCompressedSize(uint32_t(data.size()));
  item.SetLastModFileDate(0x5821);
  item.SetLastModFileTime(0x6000);
  if (!data.empty()) out.WriteBuffer(data.data(), int32_t(data.size()));
  (void)archive;
}

// Reads the stored data of an entry, following a spanned set onto the next
// disks as the data continues there.
inline std::vector<uint8_t> ReadStored(TSwZipArchive& archive, TSwZipItem& item) {
  // Disk numbers count from 0 but AskDisk takes them from 1, so disk 0 is requested as 1.
  if (archive.FSpanned && archive.FCurrentDisk != item.GetDiskNumberStart()) {
    archive.FCurrentDisk = item.GetDiskNumberStart();
    bool abort = false;
    archive.StreamRef().reset();
    archive.AskDisk(uint8_t(archive.FCurrentDisk + 1), abort);
    archive.ReopenStream();
  }
  archive.Stream().SetPosition(item.GetRelativeOffset());
  TSwZipLocalFileHeader local;
  local.LoadFromStream(archive.Stream());
  std::vector<uint8_t> data(item.GetCompressedSize());
  size_t got = 0;
  while (got < data.size()) {
    // Short reads add up: with 60 of 100 bytes on this disk, the next pass asks for 40 at offset
    // 60.
    int32_t n = archive.Stream().Read(data.data() + got, int32_t(data.size() - got));
    if (n == 0) {
      if (!archive.FSpanned) throw ESwReadError();
      ++archive.FCurrentDisk;
      bool abort = false;
      archive.StreamRef().reset();
      archive.AskDisk(uint8_t(archive.FCurrentDisk + 1), abort);
      archive.ReopenStream();
      continue;
    }
    got += size_t(n);
  }
  return data;
}

inline void CopyExtract(TSwZipArchive& archive, TSwZipItem& item, const std::string& newName) {
  // Reading everything first means a read error leaves no target file behind.
  std::vector<uint8_t> data = ReadStored(archive, item);
  std::string target = IncludeTrailingBackslash(archive.GetBaseDirectory()) + newName;
  for (char& c : target)
    if (c == '/') c = '\\';
  CreateAllDirectories(ExcludeTrailingBackslash(ExtractFilePath(target)));
  std::ofstream out(swplatform::MapPath(target), std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

}  // namespace stashwell::testhooks
