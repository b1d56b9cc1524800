// Blob and memo columns to and from files: embedding, linking and copying
// out blobs, writing a memo to a file and filling one from a file or the
// RAM text, and a column's text put in place of a placeholder of the RAM
// text.
//
// The column values pass through the tables layer's accessor of the slot;
// the record moves (edit, post, write) through the evaluation accessor, so
// that the expression language's view of the record stays the one it
// reads. Files this writes are written beside their final name and put in
// its place in one step: a process killed while it copies leaves the old
// file or the whole new one.

#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <unistd.h>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxeasyfile.h"
#include "brenmox/expr/bmxfunctions.h"
#include "brenmox/expr/bmxfunctions_internal.h"
#include "brenmox/expr/bmxmiscwords.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/foundation/bmxtext.h"
#include "brenmox/foundation/mrvutils.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/lasterror.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {

using bmxcoresolver::TBmxCoreSolver;

namespace {

// Compares exactly seven characters without regard to case: "RamText" fits, "RAMTEXT1" does not.
// The cast to uint8_t keeps characters above 127 from reaching toupper as negative numbers, for
// which it is undefined.
bool IsRamTextName(std::string_view name) {
  if (name.size() != 7) return false;
  for (size_t i = 0; i < 7; ++i)
    if (std::toupper(uint8_t(name[i])) != "RAMTEXT"[i]) return false;
  return true;
}

// Held as positive numbers. Some functions below return them negated, others as they are, so look
// at the sign convention of each function before passing its result on.
constexpr int16_t kNotSupported = 187, kRecordNotFound = 19, kBlobCannotBeOpened = 111, kNoCurrentRecord = 105;
// InsertField's own results: a slot the session does not know, a column outside the relation.
constexpr int16_t kInsertUnknownSlot = -2, kInsertBadColumn = -3;

// Passes a null accessor through as null, so that callers need only one test for an unknown slot
// and for an accessor without a native one.
TBmxAccessor* NativeOf(TBmxEvalAccessor* accessor) { return accessor ? accessor->GetNative() : nullptr; }

// Low byte first, whatever the byte order of the machine: the bytes 0B 00 give 11. The caller
// makes sure that two bytes are there.
uint16_t LoadU16(std::string_view bytes) { return uint16_t(uint8_t(bytes[0]) | uint8_t(bytes[1]) << 8); }

std::string SystemPath(std::string_view ansiName) { return platform::AnsiToUtf8(ansiName); }

// The whole content of a file, opened so that nobody writes it meanwhile
// (`exclusive`: nobody else has it open at all).
bool ReadWholeFile(std::string_view ansiName, bool exclusive, std::string& bytes) {
  platform::File in;
  if (!in.Open(SystemPath(ansiName), platform::FileAccess::Read, platform::FileCreation::OpenExisting,
               exclusive ? platform::FileShare::DenyAll : platform::FileShare::DenyWrite))
    return false;
  // Taken after the open, whose share mode keeps writers out, so that the size still holds when
  // the content is read.
  const int64_t size = in.Size();
  // A blob value carries its length in 32 bits, with two header bytes.
  if (size < 0 || size > int64_t(std::numeric_limits<int32_t>::max()) - 2) return false;
  bytes.resize(size_t(size));
  // A read that brings fewer bytes than the size counts as a failure; an empty file succeeds
  // without a read.
  return size == 0 || in.ReadAt(0, bytes.data(), size_t(size)) == size;
}

}  // namespace

