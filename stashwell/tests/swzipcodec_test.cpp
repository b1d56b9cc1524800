// The entry-level codec paths: traditional encryption checked both ways
// against Info-ZIP, the compressor's choice between deflate and store, its
// progress, and the decompressor's password retries and damaged entries.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/crc32.h"
#include "platform/text.h"
#include "stashwell/swexcept.h"
#include "stashwell/swunzprc.h"
#include "stashwell/swzipcry.h"
#include "stashwell/swzipprc.h"
#include "stashwell/tests/swcodectestutil.h"

namespace stashwell {
namespace {

using codectest::RandomBytes;
using codectest::ReadFile;
using codectest::TextBytes;

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return Le16(b, at) | uint32_t(Le16(b, at + 2)) << 16; }
void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

class TempDir {
public:
  TempDir() {
    char pattern[] = "/tmp/swcodec-XXXXXX";
    Path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(Path); }
  std::string File(const std::string& name) const { return Path + "/" + name; }
  std::string Path;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Runs a command without a shell; true when it exits with 0.
bool RunTool(std::vector<std::string> args, const std::string& stdoutFile = "") {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!stdoutFile.empty()) {
      FILE* f = std::fopen(stdoutFile.c_str(), "wb");
      dup2(fileno(f), 1);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::unique_ptr<TSwStream> MemoryStreamOf(const std::vector<uint8_t>& bytes) {
  auto s = std::make_unique<TSwMemoryStream>();
  s->Data() = bytes;
  return s;
}

// The first entry of a ZIP file as a reader sees it from its local header.
struct Entry {
  uint16_t Flag, Method, Time;
  uint32_t Crc, Compressed, Uncompressed;
  size_t DataOffset;
};

Entry FirstEntry(const std::vector<uint8_t>& zip) {
  Entry e{Le16(zip, 6), Le16(zip, 8), Le16(zip, 10), Le32(zip, 14), Le32(zip, 18), Le32(zip, 22), 0};
  e.DataOffset = 30 + Le16(zip, 26) + Le16(zip, 28);
  return e;
}

// Decrypts and decompresses the first entry of `zip` the way the extract
// hook does; returns the output, or throws the system's error.
std::vector<uint8_t> ExtractFirst(const std::vector<uint8_t>& zip, const std::string& password,
                                  TSwZDecoder::TPasswordHook hook = nullptr, uint8_t tries = 3) {
  const Entry e = FirstEntry(zip);
  auto stream = MemoryStreamOf(zip);
  stream->SetPosition(int64_t(e.DataOffset));
  TSwMemoryStream out;
  std::unique_ptr<TSwZDecoder> decoder;
  if (e.Flag & 1) {
    decoder = std::make_unique<TSwZDecoder>(password, 1, (e.Flag & 8) ? uint32_t(e.Time) << 16 : e.Crc);
    decoder->FOnNeedPassword = std::move(hook);
    decoder->FTries = tries;
  }
  TSwUnzipHelper helper(nullptr, stream, decoder.get(), out);
  helper.FCompressedSize = e.Compressed;
  helper.FUncompressedSize = e.Uncompressed;
  helper.FMethod = e.Method;
  helper.FExpectedCRC = e.Crc;
  const uint32_t crc = helper.Run();
  if (crc != e.Crc) throw ESwZipBadCRC();
  return out.Data();
}

struct InfoZipCase {
  const char* Name;
  const char* Option;  // -0 stores, -9 deflates
  std::vector<uint8_t> (*Make)();
};

const InfoZipCase kInfoZip[] = {
    {"DeflatedText", "-9", [] { return TextBytes(200000, 1); }},
    {"StoredBinary", "-0", [] { return RandomBytes(70000, 2); }},
    {"DeflatedEmpty", "-9", [] { return std::vector<uint8_t>(); }},
};

class InfoZipEncryptedArchive : public testing::TestWithParam<InfoZipCase> {};

TEST_P(InfoZipEncryptedArchive, DecryptsToTheOriginal) {
  TempDir dir;
  const auto original = GetParam().Make();
  WriteFile(dir.File("data.bin"), original);
  ASSERT_TRUE(RunTool({"zip", "-q", "-j", GetParam().Option, "-P", "secret", dir.File("a.zip"), dir.File("data.bin")}));
  const auto zip = ReadFile(dir.File("a.zip"));
  ASSERT_TRUE(FirstEntry(zip).Flag & 1);
  EXPECT_EQ(ExtractFirst(zip, "secret"), original);
}

TEST_P(InfoZipEncryptedArchive, RefusesAWrongPasswordWithoutAHook) {
  TempDir dir;
  const auto original = GetParam().Make();
  WriteFile(dir.File("data.bin"), original);
  ASSERT_TRUE(RunTool({"zip", "-q", "-j", GetParam().Option, "-P", "secret", dir.File("a.zip"), dir.File("data.bin")}));
  const auto zip = ReadFile(dir.File("a.zip"));
  // About one wrong password in 256 passes the check byte (the archiver's
  // header is random, so which ones differs from run to run); what it then
  // decrypts is garbage, refused as a damaged deflate stream or by the size
  // and CRC. Only where the garbage still comes out as the right bytes (two
  // bytes that happen to be an empty deflate stream, for an empty file) may
  // the entry open, and then with nothing wrong in it.
  for (int i = 0; i < 1024; ++i) {
    const std::string guess = "wrong password " + std::to_string(i);
    try {
      EXPECT_EQ(ExtractFirst(zip, guess), original) << guess;
      EXPECT_TRUE(original.empty()) << "accepted " << guess;
    } catch (const ESwException& e) {
      EXPECT_TRUE(e.ErrorCode == 4 || e.ErrorCode == 20 || e.ErrorCode == 23) << guess << ": " << e.ErrorCode;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InfoZipEncryptedArchive, testing::ValuesIn(kInfoZip),
                         [](const auto& info) { return std::string(info.param.Name); });

// The same password in its other spelling: Info-ZIP on Linux encrypts with
// the UTF-8 bytes of what was typed, while a password reaches the decoder in
// the Windows code page; one the code page cannot spell reaches it in UTF-8,
// and older backups were encrypted with '?' in its place.
TEST(PasswordSpelling, APasswordOpensArchivesEncryptedWithItsOtherSpelling) {
  struct Case {
    const char* what;
    const char* encryptedWith;
    const char* given;
  } cases[] = {
      {"UTF-8 archive, Windows code page given", "p\xc3\xa4ss\xe2\x82\xac", "p\xe4ss\x80"},
      {"Windows code page archive, UTF-8 given", "p\xe4ss\x80", "p\xc3\xa4ss\xe2\x82\xac"},
      {"older archive of a password the code page lacks", "?\?\?", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
  };
  const auto original = TextBytes(5000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.File("data.bin"), original);
    ASSERT_TRUE(RunTool({"zip", "-q", "-j", "-9", "-P", c.encryptedWith, dir.File("a.zip"), dir.File("data.bin")}));
    EXPECT_EQ(ExtractFirst(ReadFile(dir.File("a.zip")), c.given), original);
  }
}

// One wrong password in 256 passes the check byte, the other spelling of
// the right one included: the entry must still open with the right one.
// The header's random bytes are chosen so that the spelling given (which is
// not the one the entry was encrypted with) passes it, or so that both do.
TEST(PasswordSpelling, ASpellingThatPassesTheCheckByteByChanceGivesWayToTheOneThatOpens) {
  const std::string utf8 = "p\xc3\xa4ss\xe2\x82\xac", ansi = "p\xe4ss\x80";
  const auto original = TextBytes(6000, 7);
  const uint32_t crc = platform::Crc32(original.data(), original.size());
  struct Case {
    const char* what;
    uint16_t method;
    std::string encryptedWith, given;
  } cases[] = {
      {"stored, UTF-8 archive, code page given", 0, utf8, ansi},
      {"deflated, UTF-8 archive, code page given", 8, utf8, ansi},
      {"stored, code page archive, UTF-8 given", 0, ansi, utf8},
      {"deflated, code page archive, UTF-8 given", 8, ansi, utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> packed = c.method == 8 ? codectest::ZlibDeflate(original, 9) : original;
    // A header that the given spelling passes as well.
    std::vector<uint8_t> entry;
    for (uint32_t seed = 1; entry.empty(); ++seed) {
      ASSERT_LT(seed, 100000u);
      TSwZDecoder encoder(c.encryptedWith, 1, crc);
      encoder.FRandom = [seed](uint8_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i) b[i] = uint8_t((seed * 2654435761u) >> (i % 4 * 8)) ^ uint8_t(i * 17);
      };
      TSwMemoryStream header;
      encoder.WriteHeader(header);
      TSwZipKeys keys;
      keys.Reset(c.given);
      std::vector<uint8_t> h = header.Data();
      keys.Decrypt(h.data(), 12);
      if (h[11] != uint8_t(crc >> 24)) continue;
      entry = header.Data();
      std::vector<uint8_t> body = packed;
      encoder.EncryptBuffer(body.data(), body.size());
      entry.insert(entry.end(), body.begin(), body.end());
    }
    auto stream = MemoryStreamOf(entry);
    TSwMemoryStream out;
    TSwZDecoder decoder(c.given, 1, crc);
    TSwUnzipHelper helper(nullptr, stream, &decoder, out);
    helper.FCompressedSize = uint32_t(entry.size());
    helper.FUncompressedSize = uint32_t(original.size());
    helper.FMethod = c.method;
    helper.FExpectedCRC = crc;
    EXPECT_EQ(helper.Run(), crc);
    EXPECT_EQ(out.Data(), original);
    EXPECT_EQ(decoder.Password(), c.encryptedWith);
  }
}

// A wrong password of characters beyond ASCII whose spellings both pass the
// check byte is still refused by the data, with the first spelling's fault.
TEST(PasswordSpelling, NoSpellingThatPassesTheCheckByteOpensAWrongPasswordsEntry) {
  const auto original = TextBytes(6000, 8);
  const uint32_t crc = platform::Crc32(original.data(), original.size());
  const std::string given = "w\xe4rong";
  for (const uint16_t method : {uint16_t(0), uint16_t(8)}) {
    const std::vector<uint8_t> packed = method == 8 ? codectest::ZlibDeflate(original, 9) : original;
    std::vector<uint8_t> entry;
    for (uint32_t seed = 1; entry.empty(); ++seed) {
      ASSERT_LT(seed, 1000000u);
      TSwZDecoder encoder("secret", 1, crc);
      encoder.FRandom = [seed](uint8_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i) b[i] = uint8_t((seed * 2246822519u) >> (i % 4 * 8)) ^ uint8_t(i * 29);
      };
      TSwMemoryStream header;
      encoder.WriteHeader(header);
      bool both = true;
      for (const std::string& p : {given, platform::AnsiToUtf8(given)}) {
        TSwZipKeys keys;
        keys.Reset(p);
        std::vector<uint8_t> h = header.Data();
        keys.Decrypt(h.data(), 12);
        both = both && h[11] == uint8_t(crc >> 24);
      }
      if (!both) continue;
      entry = header.Data();
      std::vector<uint8_t> body = packed;
      encoder.EncryptBuffer(body.data(), body.size());
      entry.insert(entry.end(), body.begin(), body.end());
    }
    auto stream = MemoryStreamOf(entry);
    TSwMemoryStream out;
    TSwZDecoder decoder(given, 1, crc);
    TSwUnzipHelper helper(nullptr, stream, &decoder, out);
    helper.FCompressedSize = uint32_t(entry.size());
    helper.FUncompressedSize = uint32_t(original.size());
    helper.FMethod = method;
    helper.FExpectedCRC = crc;
    try {
      helper.Run();
      ADD_FAILURE() << "opened with a wrong password, method " << method;
    } catch (const ESwException& e) {
      EXPECT_TRUE(e.ErrorCode == 20 || e.ErrorCode == 23) << method << ": " << e.ErrorCode;
    }
  }
}

// A wrong password that the check byte refuses (rather than one that slips
// past it and fails later), so that the number of questions is exact.
std::string RefusedPassword(const std::vector<uint8_t>& zip) {
  for (int i = 0;; ++i) {
    const std::string guess = "guess" + std::to_string(i);
    try {
      ExtractFirst(zip, guess);
    } catch (const ESwZipInvalidPassword&) {
      return guess;
    } catch (const ESwException&) {
    }
  }
}

TEST(PasswordRetries, AHookReturningTheSameWrongPasswordIsAskedTwiceOfThreeTries) {
  TempDir dir;
  WriteFile(dir.File("data.bin"), TextBytes(1000, 3));
  ASSERT_TRUE(RunTool({"zip", "-q", "-j", "-P", "secret", dir.File("a.zip"), dir.File("data.bin")}));
  const auto zip = ReadFile(dir.File("a.zip"));
  const std::string wrong = RefusedPassword(zip);
  int asked = 0;
  auto hook = [&](TSwObject*, std::string& p) {
    ++asked;
    p = wrong;
  };
  try {
    ExtractFirst(zip, wrong, hook, 3);
    FAIL() << "accepted";
  } catch (const ESwException& e) {
    EXPECT_EQ(e.ErrorCode, 4);
  }
  EXPECT_EQ(asked, 2);
}

TEST(PasswordRetries, APasswordGivenByTheHookOpensTheEntry) {
  TempDir dir;
  const auto original = TextBytes(3000, 4);
  WriteFile(dir.File("data.bin"), original);
  ASSERT_TRUE(RunTool({"zip", "-q", "-j", "-P", "secret", dir.File("a.zip"), dir.File("data.bin")}));
  const auto zip = ReadFile(dir.File("a.zip"));
  const std::string wrong = RefusedPassword(zip);
  int asked = 0;
  EXPECT_EQ(ExtractFirst(zip, wrong, [&](TSwObject*, std::string& p) { ++asked, p = "secret"; }), original);
  EXPECT_EQ(asked, 1);
}

// ---- the compressor ----

struct Compressed {
  std::vector<uint8_t> Data;  // including the encryption header
  uint16_t Method;
  uint32_t Crc;
  std::vector<int> Progress;
};

Compressed Compress(const std::vector<uint8_t>& input, uint16_t method, const std::string& password = "",
                    TSwZipDeflationOption option = doNormal) {
  TSwMemoryStream in;
  in.Data() = input;
  TSwMemoryStream out;
  std::unique_ptr<TSwZDecoder> encoder;
  if (!password.empty()) {
    encoder = std::make_unique<TSwZDecoder>(password, 1, platform::Crc32(input.data(), input.size()));
    encoder->WriteHeader(out);
  }
  TSwZipHelper helper(in, encoder.get(), out);
  helper.FMethod = method;
  helper.FDeflationOption = option;
  Compressed c;
  helper.FOnProgress = [&c](uint8_t p, bool&) { c.Progress.push_back(p); };
  helper.Run();
  c.Data = out.Data();
  c.Method = helper.FMethod;
  c.Crc = helper.FCRC;
  EXPECT_EQ(uint64_t(helper.FCompressedSize) + (password.empty() ? 0 : 12), c.Data.size());
  EXPECT_EQ(helper.FInputSize, int64_t(input.size()));
  return c;
}

// A one-entry ZIP file around compressed data, as any reader expects it.
std::vector<uint8_t> ZipOf(const Compressed& c, uint32_t size, bool encrypted) {
  const std::string name = "data.bin";
  std::vector<uint8_t> z;
  auto header = [&](bool central) {
    Put32(z, central ? 0x02014B50 : 0x04034B50);
    if (central) Put16(z, 20);
    Put16(z, c.Method == 8 ? 20 : 10);
    Put16(z, encrypted ? 1 : 0);
    Put16(z, c.Method);
    Put16(z, 0);
    Put16(z, 0x21);
    Put32(z, c.Crc);
    Put32(z, uint32_t(c.Data.size()));
    Put32(z, size);
    Put16(z, uint16_t(name.size()));
    Put16(z, 0);
    if (central) {
      Put16(z, 0);
      Put16(z, 0);
      Put16(z, 0);
      Put32(z, 0);
      Put32(z, 0);
    }
    z.insert(z.end(), name.begin(), name.end());
  };
  header(false);
  z.insert(z.end(), c.Data.begin(), c.Data.end());
  const uint32_t directory = uint32_t(z.size());
  header(true);
  const uint32_t directorySize = uint32_t(z.size()) - directory;
  Put32(z, 0x06054B50);
  Put16(z, 0);
  Put16(z, 0);
  Put16(z, 1);
  Put16(z, 1);
  Put32(z, directorySize);
  Put32(z, directory);
  Put16(z, 0);
  return z;
}

struct WriteCase {
  const char* Name;
  uint16_t Method;
  const char* Password;
  std::vector<uint8_t> (*Make)();
  uint16_t ExpectedMethod;
};

const WriteCase kWrite[] = {
    {"DeflatedText", 8, "", [] { return TextBytes(300000, 5); }, 8},
    {"EncryptedDeflatedText", 8, "secret", [] { return TextBytes(300000, 6); }, 8},
    {"EncryptedStored", 0, "secret", [] { return RandomBytes(40000, 7); }, 0},
    {"BestMethodCompresses", 11, "", [] { return TextBytes(50000, 8); }, 8},
    {"BestMethodStoresIncompressible", 11, "", [] { return RandomBytes(100000, 9); }, 0},
    {"BestMethodStoresIncompressibleEncrypted", 11, "secret", [] { return RandomBytes(100000, 10); }, 0},
    {"DeflatedIncompressibleStaysDeflated", 8, "", [] { return RandomBytes(100000, 11); }, 8},
    {"BestMethodStoresAnEmptyFile", 11, "secret", [] { return std::vector<uint8_t>(); }, 0},
};

class CompressedEntry : public testing::TestWithParam<WriteCase> {};

TEST_P(CompressedEntry, IsReadBackByInfoZipAndByUs) {
  const auto& p = GetParam();
  const auto input = p.Make();
  const auto c = Compress(input, p.Method, p.Password);
  EXPECT_EQ(c.Method, p.ExpectedMethod);
  EXPECT_EQ(c.Crc, platform::Crc32(input.data(), input.size()));
  const bool encrypted = *p.Password != 0;
  if (c.Method == 0) {
    EXPECT_EQ(c.Data.size(), input.size() + (encrypted ? 12 : 0));
  }

  TempDir dir;
  const auto zip = ZipOf(c, uint32_t(input.size()), encrypted);
  WriteFile(dir.File("a.zip"), zip);
  std::vector<std::string> args = {"unzip", "-p"};
  if (encrypted) args.insert(args.end(), {"-P", p.Password});
  args.push_back(dir.File("a.zip"));
  ASSERT_TRUE(RunTool(args, dir.File("out.bin")));
  EXPECT_EQ(ReadFile(dir.File("out.bin")), input);
  EXPECT_EQ(ExtractFirst(zip, p.Password), input);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompressedEntry, testing::ValuesIn(kWrite),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Compressor, ProgressOfAStoredEntryRunsEvenlyTo100) {
  const auto c = Compress(std::vector<uint8_t>(8192 * 10, 'x'), 0);
  EXPECT_EQ(c.Progress, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
}

TEST(Compressor, AbortFromProgressStopsWithUserAbort) {
  TSwMemoryStream in, out;
  in.Data() = TextBytes(500000, 12);
  TSwZipHelper helper(in, nullptr, out);
  helper.FOnProgress = [](uint8_t p, bool& abort) { abort = p >= 20; };
  EXPECT_THROW(helper.Run(), ESwUserAbort);
}

TEST(Compressor, UnknownMethodIsUnsupported) {
  TSwMemoryStream in, out;
  TSwZipHelper helper(in, nullptr, out);
  helper.FMethod = 12;
  EXPECT_THROW(helper.Run(), ESwZipUnsupported);
}

// ---- damaged entries at the hook's level ----

TEST(Decompressor, DamagedDeflateDataIsAnInflateError) {
  auto c = Compress(TextBytes(20000, 13), 8);
  c.Data[c.Data.size() / 2] ^= 0xFF;
  c.Data[c.Data.size() / 2 + 1] ^= 0x55;
  const auto zip = ZipOf(c, 20000, false);
  try {
    ExtractFirst(zip, "");
    FAIL() << "accepted";
  } catch (const ESwException& e) {
    // Either the block cannot be decoded or its output fails the check.
    EXPECT_TRUE(e.ErrorCode == 20 || e.ErrorCode == 23) << e.ErrorCode;
  }
}

TEST(Decompressor, AnArchiveThatEndsInsideTheEntryIsAReadError) {
  const auto c = Compress(TextBytes(20000, 14), 8);
  auto zip = ZipOf(c, 20000, false);
  zip.resize(30 + 8 + c.Data.size() / 2);
  EXPECT_THROW(ExtractFirst(zip, ""), ESwReadError);
}

TEST(Decompressor, UnknownMethodIsRefused) {
  auto c = Compress(TextBytes(100, 15), 0);
  c.Method = 9;
  EXPECT_THROW(ExtractFirst(ZipOf(c, 100, false), ""), ESwZipInvalidMethod);
}

// ---- the extract hook under an archive read from disk ----

TEST(ExtractHook, RestoresAnInfoZipArchiveAndRefusesAWrongCrc) {
  TempDir dir;
  const auto text = TextBytes(100000, 16);
  const auto binary = RandomBytes(5000, 17);
  std::filesystem::create_directories(dir.File("src/sub"));
  WriteFile(dir.File("src/text.txt"), text);
  WriteFile(dir.File("src/sub/bin.dat"), binary);
  const std::string zipName = dir.File("a.zip");
  {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.File("src"));
    const bool made = RunTool({"zip", "-q", "-r", "-P", "secret", zipName, "text.txt", "sub"});
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(made);
  }
  std::filesystem::create_directories(dir.File("out"));
  {
    TSwZipArchive archive(zipName, fmOpenRead);
    archive.ReadAll();
    archive.SetBaseDirectory(dir.File("out"));
    archive.FExtractHelper = ExtractEntryData;
    archive.FExtractOptions = eoCreateDirs | eoRestorePath;
    archive.FPassword = "secret";
    std::vector<int32_t> failures;
    archive.FOnItemFailure = [&](TSwObject*, TSwArchiveItem*, TSwProcessType, TSwErrorClass, int32_t code) {
      failures.push_back(code);
    };
    archive.ExtractMatching("*.*");
    EXPECT_TRUE(failures.empty());
  }
  EXPECT_EQ(ReadFile(dir.File("out/text.txt")), text);
  EXPECT_EQ(ReadFile(dir.File("out/sub/bin.dat")), binary);

  // The same archive with the stored CRC of text.txt changed everywhere.
  auto zip = ReadFile(zipName);
  for (size_t i = 0; i + 4 <= zip.size(); ++i) {
    const uint32_t sig = Le32(zip, i);
    if ((sig == 0x04034B50 || sig == 0x02014B50) && zip.at(i + (sig == 0x04034B50 ? 30 : 46)) == 't') {
      zip.at(i + (sig == 0x04034B50 ? 14 : 16)) ^= 0x01;
    }
  }
  WriteFile(zipName, zip);
  std::filesystem::remove_all(dir.File("out"));
  std::filesystem::create_directories(dir.File("out"));
  TSwZipArchive archive(zipName, fmOpenRead);
  archive.ReadAll();
  archive.SetBaseDirectory(dir.File("out"));
  archive.FExtractHelper = ExtractEntryData;
  archive.FExtractOptions = eoCreateDirs | eoRestorePath;
  archive.FPassword = "secret";
  std::vector<int32_t> failures;
  archive.FOnItemFailure = [&](TSwObject*, TSwArchiveItem*, TSwProcessType, TSwErrorClass, int32_t code) {
    failures.push_back(code);
  };
  archive.ExtractMatching("*.*");
  // The wrong CRC fails the entry (its check byte may fail first), the
  // target is deleted, and the next entry is still restored.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0] == 23 || failures[0] == 4) << failures[0];
  EXPECT_FALSE(std::filesystem::exists(dir.File("out/text.txt")));
  EXPECT_EQ(ReadFile(dir.File("out/sub/bin.dat")), binary);
}

TEST(InsertHook, WritesEntriesThatInfoZipExtracts) {
  TempDir dir;
  const auto text = TextBytes(150000, 18);
  const auto binary = RandomBytes(20000, 19);
  WriteFile(dir.File("text.txt"), text);
  WriteFile(dir.File("bin.dat"), binary);
  {
    TSwZipArchive archive(dir.File("a.zip"), fmCreate);
    archive.FInsertHelper = InsertEntryData;
    archive.FPassword = "secret";
    std::vector<int32_t> failures;
    archive.FOnItemFailure = [&](TSwObject*, TSwArchiveItem*, TSwProcessType, TSwErrorClass, int32_t code) {
      failures.push_back(code);
    };
    archive.AddMatching(dir.File("text.txt"), faAnyFile);
    archive.AddMatching(dir.File("bin.dat"), faAnyFile);
    archive.Commit();
    EXPECT_TRUE(failures.empty());
  }
  ASSERT_TRUE(RunTool({"unzip", "-q", "-P", "secret", "-d", dir.File("out"), dir.File("a.zip")}));
  // Stored names keep the path without its root.
  std::vector<uint8_t> gotText, gotBinary;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.File("out"))) {
    if (e.path().filename() == "text.txt") gotText = ReadFile(e.path());
    if (e.path().filename() == "bin.dat") gotBinary = ReadFile(e.path());
  }
  EXPECT_EQ(gotText, text);
  EXPECT_EQ(gotBinary, binary);
}

}  // namespace
}  // namespace stashwell
