#pragma once
// A full disk without a disk: the local file system, except that the files
// below one directory share a fixed number of bytes. A write that does not
// fit writes what fits and fails with the disk-full error, as a full disk
// does. It can also refuse every write after a given number of them, so that
// a test can stop a writer after each of its writes in turn, or be
// write-protected (read-only media) as a whole.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/volume.h"

namespace stashwell::testhooks {

class FullDiskVolumeService : public platform::VolumeService {
public:
  FullDiskVolumeService(std::string root, int64_t capacity) : Capacity(capacity), Root(std::move(root)) {
    while (Root.size() > 1 && Root.back() == '/') Root.pop_back();
  }

  // Bytes the files below the root hold now.
  int64_t Used() const {
    int64_t used = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(Root, ec))
      if (e.is_regular_file(ec)) used += int64_t(e.file_size(ec));
    return used;
  }

  int64_t Capacity;
  // Writes below the root so far; when FailAfterWrites is not negative,
  // every write after that many fails as if the disk were full.
  int Writes = 0;
  int FailAfterWrites = -1;
  // Files below the root open for reading only.
  bool ReadOnly = false;

  std::unique_ptr<platform::VolumeFile> OpenFile(const std::string& path, platform::VolumeOpenMode mode,
                                                 uint32_t& error) override {
    if (ReadOnly && Below(path) && mode != platform::VolumeOpenMode::ReadOnly) {
      error = platform::kErrorAccessDenied;
      return nullptr;
    }
    auto file = Local.OpenFile(path, mode, error);
    if (!file || !Below(path)) return file;
    return std::make_unique<QuotaFile>(*this, std::move(file));
  }
  bool FileExists(const std::string& path) override { return Local.FileExists(path); }
  bool DeleteFile(const std::string& path) override { return Local.DeleteFile(path); }
  bool IsRemovable(const std::string&) override { return false; }
  int64_t FreeSpace(const std::string& path) override {
    return Below(path) ? std::max<int64_t>(0, Capacity - Used()) : Local.FreeSpace(path);
  }
  uint32_t SetLabel(const std::string&, const std::string&) override { return platform::kErrorNotSupported; }
  std::string Label(const std::string&) override { return std::string(); }
  platform::VolumeFileId FileId(const std::string& path) override { return Local.FileId(path); }

private:
  class QuotaFile : public platform::VolumeFile {
  public:
    QuotaFile(FullDiskVolumeService& owner, std::unique_ptr<platform::VolumeFile> inner)
        : Owner(owner), Inner(std::move(inner)) {}
    int64_t Read(void* buffer, int64_t count) override { return Inner->Read(buffer, count); }
    int64_t Write(const void* buffer, int64_t count) override {
      if (Owner.FailAfterWrites >= 0 && Owner.Writes >= Owner.FailAfterWrites) {
        Error = platform::kErrorDiskFull;
        return 0;
      }
      ++Owner.Writes;
      const int64_t growth = std::max<int64_t>(0, Inner->Position() + count - Inner->Size());
      const int64_t free = std::max<int64_t>(0, Owner.Capacity - Owner.Used());
      const int64_t fits = growth > free ? std::max<int64_t>(0, count - (growth - free)) : count;
      const int64_t done = fits > 0 ? Inner->Write(buffer, fits) : 0;
      if (done < count) Error = done < fits ? Inner->LastError() : platform::kErrorDiskFull;
      return done;
    }
    bool Seek(int64_t position) override { return Inner->Seek(position); }
    int64_t Position() const override { return Inner->Position(); }
    int64_t Size() override { return Inner->Size(); }
    bool Truncate(int64_t size) override { return Inner->Truncate(size); }
    uint32_t LastError() const override { return Error ? Error : Inner->LastError(); }

  private:
    FullDiskVolumeService& Owner;
    std::unique_ptr<platform::VolumeFile> Inner;
    uint32_t Error = 0;
  };

  bool Below(const std::string& path) const {
    return path.compare(0, Root.size(), Root) == 0 && (path.size() == Root.size() || path[Root.size()] == '/');
  }

  std::string Root;
  platform::LocalVolumeService Local;
};

}  // namespace stashwell::testhooks