// Answers 0 or a positive system error number. On failure the temporary file is removed again and
// the target keeps its old content.
int32_t WriteWholeFile(std::string_view ansiName, std::string_view bytes) {
  const std::string target = SystemPath(ansiName);
  // Lies in the directory of the target, so that the replacement needs no copy between file
  // systems. The process number keeps two processes writing the same target apart: "/d/a.txt" in
  // process 4711 goes through "/d/a.txt.4711.tmp".
  const std::string temporary = target + "." + std::to_string(::getpid()) + ".tmp";
  platform::File out;
  if (!out.Open(temporary, platform::FileAccess::Write, platform::FileCreation::CreateAlways,
                platform::FileShare::DenyAll))
    return int32_t(platform::GetLastError() ? platform::GetLastError() : 2);
  bool ok = bytes.empty() || out.WriteAt(0, bytes.data(), bytes.size()) == int64_t(bytes.size());
  // The content is flushed before the file gets its final name, so that the name does not come to
  // stand for data not yet handed over.
  ok = ok && out.Flush();
  // Fetched before Close, which may change the last error.
  uint32_t error = ok ? 0 : platform::GetLastError();
  // Close comes first in the condition so that it also runs after a failed write. If Close alone
  // fails, error is still 0 and the fallback number at the end is returned.
  ok = out.Close() && ok;
  // Reached only with the file closed and complete; before this step nothing has touched the
  // target.
  if (ok && !platform::ReplaceFile(temporary, target)) {
    ok = false;
    error = platform::GetLastError();
  }
  if (!ok) {
    // The error number is already saved, so whatever the deletion does to the last error is of no
    // matter.
    platform::DeleteFile(temporary);
    return int32_t(error != 0 ? error : 29);
  }
  return 0;
}

// Answers 0 or a negative error number. An embedded blob is written from its own bytes, a linked
// one from the file its stored name leads to.
int16_t EasyCopyBlob(TBmxCoreSolver& solver, uint16_t slot, uint16_t column, std::u16string_view fileName) {
  TBmxEvalAccessor* accessor = solver.GetEvalAccessor(slot);
  TBmxAccessor* native = NativeOf(accessor);
  if (!native) return -kNotSupported;
  std::string value;
  const int16_t r = native->GetBlob(column, value, -1);
  if (r < 0) return r;
  // Shorter than the format header means an empty blob: the call succeeds and creates no file.
  if (value.size() < 2) return 0;
  std::string name;
  if (!FileNameArgument(fileName, name)) return -err::WriteError;
  std::string content;
  int16_t result = 0;
  // Bit 0 of the header tells the two forms apart: even is embedded with the content from byte 2
  // on, odd is linked with a file name.
  if ((LoadU16(value) & 1) == 0) {
    content = value.substr(2);
  } else if (auto* table = dynamic_cast<bmxtable::TBmxTable*>(accessor->GetRelation())) {
    // The linked file's content; when it cannot be read the new file stays
    // empty.
    const std::string stored = LinkedName(value);
    // A relative stored name is resolved against the blob directory of the column, not against the
    // current directory.
    if (stored.empty() || !ReadWholeFile(MakeAbsolutePath(table->GetBlobBaseDir(column), stored), false, content)) {
      content.clear();
      result = -err::ReadError;
    }
  }
  // Runs even after the linked file could not be read. A write error then takes the place of the
  // read error.
  if (WriteWholeFile(name, content) != 0) return -err::WriteError;
  return result;
}

// Takes the name out of a linked value: two header bytes, two length bytes with the low one first,
// then the name. The bytes 09 00 05 00 followed by "a.jpg" give "a.jpg"; with a length of 200 in
// the same nine bytes, the result is still those five characters.
std::string LinkedName(std::string_view value) {
  // A length beyond the value (a damaged value) takes what is there.
  if (value.size() < 4) return {};
  const size_t length = LoadU16(value.substr(2));
  return std::string(value.substr(4, std::min(length, value.size() - 4)));
}

