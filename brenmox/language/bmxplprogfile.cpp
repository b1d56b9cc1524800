// Program files of the procedural language: the compiled code with the
// session's symbols and external calls (docs/formats/brenmox-program-file.md),
// written whole beside the target and put in its place in one step, checked
// whole when loaded, and loaded over the running program, which comes back
// when the loaded one is unloaded.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstring>

#include "brenmox/expr/bmxextcalls.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/language/bmxplcompiler.h"
#include "brenmox/language/bmxplloop.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Null when the services hold no external calls or an object of another type; the callers test for
// that and then leave the external calls alone.
bmxfunctions::TBmxExternalCalls* PlExternalCalls(TBmxServices& services) {
  return dynamic_cast<bmxfunctions::TBmxExternalCalls*>(services.GetExternalCalls());
}

// The fail helpers below hand these numbers to SetLastError as they stand and return them negated,
// so a negative result means failure and 0 success.
constexpr int16_t PlReadError = 2, PlWriteError = 3, PlWrongVersion = 29;

}  // namespace

// Walks the code from position 1 in a straight line, one instruction after the other, without
// following jumps. Positions are 1-based, as in the code itself. An instruction whose operands
// reach past the end makes the whole code invalid, so LoadProgram can refuse it before the
// interpreter gets to see it.
bool TBmxCompiler::CheckCode(std::string_view code) {
  const int64_t n = int64_t(code.size());
  const auto byteAt = [&](int64_t q) { return uint8_t(code[size_t(q - 1)]); };
  // The last byte needed is q + count - 1. With n = 10, four bytes at 7 fit (7 to 10) and four
  // bytes at 8 do not.
  const auto has = [&](int64_t q, int64_t count) { return q >= 1 && q + count - 1 <= n; };
  const auto int32At = [&](int64_t q) {
    return int32_t(uint32_t(byteAt(q)) | uint32_t(byteAt(q + 1)) << 8 | uint32_t(byteAt(q + 2)) << 16 |
                   uint32_t(byteAt(q + 3)) << 24);
  };
  // A string is a length of two bytes, low byte first, and then its bytes. For q = 5 and length 3
  // the length lies in 5 and 6, the bytes in 7 to 9, and next becomes 10. On failure next keeps
  // its old value.
  const auto stringAt = [&](int64_t q, int64_t& next) {
    if (!has(q, 2)) return false;
    const int64_t length = int64_t(byteAt(q)) | int64_t(byteAt(q + 1)) << 8;
    if (length > 0 && !has(q + 2, length)) return false;
    next = q + 2 + length;
    return true;
  };
  int64_t p = 1;
  while (p <= n) {
    // Unused bytes after the code are zero.
    if (std::all_of(code.begin() + (p - 1), code.end(), [](char c) { return c == 0; })) return true;
    // Cases with operands move next further on; the ones without leave it at p + 1.
    const uint8_t op = byteAt(p);
    int64_t next = p + 1;
    switch (op) {
      case plop::Jump:
      case plop::JumpFalse:
      case plop::Try: {
        if (!has(p + 1, 4)) return false;
        // The offset counts from the first operand byte, not from the opcode, and may be negative.
        // A jump at 10 with offset 20 goes to 31, while the instruction itself ends at 14. The sum
        // is taken in 64 bits, so a large offset cannot wrap into the valid range.
        const int64_t target = p + 1 + int64_t(int32At(p + 1));
        if (target < 1 || target > n) return false;
        next = p + 5;
        break;
      }
      case plop::End:
      case plop::Define:
      case plop::PrintText:
      case plop::RunText:
      case plop::Access:
      case plop::Filter:
      case plop::DotCommand:
      case plop::Relation:
      case plop::Selection:
      case plop::Append:
      case plop::Replace:
      case plop::Translate:
      case plop::Exit:
      case plop::LineFeed:
      case plop::Return:
      case plop::Sort:
      case plop::EndTry: break;
      case plop::Assign:
      case plop::AssignDef:
        if (!has(p + 1, 2)) return false;
        next = p + 3;
        break;
      case plop::Primary:
        if (!has(p + 1, 1)) return false;
        next = p + 2;
        break;
      case plop::PrintSource:
      case plop::LineMarker:
        if (!has(p + 1, 4)) return false;
        next = p + 5;
        break;
      case plop::Condition:
      case plop::Expression:
      case plop::TextExpression:
      case plop::Text:
      case plop::StringValue:
      case plop::Font:
      case plop::SetFont:
        if (!stringAt(p + 1, next)) return false;
        break;
      // A list of strings closed by an empty one, as StatementReport writes it. A string that
      // moved q by just the two length bytes is that empty one.
      case plop::Aggregates: {
        int64_t q = p + 1;
        while (true) {
          const int64_t from = q;
          if (!stringAt(from, q)) return false;
          if (q == from + 2) break;
        }
        next = q;
        break;
      }
      case plop::SubReport: {
        if (!has(p + 1, LoopRecordFixedSize + 1)) return false;
        TBmxLoopRecord record;
        // Copied out because a record inside the packed code need not be aligned. Index p counted
        // from 0 is position p + 1, the byte behind the opcode.
        std::memcpy(&record, code.data() + p, sizeof record);
        const int64_t selection = byteAt(p + 1 + LoopRecordFixedSize);
        // Behind the fixed record come one byte with the selection's length, the selection and two
        // more bytes; the loop's body starts after them.
        const int64_t body = p + 1 + LoopRecordFixedSize + 1 + selection + 2;
        if (body > n + 1 || record.EndPosition < body || record.EndPosition > n + 1 || record.Relation > 255 ||
            record.SortEntrySize > MaxSortItems * 8 || record.SortEntrySize % 8 != 0)
          return false;
        // The walk goes on inside the body rather than behind the loop, so the body's instructions
        // and nested loops are checked in turn.
        next = body;
        break;
      }
      // The length of an unknown opcode is unknown too, so nothing behind it could be located.
      default: return false;
    }
    p = next;
  }
  return true;
}

