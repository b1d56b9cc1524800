/*
 * Builds the exceptions whose messages carry a number or a file name, and turns a caught error
 * into a class and code. Each constructor passes one code twice, to look up the text and as
 * ErrorCode, so the two must stay equal.
 */
#include "stashwell/swexcept.h"

#include "stashwell/swsrmgr.h"

namespace stashwell {

std::string SwCodeText(int32_t code) { return SwText(code); }

ESwVMSInvalidOrigin::ESwVMSInvalidOrigin(int32_t origin)
    : ESwZipException(SwFormat(SwText(201), {int64_t(origin)}), 201) {}
ESwVMSErrorOpenSwap::ESwVMSErrorOpenSwap(const std::string& fileName)
    : ESwZipException(SwFormat(SwText(202), {fileName}), 202) {}
ESwVMSSeekFail::ESwVMSSeekFail(const std::string& fileName)
    : ESwZipException(SwFormat(SwText(203), {fileName}), 203) {}
ESwVMSReadFail::ESwVMSReadFail(int32_t count, const std::string& fileName)
    : ESwZipException(SwFormat(SwText(204), {int64_t(count), fileName}), 204) {}
ESwVMSWriteFail::ESwVMSWriteFail(int32_t count, const std::string& fileName)
    : ESwZipException(SwFormat(SwText(205), {int64_t(count), fileName}), 205) {}

// Rethrowing lets the catch clauses sort the error by its dynamic type, so classes derived from
// ESwException share the first one. A null pointer, or a type without a clause such as
// EWriteError, ends as (ecOther, 0).
std::pair<TSwErrorClass, int32_t> ClassifyError(const std::exception_ptr& E) {
  try {
    if (E) std::rethrow_exception(E);
  } catch (const ESwException& e) {
    return {ecSwException, e.ErrorCode};
  } catch (const EInOutError& e) {
    return {ecInOutError, e.ErrorCode};
  } catch (const EFilerError&) {
    return {ecFilerError, 0};
  } catch (const EFCreateError&) {
    return {ecFileCreateError, 0};
  } catch (const EFOpenError&) {
    return {ecFileOpenError, 0};
  } catch (...) {
  }
  return {ecOther, 0};
}

}  // namespace stashwell