// Answers the number of content bytes stored, 0 when the store failed or the blob was emptied, or
// 111 when the file could not be used. Since a file of 111 bytes gives the same number, only a
// positive `error` marks a failure.
int32_t EasyEmbedBlob(TBmxCoreSolver& solver, uint16_t slot, uint16_t column, std::u16string_view fileName,
                      int64_t format, int16_t& error) {
  TBmxAccessor* native = NativeOf(solver.GetEvalAccessor(slot));
  if (!native) {
    error = kNotSupported;
    return 0;
  }
  // An empty file name empties the blob instead of reading anything.
  if (fileName.empty()) {
    const int16_t r = native->SetBlob(column, {});
    error = int16_t(-r);
    return 0;
  }
  std::string name;
  const bool usable = FileNameArgument(fileName, name);
  // Format 0 asks for the format to be found from the file name; if it is still 0 afterwards, the
  // file is refused before it is opened.
  if (format == 0 && usable) format = DetermineBlobFormat(name);
  std::string content;
  if (!usable || format == 0 || !ReadWholeFile(name, true, content)) {
    error = kBlobCannotBeOpened;
    solver.SetErrorW(kBlobCannotBeOpened, fileName);
    return kBlobCannotBeOpened;
  }
  std::string value(2, '\0');
  // The doubled format leaves bit 0 clear, which marks the value as embedded: format 5 gives 10,
  // stored as 0A 00.
  const uint16_t header = uint16_t(format * 2);
  value[0] = char(header & 0xFF);
  value[1] = char(header >> 8);
  value += content;
  const int16_t r = native->SetBlob(column, value);
  error = int16_t(-r);
  return r < 0 ? 0 : int32_t(content.size());
}

// Stores only the name of the file, which is not opened here, and then writes the record. The
// result tells how the store went; a failure to write the record comes back through `error`, which
// is otherwise left as the caller set it.
int16_t EasyLinkBlob(TBmxCoreSolver& solver, uint16_t slot, uint16_t column, std::u16string_view fileName,
                     int64_t format, int16_t& error) {
  TBmxEvalAccessor* accessor = solver.GetEvalAccessor(slot);
  TBmxAccessor* native = NativeOf(accessor);
  if (!native) return -kNotSupported;
  const int32_t recordNo = accessor->GetRecordNo();
  // The record is written back under its number at the end, so it must be an existing one, from 1
  // to the record count.
  if (recordNo < 1 || recordNo > accessor->GetRelation()->GetRecordCount()) return kNoCurrentRecord;
  std::string name;
  // The stored form gives the name one length byte.
  const bool usable = FileNameArgument(fileName, name);
  if (format == 0 && usable) format = DetermineBlobFormat(name);
  if (!usable || format == 0) return kBlobCannotBeOpened;
  // One less than the embedded header, so that bit 0 is set: format 5 gives 9. Readers test that
  // bit to know that a name follows.
  const uint16_t header = uint16_t(format * 2 - 1);
  std::string value;
  value.push_back(char(header & 0xFF));
  value.push_back(char(header >> 8));
  // Low byte of the length that LinkedName reads as 16 bits; the zero after it is the high byte.
  // The name must therefore have at most 255 bytes.
  value.push_back(char(name.size()));
  value.push_back('\0');
  value += name;
  const int16_t r = native->SetBlob(column, value);
  // The record is written only once the column has taken the value.
  if (r >= 0) error = int16_t(-accessor->WriteTo(recordNo));
  return r;
}

// An embedded or empty blob is no error: the result is then not negative and the name stays empty.
// Callers must test both.
int16_t GetBlobLinkedFileName(TBmxCoreSolver& solver, uint16_t slot, uint16_t column, std::u16string& name) {
  name.clear();
  TBmxEvalAccessor* accessor = solver.GetEvalAccessor(slot);
  TBmxAccessor* native = NativeOf(accessor);
  if (!native) return -kNotSupported;
  std::string value;
  const int16_t r = native->GetBlob(column, value, -1);
  // The length test has to precede LoadU16, which reads two bytes unchecked.
  if (r < 0 || value.size() < 2 || (LoadU16(value) & 1) == 0) return r;
  const std::string stored = LinkedName(value);
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(accessor->GetRelation());
  if (table && !stored.empty()) name = platform::AnsiToWide(MakeAbsolutePath(table->GetBlobBaseDir(column), stored));
  return r;
}