// Builds the whole image in memory, then copies it to disk. The order is version, debug byte,
// units, variables, procedures, external calls, code; LoadProgram reads in exactly this order, so
// a change here needs the same change there and a new ProgramFileVersion.
int16_t TBmxCompiler::WriteProgram(std::string_view fileName) {
  bmxvars::TBmxVariables& vars = GetVariables();
  const auto fail = [&](int16_t error) {
    Svc.SetLastError(error, fileName);
    return int16_t(-error);
  };
  if (fileName.empty()) return fail(PlWriteError);
  TBmxRamFile file;
  RewriteRamFile(file, "");
  const uint8_t head[2] = {ProgramFileVersion, uint8_t(DebugInfo ? 1 : 0)};
  WriteRamFile(file, head, 2);
  if (RamFileResult != 0 || vars.VarWriteUnits(file) != 0 || vars.VarWriteVariables(file) != 0 ||
      vars.VarWriteProcedures(file) != 0)
    return fail(PlWriteError);
  bmxfunctions::TBmxExternalCalls* calls = PlExternalCalls(Svc);
  // Without external calls a length of 0 is still written, because the loader expects the field.
  const std::string external = calls ? calls->Save() : std::string();
  bmxvars::RamWriteInt(file, external.size(), 4);
  bmxvars::RamWriteBytes(file, reinterpret_cast<const uint8_t*>(external.data()), int32_t(external.size()));
  // The capacity written covers the code: whole steps of 4096 bytes.
  const std::string& code = Prg->Code;
  // Rounds up: 1 and 4096 bytes give 4096, 4097 bytes give 8192.
  const int32_t capacity = int32_t((code.size() + 4095) / 4096 * 4096);
  bmxvars::RamWriteInt(file, uint32_t(capacity), 4);
  bmxvars::RamWriteBytes(file, reinterpret_cast<const uint8_t*>(code.data()), int32_t(code.size()));
  // CheckCode accepts a tail of zeros, so the loader can take the padding as part of the code.
  const std::vector<uint8_t> padding(size_t(capacity) - code.size(), 0);
  bmxvars::RamWriteBytes(file, padding.data(), int32_t(padding.size()));
  if (RamFileResult != 0) return fail(PlWriteError);
  // Written beside the target, through to the disk, then put in its place.
  const std::string target = platform::AnsiToUtf8(fileName);
  const std::string temporary = target + ".tmp~";
  bool ok = false;
  {
    platform::File out;
    ok = out.Open(temporary, platform::FileAccess::Write, platform::FileCreation::CreateAlways,
                  platform::FileShare::DenyWrite) &&
         out.WriteAt(0, file.Data.data(), size_t(file.Position)) == int64_t(file.Position) && out.Flush();
    // Close stands first so that it runs even after a failed write; its own failure counts as
    // well. The file has to be closed before it is moved over the target.
    ok = out.Close() && ok;
  }
  CloseRamFile(file, false);
  // The order of the test keeps an incomplete temporary file from replacing the target.
  if (!ok || !platform::ReplaceFile(temporary, target)) {
    platform::DeleteFile(temporary);
    return fail(PlWriteError);
  }
  return 0;
}

