#pragma once
// What nearly every layer of the engine shares: named definitions of a
// table (candidate and foreign keys) and their list, database locations,
// pending memo and blob values, relation slot sets and small common types.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/mrvutils.h"

namespace brenmox {

// A value kind that stands for an object: 7, or 1000 and above read as an
// unsigned 16-bit number.
inline bool IsClassType(int16_t kind) { return kind == 7 || uint16_t(kind) >= 1000; }

// Locations: "database@server" names a database on a remote server.
bool IsServerLocation(std::string_view location);
std::string ExtractServer(std::string_view location);
std::string ExtractDatabase(std::string_view location);

// A memo, blob or wide-memo value travelling with a record.
struct TBmxBlobData {
  int32_t ColumnNo = 0;  // 0 or less: unused entry
  std::string Content;
  std::u16string WideContent;
};
using TBmxBlobDataList = std::vector<TBmxBlobData>;

void ClearBlobDataList(TBmxBlobDataList& list);
bool IsBlobDataListEmpty(const TBmxBlobDataList& list);

// Relation slots.
using TBmxRltnIdx = uint16_t;  // 1..254
using TBmxRltnIdxSet = std::bitset<256>;
using TBmxDynRltnIdxVector = std::vector<uint16_t>;
// Slots 1 to 254, the ones a local session can use.
const TBmxRltnIdxSet& AllRltnIdxSet();

// One part of an index vector: column number (bit 15 descending, bit 14 a
// variable), byte count, key type.
struct TIndexVectorItem {
  uint16_t ColumnNo = 0;
  uint16_t ByteCount = 0;
  uint8_t KeyType = 0;
  friend bool operator==(const TIndexVectorItem&, const TIndexVectorItem&) = default;
};
using TIndexVector = std::array<TIndexVectorItem, 10>;
inline constexpr TIndexVector EmptyIndexVector{};

enum TBmxIsolationLevel : uint8_t { tilNone, tilDirtyRead, tilReadCommited, tilRepeatableRead };
enum TBmxExpressionSyntax : uint8_t { tesBrenmoxPL, tesBrenmoxSQL };
enum TBmxNativeType : uint8_t {
  tntNone, tntI1, tntI2, tntI4, tntI8, tntR4, tntR8, tntU1, tntU2, tntU4, tntU8, tntLPStr, tntLPWStr
};
enum TEasyParamDirection : uint8_t { pdIn, pdOut, pdInOut };
enum TBmxReferentialAction : uint8_t { traNone, traSetNull, traSetDefault, traCascade };

// A key as the engine interface passes it: 298 bytes (see BmxKeySpecToBytes).
struct TBmxKeySpec {
  bool Primary = false;
  std::string Name;     // at most 40 characters
  std::string Columns;  // comma text, at most 255 characters
};
inline constexpr size_t BmxKeySpecSize = 298;
// Byte 0 the primary flag, 1..41 the name and 42..297 the columns, each
// zero-terminated.
std::array<uint8_t, BmxKeySpecSize> BmxKeySpecToBytes(const TBmxKeySpec& spec);
TBmxKeySpec BmxKeySpecFromBytes(const std::array<uint8_t, BmxKeySpecSize>& bytes);

// The platform string list's comma text: an item holding a blank, a comma
// or a double quote is quoted, its double quotes doubled.
std::string ToCommaText(const std::vector<std::string>& items);
std::vector<std::string> FromCommaText(std::string_view text);

class TBmxNamedDef : public TObject {
public:
  explicit TBmxNamedDef(std::string_view name);
  virtual std::unique_ptr<TBmxNamedDef> Clone() const = 0;
  const std::string& GetName() const { return Name; }
  void SetName(std::string_view name);

private:
  std::string Name;
};

class TBmxNamedDefs : public TMrvObjectList {
public:
  explicit TBmxNamedDefs(bool ownsObjects = true) : TMrvObjectList(ownsObjects) {}
  int32_t Add(std::unique_ptr<TBmxNamedDef> def);
  // Ignoring letter case; -1 when absent.
  int32_t FindByName(std::string_view name) const;
  void DeleteByName(std::string_view name);
  virtual TBmxNamedDef* GetNamedDef(int32_t index) const;
};

class TBmxCandidateKeyDef : public TBmxNamedDef {
public:
  TBmxCandidateKeyDef(std::string_view name, std::string_view columnNames, bool primary);
  TBmxCandidateKeyDef(std::string_view name, std::u16string_view columnNames, bool primary);

  // Splits at commas; "$name", "{name}" and "${name}" give name.
  void ColumnNamesFromString(std::string_view text);
  void AddColumnName(std::string_view name) { ColumnNames.emplace_back(name); }
  const std::string& GetColumnName(int32_t index) const;
  int32_t GetColumnCount() const { return int32_t(ColumnNames.size()); }
  bool GetPrimary() const { return Primary; }
  std::u16string GetColumnNamesStr() const;
  std::string GetColumnNamesBmx() const;
  void GetKeySpec(TBmxKeySpec& spec) const;
  std::unique_ptr<TBmxNamedDef> Clone() const override;

private:
  bool Primary;
  std::vector<std::string> ColumnNames;
};

class TBmxForeignKeyDef : public TBmxNamedDef {
public:
  TBmxForeignKeyDef(std::string_view name, std::string_view columns, std::string_view parentTable,
                    std::string_view parentColumns, TBmxReferentialAction updateAction,
                    TBmxReferentialAction deleteAction);
  // Wide column lists: every name gets a "$" in front.
  TBmxForeignKeyDef(std::string_view name, std::u16string_view columns, std::string_view parentTable,
                    std::u16string_view parentColumns, TBmxReferentialAction updateAction,
                    TBmxReferentialAction deleteAction);

  void AddColumnName(std::string_view name) { ColumnNames.emplace_back(name); }
  void AddParentColumnName(std::string_view name) { ParentColumnNames.emplace_back(name); }
  const std::string& GetColumnName(int32_t index) const;
  const std::string& GetParentColumnName(int32_t index) const;
  int32_t GetColumnCount() const { return int32_t(ColumnNames.size()); }
  int32_t GetParentColumnCount() const { return int32_t(ParentColumnNames.size()); }
  std::u16string GetColumnNamesStr() const;
  std::u16string GetParentColumnNamesStr() const;
  std::string GetColumnNamesBmx() const { return ToCommaText(ColumnNames); }
  std::string GetParentColumnNamesBmx() const { return ToCommaText(ParentColumnNames); }
  void SetColumnNamesBmx(std::string_view text) { ColumnNames = FromCommaText(text); }
  void SetParentColumnNamesBmx(std::string_view text) { ParentColumnNames = FromCommaText(text); }
  const std::string& GetParentTableName() const { return ParentTableName; }
  void SetParentTableName(std::string_view name) { ParentTableName = name; }
  TBmxReferentialAction GetUpdateAction() const { return UpdateAction; }
  TBmxReferentialAction GetDeleteAction() const { return DeleteAction; }
  void SetUpdateAction(TBmxReferentialAction a) { UpdateAction = a; }
  void SetDeleteAction(TBmxReferentialAction a) { DeleteAction = a; }
  std::unique_ptr<TBmxNamedDef> Clone() const override;

private:
  std::vector<std::string> ColumnNames;
  std::string ParentTableName;
  std::vector<std::string> ParentColumnNames;
  TBmxReferentialAction UpdateAction;
  TBmxReferentialAction DeleteAction;
};

// Logging hooks of this layer; they do nothing.
inline void OpenProtocol() {}
inline void CloseProtocol() {}
inline void Protocol(std::string_view, int32_t) {}

}  // namespace brenmox
