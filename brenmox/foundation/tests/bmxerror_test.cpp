/*
 * Checks the error texts and the engine exception that reports an error number. The expected table
 * drives the first two tests: one compares the texts it lists, the other derives from it which
 * numbers must have no text, so table and tests change together. A third test covers filling a
 * detail into a text. The last two throw through BmxEngineError and inspect what arrives in the
 * handler, first as EBmxEngine and then as its platform base class.
 */
#include <gtest/gtest.h>

#include <string>

#include "brenmox/foundation/bmxerror.h"

namespace brenmox {
namespace {

// One expected entry: a number and the raw text stored for it, before any detail is filled in.
struct MessageCase {
  // Must lie between 1 and BmxMaxErrorNumber. It is used unchecked as an index into a flag string
  // of that size, and 0 is expected to have no text.
  int Number;
  // Compared character for character with %s still in place, so a change of wording or spelling in
  // the message table has to be repeated here.
  const char* Text;
};

// The default texts, exactly as applications show them.
const MessageCase kDefaultMessages[] = {
    {1, "Cannot open file \"%s\""},
    {2, "Error while reading from file \"%s\""},
    {3, "Error while writing to file \"%s\""},
    {4, "Cannot insert into index \"%s\""},
    {5, "Cannot delete from index \"%s\""},
    {6, "Index \"%s\" not found"},
    {7, "The search-condition is invalid: %s"},
    {8, "Import error"},
    {9, "Error in output format"},
    {10, "Error while closing file \"%s\""},
    {11, "Index data too large"},
    {12, "Error while opening index \"%s\""},
    {13, "Index \"%s\" does not match table"},
    {14, "\"%s\" is not a data field"},
    {16, "Cannot link tables in different databases"},
    {18, "Invalid text file handle"},
    {19, "Record not found"},
    {20, "Module \"%s\" not found. (If this is a call to ExcecMacro, please replace it with a direct call, since ExecMacro is not recommended. Read the online-help on ExecMacro)"},
    {22, "Index file \"%s\" already exists"},
    {23, "Index \"%s\" already open"},
    {25, "Syntax error in expression \"%s\""},
    {26, "Invalid file name"},
    {28, "Inconsistent definition for index \"%s\""},
    {29, "Wrong program file version"},
    {30, "Records must be unique with respect to \"%s\""},
    {31, "Cannot open memo file \"%s\""},
    {32, "Memo and blob fields not allowed"},
    {33, "Error while writing to memo file"},
    {34, "Permission to perform this operation not granted"},
    {35, "A table named \"%s\" is already open"},
    {36, "\"%s\" is not a valid access for the table"},
    {37, "File not found or access denied: \"%s\""},
    {38, "The supplied user credentials are invalid"},
    {41, "Expression not complete"},
    {42, "Operator not allowed for operand: %s"},
    {43, "The value is outside the allowed range"},
    {44, "Type mismatch: %s"},
    {45, "The token \"%s\" is not allowed here"},
    {46, "\"%s\" is not a valid number"},
    {47, "\"%s\" does not accept NULL values"},
    {48, "Logical operand missing"},
    {49, "Parameter \"%s\" has an invalid value"},
    {50, "Unknown identifier \"%s\""},
    {51, "Array variable expected"},
    {52, "Unknown error: %s"},
    {53, "Too many variables"},
    {54, "'=' missing"},
    {55, "Number expected"},
    {56, "\"%s\" expected"},
    {57, "The number of columns given does not fit"},
    {58, "Invalid table name or number"},
    {59, "Number of columns exceeds 1000 or total record size larger than 32 KB"},
    {60, "The expression too long or contains too many nested levels"},
    {61, "Hierarchical index has too many levels (maximum is 10 and 256 for level 3 and level 4 tables respectively)"},
    {64, "Table has no record id column"},
    {65, "Table not found for L(NAME) or R(NAME)"},
    {66, "Right for restructuring the table is missing"},
    {67, "Number of indexes per table exceeds the maximum"},
    {68, "Selection is empty"},
    {69, "Missing formula"},
    {70, "Invalid range constraint"},
    {71, "Duplicate identifier \"%s\""},
    {72, "Table file \"%s\" already exists"},
    {73, "Table may have up to 9 indexed link fields"},
    {74, "Up to 15 digits allowed"},
    {75, "Expressions and statements must must not exceed 255 characters"},
    {76, "More than one auto increment field"},
    {77, "Not enough place holders"},
    {78, "Too many place holders"},
    {79, "Not enough space on page"},
    {80, "More than one standard indexes"},
    {81, "The value exceeds the allowed range"},
    {82, "The command \"%s\" must not be used here"},
    {83, "Data field not found: %s"},
    {84, "No standard index defined"},
    {85, "Definition missing"},
    {86, "Report bands have to follow the sequence prologue, header, footer, group, data, epilogue and the module type (report, letter, class) must be found in the first line"},
    {87, "Invalid access"},
    {88, "Table \"%s\" not found"},
    {89, "Variable expected"},
    {90, "Error while writing to index"},
    {91, "Error while reading from index \"%s\""},
    {92, "End of subreport not found"},
    {93, "Keyword not allowed in current area"},
    {94, "Cannot open more than 255 tables per session"},
    {95, "Index \"%s\" is corrupt and must be deleted"},
    {97, "The block \"%s\" is not terminated correctly"},
    {98, "Invalid index definition \"%s\""},
    {99, "Not enough memory"},
    {101, "Local procedures not permitted"},
    {102, "\"endproc\" expected"},
    {103, "Table \"%s\" is still in use by this or another another application"},
    {104, "Table is locked by another session"},
    {105, "Record is being edited by another user"},
    {106, "Error in login"},
    {107, "Invalid connection id"},
    {108, "Timeout"},
    {109, "Unknown network error"},
    {110, "Locking error"},
    {111, "Cannot open blob file \"%s\""},
    {112, "Memo file is damaged"},
    {113, "Blob file is damaged"},
    {114, "Operation canceled"},
    {115, "No write access to file"},
    {116, "Index is in use"},
    {117, "The feature is not supported by tables of this level"},
    {118, "The external procedure \"%s\" has either thrown an exception or the dllproc declaration is incorrect"},
    {119, "External procedure not found: %s"},
    {120, "Cannot inititialize ODBC"},
    {121, "Cannot open ODBC data source"},
    {122, "Error in SQL query"},
    {123, "Exception: %s"},
    {124, "Old version of table file. Please repair/upgrade with a current version of Brenmox Viewer and try again"},
    {125, "Cannot assign to constant"},
    {126, "This procedures needs an object, for which it can be executed"},
    {127, "Array to large (up to 16 MB allowed)"},
    {128, "Full-text search condition contains an error"},
    {129, "The version of the dBase file is unknown"},
    {130, "The file is in use by another user"},
    {132, "Unknown class \"%s\""},
    {133, "Invalid object reference"},
    {134, "Table is of an unknown version (level > 5) or table file header is corrupt"},
    {135, "%s"},
    {136, "Method or property \"%s\" not found"},
    {137, "\"%s\" is not a valid date"},
    {138, "Language driver \"%s\" cannot be found, is an old version or does not match the engine"},
    {139, "The argument of an aggregate must be a numeric expression"},
    {140, "\"%s\" is not a valid time"},
    {141, "Permission denied to create file \"%s\""},
    {142, "Permission denied to read file %s"},
    {143, "Field size of field \"%s\" is zero"},
    {144, "Unknown field type %s"},
    {145, "Indication for AutoInc field \"%s\" undefined"},
    {146, "The join \"%s\" contains an incompatible field pair"},
    {147, "All tables within one session must use the same language driver"},
    {149, "Permission denied to create an index"},
    {150, "The value list contains more items the the column list"},
    {151, "Equate join has exactly one table on each side of the ="},
    {152, "DBase III files unable to hold this data structure"},
    {153, "External table error: %s"},
    {154, "Relation table for \"%s\" could not be opened"},
    {155, "At least one file could not be deleted (\"%s\")"},
    {156, "Memo/blob file exceeds maximum size"},
    {157, "AutoInc field must not be modified"},
    {158, "\"%s\" is not a valid timestamp"},
    {159, "LanguageDriver \"%s\" not supported by operating system"},
    {160, "Write permission for table %s is missing"},
    {161, "The expression does not evaluate to a value"},
    {162, "The data field \"%s\" is not of the required type"},
    {164, "\"%s\" is not a known type for variables and parameters"},
    {165, "Error in OLE function call: %s"},
    {166, "Module uses indirectly itself"},
    {167, "The record violates a constraint: \"%s\""},
    {168, "Blob field expected"},
    {169, "Memo field expected"},
    {170, "There are locks on table \"%s\""},
    {171, "The maximimum capacity for \"%s\" is reached"},
    {172, "Non-aggregates in SELECT clause must correspond to GROUP BY clause, but \"%s\" does not"},
    {173, "\"%s\" is not a valid identifier (maximum length is 40 and column names for level 3 and below may not contain spaces or other special characters)"},
    {174, "The identifier \"%s\" is ambigous. Please prefix field names by the table and add a dollar sign ($) to differentiate between fields and variables or procedures"},
    {175, "The table \"%s\" is still accessed by this session"},
    {176, "\"%s\" is not a valid index name. Index names must be valid Brenmox identifiers and must not start with \"sys\" or \"tmpIdx\""},
    {177, "Not enough arguments given for procedure call"},
    {178, "Division by zero"},
    {179, "No row could be found in the parent table for integrity rule \"%s\""},
    {180, "The operation violates integrity rule \"%s\""},
    {181, "The record ist not in edit mode (call NewRec or ModfiyRec)"},
    {182, "The cursor is not positioned on a valid record"},
    {183, "There is already a transaction running"},
    {184, "Parent table \"%s\" could not be found or opened"},
    {185, "The locking file \"%s\" is either invalid or is not compatible with this application. Delete it and try again"},
    {186, "The password is invalid (too short, too long or misses the numeric code part for classic encryption)"},
    {187, "This feature is not supported"},
    {188, "Items in the ORDER BY clause must refer to the columns of the result table"},
};

// Walks the expected table rather than the number range, so a text that exists in Msg but is
// missing here goes unnoticed by this test; the next one catches it. The checks don't stop at a
// mismatch, and the number in the output tells which entry differs.
TEST(BmxMessages, EveryListedNumberHasItsDefaultText) {
  for (const MessageCase& c : kDefaultMessages)
    EXPECT_EQ(Msg[c.Number], c.Text) << "number " << c.Number;
}

// The counterpart of the test above: whatever the table doesn't list must read as an empty text,
// including numbers outside the range. Callers can thus look up a number without checking it
// first.
TEST(BmxMessages, UnlistedAndOutOfRangeNumbersHaveEmptyText) {
  // A string used as a row of flags, one per number. The extra element makes BmxMaxErrorNumber
  // itself a valid index; with a maximum of 200 the string would hold 201 flags, 0 to 200.
  std::string listed(BmxMaxErrorNumber + 1, '\0');
  // The write has no bounds check, so BmxMaxErrorNumber must be raised before a higher number is
  // added to the table.
  for (const MessageCase& c : kDefaultMessages) listed[c.Number] = 1;
  // Starts and ends outside the valid range on purpose: -1 and 0 lie below it, the last two values
  // above it.
  for (int n = -1; n <= BmxMaxErrorNumber + 2; ++n) {
    // The range tests come first so that listed is not read with an index such as -1. For 14 the
    // flag is set and the number is skipped; for 15 it is zero and the text is checked; 0 is
    // checked without consulting its flag.
    if (n >= 1 && n <= BmxMaxErrorNumber && listed[n]) continue;
    EXPECT_EQ(Msg[n], "") << "number " << n;
  }
  // Names one gap explicitly. The loop follows the table, so giving 15 a text in both places would
  // satisfy it, but not this line.
  EXPECT_EQ(Msg[15], "");
}

// Covers the three outcomes of formatting: a text with a placeholder takes the detail in its
// place, a text without one is returned unchanged, and a number without a text gives an empty
// result even though a detail was passed. For 135 the whole text is the placeholder, so the detail
// comes back alone.
TEST(BmxMessages, DetailReplacesPlaceholderOrIsIgnored) {
  struct Case {
    int Number;
    const char* Detail;
    const char* Expected;
  } cases[] = {
      {6, "ByName", "Index \"ByName\" not found"},
      {8, "anything", "Import error"},
      {135, "Shown as is", "Shown as is"},
      {14, "Price", "\"Price\" is not a data field"},
      {15, "x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BmxErrorText(c.Number, c.Detail), c.Expected);
}

// The exception's message is built from the number and the description, not from the default
// texts: 30 with "Name" gives "Code = 30, Description = Name", not the sentence about unique
// records.
TEST(BmxEngineException, CarriesNumberDescriptionAndFormattedMessage) {
  struct Case {
    // Signed, and not limited to the listed numbers: -7 must come through unchanged.
    int16_t Number;
    // Kept as UTF-16, so GetDescription can be compared with the full original text even where the
    // message holds a narrowed form.
    std::u16string Description;
    // Expected bytes, not UTF-8: in the last case the umlaut, the sharp s and the euro sign become
    // FC, DF and 80, as in Windows-1252. That literal is split after DF because the following "e"
    // would otherwise be read as another hex digit.
    const char* Message;
  } cases[] = {
      {30, u"Name", "Code = 30, Description = Name"},
      {-7, u"x", "Code = -7, Description = x"},
      {19, u"", "Code = 19, Description = "},
      // Wide text ends up in the 8-bit code page of the message.
      {1, u"Gr\u00fc\u00dfe \u20ac", "Code = 1, Description = Gr\xfc\xdf" "e \x80"},
  };
  for (const Case& c : cases) {
    try {
      BmxEngineError(c.Number, c.Description);
      // Reached if the call returns normally. FAIL leaves the test function, so the remaining
      // cases are not run.
      FAIL() << "no exception";
    } catch (const EBmxEngine& e) {
      EXPECT_EQ(e.GetErrorCode(), c.Number);
      EXPECT_EQ(e.GetDescription(), c.Description);
      EXPECT_EQ(e.GetMessage(), c.Message);
      // what() returns a char pointer, so this needs the string comparison; EXPECT_EQ would
      // compare addresses.
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

// Code that knows just the platform's exception type must be able to catch engine errors and still
// read the full message. The handler matches through inheritance, so changing the base class of
// EBmxEngine breaks this test.
TEST(BmxEngineException, IsAPlatformException) {
  try {
    // Passes the description as 8-bit text, where the test above passes UTF-16; both forms must
    // give the same message layout.
    BmxEngineError(int16_t(3), std::string_view("data.dat"));
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Code = 3, Description = data.dat");
    // Without this return, control would continue after the handler and run into the FAIL below.
    return;
  }
  FAIL() << "no exception";
}

}  // namespace
}  // namespace brenmox