// Reads the sections into a new TProgram and new symbol levels while the old state waits in level.
// Failure puts the old state back; success pushes level onto Loaded, where UnloadProgram finds it.
int16_t TBmxCompiler::LoadProgram(std::string_view fileName) {
  bmxvars::TBmxVariables& vars = GetVariables();
  const auto fail = [&](int16_t error) {
    Svc.SetLastError(error, fileName);
    return int16_t(-error);
  };
  if (fileName.empty()) return fail(PlReadError);
  TBmxRamFile file;
  ResetRamFile(file, fileName);
  if (!file.Open) return fail(PlReadError);
  // Closes the file on the early returns below as well as at the end.
  struct TClose {
    TBmxRamFile& File;
    ~TClose() { CloseRamFile(File, false); }
  } close{file};
  uint8_t head[2] = {0, 0};
  // The version is read alone, before anything is set aside, so a file of another version gets its
  // own error and needs no undoing.
  ReadRamFile(file, head, 1);
  if (RamFileResult != 0) return fail(PlReadError);
  if (head[0] != ProgramFileVersion) return fail(PlWrongVersion);

  // The running program, its symbols and its external calls are kept
  // whole until the new one is read whole.
  bmxfunctions::TBmxExternalCalls* calls = PlExternalCalls(Svc);
  TLoadedProgram level;
  // From here on Prg is the new, still empty program. A failure must therefore reach the undo
  // block below instead of returning directly, which is why exceptions are caught as well.
  level.Below = std::move(Prg);
  Prg = std::make_shared<TProgram>();
  level.DebugInfo = DebugInfo;
  level.BreakChecking = BreakChecking;
  level.ModuleMode = ModuleMode;
  level.Name.assign(fileName);
  vars.ResetAccessibleUnits(level.Accessible);
  vars.MarkJobs();
  vars.MarkVars();
  if (calls) calls->PushList(Svc.GetStack());
  std::string code;
  bool ok = true;
  try {
    ReadRamFile(file, head + 1, 1);
    ok = RamFileResult == 0 && head[1] <= 1 && vars.VarReadUnits(file) == 0 && vars.VarReadVariables(file) == 0 &&
         vars.VarReadProcedures(file) == 0;
    if (ok) {
      const uint64_t length = bmxvars::RamReadInt(file, 4);
      // The length is compared with the bytes left before memory is taken for it, so a damaged
      // field cannot ask for more than the file holds.
      ok = RamFileResult == 0 && int64_t(length) <= int64_t(file.Size - file.Position);
      if (ok) {
        std::string external(size_t(length), '\0');
        // Read even when there are no external calls to fill, since the code's capacity follows
        // directly behind these bytes.
        bmxvars::RamReadBytes(file, reinterpret_cast<uint8_t*>(external.data()), int32_t(length));
        ok = RamFileResult == 0;
        if (ok && calls) calls->Load(external);
      }
    }
    if (ok) {
      const uint64_t capacity = bmxvars::RamReadInt(file, 4);
      ok = RamFileResult == 0 && capacity <= uint64_t(MaxCodeSize) &&
           int64_t(capacity) <= int64_t(file.Size - file.Position) && capacity > 0;
      if (ok) {
        code.resize(size_t(capacity));
        bmxvars::RamReadBytes(file, reinterpret_cast<uint8_t*>(code.data()), int32_t(capacity));
        ok = RamFileResult == 0 && CheckCode(code);
      }
    }
    // A procedure's entry point must lie inside the code just read; the check has to wait until
    // the code's size is known.
    for (uint16_t n = 1; ok && n <= vars.GetProcedureCount(); ++n) {
      const bmxvars::TBmxEasyProc* proc = vars.GetProcedure(n);
      ok = proc && proc->CodePosition >= 1 && proc->CodePosition <= int32_t(code.size());
    }
  } catch (const platform::Exception&) {
    ok = false;
  }
  // Undoes the steps above in reverse: external calls, variables, jobs, then the reachable units.
  if (!ok) {
    Prg = std::move(level.Below);
    if (calls) calls->PopList(Svc.GetStack());
    vars.ReleaseVars();
    vars.ReleaseJobs();
    vars.RestoreAccessibleUnits(level.Accessible);
    return fail(PlReadError);
  }
  Prg->Capacity = int32_t(code.size());
  Prg->Code = std::move(code);
  // The next free position, one behind the code: 4096 bytes give 4097.
  Prg->CodePos = int32_t(Prg->Code.size()) + 1;
  Prg->Bands[1] = 1;
  // A program of one unit (a report, a module) runs as that unit did.
  if (vars.GetUnitCount() == 1) TakeProgramReport(1);
  DebugInfo = head[1] != 0;
  // Unit 0 and the units with a name become reachable; one without a name stays out.
  vars.AddAccessibleUnit(0);
  for (int16_t u = 1; u <= vars.GetUnitCount(); ++u)
    if (!vars.GetUnit(uint16_t(u))->Name.empty()) vars.MakeUnitAccessible(uint16_t(u));
  Loaded.push_back(std::move(level));
  return 0;
}

