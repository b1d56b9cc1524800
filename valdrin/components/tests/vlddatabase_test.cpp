// The session layer and the database component: session lookup and
// naming, the engine handle, temporary databases of a session, opening
// with a wrong password (answered by a handler and by the dialog), the
// repair offer, and maintenance through a copy that only replaces the file
// when it succeeded.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "platform/db/stringlist.h"
#include "platform/tests/scratch_dir.h"
#include "platform/ui.h"
#include "valdrin/components/tests/vldcomponenttest.h"
#include "valdrin/components/vlddlgwait.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldpassworddialog.h"
#include "valdrin/storage/vldbaseengine.h"

namespace valdrin {
namespace {

using namespace testing;
using platform::testing::ScratchDir;

// Tests sessions and the database component against real files in a scratch directory, with a
// scripted user interface in place of dialogs. The fixture Components starts the component library
// for each test, MakeDatabase writes a file with three people per table, and NewDatabase gives a
// closed component on that file. Maintenance tests first register the cursor copier, whose
// settings make a copy fail or skip a table. Errors are checked through CodeOf and MessageOf,
// which turn an exception into a number or a text.
std::string ReadAll(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening for both reading and writing keeps the other bytes; with the output flag alone the
// stream would empty the file.
void PatchByte(const std::string& Path, std::streamoff Offset, char Value) {
  std::fstream f(Path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(Offset);
  f.write(&Value, 1);
}

// An empty result means that nothing was raised, so tests compare with "" for success. It catches
// each std::exception, while CodeOf lets through what is not an EVldException.
std::string MessageOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class Components : public ::testing::Test {
protected:
  void SetUp() override {
    StartVldComponents();
    // The service is installed as a plain pointer to a member of the fixture, so TearDown has to
    // take it out before the fixture is gone.
    platform::SetUiService(&Ui);
    File = Dir / "people.vdb";
  }
  void TearDown() override {
    // The registered copier holds a pointer to this fixture and would outlive it otherwise.
    SetVldTableCopier(nullptr);
    platform::SetUiService(nullptr);
    StopVldComponents();
  }

  // A database file with a table of people, made through a component.
  void MakeDatabase(const std::string& Password = "", std::vector<std::string> Tables = {"People"}) {
    // The component lives only in this function, so the file is closed by the time a test opens
    // it. Inside the loop the cursor of each table is closed before the next table is made.
    TVldDatabase db(nullptr);
    db.SetDatabaseName("Maker");
    db.SetDatabaseFileName(File);
    db.SetPassword(Password);
    db.CreateDatabase();
    db.Open();
    for (const std::string& table : Tables) {
      CreatePeople(*db.GetHandle(), table);
      TRows rows(*db.GetHandle(), table);
      for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(rows.Insert({id, table + std::to_string(id), "photo"}), 0);
    }
  }

  void UseCursorCopier() {
    // The lambda looks up the member Copier at each call, so a test can assign a new TCursorCopier
    // without registering again.
    SetVldTableCopier([this](TVldTableCopyJob& Job) { Copier(Job); });
  }

  std::unique_ptr<TVldDatabase> NewDatabase(const std::string& Name = "DB") {
    auto db = std::make_unique<TVldDatabase>(nullptr);
    db->SetDatabaseName(Name);
    db->SetDatabaseFileName(File);
    return db;
  }

  ScratchDir Dir;
  std::string File;
  platform::ScriptedUiService Ui;
  TCursorCopier Copier;
};

// --- sessions ----------------------------------------------------------------------------------------

TEST_F(Components, SessionLookupByName) {
  TVldSession* def = DefaultSession();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->GetSessionName(), "Default");
  EXPECT_TRUE(def->IsDefault());
  // Giving a session a name is enough for the lookup to find it; it is never opened in this test.
  TVldSession other(nullptr);
  other.SetSessionName("Reports");
  struct Case {
    const char* Name;
    TVldSession* Found;
    int32_t Code;
  };
  // An empty name means the default session and case does not matter. For an unknown name
  // FindSession returns null while GetSessionByName raises.
  const Case cases[] = {
      {"", def, 0},
      {"Default", def, 0},
      {"REPORTS", &other, 0},
      {"reports", &other, 0},
      {"Nowhere", nullptr, 20002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Sessions().FindSession(c.Name), c.Found);
    // Stays null when the call raises, which is what the last case expects in Found.
    TVldSession* got = nullptr;
    const std::string message = MessageOf([&] { got = Sessions().GetSessionByName(c.Name); });
    EXPECT_EQ(got, c.Found);
    if (c.Code) {
      EXPECT_EQ(CodeOf([&] { Sessions().GetSessionByName(c.Name); }), c.Code);
      EXPECT_NE(message.find("Invalid session name 'Nowhere'"), std::string::npos) << message;
    }
  }
  platform::TStringList names;
  Sessions().GetSessionNames(names);
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(names[0], "Default");
  EXPECT_EQ(names[1], "Reports");
  // The comparison ignores case, but the message repeats the name as it was just given. The
  // refused session is destroyed while the exception leaves the lambda.
  EXPECT_NE(MessageOf([&] {
              TVldSession twin(nullptr);
              twin.SetSessionName("reports");
            }).find("Duplicate session name 'reports'"),
            std::string::npos);
}

TEST_F(Components, SecondSessionStartsTheDefaultAndStoppingTheDefaultStopsTheEngine) {
  TVldSession* def = DefaultSession();
  TVldSession other(nullptr);
  other.SetSessionName("Other");
  // Naming a session does not start the engine, so its handle is refused until one is opened.
  EXPECT_EQ(CodeOf([] { GetEngineHandle(); }), 20007);
  other.Open();
  EXPECT_TRUE(def->GetActive());
  EXPECT_NE(GetEngineHandle(), nullptr);
  other.MakeCurrent();
  EXPECT_EQ(Sessions().GetCurrentSession(), &other);
  // Only the default session is closed here, and the handle is gone although the other session was
  // never closed.
  def->Close();
  EXPECT_EQ(CodeOf([] { GetEngineHandle(); }), 20007);
  def->Open();
  EXPECT_NE(GetEngineHandle(), nullptr);
  TVldSession nameless(nullptr);
  EXPECT_EQ(MessageOf([&] { nameless.Open(); }), "Session name missing");
  // The other session still counts as active after the default was closed and opened again, so its
  // name stays fixed.
  EXPECT_EQ(MessageOf([&] { other.SetSessionName("Renamed"); }), "Cannot perform this operation on an active session");
}

TEST_F(Components, AutoSessionNameFollowsTheComponentNameAndRenamesTheForm) {
  platform::TComponent form(nullptr);
  form.SetName("Form1");
  // The form owns the components made with it as owner and frees them, so the test keeps plain
  // pointers.
  auto* session = new TVldSession(&form);
  session->SetName("S1");
  auto* db = new TVldDatabase(&form);
  db->SetName("Database1");
  // Builds the session name from the component name and a number, S1 and 1, and passes it on to
  // the database already on the form.
  session->SetAutoSessionName(true);
  EXPECT_EQ(session->GetSessionName(), "S1_1");
  EXPECT_EQ(db->GetSessionName(), "S1_1") << "the databases of the form follow";
  // Renaming the component replaces the first part and keeps the number, and the database follows
  // again.
  session->SetName("Main");
  EXPECT_EQ(session->GetSessionName(), "Main_1");
  EXPECT_EQ(db->GetSessionName(), "Main_1");
  EXPECT_EQ(db->GetSession(), session);
  EXPECT_EQ(MessageOf([&] { session->SetSessionName("Other"); }),
            "Cannot modify SessionName while AutoSessionName is enabled");
  // A database put on the form later joins the session.
  auto* later = new TVldDatabase(&form);
  EXPECT_EQ(later->GetSession(), session);
  EXPECT_EQ(later->GetSessionName(), "Main_1");
  // A second form takes the next free number.
  platform::TComponent form2(nullptr);
  auto* second = new TVldSession(&form2);
  second->SetName("S1");
  second->SetAutoSessionName(true);
  // The first session is called Main_1 by now, so "S1_1" itself is free, yet the number 1 still
  // counts as taken under another prefix.
  EXPECT_EQ(second->GetSessionName(), "S1_2");
}

TEST_F(Components, OneSessionWithAutoSessionNamePerForm) {
  platform::TComponent form(nullptr);
  auto* first = new TVldSession(&form);
  first->SetName("S1");
  auto* second = new TVldSession(&form);
  second->SetName("S2");
  // The rule is checked from both sides: here the option is refused because two sessions exist,
  // and below a second session is refused because the option is on.
  EXPECT_EQ(MessageOf([&] { first->SetAutoSessionName(true); }),
            "Cannot enable AutoSessionName property with more than one session on a form or data-module");
  // Deleting a component takes it off its owner, which leaves the form with one session.
  delete second;
  first->SetAutoSessionName(true);
  // The constructor raises, so the language releases the memory and there is no object left to
  // delete.
  EXPECT_EQ(MessageOf([&] { new TVldSession(&form); }),
            "Cannot add a session to the form or data-module while session 'S1' has AutoSessionName enabled");
  EXPECT_EQ(form.ComponentCount(), 1) << "the refused session never joined the form";
}

TEST_F(Components, OpenDatabaseOfAnUnknownNameMakesATemporarySilentOne) {
  MakeDatabase();
  TVldSession* def = DefaultSession();
  // Without this the session could hold on to the temporary database after its last reference, and
  // the checks on its removal would not fit.
  def->KeepConnections = false;
  TVldDatabase* temp = def->OpenDatabase("MEMORY");
  ASSERT_NE(temp, nullptr);
  EXPECT_TRUE(temp->GetTemporary());
  EXPECT_TRUE(temp->SilentMode);
  EXPECT_TRUE(temp->GetConnected());
  EXPECT_EQ(temp->GetRefCount(), 1);
  // A second request in another case gets the same object and raises the count to 2, so it takes
  // two CloseDatabase calls to free it. After the first it can still be found.
  EXPECT_EQ(def->OpenDatabase("memory"), temp);
  EXPECT_EQ(temp->GetRefCount(), 2);
  def->CloseDatabase(temp);
  EXPECT_EQ(def->FindDatabase("MEMORY"), temp);
  const int32_t before = def->GetDatabaseCount();
  def->CloseDatabase(temp);
  EXPECT_EQ(def->GetDatabaseCount(), before - 1) << "freed at its last reference";
  EXPECT_EQ(def->FindDatabase("MEMORY"), nullptr);

  // A temporary database that fails to open is gone too.
  EXPECT_NE(MessageOf([&] { def->OpenDatabase("Nowhere"); }), "");
  EXPECT_EQ(def->FindDatabase("Nowhere"), nullptr);
  EXPECT_EQ(def->GetDatabaseCount(), before - 1);

  // A component of that name is used as it is.
  auto db = NewDatabase("People");
  // The lookup ignores case and opens the existing component, which keeps its own file name.
  EXPECT_EQ(def->OpenDatabase("PEOPLE"), db.get());
  EXPECT_TRUE(db->GetConnected());
  platform::TStringList tables;
  def->GetTableNames("People", tables);
  ASSERT_EQ(tables.Count(), 1);
  EXPECT_EQ(tables[0], "People");
}

// --- opening ---------------------------------------------------------------------------------------------

TEST_F(Components, OpeningAMissingFileNamesItInQuotes) {
  auto db = NewDatabase();
  db->SetDatabaseFileName(Dir / "missing.vdb");
  EXPECT_EQ(MessageOf([&] { db->Open(); }), "Database file '" + (Dir / "missing.vdb") + "' does not exist");
  db->SetDatabaseName("");
  // The file is still missing as well, so this also shows that the name is checked before the
  // file.
  EXPECT_EQ(MessageOf([&] { db->Open(); }), "Database name missing");
  auto twin = NewDatabase("db");
  // A component may change the case of its own name: the search for duplicates must not count the
  // component itself. The third component, a different one, is refused the same name.
  EXPECT_EQ(MessageOf([&] { twin->SetDatabaseName("DB"); }), "");
  EXPECT_NE(MessageOf([&] {
              auto third = NewDatabase("x");
              third->SetDatabaseName("Db");
            }).find("Duplicate database name 'Db'"),
            std::string::npos);
}

TEST_F(Components, WrongPasswordIsAskedForAgainThroughTheHandler) {
  MakeDatabase("right");
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, bool>> Answers;  // password given, Continue
    bool Opens;
  };
  // The first attempt with "wrong" comes before the answers. In the second case "wrong", "wrong2"
  // and "wrong3" fail and "right" opens the file, so the handler is asked three times.
  const Case cases[] = {
      {"second try right", {{"right", true}}, true},
      {"two wrong, then right", {{"wrong2", true}, {"wrong3", true}, {"right", true}}, true},
      {"gives up", {{"wrong2", false}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto db = NewDatabase();
    db->SetPassword("wrong");
    size_t asked = 0;
    // The handler answers by setting the password on the component and then Continue. Setting the
    // password alone does not bring a new attempt.
    db->OnPassword = [&](platform::TObject* Sender, bool& Continue) {
      EXPECT_EQ(Sender, db.get());
      EXPECT_FALSE(Continue) << "the handler is asked with Continue false";
      // Were the handler asked too often, this would leave the lambda with Continue still false,
      // so the retries would end instead of running forever.
      ASSERT_LT(asked, c.Answers.size());
      db->SetPassword(c.Answers[asked].first);
      Continue = c.Answers[asked].second;
      ++asked;
    };
    const int32_t code = CodeOf([&] { db->Open(); });
    EXPECT_EQ(asked, c.Answers.size());
    EXPECT_EQ(db->GetConnected(), c.Opens);
    // The last refused attempt reaches the caller as error 30445, and 0 stands for an opened
    // database.
    EXPECT_EQ(code, c.Opens ? 0 : 30445);
  }
  // Silent without a handler: no second try, no dialog.
  auto silent = NewDatabase();
  silent->SetPassword("wrong");
  silent->SilentMode = true;
  EXPECT_EQ(CodeOf([&] { silent->Open(); }), 30445);
  EXPECT_TRUE(Ui.PasswordPrompts.empty());
}

TEST_F(Components, WrongPasswordIsAskedForByTheDialog) {
  MakeDatabase("right");
  auto db = NewDatabase();
  db->SetPassword("wrong");
  // The answers are used in order, one per prompt: the stored password fails, "still wrong" fails,
  // and "right" opens the database, which makes two prompts.
  Ui.PasswordAnswers.push_back({true, "still wrong", nullptr});
  Ui.PasswordAnswers.push_back({true, "right", nullptr});
  db->Open();
  EXPECT_TRUE(db->GetConnected());
  EXPECT_EQ(db->GetPassword(), "right");
  ASSERT_EQ(Ui.PasswordPrompts.size(), 2u);
  EXPECT_EQ(Ui.PasswordPrompts[0].Caption, "Database authentication");
  EXPECT_EQ(Ui.PasswordPrompts[0].Prompt, "Password:");
  EXPECT_EQ(Ui.PasswordPrompts[0].Title, "");
  // No password ever reached a message box.
  EXPECT_TRUE(Ui.Shown.empty());
  db->Close();

  // Cancelled: the error reaches the caller and the password is as it was.
  db->SetPassword("wrong");
  // The text typed before cancelling has to be dropped, or the component would end up with a
  // password the user did not confirm.
  Ui.PasswordAnswers.push_back({false, "typed", nullptr});
  const std::string message = MessageOf([&] { db->Open(); });
  EXPECT_NE(message.find("incorrect password"), std::string::npos);
  EXPECT_EQ(message.find("wrong"), std::string::npos) << "the password stays out of the message";
  EXPECT_EQ(db->GetPassword(), "wrong");
  EXPECT_FALSE(db->GetConnected());
}

TEST_F(Components, PasswordDialogGivesThePasswordOnlyToADatabase) {
  TVldDatabase db(nullptr);
  db.SetPassword("old");
  // The first value is whether the user accepted. On false the password stays "old", and on true
  // it becomes the typed one.
  Ui.PasswordAnswers.push_back({false, "typed", nullptr});
  EXPECT_FALSE(PasswordDialog(&db, "DB"));
  EXPECT_EQ(db.GetPassword(), "old");
  Ui.PasswordAnswers.push_back({true, "typed", nullptr});
  EXPECT_TRUE(PasswordDialog(&db, "DB"));
  EXPECT_EQ(db.GetPassword(), "typed");
  platform::TComponent other(nullptr);
  // The user accepts here too, so the exception comes from the component not being a database and
  // not from a cancelled dialog.
  Ui.PasswordAnswers.push_back({true, "typed", nullptr});
  EXPECT_THROW(PasswordDialog(&other, ""), platform::EConvertError);
}

TEST_F(Components, FileNotClosedCorrectly) {
  MakeDatabase();
  // Changed only after MakeDatabase has closed the file, so that no later close writes over the
  // byte.
  PatchByte(File, 42, 1);
  struct Case {
    const char* Name;
    bool Silent;
    bool HandlerSays;
    bool WithHandler;
    platform::MsgResult BoxSays;
    bool Repaired;
  };
  // The order matters: opening without a repair leaves the file in the same state for the next
  // case, while the repair in the last case ends it. A case put after that one would not be asked.
  const Case cases[] = {
      {"silent: no prompt, no repair", true, false, false, platform::MsgResult::Yes, false},
      {"handler leaves the answer alone", false, false, true, platform::MsgResult::Yes, false},
      {"the box says no", false, false, false, platform::MsgResult::No, false},
      {"the box says yes", false, false, false, platform::MsgResult::Yes, true},
  };
  UseCursorCopier();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Ui.Shown.clear();
    // Scripted for every case, even where no box should appear: a box shown by mistake in the
    // first two would answer Yes and start a repair, which the check on the copier would catch.
    Ui.Answer(c.BoxSays);
    auto db = NewDatabase();
    db->SilentMode = c.Silent;
    // Starts as true so that false can only have come from the component.
    bool passedIn = true;
    if (c.WithHandler) db->OnNeedRepair = [&](platform::TObject*, bool& DoRepair) { passedIn = DoRepair; };
    db->Open();
    EXPECT_TRUE(db->GetConnected());
    if (c.WithHandler) {
      EXPECT_FALSE(passedIn) << "the handler hears \"do not repair\"";
    }
    const bool prompted = !Ui.Shown.empty();
    EXPECT_EQ(prompted, !c.Silent && !c.WithHandler);
    // The copier's counter runs on across the cases, which works because the only repairing case
    // is the last.
    EXPECT_EQ(Copier.Calls > 0, c.Repaired);
    // Removes an answer that no box has used, so that it cannot answer a question in the next
    // case.
    Ui.Script.clear();
    db->Close();
  }
  // The repaired file opens without a question.
  Ui.Shown.clear();
  auto db = NewDatabase();
  db->Open();
  EXPECT_TRUE(Ui.Shown.empty());
  TRows rows(*db->GetHandle(), "People");
  EXPECT_EQ(rows.All().size(), 3u);
}

TEST_F(Components, RepairHandlerHearsDoNotRepairWhateverTheCallerHeld) {
  auto db = NewDatabase();
  bool heard = true;
  db->OnNeedRepair = [&](platform::TObject*, bool& DoRepair) { heard = DoRepair; };
  bool answer = true;
  // The event is raised directly, without a file. The handler changes nothing, so the caller's
  // true must have been replaced by false beforehand, and false is also what comes back.
  db->DoOnNeedRepair(answer);
  EXPECT_FALSE(heard);
  EXPECT_FALSE(answer);
}

TEST_F(Components, SharedEngineSessionStaysWithItsOwner) {
  MakeDatabase();
  auto shared = [&] {
    auto db = std::make_unique<TVldDatabase>(nullptr);
    // Set before the name, because both components are called "Shared", a duplicate that
    // components without this option are refused.
    db->HandleShared = true;
    db->SetDatabaseName("Shared");
    db->SetDatabaseFileName(File);
    return db;
  };
  auto owner = shared();
  auto borrower = shared();
  owner->Open();
  borrower->Open();
  EXPECT_EQ(borrower->GetHandle(), owner->GetHandle());
  // Closing the borrower gives up its reference alone; the engine session stays connected for the
  // owner.
  borrower->Close();
  EXPECT_TRUE(owner->GetConnected());
  EXPECT_TRUE(owner->GetHandle()->GetConnected());
  // The owner frees the engine session: whoever borrowed it lets go first.
  borrower->Open();
  // Once the owner has freed the engine session, a borrower that kept its handle would point to
  // freed memory, so it has to be closed with a null handle.
  owner->Close();
  EXPECT_FALSE(borrower->GetConnected());
  EXPECT_EQ(borrower->GetHandle(), nullptr);
}

TEST_F(Components, TheFileAsAWhole) {
  MakeDatabase();
  auto db = NewDatabase();
  // An executable followed by the database: found again by its signature.
  const std::string program = Dir.Write("program.bin", std::string(5000, '\x7f') + "ELF and more");
  db->MakeExecutableDatabase(program, Dir / "bundle.bin");
  EXPECT_EQ(ReadAll(Dir / "bundle.bin"), ReadAll(program) + ReadAll(File));
  {
    // The inner scope closes the bundle before the rest of the test goes on with the plain file.
    auto bundled = NewDatabase("Bundled");
    bundled->SetDatabaseFileName(Dir / "bundle.bin");
    // The bundle is opened for reading only, as an embedded database would be.
    bundled->ReadOnly = true;
    bundled->Open();
    TRows rows(*bundled->GetHandle(), "People");
    EXPECT_EQ(rows.All().size(), 3u);
  }
  // A missing program file is reported by its own code.
  EXPECT_EQ(CodeOf([&] { db->MakeExecutableDatabase(Dir / "missing.bin", Dir / "x.bin"); }), 20299);

  // The component follows the file, so later calls work on the new name.
  EXPECT_TRUE(db->RenameDatabase(Dir / "renamed.vdb"));
  EXPECT_EQ(db->GetDatabaseFileName(), Dir / "renamed.vdb");
  db->TruncateDatabase();
  EXPECT_FALSE(db->GetConnected());
  TVldStringList tables;
  db->GetTablesList(tables);
  EXPECT_EQ(tables, TVldStringList({"People"}));
  EXPECT_FALSE(db->GetConnected()) << "connected for the list only";
  // Unlike GetTablesList, this call leaves the database connected, which is why the deletion below
  // is refused until Close.
  EXPECT_TRUE(db->TableExists("people"));
  EXPECT_TRUE(db->GetConnected());
  EXPECT_EQ(MessageOf([&] { db->DeleteDatabase(); }), "Cannot perform this operation on an open database");
  db->Close();
  EXPECT_TRUE(db->DeleteDatabase());
  EXPECT_FALSE(db->GetExists());
  // The list still holds "People" from above, so it is emptied to show that the call adds nothing.
  tables.clear();
  db->GetTablesList(tables);
  EXPECT_TRUE(tables.empty()) << "no file, no names, no error";

  // The engine's message boxes go through the user interface.
  ShowWarningMessage("careful");
  ASSERT_FALSE(Ui.Shown.empty());
  EXPECT_EQ(Ui.Shown.back().Text, "careful");
  EXPECT_EQ(Ui.Shown.back().Icon, platform::MsgIcon::Warning);
}

// The blank at the end belongs to the expected text.
TEST_F(Components, CurrentVersionOfTheComponent) { EXPECT_EQ(TVldDatabase(nullptr).GetCurrentVersion(), "5.18 "); }

// --- maintenance --------------------------------------------------------------------------------------

TEST_F(Components, CompactReplacesTheFileOnlyWhenItSucceeds) {
  MakeDatabase("", {"People", "Staff"});
  const std::string original = ReadAll(File);
  auto db = NewDatabase();
  db->Open();
  EXPECT_EQ(MessageOf([&] { db->CompactDatabase(); }), "Cannot perform this operation on an open database");
  db->Close();

  // Without the table copy nothing happens at all.
  SetVldTableCopier(nullptr);
  // The database component depends on a registered copier for maintenance, and without one it
  // stops with this code before touching the file.
  EXPECT_EQ(CodeOf([&] { db->CompactDatabase(); }), 30037);
  UseCursorCopier();
  struct Case {
    const char* Name;
    std::function<void()> Arrange;
    bool Fails;
  };
  // The copy can fail in three ways: by raising, by being stopped, or by a line in the log about a
  // table left out. Compact treats the last as a failure too, as it must not drop a table.
  const Case cases[] = {
      {"the copy raises on the second table", [&] { Copier.FailOn = "Staff"; }, true},
      {"the user aborts", [&] { db->OnCompactProgress = [](platform::TObject*, int32_t, bool& c) { c = false; }; },
       true},
      {"a table cannot be copied", [&] { Copier.SkippedTables = {"Staff"}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears what the previous case arranged, so that each failure has a single cause. It has to
    // come before Arrange.
    Copier = TCursorCopier();
    db->OnCompactProgress = nullptr;
    c.Arrange();
    EXPECT_NE(MessageOf([&] { db->CompactDatabase(); }), "");
    EXPECT_EQ(ReadAll(File), original) << "the database file is untouched";
    // The copy is built next to the database under this name, and a failed run has to remove it.
    EXPECT_FALSE(std::filesystem::exists(File + ".tmp"));
    EXPECT_FALSE(db->GetConnected());
  }
  Copier = TCursorCopier();
  // The value -1 lies below each valid percentage, so the first report of 0 passes the check that
  // progress never goes back.
  int32_t befores = 0, afters = 0, last = -1;
  db->BeforeCompact = [&](platform::TObject*) { ++befores; };
  db->AfterCompact = [&](platform::TObject*) { ++afters; };
  db->OnCompactProgress = [&](platform::TObject*, int32_t percent, bool&) {
    EXPECT_GE(percent, last);
    last = percent;
  };
  EXPECT_TRUE(db->CompactDatabase());
  EXPECT_EQ(befores, 1);
  EXPECT_EQ(afters, 1);
  // The last report has to be 100 even though the percentages come from several tables.
  EXPECT_EQ(last, 100);
  EXPECT_FALSE(std::filesystem::exists(File + ".tmp"));
  db->Open();
  TRows rows(*db->GetHandle(), "Staff");
  EXPECT_EQ(rows.All(), std::vector<TPerson>({{1, "Staff1", "photo"}, {2, "Staff2", "photo"}, {3, "Staff3", "photo"}}));
}

TEST_F(Components, RepairThatSkippedATableKeepsTheOriginal) {
  MakeDatabase("", {"People", "Broken"});
  const std::string original = ReadAll(File);
  UseCursorCopier();
  Copier.SkippedTables = {"Broken"};
  auto db = NewDatabase();
  db->SilentMode = true;
  const std::string log = db->RepairDatabase();
  // A repair goes on without the table it could not copy, where compact would fail. The loss is
  // named in the log, and the original is kept as a .bak file so that the data in it is not gone.
  EXPECT_NE(log.find("Table Broken skipped"), std::string::npos);
  EXPECT_NE(log.find("kept as '" + File + ".bak'"), std::string::npos) << log;
  EXPECT_EQ(ReadAll(File + ".bak"), original);
  EXPECT_FALSE(std::filesystem::exists(File + ".tmp"));
  db->Open();
  TVldStringList tables;
  db->GetHandle()->GetTablesList(tables);
  EXPECT_EQ(tables, TVldStringList({"People"}));
  db->Close();

  // A clean repair replaces the file and keeps nothing else.
  Copier = TCursorCopier();
  // Removed so that a backup found after the next repair could only come from that repair.
  std::filesystem::remove(File + ".bak");
  EXPECT_EQ(db->RepairDatabase(), "");
  EXPECT_FALSE(std::filesystem::exists(File + ".bak"));
}

TEST_F(Components, ChangeDatabaseSettingsWithNoConnectionsWritesNothing) {
  MakeDatabase();
  UseCursorCopier();
  const std::string original = ReadAll(File);
  auto db = NewDatabase();
  std::string log;
  bool before = false;
  db->BeforeChangeDatabaseSettings = [&](platform::TObject*) { before = true; };
  // Zero and negative counts are refused before the Before event, the copier or the temporary file
  // come into play, as the checks after the loop show.
  for (int32_t connections : {0, -1}) {
    EXPECT_EQ(CodeOf([&] { db->ChangeDatabaseSettings(log, false, "", craRijndael_128, 4096, 8, connections); }),
              20274);
  }
  EXPECT_FALSE(before);
  EXPECT_EQ(Copier.Calls, 0);
  EXPECT_EQ(ReadAll(File), original);
  EXPECT_FALSE(std::filesystem::exists(File + ".tmp"));

  EXPECT_TRUE(db->ChangeDatabaseSettings(log, false, "secret", craRijndael_128, 8192, 8, 20));
  // The component takes over the new password, so the Open below works without setting it again.
  EXPECT_EQ(db->GetPassword(), "secret");
  db->Open();
  // Both values are known to the component after opening, read from the changed file.
  EXPECT_EQ(db->PageSize, 8192);
  EXPECT_EQ(db->MaxConnections, 20);
  db->Close();
  // Another component without the new password cannot open it.
  auto plain = NewDatabase("Plain");
  plain->SilentMode = true;
  EXPECT_EQ(CodeOf([&] { plain->Open(); }), 30445);
}

TEST_F(Components, ChangePasswordThenOpenWithTheNewOne) {
  MakeDatabase("old");
  UseCursorCopier();
  auto db = NewDatabase();
  db->SetPassword("old");
  db->SilentMode = true;
  // An empty log means success. The change needs the old password on the component, as the file
  // has to be read with it.
  EXPECT_EQ(db->ChangePassword("new"), "");
  EXPECT_EQ(db->GetPassword(), "new");
  auto again = NewDatabase("Again");
  again->SetPassword("new");
  again->Open();
  TRows rows(*again->GetHandle(), "People");
  EXPECT_EQ(rows.All().size(), 3u);
}

TEST_F(Components, WaitWindowShowsTheRepairAtOnceAndClosesAfterIt) {
  MakeDatabase("", {"T1", "T2", "T3"});
  UseCursorCopier();
  platform::ManualClock clock;
  // Time stands still until the test moves it, so the half-second delay of the window does not
  // depend on the speed of the machine.
  platform::ClockScope scope(clock);
  auto db = NewDatabase();
  db->RepairDatabase();
  ASSERT_EQ(Ui.ProgressWindows.size(), 1u);
  const auto& view = *Ui.ProgressWindows[0];
  EXPECT_EQ(view.Message, "Repairing Database...");
  // The repair shows its window although no time has passed on the manual clock.
  EXPECT_EQ(view.Shows, 1);
  EXPECT_FALSE(view.Visible);
  EXPECT_EQ(view.Window, nullptr) << "closed and freed";
  EXPECT_EQ(db->GetWaitForm(), nullptr);

  // A compact within half a second never shows its window; Abort stops it.
  db->CompactDatabase();
  ASSERT_EQ(Ui.ProgressWindows.size(), 2u);
  // The clock did not move during this compact, so the delay never ran out and the window was made
  // but not shown.
  EXPECT_EQ(Ui.ProgressWindows[1]->Shows, 0);
  // Half a second passes at every step; the window shows while the
  // operation is under half done, and the user presses Abort.
  const std::string original = ReadAll(File);
  // Runs whenever the user interface handles messages. While the window is hidden it moves the
  // clock 600 ms, past the half second; once the window is visible it presses Abort.
  Ui.OnMessages = [&] {
    if (!Ui.ProgressWindows.back()->Visible) {
      clock.Advance(600);
      return;
    }
    Ui.ProgressWindows.back()->PressAbort();
  };
  EXPECT_EQ(CodeOf([&] { db->CompactDatabase(); }), 30456);
  // The lambda refers to the local clock, so it is taken out before the test ends.
  Ui.OnMessages = nullptr;
  EXPECT_EQ(Ui.ProgressWindows.back()->Shows, 1);
  // The copier has counted since the start: three tables for the repair and three for the first
  // compact. A complete second compact would bring it to nine.
  EXPECT_LT(Copier.Calls, 9) << "the copy stopped";
  EXPECT_EQ(ReadAll(File), original);
  EXPECT_FALSE(std::filesystem::exists(File + ".tmp"));
}

}  // namespace
}  // namespace valdrin
