#pragma once
// How a table describes itself, and the two abstract classes through which
// the components, the SQL layer and the storage engine reach a table and a
// session without knowing the engine behind them.
//
// Definitions: fields (TVldFieldDef), indexes with their columns
// (TVldIndexDef, TVldIndexColumn) and constraints (NOT NULL, CHECK, UNIQUE,
// PRIMARY KEY), each kept in an ordered collection that owns them, with
// lookup by name (ignoring case) and by object ID, and a stored form that is
// read and written piece by piece, little-endian (see
// docs/formats/valdrin-metadata.md). Every length and count read from a
// stored form is checked before it is trusted: damaged bytes give an
// EVldException with the code of the piece, never a read outside a buffer.
// A collection that fails while loading keeps what it read so far.
//
// Names of definitions are at most 255 characters; a name that its stored
// form cannot hold is refused when written, never cut or wrapped.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/foundation/vldvariant.h"

namespace valdrin {

class TVldExpression;

// The longest name a definition may have.
inline constexpr size_t kVldMaxDefNameLength = 255;

// --- Definitions ---------------------------------------------------------------

class TVldMetaObjectDef {
public:
  TVldMetaObjectDef() = default;
  virtual ~TVldMetaObjectDef();
  TVldMetaObjectDef(const TVldMetaObjectDef&) = delete;
  TVldMetaObjectDef& operator=(const TVldMetaObjectDef&) = delete;

  // Copies name and ID (and in the subclasses everything they add).
  virtual void Assign(const TVldMetaObjectDef& Source);
  virtual void LoadFromStream(TVldStream& Stream);
  virtual void SaveToStream(TVldStream& Stream) const;

  std::string Name;
  int32_t ObjectID = -1;  // given by the storage engine
};

class TVldFieldDef : public TVldMetaObjectDef {
public:
  TVldFieldDef();
  ~TVldFieldDef() override;

  // Sets both types and the size and recomputes the two sizes. 30007 (by
  // declared type) or 30008 (by storage type) when the type has no
  // counterpart.
  void SetFieldDefDataType(TVldAdvancedFieldType AdvancedType, int32_t Size);
  void SetFieldDefDataType(TVldBaseFieldType BaseType, int32_t Size);
  // MemorySize from the type and size; DiskSize 6 for the BLOB kinds (the
  // record holds the BLOB's address there), else MemorySize.
  void RecalcInternalSizes();
  // Parses the default value when it is an expression, not a constant.
  void CreateDefaultValueExprIfNeeded();

  // Source must be a field definition. BaseFieldNo is not copied.
  void Assign(const TVldMetaObjectDef& Source) override;
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;

  TVldBaseFieldType BaseType = bftUnknown;
  TVldAdvancedFieldType AdvancedType = aftUnknown;
  int32_t Size = 0;
  int32_t MemorySize = 0;
  int32_t DiskSize = 0;
  int32_t DiskOffset = 0;
  int32_t MemoryOffset = 0;
  // The field's number in its table's full list; set in the projected
  // lists of a cursor only, never stored.
  int32_t BaseFieldNo = -1;
  TVldVariant DefaultValue;
  std::unique_ptr<TVldExpression> DefaultValueExpression;
  TVldCompressionAlgorithm BLOBCompressionAlgorithm = acaNone;
  uint8_t BLOBCompressionLevel = 0;  // 0 to 9
  int32_t BLOBBlockSize;             // DefaultBLOBBlockSize
  int64_t AutoincIncrement = 1;
  int64_t AutoincInitialValue = 0;
  int64_t AutoincMinValue = 0;
  int64_t AutoincMaxValue = INT64_MAX;
  // 0 or not 0; kept as the byte it is, the components write 0xFF for true.
  uint8_t AutoincCycled = 0;
};

class TVldIndexColumn {
public:
  void Assign(const TVldIndexColumn& Source);
  void LoadFromStream(TVldStream& Stream);
  void SaveToStream(TVldStream& Stream) const;

  std::string FieldName;
  bool Descending = false;
  bool CaseInsensitive = false;
  // Characters of a text field the key holds (fewer: a prefix key).
  int32_t MaxIndexedSize = 20;
};

enum TVldIndexType : uint8_t { itBTree, itAnotherOne };

class TVldIndexDef : public TVldMetaObjectDef {
public:
  TVldIndexDef();
  ~TVldIndexDef() override;

