#include "reorganisation/reorgrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "brenmox/access/bmxdbcommon.h"
#include "platform/db/stringlist.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace reorganisation {

namespace {

// The settings tables of the product, which the run leaves alone. The
// engine lists a table by its file name without ".dat", so each is matched
// with and without that extension.
bool IsSettingsTable(const std::string& Name) {
  for (const char* passed : {"a1einst.dat", "a1pw1.dat", "a1dc.dat"}) {
    const std::string full(passed);
    if (Name == full || Name + ".dat" == full) return true;
  }
  return false;
}

bool EndsWithExactly(const std::string& Name, const char* Extension) {
  return platform::ExtractFileExt(Name) == Extension;
}

std::string JoinDataPath(const std::string& Dir, const std::string& File) {
  if (!Dir.empty() && (Dir.back() == '/' || Dir.back() == '\\')) return Dir + File;
  return Dir + "/" + File;
}

std::string ToUtf8(const std::string& Ansi) { return platform::AnsiToUtf8(Ansi); }

// A message of the engine (Windows-1252) for a UTF-8 text.
std::string MessageOf(const std::exception& E) {
  if (const auto* p = dynamic_cast<const platform::Exception*>(&E)) return ToUtf8(p->GetMessage());
  return E.what();
}

class BusyCursor {
public:
  explicit BusyCursor(const std::function<void(bool)>& Hook) : FHook(Hook) {
    if (FHook) FHook(true);
  }
  ~BusyCursor() {
    if (FHook) FHook(false);
  }

private:
  const std::function<void(bool)>& FHook;
};

}  // namespace

std::vector<std::string> ProductDatabaseFiles() {
  return {"OLKEDaten6.bmxd", "OLKEDaten5.bmxd", "OLKEDaten4.bmxd", "OLKEDaten3.bmxd", "OLKEDaten2.bmxd"};
}

std::string WorkText(const std::string& Name) { return "Datei <" + Name + "> wird z.Zt. reorganisiert..."; }

std::string DataDirectoryRefusal(const std::string& DataPath) {
  bool blank = true;
  for (char c : DataPath) blank = blank && (c == ' ' || c == '\t');
  if (blank) return "im Feld LPDaten ist kein Datenverzeichnis eingetragen";
  const std::string canonical = platform::CanonicalPath(DataPath);
  struct stat st;
  if (canonical.empty() || ::stat(canonical.c_str(), &st) != 0) return "das Verzeichnis gibt es nicht";
  if (!S_ISDIR(st.st_mode)) return "das ist kein Verzeichnis";
  if (canonical == "/") return "das ist das Wurzelverzeichnis";
  for (const std::string& file : ProductDatabaseFiles())
    if (platform::FileExists(JoinDataPath(canonical, file))) return {};
  return "dort liegt keine der Datenbanken OLKEDaten2.bmxd bis OLKEDaten6.bmxd";
}

void ShowRunFailure(const std::string& Text) {
  std::fprintf(stderr, "reorganisation: %s\n", Text.c_str());
  platform::MessageBoxRequest box;
  box.Text = Text;
  box.Caption = "Reorganisation";
  box.Buttons = platform::MsgButtons::Ok;
  box.Icon = platform::MsgIcon::Stop;
  box.Utf8 = true;
  platform::Ui().MessageBox(box);
}

TReorgRun::TReorgRun(std::string DataPath, TReorgSettings Settings)
    : BmxDatabase13(nullptr),
      tblFile1(nullptr),
      tblEinst1(nullptr),
      FDataPath(std::move(DataPath)),
      FSettings(std::move(Settings)) {
  BmxDatabase13.SetDatabaseType(brenmox::bmxdataset::dbtSingleFile);
  BmxDatabase13.SetExclusive(false);
  BmxDatabase13.SetReadOnly(false);
  BmxDatabase13.FlushMode = brenmox::tfmDefault;
  BmxDatabase13.SetIndexPageSize(4096);
  BmxDatabase13.SetBlobBlockSize(512);
  tblFile1.SetTableLevel(4);
  tblFile1.Capacity = 10000000;
  tblEinst1.SetTableName(kSettingsTableName);
  tblEinst1.SetTableLevel(4);
  tblEinst1.Capacity = 10000000;
}

