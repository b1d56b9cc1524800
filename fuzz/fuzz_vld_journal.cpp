// A commit journal found beside a database may be damaged, cut short, of
// another file or hostile: reading it and deciding whether to play it back
// must end in the database as it was (or put back from a whole journal that
// belongs to it) or in the engine's error, never in a crash, a hang or a
// write at a wild position.
//
// Input: one byte of options, then the journal file. Option bit 0: the
// journal's header is given the database's page size, position, journal
// key and commit counter and a right checksum, so that the records are
// reached; bit 1: each record's checksum is made right too; bit 2: the
// database's state byte says a commit was cut short; bit 3: the database is
// opened for reading only.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/crc32.h"
#include "platform/exception.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldcommitjournal.h"
#include "valdrin/storage/vlddiskpagemanager.h"

namespace {

platform::ManualClock Clock;
platform::ClockScope Scope(Clock);

constexpr uint16_t kPageSize = 128;

std::string ScratchFile() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-vld-journal-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  return pattern;
}

const std::string& FileName() {
  static const std::string name = ScratchFile();
  return name;
}

std::vector<uint8_t> ReadFile(const std::string& name) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(name.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  return bytes;
}

void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(name.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// A database of a few pages, made once.
const std::vector<uint8_t>& SoundDatabase() {
  static std::vector<uint8_t> bytes;
  if (!bytes.empty()) return bytes;
  const std::string name = ScratchFile();
  {
    valdrin::TVldDiskPageManager manager(8);
    manager.CreateAndOpenDatabase(name, {}, kPageSize, 4);
    for (int i = 0; i < 6; ++i) {
      valdrin::TVldPage* page = manager.AddPage(0, 10);
      page->GetPageData()[0] = static_cast<uint8_t>(i);
      manager.PutPage(page);
      manager.ApplyChanges(0);
    }
  }
  bytes = ReadFile(name);
  unlink(name.c_str());
  unlink((name + ".journal").c_str());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 18)) return 0;
  const uint8_t options = data[0];
  std::vector<uint8_t> database = SoundDatabase();
  if (options & 4) database[42] = 1;
  std::vector<uint8_t> journal(data + 1, data + size);
  if ((options & 1) && journal.size() >= valdrin::TVldJournalHeader::Size) {
    valdrin::StoreUInt16LE(journal.data() + 20, kPageSize);
    valdrin::StoreInt64LE(journal.data() + 24, 0);
    std::copy(database.begin() + 44, database.begin() + 52, journal.begin() + 32);
    std::copy(database.begin() + 38, database.begin() + 42, journal.begin() + 40);
    valdrin::StoreUInt32LE(journal.data() + 140, platform::Crc32(journal.data(), 140));
  }
  if (options & 2) {
    const size_t record = kPageSize + valdrin::TVldJournalHeader::RecordOverhead;
    for (size_t at = valdrin::TVldJournalHeader::Size; at + record <= journal.size(); at += record) {
      uint8_t prefix[12];
      std::copy(journal.begin() + 32, journal.begin() + 40, prefix);
      std::copy(journal.begin() + static_cast<std::ptrdiff_t>(at), journal.begin() + static_cast<std::ptrdiff_t>(at + 4),
                prefix + 8);
      const uint32_t crc = platform::Crc32Update(platform::Crc32(prefix, 12), journal.data() + at + 4, kPageSize);
      valdrin::StoreUInt32LE(journal.data() + at + 4 + kPageSize, crc);
    }
  }
  WriteFile(FileName(), database);
  const std::string journalName = valdrin::TVldCommitJournal::FileNameFor(FileName());
  WriteFile(journalName, journal);

  try {
    valdrin::TVldCommitJournal reader(journalName);
    valdrin::TVldJournalHeader header;
    std::vector<int32_t> pages;
    if (reader.Read(header, pages) == valdrin::TVldCommitJournal::TReadResult::Whole) {
      std::vector<uint8_t> image(header.PageSize);
      for (size_t i = 0; i < pages.size() && i < 8; ++i) reader.ReadRecordImage(static_cast<int32_t>(i), image.data());
    }
  } catch (const platform::Exception&) {
  }
  try {
    valdrin::TVldDiskPageManager manager(8);
    bool multiUser = false, needsRepair = false, readOnly = (options & 8) != 0;
    manager.OpenDatabase(FileName(), {}, multiUser, false, needsRepair, readOnly);
    const int32_t pages = manager.GetDbHeader().PageCount;
    for (int32_t no = 2; no < pages && no < 12; ++no) {
      try {
        valdrin::TVldPage* page = manager.GetPage(0, no, false, valdrin::VldAnyPageType);
        manager.PutPage(page);
      } catch (const platform::Exception&) {
      }
    }
    if (!readOnly && !needsRepair) {
      valdrin::TVldPage* page = manager.AddPage(0, 10);
      manager.PutPage(page);
      manager.ApplyChanges(0);
    }
  } catch (const platform::Exception&) {
  }
  return 0;
}
