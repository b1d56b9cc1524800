#pragma once
// A table in three forms and the conversions between them: the platform's
// field and index definitions (what applications and the data-set machinery
// see), the advanced definitions below (everything a Valdrin column and
// index can declare; edited by applications and by the schema statements)
// and the engine's definitions (TVldFieldDefs, TVldIndexDefs,
// TVldConstraintDefs: what the local cursor and the storage engine take).
//
// Types go through the foundation's type table (vldconverts.h), first
// matching row first, so a platform ftWideString becomes a fixed wide text
// and an ftFloat or ftBCD a double; see SQLFieldTypes there.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/dbtypes.h"
#include "valdrin/foundation/vldbase.h"

namespace platform {
class TDataSet;
class TFieldDefs;
class TIndexDefs;
class TStringList;
}  // namespace platform

namespace valdrin {

enum TCompressionAlgorithm : uint8_t { caNone, caZLIB, caBZIP, caPPM };

// One column as an application declares it.
class TVldAdvFieldDef {
public:
  TVldAdvFieldDef();
  TVldAdvFieldDef(const TVldAdvFieldDef&) = delete;
  TVldAdvFieldDef& operator=(const TVldAdvFieldDef&) = delete;
  // Every field; the three values as copies.
  void Assign(const TVldAdvFieldDef& Source);

  std::string Name;
  int32_t ObjectID = -1;  // -1 for a field not yet stored
  TVldAdvancedFieldType FieldType = aftUnknown;
  bool Required = false;
  int32_t Size = 0;
  TVldVariant DefaultValue;
  TVldVariant MinValue;
  TVldVariant MaxValue;
  int64_t AutoincIncrement = 1;
  int64_t AutoincInitialValue = 0;
  int64_t AutoincMinValue = 0;
  int64_t AutoincMaxValue = INT64_MAX;
  bool AutoincCycled = false;
  TCompressionAlgorithm BlobCompressionAlgorithm = caNone;
  uint8_t BlobCompressionMode = 0;  // 1 to 9 when compressing
  int32_t BlobBlockBytes;           // the foundation's default block size
};

class TVldAdvFieldDefs {
public:
  TVldAdvFieldDefs() = default;
  TVldAdvFieldDefs(const TVldAdvFieldDefs&) = delete;
  TVldAdvFieldDefs& operator=(const TVldAdvFieldDefs&) = delete;

  int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
  TVldAdvFieldDef* GetDef(int32_t I) const { return FItems.at(static_cast<size_t>(I)).get(); }
  TVldAdvFieldDef* operator[](int32_t I) const { return GetDef(I); }
  void SetDef(int32_t I, std::unique_ptr<TVldAdvFieldDef> Def) { FItems.at(static_cast<size_t>(I)) = std::move(Def); }
  TVldAdvFieldDef* AddFieldDef();
  TVldAdvFieldDef* Add(const std::string& Name, TVldAdvancedFieldType FieldType, int32_t Size = 0,
                       bool Required = false, TCompressionAlgorithm CompressionAlgorithm = caNone,
                       uint8_t CompressionMode = 0);
  // The first entry of that name, ignoring case; nil when none.
  TVldAdvFieldDef* Find(const std::string& Name) const;
  // 30349 "Field '%s' not found".
  void DeleteFieldDef(const std::string& Name);
  void Clear() { FItems.clear(); }
  void Assign(const TVldAdvFieldDefs& Source);

private:
  std::vector<std::unique_ptr<TVldAdvFieldDef>> FItems;
};

// One index as an application declares it. The three field lists and the
// sizes are ";"-separated.
class TVldAdvIndexDef {
public:
  void Assign(const TVldAdvIndexDef& Source) { *this = Source; }

  std::string Name;
  std::string Fields;
  std::string DescFields;
  std::string CaseInsFields;
  platform::TIndexOptions Options;  // primary and unique count
  std::string MaxIndexedSizes;
  // Made by the engine for a search or an ORDER BY.
  bool Temporary = false;
};

class TVldAdvIndexDefs {
public:
  explicit TVldAdvIndexDefs(platform::TDataSet* DataSet = nullptr) : FDataSet(DataSet) {}
  TVldAdvIndexDefs(const TVldAdvIndexDefs&) = delete;
  TVldAdvIndexDefs& operator=(const TVldAdvIndexDefs&) = delete;

