// Declared external procedures: the list, its stored form, loading and
// binding, and calls through libffi by declared native type.

#include "brenmox/expr/bmxextcalls.h"

#include <ffi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {

namespace {

// Least size of a text argument's buffer, in characters, so that the library can write back a
// longer text than it was given. A text of 10 characters gets 256, one of 300 gets 301 with its
// zero.
constexpr size_t kMinTextBuffer = 256;

// --- Stored form ---------------------------------------------------------------------------------

void PutU16(std::string& out, uint16_t v) {
  // Low byte first, whatever the machine's own order: 0x1234 is stored as 34 12.
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
void PutText(std::string& out, std::string_view text) {
  // The length prefix has 16 bits, so a text is cut at 65535 bytes; prefix and bytes stay in step
  // and the reader finds the next field.
  const size_t n = std::min<size_t>(text.size(), 0xFFFF);
  PutU16(out, uint16_t(n));
  out.append(text.substr(0, n));
}

// Reads what PutU16, PutU32 and PutText write. Pos never passes the end, because each read calls
// Need before it moves, and damage leaves through an exception rather than a return value.
struct TReader {
  std::string_view Bytes;
  size_t Pos = 0;
  [[noreturn]] static void Damaged() { throw EBmxEngine(err::ReadError, u"external calls"); }
  void Need(size_t n) const {
    // Compares with what is left instead of adding n to Pos, so that a huge n cannot wrap around
    // and pass.
    if (n > Bytes.size() - Pos) Damaged();
  }
  uint8_t U8() {
    Need(1);
    return uint8_t(Bytes[Pos++]);
  }
  uint16_t U16() {
    Need(2);
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended into the upper
    // half where char is signed.
    const uint16_t v = uint16_t(uint8_t(Bytes[Pos]) | uint8_t(Bytes[Pos + 1]) << 8);
    Pos += 2;
    return v;
  }
  uint32_t U32() {
    Need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(Bytes[Pos + size_t(i)])) << (8 * i);
    Pos += 4;
    return v;
  }
  std::string Text() {
    const uint16_t n = U16();
    Need(n);
    std::string s(Bytes.substr(Pos, n));
    Pos += n;
    return s;
  }
  // A count of records of at least `minSize` bytes each must fit in what
  // is left, so that a damaged count cannot make the reader allocate.
  uint32_t Count(size_t minSize) {
    const uint32_t n = U32();
    // Dividing avoids the overflow that n * minSize could have. With 30 bytes left and records of
    // at least 12, a count of 2 passes and 3 is damage.
    if (minSize > 0 && n > (Bytes.size() - Pos) / minSize) Damaged();
    return n;
  }
};

// --- Calls ---------------------------------------------------------------------------------------

ffi_type* FfiType(uint8_t type) {
  switch (type) {
    case tntI1: return &ffi_type_sint8;
    case tntI2: return &ffi_type_sint16;
    case tntI4: return &ffi_type_sint32;
    case tntI8: return &ffi_type_sint64;
    case tntR4: return &ffi_type_float;
    case tntR8: return &ffi_type_double;
    case tntU1: return &ffi_type_uint8;
    case tntU2: return &ffi_type_uint16;
    case tntU4: return &ffi_type_uint32;
    case tntU8: return &ffi_type_uint64;
    case tntLPStr:
    case tntLPWStr: return &ffi_type_pointer;
    default: return &ffi_type_void;
  }
}

// One argument or result in its native layout. StoreSlot and LoadSlot choose the member by native
// type, and the ffi_arg members make it large enough for the widened integer that libffi returns.
union TSlot {
  int8_t I1;
  int16_t I2;
  int32_t I4;
  int64_t I8;
  uint8_t U1;
  uint16_t U2;
  uint32_t U4;
  uint64_t U8;
  float R4;
  double R8;
  void* P;
  ffi_arg Arg;
  ffi_sarg SArg;
};

// The entry's value as a 64-bit integer or a double, by its data type.
int64_t EntryInt(const TUserStackEntry& e) {
  if (e.DataType == usdFloat) {
    double d;
    // A usdFloat entry keeps the bits of a double in its integer Value, so they are copied and not
    // converted. The result is then cut towards zero: 2.75 gives 2.
    std::memcpy(&d, &e.Value, 8);
    return int64_t(d);
  }
  return int64_t(e.Value);
}
double EntryReal(const TUserStackEntry& e) {
  if (e.DataType == usdFloat) {
    double d;
    std::memcpy(&d, &e.Value, 8);
    return d;
  }
  return double(int64_t(e.Value));
}
// The entry's own data type decides the stored form, not the native type: an integer 3 goes into a
// usdFloat entry as 3.0, and a real 3.9 into an integer entry as 3. Entries of other data types
// stay as they are.
void SetEntryNumber(TUserStackEntry& e, int64_t i, double d, bool isReal) {
  if (e.DataType == usdFloat) {
    const double v = isReal ? d : double(i);
    std::memcpy(&e.Value, &v, 8);
  } else if (e.DataType == usdInt64 || e.DataType == usdLongInt || e.DataType == usdInt16) {
    e.Value = uint64_t(isReal ? int64_t(d) : i);
  }
}

// Callers give the value both as integer and as real, and the declared type picks one. Integers
// are cut to the type's width: 300 stored as tntU1 becomes 44.
void StoreSlot(TSlot& slot, uint8_t type, int64_t i, double d) {
  switch (type) {
    case tntI1: slot.I1 = int8_t(i); break;
    case tntI2: slot.I2 = int16_t(i); break;
    case tntI4: slot.I4 = int32_t(i); break;
    case tntI8: slot.I8 = i; break;
    case tntU1: slot.U1 = uint8_t(i); break;
    case tntU2: slot.U2 = uint16_t(i); break;
    case tntU4: slot.U4 = uint32_t(i); break;
    case tntU8: slot.U8 = uint64_t(i); break;
    case tntR4: slot.R4 = float(d); break;
    case tntR8: slot.R8 = d; break;
    default: slot.P = nullptr; break;
  }
}

// The slot's number; `isReal` tells which of the two it is.
void LoadSlot(const TSlot& slot, uint8_t type, int64_t& i, double& d, bool& isReal) {
  isReal = false;
  switch (type) {
    case tntI1: i = slot.I1; break;
    case tntI2: i = slot.I2; break;
    case tntI4: i = slot.I4; break;
    case tntI8: i = slot.I8; break;
    case tntU1: i = slot.U1; break;
    case tntU2: i = slot.U2; break;
    case tntU4: i = slot.U4; break;
    // Keeps the bits, so a value above the signed 64-bit maximum comes out negative.
    case tntU8: i = int64_t(slot.U8); break;
    case tntR4: d = slot.R4; isReal = true; break;
    case tntR8: d = slot.R8; isReal = true; break;
    default: i = 0; break;
  }
}

// A result of an integer type smaller than ffi_arg comes widened in it.
void NarrowResult(TSlot& slot, uint8_t type) {
  // Both views are read before the switch writes a smaller member over the same bytes. Where the
  // low byte is not stored first, reading I1 directly would give the wrong byte.
  const ffi_arg a = slot.Arg;
  const ffi_sarg s = slot.SArg;
  switch (type) {
    case tntI1: slot.I1 = int8_t(s); break;
    case tntI2: slot.I2 = int16_t(s); break;
    case tntI4: slot.I4 = int32_t(s); break;
    case tntU1: slot.U1 = uint8_t(a); break;
    case tntU2: slot.U2 = uint16_t(a); break;
    case tntU4: slot.U4 = uint32_t(a); break;
    default: break;
  }
}

// Text up to its zero, never beyond the buffer.
std::u16string AnsiBufferText(const std::vector<char>& b) {
  // The length is bounded by the buffer, since the library may have overwritten the terminating
  // zero.
  return platform::AnsiToWide(std::string_view(b.data(), strnlen(b.data(), b.size())));
}
std::u16string WideBufferText(const std::vector<char16_t>& b) {
  size_t n = 0;
  while (n < b.size() && b[n] != 0) ++n;
  return std::u16string(b.data(), n);
}

}  // namespace