TReorgRun::~TReorgRun() {
  tblFile1.Close();
  tblEinst1.Close();
  BmxDatabase13.Close();
}

void TReorgRun::SetStatus(const std::string& Text) {
  StatusText = Text;
  if (OnStatus) OnStatus(StatusText);
}

// A bar shows nothing for a position outside its range, so every position
// is kept inside it.
void TReorgRun::SetProgress(int32_t Max, int32_t Position) {
  ProgressMax = std::max(Max, 0);
  ProgressPosition = std::clamp(Position, 0, ProgressMax);
  if (OnProgress) OnProgress();
}

void TReorgRun::SetProgressPosition(int32_t Position) { SetProgress(ProgressMax, Position); }

void TReorgRun::Note(const std::string& Text) {
  std::fprintf(stderr, "reorganisation: %s\n", Text.c_str());
  if (OnNote) OnNote(Text);
}

bool TReorgRun::Execute() {
  const std::string refusal = DataDirectoryRefusal(FDataPath);
  if (!refusal.empty()) {
    ShowRunFailure("Das Datenverzeichnis \"" + ToUtf8(FDataPath) + "\" wird nicht reorganisiert: " + refusal + ".");
    return false;
  }
  DeleteWorkFiles();
  tblEinst1.Close();
  tblEinst1.SetDatabaseName(kSettingsDatabaseName);
  tblEinst1.Password = FSettings.SettingsPassword;
  tblEinst1.Open();
  tblEinst1.First();
  SetProgressPosition(0);
  SetStatus("");
  DropTemporaryTables();
  ReorganiseAllDatabases();
  DropTemporaryTables();
  SetProgressPosition(0);
  SetStatus("");
  return true;
}

void TReorgRun::DeleteWorkFiles() {
  DeleteWorkFilesMatching("*.net");
  DeleteWorkFilesMatching("*.mov");
}

// Only what lies directly in the data directory and is a regular file goes;
// a link is left, whatever it points to. A file another process holds open
// (a running product's lock file) cannot be deleted and is passed over.
void TReorgRun::DeleteWorkFilesMatching(const char* Mask) {
  const std::string dir = platform::CanonicalPath(FDataPath);
  if (dir.empty() || dir == "/") return;
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirFd < 0) return;
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !platform::MatchesMask(name, Mask)) continue;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (!platform::DeleteFile(dir + "/" + name)) Note("Datei " + name + " bleibt (in Gebrauch oder nicht löschbar)");
}

void TReorgRun::ReorganiseAllDatabases() {
  SetProgressPosition(0);
  for (const std::string& file : ProductDatabaseFiles()) {
    ReorganiseDatabase(file);
    SetProgressPosition(0);
  }
}

void TReorgRun::ReorganiseDatabase(const std::string& FileName) {
  FDatabaseFile = FileName;
  if (!CheckDatabase(FileName)) return;
  DropTemporaryTables();
  BmxDatabase13.Close();
  if (ListTables(FileName)) ReorganiseTables();
}

bool TReorgRun::CheckDatabase(const std::string& FileName) { return ConnectDatabase(FileName, true, false); }

bool TReorgRun::ListTables(const std::string& FileName) { return ConnectDatabase(FileName, false, true); }

bool TReorgRun::ConnectDatabase(const std::string& FileName, bool KeepConnected, bool Information) {
  try {
    tblFile1.Close();
    BmxDatabase13.Close();
    BmxDatabase13.SetLocation(JoinDataPath(FDataPath, FileName));
    BmxDatabase13.SetDatabaseName(kWorkDatabaseName);
    BmxDatabase13.Open();
    platform::TStringList names;
    BmxDatabase13.GetTableNames(names, false);
    ListBox1.clear();
    for (int32_t i = 0; i < names.Count(); ++i) ListBox1.push_back(names[i]);
    if (!KeepConnected) BmxDatabase13.Close();
    return true;
  } catch (const std::exception&) {
    platform::MessageBoxRequest box;
    box.Text = "Kann Datenbank " + FileName + " nicht öffnen\n";
    box.Caption = "Reorganisation";
    box.Buttons = platform::MsgButtons::Ok;
    box.Icon = Information ? platform::MsgIcon::Information : platform::MsgIcon::Stop;
    box.Utf8 = true;
    platform::Ui().MessageBox(box);
    try {
      BmxDatabase13.Close();
    } catch (const std::exception&) {
    }
    return false;
  }
}

