#pragma once
// The miscellaneous words (group 207) that other layers serve: the record,
// mark, memo and blob words are installed here by the layer that owns them,
// so that one group handler reads them all. A handler is called with the
// read position just after the sub-code; it reads its arguments and the
// closing bracket itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxvariant.h"

namespace brenmox::bmxcoresolver {
class TBmxCoreSolver;
}

namespace brenmox::bmxfunctions {

using TBmxMiscWordHandler = void (*)(bmxcoresolver::TBmxCoreSolver& solver, uint8_t subCode, TBmxVariant& value);
// Installs the handler of a sub-code (nullptr takes it back); answers the
// previous one. A sub-code the library serves itself never reaches it.
TBmxMiscWordHandler SetMiscWordHandler(uint8_t subCode, TBmxMiscWordHandler handler);

// The table-format conversions behind the words DbfToDat and DatToDbf:
// (session number, true for an engine table to a dBase file, the source's
// name, the target's name) -> 0 or the conversion's engine error number.
// The engine interface installs it; without it DbfToDat fails with 9999
// (last error 187) and DatToDbf answers "not supported".
using TBmxTableConversionHook = int16_t (*)(int16_t session, bool toDBase, const std::string& source,
                                            const std::string& target);
TBmxTableConversionHook SetTableConversionHook(TBmxTableConversionHook hook);
TBmxTableConversionHook GetTableConversionHook();

// The memo export a host may install (slot, column, file name, base URL,
// first, default and back picture, a text): its 16-bit result. Without it
// Memo2Html does nothing and answers 0.
using TMemo2HtmlHook = int16_t (*)(uint8_t slot, uint16_t column, std::u16string_view fileName,
                                   std::u16string_view baseUrl, std::u16string_view firstPicture,
                                   std::u16string_view defaultPicture, std::u16string_view backPicture,
                                   std::u16string_view text);
TMemo2HtmlHook SetMemo2HtmlHook(TMemo2HtmlHook hook);
TMemo2HtmlHook GetMemo2HtmlHook();

// The table handle a host keeps for a relation handle: the job interface
// installs the host's lookup. Without one (or for nullptr) GetTableHdl
// answers 0, "no table".
using TBmxGetTableHdlHook = int16_t (*)(int16_t relation);
TBmxGetTableHdlHook SetGetTableHdlHook(TBmxGetTableHdlHook hook);
int16_t GetTableHdl(int16_t relation);

// A new random GUID in the registry form "{8-4-4-4-12}" when executing,
// else the GUID of zeros.
std::u16string EasyNewGuid(bool executing);

}  // namespace brenmox::bmxfunctions
