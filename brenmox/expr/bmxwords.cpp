/*
 * Holds the word table of the expression language and answers every lookup on it. The rows are
 * written by group, then copied once, with a kind added, into a table sorted by StrCmpIAnsi, and
 * from then on a word is known by its 1-based row number in that order. FindBmxFunc goes from a
 * word to its group and code through a small cache per thread in front of a binary search, while
 * the functions that start from a group and code scan the sorted table from the front. Both the
 * sort and the search must use the same comparison, or words that are in the table would no longer
 * be found. The shared table is read-only after its first use, so no caller has to take a lock or
 * call a setup function.
 */
#include "brenmox/expr/bmxwords.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "brenmox/expr/bmxwordcodes.h"
#include "brenmox/foundation/bmxstring.h"

namespace brenmox {

namespace {

// The rows by group, as they are easiest to keep; the table order is made
// from them once (SortedRows). Kinds come from the lists below them.
struct Row {
  // The spelling in a single-byte character set, with letters outside ASCII written as hex
  // escapes. A literal has to be split where the next letter is itself a hex digit: in
  // "Gr\xF6\xDF" "er" the e would otherwise be read as part of the escape. No two names may
  // compare equal under StrCmpIAnsi, since the binary search would then return whichever of them
  // it meets first.
  std::string_view Name;
  // Zero for keywords, otherwise the function group that gives Code its meaning. A code is unique
  // only together with its group, so lookups compare both.
  uint8_t Group;
  // Synonyms share one code: "and" and "und" are both 44 in group 0, "Avg" and "Mean" both 10 in
  // group 227. Because the rows are brace-initialized constants, a group or code above 255 does
  // not compile.
  uint8_t Code;
  // Tells which rows GetBmxFuncName may return, as it accepts flEnglish only. A few codes have no
  // such row, for instance 132 ("Ab") and 211 ("Alles") in group 0.
  int16_t Language;
  // The parameter list as shown in the signature, and also the source of the parameter count.
  // GetBmxFuncMaxParams counts commas and semicolons here, so these two characters may stand only
  // between parameters.
  std::string_view Parameters;
  // The least number of arguments, where 0 means that all listed parameters are required. A row
  // that lists parameters therefore can't express that all of them are optional; the smallest
  // minimum it can state is 1, as "TimeStr" does with its optional Precision.
  int16_t MinParams;
  // Empty when no result is declared, as for "SetField"; the signature then leaves out the colon
  // and the type.
  std::string_view ResultType;
  // Plain text for display that no function here parses. Many keywords leave it empty, so an empty
  // description doesn't mean that the row is invalid.
  std::string_view Description;
};

// Short forms that keep the rows below narrow. The mark follows the row and not the look of the
// word: "FileNr", "XWert" and "Rechts" carry E as well, and GetBmxFuncName treats them as English
// names.
constexpr int16_t G = flGerman, E = flEnglish;

// The parameter texts of the rows that share them.
constexpr std::string_view kTable = "Table: Integer";
// One parameter, since the text has no comma or semicolon. The colon only separates name and type
// and isn't counted.
constexpr std::string_view kStamp = "TimeStamp: DateTime";
constexpr std::string_view kText = "S: String";
constexpr std::string_view kReal = "X: Real";
constexpr std::string_view kHandle = "FileHandle: Integer";
// One semicolon, so two parameters. Rows that use a shared text get the same parameter count, so
// changing it here changes the argument limits of all of them.
constexpr std::string_view kFullText = "Table: Integer; FullTextExpression: String";
// The adjacent literals join into one text without a gap, which is why the first one ends in a
// blank. It has five commas and five semicolons, so "ScanRecs" and "ScanRec" take eleven
// arguments, all of them required because their minimum is 0.
constexpr std::string_view kScan =
    "MainTable, IndexTable, RelTable: Integer; Fields, ExtABC: String; MaxFrequency: Integer; "
    "ContraIndex: String; Mode, B, C: Integer; D: String";
// VAR and the brackets are part of the text only. The single semicolon makes this two parameters,
// and the brackets must stay free of commas, or an array would count as several arguments.
constexpr std::string_view kMarkArray = "Table: Integer; VAR Bookmarks: Integer[]";
// Shared by the aggregates with one argument. "Pick" has its own text because it takes a condition
// as a second parameter.
constexpr std::string_view kAggregate = "Expression: Real";

// The order of the rows doesn't affect lookups, because SortedRows sorts a copy. A new word needs
// a row here, BmxFuncDescriptionCount raised by one, and an entry in one of the kind lists unless
// its kind is 1. Adding a word also shifts the row numbers of the words that sort behind it, so a
// row number is only good while the program runs and should not be stored.
constexpr Row kRows[] = {
    // --- Keywords (group 0): their code is their tag.
    {"and", 0, 44, E, "", 0, "", "Logically ANDs left hand condition to right hand condition."},
    {"und", 0, 44, G, "", 0, "", "Logically ANDs left hand condition to right hand condition."},
    {"HL", 0, 73, E, "", 0, "", ""},
    {"VL", 0, 74, E, "", 0, "", ""},
    {"EVL", 0, 75, E, "", 0, "", ""},
    {"VX", 0, 76, E, "", 0, "", ""},
    {"C_Form", 0, 88, E, "", 0, "", "Centres the output item in the width that follows."},
    {"L_Form", 0, 89, E, "", 0, "", "Aligns the output item left in the width that follows."},
    {"R_Form", 0, 90, E, "", 0, "", "Aligns the output item right in the width that follows."},
    {"or", 0, 92, E, "", 0, "", "Logically ORs left hand condition to right hand condition."},
    {"Oder", 0, 92, G, "", 0, "", "Logically ORs left hand condition to right hand condition."},
    {"not", 0, 126, E, "", 0, "", "Negates the condition that follows."},
    {"Nicht", 0, 126, G, "", 0, "", "Negates the condition that follows."},
    {"From", 0, 127, E, "", 0, "", ""},
    {"von", 0, 127, G, "", 0, "", ""},
    {"Less", 0, 128, E, "", 0, "", ""},
    {"Kleiner", 0, 128, G, "", 0, "", ""},
    {"upto", 0, 129, E, "", 0, "", ""},
    {"bis", 0, 129, G, "", 0, "", ""},
    {"Equal", 0, 130, E, "", 0, "", ""},
    {"ist", 0, 130, G, "", 0, "", ""},
    {"Not_Equal", 0, 131, E, "", 0, "", ""},
    {"ungleich", 0, 131, G, "", 0, "", ""},
    {"Ab", 0, 132, G, "", 0, "", ""},
    {"Greater", 0, 133, E, "", 0, "", ""},
    {"Gr\xF6\xDF" "er", 0, 133, G, "", 0, "", ""},
    {"Has", 0, 134, E, "", 0, "", ""},
    {"Enth\xE4lt", 0, 134, G, "", 0, "", ""},
    {"Hat", 0, 134, G, "", 0, "", ""},
    {"Like", 0, 135, E, "", 0, "", ""},
    {"wie", 0, 135, G, "", 0, "", ""},
    {"similar", 0, 136, E, "", 0, "", ""},
    {"\xC4hnlich", 0, 136, G, "", 0, "", ""},
    {"in", 0, 138, E, "", 0, "", ""},
    {"Mod", 0, 153, E, "", 0, "", ""},
    {"Div", 0, 154, E, "", 0, "Integer", "Integer division"},
    {"Print", 0, 210, E, "Expression", 0, "", "Prints the value of the expression."},
    {"Alles", 0, 211, G, "", 0, "", ""},
    {"Choice", 0, 213, E, "Select: Integer; ...", 0, "Variant",
     "Chooses one of several expressions to be calculated by the value of another expression."},
    {"XWert", 0, 213, E, "Select: Integer; ...", 0, "Variant",
     "Chooses one of several expressions to be calculated by the value of another expression."},
    {"NLoop", 0, 215, E, "Variable, UpperBound: Integer; Expression1, Expression2, ...", 0, "Integer",
     "Shorthand loop statement"},
    {"Sel", 0, 216, E, "", 0, "", ""},
    {"Link", 0, 217, E, "E: Expression", 0, "",
     "Evaluates the expression for every record linked to the current record."},
    {"LoopRecs", 0, 217, E, "E: Expression", 0, "",
     "Evaluates the expression for every record linked to the current record."},
    {"Exists", 0, 218, E, "", 0, "", ""},
    {"Sub", 0, 218, E, "", 0, "", ""},
    {"EsGibt", 0, 218, G, "", 0, "", ""},
    {"CountRecs", 0, 219, E, "E: Search-Condition", 0, "Integer",
     "Counts the records, which satisfy the search-condition."},
    {"LinkCount", 0, 219, E, "E: Search-Condition", 0, "Integer",
     "Counts the records, which satisfy the search-condition."},
    {"ExecMacro", 0, 220, E, "Module, Expression", 0, "Variant",
     "Deprecated. Executes the expression in the context of the module."},
    {"Fields", 0, 221, E, "", 0, "", ""},
    {"LinkSum", 0, 222, E, "E: Expression", 0, "Real",
     "Sums the expression over the records linked to the current record."},
    {"SumRecs", 0, 222, E, "E: Expression", 0, "Real",
     "Sums the expression over the records linked to the current record."},
    {"Default", 0, 223, E, "", 0, "", ""},

    // --- Date and time (group 200).
    {"Day", 200, dateword::Day, E, kStamp, 0, "Integer", "Returns the day of the month of a date."},
    {"Tag", 200, dateword::Day, G, kStamp, 0, "Integer", "Returns the day of the month of a date."},
    {"Month", 200, dateword::Month, E, kStamp, 0, "Integer", "Returns the month of a date."},
    {"Monat", 200, dateword::Month, G, kStamp, 0, "Integer", "Returns the month of a date."},
    {"Year", 200, dateword::Year, E, kStamp, 0, "Integer", "Returns the year of a date."},
    {"Jahr", 200, dateword::Year, G, kStamp, 0, "Integer", "Returns the year of a date."},
    {"TimeStr", 200, dateword::TimeStr, E, "TimeStamp: DateTime; Precision: Integer", 1, "String",
     "Converts the time of day to a string."},
    {"DateStr", 200, dateword::DateStr, E, kStamp, 0, "String", "Converts the date to a string."},
    {"DayOfWeek", 200, dateword::DayOfWeek, E, kStamp, 0, "String", "Returns the name of the weekday of a date."},
    {"Week", 200, dateword::Week, E, kStamp, 0, "Integer", "Returns the ISO 8601 week number of a date."},
    {"DateTimeStr", 200, dateword::DateTimeStr, E, "TimeStamp: DateTime; Precision: Integer", 1, "String",
     "Converts the date and the time of day to a string."},
    {"DateTimeVal", 200, dateword::DateTimeVal, E, "Text: String", 0, "DateTime",
     "Converts a string to a date and time."},
    {"Hour", 200, dateword::Hour, E, kStamp, 0, "Integer", "Returns the hour of a time of day."},
    {"Stunde", 200, dateword::Hour, G, kStamp, 0, "Integer", "Returns the hour of a time of day."},
    {"Minute", 200, dateword::Minute, E, kStamp, 0, "Integer", "Returns the minute of a time of day."},
    {"Second", 200, dateword::Second, E, kStamp, 0, "Integer", "Returns the second of a time of day."},
    {"Sekunde", 200, dateword::Second, G, kStamp, 0, "Integer", "Returns the second of a time of day."},
    {"Millisecond", 200, dateword::Millisecond, E, kStamp, 0, "Integer", "Returns the millisecond of a time of day."},
    {"Millisekunde", 200, dateword::Millisecond, G, kStamp, 0, "Integer", "Returns the millisecond of a time of day."},
    {"IntervalBound", 200, dateword::IntervalBound, E,
     "TimeStamp: DateTime; Interval, Bound: Integer; Offset: DateTime", 2, "DateTime",
     "Returns the indicated bound of the time interval the given time belongs to."},
    {"CombineDateTime", 200, dateword::CombineDateTime, E, "DateValue: Date; TimeValue: Time", 0, "DateTime",
     "Combines a date and a time of day into a date and time."},
    {"WeekDayNo", 200, dateword::WeekDayNo, E, kStamp, 0, "Integer",
     "Returns the number of the weekday of a date, Monday 1 to Sunday 7."},
    {"MakeDate", 200, dateword::MakeDate, E, "Year, Month, Day: Integer", 0, "Date",
     "Makes a date of year, month and day."},
    {"MakeTime", 200, dateword::MakeTime, E, "Hour, Minute, Second, Millisecond: Integer", 0, "Time",
     "Makes a time of day of hour, minute, second and millisecond."},
    {"MakeDateTime", 200, dateword::MakeDateTime, E, "Year, Month, Day, Hour, Minute, Second, Millisecond: Integer", 0,
     "DateTime", "Makes a date and time of its parts."},

    // --- Strings and the file system (group 201): one string argument.
    {"Soundex", 201, stringword::Soundex, E, kText, 0, "String", "Returns the Soundex code of a string."},
    {"Upper", 201, stringword::Upper, E, kText, 0, "String", "Converts a string to upper case."},
    {"Gro\xDF", 201, stringword::Upper, G, kText, 0, "String", "Converts a string to upper case."},
    {"DelFile", 201, stringword::DelFile, E, "FileName: String", 0, "Integer", "Deletes a file."},
    {"Length", 201, stringword::Length, E, kText, 0, "Integer", "Returns the length of a string."},
    {"L\xE4nge", 201, stringword::Length, G, kText, 0, "Integer", "Returns the length of a string."},
    {"Swap", 201, stringword::Swap, E, kText, 0, "String",
     "Exchanges the parts of a string before and after its first caret."},
    {"Asc", 201, stringword::Asc, E, kText, 0, "Integer", "Returns the code of the first character of a string."},
    {"Ascii", 201, stringword::Asc, E, kText, 0, "Integer", "Returns the code of the first character of a string."},
    {"GetEnv", 201, stringword::GetEnv, E, "Name: String", 0, "String",
     "Returns the value of an environment variable."},
    {"IsFile", 201, stringword::IsFile, E, "FileName: String", 0, "Integer", "Returns 1, if the file exists, 0 else."},
    {"MakeDir", 201, stringword::MakeDir, E, "Directory: String", 0, "Integer", "Creates a directory."},
    {"ChDir", 201, stringword::ChDir, E, "Directory: String", 0, "Integer", "Changes the current directory."},
    {"RemDir", 201, stringword::RemDir, E, "Directory: String", 0, "Integer", "Removes a directory."},
    {"SetPara", 201, stringword::SetPara, E, "Command: String", 0, "Integer", "Executes a dot command."},
    {"Val", 201, stringword::Val, E, "Expression: String", 0, "Variant", "Evaluates a string as an expression."},
    {"ValStr", 201, stringword::ValStr, E, "Expression: String", 0, "Variant",
     "Evaluates a string as an expression; the empty string when that fails."},
    {"Compile", 201, stringword::Compile, E, "ModuleName: String", 0, "Integer", "Compiles a module."},
    {"GetPara", 201, stringword::GetPara, E, "Name: String", 0, "Integer",
     "Returns the value of a dot command parameter."},
    {"OemToAnsi", 201, stringword::OemToAnsi, E, kText, 0, "String",
     "Converts a string from the OEM to the ANSI character set."},
    {"AnsiToOem", 201, stringword::AnsiToOem, E, kText, 0, "String",
     "Converts a string from the ANSI to the OEM character set."},
    {"TestKeys", 201, stringword::TestKeys, E, "Keys: String", 0, "String",
     "Returns the key being pressed, if it is one of the given keys."},
    {"InitFont", 201, stringword::InitFont, E, "Definition: String", 0, "Integer", "Defines a print font."},
    {"TestLn", 201, stringword::TestLn, E, kText, 0, "String",
     "Trims a string and appends a line break, if something is left."},
    {"GetSize", 201, stringword::GetSize, E, "FileName: String", 0, "Integer", "Returns the size of a file in bytes."},
    {"CgiGetParam", 201, stringword::CgiGetParam, E, "Name: String", 0, "String",
     "Returns the value of a CGI parameter."},
    {"CgiWrite", 201, stringword::CgiWrite, E, kText, 0, "Integer", "Writes a string to the CGI output."},
    {"CgiWriteLn", 201, stringword::CgiWriteLn, E, kText, 0, "Integer",
     "Writes a string and a line break to the CGI output."},
    {"CgiWriteHtm", 201, stringword::CgiWriteHtm, E, kText, 0, "Integer",
     "Writes a string with HTML escapes to the CGI output."},
    {"Lower", 201, stringword::Lower, E, kText, 0, "String", "Converts a string to lower case."},
    {"Klein", 201, stringword::Lower, G, kText, 0, "String", "Converts a string to lower case."},
    {"RealVal", 201, stringword::RealVal, E, kText, 0, "Real", "Converts a string to a real number."},

    // --- Numbers (group 202).
    {"Abs", 202, numericword::Abs, E, kReal, 0, "Real", "Removes the sign from a number."},
    {"Frac", 202, numericword::Frac, E, kReal, 0, "Real", "Returns the fractional part of a number."},
    {"Int", 202, numericword::Int, E, kReal, 0, "Integer", "Returns the integer part of a number."},
    {"Random", 202, numericword::Random, E, "Range: Integer", 0, "Integer",
     "Returns a random number from 0 to below the range."},
    {"Sin", 202, numericword::Sin, E, kReal, 0, "Real", "Returns the sine of an angle in radians."},
    {"Cos", 202, numericword::Cos, E, kReal, 0, "Real", "Returns the cosine of an angle in radians."},
    {"Log", 202, numericword::Log, E, kReal, 0, "Real", "Returns the natural logarithm of a number."},
    {"Exp", 202, numericword::Exp, E, kReal, 0, "Real", "Returns e raised to the power of a number."},
    {"Sqrt", 202, numericword::Sqrt, E, kReal, 0, "Real", "Returns the square root of a number."},
    {"Chr", 202, numericword::Chr, E, "Code: Integer", 0, "String", "Returns the character of a code."},
    {"DigitStr", 202, numericword::DigitStr, E, "X: Integer", 0, "String", "Spells the digits of a number."},
    {"GetDir", 202, numericword::GetDir, E, "Drive: Integer", 0, "String", "Returns the current directory of a drive."},
    {"DelMemo", 202, numericword::DelMemo, E, "Column: Integer", 0, "Integer", "Does nothing; kept for old programs."},
    {"ParamStr", 202, numericword::ParamStr, E, "Index: Integer", 0, "String",
     "Returns a command-line parameter of the program."},
    {"Arctan", 202, numericword::Arctan, E, kReal, 0, "Real", "Returns the arc tangent of a number."},
    {"Ceil", 202, numericword::Ceil, E, kReal, 0, "Real", "Returns the smallest whole number not below a number."},
    {"Floor", 202, numericword::Floor, E, kReal, 0, "Real", "Returns the largest whole number not above a number."},

    // --- Tables, records, marks and indexes (group 203): the table first.
    {"FirstRec", 203, dataword::FirstRec, E, kTable, 0, "Integer", "Returns the number of the first record."},
    {"LastRec", 203, dataword::LastRec, E, kTable, 0, "Integer", "Returns the number of the last record."},
    {"NextRec", 203, dataword::NextRec, E, kTable, 0, "Integer", "Returns the number of the next record."},
    {"PrevRec", 203, dataword::PrevRec, E, kTable, 0, "Integer", "Returns the number of the previous record."},
    {"FindRec", 203, dataword::FindRec, E, "Table: Integer; Searched, Index: String; Mode: Integer", 0, "Integer",
     "Searches a key in an index and returns the number of the record found."},
    {"ReadRec", 203, dataword::ReadRec, E, "Table, RecordNo: Integer", 0, "Integer", "Reads a record."},
    {"WriteRec", 203, dataword::WriteRec, E, "Table, RecNo, Flush: Integer", 0, "Integer",
     "Writes the record buffer to a record."},
    {"DelRec", 203, dataword::DelRec, E, "Table, RecordNo: Integer", 0, "Integer", "Deletes a record."},
    {"FileSize", 203, dataword::FileSize, E, kTable, 0, "Integer", "Returns the number of records of a table."},
    {"IsMark", 203, dataword::IsMark, E, "Table, RecNo: Integer", 0, "Integer",
     "Returns 1, if the record is marked, 0 else."},
    {"SetMark", 203, dataword::SetMark, E, "Table, RecNo: Integer", 0, "Integer", "Marks a record."},
    {"DelMark", 203, dataword::DelMark, E, "Table, RecNo: Integer", 0, "Integer", "Removes the mark of a record."},
    {"DelMarks", 203, dataword::DelMarks, E, kTable, 0, "Integer", "Removes all marks of a table."},
    {"NMarks", 203, dataword::NMarks, E, kTable, 0, "Integer", "Returns the number of marked records."},
    {"DbName", 203, dataword::DbName, E, kTable, 0, "String", "Returns the full name of a table."},
    {"Label", 203, dataword::Label, E, "Table, ColNo, Complete: Integer", 0, "String", "Returns the name of a column."},
    {"TransOn", 203, dataword::TransOn, E, kTable, 0, "Integer", "Starts a transaction."},
    {"TransOff", 203, dataword::TransOff, E, kTable, 0, "Integer", "Commits the transaction."},
    {"RollBack", 203, dataword::RollBack, E, kTable, 0, "Integer", "Discards the transaction."},
    {"PrimFile", 203, dataword::PrimFile, E, kTable, 0, "Integer", "Makes a table the primary table."},
    {"Access", 203, dataword::Access, E, "Table: Integer; Access: String", 0, "Integer",
     "Chooses the access order of a table."},
    {"RegenAll", 203, dataword::RegenAll, E, kTable, 0, "Integer", "Rebuilds all indexes of a table."},
    {"RecNo", 203, dataword::RecNo, E, kTable, 0, "Integer", "Returns the number of the current record."},
    {"RecNr", 203, dataword::RecNo, G, kTable, 0, "Integer", "Returns the number of the current record."},
    {"IndName", 203, dataword::IndName, E, "Table, IndexNo: Integer", 0, "String", "Returns the name of an index."},
    {"IndDef", 203, dataword::IndDef, E, "Table, IndexNo, Options: Integer", 0, "String",
     "Returns the definition of an index."},
    {"GenIndex", 203, dataword::GenIndex, E, "Table: Integer; IndexDef, IndexName: String; Unique, Capacity: Integer",
     0, "Integer", "Creates an index."},
    {"DelIndex", 203, dataword::DelIndex, E, "Table, IndexNo: Integer", 0, "Integer", "Deletes an index."},
    {"IndNo", 203, dataword::IndNo, E, kTable, 0, "Integer", "Returns the number of the active index."},
    {"IndNr", 203, dataword::IndNo, G, kTable, 0, "Integer", "Returns the number of the active index."},
    {"EditOn", 203, dataword::EditOn, E, kTable, 0, "Integer", "Locks the current record for editing."},
    {"EditOff", 203, dataword::EditOff, E, kTable, 0, "Integer", "Releases the edit lock of the current record."},
    {"SortMark", 203, dataword::SortMark, E, "Table: Integer; IndexDefinition: String", 0, "Integer",
     "Sorts the marks by an index definition."},
    {"GetType", 203, dataword::GetType, E, "Table, FieldNo, Options: Integer", 0, "String",
     "Returns the type letter of a column."},
    {"LabelNo", 203, dataword::LabelNo, E, "Table: Integer; ColumnName: String", 0, "Integer",
     "Returns the number of a column."},
    {"LabelNr", 203, dataword::LabelNo, G, "Table: Integer; ColumnName: String", 0, "Integer",
     "Returns the number of a column."},
    {"MaxLabel", 203, dataword::MaxLabel, E, kTable, 0, "Integer", "Returns the number of columns of a table."},
    {"Lock", 203, dataword::Lock, E, "Table, ForWrite, DontWait: Integer", 0, "Integer",
     "Locks a table for reading or writing."},
    {"Unlock", 203, dataword::Unlock, E, "Table, LockType, Reserved: Integer", 0, "Integer",
     "Releases a lock of a table."},
    {"RegenInd", 203, dataword::RegenInd, E, "Table, IndexNo: Integer", 0, "Integer", "Rebuilds an index."},
    {"GetField", 203, dataword::GetField, E, "Table, FieldNo: Integer", 0, "String",
     "Returns the value of a column as a string."},
    {"SetField", 203, dataword::SetField, E, "Table, FieldNo: Integer; Value: String", 0, "",
     "Sets the value of a column from a string."},
    {"NetUsers", 203, dataword::NetUsers, E, kTable, 0, "Integer", "Returns the number of users of a table."},
    {"SetAuto", 203, dataword::SetAuto, E, "Table, StartValue: Integer", 0, "Integer",
     "Reads or sets the next automatic number of a table."},
    {"ClearDat", 203, dataword::ClearDat, E, kTable, 0, "Integer", "Deletes all records of a table."},
    {"DbDir", 203, dataword::DbDir, E, kTable, 0, "String", "Returns the directory of a table."},
    {"PutMarks", 203, dataword::PutMarks, E, kMarkArray, 0, "Integer", "Marks the records that an array holds."},
    {"GetMarks", 203, dataword::GetMarks, E, "Table: Integer; VAR Marks: Integer[]", 0, "Integer",
     "Copies the marks into an array."},
    {"GetRec", 203, dataword::GetRec, E, "Table: Integer; VAR Data: Real[]", 0, "Integer",
     "Copies the record buffer into an array."},
    {"PutRec", 203, dataword::PutRec, E, "Table: Integer; VAR Buffer: Real[]", 0, "Integer",
     "Copies an array into the record buffer."},
    {"AndMarks", 203, dataword::AndMarks, E, kMarkArray, 0, "Integer", "Keeps only the marks that an array holds."},
    {"NotMarks", 203, dataword::NotMarks, E, kMarkArray, 0, "Integer",
     "Marks the records of an array that were not marked before."},
    {"NewTable", 203, dataword::NewTable, E, "Table: Integer; NewTableName: String; FirstRecordId, TableLevel: Integer",
     0, "Integer", "Creates a new table with the columns of a table."},
    {"SetRecord", 203, dataword::SetRecord, E, "Table, TargetTable: Integer", 0, "",
     "Copies the current record into the record buffer of another table."},
    {"ScanRecs", 203, dataword::ScanRecs, E, kScan, 0, "Integer", "Builds the full-text index of a table."},
    {"MarkTable", 203, dataword::MarkTable, E,
     "Table, IndexTable: Integer; SearchExpr, ExtABC, Operators: String; Mask, RelTable: Integer", 0, "Integer",
     "Marks the records that fit a full-text search."},
    {"ConvBlob", 203, dataword::ConvBlob, E, "Table, Column: Integer", 0, "Integer",
     "Does nothing; kept for old programs."},
    {"SetFilter", 203, dataword::SetFilter, E, "Table: Integer; LowerBound, UpperBound: String", 0, "Integer",
     "Restricts a table to a key range of its active index."},
    {"DatToDbf", 203, dataword::DatToDbf, E, "Table: Integer; DBaseFile: String; ColumnCount, Flag: Integer", 0,
     "Integer", "Exports a table into a dBase file."},
    {"ScanRec", 203, dataword::ScanRec, E, kScan, 0, "Integer", "Adds the current record to the full-text index."},
    {"CurrentRecordId", 203, dataword::CurrentRecordId, E, kTable, 0, "Integer",
     "Returns the last record id a table gave out."},
    {"MoveBegin", 203, dataword::MoveBegin, E, kTable, 0, "Integer", "Moves before the first record."},
    {"ReadNext", 203, dataword::ReadNext, E, kTable, 0, "Integer", "Moves to the next record; 1 when there is one."},
    {"ReadPrev", 203, dataword::ReadPrev, E, kTable, 0, "Integer",
     "Moves to the previous record; 1 when there is one."},
    {"MoveEnd", 203, dataword::MoveEnd, E, kTable, 0, "Integer", "Moves behind the last record."},
    {"ModifyRec", 203, dataword::ModifyRec, E, kTable, 0, "", "Opens the current record for editing."},
    {"NewRec", 203, dataword::NewRec, E, kTable, 0, "", "Starts a new record."},
    {"PostRec", 203, dataword::PostRec, E, kTable, 0, "Integer", "Posts the record being edited or appended."},
    {"EnumStr", 203, dataword::EnumStr, E, "Table, FieldNo, EnumValue: Integer", 0, "String",
     "Returns the name of an enumeration value."},
    {"EnumVal", 203, dataword::EnumVal, E, "Table, FieldNo: Integer; EnumName: String", 0, "Integer",
     "Returns the value of an enumeration name."},
    {"Contains", 203, dataword::Contains, E, kFullText, 0, "Integer",
     "Returns 1, if the current record fits the passed full-text expression, 0 else."},
    {"FullTextRank", 203, dataword::FullTextRank, E, kFullText, 0, "Integer",
     "Returns the relevance of the current record in the full-text result."},

    // --- Text files (group 204).
    {"Reset", 204, textfileword::Reset, E, "FileName: String", 0, "Integer",
     "Opens a text file for reading and returns its handle."},
    {"Rewrite", 204, textfileword::Rewrite, E, "FileName: String", 0, "Integer",
     "Creates a text file and returns its handle."},
    {"Write", 204, textfileword::Write, E, "FileHandle: Integer; S: String", 0, "String",
     "Writes a string to a text file."},
    {"Writeln", 204, textfileword::Writeln, E, "FileHandle: Integer; S: String", 0, "String",
     "Writes a string and a line break to a text file."},
    {"Read", 204, textfileword::Read, E, "FileHandle, Count: Integer", 0, "String",
     "Reads characters from a text file."},
    {"ReadLn", 204, textfileword::ReadLn, E, kHandle, 0, "String", "Reads a line from a text file."},
    {"EoT", 204, textfileword::EoT, E, kHandle, 0, "Integer", "Returns 1 at the end of a text file."},
    {"Close", 204, textfileword::Close, E, kHandle, 0, "Integer", "Closes a text file."},
    {"TAppend", 204, textfileword::TAppend, E, "FileName: String", 0, "Integer",
     "Opens a text file for appending and returns its handle."},

    // --- Two strings (group 206).
    {"Pos", 206, twostringsword::Pos, E, "SubStr, S: String", 0, "Integer",
     "Returns the position of a string in another string."},
    {"Scan", 206, twostringsword::Scan, E, "SubStr, S: String", 0, "Integer",
     "Counts the occurrences of a string in another string."},
    {"SubPath", 206, twostringsword::SubPath, E, "Path, Part: String", 0, "String",
     "Removes the length of a part from the front of a path."},
    {"LTrim", 206, twostringsword::LTrim, E, "S, Chars: String", 0, "String",
     "Removes leading characters from a string."},
    {"RTrim", 206, twostringsword::RTrim, E, "S, Chars: String", 0, "String",
     "Removes trailing characters from a string."},

    // --- Miscellaneous (group 207).
    {"High", 207, miscword::High, E, "Dimension: Integer; A: Real[]", 0, "Integer",
     "Returns the upper bound of a dimension of an array."},
    {"Note", 207, miscword::Note, E, "Text: String", 0, "String", "Stores a note or returns the stored note."},
    {"ReadMemo", 207, miscword::ReadMemo, E, "MemoField, FileName: String; Mode, Extra: Integer", 0, "Integer",
     "Reads a file into a memo column."},
    {"CopyMemo", 207, miscword::CopyMemo, E, "MemoField, FileName: String; CharSet, Extra: Integer", 0, "Integer",
     "Writes a memo column to a file."},
    {"CopyBlob", 207, miscword::CopyBlob, E, "BlobField, FileName: String", 0, "Integer",
     "Copies a blob column into a file."},
    {"ClearBlob", 207, miscword::ClearBlob, E, "BlobField: String", 0, "Integer", "Clears a blob column."},
    {"FileNo", 207, miscword::FileNo, E, "", 0, "Integer", "Returns the slot of the primary table."},
    {"FileNr", 207, miscword::FileNo, E, "", 0, "Integer", "Returns the slot of the primary table."},
    {"TestBit", 207, miscword::TestBit, E, "Number, BitPos: Integer", 0, "Integer",
     "Returns 1, if the bit is set, 0 else."},
    {"MaxFile", 207, miscword::MaxFile, E, "", 0, "Integer", "Returns the highest table slot in use."},
    {"FindTable", 207, miscword::FindTable, E, "TableName: String", 0, "Integer", "Returns the slot of an open table."},
    {"StrSort", 207, miscword::StrSort, E, "VAR A: String[]; Index: Integer", 0, "Integer", "Sorts a string array."},
    {"Round", 207, miscword::Round, E, "Number: Real; Precision: Integer", 0, "Real",
     "Rounds a number to a number of decimals."},
    {"UserNo", 207, miscword::UserNo, E, "", 0, "Integer", "Returns the user number of the session."},
    {"Calc", 207, miscword::Calc, E, "Value: Real", 0, "Variant", "Returns the value of its argument."},
    {"Wert", 207, miscword::Calc, G, "Value: Real", 0, "Variant", "Returns the value of its argument."},
    {"NTimes", 207, miscword::NTimes, E, "S: String; Count: Integer", 0, "String", "Repeats a string."},
    {"XMal", 207, miscword::NTimes, E, "S: String; Count: Integer", 0, "String", "Repeats a string."},
    {"Exchange", 207, miscword::Exchange, E, "S, Old, New: String", 0, "String",
     "Replaces every occurrence of a string by another string."},
    {"GotoXY", 207, miscword::GotoXY, E, "X, Y: Integer", 0, "Integer", "Moves the print cursor."},
    {"Str", 207, miscword::Str, E,
     "Value: Real; Width, Precision: Integer; ThousandSeparator, FillChar, DecimalChar: String", 1, "String",
     "Converts the number to a string."},
    {"Halt", 207, miscword::Halt, E, "", 0, "Integer", "Stops the running program."},
    {"Today", 207, miscword::Today, E, "", 0, "Date", "Returns today's date."},
    {"Now", 207, miscword::Now, E, "", 0, "Time", "Returns the time of day."},
    {"LeftStr", 207, miscword::LeftStr, E, "S: String; Count: Integer", 0, "String",
     "Returns the first characters of a string."},
    {"Links", 207, miscword::LeftStr, G, "S: String; Count: Integer", 0, "String",
     "Returns the first characters of a string."},
    {"Rechts", 207, miscword::Rechts, E, "S: String; Count: Integer", 0, "String",
     "Returns the last characters of a string."},
    {"RightStr", 207, miscword::Rechts, E, "S: String; Count: Integer", 0, "String",
     "Returns the last characters of a string."},
    {"PlaySound", 207, miscword::PlaySound, E, "BlobField: String", 0, "Integer", "Plays the sound of a blob column."},
    {"LinkBlob", 207, miscword::LinkBlob, E, "BlobField, FileName: String; Format: Integer", 0, "Integer",
     "Links a file to a blob column."},
    {"WhereX", 207, miscword::WhereX, E, "", 0, "Integer", "Returns the column of the print cursor."},
    {"WhereY", 207, miscword::WhereY, E, "", 0, "Integer", "Returns the line of the print cursor."},
    {"FSum", 207, miscword::FSum, E, "FirstColumn: Real; Count: Integer", 0, "Real",
     "Adds the values of consecutive columns."},
    {"Redim", 207, miscword::Redim, E,
     "VAR A: Real[]; Rank1, Rank2, Rank3, Rank4, Rank5, Rank6, Rank7, Rank8, Rank9, Rank10: Integer", 0, "",
     "Changes the dimensions of an array."},
    {"InArray", 207, miscword::InArray, E, "Value: Real; A: Real[]", 0, "Integer",
     "Returns 1, if the array holds the value, 0 else."},
    {"MarkRel", 207, miscword::MarkRel, E, "Table, RelTable, Mode, Mask: Integer", 0, "Integer",
     "Marks the records linked to the current record over a relation table."},
    {"RelIndex", 207, miscword::RelIndex, E, "RelTable, IndexNo, Mode: Integer", 0, "Integer",
     "Builds the fast index of a relation table."},
    {"ClrArray", 207, miscword::ClrArray, E, "VAR A: Real[]", 0, "", "Clears every element of an array."},
    {"NetId", 207, miscword::NetId, E, "", 0, "String", "Returns the network identity of the session."},
    {"ExecProg", 207, miscword::ExecProg, E, "Program: String", 0, "Integer", "Executes a program text."},
    {"PrivDir", 207, miscword::PrivDir, E, "", 0, "String", "Returns the private directory of the session."},
    {"NHandles", 207, miscword::NHandles, E, "", 0, "Integer", "Returns the number of free text file handles."},
    {"MemoStr", 207, miscword::MemoStr, E, "MemoField: String; Length: Integer", 0, "String",
     "Returns the text of a memo column."},
    {"Memo2Html", 207, miscword::Memo2Html, E,
     "MemoField, FileName, BaseURL, FirstPicture, DefaultPicture, BackPicture: String", 0, "Integer",
     "Exports a memo column as HTML."},
    {"Text2Clip", 207, miscword::Text2Clip, E, "", 0, "Integer", "Copies the RAM text to the clipboard."},
    {"Clip2Text", 207, miscword::Clip2Text, E, "", 0, "Integer", "Copies the clipboard into the RAM text."},
    {"MemoLen", 207, miscword::MemoLen, E, "MemoField: String", 0, "Integer", "Returns the length of a memo column."},
    {"EmbedBlob", 207, miscword::EmbedBlob, E, "BlobField, FileName: String; Format: Integer", 0, "Integer",
     "Embeds a file into a blob column."},
    {"BlobSize", 207, miscword::BlobSize, E, "BlobField: String", 0, "Integer", "Returns the size of a blob column."},
    {"BitAnd", 207, miscword::BitAnd, E, "O1, O2: Integer", 0, "Integer", "Returns the bits set in both numbers."},
    {"BitAndNot", 207, miscword::BitAndNot, E, "O1, O2: Integer", 0, "Integer",
     "Returns the bits set in the first number and not in the second."},
    {"BitOr", 207, miscword::BitOr, E, "O1, O2: Integer", 0, "Integer", "Returns the bits set in either number."},
    {"FillStr", 207, miscword::FillStr, E, "Str, FillStr: String; Length: Integer", 0, "String",
     "Fills a string up to a length."},
    {"Subst", 207, miscword::Subst, E, "OldString, NewString: String; Mode: Integer", 0, "Integer",
     "Replaces a placeholder in the RAM text."},
    {"ToHtml", 207, miscword::ToHtml, E, "S, Exceptions: String", 0, "String",
     "Converts the characters of a string to HTML."},
    {"GetLinkedFile", 207, miscword::GetLinkedFile, E, "BlobField: String", 0, "String",
     "Returns the name of the file a blob column links to."},
    {"DbfToDat", 207, miscword::DbfToDat, E, "DBaseFile, BmxFile: String", 0, "Integer",
     "Converts a dBase file into a table."},
    {"CreateObject", 207, miscword::CreateObject, E, "ClassName: String", 0, "Object",
     "Creates an object of a script class."},
    {"CreateOleObject", 207, miscword::CreateOleObject, E, "ClassName: String", 0, "OleObject",
     "Creates an automation object."},
    {"BitNot", 207, miscword::BitNot, E, "O: Integer", 0, "Integer", "Returns the inverted bits of a number."},
    {"BitXor", 207, miscword::BitXor, E, "O1, O2: Integer", 0, "Integer",
     "Returns the bits set in exactly one of two numbers."},
    {"BitShl", 207, miscword::BitShl, E, "O, N: Integer", 0, "Integer", "Shifts the bits of a number to the left."},
    {"BitShr", 207, miscword::BitShr, E, "O, N: Integer", 0, "Integer", "Shifts the bits of a number to the right."},
    {"HexStr", 207, miscword::HexStr, E, "Value, Digits: Integer", 1, "String",
     "Converts a number to a hexadecimal string."},
    {"IsUndef", 207, miscword::IsUndef, E, "Value: Real", 0, "Integer", "Returns 1, if the value is null, 0 else."},
    {"NewGuid", 207, miscword::NewGuid, E, "", 0, "String", "Returns a new GUID as a string."},
    {"Assigned", 207, miscword::Assigned, E, "Arg: Object", 0, "Integer",
     "Returns 1, if the object is assigned, 0 else."},
    {"Zugewiesen", 207, miscword::Assigned, G, "Arg: Object", 0, "Integer",
     "Returns 1, if the object is assigned, 0 else."},

    // --- Print styles (group 209).
    {"Bold", 209, printword::Bold, E, "On: Integer", 0, "String", "Switches bold print on or off."},
    {"Italic", 209, printword::Italic, E, "On: Integer", 0, "String", "Switches italic print on or off."},

    // --- Aggregates (group 227).
    {"First", 227, 1, E, kAggregate, 0, "Variant", "Returns the first value that is not null."},
    {"Last", 227, 2, E, kAggregate, 0, "Variant", "Returns the last value that is not null."},
    {"Pick", 227, 3, E, "Value: Real; Condition: Search-Condition", 0, "Variant",
     "Returns the value of the last record for which the condition held."},
    {"Sum", 227, 4, E, kAggregate, 0, "Real", "Returns the sum of the values."},
    {"Max", 227, 5, E, kAggregate, 0, "Variant", "Returns the greatest value."},
    {"Min", 227, 6, E, kAggregate, 0, "Variant", "Returns the smallest value."},
    {"MaxN", 227, 7, E, kAggregate, 0, "Variant", "Returns the third greatest value."},
    {"MinN", 227, 8, E, kAggregate, 0, "Variant", "Returns the third smallest value."},
    {"Count", 227, 9, E, kAggregate, 0, "Integer", "Counts the values that are not null."},
    {"Avg", 227, 10, E, kAggregate, 0, "Real", "Returns the mean of the values that are not null."},
    {"Mean", 227, 10, E, kAggregate, 0, "Real", "Returns the mean of the values that are not null."},
    {"ZSum", 227, 11, E, kAggregate, 0, "Real", "Returns the intermediate sum of the values."},
    {"ZCount", 227, 12, E, kAggregate, 0, "Integer", "Counts the values that are not null, as an intermediate count."},
};

// SortedRows copies into an array of exactly this size without checking bounds. One row too many
// would write past its end, and one too few would leave an unfilled entry that the sort and the
// search would treat as a word.
static_assert(std::size(kRows) == BmxFuncDescriptionCount);

// Every row not named here has kind 1.
constexpr std::string_view kKind0[] = {
    "Alles", "AndMarks", "bis", "Bold", "Calc", "Ceil", "CgiGetParam", "CgiWrite", "CgiWriteHtm", "CgiWriteLn",
    "ConvBlob", "CreateObject", "C_Form", "Default", "Enth\xE4lt", "Equal", "EsGibt", "EVL", "Exists", "Fields",
    "Floor", "From", "FSum", "HL", "in", "ist", "Kleiner", "Less", "Like", "L_Form", "Min", "MinN", "Mod",
    "Nicht", "not", "Not_Equal", "Oder", "or", "PlaySound", "SumRecs"};
// The kind can't be derived from the group: among the aggregates "Max" is listed here, "Min" under
// kind 0 and "Count" under kind 3, while "Sum" is here too. Synonyms may differ as well, such as
// "Exists" with kind 0 and "Sub" with kind 3, although both have code 218.
constexpr std::string_view kKind2[] = {
    "Ab", "\xC4hnlich", "and", "Avg", "Div", "First", "Greater", "Gr\xF6\xDF" "er", "Has", "Hat", "Max", "MaxN",
    "Mean", "Pick", "R_Form", "similar", "Sum", "und", "ungleich", "upto", "VL", "von", "VX", "wie", "ZCount",
    "ZSum"};
// An entry must repeat the spelling of its row byte for byte, including case: it is "ReadLn" but
// "Writeln". A name that matches no row has no effect here and raises no error, and the row it was
// meant for silently gets kind 1.
constexpr std::string_view kKind3[] = {
    "Access", "BlobSize", "ChDir", "ClearBlob", "ClearDat", "Clip2Text", "Close", "ClrArray", "Compile",
    "Contains", "CopyBlob", "CopyMemo", "Count", "CountRecs", "CreateOleObject", "DatToDbf", "DbfToDat", "DbName",
    "DelFile", "DelIndex", "DelMark", "DelMarks", "DelMemo", "DelRec", "EditOff", "EditOn", "EmbedBlob", "EoT",
    "ExecMacro", "ExecProg", "FileNo", "FileNr", "FileSize", "FindRec", "FirstRec", "FullTextRank", "GenIndex",
    "GetField", "GetLinkedFile", "GetMarks", "GetRec", "GotoXY", "Halt", "High", "InArray", "InitFont", "IsUndef",
    "Italic", "Last", "LastRec", "Link", "LinkBlob", "LinkCount", "LinkSum", "Lock", "LoopRecs", "MakeDir",
    "MarkRel", "MarkTable", "Memo2Html", "MemoLen", "MemoStr", "ModifyRec", "MoveBegin", "MoveEnd", "NewRec",
    "NewTable", "NextRec", "NHandles", "NLoop", "NotMarks", "PostRec", "PrevRec", "PrimFile", "Print",
    "PutMarks", "PutRec", "Read", "ReadLn", "ReadMemo", "ReadNext", "ReadPrev", "ReadRec", "RecNo", "RecNr",
    "Redim", "RegenAll", "RegenInd", "RelIndex", "RemDir", "Reset", "Rewrite", "RollBack", "ScanRec", "ScanRecs",
    "SetAuto", "SetField", "SetFilter", "SetMark", "SetPara", "SetRecord", "SortMark", "StrSort", "Sub", "Subst",
    "TAppend", "TestLn", "Text2Clip", "TransOff", "TransOn", "Unlock", "Write", "Writeln", "WriteRec", "XWert"};

// Gives the kind of a row by looking its name up in the three lists. It runs once per row while
// the table is built, so the linear searches cost nothing later. The first list that holds the
// name decides: "Calc" gives 0, "Sum" gives 2, "Print" gives 3, and "Abs", which is in none of
// them, gives 1.
int32_t KindOf(std::string_view name) {
  // A generic lambda, because the lists have different lengths and are thus different array types.
  // The comparison is exact and case-sensitive, unlike that of the word search.
  const auto in = [name](const auto& list) { return std::find(std::begin(list), std::end(list), name) != std::end(list); };
  if (in(kKind0)) return 0;
  if (in(kKind2)) return 2;
  if (in(kKind3)) return 3;
  return 1;
}

// Wraps the array so that the lambda in SortedRows can fill and sort a local one and return it
// whole. Entry 0 of Rows is row number 1 for callers.
struct Table {
  std::array<TBmxResWord, BmxFuncDescriptionCount> Rows;
};

// Built once; the order is the engine's collation, which the binary search
// of FindBmxFunc relies on.
const Table& SortedRows() {
  // The language runs this initializer once, on the first call, and makes other threads that
  // arrive meanwhile wait for it. Afterwards the table is const, so concurrent reads need no lock,
  // and pointers to its rows stay valid until the program ends.
  static const Table table = [] {
    Table t;
    size_t i = 0;
    // The initializer goes by position and passes the code before the group, the reverse of their
    // order in Row. Swapping the two would mix up every lookup, so keep this in step with the
    // fields of TBmxResWord.
    for (const Row& r : kRows)
      t.Rows[i++] = TBmxResWord{r.Name,        r.Code,      r.Group,      r.Language, KindOf(r.Name),
                                r.Parameters,  r.MinParams, r.ResultType, r.Description};
    // The stable sort keeps the order of kRows for names that compare equal, so the row numbers
    // come out the same in every run.
    std::stable_sort(t.Rows.begin(), t.Rows.end(), [](const TBmxResWord& a, const TBmxResWord& b) {
      // Must remain the comparison that SearchBmxFunc uses. It also has to be strictly less than
      // zero, as the sort requires that a name does not come before itself.
      return StrCmpIAnsi(a.Name, b.Name) < 0;
    });
    return t;
  }();
  return table;
}

}  // namespace

// Turns a row number into its row, or nullptr outside 1 to BmxFuncDescriptionCount. The functions
// below that take a row rely on this check, which also catches the -1 that FindBmxFuncDescription
// returns for an unknown code. The caller doesn't own the row and must not delete it.
const TBmxResWord* GetResWord(int32_t row) {
  if (row < 1 || row > BmxFuncDescriptionCount) return nullptr;
  // Row numbers start at 1 and the array at 0, so row 1 is the first name in collation order.
  return &SortedRows().Rows[size_t(row - 1)];
}

namespace {

// Binary search over the sorted table. On a hit it fills group and code; on a miss it returns
// false and leaves both as they were, and FindBmxFunc keeps the same promise towards its own
// callers.
bool SearchBmxFunc(std::string_view word, uint8_t& group, uint8_t& code) {
  const auto& rows = SortedRows().Rows;
  // The bounds are row numbers and both ends belong to the range still to be searched. They stay
  // within the table size, so their sum can't overflow.
  int32_t low = 1, high = BmxFuncDescriptionCount;
  // Each miss moves one bound past the middle row, so the range shrinks in every round and the
  // loop ends when it is empty. With rows 5 to 8 left the middle is 6; a word that sorts before it
  // leaves row 5 alone, one behind it leaves 7 and 8.
  while (high >= low) {
    const int32_t middle = (low + high) / 2;
    const TBmxResWord& r = rows[size_t(middle - 1)];
    // Negative when the word sorts before the middle name, which rules out that row and all rows
    // behind it. The order of the arguments matters: exchanged, the search would run towards the
    // wrong half.
    const int32_t c = StrCmpIAnsi(word, r.Name);
    if (c == 0) {
      group = r.Group;
      code = r.Code;
      return true;
    }
    if (c < 0)
      high = middle - 1;
    else
      low = middle + 1;
  }
  return false;
}

// The SQL parser asks for every identifier it meets (a column name may be
// a function called without arguments), and each search collates some ten
// words. The table never changes, so the answer for the same bytes is the
// same: a thread keeps its recent answers by word, longer words aside.
constexpr std::size_t kRecentWords = 64;
// Bounds the bytes that a slot stores in place, so caching a word needs no allocation. It must not
// exceed 255, because a slot keeps the length in a uint8_t. A longer limit also costs memory in
// every thread that looks up words, as each has its own set of slots.
constexpr std::size_t kLongestRecentWord = 32;

// One remembered answer, with the exact bytes of the word it belongs to. Misses are remembered as
// well as hits, which pays off for column names that are no functions and are asked for again and
// again.
struct TRecentWord {
  // False until the slot is first filled, and false again while it is being refilled. Without it
  // an untouched slot, with size 0, would pass for a remembered answer to the empty word.
  bool Valid = false;
  // The remembered return value. Group and Code mean something only when it is true, because a
  // miss leaves in them whatever the slot held before.
  bool Found = false;
  uint8_t Group = 0, Code = 0;
  // The length is compared before the bytes, so "Read" can't match a slot that holds "ReadLn".
  uint8_t Size = 0;
  // Not terminated by a zero. Only the first Size bytes count; behind them may be the rest of a
  // longer word that used the slot earlier.
  char Bytes[kLongestRecentWord] = {};
};

// Chooses the slot of a word with the FNV-1a hash over its bytes. The hash sees the case of
// letters, so two spellings that the table treats as one word may sit in different slots; this
// costs a second search but gives the same answer.
std::size_t RecentSlot(std::string_view word) {
  uint32_t h = 2166136261u;
  // The cast keeps bytes above 127, such as the first letter of "\xC4hnlich", from being
  // sign-extended where char is signed. The multiplication wraps around in 32 bits, which is well
  // defined for unsigned numbers.
  for (const char c : word) h = (h ^ uint8_t(c)) * 16777619u;
  // The modulo by 64 looks only at the lowest six bits, so the upper half is folded in first to
  // let it take part. The empty word leaves the start value 0x811C9DC5 unchanged; folding makes
  // its low half 0x1CD9, which gives slot 25.
  return (h ^ (h >> 16)) % kRecentWords;
}

}  // namespace

// Looks a word up and returns whether the table has it, for example "Sum" with group 227 and code
// 4. Words of up to 32 bytes go through the slots of the calling thread, longer ones straight to
// the search. On a miss group and code keep the values the caller gave them on either path.
bool FindBmxFunc(std::string_view word, uint8_t& group, uint8_t& code) {
  // Only the view is shortened and the caller's text stays as it is. Of a longer word just the
  // first 255 bytes take part in the comparison.
  if (word.size() > 255) word = word.substr(0, 255);
  // Besides skipping the cache, this guards the code below: from here on the word fits into Bytes
  // and its length fits into Size.
  if (word.size() > kLongestRecentWord) return SearchBmxFunc(word, group, code);
  // Every thread has its own slots, so they are read and written without a lock. They never need
  // clearing, since the table they remember doesn't change.
  thread_local std::array<TRecentWord, kRecentWords> recent;
  // Each word has exactly one possible slot, so two words with the same slot number displace each
  // other. That only costs a new search, because the stored bytes are compared before an answer is
  // used. It must be a reference; a copy would lose what is stored below.
  TRecentWord& slot = recent[RecentSlot(word)];
  // (An empty view may have no bytes at all to compare or copy.)
  if (!slot.Valid || slot.Size != word.size() ||
      (!word.empty() && std::memcmp(slot.Bytes, word.data(), word.size()) != 0)) {
    // Cleared before anything else changes, so that if the search is left by an exception the slot
    // isn't taken for a complete answer with the old word and the new result.
    slot.Valid = false;
    // The search writes straight into the slot and not into the caller's variables, which are set
    // further down only on a hit.
    slot.Found = SearchBmxFunc(word, slot.Group, slot.Code);
    slot.Size = uint8_t(word.size());
    if (!word.empty()) std::memcpy(slot.Bytes, word.data(), word.size());
    // Set last, once the result, the length and the bytes belong together.
    slot.Valid = true;
  }
  // Reached with a matching slot, whether it was just filled or found that way. The test keeps
  // leftover values of an earlier word in the slot from reaching the caller after a miss.
  if (slot.Found) {
    group = slot.Group;
    code = slot.Code;
  }
  return slot.Found;
}

// Counts rows and not distinct codes, so synonyms such as "Day" and "Tag" count separately. Group
// 209 gives 2 and an unknown group 0. The result is the upper limit of n for FuncName.
int32_t NFuncs(uint8_t group) {
  const auto& rows = SortedRows().Rows;
  return int32_t(std::count_if(rows.begin(), rows.end(), [group](const TBmxResWord& r) { return r.Group == group; }));
}

// Returns the n-th name of a group in collation order, counted from 1. For group 209, n = 1 gives
// "Bold", n = 2 "Italic" and n = 3 the empty string. Each call scans from the front, so listing a
// whole group this way starts over for every name.
std::string FuncName(uint8_t group, int32_t n, int16_t& language) {
  // Set first, so that both ways out with an empty name leave a defined value instead of what the
  // caller had in it.
  language = 0;
  // The countdown below stops when n reaches exactly 0, which a start value of 0 or less would
  // miss.
  if (n < 1) return {};
  for (const TBmxResWord& r : SortedRows().Rows)
    if (r.Group == group && --n == 0) {
      language = r.Language;
      return std::string(r.Name);
    }
  return {};
}

// Returns the number of the first row in collation order with this group and code, or -1. With
// synonyms it may be a German row: for group 0 and code 92 it is that of "Oder", which sorts
// before "or". The result, even -1, can be passed on to the functions that take a row.
int32_t FindBmxFuncDescription(uint8_t group, uint8_t code) {
  const auto& rows = SortedRows().Rows;
  // A linear scan, because the table is sorted by name and not by group and code.
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].Group == group && rows[i].Code == code) return int32_t(i + 1);
  return -1;
}