  int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
  TVldAdvIndexDef* GetDef(int32_t I) const { return FItems.at(static_cast<size_t>(I)).get(); }
  TVldAdvIndexDef* operator[](int32_t I) const { return GetDef(I); }
  void SetDef(int32_t I, std::unique_ptr<TVldAdvIndexDef> Def) { FItems.at(static_cast<size_t>(I)) = std::move(Def); }
  TVldAdvIndexDef* AddIndexDef();
  TVldAdvIndexDef* Add(const std::string& Name, const std::string& Fields, platform::TIndexOptions Options = {},
                       bool Temporary = false, const std::string& DescFields = "",
                       const std::string& CaseInsFields = "", const std::string& MaxIndexedSizes = "");
  TVldAdvIndexDef* Find(const std::string& Name) const;
  // 20190 "Index '%s' not found".
  void DeleteIndexDef(const std::string& Name);
  void Clear() { FItems.clear(); }
  // With SkipTemporary, temporary entries and entries whose upper-cased
  // name holds "TEMPORARY" are left out.
  void Assign(const TVldAdvIndexDefs& Source, bool SkipTemporary = false);
  // The owning data set's index definitions read again.
  void Update();

private:
  platform::TDataSet* FDataSet;
  std::vector<std::unique_ptr<TVldAdvIndexDef>> FItems;
};

// --- Field definitions (each conversion clears its target first) -------------------

void ConvertFieldDefsToVldFieldDefs(const platform::TFieldDefs& FieldDefs, TVldFieldDefs& EngineFieldDefs);
void ConvertFieldDefsToAdvFieldDefs(const platform::TFieldDefs& FieldDefs, TVldAdvFieldDefs& AdvFieldDefs);
void ConvertAdvFieldDefsToFieldDefs(const TVldAdvFieldDefs& AdvFieldDefs, platform::TFieldDefs& FieldDefs);
// Not-null and range constraints unless Temporary; then the constraint of
// every primary or unique engine index.
void ConvertAdvFieldDefsToVldFieldDefs(const TVldAdvFieldDefs& AdvFieldDefs, TVldFieldDefs& EngineFieldDefs,
                                       const TVldIndexDefs& EngineIndexDefs, bool Temporary,
                                       TVldConstraintDefs& ConstraintDefs);
// FieldDefs are a cursor's visible fields, TableFieldDefs its table's.
// 30032 / 30031 for a constraint on an unknown field, 30039 for a
// constraint kind without an advanced form.
void ConvertVldFieldDefsToAdvFieldDefs(const TVldFieldDefs& FieldDefs, const TVldFieldDefs& TableFieldDefs,
                                       const TVldConstraintDefs& ConstraintDefs, TVldAdvFieldDefs& AdvFieldDefs);
void ConvertVldFieldDefsToFieldDefs(const TVldFieldDefs& EngineFieldDefs, const TVldConstraintDefs& ConstraintDefs,
                                    platform::TFieldDefs& FieldDefs);
bool FindFieldInFieldDefs(const platform::TFieldDefs& FieldDefs, const std::string& Name);
// Commas become ";"; the names one by one.
void GetNamesList(platform::TStringList* Strings, std::string& Text);
std::vector<std::string> GetNamesList(const std::string& Text);

// --- Index definitions ------------------------------------------------------------------------

// 20048 for an empty name, 20049 for no fields, 20050 for a field not in
// FieldDefs. A column is descending when named in DescFields (or, with
// DescFields empty, by the descending option), case-insensitive likewise;
// its indexed size is the entry of MaxIndexedSizes at its position, else 20.
void FillVldIndexDef(TVldIndexDef& EngineIndexDef, const std::string& Name, const std::string& Fields,
                     platform::TIndexOptions Options, bool Temporary, const std::string& DescFields,
                     const std::string& CaseInsFields, const std::string& MaxIndexedSizes,
                     const platform::TFieldDefs& FieldDefs);
void ConvertAdvIndexDefToVldIndexDef(const TVldAdvIndexDef& AdvIndexDef, TVldIndexDef& EngineIndexDef,
                                     const platform::TFieldDefs& FieldDefs);
void ConvertAdvIndexDefsToVldIndexDefs(const TVldAdvIndexDefs& AdvIndexDefs, TVldIndexDefs& EngineIndexDefs,
                                       const platform::TFieldDefs& FieldDefs);
void ConvertVldIndexDefToAdvIndexDef(const TVldIndexDef& EngineIndexDef, TVldAdvIndexDef& AdvIndexDef);
void ConvertVldIndexDefsToAdvIndexDefs(const TVldIndexDefs& EngineIndexDefs, TVldAdvIndexDefs& AdvIndexDefs);
void ConvertAdvIndexDefsToIndexDefs(const TVldAdvIndexDefs& AdvIndexDefs, platform::TIndexDefs& IndexDefs);
void ConvertIndexDefsToAdvIndexDefs(const platform::TIndexDefs& IndexDefs, TVldAdvIndexDefs& AdvIndexDefs);

TVldCompressionAlgorithm ConvertCompressionAlgorithmToVldCompressionAlgorithm(TCompressionAlgorithm Algorithm);
TCompressionAlgorithm ConvertVldCompressionAlgorithmToCompressionAlgorithm(TVldCompressionAlgorithm Algorithm);

// Type classes of the declared types.
bool IsAdvStringType(TVldAdvancedFieldType Type);  // char, string, wide char, wide string, GUID
bool IsAdvBytesType(TVldAdvancedFieldType Type);
bool IsAdvBlobType(TVldAdvancedFieldType Type);
bool IsAdvSizeableType(TVldAdvancedFieldType Type);  // the string types but GUID, and the bytes types

}  // namespace valdrin
