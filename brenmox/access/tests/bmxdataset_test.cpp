// The data set component on real tables: a randomized run against a plain
// model of the rows over every column type, with rings smaller and larger
// than the table; time rounding; the engine's notices of records deleted
// under the buffers, also by another process; and a process killed while
// it edits.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxdataset.h"
#include "brenmox/access/tests/bmxcomptestutil.h"
#include "platform/db/datalinks.h"
#include "platform/db/dbconvert.h"
#include "platform/db/guid.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

// Every column type but links and relations (which need a second table),
// each nullable.
std::vector<::TBmxFieldSpec> EveryType() {
  std::vector<::TBmxFieldSpec> f = {
      Field("Name", bctString, 20),     Field("Small", bctSmallInt),   Field("Real", bctFloat, 2),
      Field("Tiny", bctByte),           Field("Flag", bctBoolean),     Field("Day", bctDate),
      Field("Note", bctMemo),           Field("Colour", bctEnumeration, 0, "red,green,blue"),
      Field("Id", bctAutoInc, 1),       Field("At", bctTime, 3),       Field("Qty", bctInteger),
      Field("Stamp", bctDateTime),      Field("Wide", bctWideString, 20), Field("WideNote", bctWideMemo),
      Field("Big", bctLargeInt),        Field("Uid", bctGuid),         Field("Picture", bctBlob)};
  // The auto-increment column is left out because Fill does not write it. The number it gets on
  // Post is read back and kept as Row::Id.
  for (auto& spec : f)
    if (spec.DataType != bctAutoInc) spec.Options |= 0x20;
  return f;
}

// One row as the model keeps it: null or a value per column.
struct Row {
  // Not optional like the rest: it is read from the data set after Post, and an edit carries it
  // over unchanged.
  int32_t Id = 0;
  std::optional<std::string> Name;
  std::optional<int32_t> Small, Tiny, Qty;
  std::optional<double> Real;
  std::optional<bool> Flag;
  std::optional<int32_t> Day;         // native days
  std::optional<std::string> Note;
  std::optional<std::string> Colour;
  // Holds the rounded time that is expected back. The unrounded one that gets written is in
  // ModelHarness::RawAt.
  std::optional<int32_t> At;          // milliseconds, as stored (whole seconds)
  std::optional<int64_t> Stamp;       // native milliseconds
  std::optional<std::u16string> Wide;
  std::optional<std::u16string> WideNote;
  std::optional<int64_t> Big;
  std::optional<std::string> Uid;
  // Raw bytes, zeros included. The string serves only as a container with value comparison.
  std::optional<std::string> Picture;
};

// Carries out one random operation at a time on the data set and, by plain vector code, on M, Cur,
// Bof and Eof. Step does both halves and Check compares them, so a change in how the data set
// positions itself must be mirrored in Step, Settle or MoveBy.
class ModelHarness {
public:
  ModelHarness(const std::string& Path, int32_t BufferCount, int32_t Rows, uint32_t Seed)
      : Rng(Seed), DS(nullptr), Source(nullptr) {
    DS.SetName("Model");
    DS.SetDatabaseName(Path);
    DS.TableName = "Every";
    Source.SetDataSet(&DS);
    // The buffer count is set before the link is attached and the data set opened, so the ring has
    // its test size from the first record on.
    Link.SetBufferCount(BufferCount);
    Link.SetDataSource(&Source);
    DS.Open();
    for (int32_t i = 0; i < Rows; ++i) {
      DS.Append();
      Row r = RandomRow();
      Fill(r);
      DS.Post();
      // Reading the number here relies on the data set standing on the new record after Post.
      r.Id = DS.FieldByName("Id")->AsInteger();
      M.push_back(r);
    }
    // Loading leaves the cursor on the last appended row, so both sides are put at the start. With
    // no rows, Bof and Eof are both true.
    DS.First();
    Cur = 0;
    Bof = true;
    Eof = M.empty();
  }

  // Gives null one time in six. The caller has already drawn the value, so a null does not skip
  // the draws that made it.
  template <class T>
  std::optional<T> Maybe(T Value) {
    if (std::uniform_int_distribution<int>(0, 5)(Rng) == 0) return std::nullopt;
    return Value;
  }
  int32_t Int(int32_t Lo, int32_t Hi) { return std::uniform_int_distribution<int32_t>(Lo, Hi)(Rng); }

