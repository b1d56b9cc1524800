#pragma once
// The sub-codes of the function groups of bmxwords.h. In compiled code a
// function is its group's tag followed by one of these bytes; each solver
// handler reads the byte and switches on these names. The numbers are part
// of the compiled-code format and never change. Each name is the
// function's English word (its German word where it has no English one).

#include <cstdint>

#include "brenmox/expr/bmxwords.h"

namespace brenmox {

// Group 200 (fgDate): dates and times.
namespace dateword {
enum : uint8_t {
  Day = 1,              // Returns the day of the month of a date.
  Month = 2,            // Returns the month of a date.
  Year = 3,             // Returns the year of a date.
  TimeStr = 4,          // Converts the time of day to a string.
  DateStr = 5,          // Converts the date to a string.
  DayOfWeek = 6,        // Returns the name of the weekday of a date.
  Week = 7,             // Returns the ISO 8601 week number of a date.
  DateTimeStr = 8,      // Converts the date and the time of day to a string.
  DateTimeVal = 9,      // Converts a string to a date and time.
  Hour = 10,            // Returns the hour of a time of day.
  Minute = 11,          // Returns the minute of a time of day.
  Second = 12,          // Returns the second of a time of day.
  Millisecond = 13,     // Returns the millisecond of a time of day.
  IntervalBound = 14,   // Returns the indicated bound of the time interval the given time belongs to.
  CombineDateTime = 15, // Combines a date and a time of day into a date and time.
  WeekDayNo = 16,       // Returns the number of the weekday of a date, Monday 1 to Sunday 7.
  MakeDate = 17,        // Makes a date of year, month and day.
  MakeTime = 18,        // Makes a time of day of hour, minute, second and millisecond.
  MakeDateTime = 19,    // Makes a date and time of its parts.
};
}  // namespace dateword

// Group 201 (fgString): one string, files and directories, CGI.
namespace stringword {
enum : uint8_t {
  Soundex = 1,          // Returns the Soundex code of a string.
  Upper = 3,            // Converts a string to upper case.
  DelFile = 4,          // Deletes a file.
  Length = 5,           // Returns the length of a string.
  Swap = 6,             // Exchanges the parts of a string before and after its first caret.
  Asc = 9,              // Returns the code of the first character of a string.
  GetEnv = 11,          // Returns the value of an environment variable.
  IsFile = 15,          // Returns 1, if the file exists, 0 else.
  MakeDir = 17,         // Creates a directory.
  ChDir = 18,           // Changes the current directory.
  RemDir = 19,          // Removes a directory.
  SetPara = 21,         // Executes a dot command.
  Val = 22,             // Evaluates a string as an expression.
  ValStr = 23,          // Evaluates a string as an expression; the empty string when that fails.
  Compile = 24,         // Compiles a module.
  GetPara = 25,         // Returns the value of a dot command parameter.
  OemToAnsi = 26,       // Converts a string from the OEM to the ANSI character set.
  AnsiToOem = 27,       // Converts a string from the ANSI to the OEM character set.
  TestKeys = 30,        // Returns the key being pressed, if it is one of the given keys.
  StripHtml = 31,       // (no word) The argument with HTML tags removed and character entities decoded.
  InitFont = 35,        // Defines a print font.
  AllToHtml = 36,       // (no word) The argument with every character in its HTML form.
  TestLn = 37,          // Trims a string and appends a line break, if something is left.
  GetSize = 38,         // Returns the size of a file in bytes.
  CgiGetParam = 40,     // Returns the value of a CGI parameter.
  CgiWrite = 41,        // Writes a string to the CGI output.
  CgiWriteLn = 42,      // Writes a string and a line break to the CGI output.
  CgiWriteHtm = 44,     // Writes a string with HTML escapes to the CGI output.
  Lower = 46,           // Converts a string to lower case.
  RealVal = 47,         // Converts a string to a real number.
};
}  // namespace stringword

// Group 202 (fgNumeric): numbers.
namespace numericword {
enum : uint8_t {
  Abs = 1,              // Removes the sign from a number.
  Frac = 2,             // Returns the fractional part of a number.
  Int = 3,              // Returns the integer part of a number.
  Random = 4,           // Returns a random number from 0 to below the range.
  Sin = 5,              // Returns the sine of an angle in radians.
  Cos = 6,              // Returns the cosine of an angle in radians.
  Log = 7,              // Returns the natural logarithm of a number.
  Exp = 8,              // Returns e raised to the power of a number.
  Sqrt = 9,             // Returns the square root of a number.
  Chr = 10,             // Returns the character of a code.
  DigitStr = 11,        // Spells the digits of a number.
  GetDir = 17,          // Returns the current directory of a drive.
  DelMemo = 24,         // Does nothing; kept for old programs.
  ParamStr = 25,        // Returns a command-line parameter of the program.
  ReadRecords = 26,     // (no word) In evaluation mode 3, whether table reads fetch the records.
  Arctan = 27,          // Returns the arc tangent of a number.
  Ceil = 28,            // Returns the smallest whole number not below a number.
  Floor = 29,           // Returns the largest whole number not above a number.
};
}  // namespace numericword

// Group 203 (fgData): records, marks, indexes, transactions and full text of a table.
namespace dataword {
enum : uint8_t {
  FirstRec = 2,         // Returns the number of the first record.
  LastRec = 3,          // Returns the number of the last record.
  NextRec = 4,          // Returns the number of the next record.
  PrevRec = 5,          // Returns the number of the previous record.
  FindRec = 6,          // Searches a key in an index and returns the number of the record found.
  ReadRec = 7,          // Reads a record.
  WriteRec = 8,         // Writes the record buffer to a record.
  DelRec = 9,           // Deletes a record.
  FileSize = 10,        // Returns the number of records of a table.
  IsMark = 11,          // Returns 1, if the record is marked, 0 else.
  SetMark = 12,         // Marks a record.
  DelMark = 13,         // Removes the mark of a record.
  DelMarks = 14,        // Removes all marks of a table.
  NMarks = 15,          // Returns the number of marked records.
  DbName = 16,          // Returns the full name of a table.
  Label = 17,           // Returns the name of a column.
  TransOn = 18,         // Starts a transaction.
  TransOff = 19,        // Commits the transaction.
  RollBack = 20,        // Discards the transaction.
  PrimFile = 21,        // Makes a table the primary table.
  Access = 22,          // Chooses the access order of a table.
  RegenAll = 23,        // Rebuilds all indexes of a table.
  RecNo = 25,           // Returns the number of the current record.
  IndName = 27,         // Returns the name of an index.
  IndDef = 28,          // Returns the definition of an index.
  GenIndex = 29,        // Creates an index.
  DelIndex = 30,        // Deletes an index.
  IndNo = 31,           // Returns the number of the active index.
  EditOn = 33,          // Locks the current record for editing.
  EditOff = 34,         // Releases the edit lock of the current record.
  SortMark = 35,        // Sorts the marks by an index definition.
  GetType = 36,         // Returns the type letter of a column.
  LabelNo = 37,         // Returns the number of a column.
  MaxLabel = 38,        // Returns the number of columns of a table.
  Lock = 39,            // Locks a table for reading or writing.
  Unlock = 40,          // Releases a lock of a table.
  RegenInd = 41,        // Rebuilds an index.
  GetField = 42,        // Returns the value of a column as a string.
  SetField = 43,        // Sets the value of a column from a string.
  NetUsers = 44,        // Returns the number of users of a table.
  SetAuto = 45,         // Reads or sets the next automatic number of a table.
  ClearDat = 47,        // Deletes all records of a table.
  DbDir = 48,           // Returns the directory of a table.
  PutMarks = 49,        // Marks the records that an array holds.
  GetMarks = 50,        // Copies the marks into an array.
  GetRec = 51,          // Copies the record buffer into an array.
  PutRec = 52,          // Copies an array into the record buffer.
  AndMarks = 53,        // Keeps only the marks that an array holds.
  NotMarks = 54,        // Marks the records of an array that were not marked before.
  NewTable = 55,        // Creates a new table with the columns of a table.
  SetRecord = 56,       // Copies the current record into the record buffer of another table.
  ScanRecs = 59,        // Builds the full-text index of a table.
  MarkTable = 60,       // Marks the records that fit a full-text search.
  ConvBlob = 61,        // Does nothing; kept for old programs.
  SetFilter = 62,       // Restricts a table to a key range of its active index.
  DatToDbf = 63,        // Exports a table into a dBase file.
  ScanRec = 64,         // Adds the current record to the full-text index.
  MarkBits = 65,        // (no word) Marks the records of a full-text search in an array variable.
  PasswordMask = 70,    // (no word) "********" for an engine table, else the empty string.
  NoOp = 71,            // (no word) Answers 0 and does nothing.
  CurrentRecordId = 72, // Returns the last record id a table gave out.
  MoveBegin = 73,       // Moves before the first record.
  ReadNext = 74,        // Moves to the next record; 1 when there is one.
  ReadPrev = 75,        // Moves to the previous record; 1 when there is one.
  MoveEnd = 76,         // Moves behind the last record.
  ModifyRec = 77,       // Opens the current record for editing.
  NewRec = 78,          // Starts a new record.
  PostRec = 79,         // Posts the record being edited or appended.
  EnumStr = 90,         // Returns the name of an enumeration value.
  EnumVal = 91,         // Returns the value of an enumeration name.
  Contains = 187,       // Returns 1, if the current record fits the passed full-text expression, 0 else.
  FullTextRank = 188,   // Returns the relevance of the current record in the full-text result.
};
}  // namespace dataword

// Group 204 (fgTextFile): text files.
namespace textfileword {
enum : uint8_t {
  Reset = 1,            // Opens a text file for reading and returns its handle.
  Rewrite = 2,          // Creates a text file and returns its handle.
  Write = 3,            // Writes a string to a text file.
  Writeln = 4,          // Writes a string and a line break to a text file.
  Read = 5,             // Reads characters from a text file.
  ReadLn = 6,           // Reads a line from a text file.
  EoT = 7,              // Returns 1 at the end of a text file.
  Close = 8,            // Closes a text file.
  TAppend = 9,          // Opens a text file for appending and returns its handle.
};
}  // namespace textfileword

// Group 206 (fgTwoStrings): two strings.
namespace twostringsword {
enum : uint8_t {
  Pos = 1,              // Returns the position of a string in another string.
  Scan = 2,             // Counts the occurrences of a string in another string.
  SubPath = 10,         // Removes the length of a part from the front of a path.
  LTrim = 15,           // Removes leading characters from a string.
  RTrim = 16,           // Removes trailing characters from a string.
};
}  // namespace twostringsword

// Group 207 (fgMisc): arrays, memos, blobs, bits and everything else.
namespace miscword {
enum : uint8_t {
  High = 1,             // Returns the upper bound of a dimension of an array.
  Note = 2,             // Stores a note or returns the stored note.
  ReadMemo = 3,         // Reads a file into a memo column.
  CopyMemo = 5,         // Writes a memo column to a file.
  CopyBlob = 6,         // Copies a blob column into a file.
  ClearBlob = 7,        // Clears a blob column.
  FileNo = 9,           // Returns the slot of the primary table.
  TestBit = 10,         // Returns 1, if the bit is set, 0 else.
  MaxFile = 14,         // Returns the highest table slot in use.
  FindTable = 15,       // Returns the slot of an open table.
  StrSort = 17,         // Sorts a string array.
  Round = 22,           // Rounds a number to a number of decimals.
  MaxAvail = 24,        // (no word) Returns the free memory.
  UserNo = 25,          // Returns the user number of the session.
  Calc = 26,            // Returns the value of its argument.
  NTimes = 27,          // Repeats a string.
  Exchange = 28,        // Replaces every occurrence of a string by another string.
  GotoXY = 29,          // Moves the print cursor.
  Str = 30,             // Converts the number to a string.
  Halt = 31,            // Stops the running program.
  Today = 33,           // Returns today's date.
  Now = 34,             // Returns the time of day.
  LeftStr = 35,         // Returns the first characters of a string.
  Rechts = 36,          // Returns the last characters of a string.
  PlaySound = 37,       // Plays the sound of a blob column.
  LinkBlob = 38,        // Links a file to a blob column.
  WhereX = 39,          // Returns the column of the print cursor.
  WhereY = 40,          // Returns the line of the print cursor.
  FSum = 41,            // Adds the values of consecutive columns.
  Redim = 43,           // Changes the dimensions of an array.
  InArray = 46,         // Returns 1, if the array holds the value, 0 else.
  MarkRel = 47,         // Marks the records linked to the current record over a relation table.
  RelIndex = 48,        // Builds the fast index of a relation table.
  ClrArray = 49,        // Clears every element of an array.
  NetId = 50,           // Returns the network identity of the session.
  ExecProg = 51,        // Executes a program text.
  PrivDir = 52,         // Returns the private directory of the session.
  NHandles = 56,        // Returns the number of free text file handles.
  MemoStr = 57,         // Returns the text of a memo column.
  Memo2Html = 59,       // Exports a memo column as HTML.
  Text2Clip = 61,       // Copies the RAM text to the clipboard.
  Clip2Text = 62,       // Copies the clipboard into the RAM text.
  MemoLen = 63,         // Returns the length of a memo column.
  EmbedBlob = 66,       // Embeds a file into a blob column.
  BlobSize = 67,        // Returns the size of a blob column.
  BitAnd = 68,          // Returns the bits set in both numbers.
  BitAndNot = 70,       // Returns the bits set in the first number and not in the second.
  BitOr = 71,           // Returns the bits set in either number.
  NoteOnce = 72,        // (no word) Stores a one-shot note or returns and clears it.
  FillStr = 73,         // Fills a string up to a length.
  Subst = 74,           // Replaces a placeholder in the RAM text.
  ToHtml = 75,          // Converts the characters of a string to HTML.
  SaveBits = 76,        // (no word) Saves an array's bits to a numbered save slot.
  RestoreBits = 77,     // (no word) Restores an array's bits from a numbered save slot.
  CountBits = 78,       // (no word) Counts an array's bits.
  GetLinkedFile = 80,   // Returns the name of the file a blob column links to.
  DbfToDat = 81,        // Converts a dBase file into a table.
  CreateObject = 82,    // Creates an object of a script class.
  CreateOleObject = 83, // Creates an automation object.
  BitNot = 84,          // Returns the inverted bits of a number.
  BitXor = 85,          // Returns the bits set in exactly one of two numbers.
  BitShl = 86,          // Shifts the bits of a number to the left.
  BitShr = 87,          // Shifts the bits of a number to the right.
  HexStr = 88,          // Converts a number to a hexadecimal string.
  IsUndef = 89,         // Returns 1, if the value is null, 0 else.
  NewGuid = 90,         // Returns a new GUID as a string.
  Assigned = 91,        // Returns 1, if the object is assigned, 0 else.
};
}  // namespace miscword

// Group 209 (fgPrint): print attributes.
namespace printword {
enum : uint8_t {
  Bold = 1,             // Switches bold print on or off.
  Italic = 2,           // Switches italic print on or off.
};
}  // namespace printword

}  // namespace brenmox
