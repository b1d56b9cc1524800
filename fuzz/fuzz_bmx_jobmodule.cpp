// Feeds arbitrary module texts to the job interface's module slots: the
// text is parsed into a slot and, when it parses, written back, listed and
// edited through the exported functions. Nothing may crash, every answer
// must fit its buffer, and the slot must be freed again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "brenmox/access/brenmox.h"

namespace {

constexpr const char* FuzzName = "fuzz_bmx_jobmodule";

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int16_t module = BmxSessCreateModule(FuzzSession(), text.c_str());
  Check(module == -41 || module == -14 || module == -2 || (module >= 1 && module <= 100));
  if (module < 1) return 0;
  const auto m = static_cast<int8_t>(module);
  char buffer[257];
  std::memset(buffer, 'Q', sizeof buffer);
  Check(BmxModGetText(m, buffer, 200) == 0);
  Check(std::strlen(buffer) <= 200 && buffer[201] == 'Q');
  Check(BmxModFindFittingProcedures(m, "", buffer, 100) >= 0 && std::strlen(buffer) <= 100);
  Check(BmxModGetUsedModuleNames(m, buffer, 100) >= 0 && std::strlen(buffer) <= 100);
  std::strcpy(buffer, "Proc");
  const int16_t unique = BmxModCreateUniqueProcName(m, buffer, 10);
  Check(unique == 0 || unique == -1);
  Check(std::strlen(buffer) <= 10);
  if (unique == 0) {
    Check(BmxModAddProcedure(m, buffer) == 0);
    Check(BmxModSetProcBody(m, buffer, "x := 1") == 0);
    Check(BmxModGetProcLineNo(m, buffer) >= -40);
    Check(BmxModDeleteProcedure(m, buffer) == 0);
  }
  Check(BmxModDelete(m) == 0);
  return 0;
}
