// A container whose writer dies at any moment, or whose write fails
// half-way, must keep every committed file and never hand a live page out
// again. Two ways in: a file double that stops the writer at each of its
// writes in turn, and real processes killed with SIGKILL at random moments
// while another process reads.
//
// BMX_CONTAINER_SOAK_SECONDS makes the SIGKILL test run that long instead of
// its few seconds.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/mrvcompoundfile.h"
#include "platform/clock.h"
#include "platform/lasterror.h"

namespace brenmox {
namespace {

namespace fs = std::filesystem;
constexpr int64_t PageSize = MrvCompoundPageSize;

// --- a model of the inner files -------------------------------------------------

// Inner paths to contents. Directories are implied by the paths in them and
// listed in Dirs.
struct Model {
  std::map<std::string, std::string> Files;
  std::set<std::string> Dirs;  // "\\sub" without the trailing delimiter
  bool operator==(const Model&) const = default;
};

// A file's bytes are a function of the number in its name and the position,
// so that a reader can tell its own bytes from another file's without
// knowing the history; regions grown by a size change are zeros.
uint32_t FileId(const std::string& path) {
  const size_t at = path.rfind("\\f");
  return at == std::string::npos ? 0 : uint32_t(std::strtoul(path.c_str() + at + 2, nullptr, 10));
}
char PatternByte(uint32_t id, int64_t pos) { return char(1 + (id * 131 + uint64_t(pos) * 7 + uint64_t(pos >> 13)) % 251); }
std::string Pattern(uint32_t id, int64_t from, int64_t count) {
  std::string s(size_t(count), '\0');
  for (int64_t i = 0; i < count; ++i) s[size_t(i)] = PatternByte(id, from + i);
  return s;
}
bool LooksLikeItsOwn(const std::string& path, const std::string& data) {
  const uint32_t id = FileId(path);
  for (size_t i = 0; i < data.size(); ++i)
    if (data[i] != 0 && data[i] != PatternByte(id, int64_t(i))) return false;
  return true;
}

struct Op {
  enum Kind { Create, Append, Delete, Rename, Resize, MakeDir, RemoveDir } K;
  std::string Path = {};
  std::string To = {};  // Rename
  int64_t N = 0;        // Create/Append: bytes; Resize: new size
};

std::string Describe(const Op& op) {
  static const char* names[] = {"create", "append", "delete", "rename", "resize", "mkdir", "rmdir"};
  return std::string(names[op.K]) + " " + op.Path + (op.To.empty() ? "" : " -> " + op.To) + " " + std::to_string(op.N);
}

void ApplyToModel(Model& m, const Op& op) {
  switch (op.K) {
    case Op::Create: m.Files[op.Path] = Pattern(FileId(op.Path), 0, op.N); break;
    case Op::Append: {
      std::string& f = m.Files.at(op.Path);
      f += Pattern(FileId(op.Path), int64_t(f.size()), op.N);
      break;
    }
    case Op::Delete: m.Files.erase(op.Path); break;
    case Op::Rename: {
      std::string data = std::move(m.Files.at(op.Path));
      m.Files.erase(op.Path);
      m.Files[op.To] = std::move(data);
      break;
    }
    case Op::Resize: m.Files.at(op.Path).resize(size_t(op.N), '\0'); break;
    case Op::MakeDir: m.Dirs.insert(op.Path); break;
    case Op::RemoveDir: m.Dirs.erase(op.Path); break;
  }
}

// Raised when the face refuses an operation that the model says must work.
struct OpFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void WriteAll(TMrvCompoundFileIntf& face, int32_t h, int64_t pos, const std::string& data) {
  // In uneven pieces, so that pages are filled in parts.
  for (size_t done = 0; done < data.size();) {
    const int32_t n = int32_t(std::min<size_t>(5000, data.size() - done));
    if (face.FileWrite(h, pos + int64_t(done), data.data() + done, n) != n)
      throw OpFailed("write failed, error " + std::to_string(face.GetLastError()));
    done += size_t(n);
  }
}

void ApplyToFace(TMrvCompoundFileIntf& face, const Model& before, const Op& op) {
  auto check = [&](bool ok) {
    if (!ok) throw OpFailed(Describe(op) + ": error " + std::to_string(face.GetLastError()));
  };
  switch (op.K) {
    case Op::Create: {
      const int32_t h = face.CreateFile(op.Path);
      check(h >= 32);
      WriteAll(face, h, 0, Pattern(FileId(op.Path), 0, op.N));
      face.CloseFile(h);
      break;
    }
    case Op::Append: {
      const int32_t h = face.OpenFile(op.Path, 0);
      check(h >= 32);
      const int64_t size = int64_t(before.Files.at(op.Path).size());
      WriteAll(face, h, size, Pattern(FileId(op.Path), size, op.N));
      face.CloseFile(h);
      break;
    }
    case Op::Delete: check(face.DeleteFile(op.Path)); break;
    case Op::Rename: check(face.RenameFile(op.Path, op.To)); break;
    case Op::Resize: {
      const int32_t h = face.OpenFile(op.Path, 0);
      check(h >= 32);
      face.SetFileSize(h, op.N);
      const uint32_t error = face.GetLastError();
      face.CloseFile(h);
      check(error == 0);
      break;
    }
    case Op::MakeDir: check(face.CreateDir(op.Path)); break;
    case Op::RemoveDir: check(face.RemoveDir(op.Path)); break;
  }
}

// Everything the face lists, read back.
void Collect(TMrvCompoundFileIntf& face, const std::string& dir, Model& out) {
  TMrvFindFileRec rec;
  std::vector<std::pair<std::string, bool>> found;
  for (bool ok = face.FindFirstFile(dir + "\\*", faAnyFile, rec); ok; ok = face.FindNextFile(rec))
    found.emplace_back(dir + "\\" + rec.Name, (rec.Attr & faDirectory) != 0);
  face.FindFileClose(rec);
  for (const auto& [path, isDir] : found) {
    if (isDir) {
      out.Dirs.insert(path);
      Collect(face, path, out);
      continue;
    }
    const int32_t h = face.OpenFile(path, 0);
    if (h < 32) throw OpFailed("cannot open " + path);
    std::string data(size_t(face.GetFileSize(h)), '\0');
    if (face.FileRead(h, 0, data.data(), int32_t(data.size())) != int32_t(data.size()))
      throw OpFailed("cannot read " + path);
    face.CloseFile(h);
    out.Files[path] = std::move(data);
  }
}
// In one read section, so that the files are read as they stood together.
Model Snapshot(TMrvCompoundFileIntf& face) {
  while (!face.BeginRead()) {
  }
  Model m;
  try {
    Collect(face, "", m);
  } catch (...) {
    face.EndRead();
    throw;
  }
  face.EndRead();
  return m;
}

// Each file and directory of `got` as it stood in one of `states` (the state
// committed last, then the state after each operation of the phase that was
// under way). Files do not change together: any mix of these per file is a
// container in order. Returns what is wrong, empty when nothing is.
std::string CheckAgainst(const Model& got, const std::vector<Model>& states) {
  std::set<std::string> paths, dirs;
  for (const Model& s : states) {
    for (const auto& f : s.Files) paths.insert(f.first);
    dirs.insert(s.Dirs.begin(), s.Dirs.end());
  }
  for (const auto& f : got.Files) paths.insert(f.first);
  dirs.insert(got.Dirs.begin(), got.Dirs.end());
  std::string problems;
  for (const std::string& p : paths) {
    auto it = got.Files.find(p);
    const bool ok = std::any_of(states.begin(), states.end(), [&](const Model& s) {
      auto sit = s.Files.find(p);
      if (it == got.Files.end() || sit == s.Files.end()) return (it == got.Files.end()) == (sit == s.Files.end());
      return it->second == sit->second;
    });
    if (!ok)
      problems += p + (it == got.Files.end() ? " missing" : " has " + std::to_string(it->second.size()) + " unexpected bytes") + "; ";
  }
  for (const std::string& d : dirs) {
    const bool present = got.Dirs.count(d) != 0;
    if (std::none_of(states.begin(), states.end(), [&](const Model& s) { return (s.Dirs.count(d) != 0) == present; }))
      problems += d + (present ? " should not exist; " : " missing; ");
  }
  return problems;
}

// --- opening and checking -----------------------------------------------------------

std::unique_ptr<TMrvCompoundFileIntf> OpenFace(const std::string& name, bool readOnly = false) {
  auto face = std::make_unique<TMrvCompoundFileIntf>();
  face->SetFileName(name);
  face->SetSharedAccess(false);
  face->SetReadOnly(readOnly);
  face->Open();
  return face;
}

// What PerformCheck reports, one line each.
std::string Defects(const std::string& name) {
  TMrvCompoundFileIntf face;
  face.SetFileName(name);
  std::string out;
  face.PerformCheck([&](const std::string& path, const std::string& message) { out += path + ": " + message + "\n"; });
  return out;
}

// Writes a new file that takes pages off the free list and grows another
// one; nothing else of `before` (what the container holds) may change.
std::string WriteMoreChangesNothingElse(const std::string& name, const Model& before) {
  Model after;
  std::string grown;
  {
    auto face = OpenFace(name);
    const int32_t h = face->CreateFile("\\f999999_more");
    if (h < 32) return "cannot create a file after reopening";
    WriteAll(*face, h, 0, Pattern(999999, 0, 6 * PageSize + 10));
    face->CloseFile(h);
    for (const auto& f : before.Files) {
      if (grown.empty() || f.second.size() > before.Files.at(grown).size()) grown = f.first;
    }
    if (!grown.empty()) {
      const int64_t size = int64_t(before.Files.at(grown).size());
      const int32_t g = face->OpenFile(grown, 0);
      WriteAll(*face, g, size, Pattern(FileId(grown), size, 2 * PageSize));
      face->CloseFile(g);
    }
    face->Close();
  }
  {
    auto face = OpenFace(name);
    after = Snapshot(*face);
    face->DeleteFile("\\f999999_more");
    face->Close();
  }
  Model expected = before;
  expected.Files["\\f999999_more"] = Pattern(999999, 0, 6 * PageSize + 10);
  if (!grown.empty()) ApplyToModel(expected, {Op::Append, grown, "", 2 * PageSize});
  if (after == expected) return "";
  return "writing more changed other files: " + CheckAgainst(after, {expected});
}

// --- file double ---------------------------------------------------------------------

// Passes writes through until the chosen one. Stop: that write and every
// later one never reach the file, as when the process is killed just before
// it. Tear: the same, but the chosen write leaves its first 4 KiB, as a
// write that a kill interrupts can. Fail: the chosen write leaves half its
// bytes and reports a full disk; later writes go through again.
class WriteGate final : public TMrvContainerWriter {
public:
  enum Mode { Stop, Tear, Fail };
  WriteGate(int64_t at, Mode mode) : At(at), How(mode) {}

