#pragma once
// The stored form of a parameter list (a query's "ParamData" property):
// every parameter with its name, field type, direction, bound flag and
// value, after a 4-byte signature that names the engine that wrote it. The
// layout is in docs/formats/query-params.md.
//
// Reading checks the signature and every count and length against the
// bytes left, so a damaged stream raises EParamDataError and never makes a
// parameter from bytes outside it; the list is changed only once the whole
// stream has been read.

#include "platform/db/dberrors.h"
#include "platform/db/params.h"
#include "platform/db/streams.h"

namespace platform {

// A stored parameter list that cannot be read ("Parameter data is damaged:
// <what>"), or one too large to store.
class EParamDataError : public EDatabaseError {
public:
  using EDatabaseError::EDatabaseError;
};

// Signature: the four characters that open the stored form, e.g. "ABC1".
void WriteParamData(const TParams& Params, TStream& Stream, const char (&Signature)[5]);
// Replaces Params by the parameters stored from the stream's position to
// its end; the stored form must open with Signature.
void ReadParamData(TStream& Stream, TParams& Params, const char (&Signature)[5]);

}  // namespace platform
