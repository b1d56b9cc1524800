#include "valdrin/query/vldparamdata.h"

#include "platform/db/paramdata.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {

namespace {

// Valdrin's queries sign their stored parameters with this.
constexpr char kVldParamDataSignature[5] = "VPD1";

// The shared codec's refusal as the engine's error 10526, same text.
template <typename Call>
void AsVldParamDataError(Call&& F) {
  try {
    F();
  } catch (const platform::EParamDataError& e) {
    throw EVldException(err::ParamDataDamaged, e.GetMessage());
  }
}

}  // namespace

void WriteVldParamData(const platform::TParams& Params, platform::TStream& Stream) {
  AsVldParamDataError([&] { platform::WriteParamData(Params, Stream, kVldParamDataSignature); });
}

void ReadVldParamData(platform::TStream& Stream, platform::TParams& Params) {
  AsVldParamDataError([&] { platform::ReadParamData(Stream, Params, kVldParamDataSignature); });
}

}  // namespace valdrin