  int32_t GetColumnCount() const { return static_cast<int32_t>(Columns.size()); }
  // Adds empty columns at the end or frees the surplus.
  void SetColumnCount(int32_t N);
  // 10413 outside the columns.
  TVldIndexColumn* GetIndexColumn(int32_t I) const;
  void Assign(const TVldMetaObjectDef& Source) override;
  // One column per name; "DESC" makes it descending, "NO_CASE" case
  // insensitive. 10278 / 10279 when the directions / cases are not as many.
  void AssignByNames(const std::vector<std::string>& FieldNames, const std::vector<std::string>& Directions,
                     const std::vector<std::string>& Cases);
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;

  TVldIndexType IndexType = itBTree;
  std::vector<std::unique_ptr<TVldIndexColumn>> Columns;
  bool Unique = false;
  bool Primary = false;
  int32_t RootPageNo = -1;
  // Made by the storage engine for one session (ORDER BY, DISTINCT); never
  // stored.
  bool IsTemporary = false;
  int32_t SessionID = -1;
  int32_t TableState = 0;
};

// Base of the constraint kinds: what the constraint is named by, on which
// table and on what (the field of NOT NULL and CHECK, the index of UNIQUE
// and PRIMARY KEY).
class TVldConstraintDef : public TVldMetaObjectDef {
public:
  ~TVldConstraintDef() override;
  void Assign(const TVldMetaObjectDef& Source) override;

  const TVldConstraintType ConstraintType;
  std::string ExtraName;  // stored and copied, left empty
  int32_t ExtraID = 0;
  std::string TableName;
  int32_t TableID = 0;
  std::string TargetName;
  int32_t TargetID = 0;

protected:
  explicit TVldConstraintDef(TVldConstraintType Type) : ConstraintType(Type) {}
};

class TVldConstraintDefNotNull : public TVldConstraintDef {
public:
  TVldConstraintDefNotNull() : TVldConstraintDef(ctNotNull) {}
  void SetNames(std::string_view Target, std::string_view Table);
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;
};

class TVldConstraintDefCheck : public TVldConstraintDef {
public:
  TVldConstraintDefCheck() : TVldConstraintDef(ctCheck) {}
  void SetNames(std::string_view Target, std::string_view Table);
  void Assign(const TVldMetaObjectDef& Source) override;
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;

  // Null when there is no bound.
  TVldVariant MinValue;
  TVldVariant MaxValue;
};

struct TVldConstraintColumn {
  std::string ColumnName;
  int32_t ColumnID = 0;
};

class TVldConstraintDefUnique : public TVldConstraintDef {
public:
  TVldConstraintDefUnique() : TVldConstraintDef(ctUnique) {}
  void Assign(const TVldMetaObjectDef& Source) override;
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;

  std::vector<TVldConstraintColumn> Columns;

protected:
  explicit TVldConstraintDefUnique(TVldConstraintType Type) : TVldConstraintDef(Type) {}
};

class TVldConstraintDefPrimary : public TVldConstraintDefUnique {
public:
  TVldConstraintDefPrimary() : TVldConstraintDefUnique(ctPK) {}
};

// --- Collections -------------------------------------------------------------------

class TVldMetaObjectDefs {
public:
  TVldMetaObjectDefs() = default;
  virtual ~TVldMetaObjectDefs();
  TVldMetaObjectDefs(const TVldMetaObjectDefs&) = delete;
  TVldMetaObjectDefs& operator=(const TVldMetaObjectDefs&) = delete;

  virtual int32_t GetCount() const { return static_cast<int32_t>(Items.size()); }
  // The collection takes the definition over. A definition of another kind
  // than the collection holds raises 30035.
  virtual void Add(std::unique_ptr<TVldMetaObjectDef> Def);
  // A new definition of the collection's kind, appended. The base has no
  // kind and raises 30339.
  virtual TVldMetaObjectDef* InternalAddCreated();
  // Clears the collection first; LoadedCount is the count read.
  virtual void LoadFromStream(TVldStream& Stream);
  virtual void SaveToStream(TVldStream& Stream) const;
  // Copies every definition of Source; 10424 for a name that is already
  // present (ignoring case).
  virtual void Assign(const TVldMetaObjectDefs& Source);
  // Indexes outside the definitions raise 10413.
  virtual void Delete(int32_t I);
  virtual void Insert(int32_t I, std::unique_ptr<TVldMetaObjectDef> Def);
  virtual void Move(int32_t From, int32_t To);
  virtual void Clear();

  TVldMetaObjectDef* GetDef(int32_t I) const;
  void SetDef(int32_t I, std::unique_ptr<TVldMetaObjectDef> Def);
  // Names compare ignoring case (the locale's upper case); -1 / nil when
  // absent.
  int32_t GetDefNumberByName(std::string_view Name) const;
  TVldMetaObjectDef* GetDefByName(std::string_view Name) const;
  int32_t GetDefNumberByObjectId(int32_t ID) const;
  TVldMetaObjectDef* GetDefByObjectId(int32_t ID) const;

