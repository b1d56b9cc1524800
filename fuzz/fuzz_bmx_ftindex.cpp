// Opens a full-text index file (".ift") damaged by arbitrary bytes, or made
// of them, and uses it as a search would: reads the definition, walks the
// entries and evaluates searches. Every count and length of the definition
// and every entry comes from the input: each must be refused cleanly, and
// no walk may run forever.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxftindex.h"
#include "brenmox/tables/bmxftresult.h"

namespace {

using namespace brenmox;

// The in-memory file system is one tree for the whole process: the files
// are deleted before and after each use.
const char* kDirectory = "\\fz\\";
const char* kName = "\\fz\\t!ft.ift";
const char* kSoundName = "\\fz\\sound!ft.ift";

// A sound index of two columns over the dictionary "words" with entries of
// 300 records and 7 words (several pages).
std::vector<uint8_t> SoundFile() {
  TMrvMemoryFileSystem fs;
  fs.ForcePath(kDirectory);
  fs.DeleteFile(kSoundName);
  TBmxPageManager pm;
  pm.RegisterClient(2, 1024);
  std::vector<uint8_t> bytes;
  {
    TBmxFulltextIndex index("ft", std::make_unique<TBmxClientStorage>(&pm, &fs, 2));
    index.SetFileName(kSoundName);
    index.SetVersion(5);
    index.SetColumns({1, 3});
    index.SetDictionaryTableName("words");
    index.NewFile();
    uint8_t key[10];
    for (int32_t word = 1; word <= 7; ++word)
      for (int32_t r = word; r <= 300; r += word) {
        TBmxFulltextIndex::EncodeEntry({r, word, int16_t(1 + r % 3)}, key);
        index.GetBTree().InsertKey(key);
      }
    index.GetBTree().Flush();
    index.Close();
  }
  const int32_t h = fs.OpenFile(kSoundName, 0);
  bytes.resize(std::size_t(fs.GetFileSize(h)));
  fs.FileRead(h, 0, bytes.data(), int32_t(bytes.size()));
  fs.CloseFile(h);
  fs.DeleteFile(kSoundName);
  pm.UnregisterClient(2, 1024);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 17)) return 0;
  static const std::vector<uint8_t> sound = SoundFile();
  // An even first byte damages the sound file: the rest is (position low,
  // position high, value) triples; an odd one takes the rest as the file.
  std::vector<uint8_t> file;
  if (data[0] % 2 == 0 && !sound.empty()) {
    file = sound;
    for (size_t i = 1; i + 2 < size; i += 3)
      file[(data[i] | std::size_t(data[i + 1]) << 8) % file.size()] = data[i + 2];
  } else {
    file.assign(data + 1, data + size);
  }
  TMrvMemoryFileSystem fs;
  fs.ForcePath(kDirectory);
  fs.DeleteFile(kName);
  const int32_t h = fs.CreateFile(kName);
  if (h < 0) return 0;
  fs.FileWrite(h, 0, file.data(), int32_t(file.size()));
  fs.CloseFile(h);
  TBmxPageManager pm;
  pm.RegisterClient(1, 1024);
  {
    TBmxFulltextIndex index("ft", std::make_unique<TBmxClientStorage>(&pm, &fs, 1));
    index.SetFileName(kName);
    index.SetVersion(int16_t(4 + (data[0] >> 1) % 2));
    try {
      index.Open();
    } catch (const EBmxEngine& e) {
      if (index.GetIsOpen()) std::abort();
    }
    if (index.GetIsOpen()) {
      for (const uint16_t c : index.GetColumns())
        if (c < 1) std::abort();
      try {
        int steps = 0;
        TBmxFulltextEntry entry;
        for (bool more = index.FindEntry({0, 0, 0}, entry); more && steps < 5000; ++steps)
          more = index.NextEntry(entry, entry);
      } catch (const EBmxEngine&) {
      }
      try {
        // The same entries in one walk: it ends, in order, or raises.
        int steps = 0;
        uint8_t last[TBmxFulltextIndex::EntrySize], next[TBmxFulltextIndex::EntrySize];
        index.WalkEntries({0, 0, 0}, false, [&](const TBmxFulltextEntry& e) {
          TBmxFulltextIndex::EncodeEntry(e, next);
          if (steps > 0 && !index.IndexLess(last, next)) std::abort();
          std::memcpy(last, next, sizeof last);
          return ++steps < 5000;
        });
      } catch (const EBmxEngine&) {
      }
      for (const char16_t* text : {u"a", u"-a b", u"x* y?"}) {
        TBmxFulltextResult result("ft", text, 64);
        try {
          index.Search(text, &result);
        } catch (const EBmxEngine&) {
        }
      }
      index.Close();
    }
  }
  pm.UnregisterClient(1, 1024);
  fs.DeleteFile(kName);
  return 0;
}