  int64_t Write(platform::File& file, int64_t offset, const iovec* parts, int count) override {
    if (Stopped) return Refuse();
    if (++Seen != At) return TMrvContainerWriter::Write(file, offset, parts, count);
    std::string flat;
    for (int i = 0; i < count; ++i) flat.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    if (How == Stop) {
      Stopped = true;
    } else if (How == Tear) {
      Stopped = true;
      file.WriteAt(offset, flat.data(), std::min<size_t>(flat.size(), 4096));
    } else {
      file.WriteAt(offset, flat.data(), flat.size() / 2);
    }
    return Refuse();
  }
  bool SetFileSize(platform::File& file, int64_t size) override {
    if (Stopped) return Refuse() == 0;
    if (++Seen != At) return TMrvContainerWriter::SetFileSize(file, size);
    if (How != Fail) Stopped = true;
    return Refuse() == 0;
  }
  bool Reached() const { return Seen >= At; }

private:
  int64_t Refuse() {
    platform::SetLastError(platform::ERROR_DISK_FULL);
    return -1;
  }
  int64_t At;
  Mode How;
  int64_t Seen = 0;
  bool Stopped = false;
};

// Every wait of the container (the commit thread's period, the pauses
// between lock tries) takes a fifth of a millisecond at most, so that
// closing hardly waits for the commit thread and a refused lock is reported
// soon.
class ShortWaits final : public platform::Clock {
public:
  uint32_t TickCount() override { return platform::DefaultClock().TickCount(); }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint32_t>(ms * 1000, 200))); }
  platform::TDateTime NowUtc() override { return platform::DefaultClock().NowUtc(); }
  platform::TDateTime NowLocal() override { return platform::DefaultClock().NowLocal(); }
};