// Takes back the latest successful LoadProgram, so programs loaded over each other come off in the
// opposite order. Does nothing when none is loaded.
void TBmxCompiler::UnloadProgram() {
  if (Loaded.empty()) return;
  TLoadedProgram level = std::move(Loaded.back());
  Loaded.pop_back();
  bmxvars::TBmxVariables& vars = GetVariables();
  if (bmxfunctions::TBmxExternalCalls* calls = PlExternalCalls(Svc)) calls->PopList(Svc.GetStack());
  vars.ReleaseVars();
  vars.ReleaseJobs();
  vars.RestoreAccessibleUnits(level.Accessible);
  Prg = std::move(level.Below);
  DebugInfo = level.DebugInfo;
  BreakChecking = level.BreakChecking;
  ModuleMode = level.ModuleMode;
  Error = 0;
}

// Compiles one source file into a program file beside it and returns 0 or a negated error. The
// extension decides the kind: .job and .txt in either case are jobs, others are modules.
int16_t TBmxCompiler::CompileProgram(std::string_view fileName) {
  namespace fs = std::filesystem;
  const fs::path path{std::string(fileName)};
  const std::string extension = path.extension().string();
  std::string lower = extension;
  for (char& c : lower) c = char(std::tolower(uint8_t(c)));
  const bool job = lower == ".job" || lower == ".txt";
  TTextList text;
  if (fileName.empty() || ReadTextNew(fileName, text, extension == ".TXT", 256) != 0) {
    Svc.SetLastError(err::FileNotFound, fileName);
    return -err::FileNotFound;
  }
  // A source d/list.job gives d/list.DBJ, and d/list.mod gives d/list.PRG.
  const std::string output = (path.parent_path() / path.stem()).string() + (job ? ".DBJ" : ".PRG");
  bmxvars::TBmxVariables& vars = GetVariables();
  bmxfunctions::TBmxExternalCalls* calls = PlExternalCalls(Svc);
  // The program is compiled in symbol tables of its own, by a compiler of
  // its own; the running program's stay as they are.
  vars.MarkVars();
  vars.MarkJobs();
  if (calls) calls->PushList(Svc.GetStack());
  std::vector<uint16_t> accessible;
  vars.ResetAccessibleUnits(accessible);
  int16_t r = 0;
  try {
    TBmxCompiler second(Session, Svc);
    second.ModuleMode = !job;
    second.SearchPaths = SearchPaths;
    int16_t error = 0;
    const uint16_t unit = vars.AddUnit(path.filename().string(), std::string(fileName), error,
                                       job ? bmxvars::utJob : bmxvars::utModule, "", "");
    if (unit == 0) {
      // AddUnit may fail without a number; the substitute keeps r from staying 0, which would read
      // as success.
      r = int16_t(-(error != 0 ? error : err::NotEnoughMemory));
    } else {
      vars.BeginCompileUnit(unit);
      r = second.Compile(0, text, fileName, mtProgram, ttDisk);
      // Called after a failed compile too, as the counterpart of BeginCompileUnit. It must come
      // before WriteProgram, because it stores the report data that is written with the units.
      second.EndCompileUnit(1);
      if (r == 0) r = second.WriteProgram(output);
    }
  } catch (const platform::Exception& e) {
    Svc.SetLastError(err::Exception, e.what());
    r = -err::Exception;
  }
  // Reached after success, errors and caught exceptions alike, so the marks set above are taken
  // back.
  if (calls) calls->PopList(Svc.GetStack());
  vars.ReleaseJobs();
  vars.ReleaseVars();
  // Releasing the jobs empties the list of reachable units.
  vars.RestoreAccessibleUnits(accessible);
  return r;
}