  // Draws from Rng, so a seed repeats the same operations and values, except Uid, which comes from
  // CreateGUID and differs from run to run. Also sets RawAt, which belongs to the row made last.
  Row RandomRow() {
    Row r;
    const int32_t n = Int(0, 99999);
    // Every third number adds a quote character to the text. The longest result, such as n99999'q,
    // has 8 characters and fits the column's 20.
    r.Name = Maybe("n" + std::to_string(n) + (n % 3 == 0 ? "'q" : ""));
    r.Small = Maybe(Int(-32768, 32767));
    r.Tiny = Maybe(Int(0, 255));
    r.Qty = Maybe(Int(-2000000000, 2000000000));
    // Quarters have at most two decimals and are exact in binary, so CheckRow can compare them for
    // equality without a tolerance.
    r.Real = Maybe(Int(-100000, 100000) / 4.0);
    r.Flag = Maybe(Int(0, 1) == 1);
    r.Day = Maybe(platform::DateDelta + Int(-40000, 40000));
    // Lengths start at 1, so an empty memo is not tried and cannot be mistaken for a null one.
    // WideNote and Picture do the same.
    r.Note = Maybe(std::string(static_cast<size_t>(Int(1, 300)), static_cast<char>('a' + n % 26)));
    static const char* const colours[] = {"red", "green", "blue"};
    r.Colour = Maybe(std::string(colours[n % 3]));
    // Precision 3 keeps whole seconds, rounded half up.
    const int32_t ms = Int(0, platform::MSecsPerDay - 1);
    // The remainder wraps a time that rounds up to midnight: 86399600 ms plus 500 is 86400100, cut
    // to 86400000, which becomes 0.
    r.At = Maybe(static_cast<int32_t>((static_cast<int64_t>(ms) + 500) / 1000 * 1000 % platform::MSecsPerDay));
    // Kept unrounded so that Fill hands the data set the raw time. Writing the rounded one would
    // leave the data set's own rounding untested.
    RawAt = ms;
    // Day number times milliseconds per day, plus a time of day. The cast comes before the
    // multiplication because the product is far beyond 32 bits.
    r.Stamp = Maybe(static_cast<int64_t>(platform::DateDelta + Int(-30000, 30000)) * platform::MSecsPerDay +
                    Int(0, platform::MSecsPerDay - 1));
    r.Wide = Maybe(std::u16string(u"w\u00e9") + platform::AnsiToWide(std::to_string(n)));
    // Greek small letters from U+03B1 on, twenty of them, so the text has no ASCII form.
    r.WideNote = Maybe(std::u16string(static_cast<size_t>(Int(1, 50)), static_cast<char16_t>(0x3b1 + n % 20)));
    // Reaches past 32 bits and below zero: n = 99999 gives 99999000699988, and n = 0 gives -5.
    r.Big = Maybe(static_cast<int64_t>(n) * 1000000007LL - 5);
    r.Uid = Maybe(platform::GUIDToString(platform::CreateGUID()));
    std::string picture(static_cast<size_t>(Int(1, 40)), '\0');
    for (char& c : picture) c = static_cast<char>(Int(0, 255));
    r.Picture = Maybe(picture);
    return r;
  }

  // Writes the row into the record being edited, so Append, Insert or Edit must come first. It
  // must also follow the RandomRow call that made r, with no other in between, because the At
  // column is written from RawAt and not from r.
  void Fill(const Row& r) {
    auto set = [&](const char* name, bool has, const std::function<void(platform::TField*)>& put) {
      platform::TField* f = DS.FieldByName(name);
      // Clearing matters when an existing record is edited: a column that was merely skipped would
      // keep its old value where the model expects null.
      if (has) put(f);
      else f->Clear();
    };
    set("Name", r.Name.has_value(), [&](platform::TField* f) { f->SetAsString(*r.Name); });
    set("Small", r.Small.has_value(), [&](platform::TField* f) { f->SetAsInteger(*r.Small); });
    set("Tiny", r.Tiny.has_value(), [&](platform::TField* f) { f->SetAsInteger(*r.Tiny); });
    set("Qty", r.Qty.has_value(), [&](platform::TField* f) { f->SetAsInteger(*r.Qty); });
    set("Real", r.Real.has_value(), [&](platform::TField* f) { f->SetAsFloat(*r.Real); });
    set("Flag", r.Flag.has_value(), [&](platform::TField* f) { f->SetAsBoolean(*r.Flag); });
    set("Day", r.Day.has_value(),
        [&](platform::TField* f) { f->SetAsDateTime(platform::NativeDateToDateTime(*r.Day)); });
    set("Note", r.Note.has_value(), [&](platform::TField* f) { f->SetAsString(*r.Note); });
    set("Colour", r.Colour.has_value(), [&](platform::TField* f) { f->SetAsString(*r.Colour); });
    set("At", r.At.has_value(), [&](platform::TField* f) { f->SetAsDateTime(platform::NativeTimeToDateTime(RawAt)); });
    set("Stamp", r.Stamp.has_value(), [&](platform::TField* f) {
      // The count is around 6e13, well below 2^53, so turning it into a double loses nothing.
      f->SetAsDateTime(platform::NativeDateTimeToDateTime(static_cast<double>(*r.Stamp)));
    });
    set("Wide", r.Wide.has_value(), [&](platform::TField* f) { f->SetAsWideString(*r.Wide); });
    set("WideNote", r.WideNote.has_value(), [&](platform::TField* f) { f->SetAsWideString(*r.WideNote); });
    set("Big", r.Big.has_value(), [&](platform::TField* f) { f->SetAsLargeInt(*r.Big); });
    set("Uid", r.Uid.has_value(), [&](platform::TField* f) { f->SetAsString(*r.Uid); });
    set("Picture", r.Picture.has_value(), [&](platform::TField* f) {
      f->SetAsBytes(std::vector<uint8_t>(r.Picture->begin(), r.Picture->end()));
    });
  }

