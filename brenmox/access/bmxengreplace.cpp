// Replacing values in the records of a table handle, and trying a
// replacement without changing anything.

#include <algorithm>
#include <climits>
#include <string>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxremsess.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

namespace {

// Both refusals of BmxTableCheckReplacement, a text that does not translate and a trial that
// reports an error, answer with this value; the session's last error carries the reason.
constexpr int16_t RplRefused = -7;

}  // namespace

extern "C" {

int16_t BmxTableReplace(int16_t table, const char* searchExpression, const char* replacementExpression,
                        ::TBmxProgressCallback progress, uint8_t flag) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    const int32_t r = c.SearchAndReplace(platform::AnsiToWide(TextIn(searchExpression)),
                                         platform::AnsiToWide(TextIn(replacementExpression)),
                                         CursorProgress(progress));
    // The 32-bit result is held to the 16-bit range: 40000 comes back as 32767 instead of wrapping
    // to -25536.
    return int16_t(std::clamp<int32_t>(r, INT16_MIN, INT16_MAX));
  }, Remote(3056, table, searchExpression, replacementExpression, progress, flag));
}

int16_t BmxTableCheckReplacement(int16_t table, const char* replacementExpression) {
  return OnTable(table, [&](TBmxCursor& c) -> int16_t {
    TBmxLocalSession* session = LocalSession(c.GetSessionHandle());
    TBmxServices* services = session->GetServices();
    TBmxCoreCoder* coder = services->GetCoder();
    TBmxCoreSolver* solver = services->GetSolver();
    const std::string text = TextIn(replacementExpression);
    std::string code;
    TBmxRltnIdxSet used;
    if (!coder || !solver || coder->Transform(0, c.GetRltnIdx(), code, used, platform::AnsiToWide(text)) != 0) {
      // An error number already recorded is kept; InvalidAccess with the text stands in only where
      // there is none.
      if (services->GetLastErrorNumber() == 0) services->SetLastError(err::InvalidAccess, text);
      return RplRefused;
    }
    TBmxDbContext context(session, &c.GetAccessor());
    // The solver belongs to the session's services and outlives this call, so its former context
    // is kept and put back before the local `context` goes out of scope; otherwise it would hold a
    // pointer to a dead object.
    TBmxDbContext* previous = solver->SetContext(&context);
    int16_t error = 0;
    // Cleared after the translation, so that the test after the trial sees only what EasyReplace
    // recorded.
    services->ClearLastError();
    // Tried on the current record without changing it.
    solver->EasyReplace(code, true, false, &context, c.GetTableHandle(), error);
    solver->SetContext(previous);
    context.ForgetAll();
    if (error > 0) {
      if (services->GetLastErrorNumber() == 0) services->SetLastError(error, text);
      return RplRefused;
    }
    return 0;
  }, Remote(3055, table, replacementExpression));
}

}  // extern "C"

}  // namespace brenmox::bmxeng