// Returns the first name marked as English, so for group 0 and code 92 it skips "Oder" and gives
// "or". Where several are marked, collation decides: group 227 with code 10 gives "Avg" and not
// "Mean". The result is empty for an unknown code and also for one that has only German names,
// such as 132 in group 0.
std::string GetBmxFuncName(uint8_t group, uint8_t code) {
  for (const TBmxResWord& r : SortedRows().Rows)
    if (r.Group == group && r.Code == code && r.Language == flEnglish) return std::string(r.Name);
  return {};
}

// Takes a row number and returns the name in that row whatever its language. Since no row has an
// empty name, an empty result means that the number was out of range.
std::string GetBmxFuncName2(int32_t row) {
  const TBmxResWord* r = GetResWord(row);
  return r ? std::string(r->Name) : std::string();
}

// An empty result has two meanings, a row number out of range or a word without a declared result.
// Call GetResWord where the difference matters.
std::string GetBmxFuncResultType(int32_t row) {
  const TBmxResWord* r = GetResWord(row);
  return r ? std::string(r->ResultType) : std::string();
}

// Returns a copy, which the caller may change or keep. As with the result type, an empty string
// may come from a valid row.
std::string GetBmxFuncText(int32_t row) {
  const TBmxResWord* r = GetResWord(row);
  return r ? std::string(r->Description) : std::string();
}