class ContainerCrashTest : public ::testing::Test {
public:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bmxd-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
    Name = Dir + "/db.bmxd";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
  ShortWaits Waits;
  platform::ClockScope Scope{Waits};
  std::string Dir, Name;
};

// Phases of operations, each ended by a commit.
using Script = std::vector<std::vector<Op>>;

void Commit(TMrvCompoundFileIntf& face) {
  TMrvCompoundFileImpl& impl = *face.GetImpl();
  impl.Acquire();
  struct Leave {
    TMrvCompoundFileImpl& I;
    ~Leave() { I.Release(); }
  } leave{impl};
  impl.DoCommit();
}

// Runs a phase inside one write section, so that the commit thread cannot
// end it half-way; the phase ends with an explicit commit.
void RunPhase(TMrvCompoundFileIntf& face, Model& model, const std::vector<Op>& ops,
              const std::function<void(const Model&)>& afterOp = {}, const std::function<void()>& begun = {},
              const std::function<void()>& done = {}) {
  while (!face.BeginWrite()) {
  }
  if (begun) begun();
  try {
    for (const Op& op : ops) {
      ApplyToFace(face, model, op);
      ApplyToModel(model, op);
      if (afterOp) afterOp(model);
    }
  } catch (...) {
    face.EndWrite();
    throw;
  }
  if (done) done();
  face.EndWrite();
  Commit(face);
}

// The committed state the script starts from: files of one to several
// pages, one in a directory, an empty directory and pages on the free list.
Model BuildBase(const std::string& name) {
  TMrvCompoundFileIntf maker;
  maker.SetFileName(name);
  maker.NewFile();
  auto face = OpenFace(name);
  Model m;
  RunPhase(*face, m,
           {{Op::Create, "\\f1_a", "", 2 * PageSize + 500},
            {Op::Create, "\\f2_b", "", 3 * PageSize},
            {Op::Create, "\\f3_c", "", PageSize},
            {Op::Create, "\\f4_d", "", 3 * PageSize - 7},
            {Op::Create, "\\f5_e", "", 100},
            {Op::MakeDir, "\\sub"},
            {Op::Create, "\\sub\\f6_s", "", 2 * PageSize},
            {Op::MakeDir, "\\empty"},
            {Op::Create, "\\f7_gone", "", 4 * PageSize},
            {Op::Create, "\\f8_tail", "", PageSize}});
  // Small files enough for a root of two pages, so that its entries reach
  // the disk in two writes and across the 4 KiB halves of a page.
  std::vector<Op> small;
  for (int i = 0; i < 76; ++i) small.push_back({Op::Create, "\\f" + std::to_string(200 + i) + "_s", "", 10 + i});
  RunPhase(*face, m, small);
  RunPhase(*face, m, {{Op::Delete, "\\f7_gone"}});
  face->Close();
  return m;
}

