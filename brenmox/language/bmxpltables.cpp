// Table statements of the procedural language at run time: the primary
// table's access order (an index by name, record numbers, marks), a range
// filter on its current index, links between tables ("relation") and the
// order of an index expression ("sortby").

#include <algorithm>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxsession.h"
#include "brenmox/language/bmxplcompiler.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxevalhost.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Only space and tab count as blank here, so a line break is kept by the trimming and ends the
// blank skipping in InitRelation.
bool TabBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TabTrim(std::string_view s) {
  while (!s.empty() && TabBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && TabBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Case is folded for A to Z only; any other byte, including those from 0x80 up, must match
// exactly.
bool TabSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The local session of that handle; nullptr for any other session.
TBmxLocalSession* TabLocalSession(int16_t handle) {
  if (!ExistsSessionHdl(handle)) return nullptr;
  return dynamic_cast<TBmxLocalSession*>(GetSession(handle));
}

}  // namespace

// The solver's evaluation context takes precedence, and the compiler's own Context is used only
// when the solver has none. The result is null when neither exists, so callers test it before use.
TBmxEvalAccessor* TBmxCompiler::PrimaryAccessor() {
  TBmxEvalContext* context = GetSolver().GetEvalContext();
  if (!context) context = Context;
  return context ? context->GetAccessor(context->GetPrimaryRltnIdx()) : nullptr;
}

// The two fixed words are compared before the index lookup, so an index that bears one of these
// names cannot be reached through this method. Returns 0 on success, 58 without a primary table
// and 36 for an unusable index, whose name is then left in ErrorDetail.
int16_t TBmxCompiler::SetAccessByName(std::string_view text) {
  const std::string name(TabTrim(text));
  TBmxEvalAccessor* accessor = PrimaryAccessor();
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation) return 58;
  if (TabSameText(name, "Markierung")) {
    accessor->SetAccess(MarkZgr, 0);
    return 0;
  }
  if (TabSameText(name, "Nummer")) {
    accessor->SetAccess(NummerZgr, 0);
    return 0;
  }
  const int16_t index = relation->GetIndexNo(name);
  bool opened = index >= 0;
  if (opened) {
    // With a native accessor its own result decides whether the index counts as opened; without
    // one, finding the index number is enough.
    if (TBmxAccessor* native = accessor->GetNative())
      opened = native->SetAccess(IndexZgr, index) == 0;
    else
      accessor->SetAccess(IndexZgr, index);
  }
  if (!opened) {
    ErrorDetail = name;
    return 36;
  }
  return 0;
}

// The text is split at its first slash: "10/20" gives the bounds "10" and "20", "10" alone gives
// an empty upper bound, and "a/b/c" gives "a" and "b/c".
int16_t TBmxCompiler::SetFilter(std::string_view text) {
  TBmxEvalAccessor* accessor = PrimaryAccessor();
  TBmxAccessor* native = accessor ? accessor->GetNative() : nullptr;
  if (!native) return 58;
  const size_t slash = text.find('/');
  const std::string lower(TabTrim(text.substr(0, slash)));
  const std::string upper(slash == std::string_view::npos ? std::string() : std::string(TabTrim(text.substr(slash + 1))));
  // The old range goes before the empty test, so an empty text or a lone "/" removes the filter.
  native->ClearRange();
  if (lower.empty() && upper.empty()) return 0;
  // The range is set on the index that is current at this moment, so the access order has to be
  // chosen before the filter.
  native->SetRange(native->GetIndexNo(), platform::AnsiToWide(lower), platform::AnsiToWide(upper), u',');
  return 0;
}

int16_t TBmxCompiler::SortByIndexExpression(std::string_view text) {
  TBmxEvalAccessor* accessor = PrimaryAccessor();
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  // Stored up front so that each failing return below leaves the expression as the error detail.
  ErrorDetail.assign(text);
  if (!relation) return 58;
  TLongIndexVector vector{};
  if (GetCoder().TranslateIndexExpression2(text, accessor->GetRltnIdx(), vector) < 0) return err::NoUsableIndex;
  TBmxAccessor* native = accessor->GetNative();
  // Access by marks keeps its order. The test follows the translation, so a faulty expression is
  // still reported in this mode.
  if (native && native->GetAccessType() == MarkZgr) return 0;
  const int16_t index = relation->FindIndexNo(vector, true, false);
  if (index < 0) return err::NoUsableIndex;
  if (native) {
    if (native->SetAccess(IndexZgr, index) != 0) return err::NoUsableIndex;
  } else {
    accessor->SetAccess(IndexZgr, index);
  }
  ErrorDetail.clear();
  return 0;
}

TBmxRltnIdxSet TBmxCompiler::OuterRelations() {
  TBmxLocalSession* session = TabLocalSession(Session);
  TBmxAdlModel* model = session ? session->GetAdlModel() : nullptr;
  return model ? model->GetOuterRelations() : TBmxRltnIdxSet();
}

// The value returned is meant for ReleaseLinks. Without a local session or a model it is 0, and
// ReleaseLinks then finds no model either and does nothing.
uint16_t TBmxCompiler::MarkLinks() {
  TBmxLocalSession* session = TabLocalSession(Session);
  TBmxAdlModel* model = session ? session->GetAdlModel() : nullptr;
  return model ? model->MarkStaticLinks() : uint16_t(0);
}

void TBmxCompiler::ReleaseLinks(uint16_t mark) {
  TBmxLocalSession* session = TabLocalSession(Session);
  if (TBmxAdlModel* model = session ? session->GetAdlModel() : nullptr) model->ReleaseLinks(mark);
}