namespace {

// The column's text: 8-bit memos through the code page, wide memos as they
// are.
int16_t GetMemoText(TBmxAccessor& native, uint16_t column, std::u16string& text) {
  // The column type decides which call fits; the same test in SetMemoText must stay in step with
  // this one.
  if (native.GetRelation()->GetDataType(column) == bctWideMemo) return native.GetWideMemo(column, text, -1);
  std::string narrow;
  // The text is filled in even when the read failed, so callers look at the result before they use
  // it.
  const int16_t r = native.GetMemo(column, narrow, -1);
  text = platform::AnsiToWide(narrow);
  return r;
}

// For an 8-bit memo the text passes through the code page, and characters it lacks do not survive.
int16_t SetMemoText(TBmxAccessor& native, uint16_t column, std::u16string_view text) {
  if (native.GetRelation()->GetDataType(column) == bctWideMemo) return native.SetWideMemo(column, text);
  return native.SetMemo(column, platform::WideToAnsi(text));
}

}  // namespace

// Answers 0 or a negative error number. The output is 8-bit text in either case: a wide memo is
// converted to the code page first.
int16_t EasyCopyMemo(TBmxCoreSolver& solver, uint16_t slot, uint16_t column, std::u16string_view fileName) {
  TBmxAccessor* native = NativeOf(solver.GetEvalAccessor(slot));
  if (!native) return -kNotSupported;
  std::string text;
  int16_t r = 0;
  if (native->GetRelation()->GetDataType(column) == bctWideMemo) {
    std::u16string wide;
    r = native->GetWideMemo(column, wide, -1);
    text = platform::WideToAnsi(wide);
  } else {
    r = native->GetMemo(column, text, -1);
  }
  if (r < 0) return r;
  std::string name;
  if (!FileNameArgument(fileName, name)) return -err::WriteError;
  // The RAM text is shared by the whole process, so it is written under the script files' lock.
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  // The name RAMTEXT stands for the text in memory and must not reach WriteWholeFile, which would
  // make a disk file of that name.
  if (IsRamTextName(name)) return int16_t(-WriteText(name, text));
  return WriteWholeFile(name, text) == 0 ? int16_t(0) : int16_t(-err::WriteError);
}

// Builds the new text first, then stores it and saves the record in a way that depends on the
// state found at the start. With an empty file name and `replace` not 0, the memo is emptied.
int16_t EasyReadMemo(TBmxCoreSolver& solver, uint16_t slot, uint16_t column, std::u16string_view fileName,
                     int64_t replace) {
  TBmxEvalAccessor* accessor = solver.GetEvalAccessor(slot);
  TBmxAccessor* native = NativeOf(accessor);
  if (!native) return -kNotSupported;
  const int32_t recordNo = accessor->GetRecordNo();
  if (recordNo < 0) return kRecordNotFound;
  // Kept from before Edit below, because the choice between Post, WriteTo and leaving the record
  // open depends on how the caller left it.
  const uint8_t state = accessor->GetEditMode();
  bool opened = false;
  if (state == 0 && recordNo != 0) {
    const int16_t r = accessor->Edit();
    if (r < 0) return int16_t(-r);
    opened = true;
  }
  // Whatever stops the operation after it opened the record takes the edit
  // back, so that the record is not left half changed in edit mode.
  const auto fail = [&](int16_t result) {
    // An edit the caller had begun is not cancelled; only one opened here is.
    if (opened) accessor->Cancel();
    return result;
  };
  std::u16string text;
  if (!fileName.empty()) {
    try {
      std::string name;
      if (!FileNameArgument(fileName, name)) throw EBmxEngine(err::CannotOpenFile, std::u16string(fileName));
      // Held only while the file is read; the lock is released before the record is changed and
      // posted.
      std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
      const int16_t handle = EasyOpen(name, eftAnsi, efmOpen);
      try {
        EasyRead(handle, text, 0);
      } catch (...) {
        // The handle is closed before the error travels on to the outer handler, which records it
        // with the services and takes back the edit.
        EasyClose(handle);
        throw;
      }
      EasyClose(handle);
    } catch (const EBmxEngine& e) {
      if (TBmxServices* services = solver.GetServices())
        services->SetLastError(e.GetErrorCode(), platform::WideToAnsi(e.GetDescription()));
      return fail(e.GetErrorCode());
    }
  }
  if (replace == 0) {
    // Without `replace` the file's text goes behind the present one: "ab" in the memo and "cd" in
    // the file give "abcd".
    std::u16string current;
    const int16_t r = GetMemoText(*native, column, current);
    if (r < 0) return fail(int16_t(-r));
    text = current + text;
  }
  int16_t r = SetMemoText(*native, column, text);
  if (r < 0) return fail(int16_t(-r));
  // Same condition as for Edit above, so each edit opened here ends in Post or, if that fails, in
  // Cancel.
  if (state == 0 && recordNo != 0) {
    r = accessor->Post();
    return r < 0 ? fail(int16_t(-r)) : int16_t(0);
  }
  // State 0 gets here only with record number 0, for which no edit was opened. In states other
  // than 0 and 2 the changed memo stays in the caller's open edit, and the caller has to save it.
  if (state == 0 || state == 2) {
    r = accessor->WriteTo(recordNo);
    return int16_t(-r);
  }
  return 0;
}