const Script& TheScript() {
  static const Script script = {
      {
          {Op::Delete, "\\f228_s"},                         // entries freed for the
          {Op::Delete, "\\f266_s"},                         // new ones below
          {Op::Append, "\\f1_a", "", 3 * PageSize},        // free pages, then new ones
          {Op::Delete, "\\f2_b"},                            // its pages must not be reused yet
          {Op::Create, "\\f10_n", "", 4 * PageSize + 1},
          {Op::Resize, "\\f4_d", "", PageSize + PageSize / 2},
          {Op::Resize, "\\f5_e", "", 2 * PageSize},
          {Op::Rename, "\\f3_c", "\\f3_c2"},
          {Op::RemoveDir, "\\empty"},
          {Op::MakeDir, "\\dir2"},
          {Op::Create, "\\dir2\\f11_x", "", PageSize + 3},
          {Op::Create, "\\f13_y", "", 5},
          {Op::Create, "\\f14_z", "", 7},
          {Op::Create, "\\f15_w", "", 9},
          {Op::Resize, "\\f1_a", "", PageSize - 1},          // cut ...
          {Op::Append, "\\f1_a", "", 2 * PageSize},          // ... and grown again in one phase
      },
      {
          {Op::Delete, "\\f10_n"},
          {Op::Append, "\\f4_d", "", 2 * PageSize},
          {Op::Create, "\\sub\\f12_s2", "", PageSize},
          {Op::Resize, "\\f3_c2", "", 0},
          {Op::Append, "\\f3_c2", "", PageSize + 1},
          {Op::Delete, "\\f8_tail"},                         // the container's last pages
          {Op::Resize, "\\f5_e", "", 100},                   // cut inside its first page ...
          {Op::Resize, "\\f5_e", "", 5000},                  // ... and grown there again: zeros
      },
  };
  return script;
}

// Runs the script against a copy of the base with the gate in place.
// Returns the states a file may be in afterwards: the last committed one and
// those after each operation of the phase the gate interrupted.
std::vector<Model> RunGated(const std::string& name, const Model& base, WriteGate& gate, size_t cacheSlots) {
  std::vector<Model> states{base};
  Model model = base;
  auto face = OpenFace(name);
  face->GetImpl()->SetWriter(&gate);
  face->GetImpl()->SetCacheSlots(cacheSlots);
  try {
    for (const auto& phase : TheScript()) {
      states.assign(1, model);
      RunPhase(*face, model, phase, [&](const Model& m) { states.push_back(m); });
    }
    states.assign(1, model);
  } catch (const std::exception&) {
    // Stopped or failed: the states are those of the phase under way.
  }
  if (!gate.Reached()) {
    face->Close();
    return states;
  }
  try {
    face->Close();
  } catch (const std::exception&) {
    // A stopped writer cannot close cleanly; what reached the disk counts.
  }
  return states;
}

// A cache of a handful of pages per file makes the writer drop and write
// the pages of inner files in the middle of its phases.
constexpr size_t kFewSlots = 4;

struct StopCase {
  WriteGate::Mode Mode;
  size_t CacheSlots;
};

class ContainerStopTest : public ContainerCrashTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ContainerStopTest, WriterStoppedAtEachOfItsWritesLeavesAContainerInOrder) {
  const std::string baseName = Dir + "/base.bmxd";
  const Model base = BuildBase(baseName);
  int64_t at = 1;
  for (;; ++at) {
    SCOPED_TRACE("stopped at write " + std::to_string(at));
    fs::copy_file(baseName, Name, fs::copy_options::overwrite_existing);
    WriteGate gate(at, GetParam().Mode);
    const std::vector<Model> states = RunGated(Name, base, gate, GetParam().CacheSlots);
    if (!gate.Reached()) break;
    Model got;
    try {
      auto face = OpenFace(Name);
      got = Snapshot(*face);
      face->Close();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "reopening failed: " << e.what();
      continue;
    }
    EXPECT_EQ(CheckAgainst(got, states), "");
    EXPECT_EQ(Defects(Name), "");
    EXPECT_EQ(WriteMoreChangesNothingElse(Name, got), "");
    EXPECT_EQ(Defects(Name), "");
    if (HasFailure()) break;
  }
  EXPECT_GT(at, 10) << "the script makes too few writes to say anything";
}
INSTANTIATE_TEST_SUITE_P(BeforeAndInTheWrite, ContainerStopTest,
                         ::testing::Values(StopCase{WriteGate::Stop, TMrvVirtualFile::MaxCachedSlots},
                                           StopCase{WriteGate::Tear, TMrvVirtualFile::MaxCachedSlots},
                                           StopCase{WriteGate::Stop, kFewSlots}, StopCase{WriteGate::Tear, kFewSlots}),
                         [](const auto& info) {
                           return std::string(info.param.Mode == WriteGate::Stop ? "Before" : "Torn") +
                                  (info.param.CacheSlots == kFewSlots ? "SmallCache" : "");
                         });

// A writer whose machine loses power at one of its writes: that write and
// every later one never happen, and the disk keeps the file as of its last
// flush plus any of the 512-byte sectors written after it, at any size it
// had since.
class PowerLossGate final : public TMrvContainerWriter {
public:
  static constexpr int64_t Sector = 512;
  PowerLossGate(int64_t at, platform::File& file) : At(at) { Durable = Current = Contents(file); }

