/*
 * Walks the procedures, words and class members that the language tools list, one entry per call
 * of Next. For class id 0 it is a small state machine: Source names the list being read and
 * Counter the place in it, and when a list runs out Next moves Source on and sets Counter back to
 * 0. For another class id Next goes straight to NextMember and Source plays no part. The entry is
 * left in the public strings, which the following successful call overwrites.
 */
#include "brenmox/expr/bmxmemberiter.h"

#include "brenmox/expr/bmxobjects.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/tables/bmxevalhost.h"

namespace brenmox::bmxcoresolver {

namespace {

constexpr int32_t SourceProcedures = -1, SourceWords = 0, SourceEnd = 231;
// The class Object lists nothing.
constexpr int16_t ClassObject = 32;

// Entry 0 is the result, so parameters start at 1. A result of type R with parameters a of type A
// and b by reference of type B gives "Name(a: A; var b: B): R"; a result type code of 0 leaves out
// the last part.
std::string MemberSignature(const TMemberAttributes& m, const std::string& name) {
  std::string text = name + "(";
  for (size_t i = 1; i < m.Signature.size(); ++i) {
    const TEasyMemberSignature& p = m.Signature[i];
    if (i > 1) text += "; ";
    if (p.Flags != 0) text += "var ";
    text += p.Name + ": " + GetTypeName(p.TypeCode);
  }
  text += ")";
  if (!m.Signature.empty() && m.Signature[0].TypeCode != 0) text += ": " + GetTypeName(m.Signature[0].TypeCode);
  return text;
}

bmxvars::TBmxVariables* StoreOf(int16_t session) {
  TBmxEvalSession* s = GetBmxEvalSession(session);
  TBmxServices* services = s ? s->GetServices() : nullptr;
  return services ? dynamic_cast<bmxvars::TBmxVariables*>(services->GetVariables()) : nullptr;
}

}  // namespace

TBmxMemberIterator::TBmxMemberIterator(int16_t session, int16_t classId)
    : Session(session), ClassId(classId), Source(classId == 0 ? SourceProcedures : classId) {}

bool TBmxMemberIterator::NextMember(int16_t classId) {
  TEasyObjectClass* cls = EasyObjectClasses().GetClass(classId);
  if (!cls) return false;
  ++Counter;
  // Two counts fall on each member: Counter 1 and 2 give member 1, 3 and 4 give member 2. The odd
  // count takes the second name.
  const int32_t member = (Counter + 1) / 2;
  if (member > cls->GetMemberCount()) return false;
  const TMemberAttributes m = cls->GetMemberAttribute(member);
  Name = Counter % 2 == 1 ? m.SecondName : m.Name;
  Signature = MemberSignature(m, Name);
  Description = m.Description.empty() ? "No description available" : m.Description;
  return true;
}

bool TBmxMemberIterator::NextProcedure() {
  bmxvars::TBmxVariables* store = StoreOf(Session);
  if (!store) return false;
  while (Counter < store->GetProcedureCount()) {
    // Procedure numbers start at 1, hence the increment before the call; numbers without a
    // procedure are passed over.
    const bmxvars::TBmxEasyProc* proc = store->GetProcedure(uint16_t(++Counter));
    if (!proc) continue;
    Name = proc->Name;
    std::string text;
    if (proc->ParamCount > 0) {
      text = "(";
      for (uint16_t i = 0; i < proc->ParamCount && i < proc->Descriptions.size(); ++i) {
        const bmxvars::TBmxLocalVarDef& p = proc->Descriptions[i];
        if (i > 0) text += "; ";
        if (p.Flags & 1) text += "var ";
        text += p.Name + ": " + GetTypeName(p.DataType);
      }
      text += ")";
    }
    if (proc->ResultType != 0) text += ": " + GetTypeName(proc->ResultType);
    // The literal is split because "c" is a hexadecimal digit: joined, the escape \xFC would run
    // on into the following letters.
    Signature = text.empty() ? "*Weder Parameter noch R\xFC" "ckgabewert*" : text;
    Description = "Benutzerdefinierte Funktion";
    return true;
  }
  return false;
}

bool TBmxMemberIterator::NextWord() {
  if (Counter >= GetBmxFuncDescriptionCount()) return false;
  // Rows of the word table count from 0, unlike procedures and members, so the increment comes
  // after the use.
  const int32_t row = Counter++;
  Name = GetBmxFuncName2(row);
  Signature = GetBmxFuncSignature(row);
  Description = GetBmxFuncText(row);
  return true;
}

bool TBmxMemberIterator::Next() {
  if (ClassId == ClassObject) return false;
  if (ClassId != 0) return NextMember(ClassId);
  while (Source != SourceEnd) {
    if (Source == SourceProcedures) {
      if (NextProcedure()) return true;
      Source = SourceWords;
      Counter = 0;
    } else if (Source == SourceWords) {
      if (NextWord()) return true;
      // 999 is one below the first function class, so the search below begins at 1000 and no
      // member is read first.
      Source = 999;
    }
    if (Source >= 999) {
      // The next function class (a registered name beginning with ":").
      if (Source > 999 && NextMember(int16_t(Source))) return true;
      Counter = 0;
      // Class ids are taken to run without a gap from 1000: with 3 classes the last is 1002.
      const int32_t last = 999 + EasyObjectClasses().GetCount();
      int32_t next = Source + 1;
      while (next <= last) {
        TEasyObjectClass* cls = EasyObjectClasses().GetClass(next);
        if (cls && !cls->GetName().empty() && cls->GetName()[0] == ':') break;
        ++next;
      }
      // SourceEnd ends the loop now and keeps later calls at false.
      Source = next <= last ? next : SourceEnd;
    }
  }
  return false;
}

}  // namespace brenmox::bmxcoresolver