  // Compares the current record with r, column by column: first null or not, then the value. A
  // fatal assertion returns just from the function or lambda it stands in, so a failed null check
  // does not stop CheckRow; the test loop stops on HasFatalFailure.
  void CheckRow(const Row& r) {
    auto null = [&](const char* name, bool has) {
      ASSERT_EQ(!DS.FieldByName(name)->IsNull(), has) << name;
    };
    null("Name", r.Name.has_value());
    if (r.Name) {
      ASSERT_EQ(DS.FieldByName("Name")->AsString(), *r.Name);
    }
    null("Small", r.Small.has_value());
    if (r.Small) {
      ASSERT_EQ(DS.FieldByName("Small")->AsInteger(), *r.Small);
    }
    null("Tiny", r.Tiny.has_value());
    if (r.Tiny) {
      ASSERT_EQ(DS.FieldByName("Tiny")->AsInteger(), *r.Tiny);
    }
    null("Qty", r.Qty.has_value());
    if (r.Qty) {
      ASSERT_EQ(DS.FieldByName("Qty")->AsInteger(), *r.Qty);
    }
    null("Real", r.Real.has_value());
    if (r.Real) {
      ASSERT_EQ(DS.FieldByName("Real")->AsFloat(), *r.Real);
    }
    null("Flag", r.Flag.has_value());
    if (r.Flag) {
      ASSERT_EQ(DS.FieldByName("Flag")->AsBoolean(), *r.Flag);
    }
    null("Day", r.Day.has_value());
    if (r.Day) {
      ASSERT_EQ(platform::DateTimeToNativeDate(DS.FieldByName("Day")->AsDateTime()), *r.Day);
    }
    null("Note", r.Note.has_value());
    if (r.Note) {
      ASSERT_EQ(DS.FieldByName("Note")->AsString(), *r.Note);
    }
    null("Colour", r.Colour.has_value());
    if (r.Colour) {
      ASSERT_EQ(DS.FieldByName("Colour")->AsString(), *r.Colour);
    }
    null("At", r.At.has_value());
    if (r.At) {
      ASSERT_EQ(platform::DateTimeToNativeTime(DS.FieldByName("At")->AsDateTime()), *r.At);
    }
    null("Stamp", r.Stamp.has_value());
    if (r.Stamp) {
      // The conversion back gives a floating-point count of milliseconds, so it is rounded to a
      // whole number before the exact comparison.
      ASSERT_EQ(std::llround(platform::DateTimeToNativeDateTime(DS.FieldByName("Stamp")->AsDateTime())), *r.Stamp);
    }
    null("Wide", r.Wide.has_value());
    if (r.Wide) {
      ASSERT_EQ(DS.FieldByName("Wide")->AsWideString(), *r.Wide);
    }
    null("WideNote", r.WideNote.has_value());
    if (r.WideNote) {
      ASSERT_EQ(DS.FieldByName("WideNote")->AsWideString(), *r.WideNote);
    }
    null("Big", r.Big.has_value());
    if (r.Big) {
      ASSERT_EQ(DS.FieldByName("Big")->AsLargeInt(), *r.Big);
    }
    null("Uid", r.Uid.has_value());
    if (r.Uid) {
      ASSERT_EQ(DS.FieldByName("Uid")->AsString(), *r.Uid);
    }
    null("Picture", r.Picture.has_value());
    if (r.Picture) {
      std::vector<uint8_t> bytes = DS.FieldByName("Picture")->AsBytes();
      ASSERT_EQ(std::string(bytes.begin(), bytes.end()), *r.Picture);
    }
    ASSERT_EQ(DS.FieldByName("Id")->AsInteger(), r.Id);
  }

  // Compares count, flags, position and current row after a step. The step's name goes into the
  // trace, so a failure tells which operation led to it.
  void Check(const std::string& Step) {
    SCOPED_TRACE(Step);
    ASSERT_EQ(DS.RecordCount(), static_cast<int32_t>(M.size()));
    ASSERT_EQ(DS.Bof(), Bof);
    ASSERT_EQ(DS.Eof(), Eof);
    if (M.empty()) {
      // With no rows there is no current record: both record numbers are -1 and the fields read as
      // null. Returning here also keeps Cur from indexing an empty M.
      ASSERT_EQ(DS.RecNo(), -1);
      ASSERT_EQ(DS.GetRecordNo(), -1);
      for (int32_t i = 0; i < DS.FieldCount(); ++i) ASSERT_TRUE(DS.Fields()[i]->IsNull()) << i;
      return;
    }
    // The data set counts records from 1, the model from 0.
    ASSERT_EQ(DS.RecNo(), Cur + 1);
    ASSERT_EQ(DS.GetRecordNo(), Cur + 1);
    CheckRow(M[static_cast<size_t>(Cur)]);
  }