// Answers 0 or a negative number; -2 and -3 are kept for a bad slot and a bad column.
int16_t InsertField(TBmxCoreSolver& solver, int64_t slot, int64_t column, std::u16string_view placeholder) {
  // The range is checked before the cast: cut to 16 bits, slot 65537 would otherwise pass for slot
  // 1.
  TBmxEvalAccessor* accessor = slot >= 0 && slot <= 255 ? solver.GetEvalAccessor(uint16_t(slot)) : nullptr;
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation) return kInsertUnknownSlot;
  if (column < 1 || column > relation->GetColumnCount()) return kInsertBadColumn;
  std::u16string text;
  int16_t r = 0;
  const int16_t type = relation->GetDataType(int32_t(column));
  // Memo text comes through the native accessor; other types are turned into text by the
  // evaluation accessor.
  if (type == bctMemo || type == bctWideMemo) {
    TBmxAccessor* native = NativeOf(accessor);
    if (!native) return -kNotSupported;
    r = GetMemoText(*native, uint16_t(column), text);
  } else {
    r = accessor->GetAsStringW(int32_t(column), text);
  }
  if (r < 0) return r;
  // Taken after the column has been read, so that the lock covers just the change to the shared
  // RAM text.
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  SubstituteInRamText(placeholder, text, 0);
  return 0;
}

// Errors of reading the memo come back as positive numbers, and the result of ExecText is passed
// on as it is. The script text goes through the code page even when the memo is wide.
int16_t EasyExecMemo(TBmxCoreSolver& solver, uint16_t slot, uint16_t column) {
  TBmxAccessor* native = NativeOf(solver.GetEvalAccessor(slot));
  if (!native) return kNotSupported;
  std::u16string text;
  const int16_t r = GetMemoText(*native, column, text);
  if (r < 0) return int16_t(-r);
  return solver.GetEvents().ExecText(CreateTextListFromAnsiString(platform::WideToAnsi(text)));
}

// --- The memo and blob words of group 207 ------------------------------------------------------------------

namespace {

// A memo (or blob) column argument after its separator; error 169 (168)
// for anything else.
bool ReadColumnArgument(TBmxCoreSolver& solver, uint8_t separator, bool memo, uint8_t& slot, uint16_t& column) {
  // On false the solver is left to carry the error, and the caller just stops.
  if (!solver.CheckArgSeparator(separator)) return false;
  const int16_t type = solver.ReadField(true, slot, column);
  const bool fits = memo ? (type == bctMemo || type == bctWideMemo) : type == bctBlob;
  if (!fits) {
    solver.SetError(memo ? 169 : 168);
    return false;
  }
  return true;
}

void SetInt(TBmxVariant& value, int64_t n) { BmxVariantSetInt64Value(value, n); }

// The bytes of a memo, or of a blob after its format header, in the
// current record (the value being edited when there is one).
int32_t ContentLength(TBmxAccessor* native, uint16_t column) {
  if (!native) return -kNotSupported;
  int32_t type = 0;
  const int32_t length = native->InitGetBlob(column, -1, type);
  // Closes the read that InitGetBlob began, and only when it reported a positive length.
  if (length > 0) native->DoneGetBlob();
  return length;
}

}  // namespace

