#pragma once
// The stored form of a query's parameters (the query's "ParamData"
// property): every parameter with its name, field type, direction, bound
// flag and value. The layout is in docs/formats/valdrin-query-params.md.
//
// Reading checks every count and length against the bytes left, so a
// damaged stream raises EVldException 10526 and never makes a parameter
// from bytes outside it; the list is changed only once the whole stream
// has been read.

#include "platform/db/params.h"
#include "platform/db/streams.h"

namespace valdrin {

void WriteVldParamData(const platform::TParams& Params, platform::TStream& Stream);
// Replaces Params by the parameters stored from the stream's position to
// its end.
void ReadVldParamData(platform::TStream& Stream, platform::TParams& Params);

}  // namespace valdrin
