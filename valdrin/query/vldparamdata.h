#pragma once
// The stored form of a query's parameters (the query's "ParamData"
// property): the platform's stored parameter list (platform/db/paramdata.h)
// signed "VPD1". The layout is in docs/formats/query-params.md.
//
// A damaged stream raises EVldException 10526 with the platform's text and
// leaves the list as it was.

#include "platform/db/params.h"
#include "platform/db/streams.h"

namespace valdrin {

void WriteVldParamData(const platform::TParams& Params, platform::TStream& Stream);
// Replaces Params by the parameters stored from the stream's position to
// its end.
void ReadVldParamData(platform::TStream& Stream, platform::TParams& Params);

}  // namespace valdrin
