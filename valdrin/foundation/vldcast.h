#pragma once
// The single conversion routine of the engine: a value buffer of one storage
// type becomes a new buffer of another. Values convert through TVldVariant,
// which calls this; comparisons call it to bring operands to a common type.

#include <cstdint>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

// A new buffer from the engine memory manager, owned by the caller, holding
// Source converted to DestType; DestSize receives its size in bytes (text
// kinds include the terminator). SourceSize is the size of Source, or -1
// when the caller does not know it (BLOB kinds need it).
// Raises 30052 for a pair without a conversion and 30051 when an allowed
// conversion fails: a text that does not parse, a value outside the range
// of the destination, a date that cannot be written. Nothing is allocated
// then.
void* CastToNewBuffer(const void* Source, int32_t SourceSize, TVldBaseFieldType SourceType,
                      TVldBaseFieldType DestType, int32_t& DestSize);
void* CastToNewBuffer(const void* Source, int32_t SourceSize, TVldBaseFieldType SourceType,
                      TVldBaseFieldType DestType);

// Whether a conversion exists from SourceType to DestType.
bool IsCastAllowed(TVldBaseFieldType SourceType, TVldBaseFieldType DestType);

}  // namespace valdrin
