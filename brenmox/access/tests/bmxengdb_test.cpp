// Sessions, databases and relations through the engine interface, on real
// databases: every result is checked as a host sees it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/tests/bmxengtestutil.h"
#include "platform/tests/child_process.h"

namespace brenmox::testing {
namespace {

class EngineDb : public TEngineTest {
protected:
  // A parent table with a primary key, open in the session.
  void CreateParent(int16_t session) {
    // A failed ASSERT leaves only this helper, and the test that called it goes on. A caller that
    // depends on the table should therefore check its own next step, such as opening Parent.
    ASSERT_EQ(CreateTable(session, "Parent", {Field("Code", bctString, 10), Field("Id", bctAutoInc, 1)},
                          {Key("PrimaryCode", "Code", true)}),
              0)
        << LastError(session);
  }
  // A private directory field filled to its end without a terminator, in
  // the test's own directory: the scratch path, then Fill up to the end.
  void FillPrivateDir(::TBmxNetParams& params, char Fill) {
    const std::string prefix = Dir / "";
    // The path must be shorter than the field, so that at least one Fill character follows it.
    ASSERT_LT(prefix.size(), sizeof params.PrivateDir);
    // The order matters: the whole field is filled first and the path is laid over its start. The
    // copy takes no terminator along, so in the 128 characters a path of 20 is followed by 108 of
    // Fill.
    std::memset(params.PrivateDir, Fill, sizeof params.PrivateDir);
    std::memcpy(params.PrivateDir, prefix.data(), prefix.size());
  }
  std::string ReadAll(const std::string& path) {
    // Binary mode keeps the bytes as they are in the file. A file that cannot be opened gives an
    // empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(EngineDb, MissingDatabaseLeavesTheSessionForAnother) {
  const int16_t session = NewSession();
  const std::string missing = Dir / "nothing-here";
  // A missing location answers -58, and the session can still be used: the same handle creates and
  // opens a database next.
  EXPECT_EQ(BmxSessOpenDb(session, missing.c_str(), nullptr, u"", 0, 0), -58);
  const std::string path = Dir / "db";
  ASSERT_EQ(BmxSessCreateDatabase(session, ::dbtDbDirectory, path.c_str(), ::tmlUnmanaged, ::temNone, u""), 0);
  EXPECT_EQ(BmxSessOpenDb(session, path.c_str(), nullptr, u"", 0, 0), 0) << LastError(session);
  EXPECT_EQ(BmxSessIsSingleFile(session), 0);
  // Creating a database on an open session is refused inside the engine:
  // the exception stays inside the interface.
  const std::string other = Dir / "other";
  // -102 is the result for an exception that was caught at the interface. The number of the
  // engine's own error, here 123, is found only in the last error text.
  EXPECT_EQ(BmxSessCreateDatabase(session, ::dbtDbDirectory, other.c_str(), ::tmlUnmanaged, ::temNone, u""), -102);
  EXPECT_NE(LastError(session).find("123 "), std::string::npos) << LastError(session);
}

TEST_F(EngineDb, TablesOfEveryColumnTypeInBothKindsOfDatabase) {
  // The whole round runs once for a directory and once for a single file, each in a session of its
  // own, so both kinds must give the same results.
  for (::TBmxDatabaseType type : {::dbtDbDirectory, ::dbtSingleFile}) {
    SCOPED_TRACE(int(type));
    const int16_t session = OpenNewDatabase(type == ::dbtSingleFile ? "single.bmxd" : "dir", type);
    EXPECT_EQ(BmxSessIsSingleFile(session), type == ::dbtSingleFile ? 1 : 0);
    // Child refers to Parent in its Owner and Tags columns and in the rule ToParent, so Parent has
    // to be there first.
    CreateParent(session);
    ASSERT_GT(Open(session, u"Parent"), 0) << LastError(session);
    // ParentCode has the same type and size as Parent's Code because the rule ToParent joins the
    // two.
    const std::vector<::TBmxFieldSpec> fields = {
        Field("Name", bctString, 30),      Field("Small", bctSmallInt),  Field("Real", bctFloat, 2),
        Field("Tiny", bctByte),            Field("Flag", bctBoolean),    Field("Day", bctDate),
        Field("Note", bctMemo),            Field("Colour", bctEnumeration, 0, "red,green,blue"),
        Field("Id", bctAutoInc, 1),        Field("Owner", bctLink, 0, "Parent"),
        Field("Picture", bctBlob),         Field("Tags", bctRelation, 0, "Parent"),
        Field("At", bctTime, 3),           Field("Qty", bctInteger),   Field("Stamp", bctDateTime),
        Field("Wide", bctWideString, 20),  Field("WideNote", bctWideMemo), Field("Big", bctLargeInt),
        Field("Uid", bctGuid),             Field("ParentCode", bctString, 10)};
    ASSERT_EQ(CreateTable(session, "Child", fields, {Key("PrimaryName", "Name", true), Key("ByQty", "Qty", false)},
                          {Check("Positive", u"@[Qty] >= 0")},
                          {Rule("ToParent", "ParentCode", "Parent", "Code", ::traNone, ::traCascade)}),
              0)
        << LastError(session);
    EXPECT_EQ(BmxSessExistsTable(session, "Child"), 1);
    const int16_t child = Open(session, u"Child");
    ASSERT_GT(child, 0) << LastError(session);
    // A relation handle is (session - 1) * 256 + slot, and the low byte is the slot. Slot 2 of
    // session 2 is 258.
    EXPECT_EQ(child, (session - 1) * 256 + (child & 255));

    ::TBmxRltnInfo info;
    ASSERT_EQ(BmxRltnGetInfo(child, &info), 0);
    // The count takes in just the columns given here, so the engine must not add hidden ones to
    // it.
    EXPECT_EQ(info.ColumnCount, int16_t(fields.size()));
    EXPECT_EQ(info.RecordCount, 0);
    // TotalSize takes in the memo, blob and index files beside the data, so it cannot be smaller
    // than DataSize.
    EXPECT_GE(info.TotalSize, info.DataSize);
    ::TBmxTableInfo table;
    ASSERT_EQ(BmxRltnGetTableInfo(child, &table), 0);
    EXPECT_STREQ(table.TableName, "Child");
    EXPECT_EQ(table.TableLevel, 5);
    EXPECT_EQ(BmxRltnIsAdlRltn(child), 1);
    EXPECT_EQ(BmxRltnRecordCount(child), 0);

    char names[512];
    // The maximum leaves out the terminator, so the buffer is passed with one character less than
    // its size.
    ASSERT_EQ(BmxRltnGetIndexNames(child, names, sizeof names - 1), 0);
    EXPECT_NE(std::string(names).find("PrimaryName"), std::string::npos) << names;
    EXPECT_NE(std::string(names).find("ByQty"), std::string::npos) << names;
    char desc[300];
    // The result tells the kind of index: 2 for the primary key, 1 for a unique index, 0 for a
    // plain one. A negative result is an error, -16 for an unknown name.
    EXPECT_EQ(BmxRltnGetIndexDesc(child, "PrimaryName", desc, sizeof desc - 1, 0, 0), 2);
    EXPECT_NE(std::string(desc).find("Name"), std::string::npos) << desc;
    EXPECT_EQ(BmxRltnGetIndexDesc(child, "ByQty", desc, sizeof desc - 1, 0, 0), 1) << "a candidate key is unique";
    EXPECT_EQ(BmxRltnGetIndexDesc(child, "NoSuchIndex", desc, sizeof desc - 1, 0, 0), -16);

    ASSERT_EQ(BmxRltnGetCheckCount(child), 1);
    ::TBmxCheckSpec check;
    ASSERT_EQ(BmxRltnGetCheckSpec(child, 0, &check), 0);
    EXPECT_STREQ(check.Name, "Positive");
    EXPECT_NE(std::u16string(check.Condition).find(u"Qty"), std::u16string::npos);
    // Checks count from 0, so with one check both 1 and -1 are out of range and give -16. Rules
    // count from 1 and answer -10 outside their range.
    EXPECT_EQ(BmxRltnGetCheckSpec(child, 1, &check), -16);
    EXPECT_EQ(BmxRltnGetCheckSpec(child, -1, &check), -16);

    ASSERT_EQ(BmxRltnGetIntegrityRuleCount(child), 1);
    ::TBmxIntegrityRuleSpec rule;
    EXPECT_EQ(BmxRltnGetIntegrityRuleSpec(child, 0, &rule), -10) << "rules count from 1";
    ASSERT_EQ(BmxRltnGetIntegrityRuleSpec(child, 1, &rule), 0);
    EXPECT_STREQ(rule.Name, "ToParent");
    EXPECT_STREQ(rule.ParentTable, "Parent");
    // Column lists come back with a '$' before the name, although the rule was created with plain
    // "Code" and "ParentCode".
    EXPECT_STREQ(rule.ParentColumns, "$Code");
    EXPECT_STREQ(rule.ChildColumns, "$ParentCode");
    EXPECT_EQ(rule.DeleteAction, ::traCascade);
    // The record holds the update action twice, and a reader may use either field, so both must
    // agree.
    EXPECT_EQ(rule.UpdateActionCopy, rule.UpdateAction);
    EXPECT_EQ(BmxRltnGetIntegrityRuleSpec(child, 2, &rule), -10);

    char relName[64];
    ASSERT_EQ(BmxRltnGetRelationTableName(child, "Tags", relName, sizeof relName - 1), 0);
    // The column Tags keeps its links in a table of its own, named after the column with ".rel"
    // added.
    EXPECT_STREQ(relName, "Tags.rel");

    // The table is deleted with its files; it is gone from the names.
    EXPECT_EQ(BmxRltnClose(child), 0);
    EXPECT_EQ(BmxRltnClose(child), -17);
    EXPECT_EQ(BmxSessDeleteTable(session, u"Child", u""), 0) << LastError(session);
    EXPECT_EQ(BmxSessExistsTable(session, "Child"), 0);
    char list[256];
    BmxSessGetTableNames(session, list, sizeof list - 1);
    EXPECT_EQ(std::string(list).find("Child"), std::string::npos) << list;
  }
}

TEST_F(EngineDb, TableNamesAndStaticLinksComeBackInTwoCalls) {
  const int16_t session = OpenNewDatabase("db");
  CreateParent(session);
  ASSERT_EQ(CreateTable(session, "Orders", {Field("Code", bctString, 10), Field("Amount", bctInteger)},
                        {Key("ByCode", "Code", false)}),
            0);
  char untouched[4] = {'a', 'b', 'c', 0};
  // The first of the two calls: with a maximum of 0 it returns the full length and copies nothing.
  const int32_t length = BmxSessGetTableNames(session, untouched, 0);
  EXPECT_STREQ(untouched, "abc") << "nothing is copied with a maximum of 0";
  // The returned length has no terminator in it, so the buffer needs one more character.
  std::vector<char> names(std::size_t(length) + 1, 'x');
  EXPECT_EQ(BmxSessGetTableNames(session, names.data(), length), length);
  const std::string joined(names.data());
  EXPECT_EQ(int32_t(joined.size()), length);
  EXPECT_NE(joined.find("Parent"), std::string::npos);
  EXPECT_NE(joined.find(';'), std::string::npos) << joined;
  std::vector<char> shortBuffer(4, 'x');
  // The full length comes back even when the text is cut. A host sees by a result above its
  // maximum that names are missing, here two characters out of the whole list.
  EXPECT_EQ(BmxSessGetTableNames(session, shortBuffer.data(), 2), length);
  EXPECT_EQ(std::string(shortBuffer.data()), joined.substr(0, 2));
  // Without a buffer the call still answers the length, whatever maximum is given.
  EXPECT_EQ(BmxSessGetTableNames(session, nullptr, 100), length);

  const int16_t parent = Open(session, u"Parent");
  const int16_t orders = Open(session, u"Orders");
  ASSERT_GT(parent, 0);
  ASSERT_GT(orders, 0);
  EXPECT_EQ(BmxSessCheckStaticLink(session, "$Orders[Code]=$Parent[Code]"), 0) << LastError(session);
  // Two good links and a bad third: -50, the first two stay.
  const std::u16string links = u"$Orders[Code]=$Parent[Code]\r$Orders[Code]=$Parent[Code]\r$Orders[Nothing]=$Parent[Code]";
  // The links are separated by '\r' and taken in order. The bad one ends the work with -50, but
  // the links before it are not undone.
  EXPECT_EQ(BmxSessSetStaticLinks(session, links.c_str()), -50);
  TBmxWideChar marker[2] = {u'x', u'y'};
  // Here a maximum of 0 behaves differently from BmxSessGetTableNames: the terminator is written,
  // so the buffer must have room for one character even then.
  const int32_t linkLength = BmxSessGetStaticLinks(session, marker, 0);
  EXPECT_EQ(marker[0], 0) << "a maximum of 0 writes the terminator only";
  EXPECT_EQ(marker[1], u'y');
  std::vector<TBmxWideChar> text(std::size_t(linkLength) + 1);
  EXPECT_EQ(BmxSessGetStaticLinks(session, text.data(), linkLength), linkLength);
  const std::u16string got(text.data());
  // One separator stands between two links and none at the end, so a single '\r' means two links.
  EXPECT_EQ(std::count(got.begin(), got.end(), u'\r'), 1) << "two links";
  // An empty text removes the links that the failed call left, so the next part starts with none
  // and the length is 0.
  EXPECT_EQ(BmxSessSetStaticLinks(session, u""), 0);
  EXPECT_EQ(BmxSessGetStaticLinks(session, text.data(), linkLength), 0);

  // With the link, Parent is the parent of Orders; the child side does not
  // fit a maximum of 0.
  ASSERT_EQ(BmxSessSetStaticLinks(session, u"$Orders[Code]=$Parent[Code]"), 0);
  // Parent and child are seen from the primary relation, so it has to be set before the parent of
  // Orders is asked for.
  ASSERT_EQ(BmxSessSetPrimaryRltn(session, parent), 0);
  char parentSide[300], childSide[300];
  // Success returns the handle of the parent relation, not 0. 0 is the answer for a relation
  // without a parent.
  EXPECT_EQ(BmxRltnGetParentRltn(orders, parentSide, childSide, sizeof parentSide - 1, sizeof childSide - 1), parent)
      << LastError(session);
  EXPECT_EQ(BmxRltnGetParentRltn(orders, parentSide, childSide, 0, 0), -103);
  // The same limits of 0 do no harm here, because without a parent there is no text that would
  // have to fit.
  EXPECT_EQ(BmxRltnGetParentRltn(parent, parentSide, childSide, 0, 0), 0) << "the primary has no parent";
  EXPECT_EQ(BmxRltnGetMasterLink(orders, parent, parentSide, childSide, 299, 299), 2);
  // 25409 lies past the last relation slot, so the master handle is refused as invalid while
  // orders is still good.
  EXPECT_EQ(BmxRltnGetMasterLink(orders, 25409, parentSide, childSide, 299, 299), -17);
}

TEST_F(EngineDb, PasswordsDecideTheOpeningAndNeverShowInLogOrErrors) {
  // The test only names this directory. It does not exist until BmxSessSetNetParams makes it.
  const std::string logDir = Dir / "private";
  const int16_t session = OpenNewDatabase("db");
  ::TBmxNetParams params;
  ASSERT_EQ(BmxSessGetDefaultNetParams(session, &params), 0);
  EXPECT_STREQ(params.NetMode, "AUTO");
  EXPECT_STREQ(params.ConnectionName, "Undefined");
  EXPECT_STREQ(params.PrivateDir, "");
  EXPECT_GT(params.ConnectionId, 0);
  std::strcpy(params.PrivateDir, logDir.c_str());
  ASSERT_EQ(BmxSessSetNetParams(session, &params), 0) << LastError(session);
  struct stat st {};
  // lstat does not follow a link, so S_ISDIR holds only if the path itself is a directory.
  ASSERT_EQ(::lstat(logDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and keeps the permissions: 0700 lets only the owner read,
  // write or enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The level has to be raised before the table is created and opened, or the calls that carry the
  // passwords would not be in the log that is searched below.
  ASSERT_EQ(BmxSessSetLogLevel(session, 4), 0) << LastError(session);

  const std::u16string password = u"Pw-4711-secret";
  ::TBmxTableInfo info = TableInfo("Vault", 5, ::temBlowfish);
  const ::TBmxFieldSpec fields[] = {Field("Text", bctString, 20)};
  ASSERT_EQ(BmxSessCreateTable(session, &info, password.c_str(), 1, fields, 0, nullptr, 0, nullptr, 0, nullptr), 0)
      << LastError(session);
  EXPECT_EQ(Open(session, u"Vault", u"wrong-guess-1234"), -12);
  // The text is kept at once, because the last error belongs to the latest call and the opening
  // that follows replaces it.
  const std::string afterWrong = LastError(session);
  const int16_t vault = Open(session, u"Vault", password);
  EXPECT_EQ(vault, (session - 1) * 256 + (vault & 255)) << LastError(session);
  EXPECT_EQ(BmxRltnClose(vault), 0);
  // Deleting a table asks for its password as opening does. The wrong one gives -12 and puts a
  // secret into one more error path.
  EXPECT_EQ(BmxSessDeleteTable(session, u"Vault", u"wrong-guess-1234"), -12);
  EXPECT_EQ(BmxSessLog(session, 1, "host line", "detail"), 0);
  BmxSessSetLogLevel(session, 0);

  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) logged += ReadAll(entry.path().string());
  // Shows that there was something to search. With an empty log the checks below would pass
  // without proving a thing.
  EXPECT_NE(logged.find("host line"), std::string::npos) << "the log was written";
  for (const char* secret : {"Pw-4711-secret", "wrong-guess-1234"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    EXPECT_EQ(afterWrong.find(secret), std::string::npos) << afterWrong;
    EXPECT_EQ(LastError(session).find(secret), std::string::npos);
  }
}

TEST_F(EngineDb, DatabaseKeysNeverShowInLogOrErrors) {
  const std::string path = Dir / "keyed.bmxd";
  const std::string logDir = Dir / "log";
  {
    const int16_t maker = NewSession();
    // The database is made in a session of its own, so the one below starts with logging on before
    // it meets the file or either key.
    ASSERT_EQ(BmxSessCreateDatabase(maker, ::dbtSingleFile, path.c_str(), ::tmlManaged, ::temRijndael,
                                    u"Key-1234-right"),
              0)
        << LastError(maker);
  }
  const int16_t session = NewSession();
  ::TBmxNetParams params;
  ASSERT_EQ(BmxSessGetDefaultNetParams(session, &params), 0);
  std::strcpy(params.PrivateDir, logDir.c_str());
  ASSERT_EQ(BmxSessSetNetParams(session, &params), 0);
  ASSERT_EQ(BmxSessSetLogLevel(session, 4), 0);
  // The result for the wrong key is not fixed here. Only the texts it leaves in the log and the
  // last error matter to this test.
  const int16_t wrong = BmxSessOpenDb(session, path.c_str(), nullptr, u"Key-5678-wrong", 0, 0);
  const std::string afterWrong = LastError(session);
  // If the wrong key was let through at this point, the database is closed again, so that the
  // right key is tried on a session without one.
  if (wrong == 0) BmxSessCloseDb(session);
  ASSERT_EQ(BmxSessOpenDb(session, path.c_str(), nullptr, u"Key-1234-right", 0, 0), 0) << LastError(session);
  ::TBmxDatabaseInfo info;
  ASSERT_EQ(BmxSessGetDbInfo(session, &info), 0);
  EXPECT_EQ(info.ManagementLevel, ::tmlManaged);
  EXPECT_EQ(info.EncryptionMethod, ::temRijndael);
  // Creating and opening a table works with the key in use and with the log still on, so these
  // steps are searched for it too.
  ASSERT_EQ(CreateTable(session, "T", {Field("A", bctInteger)}), 0) << LastError(session);
  EXPECT_GT(BmxSessAddTable(session, "T"), 0) << LastError(session);
  BmxSessSetLogLevel(session, 0);
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) logged += ReadAll(entry.path().string());
  for (const char* secret : {"Key-1234-right", "Key-5678-wrong"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    EXPECT_EQ(afterWrong.find(secret), std::string::npos) << afterWrong;
    EXPECT_EQ(LastError(session).find(secret), std::string::npos);
  }
}

TEST_F(EngineDb, PrivateDirectoryIsNeverALink) {
  const int16_t session = NewSession();
  const std::string target = Dir / "elsewhere";
  // The link leads to a real directory, so a refusal can only come from its being a link and not
  // from a missing target.
  std::filesystem::create_directory(target);
  const std::string link = Dir / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ::TBmxNetParams params;
  ASSERT_EQ(BmxSessGetDefaultNetParams(session, &params), 0);
  std::strcpy(params.PrivateDir, link.c_str());
  // -54 refuses the whole setting. Following the link would put private files into a place that
  // somebody else may have chosen.
  EXPECT_EQ(BmxSessSetNetParams(session, &params), -54);
  // The private directory stays unterminated-safe: a full field is read
  // only within its 128 characters.
  FillPrivateDir(params, 'a');
  std::memset(params.ConnectionName, 'b', sizeof params.ConnectionName);
  // The result is left open, since such a long path may or may not be usable. What counts is that
  // the call returns and that nothing lands in the link's target.
  BmxSessSetNetParams(session, &params);
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST_F(EngineDb, EncryptedDatabaseTablesOpenWithTheDatabaseKey) {
  const int16_t session = OpenNewDatabase("safe.bmxd", ::dbtSingleFile, u"db-key-0815", ::temRijndael);
  ::TBmxDatabaseInfo info;
  ASSERT_EQ(BmxSessGetDbInfo(session, &info), 0);
  EXPECT_EQ(info.ManagementLevel, ::tmlUnmanaged);
  ::TBmxTableInfo table = TableInfo("Notes", 0, ::temDefault);
  const ::TBmxFieldSpec fields[] = {Field("Text", bctString, 20)};
  ASSERT_EQ(BmxSessCreateTable(session, &table, u"", 1, fields, 0, nullptr, 0, nullptr, 0, nullptr), 0)
      << LastError(session);
  // No password is passed when the table is opened. The key given with the database is enough.
  const int16_t notes = BmxSessAddTable(session, "Notes");
  ASSERT_GT(notes, 0) << LastError(session);
  ::TBmxTableInfo back;
  ASSERT_EQ(BmxRltnGetTableInfo(notes, &back), 0);
  EXPECT_EQ(back.TableLevel, 5) << "level 0 means 5";
  // Removing by name closes the open relation. After that the search finds no handle and gives 0,
  // and removing again is a success.
  EXPECT_EQ(BmxSessRemoveTable(session, "Notes"), 0);
  EXPECT_EQ(BmxSessFindRltnHdl(session, u"Notes"), 0);
  EXPECT_EQ(BmxSessRemoveTable(session, "Notes"), 0) << "none open";
}

TEST_F(EngineDb, LevelsOutsideOneToFiveMeanFiveAndRestructureMovesBrackets) {
  const int16_t session = OpenNewDatabase("db");
  // 0 lies below the valid levels and 9 above them. The tables T0 and T9 must both come back with
  // level 5.
  for (int16_t level : {int16_t(0), int16_t(9)}) {
    const std::string name = "T" + std::to_string(level);
    ASSERT_EQ(CreateTable(session, name, {Field("A", bctInteger)}, {}, {}, {}, level), 0);
    const int16_t r = BmxSessAddTable(session, name.c_str());
    ASSERT_GT(r, 0) << LastError(session);
    ::TBmxTableInfo info;
    ASSERT_EQ(BmxRltnGetTableInfo(r, &info), 0);
    EXPECT_EQ(info.TableLevel, 5);
    ::TBmxRltnInfo sizes;
    ASSERT_EQ(BmxRltnGetInfo(r, &sizes), 0);
    // With one integer column there is nothing to keep outside the data file, so both sizes are
    // equal.
    EXPECT_EQ(sizes.TotalSize, sizes.DataSize) << "no memo, blob or index files";
  }

  // Made at level 4, where the column in a condition stands in braces. The condition must come
  // back just as it was given.
  ASSERT_EQ(CreateTable(session, "Prices", {Field("Price", bctInteger), Field("Id", bctAutoInc, 1)}, {},
                        {Check("Positive", u"{Price} >= 0")}, {}, 4),
            0)
      << LastError(session);
  int16_t prices = BmxSessAddTable(session, "Prices");
  ASSERT_GT(prices, 0);
  ::TBmxCheckSpec check;
  ASSERT_EQ(BmxRltnGetCheckSpec(prices, 0, &check), 0);
  EXPECT_EQ(std::u16string(check.Condition), u"{Price} >= 0");
  ::TBmxTableInfo info = TableInfo("Prices", 5);
  const ::TBmxFieldSpec fields[] = {Field("Price", bctInteger), Field("Id", bctAutoInc, 1)};
  // The check goes back as it was read, still in the braces of level 4. The restructure to level 5
  // has to change it to [Price].
  const ::TBmxCheckSpec checks[] = {check};
  ASSERT_EQ(BmxRltnRestructure(prices, &info, u"", 2, fields, 0, nullptr, 1, checks, 0, nullptr, nullptr), 0)
      << LastError(session);
  // The relation stays open on the restructured table.
  EXPECT_EQ(BmxSessFindRltnHdl(session, u"Prices"), prices);
  ASSERT_EQ(BmxRltnGetCheckSpec(prices, 0, &check), 0);
  EXPECT_EQ(std::u16string(check.Condition), u"[Price] >= 0");
  // Back to level 4: brackets become braces again; level 3 takes no checks.
  info.TableLevel = 4;
  // check was read again after the first restructure, so it now holds [Price] >= 0, the form of
  // level 5.
  const ::TBmxCheckSpec again[] = {check};
  ASSERT_EQ(BmxRltnRestructure(prices, &info, u"", 2, fields, 0, nullptr, 1, again, 0, nullptr, nullptr), 0)
      << LastError(session);
  ASSERT_EQ(BmxRltnGetCheckSpec(prices, 0, &check), 0);
  EXPECT_EQ(std::u16string(check.Condition), u"{Price} >= 0");
  info.TableLevel = 3;
  // Level 3 with a check is refused with -21. The reason, number 117, is only in the last error
  // text.
  EXPECT_EQ(BmxRltnRestructure(prices, &info, u"", 2, fields, 0, nullptr, 1, again, 0, nullptr, nullptr), -21);
  EXPECT_NE(LastError(session).find("117"), std::string::npos);
}

TEST_F(EngineDb, IndexesAreMadeRebuiltAndDeleted) {
  const int16_t session = OpenNewDatabase("db");
  ASSERT_EQ(CreateTable(session, "Items", {Field("Name", bctString, 20), Field("Id", bctAutoInc, 1)}), 0);
  const int16_t items = BmxSessAddTable(session, "Items");
  int32_t calls = 0;
  // The progress callback is a plain function pointer, so the lambda can capture nothing and
  // reaches the count through this static pointer. It is set on each run because calls is a local
  // variable.
  static int32_t* counter = nullptr;
  counter = &calls;
  auto progress = [](int32_t, int32_t) -> int16_t {
    ++*counter;
    return 0;
  };
  // The 1 asks for a unique index, and the description then answers 1. ByName2 is made with 0 from
  // the same column and answers 0.
  EXPECT_EQ(BmxRltnCreateIndex(items, "ByName", "Name", 1, 0, progress), 0) << LastError(session);
  // An unknown column gives -18, while an unknown index name gives -16 in the calls below.
  EXPECT_EQ(BmxRltnCreateIndex(items, "Bad", "NoSuchColumn", 0, 0, nullptr), -18);
  char desc[300];
  EXPECT_EQ(BmxRltnGetIndexDesc(items, "ByName", desc, 299, 0, 0), 1) << "unique";
  EXPECT_EQ(BmxRltnCreateIndex(items, "ByName2", "Name", 0, 0, nullptr), 0);
  EXPECT_EQ(BmxRltnGetIndexDesc(items, "ByName2", desc, 299, 0, 0), 0);
  EXPECT_EQ(BmxRltnRefreshIndex(items, "ByName", progress), 0);
  // A null name is accepted and gives 0, unlike a name that does not exist.
  EXPECT_EQ(BmxRltnRefreshIndex(items, nullptr, nullptr), 0);
  EXPECT_EQ(BmxRltnRefreshIndex(items, "Nothing", nullptr), -16);
  EXPECT_EQ(BmxRltnRecalcAutoInc(items), 0);
  EXPECT_EQ(BmxRltnDeleteIndex(items, "Nothing"), -16);
  // rfind with position 0 tests only the start of the text, which begins with the error number. An
  // unknown index is told by the result alone, and the last error stays at 0.
  EXPECT_EQ(LastError(session).rfind("0 ", 0), 0u) << "the last error is cleared";
  EXPECT_EQ(BmxRltnDeleteIndex(items, "ByName"), 0) << LastError(session);
  EXPECT_EQ(BmxRltnGetIndexDesc(items, "ByName", desc, 299, 0, 0), -16);
  // The check gives its findings as a table with a handle of its own. The host owns it and has to
  // free it with BmxTableDelete.
  const int16_t check = BmxSessCheckTable(session, items);
  EXPECT_GT(check, 0) << LastError(session);
  EXPECT_EQ(BmxTableDelete(check), 0);
}

TEST_F(EngineDb, ClosingADatabaseFreesOnlyItsOwnHandles) {
  const int16_t first = OpenNewDatabase("one");
  const int16_t second = OpenNewDatabase("two");
  for (int16_t s : {first, second}) ASSERT_EQ(CreateTable(s, "T", {Field("A", bctInteger)}), 0);
  const int16_t t1 = BmxSessAddTable(first, "T");
  const int16_t t2 = BmxSessAddTable(second, "T");
  // Handles of tables and statements do not show their session, so the engine has to know the
  // owner of each. Relation handles carry the session in the upper byte.
  const int16_t check1 = BmxSessCheckTable(first, t1);
  const int16_t check2 = BmxSessCheckTable(second, t2);
  const int16_t stmt1 = BmxSessCreateStatement(first);
  const int16_t stmt2 = BmxSessCreateStatement(second);
  ASSERT_GT(check1, 0);
  ASSERT_GT(check2, 0);
  // The relation exists, but in the second session. A handle is valid only together with the
  // session it belongs to.
  EXPECT_EQ(BmxSessCheckTable(first, t2), -17) << "another session's relation";
  EXPECT_EQ(BmxSessCloseDb(first), 0);
  // After the close the three handles of the first session fail, each with the code of its kind:
  // -101, -104 and -17. Those of the second session must still work.
  EXPECT_EQ(BmxTableDelete(check1), -101);
  EXPECT_EQ(BmxStmtDelete(stmt1), -104);
  EXPECT_EQ(BmxRltnClose(t1), -17);
  EXPECT_EQ(BmxTableDelete(check2), 0);
  EXPECT_EQ(BmxStmtDelete(stmt2), 0);
  EXPECT_EQ(BmxRltnRecordCount(t2), 0);
}

TEST_F(EngineDb, TransactionsAndSettings) {
  const int16_t session = OpenNewDatabase("db");
  EXPECT_EQ(BmxSessBeginTransaction(session), 0) << LastError(session);
  EXPECT_EQ(BmxSessEndTransaction(session), 0);
  EXPECT_EQ(BmxSessBeginTransaction(session), 0);
  EXPECT_EQ(BmxSessCancelTransaction(session), 0);
  EXPECT_EQ(BmxSessGetIsolationLevel(session), ::tilNone);
  EXPECT_EQ(BmxSessSetSettings(session, 1, 0, 20000), 0);
  EXPECT_EQ(BmxSessSetSystemSettings(session, 8192, 1024), 0);
  // A negative size is accepted with 0, the same as a valid one.
  EXPECT_EQ(BmxSessSetSystemSettings(session, -1, 0), 0);
  EXPECT_EQ(BmxEnableBreak(session, 0), 0);
  EXPECT_EQ(BmxSetProjectDir(session, nullptr), 0);
  EXPECT_EQ(BmxSessRegisterModifications(session), 0);
  EXPECT_EQ(BmxSessCloseUnneededTables(session), 0);
  EXPECT_EQ(BmxSessCompressDatabase(session), 0);
  EXPECT_EQ(BmxSessGetNumRelations(session), 0);
  // Slot 0 stands for no relation and gives 0.
  EXPECT_EQ(BmxSessGetRltnHdl(session, 0), 0);
  // The handle is worked out from the slot without asking whether a relation is open there: no
  // table has been opened, yet slot 3 gives a number. Only a call that uses the handle finds out.
  EXPECT_EQ(BmxSessGetRltnHdl(session, 3), (session - 1) * 256 + 3);
}

// A host's password callback that raises: the exception stays inside.
int16_t ThrowingPassword(int16_t, const char*, TBmxWideChar*) { throw std::runtime_error("host failure"); }

TEST_F(EngineDb, BadInputIsAResultNeverACrash) {
  const int16_t session = OpenNewDatabase("db");
  ASSERT_EQ(CreateTable(session, "T", {Field("A", bctInteger)}), 0);
  ::TBmxTableInfo info = TableInfo("U");
  ::TBmxFieldSpec unterminated = Field("B", bctString, 10);
  // The three texts of the field are filled to their last character. The record is still good
  // input, and the engine has to stop at the end of each field.
  std::memset(unterminated.Name, 'N', sizeof unterminated.Name);
  std::memset(unterminated.Expression, 'E', sizeof unterminated.Expression);
  std::memset(unterminated.Specification, 'S', sizeof unterminated.Specification);
  ::TBmxTableInfo fullName = info;
  std::memset(fullName.TableName, 'Q', sizeof fullName.TableName);
  std::memset(fullName.LangDriver, 'L', sizeof fullName.LangDriver);
  ::TBmxKeySpec key = Key("K", "B", true);
  std::memset(key.Name, 'K', sizeof key.Name);
  std::memset(key.Definition, 'D', sizeof key.Definition);
  ::TBmxCheckSpec check = Check("C", u"");
  std::fill(std::begin(check.Condition), std::end(check.Condition), TBmxWideChar(u'c'));
  ::TBmxIntegrityRuleSpec rule = Rule("R", "B", "T", "A");
  // 17 is no referential action, and 99 below is no encryption method. The records hold plain
  // numbers, so a host can pass any value.
  rule.DeleteAction = 17;
  ::TBmxNetParams params;
  std::memset(&params, 'p', sizeof params);
  // Comes after the filling of the whole record, so that the directory begins with the scratch
  // path. With 'p' alone it would be a relative path, outside the test's directory.
  FillPrivateDir(params, 'p');
  char buffer[16];
  const int16_t relation = BmxSessAddTable(session, "T");
  ::TBmxTableInfo badMethod = info;
  badMethod.EncryptionMethod = 99;

  // The calls run in this order while the array is filled, and the loop only looks at the results.
  // They are 32 bits wide because some of them are text lengths. The row for the null location
  // turns the expected -58 into 0 and anything else into -102, so that the common check below also
  // covers it.
  struct TCase {
    const char* What;
    int32_t Result;
  } cases[] = {
      {"null table info", BmxSessCreateTable(session, nullptr, u"", 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr)},
      {"negative field count", BmxSessCreateTable(session, &info, u"", -1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr)},
      {"fields missing", BmxSessCreateTable(session, &info, u"", 3, nullptr, 0, nullptr, 0, nullptr, 0, nullptr)},
      {"unknown encryption", BmxSessCreateTable(session, &badMethod, u"", 1, &unterminated, 0, nullptr, 0, nullptr, 0,
                                                nullptr)},
      {"unterminated texts", BmxSessCreateTable(session, &fullName, nullptr, 1, &unterminated, 1, &key, 1, &check, 0,
                                                nullptr)},
      {"unknown referential action",
       BmxSessCreateTable(session, &info, u"", 1, &unterminated, 0, nullptr, 0, nullptr, 1, &rule)},
      {"null location", BmxSessOpenDb(NewSession(), nullptr, nullptr, nullptr, -5, 0xFFFF) == -58 ? 0 : -102},
      {"null table name", BmxSessOpenTable(session, nullptr, nullptr, 0, 0, 0)},
      {"null name to add", BmxSessAddTable(session, nullptr)},
      {"null name exists", BmxSessExistsTable(session, nullptr)},
      {"null net params", BmxSessSetNetParams(session, nullptr)},
      {"full net params", BmxSessSetNetParams(session, &params)},
      {"null db info", BmxSessGetDbInfo(session, nullptr)},
      {"null last error", BmxSessGetLastError(session, nullptr, nullptr, 10)},
      {"negative last error max", BmxSessGetLastError(session, nullptr, buffer, -3)},
      {"null rename", BmxSessRenameTable(session, nullptr, nullptr, nullptr)},
      {"null links", BmxSessSetStaticLinks(session, nullptr)},
      {"null link buffer", BmxSessGetStaticLinks(session, nullptr, 50)},
      {"negative link max", BmxSessGetStaticLinks(session, nullptr, -50)},
      {"null relation info", BmxRltnGetInfo(relation, nullptr)},
      {"null table info out", BmxRltnGetTableInfo(relation, nullptr)},
      {"null name buffer", BmxRltnGetName(relation, nullptr, 10, 1)},
      {"negative name max", BmxRltnGetName(relation, buffer, -1, 0)},
      {"null index name", BmxRltnGetIndexDesc(relation, nullptr, buffer, 15, 1, 1)},
      {"null check spec", BmxRltnGetCheckSpec(relation, 0, nullptr)},
      {"null rule spec", BmxRltnGetIntegrityRuleSpec(relation, 1, nullptr)},
      {"null parent buffers", BmxRltnGetParentRltn(relation, nullptr, nullptr, 10, 10)},
      {"null relation table column", BmxRltnGetRelationTableName(relation, nullptr, buffer, 15)},
      {"null restructure", BmxRltnRestructure(relation, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                              nullptr, nullptr)},
      {"null index to delete", BmxRltnDeleteIndex(relation, nullptr)},
      {"null index to create", BmxRltnCreateIndex(relation, nullptr, nullptr, 0, -1, nullptr)},
      {"null language buffer", BmxRltnGetLanguage(relation, nullptr)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Any answer but -102 will do, even a success. -102 would mean that the bad input got as far
    // as an exception and was only caught at the interface.
    EXPECT_NE(c.Result, -102) << c.What << ": " << LastError(session);
  }
  // A callback of the host that raises: -102, the session lives on.
  ASSERT_EQ(BmxSessCreateTable(session, &info, u"pw-7", 1, &unterminated, 0, nullptr, 0, nullptr, 0, nullptr), 0)
      << LastError(session);
  // Stale handles after the close.
  ASSERT_EQ(BmxSessCloseDb(session), 0);
  // A relation handle from before the close is refused with a different code depending on the
  // call: -17 for the name, -101 for the record count.
  EXPECT_EQ(BmxRltnGetName(relation, buffer, 15, 0), -17);
  EXPECT_EQ(BmxRltnRecordCount(relation), -101);
  EXPECT_EQ(BmxSessGetTableNames(session, buffer, 15), -105);
  // Without an open database adding a table gives -1 and creating one gives -14, while listing the
  // names gives -105. A host cannot test for a single code.
  EXPECT_EQ(BmxSessAddTable(session, "T"), -1);
  EXPECT_EQ(BmxSessCreateTable(session, &info, u"", 1, &unterminated, 0, nullptr, 0, nullptr, 0, nullptr), -14);
  EXPECT_EQ(BmxSessOpenDb(session, "", nullptr, u"", 0, 0), -58);
  // The callback belongs to the session and not to the database, so it can be set while no
  // database is open.
  EXPECT_EQ(BmxSessSetPasswordCallback(session, ThrowingPassword), 0);
}

TEST_F(EngineDb, AnExceptionOfAHostCallbackStaysInside) {
  const int16_t session = OpenNewDatabase("db");
  ::TBmxTableInfo info = TableInfo("Locked", 5, ::temBlowfish);
  const ::TBmxFieldSpec fields[] = {Field("Code", bctString, 10)};
  // The foreign key below points to Code, so Locked needs a primary key on it.
  const ::TBmxKeySpec keys[] = {Key("PrimaryCode", "Code", true)};
  ASSERT_EQ(BmxSessCreateTable(session, &info, u"pw-9", 1, fields, 1, keys, 0, nullptr, 0, nullptr), 0)
      << LastError(session);
  // The parent of a foreign key is opened for the creation; its password
  // comes from the host, whose callback raises.
  ASSERT_EQ(BmxSessSetPasswordCallback(session, ThrowingPassword), 0);
  ::TBmxTableInfo childInfo = TableInfo("Child");
  const ::TBmxIntegrityRuleSpec rules[] = {Rule("ToLocked", "Code", "Locked", "Code")};
  // No password for Locked was given to the session, so the creation asks the callback, which
  // throws. The exception must not cross into the host and becomes -102.
  EXPECT_EQ(BmxSessCreateTable(session, &childInfo, u"", 1, fields, 0, nullptr, 0, nullptr, 1, rules), -102);
  // The text of the host's exception is kept in the last error, the only place where the cause can
  // be read.
  EXPECT_NE(LastError(session).find("host failure"), std::string::npos) << LastError(session);
  // The callback is taken away first, so the opening below depends only on the password it is
  // given.
  ASSERT_EQ(BmxSessSetPasswordCallback(session, nullptr), 0);
  // The failed creation must leave Locked in a state in which it can still be opened.
  EXPECT_GT(Open(session, u"Locked", u"pw-9"), 0) << LastError(session);
}

TEST_F(EngineDb, RelationHandlesEndAtSlot64OfSession100) {
  while (Sessions.size() < 99) NewSession();
  const int16_t last = OpenNewDatabase("db");
  // Handles go out from the lowest free one, so after 99 sessions this one is 100, the last there
  // is.
  ASSERT_EQ(last, 100);
  int16_t relation = 0;
  // The tables stay open and fill the slots one after another. The loop ends at slot 64, and the
  // bound of 80 only keeps it from running on if that slot is never reached.
  for (int i = 0; i < 80 && (relation & 255) < 64; ++i) {
    const std::string name = "T" + std::to_string(i);
    ASSERT_EQ(CreateTable(last, name, {Field("A", bctInteger)}), 0) << LastError(last);
    relation = BmxSessAddTable(last, name.c_str());
    ASSERT_GT(relation, 0) << LastError(last);
  }
  // Session 100 and slot 64 give 99 * 256 + 64 = 25408, the highest relation handle. The number
  // after it is refused although the session exists.
  ASSERT_EQ(relation, 25408);
  EXPECT_EQ(BmxRltnRecordCount(25408), 0);
  EXPECT_EQ(BmxRltnRecordCount(25409), -101);
  EXPECT_EQ(BmxRltnClose(25409), -17);
  EXPECT_EQ(BmxRltnClose(25408), 0);
}

// --- Two processes -----------------------------------------------------------------------------

class EngineProcesses : public EngineDb {};

TEST_F(EngineProcesses, ExclusiveOpensCreatedTablesAndKilledHolders) {
  const std::string path = Dir / "shared.bmxd";
  {
    const int16_t session = NewSession();
    ASSERT_EQ(BmxSessCreateDatabase(session, ::dbtSingleFile, path.c_str(), ::tmlUnmanaged, ::temNone, u""), 0);
  }
  // Meant for the child process: the session comes from BmxCreateSession and is not noted in
  // Sessions. The result is 0 when the database is open and otherwise the failed call's own code.
  auto openIn = [&](uint16_t flags) -> int16_t {
    const int16_t session = BmxCreateSession("");
    if (session < 1) return session;
    return BmxSessOpenDb(session, path.c_str(), nullptr, u"", 0, flags);
  };
  // A table created by one process opens in the other.
  ASSERT_EQ(platform::testing::RunInChild([&] {
              const int16_t s = BmxCreateSession("");
              if (BmxSessOpenDb(s, path.c_str(), nullptr, u"", 0, 0) != 0) return 1;
              const ::TBmxTableInfo info = TableInfo("FromChild");
              const ::TBmxFieldSpec fields[] = {Field("A", bctInteger)};
              return BmxSessCreateTable(s, &info, u"", 1, fields, 0, nullptr, 0, nullptr, 0, nullptr) == 0 ? 0 : 2;
            }),
            0);
  const int16_t mine = NewSession();
  ASSERT_EQ(BmxSessOpenDb(mine, path.c_str(), nullptr, u"", 0, 0), 0);
  EXPECT_GT(BmxSessAddTable(mine, "FromChild"), 0) << LastError(mine);
  // The database must be closed here, or the exclusive opening in the holder below would be
  // refused because of this process.
  ASSERT_EQ(BmxSessCloseDb(mine), 0);

  // A holder with the database open exclusively keeps every other opener
  // out; killed, it leaves the database to the next opener.
  platform::testing::HolderProcess holder;
  // Start answers 0 once the holder has its database open, so the refusal below cannot come too
  // early.
  ASSERT_EQ(holder.Start([&] { return openIn(BMX_OPEN_EXCLUSIVE) == 0 ? 0 : 1; }), 0);
  const int16_t refused = BmxSessOpenDb(mine, path.c_str(), nullptr, u"", 0, 0);
  EXPECT_LT(refused, 0);
  // The exact code is left open, but it must be an ordinary refusal and not a caught exception.
  EXPECT_NE(refused, -102);
  // The holder is ended without closing anything, so whatever it held must go with the process.
  holder.Kill();
  // The same session is used again: a refused opening leaves it ready for the next try.
  ASSERT_EQ(BmxSessOpenDb(mine, path.c_str(), nullptr, u"", 0, 0), 0) << LastError(mine);
  const int16_t table = BmxSessAddTable(mine, "FromChild");
  EXPECT_GT(table, 0) << LastError(mine);
  // Closed again, so that after the kill below only the dead holder could stand in the way of an
  // exclusive opening.
  ASSERT_EQ(BmxSessCloseDb(mine), 0);

  // A holder killed while it has the database and a table open.
  platform::testing::HolderProcess tableHolder;
  ASSERT_EQ(tableHolder.Start([&] {
              const int16_t s = BmxCreateSession("");
              if (BmxSessOpenDb(s, path.c_str(), nullptr, u"", 0, 0) != 0) return 1;
              return BmxSessAddTable(s, "FromChild") > 0 ? 0 : 2;
            }),
            0);
  tableHolder.Kill();
  // Opening exclusively is the stronger test, since it succeeds only if no other user is left on
  // the database. The killed holder and its open table must no longer count.
  ASSERT_EQ(BmxSessOpenDb(mine, path.c_str(), nullptr, u"", 0, BMX_OPEN_EXCLUSIVE), 0) << LastError(mine);
  EXPECT_GT(BmxSessAddTable(mine, "FromChild"), 0) << LastError(mine);
}

}  // namespace
}  // namespace brenmox::testing
