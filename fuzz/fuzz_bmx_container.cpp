// Opens arbitrary bytes as a single-file container and walks it: every
// directory listed, every inner file read to its end, then the consistency
// check. Each step must either work or raise the container's own errors,
// never read or write outside the file's pages.
//
// Then opens it for writing. A container that a writer may open must take
// a longer file, a shorter one, a deleted one and a new one without any
// other file changing, and must check clean once the writer has closed it;
// damage that only shows when pages are handed out again aborts here.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brenmox/foundation/mrvcompoundfile.h"
#include "platform/clock.h"
#include "platform/exception.h"
#include "platform/paths.h"

namespace {

// Closing waits for the commit thread's next round: a millisecond here
// instead of 50.
class ShortWaits final : public platform::Clock {
public:
  uint32_t TickCount() override { return platform::DefaultClock().TickCount(); }
  void Sleep(uint32_t ms) override { platform::DefaultClock().Sleep(ms < 1 ? ms : 1); }
  platform::TDateTime NowUtc() override { return platform::DefaultClock().NowUtc(); }
  platform::TDateTime NowLocal() override { return platform::DefaultClock().NowLocal(); }
};

// Listed files and what they hold; "" for names met twice.
using Contents = std::map<std::string, std::optional<std::string>>;

// A file's first 64 KiB; nothing when it cannot be opened.
std::optional<std::string> ReadHead(brenmox::TMrvCompoundFileIntf& face, const std::string& path) {
  const int32_t h = face.OpenFile(path, 0);
  if (h < 0) return std::nullopt;
  std::string data;
  char buffer[4096];
  for (int i = 0; i < 16; ++i) {
    const int32_t n = face.FileRead(h, int64_t(data.size()), buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, size_t(n));
  }
  face.CloseFile(h);
  return data;
}

// Every file the face lists whose name can be used as a path again, read
// whole (at most 64 KiB); with `into` null only walks. The walk stops after
// 256 entries of a directory, so files met later are not listed: what must
// be there afterwards is looked up by name, not in a listing.
void Walk(brenmox::TMrvCompoundFileIntf& face, const std::string& dir, int depth, Contents* into) {
  if (depth > 8) return;
  brenmox::TMrvFindFileRec rec;
  int entries = 0;
  for (bool found = face.FindFirstFile(dir + "*", brenmox::faAnyFile, rec); found && entries < 256;
       found = face.FindNextFile(rec), ++entries) {
    if (rec.Name.empty() || rec.Name.find_first_of("\\/*?") != std::string::npos) continue;
    const std::string path = dir + rec.Name;
    if (rec.Attr & brenmox::faDirectory) {
      Walk(face, path + "\\", depth + 1, into);
      continue;
    }
    std::optional<std::string> data = ReadHead(face, path);
    if (!data) continue;
    if (into != nullptr) {
      if (into->count(path) == 0)
        (*into)[path] = *data;
      else
        (*into)[path].reset();
    }
  }
  face.FindFileClose(rec);
}

// Two entries of one name, or of names that differ only in case, lead to
// one of them: such files are left out of the comparison.
std::map<std::string, std::string> Unambiguous(const Contents& files) {
  std::map<std::string, std::string> out;
  for (auto a = files.begin(); a != files.end(); ++a) {
    bool twin = !a->second.has_value();
    for (auto b = files.begin(); b != files.end() && !twin; ++b)
      twin = b != a && platform::SameNameIgnoringCase(a->first, b->first);
    if (!twin) out[a->first] = *a->second;
  }
  return out;
}

std::string Bytes(size_t count, char seed) {
  std::string s(count, '\0');
  for (size_t i = 0; i < count; ++i) s[i] = char(seed + i * 7 + (i >> 11));
  return s;
}

void Write(brenmox::TMrvCompoundFileIntf& face, int32_t h, int64_t at, const std::string& data) {
  if (face.FileWrite(h, at, data.data(), int32_t(data.size())) != int32_t(data.size())) std::abort();
}

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "container fault after writing: %s\n", what);
  std::abort();
}

// A writer's turn on a container it was allowed to open.
void WriteAndCheck(const std::string& path) {
  brenmox::TMrvCompoundFileIntf face;
  face.SetFileName(path);
  face.SetSharedAccess(false);
  try {
    face.Open();  // refuses a damaged container, gives back what a dead writer left
  } catch (const platform::Exception&) {
    return;
  }
  Contents listed;
  Walk(face, "\\", 0, &listed);
  std::map<std::string, std::string> before = Unambiguous(listed);
  std::map<std::string, std::string> expected = before;
  std::string grown;
  for (const auto& [name, data] : before)
    if (grown.empty() || data.size() > before[grown].size()) grown = name;
  if (!grown.empty() && before[grown].size() < 64 * 1024 - 9000) {
    const int32_t h = face.OpenFile(grown, 0);
    if (h < 0 || face.GetFileSize(h) != int64_t(before[grown].size())) Fault("a listed file cannot be opened");
    const std::string more = Bytes(9000, 'g');
    Write(face, h, int64_t(before[grown].size()), more);
    face.CloseFile(h);
    expected[grown] += more;
  }
  // One file cut to half, another deleted: their pages go back only once
  // the directories no longer name them.
  std::string cut, gone;
  for (const auto& [name, data] : before) {
    if (name == grown || data.size() >= 64 * 1024) continue;
    if (cut.empty()) {
      cut = name;
    } else {
      gone = name;
    }
  }
  if (!cut.empty()) {
    const int32_t h = face.OpenFile(cut, 0);
    if (h < 0) Fault("a listed file cannot be opened");
    face.SetFileSize(h, int64_t(before[cut].size() / 2));
    face.CloseFile(h);
    expected[cut].resize(before[cut].size() / 2);
  }
  if (!gone.empty()) {
    if (!face.DeleteFile(gone)) Fault("a listed file cannot be deleted");
    expected.erase(gone);
  }
  std::string fresh = "\\fz_new";
  while (expected.count(fresh) != 0 || face.FileExists(fresh) || face.DirectoryExists(fresh)) fresh += "_";
  const int32_t h = face.CreateFile(fresh);
  if (h < 0) Fault("cannot create a file");
  Write(face, h, 0, Bytes(3 * 8192 + 100, 'n'));
  face.CloseFile(h);
  expected[fresh] = Bytes(3 * 8192 + 100, 'n');
  face.Close();

  face.Open();
  Contents after;
  Walk(face, "\\", 0, &after);
  for (const auto& [name, data] : expected) {
    if (ReadHead(face, name) != data) Fault(("changed: " + name).c_str());
  }
  // By listing, not by name: a twin of the deleted name past the walk's
  // reach may still be there.
  if (!gone.empty() && after.count(gone) != 0) Fault("a deleted file is still there");
  face.Close();
  const int32_t defects = face.PerformCheck([](const std::string& file, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), message.c_str());
  });
  if (defects != 0) Fault("the check finds defects");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ShortWaits waits;
  static platform::ClockScope scope(waits);
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_bmx_container_" + std::to_string(::getpid()) + ".bmxd";
  }();
  auto put = [&] {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    return true;
  };
  if (!put()) return 0;
  {
    brenmox::TMrvCompoundFileIntf face;
    face.SetFileName(path);
    face.SetSharedAccess(false);
    face.SetReadOnly(true);
    try {
      face.Open();
      Walk(face, "\\", 0, nullptr);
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
  if (put()) WriteAndCheck(path);
  std::remove(path.c_str());
  return 0;
}