  // The model's state after an operation that ends on a definite record: Cur within range and both
  // flags off, even on the first or last row. An empty table has both flags on and Cur at 0.
  void Settle() {
    if (M.empty()) {
      Cur = 0;
      Bof = Eof = true;
    } else {
      Cur = std::clamp(Cur, 0, static_cast<int32_t>(M.size()) - 1);
      Bof = Eof = false;
    }
  }
  // Steps one row at a time. The end flag goes up on the attempt to step past the last row, not on
  // reaching it: with 5 rows and Cur 3, moving by 5 goes to 4, then sets Eof and stays at 4.
  void MoveBy(int32_t d) {
    const int32_t n = static_cast<int32_t>(M.size());
    // Already past the end in the direction asked, or no distance: nothing changes, the flags
    // included. An empty table has both flags on and so returns here too.
    if ((d > 0 && Eof) || (d < 0 && Bof) || d == 0) return;
    Bof = Eof = false;
    for (; d > 0; --d) {
      if (Cur + 1 >= n) {
        Eof = true;
        break;
      }
      ++Cur;
    }
    // Runs for negative distances only. After an upward move d is 0, or still positive if Eof
    // stopped it.
    for (; d < 0; ++d) {
      if (Cur - 1 < 0) {
        Bof = true;
        break;
      }
      --Cur;
    }
  }

  // Draws an operation and applies it to both sides, returning its name for the trace. Both
  // numbers are drawn even when k goes unused. Inserting and deleting each hold two of the
  // fourteen cases, so neither outweighs the other.
  std::string Step() {
    const int op = Int(0, 13);
    const int32_t k = Int(-5, 5);
    switch (op) {
      case 0: DS.Next(); MoveBy(1); return "Next";
      case 1: DS.Prior(); MoveBy(-1); return "Prior";
      case 2: DS.MoveBy(k); MoveBy(k); return "MoveBy " + std::to_string(k);
      case 3:
        DS.First();
        Cur = 0;
        Bof = true;
        Eof = M.empty();
        return "First";
      case 4:
        DS.Last();
        // This is -1 on an empty table. M is not indexed while it is empty, and the next insert
        // sets Cur anew.
        Cur = static_cast<int32_t>(M.size()) - 1;
        Eof = true;
        Bof = M.empty();
        return "Last";
      case 5:
      case 6: {
        // The engine appends every new record; the data set then shows it.
        const bool append = op == 6;
        if (append) DS.Append(); else DS.Insert();
        Row r = RandomRow();
        Fill(r);
        DS.Post();
        r.Id = DS.FieldByName("Id")->AsInteger();
        M.push_back(r);
        Cur = static_cast<int32_t>(M.size()) - 1;
        // Turns off the flags that an earlier First, Last or move may have left on.
        Settle();
        return append ? "Append+Post" : "Insert+Post";
      }
      case 7: {
        if (M.empty()) return "skip";
        DS.Edit();
        Row r = RandomRow();
        // The record keeps its number through an edit; CheckRow confirms it.
        r.Id = M[static_cast<size_t>(Cur)].Id;
        Fill(r);
        DS.Post();
        M[static_cast<size_t>(Cur)] = r;
        Settle();
        return "Edit+Post";
      }
      case 8: {
        // A cancelled new record leaves the data set on the last record.
        if (k > 0) DS.Append(); else DS.Insert();
        Fill(RandomRow());
        DS.Cancel();
        Cur = static_cast<int32_t>(M.size()) - 1;
        // On an empty table Cur has just become -1; Settle brings it back to 0 and sets both
        // flags.
        Settle();
        return "Insert+Cancel";
      }
      case 9: {
        if (M.empty()) return "skip";
        DS.Edit();
        // The random values go nowhere in the model, so the next Check fails if any of them
        // outlives the cancel.
        Fill(RandomRow());
        DS.Cancel();
        Settle();
        return "Edit+Cancel";
      }
      case 10:
      case 11: {
        if (M.empty()) {
          // The refused delete must leave the state as it was; the model is not touched.
          EXPECT_THROW(DS.Delete(), platform::EDatabaseError);
          return "Delete on empty";
        }
        DS.Delete();
        // The last record takes the deleted one's place; the data set shows
        // the record after the deleted one (the one before, for the last).
        const int32_t n = static_cast<int32_t>(M.size());
        // Rows A B C D, n = 4. Deleting B moves D into its place, A D C, and Cur goes on to C.
        // Deleting C gives A B D, and Cur stays at 2, now D. Deleting D shows C. Deleting a sole
        // row takes Cur to -1, which Settle mends.
        if (Cur == n - 1) {
          M.pop_back();
          --Cur;
        } else {
          M[static_cast<size_t>(Cur)] = M.back();
          M.pop_back();
          if (Cur + 1 < n - 1) ++Cur;
        }
        Settle();
        return "Delete";
      }
      case 12: {
        if (M.empty()) return "skip";
        const int32_t to = Int(1, static_cast<int32_t>(M.size()));
        DS.SetRecNo(to);
        const platform::TBookmark mark = DS.GetBookmark();
        // Moves the data set alone, possibly past an end. Going back to the bookmark must undo
        // both the position and the end flag, so the model just goes to the chosen record.
        DS.MoveBy(k);
        DS.GotoBookmark(mark);
        Cur = to - 1;
        Settle();
        return "RecNo+Bookmark " + std::to_string(to);
      }
      default:
        DS.Refresh();
        // A refresh keeps the current record but clears the flags, even right after First or Last.
        Settle();
        return "Refresh";
    }
  }

