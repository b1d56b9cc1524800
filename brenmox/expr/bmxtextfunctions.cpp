// The text-file words (group 204) over the script files.

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxeasyfile.h"
#include "brenmox/expr/bmxfunctions.h"
#include "brenmox/expr/bmxfunctions_internal.h"
#include "brenmox/expr/bmxwordcodes.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"

namespace brenmox::bmxfunctions {

using bmxcoresolver::TBmxCoreSolver;

namespace {

// Handles one word of tag 204: the next code byte picks the word, then the parameters are read in
// written order, since reading them moves the solver's position. A file is touched only after the
// closing parenthesis has been read and only when GetEM() is true. Otherwise the parameters are
// still consumed and a result of the same type is set.
void TextFunction(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  const uint8_t sub = solver.ReadByte();
  // Any other byte leaves before a parameter is read, with value and the solver's error as they
  // were.
  if (sub < 1 || sub > 9) return;
  const bool em = solver.GetEM();
  try {
    if (sub == textfileword::Reset || sub == textfileword::Rewrite || sub == textfileword::TAppend) {
      std::u16string name;
      if (!solver.ReadStringParam(name, '(', true, u"") || !solver.SkipKlammerZu()) return;
      // Without execution nothing is opened, yet the result is an integer, as it is for a real
      // open.
      if (!em) return BmxVariantSetInt64Value(value, 0);
      std::string systemName;
      // A name the file system would receive cut or altered opens nothing.
      if (!FileNameArgument(name, systemName)) throw EBmxEngine(err::CannotOpenFile, std::u16string(name));
      const TBmxEasyFileMode mode = sub == textfileword::Reset     ? efmOpen
                                    : sub == textfileword::Rewrite ? efmCreate
                                                                   : efmAppend;
      return BmxVariantSetInt64Value(value, EasyOpen(systemName, eftClassic, mode));
    }
    int64_t handle = 0;
    if (!solver.ReadIntegerParam(handle, '(', true, 0)) return;
    switch (sub) {
      case textfileword::Write:
      case textfileword::Writeln: {
        std::u16string text;
        if (!solver.ReadStringParam(text, ',', true, u"") || !solver.SkipKlammerZu()) return;
        if (em) {
          if (sub == textfileword::Write)
            EasyWrite(handle, text);
          else
            EasyWriteLn(handle, text);
        }
        // The text passed in is also the word's result, whether or not it was written.
        return BmxVariantSetStringValue(value, text);
      }
      case textfileword::Read: {
        int64_t count = 1;
        if (!solver.ReadIntegerParam(count, ',', false, 1) || !solver.SkipKlammerZu()) return;
        std::u16string text;
        // Without execution the text stays empty, so the result is still a string.
        if (em) EasyRead(handle, text, count);
        return BmxVariantSetStringValue(value, text);
      }
      case textfileword::ReadLn: {
        if (!solver.SkipKlammerZu()) return;
        std::u16string text;
        if (em) EasyReadLn(handle, text);
        return BmxVariantSetStringValue(value, text);
      }
      case textfileword::EoT:
        if (!solver.SkipKlammerZu()) return;
        // Without execution EasyEOT is not called and the result is 0, the same as for "not at the
        // end".
        return BmxVariantSetInt64Value(value, em && EasyEOT(handle) ? 1 : 0);
      case textfileword::Close:
        if (!solver.SkipKlammerZu()) return;
        if (em) EasyClose(handle);
        return BmxVariantSetInt64Value(value, 0);
      default:
        return;
    }
  } catch (const EBmxEngine& e) {
    // Engine errors, including the CannotOpenFile thrown above, end here as the solver's error;
    // exceptions of other types pass on to the caller.
    solver.SetErrorW(e.GetErrorCode(), e.GetDescription());
  }
}

}  // namespace

void RegisterTextFileGroup() { bmxcoresolver::SetBmxTagHandler(204, &TextFunction); }

}  // namespace brenmox::bmxfunctions