  int64_t Write(platform::File& file, int64_t offset, const iovec* parts, int count) override {
    if (Stopped || ++Seen == At) return Stop();
    const int64_t done = TMrvContainerWriter::Write(file, offset, parts, count);
    if (done > 0) {
      const std::string now = Contents(file);
      Current = now;
      Sizes.push_back(int64_t(now.size()));
      for (int64_t sector = offset / Sector; sector * Sector < offset + done; ++sector)
        Pending.emplace_back(sector, now.substr(size_t(sector * Sector), size_t(Sector)));
    }
    return done;
  }
  bool SetFileSize(platform::File& file, int64_t size) override {
    if (Stopped || ++Seen == At) return Stop() == 0;
    const bool done = TMrvContainerWriter::SetFileSize(file, size);
    if (done) Sizes.push_back(size);
    Current = Contents(file);
    return done;
  }
  bool Flush(platform::File& file) override {
    if (Stopped) return Stop() == 0;
    ++Flushes;
    Durable = Contents(file);
    Pending.clear();
    Sizes.clear();
    return true;
  }
  bool Reached() const { return Seen >= At; }
  int64_t Flushes = 0;

  // What the disk may hold: the flushed file, any of the sectors written
  // since, at the flushed size, the current one or one between.
  std::string Image(std::mt19937_64& random) const {
    std::string bytes = Durable;
    for (const auto& [sector, data] : Pending) {
      if (random() % 2 != 0) continue;
      const size_t at = size_t(sector * Sector);
      if (bytes.size() < at + data.size()) bytes.resize(at + data.size(), '\0');
      bytes.replace(at, data.size(), data);
    }
    std::vector<int64_t> sizes = Sizes;
    sizes.push_back(int64_t(Durable.size()));
    sizes.push_back(int64_t(Current.size()));
    bytes.resize(size_t(sizes[size_t(random() % sizes.size())]), '\0');
    return bytes;
  }

  static std::string Contents(platform::File& file) {
    std::string bytes(size_t(std::max<int64_t>(file.Size(), 0)), '\0');
    if (!bytes.empty()) file.ReadAt(0, bytes.data(), bytes.size());
    return bytes;
  }

private:
  int64_t Stop() {
    Stopped = true;
    platform::SetLastError(platform::ERROR_GEN_FAILURE);
    return -1;
  }
  int64_t At;
  int64_t Seen = 0;
  bool Stopped = false;
  std::string Durable, Current;
  std::vector<std::pair<int64_t, std::string>> Pending;
  std::vector<int64_t> Sizes;
};

// With secure flush, a container whose machine loses power at any write
// holds every phase whose commit returned, and at most the operations of
// the phase under way: the images a power loss may leave open in order.
TEST_F(ContainerCrashTest, WithSecureFlushAPowerLossAtAnyWriteKeepsEveryCommitThatReturned) {
  const std::string baseName = Dir + "/base.bmxd";
  const std::string imageName = Dir + "/image.bmxd";
  const Model base = BuildBase(baseName);
  std::mt19937_64 random(63);
  int64_t at = 1;
  for (;; ++at) {
    SCOPED_TRACE("power lost at write " + std::to_string(at));
    fs::copy_file(baseName, Name, fs::copy_options::overwrite_existing);
    std::vector<Model> states{base};
    Model model = base;
    std::unique_ptr<PowerLossGate> gate;
    {
      auto face = OpenFace(Name);
      gate = std::make_unique<PowerLossGate>(at, face->GetImpl()->GetFile());
      face->GetImpl()->SetWriter(gate.get());
      face->GetImpl()->SetSecureFlush(true);
      face->GetImpl()->SetCacheSlots(kFewSlots);
      try {
        for (const auto& phase : TheScript()) {
          states.assign(1, model);
          RunPhase(*face, model, phase, [&](const Model& m) { states.push_back(m); });
        }
        states.assign(1, model);
      } catch (const std::exception&) {
        // The power went: the states are those of the phase under way.
      }
      for (int image = 0; image < 2; ++image) {
        const std::string bytes = gate->Image(random);
        {
          std::FILE* out = std::fopen(imageName.c_str(), "wb");
          ASSERT_NE(out, nullptr);
          ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
          std::fclose(out);
        }
        Model got;
        try {
          auto reopened = OpenFace(imageName);
          got = Snapshot(*reopened);
          reopened->Close();
        } catch (const std::exception& e) {
          ADD_FAILURE() << "image " << image << " does not open: " << e.what();
          continue;
        }
        EXPECT_EQ(CheckAgainst(got, states), "") << "image " << image;
        EXPECT_EQ(Defects(imageName), "") << "image " << image;
      }
      try {
        face->Close();
      } catch (const std::exception&) {
        // A writer without power cannot close cleanly.
      }
    }
    if (!gate->Reached()) break;
    if (HasFailure()) break;
  }
  EXPECT_GT(at, 10) << "the script makes too few writes to say anything";
}

