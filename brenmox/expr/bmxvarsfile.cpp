// The stored form of the symbol store: the unit, variable and procedure
// sections of a compiled module (docs/formats/brenmox-symbol-sections.md).

#include <cstring>

#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/mrvutils.h"

namespace brenmox::bmxvars {

namespace {

// Runs a section writer or reader and turns what it raises into the
// section's status: the RAM file ended (2), or the content is no valid
// symbol (3).
template <class Body>
int16_t Section(Body body) {
  // Sections nest: a raise is caught by the innermost one and goes on as a plain return value, so
  // a caller outside it must test the status to notice the failure.
  try {
    return body();
  } catch (const ERamFileShort&) {
    RamFileResult = 2;
    return ssCutShort;
  } catch (const EBmxVariableError&) {
    return ssDamaged;
  } catch (const EMrvPreconditionFailed&) {
    return ssDamaged;
  }
}

// Writer and reader share this test, so both agree on which kinds carry a value. The kinds are
// listed one by one, and a kind left out is stored as empty.
bool IsStoredNumericKind(int16_t kind) {
  return kind == bvkInteger || kind == bvkReal || kind == bvkTime || kind == bvkDate || kind == bvkDateTime;
}

// The report block: its plain head as it is, then its value. Only numbers
// are stored; a text, object or anything else that holds a reference goes
// out (and comes back) as the empty value, never as an address.
void WriteReportBlock(TBmxRamFile& file, const TBmxReportBlock& block) {
  // The block starts as zeros, so a value that is not stored leaves bytes 24 to 47 zero unless the
  // head reaches into them.
  uint8_t raw[48] = {};
  std::memcpy(raw, block.Head.data(), block.Head.size());
  const TBmxVariant& v = block.Value;
  if (IsStoredNumericKind(v.Kind)) {
    // The value is laid out low byte first: kind at 24, Word32 at 28, Word64 at 32. A Word32 of
    // 0x01020304 goes out as 04 03 02 01, whatever the byte order of the machine.
    raw[24] = uint8_t(v.Kind);
    raw[25] = uint8_t(uint16_t(v.Kind) >> 8);
    for (int i = 0; i < 4; ++i) raw[28 + i] = uint8_t(v.Word32 >> (8 * i));
    for (int i = 0; i < 8; ++i) raw[32 + i] = uint8_t(v.Word64 >> (8 * i));
  }
  RamWriteBytes(file, raw, 48);
}

void ReadReportBlock(TBmxRamFile& file, TBmxReportBlock& block) {
  uint8_t raw[48];
  RamReadBytes(file, raw, 48);
  std::memcpy(block.Head.data(), raw, block.Head.size());
  // Clearing comes before the kind is tested, so a kind that is not accepted returns with an empty
  // value and not with the one the block held before.
  BmxVariantClear(block.Value);
  const int16_t kind = int16_t(raw[24] | (raw[25] << 8));
  if (!IsStoredNumericKind(kind)) return;
  block.Value.Kind = kind;
  // Both words must start at zero, because the loops below only OR bytes into them.
  block.Value.Word32 = 0;
  block.Value.Word64 = 0;
  for (int i = 0; i < 4; ++i) block.Value.Word32 |= uint32_t(raw[28 + i]) << (8 * i);
  // The cast has to come before the shift, which reaches 56 bits and would overflow an int.
  for (int i = 0; i < 8; ++i) block.Value.Word64 |= uint64_t(raw[32 + i]) << (8 * i);
}

void WriteDescriptions(TBmxRamFile& file, const TBmxLocalVarDefs& list) {
  for (const TBmxLocalVarDef& d : list) {
    // The empty name ends the list, so an entry without one cannot be stored.
    if (d.Name.empty()) throw EBmxVariableError("Invalid type");
    RamWriteText(file, d.Name);
    RamWriteInt(file, uint16_t(d.DataType), 2);
    RamWriteInt(file, uint16_t(d.Class), 2);
    RamWriteInt(file, d.Flags, 1);
    RamWriteRltnIdxSet(file, d.Relations);
    // Only an array carries the extra StoredSize bytes. The class written above tells
    // ReadDescriptions whether to expect them, so both must keep the same order and condition.
    if (d.Class == vcArray) {
      uint8_t raw[TBmxArrayDef::StoredSize];
      d.ArrayDef.ToBytes(raw);
      RamWriteBytes(file, raw, int32_t(sizeof raw));
    }
  }
}

// Appends entries until it meets an empty name. The list is not emptied first, and entries read
// before a failure stay in it; errors are raised to the caller's Section.
void ReadDescriptions(TBmxRamFile& file, TBmxLocalVarDefs& list) {
  for (;;) {
    const std::string name = RamReadText(file);
    if (name.empty()) return;
    const int16_t type = int16_t(RamReadInt(file, 2));
    const int16_t varClass = int16_t(RamReadInt(file, 2));
    const uint8_t flags = uint8_t(RamReadInt(file, 1));
    const TBmxRltnIdxSet relations = RamReadRltnIdxSet(file);
    if (varClass < vcSingle || varClass > vcDefinition) throw EBmxVariableError("Invalid type");
    // For a class other than vcArray this default definition is passed on unchanged.
    TBmxArrayDef def;
    if (varClass == vcArray) {
      uint8_t raw[TBmxArrayDef::StoredSize];
      RamReadBytes(file, raw, int32_t(sizeof raw));
      // The stored bytes are not taken over directly: MakeArrayDef builds the definition from them
      // and the element type, and its refusal makes the section damaged.
      if (!MakeArrayDef(type, TBmxArrayDef::FromBytes(raw), def)) throw EBmxVariableError("Invalid type");
    }
    TBmxVariables::AppendVariableDescription(list, name, def, relations, flags, varClass, type);
  }
}

}  // namespace

int16_t TBmxVariables::VarWriteLocalVarDefs(TBmxRamFile& file, const TBmxLocalVarDefs& list) {
  return Section([&] {
    // The terminator is written even after a failed entry, as readers stop
    // at it; a full block fails that write too.
    int16_t status = Section([&] {
      WriteDescriptions(file, list);
      return int16_t(0);
    });
    // After an entry without a name, the entries before it are already in the file. This ends them
    // as a readable list, while the caller still gets ssDamaged.
    RamWriteText(file, "");
    return status;
  });
}

int16_t TBmxVariables::VarReadLocalVarDefs(TBmxRamFile& file, TBmxLocalVarDefs& list) {
  return Section([&] {
    ReadDescriptions(file, list);
    return int16_t(0);
  });
}

// --- Units --------------------------------------------------------------------------

int16_t TBmxVariables::VarWriteUnits(TBmxRamFile& file) const {
  return Section([&] {
    RamWriteInt(file, uint16_t(UnitCount), 2);
    for (int16_t n = 1; n <= UnitCount; ++n) {
      // Units are numbered from 1 but kept from index 0, so unit 1 is Units[0].
      const TBmxEasyUnit& u = Units[size_t(n - 1)];
      RamWriteText(file, u.Name);
      RamWriteText(file, u.Path);
      RamWriteInt(file, u.Kind, 1);
      WriteReportBlock(file, u.ReportBlock);
      for (int32_t entry : u.Sections) RamWriteInt(file, uint32_t(entry), 4);
      RamWriteBytes(file, u.ReportParameters.Bytes.data(), int32_t(u.ReportParameters.Bytes.size()));
      // The list writer catches its own errors, so without this test the loop would write further
      // units after a failed one.
      if (const int16_t status = VarWriteLocalVarDefs(file, u.Descriptions); status != 0) return status;
    }
    return int16_t(0);
  });
}

int16_t TBmxVariables::VarReadUnits(TBmxRamFile& file) {
  return Section([&] {
    const int16_t count = int16_t(RamReadInt(file, 2));
    // The limit is tested before ClearUnits, so a count that is too high leaves the present units
    // as they are.
    if (count > MaxUnits) return ssBeyondLimits;
    ClearUnits();
    // The count grows with each unit read whole, so a section cut short
    // leaves the units before the cut.
    for (int16_t n = 1; n <= count; ++n) {
      TBmxEasyUnit u;
      // The text is read whole and then cut to 255 characters, so the file position is right for
      // the next field even when the name is longer.
      u.Name = RamReadText(file).substr(0, 255);
      u.Path = RamReadText(file).substr(0, 255);
      const uint8_t kind = uint8_t(RamReadInt(file, 1));
      if (kind > utJob) return ssDamaged;
      u.Kind = TBmxEasyUnitType(kind);
      ReadReportBlock(file, u.ReportBlock);
      // Going through uint32_t restores the sign: the stored bytes FF FF FF FF come back as -1.
      for (int32_t& entry : u.Sections) entry = int32_t(uint32_t(RamReadInt(file, 4)));
      RamReadBytes(file, u.ReportParameters.Bytes.data(), int32_t(u.ReportParameters.Bytes.size()));
      // This calls the raising reader and not VarReadLocalVarDefs, so a bad list leaves the loop
      // before the unit is stored or counted.
      ReadDescriptions(file, u.Descriptions);
      // The status is not part of the stored form; a unit that was read whole counts as compiled.
      u.Status = usCompiled;
      Units[size_t(n - 1)] = std::move(u);
      UnitCount = n;
    }
    return int16_t(0);
  });
}

// --- Variables ------------------------------------------------------------------------

int16_t TBmxVariables::VarWriteVariables(TBmxRamFile& file) const {
  const int16_t status = Section([&] {
    RamWriteInt(file, Highest, 2);
    for (uint16_t n = 1; n <= Highest; ++n) {
      const TBmxVariable* v = Variables[n].get();
      // The section has no form for an empty slot.
      if (!v) return ssDamaged;
      if (v->Unit > 255) return ssBeyondLimits;
      const int16_t varClass = GetVarClass(v);
      // A constant whose value has no stored form could not be read back.
      if (TestFlags(v->Flags, vfConstant) && varClass == vcSingle &&
          !(v->DataType >= bvkInteger && v->DataType <= bvkDateTime))
        return ssDamaged;
      // Class and flags go first because the reader needs both before it can construct the
      // variable.
      RamWriteInt(file, uint16_t(varClass), 2);
      RamWriteInt(file, v->Flags, 1);
      v->WriteToRamFile(file);
      if (TestFlags(v->Flags, vfConstant)) v->WriteValueToRamFile(file);
    }
    return int16_t(0);
  });
  return status;
}

int16_t TBmxVariables::VarReadVariables(TBmxRamFile& file) {
  RamFileResult = 0;
  // Unlike VarReadUnits, this empties the store before the count is read, so even a refused count
  // leaves no variables.
  DelVars();
  Highest = 0;
  return Section([&] {
    const uint16_t count = uint16_t(RamReadInt(file, 2));
    if (count > MaxUserVariables) return ssBeyondLimits;
    for (uint16_t n = 1; n <= count; ++n) {
      const int16_t varClass = int16_t(RamReadInt(file, 2));
      const uint8_t flags = uint8_t(RamReadInt(file, 1));
      std::unique_ptr<TBmxVariable> v;
      switch (varClass) {
        case vcSingle: v = std::make_unique<TBmxSingleVariable>(file, flags); break;
        case vcArray: v = std::make_unique<TBmxArrayVariable>(file, flags); break;
        case vcStatistic: {
          auto s = std::make_unique<TBmxStatisticFunction>(file, flags);
          s->Active = true;
          v = std::move(s);
          break;
        }
        case vcDefinition: v = std::make_unique<TBmxDefVariable>(file, flags); break;
        default: return ssDamaged;
      }
      // The units must be read before the variables, since UnitCount is the bound here. With three
      // units, unit 4 is refused and unit 0 passes.
      if (v->Unit > UnitCount) return ssBeyondLimits;
      // The value follows the variable's own fields and exists only for constants, matching the
      // test in VarWriteVariables.
      if (TestFlags(flags, vfConstant)) v->ReadValueFromRamFile(file);
      Variables[n] = std::move(v);
      // Highest rises only after the slot is filled, so a later failure keeps the variables read
      // so far.
      Highest = n;
    }
    return int16_t(0);
  });
}

// --- Procedures ------------------------------------------------------------------------

int16_t TBmxVariables::VarWriteProcedures(TBmxRamFile& file) const {
  return Section([&] {
    RamWriteInt(file, ProcCount, 2);
    for (uint16_t n = 1; n <= ProcCount; ++n) {
      // Slots 1 to ProcCount must all hold a procedure, as the pointer is dereferenced directly.
      const TBmxEasyProc& p = *Procs[n];
      // The unit is stored in one byte, so 256 would come back as 0.
      if (p.Unit > 255) return ssBeyondLimits;
      RamWriteText(file, p.Name);
      RamWriteInt(file, p.Flags, 2);
      RamWriteInt(file, p.Unit, 1);
      RamWriteInt(file, uint32_t(p.CodePosition), 4);
      RamWriteInt(file, p.ParamCount, 2);
      RamWriteInt(file, uint16_t(p.ResultType), 2);
      if (const int16_t status = VarWriteLocalVarDefs(file, p.Descriptions); status != 0) return status;
    }
    return int16_t(0);
  });
}

int16_t TBmxVariables::VarReadProcedures(TBmxRamFile& file) {
  return Section([&] {
    const uint16_t count = uint16_t(RamReadInt(file, 2));
    if (count > MaxProcedures) return ssBeyondLimits;
    DelJobs();
    for (uint16_t n = 1; n <= count; ++n) {
      auto p = std::make_unique<TBmxEasyProc>();
      p->Name = RamReadText(file);
      p->Flags = uint16_t(RamReadInt(file, 2));
      p->Unit = uint16_t(RamReadInt(file, 1));
      p->CodePosition = int32_t(uint32_t(RamReadInt(file, 4)));
      p->ParamCount = uint16_t(RamReadInt(file, 2));
      p->ResultType = int16_t(RamReadInt(file, 2));
      ReadDescriptions(file, p->Descriptions);
      // As with variables, the units must have been read first.
      if (p->Unit > UnitCount) return ssBeyondLimits;
      // Each parameter needs a description, while further descriptions are allowed: 3 parameters
      // with 2 descriptions are damaged, 2 with 5 pass.
      if (p->ParamCount > p->Descriptions.size()) return ssDamaged;
      Procs[n] = std::move(p);
      ProcCount = n;
    }
    return int16_t(0);
  });
}

}  // namespace brenmox::bmxvars
