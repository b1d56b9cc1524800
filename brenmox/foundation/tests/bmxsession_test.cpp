/*
 * Checks the session list through fake sessions that write their ids into a journal. Handles are
 * one-based places in the list: the lowest free one is given out first, and the list takes at most
 * 100 sessions. Deleting a session, or destroying the list, calls Uninitialize and then frees the
 * session, which leaves one id in each of the journal's two vectors. The last test goes through
 * the process-wide functions, which share a single list until it is freed explicitly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "brenmox/foundation/bmxsession.h"
#include "brenmox/foundation/mrvutils.h"

namespace brenmox {
namespace {

// Records what the list does to its sessions.
struct Journal {
  std::vector<int> Uninitialized;
  std::vector<int> Destroyed;
};

class FakeSession : public TBmxSession {
public:
  FakeSession(Journal& journal, int id, bool open = true) : Log(journal), Id(id), Open(open) {}
  ~FakeSession() override { Log.Destroyed.push_back(Id); }
  bool GetIsOpen() override { return Open; }
  int16_t Initialize(int16_t) override { return 0; }
  void Uninitialize() override {
    Log.Uninitialized.push_back(Id);
    Open = false;
  }

private:
  // A reference, because the destructor still writes to it: the journal must outlive the list that
  // owns the session.
  Journal& Log;
  int Id;
  bool Open;
};

int32_t Add(TSessionList& list, Journal& journal, int id, bool open = true) {
  // AddSession takes the pointer by reference and empties it on success only, so it needs a named
  // variable of the base type.
  std::unique_ptr<TBmxSession> session = std::make_unique<FakeSession>(journal, id, open);
  return list.AddSession(session);
}

TEST(SessionList, ReusesTheLowestFreeHandle) {
  Journal journal;
  TSessionList list;
  struct Step {
    int DeleteHandle;  // 0: add
    int32_t ExpectedHandle;
  };
  // After handles 1 to 3, deleting 2 makes the next add return 2. With 1 and 3 both free, adds
  // return 1, then 3, then 4.
  const Step steps[] = {{0, 1}, {0, 2}, {0, 3}, {2, 0}, {0, 2}, {1, 0}, {3, 0}, {0, 1}, {0, 3}, {0, 4}};
  int id = 0;
  for (const Step& s : steps) {
    if (s.DeleteHandle != 0) {
      list.DeleteSession(s.DeleteHandle);
      EXPECT_FALSE(list.ExistsSessionHdl(s.DeleteHandle));
    } else {
      EXPECT_EQ(Add(list, journal, ++id), s.ExpectedHandle);
    }
  }
  EXPECT_EQ(list.GetCount(), 4);
}

TEST(SessionList, RefusesThe101stSessionAndLeavesItWithTheCaller) {
  Journal journal;
  TSessionList list;
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(Add(list, journal, i), i);
  std::unique_ptr<TBmxSession> extra = std::make_unique<FakeSession>(journal, 101);
  EXPECT_EQ(list.AddSession(extra), -1);
  EXPECT_NE(extra, nullptr);
  list.DeleteSession(57);
  EXPECT_EQ(list.AddSession(extra), 57);
  EXPECT_EQ(extra, nullptr);
  EXPECT_EQ(list.GetCount(), 100);
}

TEST(SessionList, DeletingUninitializesFreesAndKeepsTheEntry) {
  Journal journal;
  TSessionList list;
  Add(list, journal, 1);
  Add(list, journal, 2);
  list.DeleteSession(1);
  EXPECT_EQ(journal.Uninitialized, std::vector<int>{1});
  EXPECT_EQ(journal.Destroyed, std::vector<int>{1});
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.GetSession(1), nullptr);
  list.DeleteSession(1);  // nothing registered there any more
  EXPECT_EQ(journal.Uninitialized.size(), 1u);
}

TEST(SessionList, AnswersWhichHandlesExistAndAreValid) {
  Journal journal;
  TSessionList list;
  Add(list, journal, 1, true);
  Add(list, journal, 2, false);  // registered, database closed
  // Handle 3 lies one past the two entries; 2 exists although its database is closed, which is
  // what separates existing from valid.
  const std::pair<int32_t, bool> exists[] = {{0, false}, {-3, false}, {101, false}, {1, true}, {2, true}, {3, false}};
  for (auto [handle, expected] : exists) EXPECT_EQ(list.ExistsSessionHdl(handle), expected) << handle;
  EXPECT_TRUE(list.ValidSessionHdl(1));
  EXPECT_FALSE(list.ValidSessionHdl(2));
  EXPECT_FALSE(list.ValidSessionHdl(0));
  // A handle outside the entries throws, whereas an entry emptied by DeleteSession yields a null
  // pointer.
  EXPECT_THROW(list.GetSession(3), EListError);
  EXPECT_THROW(list.GetSession(0), EListError);
  EXPECT_NE(list.GetSession(2), nullptr);
}

TEST(SessionList, DestructionUninitializesEverySessionInOrderBeforeFreeing) {
  Journal journal;
  {
    TSessionList list;
    Add(list, journal, 1);
    Add(list, journal, 2);
    Add(list, journal, 3);
    list.DeleteSession(2);
    // Assigned in place, so the sessions' references stay good and the record of deleting 2 is
    // dropped.
    journal = Journal{};
  }
  EXPECT_EQ(journal.Uninitialized, (std::vector<int>{1, 3}));
  EXPECT_EQ(journal.Destroyed, (std::vector<int>{1, 3}));
}

TEST(SessionList, ProcessWideListIsMadeOnFirstUseAndFreedExplicitly) {
  Journal journal;
  std::unique_ptr<TBmxSession> session = std::make_unique<FakeSession>(journal, 7);
  const int32_t handle = SessionList().AddSession(session);
  EXPECT_TRUE(ExistsSessionHdl(handle));
  EXPECT_TRUE(IsValidSessionHdl(handle));
  EXPECT_NE(GetSession(handle), nullptr);
  // The list outlives this test but the journal does not, so the session must go here.
  FreeSessionList();
  EXPECT_EQ(journal.Uninitialized, std::vector<int>{7});
  EXPECT_FALSE(ExistsSessionHdl(handle));
  FreeSessionList();
}

}  // namespace
}  // namespace brenmox
