#include "valdrin/components/vldmain.h"

#include "platform/db/dataset.h"
#include "platform/text.h"

namespace valdrin {

// --- Engine result codes ---------------------------------------------------------

const char* VldEngineErrorText(int32_t Code) {
  switch (Code) {
    case -1: return "Error adding record";
    case -2: return "Error updating record";
    case -3: return "Error deleting record";
    case -4: return "Error updating record - record was modified by other process";
    case -5: return "Error deleting record - record was modified by other process";
    case -6: return "Error updating record - record was deleted by other process";
    case -7: return "Error deleting record - record was deleted by other process";
    case -9: return "Cannot update record in temporary mode";
    case -10: return "Cannot delete record in temporary mode";
    case -11: return "Cannot cancel operation in temporary mode";
    case -12: return "Record is locked";
    case -13: return "Table is locked";
    default: return "";
  }
}

namespace {

std::string EngineErrorTextOf(int32_t Code, const std::string& Message) {
  return Code == -8 ? Message : std::string(VldEngineErrorText(Code));
}

}  // namespace

EVldEngineError::EVldEngineError(int32_t Code, const std::string& Message)
    : platform::EDatabaseError("Valdrin Engine Error # " + platform::IntToStr(Code) + " " +
                               EngineErrorTextOf(Code, Message)),
      ErrorCode(Code),
      ErrorText(EngineErrorTextOf(Code, Message)) {}

void DbiError(int32_t Code, const std::string& Message) { throw EVldEngineError(Code, Message); }

void Check(int32_t Status, const std::string& Message) {
  if (Status != 0) DbiError(Status, Message);
}

std::string VldCurrentVersion() { return "5.18 "; }

// --- Query data link -----------------------------------------------------------------

platform::TDataSet* TVldQueryDataLink::GetDetailDataSet() { return FQuery ? FQuery->GetQueryDataSet() : nullptr; }

bool TVldQueryDataLink::QueryActive() {
  platform::TDataSet* query = GetDetailDataSet();
  return query && query->Active();
}

void TVldQueryDataLink::ActiveChanged() {
  if (QueryActive()) FQuery->RefreshParams();
}

void TVldQueryDataLink::CheckBrowseMode() {
  if (QueryActive()) FQuery->GetQueryDataSet()->CheckBrowseMode();
}

void TVldQueryDataLink::RecordChanged(platform::TField* Field) {
  if (!Field && QueryActive()) FQuery->RefreshParams();
}

// --- SQL-script export options ----------------------------------------------------------

void TVldExportToSqlOptions::Assign(platform::TPersistent* Source) {
  if (auto* options = dynamic_cast<TVldExportToSqlOptions*>(Source)) {
    Structure = options->Structure;
    AddDropTable = options->AddDropTable;
    BlobSettings = options->BlobSettings;
    Data = options->Data;
    FieldNamesInInserts = options->FieldNamesInInserts;
    return;
  }
  platform::TPersistent::Assign(Source);
}

}  // namespace valdrin