// A "~" name is a restructure's leftover: the old table stepped aside
// ("~" + name) or the new one being built ("~" + name without its first
// character). The two cannot be told apart by the name alone ("~ager" is
// the build of "Lager" or the stepped-aside "ager"), so a name counts as a
// build wherever a table it would be the build of is there, listed or
// stepped aside itself.
namespace {

bool IsTilde(const std::string& Name) { return Name.size() >= 2 && Name[0] == '~'; }

// Whether Name is what a restructure of Base builds.
bool IsBuildOf(const std::string& Name, const std::string& Base) {
  return IsTilde(Name) && !Base.empty() && Base[0] != '~' && Base.size() == Name.size() &&
         platform::SameNameIgnoringCase(Name.substr(1), Base.substr(1));
}

// The tables Name is the build of: listed ones, and those whose stepped-aside
// copy is listed.
std::vector<std::string> BuildBases(const std::string& Name, const std::vector<std::string>& Names) {
  std::vector<std::string> bases;
  for (const std::string& other : Names) {
    if (IsBuildOf(Name, other)) bases.push_back(other);
    if (IsTilde(other) && other != Name && IsBuildOf(Name, other.substr(1))) bases.push_back(other.substr(1));
  }
  return bases;
}

bool Listed(const std::vector<std::string>& Names, const std::string& Name) {
  for (const std::string& n : Names)
    if (platform::SameNameIgnoringCase(n, Name)) return true;
  return false;
}

}  // namespace

bool TReorgRun::IsBesideOriginal(const std::string& Name) const {
  if (!IsTilde(Name)) return false;
  const std::vector<std::string> bases = BuildBases(Name, ListBox1);
  if (!bases.empty()) {
    for (const std::string& base : bases)
      if (Listed(ListBox1, base)) return true;
    return false;
  }
  return Listed(ListBox1, Name.substr(1));
}

void TReorgRun::DeleteTemporaryTable(const std::string& Name) {
  try {
    tblFile1.Close();
    tblFile1.SetDatabaseName(kWorkDatabaseName);
    tblFile1.SetTableName(Name);
    tblFile1.DeleteTable();
  } catch (const std::exception& e) {
    Fail(Name, "", e);
  }
}

// Before anything "~" goes, the table each belongs to is opened once: an
// open puts a table that a stopped restructure left aside back in its place
// (and keeps a half-made one from counting). Only then are the leftovers
// beside their table dropped; a "~" table whose table is still missing
// stays, as it may be the only copy of its records.
void TReorgRun::DropTemporaryTables() {
  const std::vector<std::string> names = ListBox1;
  bool anyTilde = false;
  for (const std::string& name : names) anyTilde = anyTilde || IsTilde(name);
  if (anyTilde && BmxDatabase13.Connected()) {
    std::vector<std::string> owners;
    for (const std::string& name : names) {
      if (!IsTilde(name)) continue;
      const std::vector<std::string> bases = BuildBases(name, names);
      if (bases.empty())
        owners.push_back(name.substr(1));
      else
        owners.insert(owners.end(), bases.begin(), bases.end());
    }
    for (const std::string& owner : owners) {
      try {
        tblFile1.Close();
        tblFile1.SetDatabaseName(kWorkDatabaseName);
        tblFile1.SetTableName(owner);
        tblFile1.SetExclusive(true);
        if (owner == kNetLogInTable) tblFile1.Password = FSettings.NetLogInPassword;
        tblFile1.Open();
      } catch (const std::exception&) {
        // The open was only for the engine's look at the leftovers; the
        // table's own trouble shows when its turn comes.
      }
      tblFile1.Close();
    }
    platform::TStringList fresh;
    BmxDatabase13.GetTableNames(fresh, false);
    ListBox1.clear();
    for (int32_t i = 0; i < fresh.Count(); ++i) ListBox1.push_back(fresh[i]);
    for (const std::string& owner : owners)
      if (!Listed(names, owner) && Listed(ListBox1, owner))
        Note("Tabelle " + ToUtf8(owner) + " in " + FDatabaseFile + " wiederhergestellt");
  }
  const std::vector<std::string> current = ListBox1;
  for (const std::string& name : current) {
    if (IsTilde(name)) {
      if (IsBesideOriginal(name))
        DeleteTemporaryTable(name);
      else
        Note("Tabelle " + ToUtf8(name) + " in " + FDatabaseFile + " bleibt: die Tabelle, zu der sie gehört, fehlt");
    } else if (EndsWithExactly(name, ".net") || EndsWithExactly(name, ".mov")) {
      DeleteTemporaryTable(name);
    }
  }
}

