// The expression language on real tables: the language's own coder and
// solver, made when the database opens, read the columns and link chains
// of engine tables through the local session's accessors.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/tables/bmxevaladapter.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::AppendRow;
using testing::FieldSpec;
using testing::Rows;
using testing::TDbSession;

// The shop of the language's own tests, as engine tables: Countries,
// Customers linked to them, Orders linked to Customers.
class RealTables : public ::testing::Test {
protected:
  // The static initialiser registers the language once per process, although gtest builds a new
  // fixture for each test. It has to run before SetUp opens the database, because the coder and
  // solver are made at that moment.
  RealTables() {
    static const bool registered = [] {
      bmxcoresolver::RegisterBmxLanguage();
      return true;
    }();
    (void)registered;
  }
  void SetUp() override {
    std::filesystem::create_directories(ScratchDir / "db");
    ASSERT_EQ(S.Open(ScratchDir / "db"), 0);
    ASSERT_NE(S->GetServices()->GetCoder(), nullptr);
    // An ASSERT returns only from the lambda, so after a failed CreateTable SetUp still goes on to
    // the next step.
    auto create = [&](const char16_t* name, const std::vector<TBmxFieldSpec>& columns) {
      ASSERT_EQ(S->CreateTable(name, "", temNone, u"", 0, 100, columns, nullptr, nullptr, nullptr, rfmNone, nullptr),
                0)
          << S->GetServices()->GetLastErrorMsg();
    };
    // Tables are created in link order: Customers names Countries as its link target, and Orders
    // names Customers.
    create(u"Countries", {FieldSpec("Name", bctString, 20), FieldSpec("Id", bctRecordId, 1)});
    create(u"Customers", {FieldSpec("Name", bctString, 20), FieldSpec("Id", bctRecordId, 1),
                          FieldSpec("City", bctString, 20), FieldSpec("Country", bctLink, 0, "Countries")});
    create(u"Orders", {FieldSpec("Amount", bctFloat, 2), FieldSpec("Customer", bctLink, 0, "Customers"),
                       FieldSpec("Name", bctString, 20), FieldSpec("Qty", bctLongInt)});
    Countries = S->OpenTable(u"Countries", u"", 15, true, false, false, false);
    Customers = S->OpenTable(u"Customers", u"", 15, true, false, false, false);
    Orders = S->OpenTable(u"Orders", u"", 15, true, false, false, false);
    ASSERT_GT(Orders, 0);
    ASSERT_EQ(AppendRow(*S, Countries, {"Germany"}), 0);
    ASSERT_EQ(AppendRow(*S, Countries, {"France"}), 0);
    // A link is written as the target's record number, so "1" ties Adams to Germany and "2" ties
    // Baker to France. Clark's empty text leaves the link unset.
    ASSERT_EQ(AppendRow(*S, Customers, {"Adams", "", "Berlin", "1"}), 0);
    ASSERT_EQ(AppendRow(*S, Customers, {"Baker", "", "Paris", "2"}), 0);
    ASSERT_EQ(AppendRow(*S, Customers, {"Clark", "", "Rome", ""}), 0);
    ASSERT_EQ(AppendRow(*S, Orders, {"10.5", "1", "Pen", "3"}), 0);
    ASSERT_EQ(AppendRow(*S, Orders, {"20.25", "2", "Ink", "7"}), 0);
    // No customer has record number 99, so chains from this order are expected to give an empty
    // text.
    ASSERT_EQ(AppendRow(*S, Orders, {"5", "99", "Cap", "1"}), 0);
    // Expressions read current records, so each slot's accessor is put on its first record before
    // a test starts.
    for (int16_t slot : {Countries, Customers, Orders}) S->GetAccessor(slot)->First();
  }

  bmxcoresolver::TBmxCoreCoder& Coder() {
    return *static_cast<bmxcoresolver::TBmxCoreCoder*>(S->GetServices()->GetCoder());
  }
  bmxcoresolver::TBmxCoreSolver& Solver() {
    return *static_cast<bmxcoresolver::TBmxCoreSolver*>(S->GetServices()->GetSolver());
  }
  std::string Compile(std::u16string_view text) {
    std::string code;
    TBmxRltnIdxSet used;
    // Compiled against the Orders slot, so a bare Name means the order's column although Customers
    // and Countries have one too.
    EXPECT_EQ(Coder().Transform(0, uint16_t(Orders), code, used, text), 0)
        << platform::WideToAnsi(text) << ": " << S->GetServices()->GetLastErrorMsg();
    return code;
  }
  TBmxVariant Value(std::u16string_view text) {
    const std::string code = Compile(text);
    TBmxVariant value;
    int32_t position = 1;
    uint16_t highest = 0;
    EXPECT_LE(Solver().CalcExpression(0, code, position, 3, value, highest), 0) << platform::WideToAnsi(text);
    // Nothing may stay behind in the solver's values, since the same solver serves the next
    // expression.
    EXPECT_EQ(Solver().Values.GetCount(), 0);
    return value;
  }

  // Members are destroyed in reverse order: the session closes first, then the page manager it
  // points to goes, and the scratch directory object last.
  platform::testing::ScratchDir ScratchDir;
  TBmxPageManager Manager;
  TDbSession S{Manager};
  int16_t Countries = 0, Customers = 0, Orders = 0;
};

TEST_F(RealTables, ExpressionsReadTheCurrentRecordsAndTheirLinks) {
  ASSERT_NE(GetBmxEvalSession(S.Handle), nullptr);
  EXPECT_EQ(GetBmxEvalSession(S.Handle)->GetSlots(), &*S);
  struct TCase {
    std::u16string Text;
    std::vector<std::u16string> Expected;  // on each order in turn
  };
  // "Customers.City" is the column of the customers' current record; the
  // chains through link columns follow the order's own links.
  const std::vector<TCase> cases = {
      {u"Qty * 2 + 1", {u"7", u"15", u"3"}},
      {u"Amount * 2 - Qty", {u"18", u"33.5", u"9"}},
      {u"Name + 'x'", {u"Penx", u"Inkx", u"Capx"}},
      {u"Qty div 2 + Qty mod 2", {u"2", u"4", u"1"}},
      {u"Customers.City + '/' + Name", {u"Berlin/Pen", u"Berlin/Ink", u"Berlin/Cap"}},
      {u"Orders.Customer.City", {u"Berlin", u"Paris", u""}},
      {u"Orders.Customer.Country.Name", {u"Germany", u"France", u""}},
  };
  // One round for each order, so every Expected list needs three entries. In the second round Qty
  // is 7, and Qty div 2 + Qty mod 2 gives 3 + 1 = 4.
  for (std::size_t round = 0; round < 3; ++round) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(platform::WideToAnsi(c.Text));
      const TBmxVariant v = Value(c.Text);
      std::u16string text = v.Text;
      // Results that aren't strings are compared by their text form, so 20.25 * 2 - 7 has to read
      // "33.5".
      if (v.Kind != bvkString) text = platform::AnsiToWide(BmxVariantGetAsString(v));
      EXPECT_EQ(text, c.Expected[round]);
    }
    // The chains leave the linked tables' accessors where they stood.
    EXPECT_EQ(S->GetAccessor(Customers)->GetRecordNo(), 1);
    // The second order's chain reads customer 2 and country 2, yet both accessors must still be on
    // record 1; "Customers.City" relies on that to stay Berlin in every round.
    EXPECT_EQ(S->GetAccessor(Countries)->GetRecordNo(), 1);
    S->GetAccessor(Orders)->Next();
  }
}

}  // namespace
}  // namespace brenmox