TBmxExternalCalls::TBmxExternalCalls() = default;
TBmxExternalCalls::~TBmxExternalCalls() { UnloadAllDlls(); }

void TBmxExternalCalls::SetHomeDirectory(std::string_view path) {
  // An empty path removes the home directory from the search; SearchDirectories resolves a set one
  // at each load.
  HomeDirectory = path.empty() ? std::string() : platform::IncludeTrailingPathDelimiter(path);
}

// The home directory comes first, then the setting's directories in their order. The setting is
// read anew on each call, so a change counts for libraries loaded later.
std::vector<std::string> TBmxExternalCalls::SearchDirectories() const {
  std::vector<std::string> directories;
  if (!HomeDirectory.empty()) directories.push_back(platform::MapAndResolvePath(HomeDirectory));
  if (const char* setting = std::getenv("TESSARINE_BMX_LIBRARY_PATH")) {
    std::string_view rest(setting);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view one = rest.substr(0, colon);
      // Empty parts are skipped: "a::b" gives a and b.
      if (!one.empty()) directories.emplace_back(one);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  return directories;
}

// Answers the position plus 1, or -1 for an unknown name. This number is what CallExtCall and
// GetFunction take and what Save stores, so functions must not be reordered while numbers are in
// use.
int16_t TBmxExternalCalls::FindExternalCall(std::string_view name) {
  for (size_t i = 0; i < Functions.size(); ++i) {
    const std::string& n = Functions[i].Attributes.Name;
    if (n.size() == name.size() && StrCmpIAnsi(n, name) == 0) return int16_t(i + 1);
  }
  return -1;
}

std::string TBmxExternalCalls::GetExternalCallName(int16_t number) {
  if (number < 1 || size_t(number) > Functions.size()) return {};
  return Functions[size_t(number - 1)].Attributes.Name;
}

// All checks run before anything is added, so a refusal leaves both lists unchanged. Signature and
// native types run in parallel, with the result at index 0 and the parameters after it;
// CallExtCall relies on there being at least that first entry.
bool TBmxExternalCalls::AddExtCall(std::string_view libraryName, const TMemberAttributes& attributes,
                                   const std::vector<uint8_t>& nativeTypes) {
  if (attributes.Name.empty() || FindExternalCall(attributes.Name) >= 0) return false;
  // Numbers are int16_t, so the last one that can be given is 32767.
  if (Functions.size() >= size_t(INT16_MAX)) return false;
  if (!libraryName.empty() && !platform::IsPlainLibraryName(libraryName)) return false;
  if (attributes.Signature.empty() || nativeTypes.size() != attributes.Signature.size()) return false;
  for (const uint8_t t : nativeTypes)
    if (t > tntLast) return false;
  TFunction f;
  f.Attributes = attributes;
  f.NativeTypes = nativeTypes;
  if (!libraryName.empty()) {
    // Functions of the same library share one entry and so one loaded module. The file name must
    // match exactly, including case.
    auto at = std::find_if(Libraries.begin(), Libraries.end(),
                           [&](const TLibrary& l) { return l.FileName == libraryName; });
    if (at == Libraries.end()) {
      Libraries.push_back({std::string(libraryName), nullptr});
      at = Libraries.end() - 1;
    }
    // An index stays valid when the vector grows, which a pointer would not. Without a library
    // name it stays -1, and a call answers ExtCallNotBound.
    f.Library = int32_t(at - Libraries.begin());
  }
  Functions.push_back(std::move(f));
  return true;
}

bool TBmxExternalCalls::FindExtCall(std::string_view name, int16_t& number, TMemberAttributes& attributes) {
  number = FindExternalCall(name);
  return number > 0 && GetFunction(number, attributes);
}

bool TBmxExternalCalls::GetFunction(int16_t number, TMemberAttributes& attributes) {
  if (number < 1 || size_t(number) > Functions.size()) return false;
  attributes = Functions[size_t(number - 1)].Attributes;
  return true;
}

// Loads the library if needed and then binds its functions that have no address yet, including
// those declared after it was loaded. False means that the load failed or a name was not found;
// addresses bound before that remain.
bool TBmxExternalCalls::AssertDllLoaded(int32_t library) {
  if (library < 0 || size_t(library) >= Libraries.size()) return false;
  TLibrary& entry = Libraries[size_t(library)];
  if (!entry.Module) {
    auto module = std::make_unique<platform::DynamicLibrary>();
    // The module is kept only after a successful load, so a failed one is tried again at the next
    // call.
    if (!module->Load(entry.FileName, SearchDirectories())) return false;
    entry.Module = std::move(module);
  }
  for (TFunction& f : Functions) {
    if (f.Library != library || f.Address) continue;
    f.Address = entry.Module->GetProcAddress(f.Attributes.Name);
    if (!f.Address) return false;
  }
  return true;
}

void TBmxExternalCalls::UnloadAllDlls() {
  // The addresses point into the modules and must go before them. The declarations stay, so the
  // next call loads and binds again.
  for (TFunction& f : Functions) f.Address = nullptr;
  for (auto it = Libraries.rbegin(); it != Libraries.rend(); ++it) it->Module.reset();
}

void TBmxExternalCalls::ClearExtCallsList() {
  UnloadAllDlls();
  Functions.clear();
  Libraries.clear();
}

// Binds the function on first use, turns each entry into a native argument, calls, and then copies
// changed texts and referenced numbers back before the result. Declaration errors return before
// the library is entered.
int16_t TBmxExternalCalls::CallExtCall(int16_t number, TUserStackEntry* entries, int32_t count) {
  if (number < 1 || size_t(number) > Functions.size()) return ExtCallNotBound;
  TFunction& f = Functions[size_t(number - 1)];
  // The answer is not needed here, because the next line looks at this function's own address.
  if (!f.Address && f.Library >= 0) AssertDllLoaded(f.Library);
  if (!f.Address) return ExtCallNotBound;
  // Leaves out the result type: three native types mean two parameters, and the caller must then
  // give at least four entries.
  const size_t params = f.NativeTypes.size() - 1;
  // Entry 0 is the result, entry 1 the object id; every parameter needs its
  // entry, and a parameter without a native type cannot be passed.
  if (count < int32_t(params) + 2) return ExtCallFailed;
  // These vectors get their full size at once and must not grow afterwards, since the argument
  // list holds addresses of their elements until the call is over.
  std::vector<ffi_type*> types(params);
  std::vector<TSlot> slots(params);
  std::vector<void*> values(params);
  std::vector<std::vector<char>> ansi(params);
  std::vector<std::vector<char16_t>> wide(params);
  std::vector<TSlot> referenced(params);
  for (size_t i = 0; i < params; ++i) {
    const uint8_t type = f.NativeTypes[i + 1];
    if (type == tntNone) return ExtCallFailed;
    TUserStackEntry& e = entries[i + 2];
    // Either the declaration or the entry itself can ask for passing by reference.
    const bool byRef = (f.Attributes.Signature[i + 1].Flags & 1) != 0 || (e.Mode & 2) != 0;
    if (e.Mode == uspArray) {
      // An Integer or Real array: the address of its first element, which
      // the library reads and writes in place (8 bytes each).
      if (e.DataType != usdInt64 && e.DataType != usdFloat) return ExtCallFailed;
      slots[i].P = reinterpret_cast<void*>(uintptr_t(e.Value));
      types[i] = &ffi_type_pointer;
    } else if (type == tntLPStr || type == tntLPWStr) {
      // An entry that is not a text is passed as an empty text, and nothing is written back to it.
      const std::u16string text = e.DataType == usdWideString ? GetSysStringValue(e) : std::u16string();
      if (type == tntLPStr) {
        const std::string bytes = platform::WideToAnsi(text);
        ansi[i].assign(std::max(bytes.size() + 1, kMinTextBuffer), '\0');
        std::memcpy(ansi[i].data(), bytes.data(), bytes.size());
        slots[i].P = ansi[i].data();
      } else {
        wide[i].assign(std::max(text.size() + 1, kMinTextBuffer), u'\0');
        std::copy(text.begin(), text.end(), wide[i].begin());
        slots[i].P = wide[i].data();
      }
      types[i] = &ffi_type_pointer;
    } else if (byRef) {
      // One step more than by value: the slot holds the address of the number in `referenced`,
      // which the library may change there.
      StoreSlot(referenced[i], type, EntryInt(e), EntryReal(e));
      slots[i].P = &referenced[i];
      types[i] = &ffi_type_pointer;
    } else {
      StoreSlot(slots[i], type, EntryInt(e), EntryReal(e));
      types[i] = FfiType(type);
    }
    // libffi takes the address of each argument's value, so for a pointer argument this is the
    // address of the slot holding the pointer.
    values[i] = &slots[i];
  }
  const uint8_t resultType = f.NativeTypes[0];
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, unsigned(params), FfiType(resultType), types.data()) != FFI_OK)
    return ExtCallFailed;
  TSlot result{};
  int16_t status = 0;
  try {
    ffi_call(&cif, FFI_FN(f.Address), &result, values.data());
  } catch (...) {
    status = ExtCallFailed;
  }
  // What the library wrote into texts and referenced numbers comes back,
  // also after a failed call.
  for (size_t i = 0; i < params; ++i) {
    const uint8_t type = f.NativeTypes[i + 1];
    TUserStackEntry& e = entries[i + 2];
    if (type == tntLPStr || type == tntLPWStr) {
      // Only a usdWideString entry takes the text back. This also leaves out arrays declared with
      // a text type, whose buffers here are empty.
      if (e.DataType == usdWideString)
        SetSysStringValue(e, type == tntLPStr ? AnsiBufferText(ansi[i]) : WideBufferText(wide[i]));
    } else if (slots[i].P == &referenced[i]) {
      int64_t n = 0;
      double d = 0;
      bool isReal = false;
      LoadSlot(referenced[i], type, n, d, isReal);
      SetEntryNumber(e, n, d, isReal);
    }
  }
  // After a failed call the result entry keeps its old value.
  if (status != 0) return status;
  TUserStackEntry& r = entries[0];
  if (resultType == tntLPStr || resultType == tntLPWStr) {
    if (r.DataType == usdWideString) {
      std::u16string text;
      // The returned text is copied into the entry and not freed here; a null pointer gives an
      // empty text.
      if (result.P && resultType == tntLPStr)
        text = platform::AnsiToWide(static_cast<const char*>(result.P));
      else if (result.P)
        for (const char16_t* p = static_cast<const char16_t*>(result.P); *p; ++p) text.push_back(*p);
      SetSysStringValue(r, text);
    }
  } else if (resultType != tntNone) {
    // Must come before LoadSlot, which reads the member of the declared width.
    NarrowResult(result, resultType);
    int64_t n = 0;
    double d = 0;
    bool isReal = false;
    LoadSlot(result, resultType, n, d, isReal);
    SetEntryNumber(r, n, d, isReal);
  }
  return 0;
}