  // Members are destroyed in reverse order: the link goes before the source, and the source before
  // the data set they refer to.
  std::mt19937 Rng;
  TTestTable DS;
  platform::TDataSource Source;
  platform::TDataLink Link;
  std::vector<Row> M;
  int32_t Cur = 0;
  bool Bof = true, Eof = true;
  // The unrounded time of the row RandomRow made last, in milliseconds; read by Fill.
  int32_t RawAt = 0;
};

// The variable replaces the default of 120 steps for longer or shorter runs. Text that is not a
// number reads as 0 and is raised to 1.
int32_t ModelRounds() {
  const char* soak = std::getenv("TESS_BMX_MODEL_ROUNDS");
  return soak != nullptr ? std::max(1, std::atoi(soak)) : 120;
}

TEST(DataSetModel, RandomOperationsOnEveryColumnTypeMatchTheModel) {
  platform::testing::ScratchDir dir;
  int32_t dbNo = 0;
  // Six runs: three ring sizes, each on a table that starts empty and on one with 5 rows. Each has
  // its own database and its own fixed seed, from 131 (ring 1, no rows) to 2101 (ring 16, 5 rows).
  for (int32_t bufferCount : {1, 3, 16}) {
    for (int32_t rows : {0, 5}) {
      SCOPED_TRACE("ring " + std::to_string(bufferCount) + ", rows " + std::to_string(rows));
      const std::string path = dir / ("db" + std::to_string(dbNo++));
      MakeDatabase(path, {{"Every", EveryType()}});
      ModelHarness h(path, bufferCount, rows, static_cast<uint32_t>(bufferCount * 131 + rows));
      h.Check("open");
      std::vector<std::string> steps;
      // Check's assertions return from Check alone, so the loop has to ask for a fatal failure
      // itself. Otherwise it would go on with a model that no longer matches.
      for (int32_t i = 0; i < ModelRounds() && !::testing::Test::HasFatalFailure(); ++i) {
        steps.push_back(h.Step());
        h.Check(steps.back());
      }
      if (::testing::Test::HasFatalFailure()) {
        std::string trail;
        // The last twelve steps at most; the subtraction is guarded because the sizes are
        // unsigned.
        for (size_t s = steps.size() > 12 ? steps.size() - 12 : 0; s < steps.size(); ++s) trail += steps[s] + "; ";
        FAIL() << "after " << trail;
      }
    }
  }
}

// --- Time precision ------------------------------------------------------------------------------

TEST(DataSetTimes, TimesAreRoundedHalfUpToTheColumnsPrecision) {
  // The precisions keep whole hours (1), minutes (2), seconds (3) and milliseconds (4). The cases
  // sit on both sides of the half, and some round up past midnight to 00:00:00.
  struct Case {
    const char* Written;
    int32_t Precision;
    const char* Stored;
  } const cases[] = {
      {"10:15:30.600", 3, "10:15:31.000"}, {"10:15:30.499", 3, "10:15:30.000"}, {"23:59:45.000", 2, "00:00:00.000"},
      {"10:15:29.999", 2, "10:15:00.000"}, {"10:15:30.000", 2, "10:16:00.000"}, {"10:15:30.123", 4, "10:15:30.123"},
      {"10:29:59.999", 1, "10:00:00.000"}, {"10:30:00.000", 1, "11:00:00.000"}, {"23:30:00.000", 1, "00:00:00.000"},
  };
  for (const Case& c : cases) {
    const int32_t ms = platform::DateTimeToNativeTime(platform::StrToTime(c.Written));
    // Ticks come ten thousand to the millisecond, hence the division below before the time is
    // formatted.
    const int64_t ticks = BmxTimeTicksForPrecision(ms, c.Precision);
    EXPECT_EQ(platform::FormatDateTime("hh:nn:ss.zzz", platform::NativeTimeToDateTime(static_cast<int32_t>(ticks / 10000))),
              c.Stored)
        << c.Written << " precision " << c.Precision;
  }
  for (int32_t bad : {0, 5, -1})
    EXPECT_THROW(BmxTimeTicksForPrecision(1000, bad), platform::EDatabaseError) << bad;

  // Through the data set into columns of each precision the engine keeps.
  platform::testing::ScratchDir dir;
  const std::string path = dir / "times";
  MakeDatabase(path, {{"Times",
                       {Field("P1", bctTime, 1), Field("P2", bctTime, 2), Field("P3", bctTime, 3),
                        Field("P4", bctTime, 4)}}});
  TTestTable ds(nullptr);
  ds.SetDatabaseName(path);
  ds.TableName = "Times";
  ds.Open();
  ds.Append();
  const platform::TDateTime at = platform::StrToTime("10:15:30.600");
  for (const char* name : {"P1", "P2", "P3", "P4"}) ds.FieldByName(name)->SetAsDateTime(at);
  ds.Post();
  // Closed and reopened so that the values are read from the table again and not from the buffers
  // they were written to.
  ds.Close();
  ds.Open();
  // 10:15:30.600 by column: 15 minutes round down to 10:00, 30.6 seconds round up to 10:16, 600 ms
  // round up to second 31, and the last column keeps it whole.
  const char* expected[] = {"10:00:00.000", "10:16:00.000", "10:15:31.000", "10:15:30.600"};
  const char* names[] = {"P1", "P2", "P3", "P4"};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(platform::FormatDateTime("hh:nn:ss.zzz", ds.FieldByName(names[i])->AsDateTime()), expected[i]) << names[i];
}

