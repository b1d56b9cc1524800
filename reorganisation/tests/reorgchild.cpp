// A process of the run's tests.
//   run DIR          the whole run for the program in DIR, without forms
//                    (boxes answered at once); exit 0, or 1 when it failed
//   hold DB TABLE [PASSWORD]
//                    opens TABLE of the single-file database DB as a running
//                    product does (with PASSWORD when given), writes one byte
//                    to standard output, and keeps it open until standard
//                    input ends; exit 1 when the table cannot be opened

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxtable.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "reorganisation/reorgrun.h"
#include "reorganisation/rsettings.h"

int main(int argc, char** argv) {
  using namespace reorganisation;
  if (argc == 3 && std::strcmp(argv[1], "run") == 0) {
    platform::ScriptedUiService ui;
    platform::SetUiService(&ui);
    try {
      const std::string dir = argv[2];
      const TReorgSettings settings = LoadReorgSettings(dir);
      brenmox::TBmxDatabase db(nullptr);
      db.SetLocation(dir + "/" + kSettingsDatabaseFile);
      db.SetDatabaseName(kSettingsDatabaseName);
      db.SetDatabaseType(brenmox::bmxdataset::dbtSingleFile);
      db.Open();
      std::string dataPath;
      {
        brenmox::bmxdataset::TBmxTable t(nullptr);
        t.SetDatabaseName(kSettingsDatabaseName);
        t.SetTableName(kSettingsTableName);
        t.Password = settings.SettingsPassword;
        t.Open();
        t.First();
        dataPath = t.FieldByName(kDataPathField)->AsString();
      }
      bool done = false;
      {
        TReorgRun run(dataPath, settings);
        done = run.Execute();
      }
      db.Close();
      platform::SetUiService(nullptr);
      return done ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "reorganisation_test_child: %s\n", e.what());
      platform::SetUiService(nullptr);
      return 1;
    }
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "hold") == 0) {
    try {
      brenmox::TBmxDatabase db(nullptr);
      db.SetLocation(argv[2]);
      db.SetDatabaseName("HOLDER");
      db.SetDatabaseType(brenmox::bmxdataset::dbtSingleFile);
      db.Open();
      brenmox::bmxdataset::TBmxTable t(nullptr);
      t.SetDatabaseName("HOLDER");
      t.SetTableName(argv[3]);
      if (argc == 5) t.Password = platform::AnsiToWide(argv[4]);
      t.Open();
      if (write(1, "r", 1) != 1) return 1;
      char c;
      while (read(0, &c, 1) > 0) {
      }
      t.Close();
      db.Close();
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "reorganisation_test_child: %s\n", e.what());
      return 1;
    }
  }
  std::fprintf(stderr, "usage: reorganisation_test_child run DIR | hold DB TABLE [PASSWORD]\n");
  return 2;
}
