// String table, error classes and the shared utilities of the ZIP layers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "stashwell/swexcept.h"
#include "stashwell/swplatform.h"
#include "stashwell/swsrmgr.h"
#include "stashwell/swutils.h"

namespace stashwell {
namespace {

// The text itself holds the printf-style field that the argument fills. In %3.3d the precision
// pads with zeros, so 2 comes out as 002.
TEST(SwStringTable, FormatsDiskNumberIntoPrompt) {
  EXPECT_EQ(SwFormat(SwText(14), {int64_t(3)}), "Insert disk number 3 of the spanned disk set");
  EXPECT_EQ(SwFormat("PKBACK# %3.3d", {int64_t(2)}), "PKBACK# 002");
}

// Of the 10 bytes, 9 take characters of text 12 and the last takes the terminator, so a longer
// text is cut, not refused.
TEST(SwStringTable, CopyTextAlwaysLeavesRoomForTerminator) {
  char buf[10];
  SwZipStrings().CopyText(12, buf, sizeof buf);
  EXPECT_STREQ(buf, "Insert th");
}

TEST(SwStringTable, MissingIdGivesEmptyText) {
  EXPECT_EQ(SwZipStrings().TextOf(99), "");
  // The buffer starts full of x, so an empty result shows that CopyText wrote a terminator even
  // though the id has no text.
  char buf[8] = "xxxxxxx";
  SwZipStrings().CopyText(99, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
}

TEST(SwStringTable, HoldsEveryTextOfBothTables) {
  std::vector<uint8_t> bytes = *FindStringTable("SW_STRINGS_ENGLISH");
  ASSERT_GE(bytes.size(), 8u);
  // The count follows the four magic bytes, low byte first; this reads its lower 16 bits.
  EXPECT_EQ(bytes[4] | bytes[5] << 8, 87);
  EXPECT_EQ(FindStringTable("SWSRMGR_STRINGS")->at(4), 5);
  EXPECT_EQ(SwText(206), "VMS: request to write too many bytes [%d]");
}

TEST(SwStringTable, RejectsDamagedTables) {
  std::vector<uint8_t> good = BuildStringTable({{1, u"abc"}, {2, u"de"}});
  // Each case breaks one rule. The third has the right magic, but its count reads as 0x7FFFFFFF
  // with no data behind it: still positive as a signed number, so only a comparison with the size
  // of the data can reject it.
  struct Case { const char* what; std::vector<uint8_t> bytes; } cases[] = {
      {"empty", {}},
      {"wrong magic", {'S', 'T', 'R', '1', 0, 0, 0, 0}},
      {"count beyond data", {'S', 'T', 'R', '0', 0xFF, 0xFF, 0xFF, 0x7F}},
      {"truncated texts", std::vector<uint8_t>(good.begin(), good.end() - 3)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      TSwStringResource r(c.bytes);
      // FAIL returns from the test at once, so the cases after an accepted table are not run.
      FAIL() << "accepted";
    } catch (const EStringResourceError& e) {
      EXPECT_STREQ(e.what(), "Invalid string resource");
    }
  }
  EXPECT_THROW(TSwStringResource("NO_SUCH_TABLE"), EStringResourceError);
  // The uncut table must load, which ties the rejection above to the three missing bytes.
  TSwStringResource ok(good);
  EXPECT_EQ(ok.TextOf(2), "de");
}

TEST(SwErrors, CarryCodeAndText) {
  ESwUserAbort abort;
  EXPECT_EQ(abort.ErrorCode, 9);
  EXPECT_STREQ(abort.what(), "Process aborted by user");
  ESwVMSReadFail read(4096, "/tmp/VMS1");
  EXPECT_EQ(read.ErrorCode, 204);
  EXPECT_STREQ(read.what(), "VMS: Failed to read 4096 bytes from swap file /tmp/VMS1");
}

TEST(SwErrors, ClassifiesEveryKindOfError) {
  // An error with a code of its own hands it on, 23 or 112 here; the other kinds report 0.
  struct Case { std::exception_ptr e; TSwErrorClass cls; int32_t code; } cases[] = {
      {std::make_exception_ptr(ESwZipBadCRC()), ecSwException, 23},
      {std::make_exception_ptr(EInOutError("io", 112)), ecInOutError, 112},
      {std::make_exception_ptr(EFilerError("filer")), ecFilerError, 0},
      {std::make_exception_ptr(EFCreateError("create")), ecFileCreateError, 0},
      {std::make_exception_ptr(EFOpenError("open")), ecFileOpenError, 0},
      {std::make_exception_ptr(std::runtime_error("x")), ecOther, 0},
  };
  for (auto& c : cases) {
    auto [cls, code] = ClassifyError(c.e);
    EXPECT_EQ(cls, c.cls);
    EXPECT_EQ(code, c.code);
  }
}

// Paths and names travel as Windows-1252 text; a character it lacks used to
// become '?', so a CJK path named another file, or none. Every text comes
// back whole, and one the code page spells keeps its old bytes.
TEST(SwCodePage, TextBeyondTheCodePageSurvivesTheRoundTrip) {
  // A character outside the code page becomes byte 0x81 and six upper-case hex digits, so U+65E5
  // gives 0065E5 after the escape. U+0081 must be escaped as well, or the digits following it in
  // the last case would read back as U+65E5. The literals are split because a \x escape would
  // swallow the hex digits after it.
  struct Case {
    const char* utf8;
    const char* ansi;  // the bytes expected, or nullptr when only the round trip counts
  } cases[] = {
      {"plain\\path.txt", "plain\\path.txt"},
      {"B\xc3\xbcro \xe2\x82\xac.txt", "B\xfcro \x80.txt"},
      {"\xe6\x97\xa5\xe6\x9c\xac\\x.zip", "\x81" "0065E5" "\x81" "00672C\\x.zip"},
      {"\xf0\x9f\x98\x80 \xce\xb1 \xd0\xb4", nullptr},
      {"\xc2\x81" "0065E5", "\x81" "000081" "0065E5"},  // the escape byte itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    const std::string ansi = swplatform::Utf8ToAnsi(c.utf8);
    if (c.ansi) {
      EXPECT_EQ(ansi, c.ansi);
    }
    EXPECT_EQ(swplatform::AnsiToUtf8(ansi), c.utf8);
    EXPECT_EQ(swplatform::WideToAnsi(swplatform::AnsiToWide(ansi)), ansi);
    // Spellable means that no escape was needed; the case without expected bytes counts as not
    // spellable.
    EXPECT_EQ(swplatform::AnsiCanSpell(c.utf8), c.ansi && std::string(c.ansi).find('\x81') == std::string::npos);
  }
  // Bytes that only look like an escape read as the code page's own.
  for (const char* odd : {"\x81", "\x81" "12", "\x81" "00GG00x", "\x81" "00D800"})
    EXPECT_EQ(swplatform::AnsiToUtf8(odd), "\xc2\x81" + std::string(odd + 1)) << odd;
}

// A total of 0 gives 0 instead of a division by zero, and 12 of 10 is capped at 100.
TEST(SwUtils, PercentScalesLargeNumbers) {
  EXPECT_EQ(PercentOf(5, 0), 0);
  EXPECT_EQ(PercentOf(12, 10), 100);
  EXPECT_EQ(PercentOf(20000000, 40000000), 50);
  EXPECT_EQ(PercentOf(1, 3), 33);
}

TEST(SwUtils, WildcardMatchesLikeTheSystem) {
  // *.* accepts a name without a dot, but *.? does not. Case is ignored, a star may match nothing,
  // and a directory in the pattern must match too. An empty name fails even against *.
  struct Case { const char* name; const char* pattern; bool match; } cases[] = {
      {"README", "*.*", true},       {"README", "*.?", false},     {"a.txt", "*.TXT", true},
      {"sub\\a.txt", "*.*", true},   {"sub\\a.txt", "sub\\*.txt", true},
      {"other\\a.txt", "sub\\*.txt", false}, {"abc", "a?c", true}, {"abc", "a*", true},
      {"", "*", false}, {"ab", "a*b*", true}, {"data.bin", "*.b?n", true},
  };
  for (auto& c : cases) EXPECT_EQ(MatchesWildcard(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

TEST(SwUtils, SplitsPathsInTheSystemsForm) {
  // A network share counts as the drive. The directory keeps its trailing backslash but loses the
  // leading one, so joining the three parts does not restore a rooted path.
  struct Case { const char* path; const char* drive; const char* dir; const char* name; } cases[] = {
      {"C:\\dir\\sub\\f.txt", "C:", "dir\\sub\\", "f.txt"},
      {"\\\\server\\share\\dir\\f.txt", "\\\\server\\share", "dir\\", "f.txt"},
      {"dir/f.txt", "", "dir\\", "f.txt"},
      {"f.txt", "", "", "f.txt"},
  };
  for (auto& c : cases) {
    std::string d, dir, n;
    SplitPathName(c.path, d, dir, n);
    EXPECT_EQ(d, c.drive) << c.path;
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(n, c.name) << c.path;
  }
  EXPECT_EQ(PathKindOf("a.txt"), 0);
  EXPECT_EQ(PathKindOf("sub\\a.txt"), 1);
  EXPECT_EQ(PathKindOf("sub/a.txt"), 1);
  EXPECT_EQ(PathKindOf("C:\\a.txt"), 2);
  // Only the leading parent steps go; the one after x stays.
  std::string p = "..\\..\\x\\..\\y";
  StripLeadingDots(p);
  EXPECT_EQ(p, "x\\..\\y");
}

TEST(SwUtils, Crc32MatchesStandardCheckValue) {
  // The caller supplies the all-ones start value and inverts the result; UpdateCrc32 does neither.
  uint32_t crc = 0xFFFFFFFF;
  UpdateCrc32(crc, "123456789", 9);
  EXPECT_EQ(~crc, 0xCBF43926u);
  EXPECT_EQ(ReverseBits(0b0011, 4), 0b1100u);
  uint32_t v = 0xABCD0001;
  // Only the low 16 bits are mirrored, 0x0001 to 0x8000; the upper half ABCD stays.
  Reverse16(v);
  EXPECT_EQ(v, 0xABCD8000u);
}

TEST(SwUtils, FindsFilesOfSubdirectoriesAfterTheirParent) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's directory.
  fs::path root = fs::temp_directory_path() / ("swfind" + std::to_string(getpid()));
  fs::create_directories(root / "sub" / "deeper");
  for (auto p : {"a.txt", "b.dat", "sub/c.txt", "sub/deeper/d.txt"}) std::ofstream(root / p) << "x";
  fs::path old = fs::current_path();
  fs::current_path(root);
  std::vector<std::string> list;
  FindMatchingFiles("*.txt", faAnyFile & ~faDirectory, list, true);
  // Leave the directory before deleting it, and do both before the check, so a mismatch leaves
  // nothing behind.
  fs::current_path(old);
  fs::remove_all(root);
  EXPECT_EQ(list, (std::vector<std::string>{"a.txt", "sub\\c.txt", "sub\\deeper\\d.txt"}));
}

}  // namespace
}  // namespace stashwell