// --- Notices of deleted records ----------------------------------------------------------------

class DataSetNotices : public ::testing::Test {
protected:
  // Fills the table through a data set of its own, which is gone before the test body starts. The
  // tests rely on the order: ann is record 1, bob 2, cid 3 and dan 4.
  void SetUp() override {
    Path = Dir / "db";
    MakeDatabase(Path, {{"People", {Field("Name", bctString, 20)}}});
    TTestTable ds(nullptr);
    ds.SetDatabaseName(Path);
    ds.TableName = "People";
    ds.Open();
    for (const char* name : {"ann", "bob", "cid", "dan"}) {
      ds.Append();
      ds.FieldByName("Name")->SetAsString(name);
      ds.Post();
    }
  }
  platform::testing::ScratchDir Dir;
  std::string Path;
};

TEST_F(DataSetNotices, ARecordDeletedThroughAnotherCursorIsRefusedByTheBuffersThatShowIt) {
  TTestTable a(nullptr), b(nullptr);
  for (TTestTable* ds : {&a, &b}) {
    ds->SetDatabaseName(Path);
    ds->TableName = "People";
    ds->Open();
  }
  a.SetRecNo(2);
  b.SetRecNo(2);
  EXPECT_EQ(a.FieldByName("Name")->AsString(), "bob");
  b.Delete();
  // a's buffer of record 2 was told; dan, the last record, moved into 2.
  try {
    // Going by record number alone would delete dan here, so the stale buffer has to refuse.
    a.Delete();
    FAIL() << "no exception";
  } catch (const platform::EDatabaseError& e) {
    EXPECT_EQ(e.GetMessage(), "This record has been deleted");
  }
  EXPECT_THROW(a.Edit(), platform::EDatabaseError);
  // The refusal lasts until the buffers are read again; after that record 2 can be used and shows
  // dan.
  a.Refresh();
  a.SetRecNo(2);
  EXPECT_EQ(a.FieldByName("Name")->AsString(), "dan");
  EXPECT_EQ(a.RecordCount(), 3);
}

TEST_F(DataSetNotices, AnAutomaticDatabaseIsMadeForTheNameAndGoesWithTheLastDataSet) {
  {
    TTestTable a(nullptr), b(nullptr);
    // The trailing backslash is dropped from the name, so both data sets ask for the same database
    // and share one component.
    a.SetDatabaseName(Path + "\\");
    EXPECT_EQ(a.DatabaseName(), Path);
    b.SetDatabaseName(Path);
    a.TableName = b.TableName = "People";
    a.Open();
    b.Open();
    TBmxDatabase* db = FindBmxDatabase(Path);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(db->Automatic());
    EXPECT_EQ(db->Location(), Path);
    EXPECT_TRUE(db->Connected());
    a.Close();
    // The first close must leave the component alone, since b still uses it.
    EXPECT_EQ(FindBmxDatabase(Path), db);
    b.Close();
    EXPECT_EQ(FindBmxDatabase(Path), nullptr);
  }
  // A component found but gone before the data set opened is not used.
  {
    TTestTable d(nullptr);
    d.SetDatabaseName("Short");
    d.TableName = "People";
    {
      TBmxDatabase shortLived(nullptr);
      shortLived.SetDatabaseName("Short");
      shortLived.SetLocation(Path);
      // While the component exists, its name resolves to it and the directory is its location.
      // Once it is gone, the name itself is taken as the directory.
      EXPECT_EQ(d.GetDatabase(), &shortLived);
      EXPECT_EQ(d.GetDirectory(), Path);
    }
    EXPECT_EQ(d.GetDirectory(), "Short");
    EXPECT_THROW(d.Open(), platform::EDatabaseError) << "a new automatic one finds no database named Short";
  }
  // A name that leads nowhere leaves no component behind.
  TTestTable c(nullptr);
  c.SetDatabaseName(Dir / "nowhere");
  c.TableName = "People";
  EXPECT_THROW(c.Open(), platform::EDatabaseError);
  EXPECT_EQ(FindBmxDatabase(Dir / "nowhere"), nullptr);
}