// Returns the kind that KindOf gave the word. 0 is a real kind, for example of "Calc", and also
// the answer for a row number out of range, so it can't serve as an error check.
int32_t GetBmxFuncSort(int32_t row) {
  const TBmxResWord* r = GetResWord(row);
  return r ? r->Kind : 0;
}

// Derives the number of parameters from their text, so there is no second number to keep in step
// with it. An empty text has to be handled first, since the count of separators plus one would
// make it 1.
int32_t GetBmxFuncMaxParams(int32_t row) {
  const TBmxResWord* r = GetResWord(row);
  if (!r || r->Parameters.empty()) return 0;
  // Names of one type are separated by commas and types by semicolons, so there is one separator
  // fewer than there are parameters. "IntervalBound" has one comma and two semicolons, hence 4. An
  // open list counts its dots as one parameter: "Select: Integer; ..." gives 2, which is no real
  // upper limit for "Choice".
  return int32_t(std::count(r->Parameters.begin(), r->Parameters.end(), ',') +
                 std::count(r->Parameters.begin(), r->Parameters.end(), ';')) +
         1;
}

// Returns the stated minimum or, where the row says 0, the full parameter count. "Str" states 1 of
// its 6 parameters, while "Pos" states 0 and so needs both of its 2. A word without parameters and
// a row number out of range both give 0.
int32_t GetBmxFuncMinParams(int32_t row) {
  const TBmxResWord* r = GetResWord(row);
  if (!r) return 0;
  return r->MinParams != 0 ? r->MinParams : GetBmxFuncMaxParams(row);
}

