// Damages a sound table file set (data file, memo and blob files, index
// files, and a flush journal left behind) with arbitrary bytes and opens
// it as a session would, then reads, checks and changes it. Whatever the
// files hold, opening either fails with an engine error or gives a table
// that can be read and written without a crash, an endless walk or a read
// outside its files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/bmxtablejournal.h"
#include "platform/crc32.h"
#include "platform/text.h"

namespace {

using namespace brenmox;

constexpr uint16_t kRights = 15 | bmxtable::RightExclusive;
const char* kDir = "\\fuzztable\\";
const char* kFiles[] = {"t.dat", "t.mmo", "t.blb", "t!sys_Inr.ind", "t!sys_Primary.ind"};

struct TSession {
  explicit TSession(TMrvFileSystem& fs) : Services(1), Slots(std::make_unique<TBmxRelationSlots>(&Services)) {
    Manager.RegisterClient(1, 1024);
    Services.SetDataFileSystem(&fs);
    Services.SetLockFileSystem(&fs);
    Services.SetOSFileSystem(&fs);
    Services.ConnectionId = 7;
  }
  ~TSession() {
    for (int32_t s = 1; s <= 254; ++s)
      if (TBmxRelation* r = Slots->GetRelation(s)) r->Close();
    Slots.reset();
    Manager.UnregisterClient(1, 1024);
  }
  bmxtable::TBmxTable* Open() {
    auto table = std::make_unique<bmxtable::TBmxTable>(&Services);
    table->SetPageManager(&Manager);
    table->SetFileName(std::string(kDir) + "t.dat");
    table->SetRights(kRights);
    bmxtable::TBmxTable* raw = table.get();
    const int16_t slot = Slots->AddRelation(std::move(table));
    if (slot <= 0) return nullptr;
    if (raw->Open(false) < 0) {
      Slots->FreeRelation(slot);
      return nullptr;
    }
    return raw;
  }
  TBmxPageManager Manager;
  TBmxServices Services;
  std::unique_ptr<TBmxRelationSlots> Slots;
};

int16_t Append(bmxtable::TBmxTable& t, int32_t code, const std::string& memo, const std::string& blob) {
  std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
  if (t.InitRecord(record) < 0) return -1;
  t.SetInt32(record, 2, false, code);
  TBmxBlobDataList blobs = {{3, memo, u""}, {4, blob, u""}};
  return t.AppendRecord(record, &blobs);
}

void MakeTable(TMrvFileSystem& fs) {
  TSession s(fs);
  {
    bmxtable::TBmxTable t(&s.Services);
    t.SetPageManager(&s.Manager);
    t.SetFileName(std::string(kDir) + "t.dat");
    t.InitDataFile(5);
    t.GetDataFile()->AddColumn("Id", 9, 1, 0, "", u"");
    t.GetDataFile()->AddColumn("Code", 16, 0, 0, "", u"");
    t.GetDataFile()->AddColumn("Note", 7, 0, 0, "", u"");
    t.GetDataFile()->AddColumn("Data", 11, 0, 0, "", u"");
    TMrvObjectList keys(true);
    keys.Add(new TBmxCandidateKeyDef("", "Code", true));
    if (t.NewFile(&keys, nullptr) != 0) std::abort();
  }
  bmxtable::TBmxTable* t = s.Open();
  if (!t) std::abort();
  for (int32_t i = 1; i <= 12; ++i)
    if (Append(*t, i * 3, std::string(std::size_t(i * 40), 'm'), std::string(std::size_t(i * 150), 'b')) <= 0)
      std::abort();
}

void Put(TMrvFileSystem& fs, const std::string& name, int64_t at, const uint8_t* bytes, std::size_t count) {
  const int32_t h = fs.OpenFile(name, fmOpenReadWrite | fmShareDenyNone);
  if (h < 0) return;
  fs.FileWrite(h, at, bytes, int32_t(count));
  fs.CloseFile(h);
}

// A journal whose body is the input, with a trailer that holds it, so that
// its reader goes past the trailer check into the body.
void PlantJournal(TMrvFileSystem& fs, const uint8_t* data, std::size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const uint64_t length = bytes.size();
  const uint32_t crc = platform::Crc32(bytes.data(), bytes.size());
  for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(length >> (8 * i)));
  for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(TBmxFlushJournal::TrailerMagic >> (8 * i)));
  const int32_t h = fs.CreateFile(std::string(kDir) + "t.jnl");
  if (h < 0) return;
  fs.FileWrite(h, 0, bytes.data(), int32_t(bytes.size()));
  fs.CloseFile(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  TMrvMemoryFileSystem fs;
  for (const char* f : kFiles) fs.DeleteFile(std::string(kDir) + f);
  fs.DeleteFile(std::string(kDir) + "t.jnl");
  fs.ForcePath(kDir);
  MakeTable(fs);
  // Patches: selector, offset (2 bytes), count, bytes; selector 5 takes the
  // rest of the input as a journal's body.
  std::size_t pos = 0;
  while (pos + 4 <= size) {
    const uint8_t selector = data[pos] % 6;
    const int64_t offset = int64_t(data[pos + 1]) | int64_t(data[pos + 2]) << 8;
    const std::size_t count = std::min<std::size_t>(data[pos + 3], size - pos - 4);
    pos += 4;
    if (selector == 5) {
      PlantJournal(fs, data + pos, size - pos);
      break;
    }
    Put(fs, std::string(kDir) + kFiles[selector], offset * 4, data + pos, count);
    pos += count;
  }
  TSession s(fs);
  bmxtable::TBmxTable* t = s.Open();
  if (!t) return 0;
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  for (int32_t n = 1; n <= t->GetRecordCount() && n <= 64; ++n) {
    if (t->ReadRecord(n, record) != 0) continue;
    for (int32_t c = 1; c <= t->GetColumnCount(); ++c) {
      std::string text;
      if (t->GetDataType(c) == bctMemo) {
        t->ReadMemoString(record, c, text, -1, false);
        t->GetMemoLength(record, c);
      } else if (t->GetDataType(c) == bctBlob) {
        t->ReadBlobData(record, c, text);
        t->GetBlobLength(record, c);
      } else {
        t->GetAsStringA(record, c, text);
      }
    }
  }
  for (int16_t i = 0; i <= t->GetLastIndexNo(); ++i) {
    if (!t->CheckIndexOpen(uint8_t(i), true)) continue;
    TBmxIndexFile* index = t->GetIndexFile(uint8_t(i));
    std::vector<uint8_t> key(std::size_t(index->GetStoredKeySize()), 0);
    // A walk ends by itself, with its keys or an error, within the keys the
    // file has room for: one that goes on is a loop over a damaged tree.
    const TBmxBTree& tree = index->GetBTree();
    const int64_t bound =
        (int64_t(tree.GetSize()) / std::max(tree.GetPageSize(), 1) + 1) * std::max(tree.GetTwoM(), 1) + 1;
    int64_t walked = 0;
    for (int16_t r = t->FindFirstIndexInfo(uint8_t(i), key.data()); r == 0;
         r = t->FindNextIndexInfo(uint8_t(i), key.data()))
      if (++walked > bound) std::abort();
    // A query: from a key on, each entry's record read, as a range walks.
    std::fill(key.begin(), key.end(), uint8_t(0));
    walked = 0;
    for (int16_t r = index->Suche_Index(key.data()); r == 0; r = index->Naechster_Index(key.data())) {
      if (++walked > bound) std::abort();
      const int32_t n = GetKeyRecordNo(key.data());
      if (n >= 1 && n <= t->GetRecordCount()) t->ReadRecord(n, record);
    }
  }
  t->Check(nullptr);
  // Changes with the columns the table was made with; a header the input
  // turned into another sound definition is only read.
  const bool asMade = t->GetColumnCount() == 4 && t->GetDataType(2) == bctLongInt && t->GetDataType(3) == bctMemo &&
                      t->GetDataType(4) == bctBlob;
  if (asMade) Append(*t, 100000, "fuzz memo", std::string(700, 'f'));
  if (t->GetRecordCount() > 0) t->DeleteRecord(record, 1);
  t->Flush(false);
  return 0;
}
