/*
 * Exercises the foundation helpers on small fixed inputs and compares each result with a literal
 * value. The list tests work through an object that adds one to a counter as it is destroyed, so
 * ownership shows up as a number. Lock tests bring in a second thread, because a lock held by the
 * thread itself would prove nothing. The path and file tests work on real temporary directories
 * and files of a POSIX host and remove them at the end. Each test builds its own data, so they may
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "brenmox/foundation/mrvdelcompat.h"
#include "brenmox/foundation/mrvutils.h"

namespace brenmox {
namespace {

// Counts its destructions so that tests see which operations free.
class Tracked : public TObject {
public:
  // The counter must outlive the object, since the destructor writes through the pointer. Tests
  // therefore declare it before the list that owns such objects.
  explicit Tracked(int* freed) : Freed(freed) {}
  ~Tracked() override { ++*Freed; }

private:
  // Borrowed, not owned; several objects may share one counter.
  int* Freed;
};

// Ten objects are made in all: eight in the loop, one by SetItem and one by the last Add. The
// final count of 10 thus shows that nothing was leaked and nothing was freed twice.
TEST(MrvObjectList, OwningListFreesWhatItLosesButNotWhatItHandsBack) {
  int freed = 0;
  {
    TMrvObjectList list(true);
    for (int i = 0; i < 8; ++i) list.Add(new Tracked(&freed));
    list.Delete(0);
    EXPECT_EQ(freed, 1);
    // The result is the index the object had. The argument is read before the call, so it is the
    // new first entry after the Delete above.
    EXPECT_EQ(list.Remove(list.GetItem(0)), 0);
    EXPECT_EQ(freed, 2);
    TObject* same = list.GetItem(0);
    list.SetItem(0, same);  // replacing by itself frees nothing
    EXPECT_EQ(freed, 2);
    list.SetItem(0, new Tracked(&freed));
    EXPECT_EQ(freed, 3);
    // The list gives up the object without freeing it, so the unique_ptr takes it over. Extracting
    // two of the six entries leaves the four expected below.
    std::unique_ptr<TObject> extracted(list.Extract(list.GetItem(1)));
    std::unique_ptr<TObject> extractedAt(list.ExtractAt(0));
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(list.GetCount(), 4);
    // Shrinking from four to two frees the two entries cut off, which moves the counter from 3 to
    // 5.
    list.SetCount(2);
    EXPECT_EQ(freed, 5);
    list.SetCount(4);  // appends empty entries
    EXPECT_EQ(list.GetItem(3), nullptr);
    // Four entries go but only two hold objects, so the counter rises by two; empty entries are
    // passed over.
    list.Clear();
    EXPECT_EQ(freed, 7);
    list.Add(new Tracked(&freed));
  }
  EXPECT_EQ(freed, 10);  // the list's own destruction and the two extracted
}

TEST(MrvObjectList, NonOwningListFreesNothingAndIndexErrorsChangeNothing) {
  int freed = 0;
  // Both live on the stack, so a list that freed them would corrupt the program and not just
  // miscount.
  Tracked a(&freed), b(&freed);
  {
    TMrvObjectList list(false);
    list.Add(&a);
    list.Insert(0, &b);
    EXPECT_EQ(list.IndexOf(&a), 1);
    list.Exchange(0, 1);
    EXPECT_EQ(list.IndexOf(&a), 0);
    // With two entries, index 2 is already outside for Delete, while Insert still takes 2 as
    // "append" and fails only from 3.
    EXPECT_THROW(list.Delete(2), EListError);
    EXPECT_THROW(list.GetItem(-1), EListError);
    EXPECT_THROW(list.Insert(3, &a), EListError);
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.Remove(&b), 1);
    // The second Remove no longer finds the object and answers -1 without throwing.
    EXPECT_EQ(list.Remove(&b), -1);
  }
  EXPECT_EQ(freed, 0);
}

TEST(MrvSynchronizedObjectList, ReleasesTheLockAlsoWhenAnOperationFails) {
  int freed = 0;  // outlives the list, whose objects count into it
  TMrvSynchronizedObjectList list;
  list.Add(new Tracked(&freed));
  EXPECT_THROW(list.Delete(5), EListError);
  // Another thread can take the lock, so the failure released it.
  bool added = false;
  // Add answers index 1 because the failed Delete left the first object in place. Had the lock
  // stayed held, this thread would wait for good and join would hang.
  std::thread other([&] { added = list.Add(new Tracked(&freed)) == 1; });
  other.join();
  EXPECT_TRUE(added);
  list.Acquire();
  list.Acquire();  // re-entrant
  EXPECT_EQ(list.GetCount(), 2);
  // Two Acquire calls need two Release calls before another thread could get in.
  list.Release();
  list.Release();
  EXPECT_TRUE(list.GetOwnsObjects());
  list.Delete(0);
  EXPECT_EQ(freed, 1);
}

TEST(MrvCriticalSection, TryEnterFailsWhileAnotherThreadHoldsIt) {
  TMrvCriticalSection cs;
  cs.Enter();
  // Starts as true, so that only a TryEnter that ran and failed can make the check below pass.
  bool entered = true;
  std::thread other([&] { entered = cs.TryEnter(); });
  other.join();
  EXPECT_FALSE(entered);
  cs.Leave();
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
}

TEST(MrvOutString, EitherBufferAnswersBothGetters) {
  TMrvOutString ansi;
  char* p = ansi.PassAnsiString(10);
  // Four bytes are copied so that the terminating zero goes along; the text ends there, not at the
  // 10 asked for.
  std::memcpy(p, "abc", 4);
  EXPECT_EQ(ansi.GetAsAnsiString(), "abc");
  EXPECT_EQ(ansi.GetAsWideString(), u"abc");
  EXPECT_EQ(ansi.GetAsBytes(), (std::vector<uint8_t>{'a', 'b', 'c'}));
  TMrvOutString wide;
  char16_t* w = wide.PassWideString(5);
  // No terminator is written after the two characters, so the result relies on the buffer being
  // handed out zeroed.
  w[0] = u'\u20ac';
  w[1] = u'x';
  EXPECT_EQ(wide.GetAsWideString(), u"\u20acx");
  // The euro sign is the single byte 0x80 in Windows code page 1252, while the raw bytes below are
  // UTF-16 with the low byte first.
  EXPECT_EQ(wide.GetAsAnsiString(), "\x80x");
  EXPECT_EQ(wide.GetAsBytes(), (std::vector<uint8_t>{0xAC, 0x20, 'x', 0}));
  TMrvOutString none;
  EXPECT_EQ(none.GetAsAnsiString(), "");
  EXPECT_TRUE(none.GetAsBytes().empty());
}

// A bracket as quote character is closed by its counterpart, and blanks around an item are
// dropped. An empty item between two delimiters counts, but a delimiter at the very end adds none.
TEST(MrvTexts, ExtractPartialStringCases) {
  struct Case {
    std::u16string Text;
    char16_t Quote;
    std::vector<std::u16string> Parts;
  } cases[] = {
      {u"a, 'b,c' ,d", u'\'', {u"a", u"b,c", u"d"}},
      {u"(x,y),z", u'(', {u"x,y", u"z"}},
      {u"[a,b] , c ", u'[', {u"a,b", u"c"}},
      {u" one ,two,", 0, {u"one", u"two"}},
      {u"a,,b", 0, {u"a", u"", u"b"}},
      {u"", 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> parts;
    FillStringsFromDelimitedString(c.Text, u',', c.Quote, parts);
    EXPECT_EQ(parts, c.Parts);
  }
  int32_t pos = 1;
  std::string part;
  EXPECT_TRUE(ExtractPartialStringL("x;y", ';', 0, pos, part));
  EXPECT_EQ(part, "x");
  // The assignment inside the call sets the position back to the start and passes the same
  // variable on. The last argument caps the part at three characters.
  EXPECT_TRUE(ExtractPartialString("abcdef;y", ';', 0, pos = 1, part, 3));
  EXPECT_EQ(part, "abc");
  EXPECT_EQ(ConcatStringsItems({u"a", u"b"}, u',', u'"'), u"\"a\",\"b\"");
  // A zero delimiter or quote is left out, not written as a zero character.
  EXPECT_EQ(ConcatStringsItems({u"a", u"b"}, 0, 0), u"ab");
}

TEST(MrvTexts, SmallHelpers) {
  // Positions count from 1 and 0 means not found; an empty search text or a start below 1 also
  // gives 0.
  EXPECT_EQ(PosEx("b", "abcb", 3), 4);
  EXPECT_EQ(PosEx("", "abc", 1), 0);
  EXPECT_EQ(PosEx("a", "abc", 0), 0);
  const std::string twoLines = "ab\r\ncd";
  EXPECT_EQ(mrvFindPosition(twoLines, 2, 1), 5);
  EXPECT_EQ(mrvFindPosition(twoLines, 2, 3), 7);
  EXPECT_EQ(mrvFindPosition(twoLines, 2, 4), -1);
  EXPECT_EQ(mrvFindPosition(twoLines, 3, 1), -1);
  EXPECT_EQ(mrvFindPosition("a\rb\nc", 3, 1), 5);
  EXPECT_EQ(mrvRightStrL("abcdef", 2), "ef");
  EXPECT_EQ(mrvRightStrW(u"ab", 5), u"ab");
  EXPECT_EQ(FindFirstDiff("abc", "abd"), 3);
  // When one text is the beginning of the other, the difference is the position after the shorter
  // one.
  EXPECT_EQ(FindFirstDiff("ab", "abc"), 3);
  EXPECT_EQ(mrvFindRevChar('a', "banana"), 6);
  EXPECT_EQ(mrvFindRevChar('x', "banana"), 0);
  EXPECT_TRUE(StrEmpty(nullptr));
  EXPECT_TRUE(StrEmpty(""));
  EXPECT_FALSE(StrEmpty("x"));
  EXPECT_EQ(mrvHexStrToInt("ff"), 255);
  EXPECT_EQ(mrvHexStrToInt("1a2b"), 0x1a2b);
  EXPECT_EQ(mrvHexStrToInt("x1"), -1);
  EXPECT_EQ(UpCaseW(u'q'), u'Q');
  EXPECT_EQ(UpCaseW(u'\u00e4'), u'\u00e4');
  EXPECT_EQ(WStrIComp(u"abc", u"abd"), -1);
  EXPECT_EQ(WStrIComp(u"ab", u"abc"), -1);
  EXPECT_EQ(WStrIComp(u"abc", u"abc"), 0);
  EXPECT_EQ(WStrLen(u"abc"), 3u);
  EXPECT_EQ(WStrScan(u"abc", u'z'), nullptr);
  char16_t buffer[8];
  // The result is the length of the source, 6, although only three characters and the terminator
  // are stored.
  EXPECT_EQ(WStrPLCopy(buffer, u"abcdef", 3), 6);
  EXPECT_EQ(WStrPas(buffer), u"abc");
  WStrLCopy(buffer, u"xyz", 2);
  EXPECT_EQ(WStrPas(buffer), u"xy");
  // Each character is cut to its low byte, so 0x0141 becomes 0x41. The literal is split because
  // "b" would otherwise be read as another hex digit.
  EXPECT_EQ(PStrWLCopy(u"\u0141bc", 2), "\x41" "b");
  // Both bounds are inclusive; the loop repeats because a single random draw could hit a valid
  // length by chance.
  for (int i = 0; i < 50; ++i) {
    const std::string s = RandomString(3, 3);
    ASSERT_EQ(s.size(), 3u);
    for (char c : s) ASSERT_TRUE(c >= 'a' && c <= 'z');
    const size_t n = RandomWideString(1, 4).size();
    ASSERT_TRUE(n >= 1 && n <= 4);
  }
}

TEST(MrvTexts, NumbersAsText) {
  struct Case {
    double Value;
    const char* Text;
  } cases[] = {
      {1234.5, "1234.5"}, {2.0, "2"},          {-0.25, "-0.25"},
      {0.0, "0"},         {1e16, "10000000000000000"}, {-1e17, "-100000000000000000"},
      {123456789.123456789, "123456789.1234567"},
  };
  // Large values are written without an exponent, and the last case shows rounding to 16
  // significant digits.
  for (const Case& c : cases) EXPECT_EQ(DoubleToStr(c.Value), c.Text) << c.Value;
  EXPECT_EQ(StrToDouble(" 1.5 "), 1.5);
  EXPECT_EQ(StrToDouble("-2e3"), -2000.0);
  try {
    StrToDouble("1,5x");
    // Reached only when the conversion did not throw.
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.GetMessage(), "1,5x is not a valid floating point number");
  }
}

TEST(MrvTexts, DateTimesBeforeTheEpochCompareByTimeOfDay) {
  // The sign belongs to the day and the fraction counts forward within it: -1.25 is day -1 at
  // 06:00 and -1.75 the same day at 18:00, so -1.25 is the earlier one.
  EXPECT_EQ(mrvCompareDateTime(-1.25, -1.75), -1);
  EXPECT_EQ(mrvCompareDateTime(-1.75, -1.25), 1);
  EXPECT_EQ(mrvCompareDateTime(-1.25, -1.25), 0);
  EXPECT_EQ(mrvCompareDateTime(1.25, 1.75), -1);
  EXPECT_EQ(mrvCompareDateTime(-2.5, -1.25), -1);
  // Local to UTC keeps the day axis linear across the epoch.
  const double shifted = mrvLocalToUtc(mrvLocalToUtc(36526.5));
  // Applying the shift twice must move the value by the same amount each time, whatever the time
  // zone of the host.
  EXPECT_NEAR(std::fabs(36526.5 - mrvLocalToUtc(36526.5)), std::fabs(mrvLocalToUtc(36526.5) - shifted), 1e-9);
}

TEST(MrvPaths, AbsoluteAndRelativeNames) {
  struct Case {
    const char* Base;
    const char* Name;
    const char* Result;
  } cases[] = {
      {"C:\\data\\sub", "..\\x.dat", "C:\\data\\x.dat"},
      {"C:\\data\\sub", "\\x.dat", "\\x.dat"},
      {"C:\\data\\sub\\", ".\\x.dat", "C:\\data\\sub\\x.dat"},
      {"C:\\data", "", "C:\\data\\"},
      {"C:\\data", "D:y.dat", "D:y.dat"},
      {"C:\\a\\b\\c", "..\\..\\z", "C:\\a\\z"},
  };
  // A name with a drive or a leading backslash comes back unchanged; otherwise "." and ".." are
  // resolved against the base, and an empty name yields the base with a closing backslash.
  for (const Case& c : cases) EXPECT_EQ(MakeAbsolutePath(c.Base, c.Name), c.Result) << c.Name;
  EXPECT_TRUE(mrvIsAbsolutePath("C:x"));
  EXPECT_TRUE(mrvIsAbsolutePath("\\x"));
  EXPECT_FALSE(mrvIsAbsolutePath("x\\y"));
  EXPECT_FALSE(IsRootPath(""));
  EXPECT_EQ(GetCleanFileName("C:\\dir\\name.ext"), "name");
  EXPECT_EQ(GetCleanFileName("plain"), "plain");
}

TEST(MrvPaths, ForceDirectoriesCreatesEveryMissingLevel) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("mrvforce_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  // Backslashes and a trailing separator must work on a host whose own separator is "/".
  const std::string deep = root.string() + "\\one\\two\\three\\";
  EXPECT_TRUE(mrvForceDirectories(deep));
  EXPECT_TRUE(std::filesystem::is_directory(root / "one" / "two" / "three"));
  EXPECT_TRUE(mrvDirectoryExists(root.string() + "/one/two"));
  EXPECT_TRUE(mrvForceDirectories(deep));  // existing: success
  EXPECT_FALSE(mrvDirectoryExists(root.string() + "/one/missing"));
  std::filesystem::remove_all(root);
}

TEST(MrvFiles, SizesAndByteRangeLocks) {
  char name[] = "/tmp/mrvlockXXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(mrvSetFileSize(fd, 5000));
  EXPECT_EQ(mrvGetFileSize(fd), 5000);
  EXPECT_TRUE(mrvLockFile(fd, 100, 200));
  const int other = ::open(name, O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // Both descriptors belong to one process, so the lock must be tied to the opened file; classic
  // POSIX record locks would not conflict here.
  EXPECT_FALSE(mrvLockFile(other, 150, 160));  // two handles conflict
  EXPECT_EQ(mrvGetLastError(), 33u);
  // The end of a range is exclusive: 100 to 200 and 200 to 300 touch but do not overlap.
  EXPECT_TRUE(mrvLockFile(other, 200, 300));
  EXPECT_TRUE(mrvUnlockFile(fd, 100, 200));
  EXPECT_TRUE(mrvLockFile(other, 150, 160));
  EXPECT_FALSE(mrvLockFile(fd, 10, 10));  // empty range
  ::close(other);
  ::close(fd);
  ::unlink(name);
  EXPECT_THROW(mrvGetFileSize(-1), platform::Exception);
  mrvSetLastError(5);
  EXPECT_EQ(mrvGetLastError(), 5u);
}

TEST(MrvSystem, SmallServices) {
  EXPECT_EQ(EmptyGuid(), TGUID{});
  EXPECT_FALSE(mrvGetComputerName().empty());
  EXPECT_THROW(mrvPrecondition(false, "broken"), EMrvPreconditionFailed);
  mrvPrecondition(true, "fine");
  int freed = 0;
  Tracked* t = new Tracked(&freed);
  // Takes the pointer by reference, as it must also set it to null.
  mrvFreeAndNil(t);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(freed, 1);
}

}  // namespace
}  // namespace brenmox