void TBmxCompiler::DoneRelation() {
  TBmxLocalSession* session = TabLocalSession(Session);
  TBmxEvalContext* context = GetSolver().GetEvalContext();
  TBmxDbContext* native = context ? context->GetNative() : nullptr;
  // Only the running job's own (see VirtualMark); one still used through
  // another accessor stays open.
  const size_t from = std::min(VirtualMark, VirtualSlots.size());
  // With five slots and a VirtualMark of 3, entries 3 and 4 are closed and 0 to 2 stay for the
  // outer job. Each accessor is deleted before the close check, because a relation still in use
  // through an accessor is not closed.
  for (size_t i = from; i < VirtualSlots.size(); ++i) {
    const int16_t slot = VirtualSlots[i];
    if (native && native->GetAccessor(uint16_t(slot))) native->DeleteAccessor(uint16_t(slot));
    if (session && session->CanCloseRelation(slot) == 0) session->CloseRelation(slot, false, true);
  }
  VirtualSlots.resize(from);
  if (session && session->GetAdlModel()) session->GetAdlModel()->ReleaseLinks(LinkMark);
}

// Reads a comma-separated list of three kinds of entry. In "A, V=B, $link" A joins the outer set,
// V is opened as a virtual relation over B, and $link goes to the model as a static link. The
// previous links are dropped first, so an empty text just clears them. Errors come back as
// negative codes, unlike the positive ones of the methods above.
int16_t TBmxCompiler::InitRelation(std::string_view text, bool recalculate) {
  DoneRelation();
  TBmxLocalSession* session = TabLocalSession(Session);
  TBmxAdlModel* model = session ? session->GetAdlModel() : nullptr;
  if (!model) return -err::UnsupportedFeature;
  TBmxRltnIdxSet outer;
  int16_t error = 0;
  std::string detail;
  size_t i = 0;
  const auto skip = [&] {
    while (i < text.size() && TabBlank(text[i])) ++i;
  };
  // Yields an empty string when no name character follows, which callers treat as an incomplete
  // expression. Bytes from 0x80 up belong to the name, so non-ASCII letters do not cut it short.
  const auto nameAt = [&] {
    skip();
    const size_t from = i;
    while (i < text.size()) {
      const auto u = uint8_t(text[i]);
      if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '.' ||
            u >= 0x80))
        break;
      ++i;
    }
    return std::string(text.substr(from, i - from));
  };
  skip();
  while (error == 0 && i < text.size()) {
    skip();
    if (i < text.size() && text[i] == '$') {
      // A static link up to the next "," outside "[...]".
      const size_t from = i;
      // Bracket depth keeps inner commas in the link: "$A[x,y],B" yields "$A[x,y]" and stops
      // before ",B". A stray "]" is ignored, so the depth never falls below zero.
      int depth = 0;
      while (i < text.size() && (text[i] != ',' || depth > 0)) {
        if (text[i] == '[') ++depth;
        if (text[i] == ']' && depth > 0) --depth;
        ++i;
      }
      const std::string link(TabTrim(text.substr(from, i - from)));
      if (const int16_t r = model->AppendStaticLink(platform::AnsiToWide(link)); r < 0) return r;
    } else {
      const std::string name = nameAt();
      if (name.empty()) {
        error = -err::IncompleteExpression;
        break;
      }
      skip();
      if (i < text.size() && text[i] == '=') {
        // A virtual relation of that name over an open table.
        ++i;
        const std::string table = nameAt();
        if (table.empty()) {
          error = -err::IncompleteExpression;
          break;
        }
        const int16_t base = Svc.FindRltnIdx(table);
        TBmxEvalContext* context = GetSolver().GetEvalContext();
        TBmxEvalAccessor* accessor = base > 0 && context ? context->GetAccessor(uint16_t(base)) : nullptr;
        TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
        if (!relation || !session) {
          error = -err::TableNameExpected;
          detail = table;
          break;
        }
        const int16_t slot = session->OpenVirtualRelation(name, *relation);
        if (slot <= 0) {
          // A slot of 0 is turned into an error code, since 0 would otherwise pass as success.
          error = slot < 0 ? slot : int16_t(-err::TableNameExpected);
          detail = name;
          break;
        }
        // Recorded at once, so DoneRelation can close the relation even if a later entry fails.
        VirtualSlots.push_back(slot);
        // The context cannot be null here, because the relation was reached through it.
        if (TBmxDbContext* native = context->GetNative(); native && !native->GetAccessor(uint16_t(slot)))
          native->AddAccessor(new TBmxAccessor(Session, uint16_t(slot), "VirtualRelation"));
      } else {
        const int16_t slot = Svc.FindRltnIdx(name);
        // The slot becomes a position in the outer set, so values outside 1 to 254 are refused
        // first.
        if (slot <= 0 || slot > 254) {
          error = -err::TableNameExpected;
          detail = name;
          break;
        }
        outer.set(size_t(slot));
      }
    }
    skip();
    if (i >= text.size()) break;
    if (text[i] != ',') {
      error = -err::IncompleteExpression;
      break;
    }
    ++i;
  }
  // Leaving here keeps the model's outer set as it was; it is replaced only after the whole list
  // has been read. SetLastError gets the positive code, the caller the negative one.
  if (error != 0) {
    Svc.SetLastError(int16_t(-error), detail);
    return error;
  }
  model->SetOuterRelations(outer);
  if (recalculate) model->Recalc();
  return 0;
}

}  // namespace brenmox
