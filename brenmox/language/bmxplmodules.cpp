// Module editing through the job interface: 100 process-wide slots of
// parsed module outlines, their procedures, comments and USES lists, and
// the listing of the symbols a program can use.

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/expr/bmxmemberiter.h"
#include "brenmox/expr/easypars.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/mrvutils.h"
#include "brenmox/language/bmxjobapi.h"
#include "brenmox/language/bmxplcompiler.h"
#include "platform/files.h"

namespace brenmox {

namespace {

namespace rc = brenmox::bmxresult;
using easypars::TEasyModule;
using easypars::TEasyProcedure;

// Handles run from 1 to this number and travel as int8_t through the exported functions, so a
// value above 127 would give out handles that no longer fit.
constexpr int32_t ModuleSlots = 100;

// The array is built on the first call and owns every parsed outline until its slot is reset. A
// handle carries no session, so a module created through one session can be reached from all of
// them.
std::array<std::unique_ptr<TEasyModule>, ModuleSlots>& PlModuleSlots() {
  static std::array<std::unique_ptr<TEasyModule>, ModuleSlots> slots;
  return slots;
}

// Handle 1 is index 0. An out-of-range handle and an empty slot both give null. The pointer is
// only borrowed: it dangles once BmxModDelete resets the slot.
TEasyModule* PlModule(int8_t handle) {
  if (handle < 1 || handle > ModuleSlots) return nullptr;
  return PlModuleSlots()[size_t(handle - 1)].get();
}

// Parses the text into the first empty slot: its handle, -2 when all are
// taken, -41 for a text that does not parse (the session's last error and
// the compiler's module error tell where).
int16_t PlCreateModule(TBmxCompiler& compiler, const std::string& text) {
  // Cleared first, so that the details of an earlier failure do not outlive a later success.
  compiler.ModuleError = TBmxCompiler::TModuleError();
  std::unique_ptr<TEasyModule> module;
  try {
    // The parser works on a pointer to this stream, so the stream is declared before it and
    // destroyed after it.
    TMrvMemoryStream stream(std::vector<uint8_t>(text.begin(), text.end()));
    easypars::TEasyParser parser;
    parser.SetInput(&stream);
    module = parser.ParseModule();
  } catch (const easypars::EParser& e) {
    compiler.Services().SetLastError(int16_t(e.ErrorNumber), e.what());
    compiler.ModuleError.Number = int16_t(e.ErrorNumber);
    compiler.ModuleError.Detail = e.what();
    compiler.ModuleError.Line = uint32_t(e.Line + 1);
    compiler.ModuleError.Module = e.LineText;
    return rc::NoModule;
  }
  // Reached without an exception, so the caller gets the same code as for a parse error but
  // ModuleError stays blank.
  if (!module) return rc::NoModule;
  auto& slots = PlModuleSlots();
  // The lowest empty slot wins, so handles are reused: with 1 to 3 taken and 2 deleted, the next
  // module gets 2 again, and an old copy of that handle now means the new module.
  for (int32_t i = 0; i < ModuleSlots; ++i) {
    if (slots[size_t(i)]) continue;
    slots[size_t(i)] = std::move(module);
    return int16_t(i + 1);
  }
  // The text was parsed before the search, so a syntax error is reported even when no slot is
  // empty. The parsed outline is dropped here.
  return rc::OutOfMemory;
}

// The text is generated from the outline, not kept from the input, so changes made by the editing
// functions below show up in it.
std::string PlComposeModule(const TEasyModule& module) {
  TMrvMemoryStream out;
  easypars::TEasyParser parser;
  parser.ComposeModule(out, module);
  return std::string(reinterpret_cast<const char*>(out.GetMemory()), size_t(out.GetSize()));
}

// A module function: -41 for an invalid handle, nothing escaping.
template <class TBody>
int16_t OnModule(int8_t handle, TBody&& body) noexcept {
  // Looked up once per call; the body works on a reference into the slot and must not empty that
  // slot itself. Module functions have no session, hence the 0 passed on.
  TEasyModule* module = PlModule(handle);
  if (!module) return rc::NoModule;
  return bmxeng::Guarded<int16_t>(0, [&]() -> int16_t { return body(*module); });
}

// Names joined by "," (none: empty); their number.
int16_t PlJoin(const std::vector<std::string>& names, char* buffer, uint16_t maxLength) {
  std::string text;
  // Every name gets a comma and the last one is removed again: A and B become "A,B," and then
  // "A,B". The check for empty text matters because pop_back on an empty string is undefined.
  for (const std::string& n : names) text += n + ",";
  if (!text.empty()) text.pop_back();
  bmxeng::CopyOut(buffer, text, maxLength);
  // Counts the whole list, whatever maxLength let through, and is capped so that a huge list
  // cannot wrap into a negative result, which would read as an error code.
  return int16_t(std::min<size_t>(names.size(), INT16_MAX));
}

}  // namespace

}  // namespace brenmox

