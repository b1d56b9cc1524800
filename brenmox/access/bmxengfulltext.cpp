// The full-text family of the engine interface: indexes of a relation
// (over a word table and a Relation column, or of the table's own kind),
// their names and definitions, and searching through a table handle.

#include <algorithm>
#include <cstring>
#include <string>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxremsess.h"
#include "brenmox/access/bmxengdispatch.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxftinterface.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

namespace {

namespace rc = brenmox::bmxresult;

// The texts of a list field: each ended by a zero, the list by an empty
// one, all within the field.
template <std::size_t N>
std::u16string JoinListField(const TBmxWideChar (&field)[N], char16_t separator) {
  // The field A, zero, B, zero, zero becomes "A,B": the index moves from 0 to 2 to 4, where the
  // empty text ends the list. The separator goes in front of each text but the first, so none is
  // left at the end.
  std::u16string joined;
  std::size_t i = 0;
  while (i < N && field[i] != 0) {
    std::size_t end = i;
    while (end < N && field[end] != 0) ++end;
    if (!joined.empty()) joined += separator;
    joined.append(reinterpret_cast<const char16_t*>(field + i), end - i);
    // Steps over the closing zero. A text that fills the field to its end has none; the index then
    // lands one past N and the loop condition stops it.
    i = end + 1;
  }
  return joined;
}

// The Relation column definition of the relation's column, or null.
const TBmxAdlColumnDef* RelationColumnDef(TBmxRelation& relation, int32_t column) {
  // The range test must stand first, as the data type is asked for by column number. Callers rely
  // on it too: they pass the result of a name search without checking it.
  if (column < 1 || column > relation.GetColumnCount() || relation.GetDataType(column) != bctRelation) return nullptr;
  return dynamic_cast<const TBmxAdlColumnDef*>(relation.GetColumnDef(column));
}

}  // namespace

extern "C" {

int16_t BmxRltnCreateFullTextIndex(int16_t relation, const TBmxFullTextDefinition* definition,
                                   TBmxProgressCallback progress) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    if (!definition) return rc::DoesNotFit;
    TBmxServices& services = *c.Session.GetServices();
    // The word table is named, not given as a handle, so it must be found among the relations of
    // this session; a slot below 1 means it was not.
    const int16_t wordSlot = c.Session.FindRltnIdx(platform::WideToAnsi(FieldTextW(definition->WordTable)));
    if (wordSlot < 1) return rc::InvalidRelationHandle;
    const std::string columnName = platform::WideToAnsi(FieldTextW(definition->RelationColumn));
    const TBmxAdlColumnDef* def = RelationColumnDef(c.Relation, c.Relation.FindFieldNo(columnName));
    // The column must exist, be of the Relation type and point to the very word table named in the
    // definition. The last error then carries the column name, whichever of these fails.
    if (!def || def->LinkedRltnIdx != uint16_t(wordSlot)) {
      services.SetLastError(err::UnknownIdentifier, columnName);
      return rc::UnknownColumn;
    }
    // A third table is involved besides the relation and the word table: the one named by the
    // column definition. It has to be present in the session as well.
    if (def->RelTableRltnIdx == 0 || !c.Session.GetRelation(def->RelTableRltnIdx)) return rc::InvalidRelationHandle;
    const std::u16string columns = JoinListField(definition->Columns, u',');
    TBmxCoreCoder* coder = services.GetCoder();
    if (!coder) return rc::InvalidExpression;
    TBmxRltnIdxSet own, used;
    own.set(std::size_t(c.Slot));
    std::string code;
    uint32_t flags = 0;
    if (coder->CheckExpression(0, uint16_t(c.Slot), own, code, used, columns, flags) != 0) return rc::InvalidExpression;
    // The column list must read this relation and no other. A list that also uses a second
    // relation sets another bit and is refused; one that reads no relation at all leaves the set
    // empty and is refused too.
    if (used != own) return rc::UnknownColumn;
    // Packs the five switches into bits 1, 2, 4, 8 and 16. The second one is inverted: its bit is
    // set when the switch is 0. With Option1 and Option3 on and the rest 0 the result is 1 + 2 + 4
    // = 7; with all at 0 it is 2.
    uint16_t options = 0;
    if (definition->Option1 != 0) options |= 1;
    if (definition->Option2 == 0) options |= 2;
    if (definition->Option3 != 0) options |= 4;
    if (definition->Option4 != 0) options |= 8;
    if (definition->Option5 != 0) options |= 16;
    int32_t built = 0;
    // The definition is also an output: Result1 is written through the const pointer, so the
    // caller's structure must lie in writable memory.
    auto* result = const_cast<TBmxFullTextDefinition*>(definition);
    const int16_t r = c.Session.CreateFullTextIndex(
        c.Slot, def->Name, columns, options, CursorProgress(progress),
        platform::WideToAnsi(FieldTextW(definition->StopWordFile)), definition->Limit1, definition->Limit2,
        FieldTextW(definition->WordChars), &built);
    // Filled in before the result is tested, so the caller receives the number after a failure
    // too.
    result->Result1 = built;
    if (r < 0) return r;
    // Every handle on the word table starts again at its first record.
    for (int16_t h = 1; h <= TBmxCursor::MaxCursors; ++h) {
      TBmxCursor* cursor = TBmxCursor::GetCursor(h);
      if (cursor && cursor->GetSessionHandle() == c.Session.GetHandle() && cursor->GetRltnIdx() == uint16_t(wordSlot))
        cursor->First();
    }
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2022, relation, definition, progress));
}