// Builds the text that follows the name in a help line; the name itself isn't included. "Pos"
// gives "(SubStr, S: String): Integer", "Today" gives ": Date", and "SetField" gives only its
// parameters in brackets. The result is empty only for a row number out of range, because the last
// step fills in a text for words that have neither part.
std::string GetBmxFuncSignature(int32_t row) {
  const TBmxResWord* r = GetResWord(row);
  if (!r) return {};
  std::string text;
  if (!r->Parameters.empty()) text.append("(").append(r->Parameters).append(")");
  if (!r->ResultType.empty()) text.append(": ").append(r->ResultType);
  // Applies to words such as "HL" and "From". The literal is split after the escape because the c
  // that follows is a hex digit and would be taken into it; the text uses the same single-byte
  // characters as the names.
  if (text.empty()) text = "*Weder Parameter noch R\xFC" "ckgabewert*";
  return text;
}

// Copies the whole table in collation order, so element i of the result is row i + 1. The caller
// may reorder or change the copy without affecting lookups; to read one row, GetResWord avoids the
// copying.
std::vector<TBmxResWord> GetResWords() {
  const auto& rows = SortedRows().Rows;
  return {rows.begin(), rows.end()};
}

// Maps a column type number to its name, or to an empty view outside -1 to 21. The view refers to
// the name table itself, so nothing is allocated and nothing has to be freed.
std::string_view GetColumnTypeName(int32_t dataType) {
  if (dataType < -1 || dataType > 21) return {};
  // The numbers start at -1, so they are shifted by one: -1 reads entry 0 and 21 reads entry 22.
  // BmxColumnTypeNames therefore needs at least 23 entries, and the check above has to move along
  // with it when a type is added.
  return BmxColumnTypeNames[size_t(dataType + 1)];
}

}  // namespace brenmox