using namespace brenmox;

extern "C" {

int16_t BmxSessCreateModule(int16_t session, const char* text) {
  TBmxCompiler* compiler = bmxjobs::SessionCompiler(session);
  if (!compiler) return rc::InvalidSessionHandle;
  // Tested before the call below, which builds a std::string from the pointer; doing that with
  // null is undefined.
  if (!text) return rc::CannotCreateTable;
  return bmxeng::Guarded<int16_t>(session, [&]() { return PlCreateModule(*compiler, text); });
}

int16_t BmxSessCreateModuleFromFile(int16_t session, const char* fileName) {
  TBmxCompiler* compiler = bmxjobs::SessionCompiler(session);
  if (!compiler) return rc::InvalidSessionHandle;
  return bmxeng::Guarded<int16_t>(session, [&]() -> int16_t {
    // Binary mode hands line ends to the parser unchanged.
    std::ifstream in(bmxeng::TextIn(fileName), std::ios::binary);
    if (!in) return rc::CannotCreateTable;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return rc::CannotCreateTable;
    return PlCreateModule(*compiler, text);
  });
}

int16_t BmxModDelete(int8_t module) {
  // Validates the handle before it is used as an index. A second delete of the same handle finds
  // the slot empty and answers NoModule.
  if (!PlModule(module)) return rc::NoModule;
  PlModuleSlots()[size_t(module - 1)].reset();
  return 0;
}

int16_t BmxModGetText(int8_t module, char* buffer, int32_t maxLength) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    bmxeng::CopyOut(buffer, PlComposeModule(m), maxLength);
    return 0;
  });
}

int16_t BmxModWriteToFile(int8_t module, const char* fileName) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    // Written beside the target and put in its place whole.
    const std::string target = bmxeng::TextIn(fileName);
    if (target.empty()) return rc::CannotCreateTable;
    const std::string temporary = target + ".new";
    const std::string text = PlComposeModule(m);
    {
      // The inner block closes the stream before the replacement, as some platforms refuse to
      // replace or remove an open file.
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!out) return rc::CannotCreateTable;
      out.write(text.data(), std::streamsize(text.size()));
      // Buffered output may fail only when flushed, for example on a full disk. Without this step
      // and the test after it, a truncated file could replace the good one.
      out.flush();
      if (!out) {
        out.close();
        std::remove(temporary.c_str());
        return rc::CannotCreateTable;
      }
    }
    if (!platform::ReplaceFile(temporary, target)) {
      std::remove(temporary.c_str());
      return rc::CannotCreateTable;
    }
    return 0;
  });
}

int16_t BmxModAddProcedure(int8_t module, const char* name) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    std::string n = bmxeng::TextIn(name);
    // Cut before the lookup, so two names that share their first 255 bytes count as duplicates.
    if (n.size() > 255) n.resize(255);
    if (m.FindProcedureByName(n)) return rc::CannotOpenModule;
    // Sets the gap between the last command and the new procedure. It has to come before
    // AddCommand, while back() is still the old last command.
    if (!m.Commands.empty()) m.Commands.back()->LineBreaks = 3;
    auto procedure = std::make_unique<TEasyProcedure>(false);
    procedure->Keyword = "procedure";
    procedure->Name = n;
    procedure->Body = std::make_unique<easypars::TEasyProcedureBody>();
    procedure->Body->EndKeyword = "ENDPROC";
    m.AddCommand(std::move(procedure));
    return 0;
  });
}

int16_t BmxModDeleteProcedure(int8_t module, const char* name) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    // The answer is 0 whether or not the name exists.
    m.DeleteProcedure(bmxeng::TextIn(name));
    return 0;
  });
}

int16_t BmxModRenameProcedure(int8_t module, const char* oldName, const char* newName) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    TEasyProcedure* procedure = m.FindProcedureByName(bmxeng::TextIn(oldName));
    if (!procedure) return rc::NoProcedure;
    const std::string n = bmxeng::TextIn(newName);
    if (!easypars::IsValidIdentifier(n)) return rc::InvalidIdentifier;
    // A procedure may be renamed to the name it already has; only a different one holding that
    // name is a clash.
    if (TEasyProcedure* other = m.FindProcedureByName(n); other && other != procedure) return rc::ProcedureExists;
    // Only the declaration changes; calls in other procedure bodies keep the old name.
    procedure->Name = n;
    return 0;
  });
}