  int32_t LoadedCount = 0;

protected:
  virtual const char* ClassName() const { return "TVldMetaObjectDefs"; }
  virtual bool Accepts(const TVldMetaObjectDef&) const { return true; }
  void CheckIndex(int32_t I) const;
  // Reads the count at the head of a stored collection; ReadCode for a
  // short read or a count that cannot be right.
  int32_t LoadCount(TVldStream& Stream, int32_t ReadCode);

  std::vector<std::unique_ptr<TVldMetaObjectDef>> Items;
};

class TVldFieldDefs : public TVldMetaObjectDefs {
public:
  TVldMetaObjectDef* InternalAddCreated() override;
  TVldFieldDef* AddCreated() { return static_cast<TVldFieldDef*>(InternalAddCreated()); }
  TVldFieldDef* GetFieldDef(int32_t I) const { return static_cast<TVldFieldDef*>(GetDef(I)); }
  TVldFieldDef* GetFieldDefByName(std::string_view Name) const {
    return static_cast<TVldFieldDef*>(GetDefByName(Name));
  }
  // Both offsets start after the null-flag bitmap and follow the fields in
  // list order.
  void RecalcFieldOffsets();
  // Null-flag bitmap plus the fields' sizes in a memory (disk) record.
  int32_t GetMemoryRecordBufferSize() const;
  int32_t GetDiskRecordBufferSize() const;

protected:
  const char* ClassName() const override { return "TVldFieldDefs"; }
  bool Accepts(const TVldMetaObjectDef& Def) const override;
};

class TVldIndexDefs : public TVldMetaObjectDefs {
public:
  TVldMetaObjectDef* InternalAddCreated() override;
  TVldIndexDef* AddCreated() { return static_cast<TVldIndexDef*>(InternalAddCreated()); }
  TVldIndexDef* GetIndexDef(int32_t I) const { return static_cast<TVldIndexDef*>(GetDef(I)); }
  void SetIndexDef(int32_t I, std::unique_ptr<TVldIndexDef> Def) { SetDef(I, std::move(Def)); }
  TVldIndexDef* GetIndexDefByName(std::string_view Name) const {
    return static_cast<TVldIndexDef*>(GetDefByName(Name));
  }
  TVldIndexDef* GetIndexDefByObjectId(int32_t ID) const { return static_cast<TVldIndexDef*>(GetDefByObjectId(ID)); }
  // Temporary indexes are left out.
  void SaveToStream(TVldStream& Stream) const override;

  // The ObjectID of the first index whose leading columns serve the fields
  // in the given directions ("ASC", "DESC", anything else: either) and
  // cases ("CASE" for text fields, "NO_CASE", anything else: either); -1
  // when none. Temporary indexes of other sessions do not count. A nil
  // list raises 10389 / 10390 / 10391, lists of other lengths 10276 /
  // 10277. FieldDefs (may be nil) tells which fields are texts.
  int32_t FindIndex(const std::vector<std::string>* FieldNames, const std::vector<std::string>* Directions,
                    const std::vector<std::string>* Cases, int32_t SessionID, const TVldFieldDefs* FieldDefs) const;
  bool IsIndexExists(const std::vector<std::string>* FieldNames, const std::vector<std::string>* Directions,
                     const std::vector<std::string>* Cases, int32_t SessionID, const TVldFieldDefs* FieldDefs) const {
    return FindIndex(FieldNames, Directions, Cases, SessionID, FieldDefs) != -1;
  }

protected:
  const char* ClassName() const override { return "TVldIndexDefs"; }
  bool Accepts(const TVldMetaObjectDef& Def) const override;
};

class TVldConstraintDefs : public TVldMetaObjectDefs {
public:
  TVldConstraintDefNotNull* AddNotNull();
  TVldConstraintDefCheck* AddCheck();
  TVldConstraintDefPrimary* AddPK();
  TVldConstraintDefUnique* AddUnique();
  TVldConstraintDef* GetConstraintDef(int32_t I) const { return static_cast<TVldConstraintDef*>(GetDef(I)); }

  // Each definition becomes a new one of its kind; 30035 for a kind
  // without a class.
  void Assign(const TVldMetaObjectDefs& Source) override;
  // Each definition is preceded by its constraint type byte; 30316 for a
  // type without a class.
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;

protected:
  const char* ClassName() const override { return "TVldConstraintDefs"; }
  bool Accepts(const TVldMetaObjectDef& Def) const override;

private:
  static std::unique_ptr<TVldConstraintDef> CreateOfType(TVldConstraintType Type);
};

}  // namespace valdrin
