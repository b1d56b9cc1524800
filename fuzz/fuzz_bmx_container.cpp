// Opens arbitrary bytes as a single-file container and walks it: every
// directory listed, every inner file read to its end, then the consistency
// check. Each step must either work or raise the container's own errors,
// never read or write outside the file's pages.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/foundation/mrvcompoundfile.h"
#include "platform/exception.h"

namespace {

void Walk(brenmox::TMrvCompoundFileIntf& face, const std::string& dir, int depth) {
  if (depth > 8) return;
  brenmox::TMrvFindFileRec rec;
  int entries = 0;
  for (bool found = face.FindFirstFile(dir + "*", brenmox::faAnyFile, rec); found && entries < 256;
       found = face.FindNextFile(rec), ++entries) {
    const std::string path = dir + rec.Name;
    if (rec.Attr & brenmox::faDirectory) {
      Walk(face, path + "\\", depth + 1);
      continue;
    }
    const int32_t h = face.OpenFile(path, 0);
    if (h < 0) continue;
    char buffer[4096];
    int64_t pos = 0;
    for (int i = 0; i < 64; ++i) {
      const int32_t n = face.FileRead(h, pos, buffer, sizeof buffer);
      if (n <= 0) break;
      pos += n;
    }
    face.CloseFile(h);
  }
  face.FindFileClose(rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_bmx_container_" + std::to_string(::getpid()) + ".bmxd";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    brenmox::TMrvCompoundFileIntf face;
    face.SetFileName(path);
    face.SetSharedAccess(false);
    face.SetReadOnly(true);
    try {
      face.Open();
      Walk(face, "\\", 0);
    } catch (const platform::Exception&) {
    }
    try {
      face.Close();
    } catch (const platform::Exception&) {
    }
    try {
      face.PerformCheck([](const std::string&, const std::string&) {});
    } catch (const platform::Exception&) {
    }
  }
  std::remove(path.c_str());
  return 0;
}