int16_t BmxModGetProcBody(int8_t module, const char* name, char* buffer, uint16_t maxLength) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    TEasyProcedure* procedure = m.FindProcedureByName(bmxeng::TextIn(name));
    if (!procedure) return rc::NoProcedure;
    // A procedure without a body reads as empty text, not as an error.
    bmxeng::CopyOut(buffer, procedure->Body ? procedure->Body->Text : std::string(), maxLength);
    return 0;
  });
}

int16_t BmxModSetProcBody(int8_t module, const char* name, const char* text) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    TEasyProcedure* procedure = m.FindProcedureByName(bmxeng::TextIn(name));
    if (!procedure) return rc::NoProcedure;
    std::string body = bmxeng::TextIn(text);
    // The end keyword has to start on its own line. "x" becomes "x" plus CR LF, and empty text
    // becomes one blank line, while text such as "x" plus LF is kept as it is.
    if (body.size() < 2 || body.back() != '\n') body += "\r\n";
    // An existing body keeps its own end keyword; only a newly made one gets ENDPROC.
    if (!procedure->Body) {
      procedure->Body = std::make_unique<easypars::TEasyProcedureBody>();
      procedure->Body->EndKeyword = "ENDPROC";
    }
    procedure->Body->SetText(body);
    return 0;
  });
}

int16_t BmxModGetProcComment(int8_t module, const char* name, char* buffer, uint16_t maxLength) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    bmxeng::CopyOut(buffer, m.FindProcComment(bmxeng::TextIn(name)), maxLength);
    return 0;
  });
}

int16_t BmxModSetProcComment(int8_t module, const char* name, const char* text) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    m.SetProcComment(bmxeng::TextIn(name), bmxeng::TextIn(text));
    return 0;
  });
}

int16_t BmxModGetProcLineNo(int8_t module, const char* name) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    TEasyProcedure* procedure = m.FindProcedureByName(bmxeng::TextIn(name));
    if (!procedure) return rc::NoProcedure;
    return int16_t(std::clamp<int32_t>(procedure->FirstLine, 0, INT16_MAX));
  });
}

int16_t BmxModFindFittingProcedures(int8_t module, const char* /*unused*/, char* buffer, uint16_t maxLength) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    std::vector<std::string> names;
    // Fitting means taking no parameters. The names come in the order of the module's commands.
    for (const auto& command : m.Commands)
      if (const auto* p = dynamic_cast<const TEasyProcedure*>(command.get()); p && p->GetCountParameters() == 0)
        names.push_back(p->Name);
    return PlJoin(names, buffer, maxLength);
  });
}

int16_t BmxModGetUsedModuleNames(int8_t module, char* buffer, uint16_t maxLength) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    std::vector<std::string> names;
    // Entries flagged Include are left out. Nothing removes duplicates, so a module named in two
    // lists appears twice.
    for (const auto& command : m.Commands)
      if (const auto* u = dynamic_cast<const easypars::TEasyUsesCommand*>(command.get()); u && !u->Include)
        for (int32_t i = 0; i < u->GetCountUsedModules(); ++i) names.push_back(u->GetUsedModule(i));
    return PlJoin(names, buffer, maxLength);
  });
}

int16_t BmxModCreateUniqueProcName(int8_t module, char* name, uint16_t capacity) {
  return OnModule(module, [&](TEasyModule& m) -> int16_t {
    if (!name) return -1;
    // The buffer is both input and output; strnlen keeps the read within capacity even if no
    // terminator is present.
    const std::string base(name, strnlen(name, capacity));
    // Tries the plain name, then suffixes _1 to _99: with Print and Print_1 taken, the result is
    // Print_2. On -1 the buffer is left unchanged.
    for (int32_t i = 0; i < 100; ++i) {
      const std::string candidate = i == 0 ? base : base + "_" + std::to_string(i);
      if (m.FindProcedureByName(candidate)) continue;
      if (candidate.size() > capacity) return -1;
      bmxeng::CopyOut(name, candidate, capacity);
      return 0;
    }
    return -1;
  });
}

int16_t BmxModListAvailableSymbols(int8_t /*module*/, int32_t classId, TBmxSymbolCallback callback, void* userData) {
  // Kept without a session argument for older hosts: session 1.
  if (!bmxjobs::SessionCompiler(1)) return rc::InvalidSessionHandle;
  return bmxeng::Guarded<int16_t>(1, [&]() -> int16_t {
    // The listing depends on the class alone, as the module handle is ignored. The strings passed
    // to the callback belong to this local iterator, so a host that wants to keep them must copy
    // them during the call.
    bmxcoresolver::TBmxMemberIterator members(1, int16_t(classId));
    while (members.Next())
      if (callback) callback(members.Name.c_str(), members.Description.c_str(), members.Signature.c_str(), userData);
    return 0;
  });
}

}  // extern "C"