// Writes three counted tables: names with their numbers, the functions in number order, and the
// libraries. Addresses and the home directory are not part of it.
std::string TBmxExternalCalls::Save() const {
  std::string out;
  // Names in case-insensitive order with their numbers.
  std::vector<uint16_t> order(Functions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint16_t(i + 1);
  // Only the numbers are sorted, so each function keeps its own: Zeta as 1 and alpha as 2 are
  // listed as alpha 2, Zeta 1.
  std::sort(order.begin(), order.end(), [&](uint16_t a, uint16_t b) {
    return StrCmpIAnsi(Functions[a - 1].Attributes.Name, Functions[b - 1].Attributes.Name) < 0;
  });
  PutU32(out, uint32_t(order.size()));
  for (const uint16_t n : order) {
    PutText(out, Functions[n - 1].Attributes.Name);
    PutU16(out, n);
  }
  PutU32(out, uint32_t(Functions.size()));
  for (const TFunction& f : Functions) {
    PutText(out, f.Attributes.Name);
    PutU16(out, uint16_t(f.Attributes.Signature.size()));
    for (const TEasyMemberSignature& s : f.Attributes.Signature) {
      out.push_back(char(s.Flags));
      PutU16(out, uint16_t(s.TypeCode));
    }
    PutU16(out, f.Attributes.Attribute);
    // No count of their own is written: AddExtCall and Load keep as many native types as signature
    // entries.
    for (const uint8_t t : f.NativeTypes) out.push_back(char(t));
    // A function without a library has -1, stored as FFFFFFFF and turned back into -1 by the cast
    // in Load.
    PutU32(out, uint32_t(f.Library));
  }
  PutU32(out, uint32_t(Libraries.size()));
  for (const TLibrary& l : Libraries) {
    PutText(out, l.FileName);
    PutU32(out, 0);  // module handles mean nothing in another process
  }
  return out;
}

void TBmxExternalCalls::Load(std::string_view bytes) {
  // The old list goes first and the new one is built in local vectors, so an exception at any
  // point below leaves the list empty and never half filled.
  ClearExtCallsList();
  TReader r{bytes};
  std::vector<TFunction> functions;
  std::vector<TLibrary> libraries;
  // Two bytes of text length and two of number are the least a name record takes.
  const uint32_t names = r.Count(4);
  std::vector<std::pair<std::string, uint16_t>> listed;
  for (uint32_t i = 0; i < names; ++i) {
    std::string name = r.Text();
    listed.emplace_back(std::move(name), r.U16());
  }
  // A function with one signature entry takes at least 14 bytes, so this limit refuses no valid
  // list.
  const uint32_t count = r.Count(12);
  for (uint32_t i = 0; i < count; ++i) {
    TFunction f;
    f.Attributes.Name = r.Text();
    const uint16_t entries = r.U16();
    // Each entry needs one byte of flags, two of type code and one of native type. Checking them
    // together stops a damaged count before the loop starts.
    r.Need(size_t(entries) * 4);
    for (uint16_t j = 0; j < entries; ++j) {
      TEasyMemberSignature s;
      s.Flags = r.U8();
      s.TypeCode = int16_t(r.U16());
      f.Attributes.Signature.push_back(s);
    }
    f.Attributes.Attribute = r.U16();
    for (uint16_t j = 0; j < entries; ++j) {
      const uint8_t t = r.U8();
      if (t > tntLast) TReader::Damaged();
      f.NativeTypes.push_back(t);
    }
    f.Library = int32_t(r.U32());
    functions.push_back(std::move(f));
  }
  const uint32_t libraryCount = r.Count(6);
  for (uint32_t i = 0; i < libraryCount; ++i) {
    TLibrary l;
    l.FileName = r.Text();
    r.U32();  // a handle of the process that wrote it
    // The same rule as in AddExtCall, applied again because these names come from stored bytes and
    // are later given to the loader.
    if (!l.FileName.empty() && !platform::IsPlainLibraryName(l.FileName)) TReader::Damaged();
    libraries.push_back(std::move(l));
  }
  // Every name must list a function of its number, every function name be
  // listed once, and every library index name an entry.
  if (listed.size() != functions.size()) TReader::Damaged();
  // An empty signature is refused because CallExtCall subtracts the result from the number of
  // types.
  for (const TFunction& f : functions) {
    if (f.Library < -1 || f.Library >= int32_t(libraries.size()) || f.Attributes.Signature.empty())
      TReader::Damaged();
  }
  for (const auto& [name, number] : listed) {
    // The range test must stand first, since number - 1 is used as an index right after it.
    if (number < 1 || number > functions.size() || functions[number - 1].Attributes.Name != name) TReader::Damaged();
  }
  // Compares in upper case because FindExternalCall ignores case: of Calc and CALC it could find
  // only the first.
  std::set<std::string> seen;
  for (const TFunction& f : functions)
    if (!seen.insert(ToUpper(f.Attributes.Name)).second) TReader::Damaged();
  Functions = std::move(functions);
  Libraries = std::move(libraries);
}

// Only copies; the current list stays loaded and usable.
void TBmxExternalCalls::PushList(TBmxStack& stack) const { stack.PushAnsiStr(Save()); }

void TBmxExternalCalls::PopList(TBmxStack& stack) {
  std::string bytes;
  // The pop comes before any change, so when it raises on an empty stack the current list is still
  // whole. Damaged bytes, in contrast, leave it empty.
  stack.PopAnsiStr(bytes);
  UnloadAllDlls();
  Load(bytes);
}

}  // namespace brenmox::bmxfunctions