int16_t BmxRltnCreateFullTextIndex2(int16_t relation, const char* indexName, const char* columns,
                                    const char* dictionary, TBmxProgressCallback progress) {
  return OnRelation(relation, TRelationNeeds::EngineTable, [&](TRelationCall& c) -> int16_t {
    // Passes the texts on unchanged and hands back the table's own result, unlike the refresh
    // below, which reduces success to 0.
    return c.Table->CreateFullTextIndex(TextIn(indexName), TextIn(columns), TextIn(dictionary),
                                        CursorProgress(progress));
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2023, relation, indexName, columns, dictionary, progress));
}

int16_t BmxRltnRefreshFullTextIndex(int16_t relation, const char* indexName, TBmxProgressCallback progress) {
  return OnRelation(relation, TRelationNeeds::EngineTable, [&](TRelationCall& c) -> int16_t {
    const int16_t number = c.Table->GetFullTextIndexNo(TextIn(indexName));
    // Full-text index numbers start at 1, so 0 and negative answers mean that the name is unknown.
    if (number < 1) return rc::NoIndex;
    const int16_t r = c.Table->RefreshFullTextIndex(number, CursorProgress(progress));
    // The caller sees 0 for each successful refresh, even if the table answers with a positive
    // number.
    return r < 0 ? r : int16_t(0);
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2024, relation, indexName, progress));
}

int16_t BmxRltnDeleteFulltextIndex(int16_t relation, const char* indexName) {
  return OnRelation(relation, TRelationNeeds::EngineTable, [&](TRelationCall& c) -> int16_t {
    const int16_t number = c.Table->GetFullTextIndexNo(TextIn(indexName));
    if (number < 1) return rc::NoIndex;
    // The table's own error code is replaced by one general answer.
    return c.Table->DeleteFulltextIndex(number) < 0 ? rc::CannotDeleteIndex : int16_t(0);
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2016, relation, indexName));
}

int16_t BmxRltnGetFulltextIndexCount(int16_t relation) {
  // The count is also the highest position that BmxRltnGetFulltextIndexSpec accepts.
  return OnRelation(relation, TRelationNeeds::EngineTable,
                    [&](TRelationCall& c) { return c.Table->GetFullTextIndexCount(); },
                        int16_t(bmxresult::InvalidRelationHandle), Remote(2007, relation));
}