namespace {

// The entries of a comma-separated list, each without blanks around it and
// without enclosing double quotes.
std::vector<std::string> PlListEntries(std::string_view list) {
  std::vector<std::string> entries;
  std::string entry;
  bool quoted = false;
  // Blanks are cut outside the quotes, and one pair of quotes is then removed. From "a, b" , c
  // with the quotes as shown come the entries a, b and c, two in number.
  const auto finish = [&]() {
    size_t from = entry.find_first_not_of(' ');
    size_t to = entry.find_last_not_of(' ');
    std::string e = from == std::string::npos ? std::string() : entry.substr(from, to - from + 1);
    if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
    entries.push_back(e);
    entry.clear();
  };
  for (const char c : list) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      finish();
      continue;
    }
    entry += c;
  }
  // An empty list has no entries, but a, has two, the second one empty. Such gaps matter, because
  // CompileProgram2 matches its lists by index.
  if (!entry.empty() || !entries.empty()) finish();
  return entries;
}

}  // namespace

// Compiles several files into this compiler's own program, replacing its code and symbols, where
// CompileProgram leaves them alone. The units are registered first and compiled afterwards.
// Results are bmxresult codes, not negated error numbers.
int16_t TBmxCompiler::CompileProgram2(std::string_view files, std::string_view relations, std::string_view classes,
                                      const std::vector<std::string>& searchPaths, std::string_view output,
                                      bool debug) {
  bmxvars::TBmxVariables& vars = GetVariables();
  SearchPaths = searchPaths;
  DebugInfo = debug;
  int16_t result = 0;
  try {
    ClearCode();
    vars.Reset();
    if (bmxfunctions::TBmxExternalCalls* calls = PlExternalCalls(Svc)) calls->ClearExtCallsList();
    vars.ClearUnits();
    vars.AddAccessibleUnit(0);
    const std::vector<std::string> fileList = PlListEntries(files);
    const std::vector<std::string> relationList = PlListEntries(relations);
    const std::vector<std::string> classList = PlListEntries(classes);
    for (size_t i = 0; i < fileList.size() && result == 0; ++i) {
      // A skipped entry still uses up its index, so the relations and classes of later files keep
      // their place.
      if (fileList[i].empty()) continue;
      int16_t error = 0;
      const std::string name = std::filesystem::path(fileList[i]).filename().string();
      if (vars.AddUnit(name, fileList[i], error, PlIsJobText(name) ? bmxvars::utJob : bmxvars::utModule,
                       i < relationList.size() ? relationList[i] : "",
                       i < classList.size() ? classList[i] : "") == 0)
        result = bmxresult::CompilerError;
    }
    Prg->Bands[1] = 1;
    for (int16_t u = 1; u <= vars.GetUnitCount() && result == 0; ++u) {
      const bmxvars::TBmxEasyUnit* unit = vars.GetUnit(uint16_t(u));
      // A unit may have been compiled already when its turn comes, and its code must not be added
      // twice.
      if (!unit || unit->Status == bmxvars::usCompiled) continue;
      const int16_t slot = unit->Text1.empty() ? int16_t(0) : Svc.FindRltnIdx(unit->Text1);
      // A copy, so the path stays valid even if the unit table changes during the compile.
      const std::string path = unit->Path;
      First = TBmxCompileError();
      if (IncludeUnit(path, uint16_t(std::max<int16_t>(slot, 0)), ttDisk, false, 0) != 0) result = bmxresult::CompilerError;
    }
    if (result == 0) {
      PutByte(plop::End);
    } else {
      // After an error neither code nor symbols of the units already compiled remain.
      ClearCode();
      vars.Reset();
      vars.ClearUnits();
    }
  } catch (const platform::Exception& e) {
    Svc.SetLastError(err::Exception, e.what());
    result = bmxresult::EngineException;
  }
  // The caller gets one code for a failed write; the detailed error is the one WriteProgram gave
  // to SetLastError.
  if (result == 0 && !output.empty() && WriteProgram(output) != 0) result = bmxresult::CannotCreateFile;
  return result;
}

}  // namespace brenmox