TEST(DataSetWriteErrors, AWriteErrorHandlerFailsAbortsOrDropsTheValue) {
  platform::testing::ScratchDir dir;
  const std::string path = dir / "db";
  MakeDatabase(path, {{"Paint", {Field("Colour", bctEnumeration, 0, "red,green,blue")}}});
  TTestTable a(nullptr);
  a.SetDatabaseName(path);
  a.TableName = "Paint";
  a.Open();
  TTestTable copy(nullptr);
  copy.ResolveAllLinks = true;
  // The two start with different settings, so the check after Assign shows that the value was
  // copied.
  a.ResolveAllLinks = false;
  copy.Assign(&a);
  EXPECT_EQ(copy.DatabaseName(), path);
  EXPECT_FALSE(copy.ResolveAllLinks);
  // The record stays in insert state through all the cases below, with green as the value that
  // each failed write must leave in place.
  a.Append();
  a.FieldByName("Colour")->SetAsString("green");
  struct {
    bool Handler;
    platform::TDataAction Action;
    const char* Outcome;
  } const cases[] = {{false, platform::daFail, "raised"},
                     {true, platform::daFail, "raised"},
                     {true, platform::daAbort, "aborted"},
                     {true, platform::daRetry, "dropped"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Outcome);
    int32_t asked = 0;
    a.OnWriteFieldError = nullptr;
    if (c.Handler) {
      a.OnWriteFieldError = [&](TBmxDataSet* Sender, platform::TField* Field, std::exception_ptr,
                                platform::TDataAction& Action) {
        EXPECT_EQ(Sender, &a);
        EXPECT_EQ(Field->FieldName(), "Colour");
        ++asked;
        Action = c.Action;
      };
    }
    // Stands if no exception arrives; the two handlers below tell an abort from a raised error.
    std::string outcome = "dropped";
    try {
      a.FieldByName("Colour")->SetAsString("purple");
    } catch (const platform::EAbort&) {
      outcome = "aborted";
    } catch (const platform::EDatabaseError& e) {
      EXPECT_EQ(e.GetMessage(), "'purple' is not a valid enumeration value for this field");
      outcome = "raised";
    }
    EXPECT_EQ(outcome, c.Outcome);
    EXPECT_EQ(asked, c.Handler ? 1 : 0);
    EXPECT_EQ(a.FieldByName("Colour")->AsString(), "green") << "the value stays unwritten";
  }
  // The failed writes must not spoil the record: it can still be posted, with green.
  a.Post();
  EXPECT_EQ(a.FieldByName("Colour")->AsString(), "green");
}

TEST_F(DataSetNotices, SettingARecordNumberPastTheEndIsRefused) {
  TTestTable a(nullptr);
  a.SetDatabaseName(Path);
  a.TableName = "People";
  a.Open();
  try {
    a.SetRecNo(9);
    FAIL();
  } catch (const platform::EDatabaseError& e) {
    EXPECT_EQ(e.GetMessage(), "Record 9 not found");
  }
  // The data set is still usable after the refusal.
  a.SetRecNo(3);
  EXPECT_EQ(a.FieldByName("Name")->AsString(), "cid");
}

TEST_F(DataSetNotices, ProgressReachesTheDataSetTheThreadRegistered) {
  TTestTable a(nullptr);
  std::vector<int32_t> seen;
  bool stop = false;
  a.OnProgress = [&](platform::TObject* Sender, int32_t Percent, bool& Stop) {
    EXPECT_EQ(Sender, &a);
    seen.push_back(Percent);
    Stop = stop;
  };
  EXPECT_EQ(ProgressFunc(1, 3), 0) << "no data set registered";
  SetProgressingDataSet(&a);
  struct {
    int32_t Done, Total, Percent;
    bool Stop;
    int16_t Result;
  } const cases[] = {{0, 0, 100, false, 0}, {1, 3, 33, false, 0}, {3, 3, 100, true, 1}, {5, 0, 100, true, 1}};
  for (const auto& c : cases) {
    stop = c.Stop;
    EXPECT_EQ(ProgressFunc(c.Done, c.Total), c.Result);
    EXPECT_EQ(seen.back(), c.Percent);
  }
  // The registration holds a plain pointer to a, so it is taken back before a goes out of scope.
  SetProgressingDataSet(nullptr);
  EXPECT_EQ(ProgressFunc(1, 3), 0);
}

// --- Two processes -------------------------------------------------------------------------------