void TReorgRun::ReorganiseTables() {
  SetProgress(static_cast<int32_t>(ListBox1.size()), 0);
  const std::vector<std::string> names = ListBox1;
  for (const std::string& name : names) {
    ReorganiseTable(name);
    SetProgressPosition(ProgressPosition + 1);
  }
}

bool TReorgRun::ReorganiseTable(const std::string& Name) {
  SetStatus("");
  SetStatus(WorkText(ToUtf8(Name)));
  BusyCursor busy(OnBusy);
  tblFile1.Close();
  tblFile1.SetDatabaseName(kWorkDatabaseName);
  if (Name == kNetLogInTable) {
    tblFile1.Password = FSettings.NetLogInPassword;
    tblFile1.SetTableName(Name);
    // A repair needs the table to itself.
    tblFile1.SetExclusive(true);
    try {
      tblFile1.EmptyTable();
    } catch (const std::exception& e) {
      Fail(Name, "", e);
    }
  } else {
    tblFile1.SetTableName(Name);
    tblFile1.SetExclusive(true);
  }
  if (!Name.empty() && Name[0] == '~') {
    // Left by DropTemporaryTables because its table is missing.
    if (IsBesideOriginal(Name)) DeleteTemporaryTable(Name);
    return true;
  }
  if (IsSettingsTable(Name)) return true;
  try {
    tblFile1.Open();
    tblFile1.RepairTable();
  } catch (const platform::Exception& e) {
    SetStatus(ToUtf8(e.GetMessage()));
    return false;
  }
  SetStatus("OK");
  platform::TStringList indexes;
  try {
    tblFile1.GetIndexNames(indexes);
  } catch (const std::exception& e) {
    Fail(Name, "", e);
  }
  SetProgress(indexes.Count(), 0);
  for (int32_t i = 0; i < indexes.Count(); ++i) {
    const std::string index = indexes[i];
    SetStatus("");
    SetStatus(WorkText(ToUtf8(index)));
    try {
      tblFile1.UpdateIndex(index);
    } catch (const std::exception& e) {
      Fail(Name, index, e);
    }
    SetProgressPosition(ProgressPosition + 1);
  }
  return true;
}

// After the click the run holds no table of the database: the emptying of
// "netLogIn" connects the database again, and a connected session keeps the
// tables it opened exclusively, so it is closed again afterwards, whether or
// not the emptying went through.
void TReorgRun::FormClick() {
  BmxDatabase13.Close();
  tblFile1.Close();
  if (tblFile1.TableName() != kNetLogInTable) return;
  try {
    tblFile1.EmptyTable();
  } catch (...) {
    BmxDatabase13.Close();
    throw;
  }
  BmxDatabase13.Close();
}

void TReorgRun::Fail(const std::string& Table, const std::string& Index, const std::exception& Cause) {
  std::string where = "Datenbank " + FDatabaseFile + ", Tabelle " + ToUtf8(Table);
  if (!Index.empty()) where += ", Index " + ToUtf8(Index);
  throw EReorgRunError(where + ": " + MessageOf(Cause));
}

}  // namespace reorganisation
