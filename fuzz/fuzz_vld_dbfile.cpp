// Database files come from disk and may be damaged or hostile: opening one
// and reading its pages must end in the pages or in the engine's error,
// never in a crash, a hang or a read or write at a wild position.
//
// Input: one byte of options, then the file. Option bit 0: open with a
// password (the cipher comes from the file); bit 1: read-only; bit 2: put
// the file after 300 bytes of other data, as in a program with a database
// appended. Bit 3: start from a sound encrypted database of a few pages
// (cipher = options >> 4) and lay the rest of the input over it from the
// locked-bytes area on, so that damaged encrypted pages are reached too.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/exception.h"
#include "valdrin/storage/vlddiskpagemanager.h"

namespace {

// Lock waits run through this clock: a damaged file must not make the
// fuzzer sleep.
platform::ManualClock Clock;
platform::ClockScope Scope(Clock);

std::string ScratchFile() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-vld-dbfile-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  return pattern;
}

const std::string& FileName() {
  static const std::string name = ScratchFile();
  return name;
}

// A small encrypted database made once per cipher.
const std::vector<uint8_t>& SoundEncryptedDatabase(uint8_t cipher) {
  static std::vector<uint8_t> made[8];
  std::vector<uint8_t>& bytes = made[cipher];
  if (!bytes.empty()) return bytes;
  const std::string name = ScratchFile();
  {
    valdrin::TVldDiskPageManager manager(8);
    manager.CreateAndOpenDatabase(name, {"fuzz", static_cast<valdrin::TVldCryptoAlgorithm>(cipher)}, 256, 4);
    for (int i = 0; i < 3; ++i) {
      valdrin::TVldPage* page = manager.AddPage(0, 10);
      page->GetPageData()[0] = static_cast<uint8_t>(i);
      page->SetNextPageNo(i == 0 ? -1 : page->PageNo - 1);
      manager.PutPage(page);
    }
    manager.ApplyChanges(0);
  }
  FILE* f = fopen(name.c_str(), "rb");
  if (f != nullptr) {
    uint8_t buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
  }
  unlink(name.c_str());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t options = data[0];
  std::vector<uint8_t> file;
  if (options & 4) file.assign(300, 0x4D);
  if (options & 8) {
    const std::vector<uint8_t> sound = SoundEncryptedDatabase(static_cast<uint8_t>((options >> 4) & 7));
    const size_t base = file.size();
    file.insert(file.end(), sound.begin(), sound.end());
    for (size_t i = 1; i < size && base + 356 + i - 1 < file.size(); ++i) file[base + 356 + i - 1] ^= data[i];
  } else {
    file.insert(file.end(), data + 1, data + size);
  }
  {
    FILE* f = fopen(FileName().c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
  }
  try {
    valdrin::TVldDiskPageManager manager(8);
    valdrin::TVldPassword password;
    if (options & 9) password.Password = "fuzz";
    bool multiUser = false, needsRepair = false, readOnly = (options & 2) != 0;
    manager.OpenDatabase(FileName(), password, multiUser, false, needsRepair, readOnly);
    const int32_t pages = manager.GetDbHeader().PageCount;
    for (int32_t no = 0; no < pages && no < 16; ++no) {
      try {
        valdrin::TVldPage* page = manager.GetPage(0, no, false, valdrin::VldAnyPageType);
        // Follow the page's chain link a few steps, as internal files do.
        int32_t next = page->GetNextPageNo();
        manager.PutPage(page);
        for (int step = 0; step < 4 && next >= 0; ++step) {
          valdrin::TVldPage* linked = manager.GetPage(0, next, false, valdrin::VldAnyPageType);
          next = linked->GetNextPageNo();
          manager.PutPage(linked);
        }
      } catch (const platform::Exception&) {
      }
    }
    manager.GetNextObjectID();
  } catch (const platform::Exception&) {
  }
  return 0;
}