// The other process: runs this test program again with a helper test
// selected; it reports over its standard output and waits for a line on
// its standard input between steps.
struct Child {
  pid_t Pid = -1;
  int ToChild = -1;
  int FromChild = -1;
  // Runs on early returns from a failed assertion too, so neither descriptors nor a running or
  // unreaped process stay behind. A Pid of -1 means there is nothing to kill.
  ~Child() {
    if (ToChild >= 0) ::close(ToChild);
    if (FromChild >= 0) ::close(FromChild);
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
  }
  // A line from the child, waited for at most 30 seconds.
  std::string ReadLine() {
    // Reads byte by byte so that nothing after the newline is swallowed; the wait starts afresh
    // for each byte. On a timeout or end of file, the marker makes the comparison fail and shows
    // what had arrived.
    std::string line;
    char c = 0;
    while (true) {
      pollfd p{FromChild, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return line + "<timeout>";
      const ssize_t n = ::read(FromChild, &c, 1);
      if (n <= 0) return line + "<eof>";
      if (c == '\n') return line;
      line += c;
    }
  }
  void Send(const std::string& Text) {
    const std::string line = Text + "\n";
    ASSERT_EQ(::write(ToChild, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
};

// Pipe down feeds the child's standard input, pipe up brings back its standard output. Mode and
// path travel in the environment because the program is executed anew. Each side closes the ends
// it does not use: if the parent kept up[1] open, the child's death would not show as end of file
// in ReadLine.
void StartChild(Child& C, const std::string& Mode, const std::string& Path) {
  int down[2], up[2];
  ASSERT_EQ(::pipe(down), 0);
  ASSERT_EQ(::pipe(up), 0);
  C.Pid = ::fork();
  ASSERT_GE(C.Pid, 0);
  if (C.Pid == 0) {
    ::dup2(down[0], 0);
    ::dup2(up[1], 1);
    ::close(down[1]);
    ::close(up[0]);
    ::setenv("TESS_BMX_CHILD_MODE", Mode.c_str(), 1);
    ::setenv("TESS_BMX_CHILD_PATH", Path.c_str(), 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=DataSetChild.DISABLED_Run", "--gtest_also_run_disabled_tests", "--gtest_brief=1", nullptr);
    ::_exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);
  // From here on C owns both descriptors and closes them.
  C.ToChild = down[1];
  C.FromChild = up[0];
}

// Not a test of its own (disabled): what the other process does.
TEST(DataSetChild, DISABLED_Run) {
  const char* mode = std::getenv("TESS_BMX_CHILD_MODE");
  const char* path = std::getenv("TESS_BMX_CHILD_PATH");
  // Without the variables, a run that includes disabled tests skips this one.
  if (mode == nullptr || path == nullptr) GTEST_SKIP() << "runs only as the other process";
  // Writes straight to the descriptor, with no buffer to flush, so the parent sees the line at
  // once.
  auto say = [](const std::string& s) {
    const std::string line = s + "\n";
    if (::write(1, line.data(), line.size()) < 0) ::_exit(3);
  };
  // Ends at a newline and also at end of file, so the child does not hang when the parent closes
  // its end.
  auto wait = [] {
    char c = 0;
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
  };
  TTestTable ds(nullptr);
  ds.SetDatabaseName(path);
  ds.TableName = "People";
  ds.Open();
  if (std::string(mode) == "delete") {
    ds.SetRecNo(2);
    ds.Delete();
    say("deleted");
    // Keeps this process alive with the table open, so the parent meets the delete while its
    // author is still running.
    wait();
  } else {
    ds.SetRecNo(2);
    ds.Edit();
    // Changed but not posted: the parent must find the old name after the kill.
    ds.FieldByName("Name")->SetAsString("half-done-edit-of-bob");
    say("editing");
    wait();  // killed here
  }
  ::_exit(0);
}

TEST_F(DataSetNotices, ARecordAnotherProcessDeletedIsRefusedOnDelete) {
  TTestTable a(nullptr);
  a.SetDatabaseName(Path);
  a.TableName = "People";
  a.Open();
  // The record is in a's buffers before the child starts, so the delete happens behind them.
  a.SetRecNo(2);
  ASSERT_EQ(a.FieldByName("Name")->AsString(), "bob");
  Child child;
  StartChild(child, "delete", Path);
  ASSERT_EQ(child.ReadLine(), "deleted");
  try {
    a.Delete();
    FAIL() << "the other process's delete went unnoticed";
  } catch (const platform::EDatabaseError& e) {
    EXPECT_EQ(e.GetMessage(), "This record has been deleted");
  }
  // Ends the child's wait so that it can leave by itself; Child's destructor reaps it.
  child.Send("go");
  a.Refresh();
  EXPECT_EQ(a.RecordCount(), 3);
}

TEST_F(DataSetNotices, AProcessKilledWhileEditingLeavesTheRecordWhole) {
  Child child;
  StartChild(child, "edit", Path);
  // The kill must wait for this line, or it could strike before the edit has begun.
  ASSERT_EQ(child.ReadLine(), "editing");
  ::kill(child.Pid, SIGKILL);
  ::waitpid(child.Pid, nullptr, 0);
  // Already reaped here. Left in place, the number could belong to another process by the time the
  // destructor kills it.
  child.Pid = -1;
  TTestTable a(nullptr);
  a.SetDatabaseName(Path);
  a.TableName = "People";
  a.Open();
  a.Refresh();
  ASSERT_EQ(a.RecordCount(), 4);
  a.SetRecNo(2);
  EXPECT_EQ(a.FieldByName("Name")->AsString(), "bob");
  // The dead process's lock went with it: the record can be edited.
  a.Edit();
  a.FieldByName("Name")->SetAsString("bobby");
  a.Post();
  // Reopened so that the new name is read back from the table.
  a.Close();
  a.Open();
  a.SetRecNo(2);
  EXPECT_EQ(a.FieldByName("Name")->AsString(), "bobby");
}

}  // namespace
}  // namespace brenmox::testing