TEST_F(ContainerCrashTest, ChainTableGrowingByAPageSurvivesAStopAtEachWrite) {
  // 1787 pages: a file that takes 8 more makes the chain table need a
  // second page, appended at the end in the same commit.
  const std::string baseName = Dir + "/base.bmxd";
  {
    TMrvCompoundFileIntf maker;
    maker.SetFileName(baseName);
    maker.NewFile();
    auto face = OpenFace(baseName);
    const int32_t h = face->CreateFile("\\filler");
    face->SetFileSize(h, 1785 * PageSize);
    face->CloseFile(h);
    ASSERT_EQ(face->GetPageCount(), 1787);
    face->Close();
  }
  const std::string data = Pattern(5, 0, 8 * PageSize - 3);
  for (WriteGate::Mode mode : {WriteGate::Stop, WriteGate::Tear}) {
    for (int64_t at = 1;; ++at) {
      SCOPED_TRACE((mode == WriteGate::Stop ? "stopped before write " : "torn write ") + std::to_string(at));
      fs::copy_file(baseName, Name, fs::copy_options::overwrite_existing);
      WriteGate gate(at, mode);
      {
        auto face = OpenFace(Name);
        face->GetImpl()->SetWriter(&gate);
        try {
          const int32_t h = face->CreateFile("\\f5_new");
          WriteAll(*face, h, 0, data);
          face->CloseFile(h);
          face->Close();
        } catch (const std::exception&) {
          try {
            face->Close();
          } catch (const std::exception&) {
          }
        }
      }
      if (!gate.Reached()) {
        auto face = OpenFace(Name);
        EXPECT_GT(face->GetSuccessorPage(0), 1) << "the chain table did not grow";
        EXPECT_GT(at, 4);
        face->Close();
        break;
      }
      auto face = OpenFace(Name);
      const int32_t filler = face->OpenFile("\\filler", 0);
      EXPECT_EQ(face->GetFileSize(filler), 1785 * PageSize);
      face->CloseFile(filler);
      const int32_t h = face->OpenFile("\\f5_new", 0);
      if (h >= 32) {
        std::string got(size_t(face->GetFileSize(h)), '\0');
        face->FileRead(h, 0, got.data(), int32_t(got.size()));
        face->CloseFile(h);
        EXPECT_TRUE(got.empty() || got == data) << got.size() << " bytes";
      }
      const int32_t more = face->CreateFile("\\f6_more");
      WriteAll(*face, more, 0, Pattern(6, 0, 3 * PageSize));
      face->CloseFile(more);
      face->Close();
      EXPECT_EQ(Defects(Name), "");
      if (HasFailure()) return;
    }
  }
}

TEST_F(ContainerCrashTest, WriteFailingHalfWayLeavesAContainerInOrder) {
  const std::string baseName = Dir + "/base.bmxd";
  const Model base = BuildBase(baseName);
  for (const size_t slots : {TMrvVirtualFile::MaxCachedSlots, kFewSlots}) {
    for (int64_t at = 1;; ++at) {
      SCOPED_TRACE("write " + std::to_string(at) + " fails half-way, " + std::to_string(slots) + " slots");
      fs::copy_file(baseName, Name, fs::copy_options::overwrite_existing);
      WriteGate gate(at, WriteGate::Fail);
      std::vector<Model> states = RunGated(Name, base, gate, slots);
      if (!gate.Reached()) break;
      Model got;
      try {
        auto face = OpenFace(Name);
        got = Snapshot(*face);
        face->Close();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "reopening failed: " << e.what();
        continue;
      }
      // The writer carried on after the failure and closed: whatever it had
      // done by then may have reached the disk, but no file it did not touch
      // changes and the container is in order.
      for (const auto& [path, data] : states.front().Files) {
        const bool touched = std::any_of(states.begin(), states.end(), [&, &p = path, &d = data](const Model& s) {
          auto it = s.Files.find(p);
          return it == s.Files.end() || it->second != d;
        });
        if (!touched) {
          EXPECT_EQ(got.Files.count(path) ? got.Files[path] : "<missing>", data) << path;
        }
      }
      for (const auto& [path, data] : got.Files) EXPECT_TRUE(LooksLikeItsOwn(path, data)) << path;
      EXPECT_EQ(Defects(Name), "");
      EXPECT_EQ(WriteMoreChangesNothingElse(Name, got), "");
      if (HasFailure()) return;
    }
  }
}

// --- real processes ------------------------------------------------------------------

// Random operations drawn from the model as it stands, so that the writer and
// the parent that checks it draw the same ones from the same seed. Every
// 25th operation works in a directory: a small file is made there and an
// older one deleted.
class OpSource {
public:
  OpSource(uint64_t seed, const Model& start) : Rng(seed) {
    for (const auto& f : start.Files) NextId = std::max(NextId, FileId(f.first) + 1);
  }

