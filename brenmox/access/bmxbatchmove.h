#pragma once
// TBmxBatchMove: moves records between a Brenmox data set and a file
// (separated text, dBase, XML data packet, another native table) or any
// other data set of the platform. File transfers run inside the engine
// (its import and export functions); transfers between two data sets run
// record by record here, in one of five modes: append, update, append or
// update, copy (the target made anew from the source's definitions) and
// delete. Update, append-update and delete find the target record by the
// key of the target's current index.
//
// Mappings are lines "target=source": a column name or "$" and a column
// number counting from 1 on each side (the source of a file import must be
// a "$" number).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxdataset.h"
#include "brenmox/access/brenmox.h"
#include "platform/db/stringlist.h"

namespace brenmox {

namespace bmxdataset {
class TBmxTable;
}

enum TBatchMoveDirection : uint8_t { bmdImport, bmdExport };

class TBmxBatchMove : public platform::TComponent {
public:
  explicit TBmxBatchMove(platform::TComponent* Owner);
  ~TBmxBatchMove() override;

  // --- Published properties
  TBmxDataSet* BmxDataSet() const { return FBmxDataSet; }
  void SetBmxDataSet(TBmxDataSet* Value);
  std::string FileName;
  ::TBmxTableFormat FileType = ::tffDBase;
  ::TBmxCharSet CharSet = ::tcsAnsi;
  char Quote = 0;
  char Separator = 0;
  TBatchMoveDirection Direction = bmdImport;
  bool RecalcAutoInc = true;
  bool ColumnNames = false;
  // A condition on the source records.
  const std::u16string& Filter() const { return FFilter; }
  void SetFilter(const std::string& Value);
  platform::TStringList& Mappings() { return *FMappings; }
  ::TBmxBatchMode Mode = ::tbmAppend;
  platform::TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(platform::TDataSet* Value);
  TBmxProgressEvent OnProgress;

  // --- Public state
  // Records the last Execute moved (deleted, for tbmDelete).
  int32_t MovedCount = 0;
  // Records a file import could not store.
  int32_t ErrorCount = 0;
  bool LinksAsNumbers = true;

  void Execute();
  void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;

  // The progress callback of the file transfers: a total of 0 counts as
  // Done; OnProgress of the batch move Execute runs on this thread gets
  // the rounded percentage; 1 when it asked to stop.
  static int16_t ProgressCallback(int32_t Done, int32_t Total);

private:
  void ExportToFile();
  void ImportFromFile();
  void MoveDataSets();
  // MoveDataSets' steps: which source field feeds each target field, the
  // target's key fields, and one value moved.
  std::vector<int32_t> MapBatchFields(platform::TDataSet& S, platform::TDataSet& T);
  std::vector<bool> BatchKeyFields(bmxdataset::TBmxTable* table, platform::TDataSet& T, size_t fieldCount);
  void MoveBatchValue(TBmxDataSet* sourceBmx, TBmxDataSet* targetBmx, platform::TField* F, platform::TField* G);
  int16_t Session();
  // The engine's columns of the Brenmox data set: names and types.
  void ReadColumns(std::vector<std::string>& Names, std::vector<int16_t>& Types);

  TBmxDataSet* FBmxDataSet = nullptr;
  platform::TDataSet* FDataSet = nullptr;
  std::u16string FFilter;
  std::unique_ptr<platform::TStringList> FMappings;
};

}  // namespace brenmox