int16_t BmxRltnGetFulltextIndexSpec(int16_t relation, int16_t position, TBmxFullTextIndexSpec* spec) {
  return OnRelation(relation, TRelationNeeds::EngineTable, [&](TRelationCall& c) -> int16_t {
    if (!spec) return rc::DoesNotFit;
    // Cleared before the position is checked, so that a refused call leaves zeros and not the
    // contents of an earlier one.
    std::memset(spec, 0, sizeof *spec);
    if (position < 1 || position > c.Table->GetFullTextIndexCount()) return rc::NoIndex;
    IBmxFulltextIndex* index = c.Table->GetFullTextIndex(position);
    if (!index) return rc::NoIndex;
    SetFieldText(spec->Name, index->GetName());
    // The name is already stored at this point, while columns and dictionary are read after the
    // index is open. If opening fails, the caller still learns which index it was.
    if (c.Table->OpenFullTextIndex(position) < 0) return rc::IndexNotAvailable;
    SetFieldText(spec->Columns, index->GetColumnList());
    SetFieldText(spec->Dictionary, index->GetDictionaryTableName());
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2008, relation, position, spec));
}

int16_t BmxRltnFullTextIndexGetIndexNames(int16_t relation, char* buffer, int16_t maxLength) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    // Collects one name per Relation column that links to a table present in the session. Two
    // columns linked to the same word table give its name twice.
    std::string names;
    for (int32_t column = 1; column <= c.Relation.GetColumnCount(); ++column) {
      const TBmxAdlColumnDef* def = RelationColumnDef(c.Relation, column);
      if (!def || def->LinkedRltnIdx == 0) continue;
      TBmxRelation* words = c.Session.GetRelation(def->LinkedRltnIdx);
      if (!words) continue;
      // The name reported is the word table's file name without folder and extension.
      names += platform::ChangeFileExt(platform::ExtractFileName(words->GetName()), "");
      names += '\0';
    }
    // The extra zero closes the list: tables A and B give A, zero, B, zero, zero, which is 5
    // bytes. Without any name the list is a single zero.
    names += '\0';
    // A missing buffer is no error; the call answers 0 and copies nothing.
    if (!buffer || maxLength <= 0) return 0;
    if (int32_t(names.size()) > maxLength) {
      std::memcpy(buffer, names.data(), std::size_t(maxLength));
      buffer[maxLength - 1] = '\0';
    } else {
      std::memcpy(buffer, names.data(), names.size());
    }
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2010, relation, buffer, maxLength));
}

int16_t BmxRltnFullTextIndexGetRelationNames(int16_t relation, int16_t wordTable, char* buffer, int32_t maxLength) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    std::string name;
    // Slots are compared below, and they mean something within one session only. A word table of
    // another session therefore gives an empty name, with 0 as the result.
    if (TRelationList::GetSessionHandle(wordTable) == c.Session.GetHandle()) {
      const uint16_t wordSlot = uint16_t(TRelationList::GetRltnIdx(wordTable));
      // Stops at the first column that links to the word table, so with several such columns the
      // lowest number wins.
      for (int32_t column = 1; column <= c.Relation.GetColumnCount() && name.empty(); ++column) {
        const TBmxAdlColumnDef* def = RelationColumnDef(c.Relation, column);
        if (def && def->LinkedRltnIdx == wordSlot) name = def->Name;
      }
    }
    CopyOut(buffer, name, maxLength);
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2026, relation, wordTable, buffer, maxLength));
}

int16_t BmxTableMarkFullText(int16_t table, const TBmxFullTextSearch* search, uint8_t remoteFlag,
                             TBmxProgressCallback progress) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    if (!search) return rc::DoesNotFit;
    TBmxLocalSession* session = LocalSession(c.GetSessionHandle());
    const std::string wordTable = platform::WideToAnsi(FieldTextW(search->WordTable));
    // A missing session is turned into slot 0, so the test below also protects the use of the
    // session pointer after it.
    const int16_t slot = session ? session->FindRltnIdx(wordTable) : int16_t(0);
    if (slot < 1) return rc::InvalidRelationHandle;
    // The relation found supplies the name for the filter, not the text the caller wrote. The
    // progress callback and remoteFlag play no part in the local search; they go into the remote
    // request.
    return c.SetWordFilter(session->GetRelation(slot)->GetName(), FieldTextW(search->SearchText), 1);
  }, Remote(3072, table, search, remoteFlag, progress));
}

}  // extern "C"

}  // namespace brenmox::bmxeng