// False means an unknown sub code, with no argument consumed yet. True means the word was handled,
// also when it failed: errors are then left in the solver, not in the result.
bool MemoBlobWord(TBmxCoreSolver& solver, uint8_t sub, TBmxVariant& value) {
  const bool em = solver.GetEM();
  uint8_t slot = 0;
  uint16_t column = 0;
  std::u16string name;
  int64_t a = 0, b = 0;
  // Decides which column type the first argument must have, and so whether error 169 or 168 is
  // reported.
  const bool memo = sub == 3 || sub == 5 || sub == 57 || sub == 58 || sub == 59 || sub == 63;
  // Turns unknown codes away before any argument is read. A new word needs its code here and in
  // the switch below, and in `memo` if it takes a memo column.
  switch (sub) {
    case 3: case 5: case 6: case 7: case 37: case 38: case 57: case 58: case 59: case 63: case 66: case 67:
    case 80:
      break;
    default:
      return false;
  }
  if (!ReadColumnArgument(solver, '(', memo, slot, column)) return true;
  // May be null; the cases test it themselves or leave that to the functions they call.
  TBmxAccessor* native = NativeOf(solver.GetEvalAccessor(slot));
  switch (sub) {
    case 3:
      if (!solver.ReadStringParam(name, ',', true, u"") || !solver.ReadIntegerParam(a, ',', false, 0) ||
          !solver.ReadIntegerParam(b, ',', false, 0) || !solver.SkipKlammerZu())
        return true;
      // Without `em` the arguments are still read, but nothing is carried out and the value just
      // gets its integer type. The other words that change or write something do likewise.
      SetInt(value, em ? EasyReadMemo(solver, slot, column, name, a) : 0);
      break;
    case 5:
      if (!solver.ReadStringParam(name, ',', true, u"") || !solver.ReadIntegerParam(a, ',', false, 0) ||
          !solver.ReadIntegerParam(b, ',', false, 0) || !solver.SkipKlammerZu())
        return true;
      SetInt(value, em ? EasyCopyMemo(solver, slot, column, name) : 0);
      break;
    case 6:
      if (!solver.ReadStringParam(name, ',', true, u"") || !solver.SkipKlammerZu()) return true;
      SetInt(value, em ? EasyCopyBlob(solver, slot, column, name) : 0);
      break;
    case 7:
      if (!solver.SkipKlammerZu()) return true;
      // The word's value is 0 either way; a failed clearing shows only as a solver error.
      SetInt(value, 0);
      if (em) {
        const int16_t r = native ? native->SetBlob(column, {}) : int16_t(-kNotSupported);
        if (r < 0) solver.SetError(int16_t(-r));
      }
      break;
    case 37: {
      if (!solver.SkipKlammerZu()) return true;
      SetInt(value, 0);
      if (!em) break;
      // Sounds are not played on this platform: a sound blob answers "not
      // played".
      std::string data;
      if (!native || native->GetBlob(column, data, -1) < 0) {
        SetInt(value, 255);
        break;
      }
      const int32_t type = native->GetBlobType(column);
      SetInt(value, type == 5 || type == 6 ? 254 : 0);
      break;
    }
    case 38:
    case 66: {
      if (!solver.ReadStringParam(name, ',', true, u"") || !solver.ReadIntegerParam(a, ',', false, 0) ||
          !solver.SkipKlammerZu())
        return true;
      SetInt(value, 0);
      if (!em) break;
      // Must start at 0, since EasyLinkBlob sets it only after a successful store.
      int16_t error = 0;
      if (sub == 66) {
        // For a file that cannot be used, this has already set an error with the file name; the
        // HasError test below keeps that one from being overwritten.
        SetInt(value, EasyEmbedBlob(solver, slot, column, name, a, error));
      } else {
        SetInt(value, EasyLinkBlob(solver, slot, column, name, a, error));
      }
      // A value that could not be stored or a record that could not be
      // written is an error of the word, not a quiet result.
      if (error > 0 && !solver.HasError()) solver.SetError(error);
      break;
    }
    case 57: {
      if (!solver.ReadIntegerParam(a, ',', false, 255) || !solver.SkipKlammerZu()) return true;
      BmxVariantSetStringValue(value, u"");
      // The words that only read the record go by Mode instead of `em`. In other modes they give
      // an empty value of the right type, set just before.
      if (solver.Mode != 3) break;
      std::u16string text;
      const int16_t r = native ? GetMemoText(*native, column, text) : int16_t(-kNotSupported);
      if (r < 0) return solver.SetError(int16_t(-r)), true;
      // A limit below 1 means no limit: from a text of 25 characters, 10 keeps the first 10 and 0
      // keeps all 25. When the argument is left out, the limit is 255.
      if (a >= 1 && int64_t(text.size()) > a) text.resize(size_t(a));
      BmxVariantSetStringValue(value, text);
      break;
    }
    case 58:
      if (!solver.SkipKlammerZu()) return true;
      SetInt(value, 0);
      break;
    case 59: {
      std::u16string baseUrl, first, fallback, back;
      if (!solver.ReadStringParam(name, ',', true, u"") || !solver.ReadStringParam(baseUrl, ',', true, u"") ||
          !solver.ReadStringParam(first, ',', true, u"") || !solver.ReadStringParam(fallback, ',', true, u"") ||
          !solver.ReadStringParam(back, ',', true, u"") || !solver.SkipKlammerZu())
        return true;
      SetInt(value, 0);
      const TMemo2HtmlHook hook = GetMemo2HtmlHook();
      // As long as no hook is set, the word answers 0.
      if (em && hook) SetInt(value, hook(slot, column, name, baseUrl, first, fallback, back, u""));
      break;
    }
    case 63: {
      if (!solver.SkipKlammerZu()) return true;
      SetInt(value, 0);
      if (solver.Mode != 3) break;
      const int32_t size = ContentLength(native, column);
      // Also catches a null `native`, for which ContentLength answers -187, so the pointer can be
      // used after this line.
      if (size < 0) return solver.SetError(int16_t(-size)), true;
      const bool wide = native->GetRelation()->GetDataType(column) == bctWideMemo;
      // A wide memo takes two bytes for each character unit: 24 bytes count as 12.
      SetInt(value, wide ? size / 2 : size);
      break;
    }
    case 67: {
      if (!solver.SkipKlammerZu()) return true;
      SetInt(value, 0);
      if (solver.Mode != 3) break;
      // The length after the format header; an empty blob has none.
      const int32_t size = ContentLength(native, column);
      if (size < 0) return solver.SetError(int16_t(-size)), true;
      SetInt(value, size);
      break;
    }
    case 80: {
      if (!solver.SkipKlammerZu()) return true;
      BmxVariantSetStringValue(value, u"");
      if (solver.Mode != 3) break;
      std::u16string linked;
      const int16_t r = GetBlobLinkedFileName(solver, slot, column, linked);
      if (r < 0) return solver.SetError(int16_t(-r)), true;
      // An embedded or empty blob gives the empty string here, without an error.
      BmxVariantSetStringValue(value, linked);
      break;
    }
    default:
      break;
  }
  // Reached only by words read to their closing parenthesis without an early return; the failing
  // paths above skip it.
  solver.TestFC();
  return true;
}

}  // namespace brenmox::bmxfunctions
