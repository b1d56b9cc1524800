// Accessors of one session on a real table while another session appends,
// changes and deletes its records: after each change has reached the
// files, every accessor stands on its record (found by a model of the
// table kept from the writer's side) or reports it gone, and its next move
// reaches the record the model says.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::AppendRow;
using testing::FieldSpec;
using testing::TDbFixture;
using testing::TDbSession;

int32_t IntOf(TBmxAccessor& a, int32_t column) {
  std::string text;
  a.GetAsStringA(column, text);
  return text.empty() ? 0 : std::stoi(text);
}

TEST(AccessorsOfTwoSessions, ObserversFollowTheOtherSessionsChangesAgainstAModel) {
  TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  TDbSession reader(f.Manager), writerSession(f.Manager);
  ASSERT_EQ(reader.Open(f.Path("db")), 0);
  ASSERT_EQ(writerSession.Open(f.Path("db")), 0);
  ASSERT_EQ(reader->CreateTable(u"T", "", temNone, u"", 0, 100, {FieldSpec("Id", bctLongInt), FieldSpec("K", bctLongInt)},
                                nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t slot = reader->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(slot, 0);
  ASSERT_GE(reader.Table(slot)->AddIndex("ByK", "K", false, 100, nullptr), 0);
  const int16_t other = writerSession->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(other, 0);
  TBmxRelation& readSide = *reader->GetRelation(slot);
  TBmxRelation& writeSide = *writerSession->GetRelation(other);
  const uint8_t indexNo = uint8_t(readSide.GetIndexNo("ByK"));

  std::mt19937 random(20240612);
  // The model: (Id, K) by record number, as the writer's session has them.
  std::vector<std::pair<int32_t, int32_t>> model;
  int32_t nextId = 1;
  TBmxAccessor writer(writerSession.Handle, uint16_t(other), "writer");
  const auto append = [&](int32_t k) {
    ASSERT_EQ(writer.Append(), 0);
    ASSERT_EQ(writer.SetAsStringA(1, std::to_string(nextId), false), 0);
    ASSERT_EQ(writer.SetAsStringA(2, std::to_string(k), false), 0);
    ASSERT_EQ(writer.Post(), 0);
    model.emplace_back(nextId++, k);
  };
  for (int i = 0; i < 20; ++i) append(int32_t(random() % 10));
  ASSERT_EQ(writeSide.Flush(true), 0);
  // The reading session learns of the changes when it next reads.
  const auto refresh = [&] {
    ASSERT_GE(readSide.WaitRead(), 0);
    readSide.EndRead();
  };
  refresh();

  struct TObserver {
    std::unique_ptr<TBmxAccessor> A;
    bool ByKey;
    int32_t Id = 0;  // the record it stands on, 0 for none
  };
  std::vector<TObserver> observers;
  for (bool byKey : {false, true, true}) {
    TObserver o{std::make_unique<TBmxAccessor>(reader.Handle, uint16_t(slot), "observer"), byKey};
    if (byKey) {
      ASSERT_EQ(o.A->SetAccess(IndexZgr, indexNo), 0);
    }
    ASSERT_EQ(o.A->First(), 0);
    o.Id = IntOf(*o.A, 1);
    observers.push_back(std::move(o));
  }
  const auto recordOf = [&](int32_t id) {
    for (std::size_t n = 0; n < model.size(); ++n)
      if (model[n].first == id) return int32_t(n + 1);
    return int32_t(0);
  };
  // The record after (or before) `recordNo` in an observer's order, 0 at
  // the end of the walk.
  const auto neighbour = [&](const TObserver& o, int32_t recordNo, bool forward) {
    const int32_t count = int32_t(model.size());
    if (!o.ByKey) {
      const int32_t n = recordNo + (forward ? 1 : -1);
      return n >= 1 && n <= count ? n : 0;
    }
    std::vector<std::pair<int32_t, int32_t>> order;
    for (int32_t n = 1; n <= count; ++n) order.emplace_back(model[std::size_t(n) - 1].second, n);
    std::sort(order.begin(), order.end());
    const auto here = std::find(order.begin(), order.end(), std::make_pair(model[std::size_t(recordNo) - 1].second, recordNo));
    if (forward) return here + 1 == order.end() ? 0 : (here + 1)->second;
    return here == order.begin() ? 0 : (here - 1)->second;
  };

  // More rounds by hand: TESS_SOAK_ROUNDS.
  const char* soak = std::getenv("TESS_SOAK_ROUNDS");
  const int rounds = soak ? std::max(std::atoi(soak), 1) : 120;
  for (int round = 0; round < rounds; ++round) {
    const int32_t count = int32_t(model.size());
    const int op = count < 5 ? 0 : int(random() % 3);
    int32_t deletedId = 0;
    if (op == 0) {
      append(int32_t(random() % 10));
    } else if (op == 1) {
      const int32_t n = int32_t(1 + random() % count);
      const int32_t k = int32_t(random() % 10);
      ASSERT_EQ(writer.GotoRecord(n), 0);
      ASSERT_EQ(writer.Edit(), 0);
      ASSERT_EQ(writer.SetAsStringA(2, std::to_string(k), false), 0);
      ASSERT_EQ(writer.Post(), 0);
      model[std::size_t(n) - 1].second = k;
    } else {
      const int32_t n = int32_t(1 + random() % count);
      ASSERT_EQ(writer.GotoRecord(n), 0);
      deletedId = model[std::size_t(n) - 1].first;
      ASSERT_EQ(writer.DeleteRecord(), 0);
      // The last record takes the deleted one's number.
      model[std::size_t(n) - 1] = model.back();
      model.pop_back();
    }
    ASSERT_EQ(writeSide.Flush(true), 0);
    refresh();
    ASSERT_EQ(readSide.GetRecordCount(), int32_t(model.size()));

    for (std::size_t i = 0; i < observers.size(); ++i) {
      TObserver& o = observers[i];
      TBmxAccessor& a = *o.A;
      SCOPED_TRACE("round " + std::to_string(round) + " observer " + std::to_string(i));
      if (o.Id != 0 && o.Id == deletedId) {
        EXPECT_TRUE(a.GetRecordDeleted());
        ASSERT_GE(a.First(), 0);
        o.Id = IntOf(a, 1);
        continue;
      }
      if (o.Id == 0) {
        if (a.First() >= 0) o.Id = IntOf(a, 1);
        continue;
      }
      EXPECT_FALSE(a.GetRecordDeleted());
      ASSERT_EQ(a.GetRecordNo(), recordOf(o.Id));
      ASSERT_GE(a.UpdateRecBuf(), 0);
      EXPECT_EQ(IntOf(a, 1), o.Id);
      EXPECT_EQ(IntOf(a, 2), model[std::size_t(a.GetRecordNo()) - 1].second);
      if (random() % 3 == 0) {
        const bool forward = random() % 2 == 0;
        const int32_t expected = neighbour(o, a.GetRecordNo(), forward);
        const int16_t moved = forward ? a.Next() : a.Prior();
        if (expected == 0) {
          EXPECT_EQ(moved, -19);
          a.First();
        } else {
          EXPECT_EQ(moved, 0);
          EXPECT_EQ(a.GetRecordNo(), expected);
        }
        o.Id = a.GetRecordNo() > 0 ? IntOf(a, 1) : 0;
      }
    }
  }
  // Both sessions read the same records in the end.
  EXPECT_EQ(testing::Rows(*reader, slot), testing::Rows(*writerSession, other));
}

// A walk along an index inside the reading session's lock reads keys ahead
// of the one it stands on. Between bursts of steps another session
// changes the table, and inside a burst the reading session changes keys
// itself: every step still reaches the record that follows in the model's
// key order, as a search from the root would.
TEST(AccessorsOfTwoSessions, AWalkUnderALockFollowsChangesAsSearchesFromTheRootDo) {
  TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  TDbSession reader(f.Manager), writerSession(f.Manager);
  ASSERT_EQ(reader.Open(f.Path("db")), 0);
  ASSERT_EQ(writerSession.Open(f.Path("db")), 0);
  ASSERT_EQ(reader->CreateTable(u"T", "", temNone, u"", 0, 100, {FieldSpec("Id", bctLongInt), FieldSpec("K", bctLongInt)},
                                nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t slot = reader->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(slot, 0);
  ASSERT_GE(reader.Table(slot)->AddIndex("ByK", "K", false, 100, nullptr), 0);
  const int16_t other = writerSession->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(other, 0);
  TBmxRelation& readSide = *reader->GetRelation(slot);
  TBmxRelation& writeSide = *writerSession->GetRelation(other);
  const uint8_t indexNo = uint8_t(readSide.GetIndexNo("ByK"));

  std::mt19937 random(20261213);
  std::vector<int32_t> keys;  // K by record number
  TBmxAccessor writer(writerSession.Handle, uint16_t(other), "writer");
  const auto append = [&](int32_t k) {
    ASSERT_EQ(writer.Append(), 0);
    ASSERT_EQ(writer.SetAsStringA(1, std::to_string(keys.size() + 1), false), 0);
    ASSERT_EQ(writer.SetAsStringA(2, std::to_string(k), false), 0);
    ASSERT_EQ(writer.Post(), 0);
    keys.push_back(k);
  };
  // Few distinct keys: most steps stay among equal values, ordered by
  // record number.
  for (int i = 0; i < 300; ++i) append(int32_t(random() % 40));
  ASSERT_EQ(writeSide.Flush(true), 0);

  TBmxAccessor walker(reader.Handle, uint16_t(slot), "walker");
  TBmxAccessor editor(reader.Handle, uint16_t(slot), "editor");
  ASSERT_EQ(walker.SetAccess(IndexZgr, indexNo), 0);
  // The record after `recordNo` in (K, record number) order, 0 at the end.
  const auto following = [&](int32_t recordNo) {
    int32_t best = 0;
    const auto before = [&](int32_t a, int32_t b) {
      return keys[std::size_t(a) - 1] != keys[std::size_t(b) - 1] ? keys[std::size_t(a) - 1] < keys[std::size_t(b) - 1]
                                                                   : a < b;
    };
    for (int32_t n = 1; n <= int32_t(keys.size()); ++n)
      if (before(recordNo, n) && (best == 0 || before(n, best))) best = n;
    return best;
  };
  const auto edit = [&](TBmxAccessor& a, int32_t n, int32_t k) {
    SCOPED_TRACE(a.GetTag() + " edits record " + std::to_string(n));
    ASSERT_EQ(a.GotoRecord(n), 0);
    ASSERT_EQ(a.Edit(), 0);
    ASSERT_EQ(a.SetAsStringA(2, std::to_string(k), false), 0);
    ASSERT_EQ(a.Post(), 0);
    keys[std::size_t(n) - 1] = k;
  };
  // A record other than the walker's, whose number no delete moves.
  const auto someOther = [&]() {
    int32_t n;
    do n = int32_t(1 + random() % keys.size());
    while (n == walker.GetRecordNo());
    return n;
  };

  const char* soak = std::getenv("TESS_SOAK_ROUNDS");
  const int rounds = soak ? std::max(std::atoi(soak), 1) : 60;
  int32_t steps = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_GE(readSide.WaitRead(), 0);
    if (walker.GetRecordNo() <= 0) {
      ASSERT_EQ(walker.First(), 0);
    }
    const int burst = int(1 + random() % 40);
    for (int step = 0; step < burst; ++step) {
      // The reading session's own change, under its lock, now and then
      // just ahead of the walk.
      if (random() % 4 == 0) {
        const int32_t ahead = following(walker.GetRecordNo());
        const int32_t n = ahead != 0 && random() % 2 == 0 ? ahead : someOther();
        edit(editor, n, int32_t(random() % 40));
      }
      const int32_t expected = following(walker.GetRecordNo());
      const int16_t moved = walker.Next();
      ++steps;
      if (expected == 0) {
        ASSERT_EQ(moved, -19);
        ASSERT_EQ(walker.First(), 0);
      } else {
        ASSERT_EQ(moved, 0);
        ASSERT_EQ(walker.GetRecordNo(), expected);
        EXPECT_EQ(IntOf(walker, 2), keys[std::size_t(expected) - 1]);
      }
    }
    readSide.EndRead();
    ASSERT_EQ(readSide.Flush(true), 0);
    // The write lock the session's own edits took is kept for a while
    // after them; time passing gives it back to the other session.
    reader.Table(slot)->CheckUnlock(platform::GetTickCount() + 1000);
    // The other session's change: a new key, a key moved, the last record
    // gone (no record changes its number).
    switch (random() % 3) {
      case 0: append(int32_t(random() % 40)); break;
      case 1: edit(writer, someOther(), int32_t(random() % 40)); break;
      default:
        if (walker.GetRecordNo() != int32_t(keys.size())) {
          ASSERT_EQ(writer.GotoRecord(int32_t(keys.size())), 0);
          ASSERT_EQ(writer.DeleteRecord(), 0);
          keys.pop_back();
        }
        break;
    }
    ASSERT_EQ(writeSide.Flush(true), 0);
    writerSession.Table(other)->CheckUnlock(platform::GetTickCount() + 1000);
  }
  EXPECT_GT(steps, rounds);
}

// A walk in record order reads records ahead under its lock. What the
// reading session itself changes, and what the other session changes once
// the lock was given back, reaches the walk as it reaches reads one by one:
// values changed just ahead of the walk, records appended and deleted.
TEST(AccessorsOfTwoSessions, AWalkInRecordOrderSeesEveryChangeMadeBetweenItsReads) {
  TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  TDbSession reader(f.Manager), writerSession(f.Manager);
  ASSERT_EQ(reader.Open(f.Path("db")), 0);
  ASSERT_EQ(writerSession.Open(f.Path("db")), 0);
  ASSERT_EQ(reader->CreateTable(u"T", "", temNone, u"", 0, 100, {FieldSpec("Id", bctLongInt), FieldSpec("V", bctLongInt)},
                                nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t slot = reader->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(slot, 0);
  const int16_t other = writerSession->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(other, 0);
  TBmxRelation& readSide = *reader->GetRelation(slot);
  TBmxRelation& writeSide = *writerSession->GetRelation(other);
  reader.Table(slot)->SetEarlyReleaseOdds(0);
  writerSession.Table(other)->SetEarlyReleaseOdds(0);

  std::mt19937 random(20261214);
  std::vector<int32_t> values;  // V by record number
  TBmxAccessor writer(writerSession.Handle, uint16_t(other), "writer");
  const auto append = [&](int32_t v) {
    ASSERT_EQ(writer.Append(), 0);
    ASSERT_EQ(writer.SetAsStringA(1, std::to_string(values.size() + 1), false), 0);
    ASSERT_EQ(writer.SetAsStringA(2, std::to_string(v), false), 0);
    ASSERT_EQ(writer.Post(), 0);
    values.push_back(v);
  };
  for (int i = 0; i < 400; ++i) append(int32_t(random() % 100000));
  ASSERT_EQ(writeSide.Flush(true), 0);
  writerSession.Table(other)->CheckUnlock(platform::GetTickCount() + 1000);

  TBmxAccessor walker(reader.Handle, uint16_t(slot), "walker");
  TBmxAccessor editor(reader.Handle, uint16_t(slot), "editor");
  ASSERT_EQ(walker.SetAccess(NummerZgr, -1), 0);
  const auto edit = [&](TBmxAccessor& a, int32_t n, int32_t v) {
    SCOPED_TRACE(a.GetTag() + " edits record " + std::to_string(n));
    ASSERT_EQ(a.GotoRecord(n), 0);
    ASSERT_EQ(a.Edit(), 0);
    ASSERT_EQ(a.SetAsStringA(2, std::to_string(v), false), 0);
    ASSERT_EQ(a.Post(), 0);
    values[std::size_t(n) - 1] = v;
  };
  // A record a few ahead of the walker, where the records read ahead are.
  const auto ahead = [&]() {
    const int32_t n = std::max(walker.GetRecordNo(), 0) + 1 + int32_t(random() % 6);
    return std::min(n, int32_t(values.size()));
  };

  const char* soak = std::getenv("TESS_SOAK_ROUNDS");
  const int rounds = soak ? std::max(std::atoi(soak), 1) : 80;
  int32_t steps = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Half the bursts under an outer lock, half taking the lock per read.
    // Taking the lock is where a session learns of the other's changes
    // (its record count among them).
    const bool outer = random() % 2 == 0;
    ASSERT_GE(readSide.WaitRead(), 0);
    if (!outer) readSide.EndRead();
    if (walker.GetRecordNo() <= 0) {
      ASSERT_EQ(walker.First(), 0);
    }
    const int burst = int(1 + random() % 60);
    for (int step = 0; step < burst; ++step) {
      if (random() % 5 == 0) {
        const int32_t n = ahead();
        if (n != walker.GetRecordNo()) edit(editor, n, int32_t(random() % 100000));
      }
      const int32_t expected = walker.GetRecordNo() + 1;
      const int16_t moved = walker.Next();
      ++steps;
      if (expected > int32_t(values.size())) {
        ASSERT_EQ(moved, -19);
        ASSERT_EQ(walker.First(), 0);
        EXPECT_EQ(IntOf(walker, 2), values[0]);
      } else {
        ASSERT_EQ(moved, 0);
        ASSERT_EQ(walker.GetRecordNo(), expected);
        EXPECT_EQ(IntOf(walker, 2), values[std::size_t(expected) - 1]);
      }
    }
    if (outer) readSide.EndRead();
    ASSERT_EQ(readSide.Flush(true), 0);
    reader.Table(slot)->CheckUnlock(platform::GetTickCount() + 1000);
    // The other session's change, most often just ahead of the walk.
    const int32_t at = walker.GetRecordNo();
    switch (random() % 4) {
      case 0: append(int32_t(random() % 100000)); break;
      case 1:
      case 2:
        for (int k = int(random() % 4); k >= 0; --k) {
          const int32_t n = ahead();
          if (n != at) edit(writer, n, int32_t(random() % 100000));
        }
        break;
      default: {
        // The last record, or one ahead whose place the last one takes.
        const int32_t last = int32_t(values.size());
        const int32_t n = random() % 2 == 0 ? ahead() : last;
        if (n == at || last == at || last < 2) break;
        ASSERT_EQ(writer.GotoRecord(n), 0);
        ASSERT_EQ(writer.DeleteRecord(), 0);
        values[std::size_t(n) - 1] = values.back();
        values.pop_back();
        break;
      }
    }
    ASSERT_EQ(writeSide.Flush(true), 0);
    writerSession.Table(other)->CheckUnlock(platform::GetTickCount() + 1000);
  }
  EXPECT_GT(steps, rounds);
}

// The records read ahead are handed out where they lie only inside an
// outer read, and only while nothing has changed them since: every other
// state answers none, and the walk reads record by record. A write lock
// kept beyond the outer read is what an early release gives back between
// two records: a run draws for all its records, and only a hit while
// another session waits keeps it back.
TEST(AccessorsOfTwoSessions, RecordsAheadAreHandedOutOnlyWhileTheyAreWhatIsStored) {
  TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  TDbSession reader(f.Manager), writerSession(f.Manager);
  ASSERT_EQ(reader.Open(f.Path("db")), 0);
  ASSERT_EQ(writerSession.Open(f.Path("db")), 0);
  ASSERT_EQ(reader->CreateTable(u"T", "", temNone, u"", 0, 100, {FieldSpec("Id", bctLongInt), FieldSpec("V", bctLongInt)},
                                nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t slot = reader->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(slot, 0);
  const int16_t other = writerSession->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(other, 0);
  TBmxRelation& table = *reader->GetRelation(slot);
  reader.Table(slot)->SetEarlyReleaseOdds(0);
  for (int32_t i = 1; i <= 200; ++i) ASSERT_EQ(AppendRow(*reader, slot, {std::to_string(i), std::to_string(i * 7)}), 0);
  ASSERT_EQ(table.Flush(true), 0);
  reader.Table(slot)->CheckUnlock(platform::GetTickCount() + 1000);

  std::vector<uint8_t> record(std::size_t(table.GetRecordSize()));
  TBmxVariant value;
  const auto vOf = [&](const uint8_t* bytes) {
    table.GetField(TConstRecordBuffer(bytes, record.size()), 2, value);
    return BmxVariantGetInt64(value);
  };
  // Reads records 1 and 2 (the second in order, which reads ahead) and
  // asks for what follows; the records handed out must hold what is
  // stored (V = 7 * number).
  int32_t served = 0;
  const auto walkFromOne = [&]() {
    served = 0;
    EXPECT_EQ(table.ReadRecord(1, TRecordBuffer(record)), 0);
    EXPECT_EQ(table.ReadRecord(2, TRecordBuffer(record)), 0);
    const uint8_t* ahead = table.RecordsAhead(3, served);
    if (!ahead) return;
    for (int32_t i = 0; i < served; ++i) EXPECT_EQ(vOf(ahead + std::size_t(i) * record.size()), 7 * (i + 3));
  };
  struct TCase {
    const char* State;
    std::function<void()> Enter, Leave;
    bool Served;
  };
  TBmxAccessor own(reader.Handle, uint16_t(slot), "own");
  TBmxAccessor writer(writerSession.Handle, uint16_t(other), "writer");
  const TCase cases[] = {
      {"no outer read", [] {}, [] {}, false},
      {"inside an outer read", [&] { ASSERT_GE(table.WaitRead(), 0); }, [&] { table.EndRead(); }, true},
      {"inside an outer write", [&] { ASSERT_GE(table.WaitWrite(), 0); ASSERT_GE(table.WaitRead(), 0); },
       [&] { table.EndRead(); table.EndWrite(); }, true},
      {"a write lock kept beyond the outer read",
       [&] { ASSERT_GE(table.WaitWrite(), 0); table.EndWrite(); ASSERT_GE(table.WaitRead(), 0); },
       [&] { table.EndRead(); }, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.State);
    c.Enter();
    walkFromOne();
    EXPECT_EQ(served > 0, c.Served);
    c.Leave();
    ASSERT_EQ(table.Flush(true), 0);
    reader.Table(slot)->CheckUnlock(platform::GetTickCount() + 1000);
  }
  // The write lock kept beyond the outer read, every draw a hit: alone,
  // the reader gets the run; with another session waiting it gets none,
  // and the next record it reads gives the write lock back.
  ASSERT_GE(table.WaitWrite(), 0);
  table.EndWrite();
  ASSERT_GE(table.WaitRead(), 0);
  reader.Table(slot)->SetEarlyReleaseOdds(1);
  for (const bool waiter : {false, true}) {
    SCOPED_TRACE(waiter);
    EXPECT_EQ(table.ReadRecord(1, TRecordBuffer(record)), 0);
    EXPECT_EQ(table.ReadRecord(2, TRecordBuffer(record)), 0);
    ASSERT_EQ(reader.Table(slot)->GetHeldLock(), tltWrite);
    if (waiter) {
      ASSERT_TRUE(writerSession.Table(other)->GetLockFile()->MarkWaiting());
    }
    int32_t run = 0;
    EXPECT_EQ(table.RecordsAhead(3, run) != nullptr, !waiter);
    EXPECT_EQ(run > 0, !waiter);
    EXPECT_EQ(table.ReadRecord(3, TRecordBuffer(record)), 0);
    EXPECT_EQ(vOf(record.data()), 21);
    EXPECT_EQ(reader.Table(slot)->GetHeldLock(), waiter ? tltRead : tltWrite);
  }
  writerSession.Table(other)->GetLockFile()->UnmarkWaiting();
  reader.Table(slot)->SetEarlyReleaseOdds(0);
  table.EndRead();
  ASSERT_EQ(table.Flush(true), 0);
  reader.Table(slot)->CheckUnlock(platform::GetTickCount() + 1000);
  // Inside one outer read: this session's own change of a record read
  // ahead ends what was read ahead.
  ASSERT_GE(table.WaitRead(), 0);
  walkFromOne();
  ASSERT_GT(served, 1);
  ASSERT_EQ(own.GotoRecord(4), 0);
  ASSERT_EQ(own.Edit(), 0);
  ASSERT_EQ(own.SetAsStringA(2, "-1", false), 0);
  ASSERT_EQ(own.Post(), 0);
  int32_t count = 0;
  EXPECT_EQ(table.RecordsAhead(3, count), nullptr);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(own.GotoRecord(4), 0);
  ASSERT_EQ(own.Edit(), 0);
  ASSERT_EQ(own.SetAsStringA(2, "28", false), 0);
  ASSERT_EQ(own.Post(), 0);
  table.EndRead();
  ASSERT_EQ(table.Flush(true), 0);
  reader.Table(slot)->CheckUnlock(platform::GetTickCount() + 1000);
  // Another session's change, once the lock was given back, reaches the
  // next walk.
  ASSERT_EQ(writer.GotoRecord(3), 0);
  ASSERT_EQ(writer.Edit(), 0);
  ASSERT_EQ(writer.SetAsStringA(2, "5", false), 0);
  ASSERT_EQ(writer.Post(), 0);
  ASSERT_EQ(writerSession->GetRelation(other)->Flush(true), 0);
  writerSession.Table(other)->CheckUnlock(platform::GetTickCount() + 1000);
  ASSERT_GE(table.WaitRead(), 0);
  ASSERT_EQ(table.ReadRecord(1, TRecordBuffer(record)), 0);
  ASSERT_EQ(table.ReadRecord(2, TRecordBuffer(record)), 0);
  const uint8_t* ahead = table.RecordsAhead(3, count);
  ASSERT_NE(ahead, nullptr);
  EXPECT_EQ(vOf(ahead), 5);
  table.EndRead();

  // Records read for an announced list lie in the list's order, not one
  // after the other: whatever is handed out from there must still be the
  // records asked for.
  ASSERT_GE(table.WaitRead(), 0);
  const int32_t list[] = {9, 40, 12, 41, 50, 51, 60, 61};
  table.ReadAheadRecords(list);
  ASSERT_EQ(table.ReadRecord(9, TRecordBuffer(record)), 0);
  EXPECT_EQ(vOf(record.data()), 63);
  for (int32_t from = 1; from <= 62; ++from) {
    count = 0;
    const uint8_t* bytes = table.RecordsAhead(from, count);
    for (int32_t i = 0; bytes && i < count; ++i) {
      const int32_t n = from + i;
      EXPECT_EQ(vOf(bytes + std::size_t(i) * record.size()), n == 3 ? 5 : 7 * n) << "from " << from << " + " << i;
    }
  }
  table.EndRead();
}

// A result walk announces the records it reads next (ReadAheadRecords), or
// a join has a run of records read that it then reads at random among
// (ReadAheadRun), or a set of records (ReadAheadSet), and the table may
// read them at once; a join also copies records it comes to next
// (CopyStoredRecords). What it then reads or copies
// must be what each read on its own would give: changes of its own session
// between the reads and changes of another session once the lock was given
// back in the middle of a list (values changed, records appended, a record
// deleted and the last moved into its place) are all seen, inside the run
// and past either end of it.
TEST(AccessorsOfTwoSessions, ReadsOfAnAnnouncedListSeeEveryChangeMadeBetweenThem) {
  TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  TDbSession reader(f.Manager), writerSession(f.Manager);
  ASSERT_EQ(reader.Open(f.Path("db")), 0);
  ASSERT_EQ(writerSession.Open(f.Path("db")), 0);
  ASSERT_EQ(reader->CreateTable(u"T", "", temNone, u"", 0, 100, {FieldSpec("Id", bctLongInt), FieldSpec("V", bctLongInt)},
                                nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t slot = reader->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(slot, 0);
  const int16_t other = writerSession->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(other, 0);
  TBmxRelation& readSide = *reader->GetRelation(slot);
  TBmxRelation& writeSide = *writerSession->GetRelation(other);
  reader.Table(slot)->SetEarlyReleaseOdds(0);
  writerSession.Table(other)->SetEarlyReleaseOdds(0);

  std::mt19937 random(20261215);
  std::vector<int32_t> values;  // V by record number
  TBmxAccessor writer(writerSession.Handle, uint16_t(other), "writer");
  const auto append = [&](int32_t v) {
    ASSERT_EQ(writer.Append(), 0);
    ASSERT_EQ(writer.SetAsStringA(1, std::to_string(values.size() + 1), false), 0);
    ASSERT_EQ(writer.SetAsStringA(2, std::to_string(v), false), 0);
    ASSERT_EQ(writer.Post(), 0);
    values.push_back(v);
  };
  for (int i = 0; i < 300; ++i) append(int32_t(random() % 100000));
  ASSERT_EQ(writeSide.Flush(true), 0);
  writerSession.Table(other)->CheckUnlock(platform::GetTickCount() + 1000);

  TBmxAccessor rows(reader.Handle, uint16_t(slot), "rows");
  TBmxAccessor editor(reader.Handle, uint16_t(slot), "editor");
  int32_t inPlace = 0;
  const auto edit = [&](TBmxAccessor& a, int32_t n, int32_t v) {
    SCOPED_TRACE(a.GetTag() + " edits record " + std::to_string(n));
    ASSERT_EQ(a.GotoRecord(n), 0);
    ASSERT_EQ(a.Edit(), 0);
    ASSERT_EQ(a.SetAsStringA(2, std::to_string(v), false), 0);
    ASSERT_EQ(a.Post(), 0);
    values[std::size_t(n) - 1] = v;
  };
  // Lists as result rows have them: runs of neighbours, scattered numbers,
  // repeats, now and then a number past the end.
  const auto makeList = [&]() {
    std::vector<int32_t> list;
    const int32_t count = int32_t(values.size());
    const int length = int(2 + random() % 70);
    while (int(list.size()) < length) {
      switch (random() % 5) {
        case 0: {
          const int32_t from = int32_t(1 + random() % uint32_t(count));
          for (int32_t n = from, k = int32_t(random() % 12); k >= 0 && n <= count; ++n, --k) list.push_back(n);
          break;
        }
        case 1:
          if (!list.empty()) list.push_back(list[random() % list.size()]);
          break;
        case 2:
          if (random() % 8 == 0) list.push_back(count + 1 + int32_t(random() % 3));
          break;
        default: list.push_back(int32_t(1 + random() % uint32_t(count))); break;
      }
    }
    return list;
  };
  const auto check = [&](int32_t n) {
    SCOPED_TRACE("record " + std::to_string(n));
    if (n > int32_t(values.size())) {
      EXPECT_LT(rows.GotoRecord(n), 0);
      return;
    }
    // Read again also when the accessor already stands there: the reads
    // of the table are what is checked, first where the table holds the
    // record (when it does), then copied into the accessor.
    ASSERT_EQ(rows.GotoRecord(n), 0);
    rows.InvalidateRecBuf();
    const uint8_t* bytes = rows.PeekRecordPtr();
    ASSERT_NE(bytes, nullptr);
    if (!rows.GetRecBufValid()) ++inPlace;
    int32_t v = 0;
    EXPECT_TRUE(readSide.GetInt32(TConstRecordBuffer(bytes, std::size_t(readSide.GetRecordSize())), 2, v));
    EXPECT_EQ(v, values[std::size_t(n) - 1]) << "in place";
    ASSERT_EQ(rows.UpdateRecBuf(), 0);
    EXPECT_EQ(IntOf(rows, 2), values[std::size_t(n) - 1]);
  };
  // A copy of the records from n on, up to the end.
  const auto checkCopy = [&](int32_t n) {
    SCOPED_TRACE("copy from record " + std::to_string(n));
    const auto size = std::size_t(readSide.GetRecordSize());
    const int32_t want = 1 + int32_t(random() % 5);
    std::vector<uint8_t> copy(size * std::size_t(want));
    const int32_t got = readSide.CopyStoredRecords(n, want, copy.data());
    EXPECT_EQ(got, std::clamp(int32_t(values.size()) - n + 1, 0, want));
    for (int32_t i = 0; i < got; ++i) {
      int32_t v = 0;
      EXPECT_TRUE(readSide.GetInt32(TConstRecordBuffer(copy.data() + std::size_t(i) * size, size), 2, v));
      EXPECT_EQ(v, values[std::size_t(n + i) - 1]) << "record " << n + i;
    }
  };

  const char* soak = std::getenv("TESS_SOAK_ROUNDS");
  const int rounds = soak ? std::max(std::atoi(soak), 1) : 80;
  int32_t reads = 0;
  int32_t runs = 0;
  int32_t sets = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<int32_t> list = makeList();
    // Half the lists under an outer lock, half taking the lock per read.
    const bool outer = random() % 2 == 0;
    if (outer) {
      ASSERT_GE(readSide.WaitRead(), 0);
    }
    const uint32_t kind = random() % 6;
    if (kind == 1) {
      // The list's records as a set, in file order, each once.
      std::vector<int32_t> set;
      for (const int32_t n : list)
        if (n <= int32_t(values.size())) set.push_back(n);
      std::sort(set.begin(), set.end());
      set.erase(std::unique(set.begin(), set.end()), set.end());
      const int32_t got = readSide.ReadAheadSet(set);
      EXPECT_TRUE(got == 0 || (set.size() >= 2 && got == int32_t(set.size()))) << got << " of " << set.size();
      sets += got > 0 ? 1 : 0;
    } else if (kind % 3 == 0) {
      // A run from anywhere, of a few records up to most of the table.
      const auto count = int32_t(values.size());
      const auto from = int32_t(1 + random() % uint32_t(count));
      const auto size = std::size_t(readSide.GetRecordSize());
      const std::size_t bytes = size * (1 + random() % 200) + random() % size;
      const int32_t held = std::min<int32_t>(count - from + 1, int32_t(bytes / size));
      // Only a hint: pages read again after the other session's change
      // leave nothing held.
      const int32_t got = readSide.ReadAheadRun(from, bytes);
      EXPECT_TRUE(got == 0 || (held >= 2 && got == held)) << got << " of " << held;
      runs += got > 0 ? 1 : 0;
    } else {
      readSide.ReadAheadRecords(list);
    }
    // Without an outer lock the other session changes the rest of the
    // list once, after this session gave its lock back.
    const std::size_t pause = outer ? list.size() : std::size_t(random() % list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i == pause) {
        ASSERT_EQ(readSide.Flush(true), 0);
        reader.Table(slot)->CheckUnlock(platform::GetTickCount() + 1000);
        switch (random() % 3) {
          case 0: append(int32_t(random() % 100000)); break;
          case 1:
            for (std::size_t k = i; k < list.size(); k += 1 + random() % 3)
              if (list[k] <= int32_t(values.size())) edit(writer, list[k], int32_t(random() % 100000));
            break;
          default: {
            // A record still to be read, whose place the last one takes.
            const int32_t n = list[i + random() % (list.size() - i)];
            if (n >= int32_t(values.size()) || values.size() < 2) break;
            ASSERT_EQ(writer.GotoRecord(n), 0);
            ASSERT_EQ(writer.DeleteRecord(), 0);
            values[std::size_t(n) - 1] = values.back();
            values.pop_back();
            break;
          }
        }
        ASSERT_EQ(writeSide.Flush(true), 0);
        writerSession.Table(other)->CheckUnlock(platform::GetTickCount() + 1000);
      }
      // This session's own change of a record still to be read.
      if (random() % 6 == 0) {
        const int32_t n = list[i + random() % (list.size() - i)];
        if (n <= int32_t(values.size())) edit(editor, n, int32_t(random() % 100000));
      }
      check(list[i]);
      if (random() % 4 == 0) checkCopy(list[i]);
      ++reads;
    }
    if (random() % 2 == 0) readSide.ReleaseReadAhead();
    if (outer) readSide.EndRead();
    ASSERT_EQ(readSide.Flush(true), 0);
    reader.Table(slot)->CheckUnlock(platform::GetTickCount() + 1000);
  }
  EXPECT_GT(reads, rounds);
  EXPECT_GT(runs, 0);
  EXPECT_GT(sets, 0);
  // Most reads of a list find the record where the table read it.
  EXPECT_GT(inPlace, reads / 4);
}

// A walk along an index range under a lock reads keys ahead and compares
// them with the upper bound as it reads them. A bound changed in the middle
// of the walk is the one the rest of the walk stops at, narrower or wider,
// or gone.
TEST(AccessorsOfTwoSessions, ARangeWalkStopsAtTheUpperBoundItHasAtEachStep) {
  TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  TDbSession session(f.Manager);
  ASSERT_EQ(session.Open(f.Path("db")), 0);
  ASSERT_EQ(session->CreateTable(u"T", "", temNone, u"", 0, 100, {FieldSpec("Id", bctLongInt), FieldSpec("K", bctLongInt)},
                                 nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t slot = session->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(slot, 0);
  TBmxRelation& table = *session->GetRelation(slot);
  // Two records of each key: K 0, 0, 1, 1, ...
  std::vector<std::pair<int32_t, int32_t>> order;  // (K, record number)
  {
    TBmxAccessor writer(session.Handle, uint16_t(slot), "writer");
    for (int32_t n = 1; n <= 600; ++n) {
      const int32_t k = (n - 1) / 2;
      ASSERT_EQ(writer.Append(), 0);
      ASSERT_EQ(writer.SetAsStringA(1, std::to_string(n), false), 0);
      ASSERT_EQ(writer.SetAsStringA(2, std::to_string(k), false), 0);
      ASSERT_EQ(writer.Post(), 0);
      order.emplace_back(k, n);
    }
  }
  ASSERT_GE(table.AddIndex("ByK", "K", false, 100, nullptr), 0);
  const uint8_t indexNo = uint8_t(table.GetIndexNo("ByK"));
  std::sort(order.begin(), order.end());

  struct TCase {
    int32_t Lower, Upper;
    int Steps;         // moves made before the bound changes
    int32_t NewUpper;  // -1: no upper bound from then on
  } cases[] = {
      {10, 200, 5, 12},    // narrower, below keys read ahead
      {10, 12, 3, 200},    // wider, past where the first walk stopped
      {10, 12, 5, 200},    // wider, standing on the last key of the range
      {10, 40, 3, -1},     // gone
      {0, 250, 100, 250},  // unchanged over many walks ahead
      {50, 280, 12, 57},   // narrower, after the walks ahead grew
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("range " + std::to_string(c.Lower) + ".." + std::to_string(c.Upper) + " then " +
                 std::to_string(c.NewUpper));
    TBmxAccessor walker(session.Handle, uint16_t(slot), "walker");
    ASSERT_EQ(walker.SetAccess(IndexZgr, indexNo), 0);
    walker.SetRange(indexNo, platform::AnsiToWide(std::to_string(c.Lower)),
                    platform::AnsiToWide(std::to_string(c.Upper)), u';');
    std::vector<int32_t> expected;
    for (const auto& [k, n] : order)
      if (k >= c.Lower && (c.NewUpper < 0 || k <= c.NewUpper)) expected.push_back(n);
    ASSERT_GT(expected.size(), std::size_t(c.Steps));
    ASSERT_GE(table.WaitRead(), 0);
    std::vector<int32_t> walked;
    for (int16_t r = walker.First(); r >= 0; r = walker.Next()) {
      walked.push_back(walker.GetRecordNo());
      if (int(walked.size()) == c.Steps + 1) {
        walker.ClearRange();
        walker.SetRange(indexNo, platform::AnsiToWide(std::to_string(c.Lower)),
                        c.NewUpper < 0 ? std::u16string() : platform::AnsiToWide(std::to_string(c.NewUpper)), u';');
      }
    }
    table.EndRead();
    EXPECT_EQ(walked, expected);
  }
}

// A range walk reads keys ahead in growing runs and places them against
// its upper bound: it ends exactly at the bound wherever that falls in a run
// (first, last, between or beyond every key; ties of a key split by the
// run's end), from either lower bound.
TEST(AccessorsOfTwoSessions, ARangeWalkEndsAtItsUpperBoundWhereverItFallsInTheKeysReadAhead) {
  TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  TDbSession session(f.Manager);
  ASSERT_EQ(session.Open(f.Path("db")), 0);
  ASSERT_EQ(session->CreateTable(u"T", "", temNone, u"", 0, 100, {FieldSpec("Id", bctLongInt), FieldSpec("K", bctLongInt)},
                                 nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t slot = session->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(slot, 0);
  TBmxRelation& table = *session->GetRelation(slot);
  // Three records of each key, appended out of key order.
  std::vector<std::pair<int32_t, int32_t>> order;  // (K, record number)
  {
    TBmxAccessor writer(session.Handle, uint16_t(slot), "writer");
    for (int32_t n = 1; n <= 900; ++n) {
      const int32_t k = (n * 7) % 300;
      ASSERT_EQ(writer.Append(), 0);
      ASSERT_EQ(writer.SetAsStringA(1, std::to_string(n), false), 0);
      ASSERT_EQ(writer.SetAsStringA(2, std::to_string(k), false), 0);
      ASSERT_EQ(writer.Post(), 0);
      order.emplace_back(k, n);
    }
  }
  ASSERT_GE(table.AddIndex("ByK", "K", false, 100, nullptr), 0);
  const uint8_t indexNo = uint8_t(table.GetIndexNo("ByK"));
  std::sort(order.begin(), order.end());
  std::vector<int32_t> uppers;
  for (int32_t u = 0; u <= 140; ++u) uppers.push_back(u);
  for (const int32_t u : {170, 211, 254, 298, 299, 300, 5000}) uppers.push_back(u);
  ASSERT_GE(table.WaitRead(), 0);
  for (const int32_t lower : {0, 5}) {
    for (const int32_t upper : uppers) {
      SCOPED_TRACE("range " + std::to_string(lower) + ".." + std::to_string(upper));
      TBmxAccessor walker(session.Handle, uint16_t(slot), "walker");
      ASSERT_EQ(walker.SetAccess(IndexZgr, indexNo), 0);
      walker.SetRange(indexNo, platform::AnsiToWide(std::to_string(lower)), platform::AnsiToWide(std::to_string(upper)),
                      u';');
      std::vector<int32_t> expected, walked;
      for (const auto& [k, n] : order)
        if (k >= lower && k <= upper) expected.push_back(n);
      for (int16_t r = walker.First(); r >= 0; r = walker.Next()) walked.push_back(walker.GetRecordNo());
      ASSERT_EQ(walked, expected);
    }
  }
  table.EndRead();
}

// A key lookup and the read of its record see the other session's last
// change whether the reading session holds a read of the table around
// them or not: without one the lookup takes a lock of its own, which
// learns of the change; inside one, the outer read learnt of it and the
// lookup takes no second lock. Either way the counts of locks come back to
// none. Changes: a key moved away and to another record, a record added
// with a key, one deleted (the last record taking its number), and the
// other column of a record found by its key.
TEST(AccessorsOfTwoSessions, AKeyLookupSeesTheOtherSessionsChangeWithOrWithoutAnOuterRead) {
  TDbFixture f;
  std::filesystem::create_directories(f.Path("db"));
  TDbSession reader(f.Manager), writerSession(f.Manager);
  ASSERT_EQ(reader.Open(f.Path("db")), 0);
  ASSERT_EQ(writerSession.Open(f.Path("db")), 0);
  ASSERT_EQ(reader->CreateTable(u"T", "", temNone, u"", 0, 100, {FieldSpec("Id", bctLongInt), FieldSpec("K", bctLongInt)},
                                nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t slot = reader->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(slot, 0);
  ASSERT_GE(reader.Table(slot)->AddIndex("ByK", "K", false, 100, nullptr), 0);
  const int16_t other = writerSession->OpenTable(u"T", u"", 15, true, false, false, false);
  ASSERT_GT(other, 0);
  TBmxRelation& readSide = *reader->GetRelation(slot);
  TBmxRelation& writeSide = *writerSession->GetRelation(other);
  const uint8_t indexNo = uint8_t(readSide.GetIndexNo("ByK"));
  // (Id, K) by record number; every key distinct at first.
  std::vector<std::pair<int32_t, int32_t>> model;
  TBmxAccessor writer(writerSession.Handle, uint16_t(other), "writer");
  for (int32_t n = 1; n <= 30; ++n) {
    ASSERT_EQ(writer.Append(), 0);
    ASSERT_EQ(writer.SetAsStringA(1, std::to_string(n), false), 0);
    ASSERT_EQ(writer.SetAsStringA(2, std::to_string(2 * n), false), 0);
    ASSERT_EQ(writer.Post(), 0);
    model.emplace_back(n, 2 * n);
  }
  ASSERT_EQ(writeSide.Flush(true), 0);
  const auto edit = [&](int32_t n, int32_t column, int32_t value) {
    ASSERT_EQ(writer.GotoRecord(n), 0);
    ASSERT_EQ(writer.Edit(), 0);
    ASSERT_EQ(writer.SetAsStringA(column, std::to_string(value), false), 0);
    ASSERT_EQ(writer.Post(), 0);
    (column == 1 ? model[std::size_t(n) - 1].first : model[std::size_t(n) - 1].second) = value;
  };
  const struct {
    const char* Name;
    std::function<void()> Change;
    int32_t Key;  // looked up after the change
  } cases[] = {
      {"key moved away", [&] { edit(5, 2, 11); }, 10},
      {"key moved to another record", [&] { edit(7, 2, 10); }, 10},
      {"record added with a key",
       [&] {
         ASSERT_EQ(writer.Append(), 0);
         ASSERT_EQ(writer.SetAsStringA(1, "31", false), 0);
         ASSERT_EQ(writer.SetAsStringA(2, "13", false), 0);
         ASSERT_EQ(writer.Post(), 0);
         model.emplace_back(31, 13);
       },
       13},
      {"record deleted",
       [&] {
         ASSERT_EQ(writer.GotoRecord(9), 0);
         ASSERT_EQ(writer.DeleteRecord(), 0);
         model[8] = model.back();
         model.pop_back();
       },
       18},
      {"other column of the found record", [&] { edit(9, 1, 900); }, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Change();
    ASSERT_EQ(writeSide.Flush(true), 0);
    std::vector<int32_t> expected;  // the Ids of the key's records
    for (const auto& [id, k] : model)
      if (k == c.Key) expected.push_back(id);
    for (const bool outer : {false, true}) {
      SCOPED_TRACE(outer ? "inside an outer read" : "alone");
      if (outer) ASSERT_GE(readSide.WaitRead(), 0);
      TBmxAccessor lookup(reader.Handle, uint16_t(slot), "lookup");
      ASSERT_EQ(lookup.SetAccess(IndexZgr, indexNo), 0);
      lookup.SetRange(indexNo, platform::AnsiToWide(std::to_string(c.Key)), platform::AnsiToWide(std::to_string(c.Key)),
                      u';');
      std::vector<int32_t> found;
      int16_t r = lookup.First();
      for (; r >= 0 && lookup.IsValidRecord(); r = lookup.Next()) found.push_back(IntOf(lookup, 1));
      if (outer) readSide.EndRead();
      EXPECT_EQ(r, -err::RecNotFound);
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, expected);
      EXPECT_EQ(readSide.CountReadLocks(), 0);
      EXPECT_EQ(readSide.CountWriteLocks(), 0);
    }
  }
}

}  // namespace
}  // namespace brenmox
