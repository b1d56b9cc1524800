/*
 * Turns a field's definition into a checked place, so that row writers can copy through it without
 * testing bounds again.
 */
#include "valdrin/storage/vldrowwriter.h"

#include "valdrin/foundation/vldbase.h"

namespace valdrin {

TVldRowPlace VldRowPlace(const TVldFieldDefs& Defs, int32_t FieldNo, int64_t RowSize) {
  TVldRowPlace place;
  if (FieldNo < 0 || FieldNo >= Defs.GetCount()) return place;
  const TVldFieldDef& def = *Defs.GetFieldDef(FieldNo);
  // Summed in 64 bits: an offset plus size past the int32 limit would otherwise overflow.
  if (def.MemorySize < 0 || def.MemoryOffset < NullFlagsSize(Defs.GetCount()) ||
      int64_t{def.MemoryOffset} + def.MemorySize > RowSize)
    return place;
  place.Field = FieldNo;
  place.Offset = def.MemoryOffset;
  place.Size = def.MemorySize;
  place.Type = def.BaseType;
  return place;
}

}  // namespace valdrin