  std::vector<Op> NextBatch(const Model& start) {
    Model m = start;
    std::vector<Op> ops;
    const size_t count = 1 + Rng() % 5;
    while (ops.size() < count) {
      for (const Op& op : NextOps(m)) {
        ApplyToModel(m, op);
        ops.push_back(op);
      }
    }
    return ops;
  }

private:
  std::vector<Op> NextOps(const Model& m) {
    ++Drawn;
    std::vector<std::string> files;
    int64_t total = 0;
    for (const auto& f : m.Files) {
      files.push_back(f.first);
      total += int64_t(f.second.size());
    }
    auto pick = [&] { return files[Rng() % files.size()]; };
    auto newName = [&](const std::string& dir) { return dir + "\\f" + std::to_string(NextId++) + "_0"; };
    if (Drawn % 25 == 0) {
      if (!m.Dirs.count("\\d1")) return {{Op::MakeDir, "\\d1"}};
      std::vector<Op> ops{{Op::Create, newName("\\d1"), "", int64_t(Rng() % 3000)}};
      for (const auto& f : m.Files)
        if (f.first.rfind("\\d1\\", 0) == 0) {
          ops.push_back({Op::Delete, f.first});
          break;
        }
      return ops;
    }
    const uint32_t r = Rng() % 100;
    if (files.empty() || r < 18) return {{Op::Create, newName(""), "", int64_t(Rng() % (3 * PageSize))}};
    const std::string f = pick();
    const int64_t size = int64_t(m.Files.at(f).size());
    if (r < 50 && total < 3 * 1024 * 1024) return {{Op::Append, f, "", 1 + int64_t(Rng() % (2 * PageSize))}};
    if (r < 62 && files.size() > 2) return {{Op::Delete, f}};
    if (r < 74) {
      const size_t cut = f.rfind('_');
      return {{Op::Rename, f, f.substr(0, cut + 1) + std::to_string(std::stoul(f.substr(cut + 1)) + 1)}};
    }
    return {{Op::Resize, f, "", int64_t(Rng() % uint64_t(total < 3 * 1024 * 1024 ? size + PageSize + 1 : size + 1))}};
  }

