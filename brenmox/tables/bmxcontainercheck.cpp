#include "brenmox/tables/bmxcontainercheck.h"

#include <mutex>
#include <string_view>

#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/paths.h"

namespace brenmox {

namespace {

// Session number 0 names no session: the table sits in no session's slots,
// and whatever looks a relation up by handle finds none of it.
constexpr int16_t kCheckSession = 0;
constexpr int32_t kCheckCacheKilobytes = 1024;
// An encrypted table opened without its key.
constexpr int16_t kWrongKey = 38;

std::string ContainerFindingText(uint8_t objectType, std::string_view objectName, std::string_view text) {
  switch (objectType) {
    case bmxtable::ReportObjectIndex: return "Index " + std::string(objectName) + ": " + std::string(text);
    case bmxtable::ReportObjectBlob: return std::string(objectName) + " file: " + std::string(text);
    default: return std::string(text);
  }
}

}  // namespace

void CheckContainerTable(TMrvFileSystem& container, const std::string& file, const std::string& path,
                         const TMrvCompoundFileDefectEvent& report) {
  if (StrCmpIAnsi(platform::ExtractFileExt(file), DatExt) != 0) return;
  TBmxPageManager manager;
  manager.RegisterClient(kCheckSession, kCheckCacheKilobytes);
  struct TUnregister {
    TBmxPageManager& Manager;
    ~TUnregister() { Manager.UnregisterClient(kCheckSession, kCheckCacheKilobytes); }
  } unregister{manager};
  TBmxServices services(kCheckSession);
  services.SetDataFileSystem(&container);
  services.SetLockFileSystem(&container);
  services.SetOSFileSystem(&container);
  services.ConnectionId = 1;
  services.ConnectionName = "check";
  // Language drivers lie beside the container, as for a session on it.
  if (const auto* face = dynamic_cast<const TMrvCompoundFileIntf*>(&container))
    services.SetLangDriverDir(platform::ExcludeTrailingPathDelimiter(platform::ExtractFilePath(face->GetFileName())));

  bmxtable::TBmxTable table(&services);
  table.SetPageManager(&manager);
  table.SetFileName(file);
  // Nothing but reading, and nobody else: the container's check holds it
  // exclusively.
  table.SetRights(bmxtable::RightExclusive);
  // Quiet: the tables its rules name are not opened, and a language driver
  // that does not load is told below.
  if (table.Open(true) < 0) {
    if (services.GetLastErrorNumber() != -kWrongKey)
      report(path, "Table cannot be opened: " + services.GetLastErrorMsg());
    return;
  }
  const std::string& driver = table.GetDataFile()->GetLanguageDriver();
  if (!driver.empty() && !services.IsLangDriverLoaded()) {
    // Without its collation the order of the table's indexes cannot be
    // judged.
    report(path, "Table cannot be checked: its language driver " + driver + " does not load");
    table.Close();
    return;
  }
  const int16_t checked =
      table.Check([&](uint8_t objectType, std::string_view objectName, uint8_t, std::string_view text) {
        report(path, ContainerFindingText(objectType, objectName, text));
      });
  if (checked < 0) report(path, "Table cannot be checked: " + services.GetLastErrorMsg());
  table.Close();
}

void RegisterContainerTableCheck() {
  static std::once_flag once;
  std::call_once(once, [] { TMrvCompoundFileIntf::SetInnerFileCheck(&CheckContainerTable); });
}

}  // namespace brenmox
