// Feeds arbitrary member records (TBmxMethod, 642 bytes each, texts not
// necessarily terminated) to the job interface's class registration. Every
// answer is a class id or one of the documented errors, and a registered
// class goes again.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "brenmox/access/brenmox.h"

namespace {

constexpr const char* FuzzName = "fuzz_bmx_jobclass";

void Check(bool condition) {
  if (!condition) std::abort();
}

// A session on a database of its own (the language needs one open).
int16_t FuzzSession() {
  static const int16_t session = [] {
    const int16_t s = BmxCreateSession("");
    static const std::string dir = "/tmp/" + std::string(FuzzName) + "_" + std::to_string(::getpid());
    // The database goes when the process ends normally.
    static const struct TRemoveAtExit {
      ~TRemoveAtExit() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    } removeAtExit;
    const TBmxWideChar empty[] = {0};
    BmxSessCreateDatabase(s, dbtDbDirectory, dir.c_str(), tmlUnmanaged, temNone, empty);
    Check(BmxSessOpenDb(s, dir.c_str(), nullptr, empty, 0, 0) == 0);
    return s;
  }();
  return session;
}

int16_t IgnoreMember(int32_t, int32_t, int32_t, uint8_t, void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t count = std::min<size_t>(size / sizeof(TBmxMethod), 16);
  std::vector<TBmxMethod> methods(count);
  if (count > 0) std::memcpy(methods.data(), data, count * sizeof(TBmxMethod));
  const int16_t r =
      BmxSessRegisterClass(FuzzSession(), "FuzzClass", "", int16_t(count), methods.data(), IgnoreMember);
  Check(r >= 1000 || r == -43 || r == -100 || r == -203 || r == -2);
  if (r >= 1000) Check(BmxSessUnregisterClass(FuzzSession(), "FuzzClass") == 0);
  return 0;
}