  std::mt19937_64 Rng;
  uint32_t NextId = 1;
  uint64_t Drawn = 0;
};

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}
void Drain(int fd) {
  char buffer[64];
  while (WaitReadable(fd, 0) && ::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Reads everything, again and again, while the writer works; each pass is
// one read section, so it sees the container between two write phases (or
// as a killed writer left it). Exits with 0 when told to stop, else with
// the kind of fault it saw.
[[noreturn]] void RunReader(const std::string& name, int stop, int wake, int token) {
  std::unique_ptr<TMrvCompoundFileIntf> face;
  for (;;) {
    if (WaitReadable(stop, 0)) ::_exit(0);
    try {
      if (!face) face = OpenFace(name, true);
      if (face->BeginRead()) {
        Model m;
        try {
          m = Snapshot(*face);
        } catch (...) {
          face->EndRead();
          throw;
        }
        face->EndRead();
        Commit(*face);
        for (const auto& [path, data] : m.Files)
          if (!LooksLikeItsOwn(path, data)) ::_exit(20);
        const char b = 1;
        if (::write(token, &b, 1) != 1) ::_exit(21);
      }
    } catch (const EBmxEngine&) {
      ::_exit(22);
    } catch (const OpFailed&) {
      ::_exit(23);
    } catch (const std::exception&) {
      face.reset();  // the lock could not be had in time: open again
    }
    // The next pass once the writer has committed again, or a while after
    // it died.
    if (WaitReadable(wake, 100)) Drain(wake);
  }
}

// Kills its own process at a chosen write once armed: before the write, or
// after the first 4 KiB of it, as the kernel may leave a write that a
// SIGKILL interrupts.
class DieAtWrite final : public TMrvContainerWriter {
public:
  void Arm(int countdown, bool tear) {
    Countdown = countdown;
    Tear = tear;
  }
  int64_t Write(platform::File& file, int64_t offset, const iovec* parts, int count) override {
    if (Countdown > 0 && --Countdown == 0) {
      if (Tear && parts[0].iov_len >= 4096) file.WriteAt(offset, parts[0].iov_base, 4096);
      ::kill(::getpid(), SIGKILL);
    }
    return TMrvContainerWriter::Write(file, offset, parts, count);
  }

private:
  int Countdown = 0;
  bool Tear = false;
};

// Runs batches of random operations, each one phase, until it is killed.
// Reports with one byte the start of each batch ('b') and each commit ('c').
// With `selfKillBatch` set it kills itself at the `selfKillWrite`th write
// after that batch's operations are done, which lands the kill in its
// commit (a window too short for another process to aim at).
[[noreturn]] void RunWriter(const std::string& name, uint64_t seed, Model model, int report, int wake, int token,
                            int selfKillBatch, int selfKillWrite, bool tear, size_t cacheSlots) {
  auto say = [report](char b) {
    if (::write(report, &b, 1) != 1) ::_exit(31);
  };
  try {
    auto face = OpenFace(name);
    DieAtWrite gate;
    face->GetImpl()->SetWriter(&gate);
    face->GetImpl()->SetCacheSlots(cacheSlots);
    OpSource source(seed, model);
    for (int batch = 1;; ++batch) {
      auto arm = [&] {
        if (batch == selfKillBatch) gate.Arm(selfKillWrite, tear);
      };
      RunPhase(*face, model, source.NextBatch(model), {}, [&] { say('b'); }, arm);
      say('c');
      // Let the reader in between two phases.
      const char b = 1;
      if (::write(wake, &b, 1) != 1) ::_exit(32);
      if (WaitReadable(token, 20)) Drain(token);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "writer: %s\n", e.what());
    ::_exit(33);
  }
}

// Whether a commit was cut short: the header's mark is still set.
bool MarkSet(const std::string& name) {
  platform::File f;
  uint8_t b[4] = {};
  return f.Open(name, platform::FileAccess::Read, platform::FileCreation::OpenExisting) &&
         f.ReadAt(MrvPhaseMarkOffset, b, 4) == 4 &&
         (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) == MrvPhaseMark;
}

int ExitStatus(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::poll(nullptr, 0, 10);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(ContainerCrashTest, WriterKilledAtRandomMomentsBesideAReaderLosesNothingCommitted) {
  const char* soak = std::getenv("BMX_CONTAINER_SOAK_SECONDS");
  const double seconds = soak && *soak ? std::atof(soak) : 2.0;
  const uint64_t firstSeed = std::random_device{}();
  SCOPED_TRACE("first seed " + std::to_string(firstSeed));
  std::mt19937_64 rng(firstSeed);

  Model current;
  {
    TMrvCompoundFileIntf maker;
    maker.SetFileName(Name);
    maker.NewFile();
    auto face = OpenFace(Name);
    // Enough small files that the root directory spans two pages and
    // entries lie across both 4 KiB halves of a page.
    std::vector<Op> ops{{Op::Create, "\\f1_0", "", 3 * PageSize}, {Op::MakeDir, "\\d1"}};
    for (int i = 0; i < 80; ++i) ops.push_back({Op::Create, "\\f" + std::to_string(100 + i) + "_0", "", i * 37 % 300});
    RunPhase(*face, current, ops);
    face->Close();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int rounds = 0, killedInCommit = 0;
  while (rounds < 3 || std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    const uint64_t seed = rng();
    SCOPED_TRACE("round " + std::to_string(rounds) + ", seed " + std::to_string(seed));
    int report[2], wake[2], token[2], stop[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(wake), 0);
    ASSERT_EQ(::pipe(token), 0);
    ASSERT_EQ(::pipe(stop), 0);
    // The writer is killed a random number of commits in: in half the
    // rounds from here, somewhere in its next batch; in the others by
    // itself, at one of the writes of its commit.
    const int wanted = int(rng() % 6);
    const bool fromHere = rng() % 2 == 0;
    const int selfKillWrite = 1 + int(rng() % 6);
    const bool tear = rng() % 3 == 0;
    // Every other writer with a cache of a handful of pages per file.
    const size_t slots = rounds % 2 == 0 ? kFewSlots : TMrvVirtualFile::MaxCachedSlots;
    const pid_t writer = ::fork();
    if (writer == 0)
      RunWriter(Name, seed, current, report[1], wake[1], token[0], fromHere ? 0 : wanted + 1, selfKillWrite, tear,
                slots);
    const pid_t reader = ::fork();
    if (reader == 0) {
      ::close(report[0]);
      ::close(report[1]);  // so that the report pipe ends with the writer
      RunReader(Name, stop[0], wake[0], token[1]);
    }
    for (int fd : {report[1], wake[0], wake[1], token[0], token[1], stop[0]}) ::close(fd);

    int commits = 0;
    bool begun = false;
    auto batchStart = std::chrono::steady_clock::now();
    int64_t longestUs = 1;
    auto take = [&](char b) {
      const auto now = std::chrono::steady_clock::now();
      begun = b == 'b';
      if (begun) batchStart = now;
      if (b != 'c') return;
      ++commits;
      longestUs = std::max<int64_t>(longestUs, std::chrono::duration_cast<std::chrono::microseconds>(now - batchStart).count());
    };
    while ((!fromHere || commits < wanted || !begun) && WaitReadable(report[0], 20000)) {
      char b;
      if (::read(report[0], &b, 1) != 1) break;
      take(b);
    }
    if (fromHere) {
      std::this_thread::sleep_for(std::chrono::microseconds(int64_t(rng() % uint64_t(longestUs + 1))));
      ::kill(writer, SIGKILL);
    }
    const int writerStatus = ExitStatus(writer);
    char buffer[256];
    for (ssize_t n; WaitReadable(report[0], 0) && (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
      for (ssize_t i = 0; i < n; ++i) take(buffer[i]);
    ::close(report[0]);
    const char b = 1;
    EXPECT_EQ(::write(stop[1], &b, 1), 1);
    ::close(stop[1]);
    EXPECT_EQ(ExitStatus(reader), 0) << "the reader saw a fault";
    ASSERT_EQ(writerStatus, 128 + SIGKILL) << "the writer stopped by itself";

    // What the writer had committed, and what it was doing when it died.
    Model m = current;
    OpSource source(seed, m);
    for (int i = 0; i < commits; ++i)
      for (const Op& op : source.NextBatch(m)) ApplyToModel(m, op);
    std::vector<Model> states{m};
    for (const Op& op : source.NextBatch(m)) {
      ApplyToModel(m, op);
      states.push_back(m);
    }
    killedInCommit += MarkSet(Name);
    Model got;
    try {
      auto face = OpenFace(Name);
      got = Snapshot(*face);
      face->Close();
    } catch (const std::exception& e) {
      FAIL() << "reopening after the kill failed: " << e.what();
    }
    ASSERT_EQ(CheckAgainst(got, states), "");
    ASSERT_EQ(Defects(Name), "");
    ASSERT_EQ(WriteMoreChangesNothingElse(Name, got), "");
    ASSERT_EQ(Defects(Name), "");
    auto face = OpenFace(Name);
    current = Snapshot(*face);
    face->Close();
  }
  std::printf("%d rounds, %d killed inside a commit\n", rounds, killedInCommit);
}

}  // namespace
}  // namespace brenmox
