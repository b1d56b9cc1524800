// The tables without the expression language: a program that links this
// layer alone has no coder or solver registered. Tables still open, take
// and give records; what needs an expression answers an error and leaves
// the files as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxvaluetypes.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxevalhost.h"
#include "brenmox/tables/bmxspecs.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::AppendRow;
using testing::FieldSpec;
using testing::Rows;
using testing::TDbFixture;
using testing::TDbSession;

// No language for the life of the object, whatever was registered before.
class TNoLanguage {
public:
  TNoLanguage() : Before(GetBmxLanguageFactory()) { SetBmxLanguageFactory({}); }
  ~TNoLanguage() { SetBmxLanguageFactory(Before); }

private:
  TBmxLanguageFactory Before;
};

TEST(TablesWithoutLanguage, ExpressionsAnswerAnErrorAndRecordsStillWork) {
  TDbFixture f;
  TNoLanguage none;
  TDbSession s(f.Manager);
  const std::vector<TBmxFieldSpec> columns = {FieldSpec("Customer", bctString, 20), FieldSpec("Amount", bctLongInt)};
  ASSERT_EQ(s->CreateDatabase(0, platform::AnsiToWide(f.Path("db")), 1, temNone, u""), 0);
  ASSERT_EQ(s.Open(f.Path("db")), 0);
  EXPECT_EQ(s->GetServices()->GetCoder(), nullptr);
  EXPECT_EQ(s->GetServices()->GetSolver(), nullptr);
  ASSERT_EQ(s->CreateTable(u"Orders", "", temNone, u"", 0, 10, columns, nullptr, nullptr, nullptr, rfmNone, nullptr),
            0);
  const int16_t slot = s->AddTable(u"Orders", u"", 15, false);
  ASSERT_GT(slot, 0);
  ASSERT_EQ(AppendRow(*s, slot, {"Ann", "1"}), 0);
  ASSERT_EQ(AppendRow(*s, slot, {"Bob", "2"}), 0);

  // Index definitions need the coder.
  EXPECT_EQ(s.Table(slot)->CreateIndex("ByCustomer", "Customer", false, 10, nullptr), -BmxErrCannotCompile);
  EXPECT_FALSE(std::filesystem::exists(f.Path("db/Orders!ByCustomer.ind")));
  EXPECT_EQ(s->GetRelation(slot)->FindIndex("Customer"), -BmxErrCannotCompile);
  TBmxBookmarkList marks(4);
  EXPECT_EQ(s->GetRelation(slot)->SortBookmarks("Customer", marks), -BmxErrCannotCompile);

  // Choosing an order for a condition needs the solver: the accessor keeps
  // its own and walks every record.
  TBmxAccessor accessor(s.Handle, uint16_t(slot), "Test_NoLanguage");
  const TBmxAccessType order = accessor.GetAccessType();
  accessor.SetBestAccess("Amount > 1");
  EXPECT_EQ(accessor.GetAccessType(), order);
  EXPECT_EQ(accessor.GetRecordCount(), 2);

  // The session is still found for evaluation, and no kind names a class.
  EXPECT_NE(GetBmxEvalSession(s.Handle), nullptr);
  EXPECT_EQ(GetTypeName(1000), "<Unknown type>");
  EXPECT_EQ(Rows(*s, slot), (std::vector<std::vector<std::string>>{{"Ann", "1"}, {"Bob", "2"}}));
}

}  // namespace
}  // namespace brenmox
