#pragma once
// Another table of the same local session as the foreign table of an
// export or import. Writing creates the table from the field definitions
// given (it must not exist yet); a table made by an export that does not
// complete is deleted again, so no half-filled table is left behind.

#include <cstdint>
#include <string>
#include <vector>

#include "brenmox/access/bmxexttable.h"
#include "brenmox/access/brenmox.h"

namespace brenmox::bmxeng {

class TExtBmxTable : public bmxexttable::TExternalTable {
public:
  explicit TExtBmxTable(int16_t session) : Session(session) {}
  ~TExtBmxTable() override;

  int16_t TableLevel = 5;
  void AddFieldSpec(const ::TBmxFieldSpec& spec) { Specs.push_back(spec); }

  void Open() override;
  void Close() override;
  void First() override;
  void Next() override;
  bool Eof() override { return AtEnd; }
  int64_t GetPosition() override;
  int64_t GetSize() override;
  int32_t GetColumnCount() override { return static_cast<int32_t>(Names.size()); }
  std::string GetColumnName(int32_t index) override;
  int32_t GetColumnType(int32_t index) override;
  int32_t GetColumnWidth(int32_t index) override;
  std::u16string GetFieldString(int32_t index) override;
  void SetFieldString(int32_t index, std::u16string_view text) override;
  void Append() override;
  void Post() override;
  void Flush() override;
  void AddColumn(std::string, int32_t, int32_t) override {}

private:
  void Release(bool deleteCreated);

  int16_t Session;
  std::vector<::TBmxFieldSpec> Specs;
  std::vector<std::string> Names;
  std::vector<int16_t> Types;
  int16_t Relation = 0;
  int16_t Table = 0;
  bool OpenedHere = false;
  bool Created = false;
  bool AtEnd = true;
};

}  // namespace brenmox::bmxeng
