// dBase tables and their memo files, read and written field by field.

#include "brenmox/access/bmxdbase.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxdbase {

namespace {

// A ".dbt" file is counted in blocks of this size, for reading and writing alike; an ".FPT" file
// brings its own block size in its header.
constexpr uint32_t DbtBlockBytes = 512;
// The size of one read, not a number of records: with records of 100 bytes it covers 655 of them.
constexpr std::size_t DbfReadAheadBytes = 64 * 1024;

// Put together byte by byte, so the result depends neither on the byte order of the machine nor on
// the alignment of p.
uint32_t DbfLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
// The opposite byte order, needed for the lengths in ".FPT" memo blocks.
uint32_t DbfBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void DbfPutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void DbfPutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// DbfOpenTable refuses other version bytes. Tables written here carry 0x03, or 0x83 with a memo
// field; 0x8B matters again in DbfReadMemo, where its blocks begin with a length.
bool DbfVersionKnown(uint8_t version) {
  return version == 0x03 || version == 0x83 || version == 0x8B || version == 0xF5;
}

// Zero bytes count as padding like blanks, on both sides. A field of nothing but padding gives an
// empty text.
std::string DbfTrim(const uint8_t* data, std::size_t size) {
  std::size_t begin = 0;
  std::size_t end = size;
  while (begin < end && (data[begin] == ' ' || data[begin] == 0)) ++begin;
  while (end > begin && (data[end - 1] == ' ' || data[end - 1] == 0)) --end;
  return std::string(reinterpret_cast<const char*>(data) + begin, end - begin);
}

// An empty text is not a number here, so callers for which blank means "none" must test for that
// first.
bool DbfAllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The memo block a memo field names: 0 for none, -1 when the field is not a number.
int64_t DbfMemoBlock(const std::string& field) {
  if (field.empty()) return 0;
  // Ten digits are the width of a memo field and fit easily into 64 bits, so strtoll cannot
  // overflow. A sign or a blank inside the digits counts as damage.
  if (!DbfAllDigits(field) || field.size() > 10) return -1;
  return std::strtoll(field.c_str(), nullptr, 10);
}

int16_t DbfReadMemo(TDBaseFile& file, int64_t block, std::string& text) {
  text.clear();
  // Block 0 is the answer for an empty memo field, and it succeeds even when no memo file is open.
  if (block == 0) return 0;
  if (!file.MemoOpen || block < 0) return DbfErrRead;
  // Computed in 64 bits, since a block number of ten digits times the block size exceeds 32 bits
  // by far.
  const int64_t start = block * int64_t{file.BlockSize};
  if (start >= file.MemoSize) return DbfErrRead;
  int64_t pos = start;
  int64_t limit = file.MemoSize - start;
  // Blocks of an ".FPT" file, and of a ".dbt" under version 0x8B, begin with 8 bytes whose last
  // four hold the length. Other ".dbt" blocks have no length, and their text runs to its end mark
  // or the end of the file.
  if (!file.MemoIsDbt || file.Version == 0x8B) {
    uint8_t head[8];
    if (limit < 8 || file.Memo.ReadAt(start, head, 8) != 8) return DbfErrRead;
    const uint32_t length = file.MemoIsDbt ? DbfLe32(head + 4) : DbfBe32(head + 4);
    pos += 8;
    limit -= 8;
    // A length that reaches beyond the file is taken as damage, not as a shorter text.
    if (int64_t{length} > limit) return DbfErrRead;
    limit = length;
  }
  // A longer memo is cut at this size without an error.
  if (limit > DbfMaxMemoBytes) limit = DbfMaxMemoBytes;
  std::vector<uint8_t> chunk(4096);
  bool ended = false;
  while (!ended && limit > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(limit, static_cast<int64_t>(chunk.size())));
    const int64_t got = file.Memo.ReadAt(pos, chunk.data(), want);
    // The limit was kept inside the file, so a short read is a failure and not the end of the
    // text.
    if (got != static_cast<int64_t>(want)) return DbfErrRead;
    for (std::size_t i = 0; i < want; ++i) {
      const uint8_t c = chunk[i];
      // A zero byte or 0x1A ends the text in all the formats, even before the stated length is
      // used up.
      if (c == 0 || c == 0x1A) {
        ended = true;
        break;
      }
      // A CR produces the whole line break and the LF after it is dropped, so CR alone and CR LF
      // both come out as one CR LF.
      if (c == '\r')
        text += "\r\n";
      else if (c != '\n')
        text += static_cast<char>(c);
    }
    pos += got;
    limit -= got;
  }
  return 0;
}

// Appends one text to the memo file and returns the number of its first block for the field. Memo
// texts are written one after the other, so this number depends on the order of the calls.
int16_t DbfWriteMemo(TDBaseFile& file, std::string_view text, uint32_t& block) {
  if (!file.MemoOpen) return DbfErrWrite;
  std::string data;
  data.reserve(text.size() + DbtBlockBytes);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // CR, LF and CR LF all become one CR LF; the LF of a pair is skipped so that it does not count
    // twice.
    if (c == '\r') {
      data += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      data += "\r\n";
    } else {
      data += c;
    }
  }
  // The end of the text is marked in the block after it, even when the text fills its last block.
  const std::size_t blocks = data.size() / DbtBlockBytes + 1;
  // The number must fit the 32 bits of the counter and the ten digits of a memo field. A text of
  // 511 bytes takes one block, one of 512 takes two.
  if (uint64_t{file.NextFreeBlock} + blocks > 0xFFFFFFFFull || file.NextFreeBlock + blocks > 9999999999ull)
    return DbfErrWrite;
  data.resize(blocks * DbtBlockBytes, '\x1A');
  if (!file.MemoOut.Write(data)) return DbfErrWrite;
  // The counter moves on only after the write has succeeded. It matches the place in the file
  // because block 0 was written on creation and each text fills whole blocks.
  block = file.NextFreeBlock;
  file.NextFreeBlock += static_cast<uint32_t>(blocks);
  return 0;
}

// A plain decimal ("-" and digits, a "." and at most `decimals` digits)
// whose printed digits number at most 15 is written as printf's "%*.*f"
// writes the double it reads as: that double is within half a unit of the
// last printed digit of the text, so printf gives the text's own digits.
// False (nothing written) for any other text, or one too wide.
bool DbfPlainDecimal(std::string_view text, uint8_t width, uint8_t decimals, uint8_t* data) {
  // With width 8 and 2 decimals "-007.5" loses its leading zeros, gains one decimal and is written
  // as "-7.50" behind three blanks.
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++at;
  const std::size_t intBegin = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  const std::size_t intEnd = at;
  std::size_t fracBegin = at;
  std::size_t fracEnd = at;
  if (at < text.size() && text[at] == '.') {
    fracBegin = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    fracEnd = at;
    if (fracEnd == fracBegin) return false;
  }
  // At least one digit must stand before the point and nothing may follow the number. More
  // decimals than the field has would need rounding, which is left to the slower way in
  // DbfSetString.
  if (at != text.size() || intEnd == intBegin || fracEnd - fracBegin > decimals) return false;
  std::size_t first = intBegin;
  while (first + 1 < intEnd && text[first] == '0') ++first;
  const std::size_t intDigits = intEnd - first;
  // Beyond 15 digits a double no longer keeps each decimal digit, and the text could differ from
  // the printed value.
  if (intDigits + decimals > 15) return false;
  const std::size_t size = (negative ? 1 : 0) + intDigits + (decimals > 0 ? 1u + decimals : 0u);
  if (size > width) return false;
  // The number is set against the right edge. The bytes before it are not touched, so the caller
  // must have filled the field with blanks.
  uint8_t* out = data + (width - size);
  if (negative) *out++ = '-';
  std::memcpy(out, text.data() + first, intDigits);
  out += intDigits;
  if (decimals > 0) {
    *out++ = '.';
    std::memcpy(out, text.data() + fracBegin, fracEnd - fracBegin);
    std::memset(out + (fracEnd - fracBegin), '0', decimals - (fracEnd - fracBegin));
  }
  return true;
}

// Closes whatever is open and returns the members to those of an empty table. FileName and Writing
// keep their values; DbfOpenTable sets both right after.
void DbfReset(TDBaseFile& file) {
  DbfAbandonTable(file);
  file.Fields.clear();
  file.Buffer.clear();
  file.RecordCount = 0;
  file.Version = 0x03;
  file.HeaderSize = 0;
  file.RecordSize = 0;
  file.MemoOpen = false;
  file.MemoIsDbt = true;
  file.BlockSize = DbtBlockBytes;
  file.NextFreeBlock = 1;
  file.DbfSize = 0;
  file.MemoSize = 0;
}

}  // namespace

bool TDBaseFile::HasMemoField() const {
  for (const TDbfField& field : Fields)
    if (field.Type == 'M') return true;
  return false;
}

std::string DbfFieldName(std::string_view name) {
  // Upper-casing comes before the replacement, so small and capital umlauts take the same way
  // through the switch.
  std::string upper = platform::AnsiUpperCase(name);
  std::string result;
  for (char c : upper) {
    switch (static_cast<uint8_t>(c)) {
      case 0xC4: result += "AE"; break;
      case 0xD6: result += "OE"; break;
      case 0xDC: result += "UE"; break;
      case 0xDF: result += "SS"; break;
      default: result += c; break;
    }
  }
  // The cut to ten characters comes last, because the replacements lengthen the name: "Größenmaß"
  // becomes GROESSENMASS and is cut to GROESSENMA.
  if (result.size() > 10) result.resize(10);
  return result;
}

// Chooses type, width and decimals of the dBase field for a column. Type numbers not listed give
// false, and DbfCopyBmxStructure then refuses the whole structure.
bool DbfFieldForColumn(const TDbfColumnSource& column, TDbfField& field) {
  field = TDbfField();
  field.Name = DbfFieldName(column.Name);
  auto set = [&field](char type, int width, int decimals) {
    field.Type = type;
    field.Width = static_cast<uint8_t>(width);
    field.Decimals = static_cast<uint8_t>(decimals);
  };
  switch (column.DataType) {
    case 0: set('C', 1, 0); return true;
    case 1:
    // The width is stored in one byte, so a column size of 300 gives a field of 255 and a size of
    // 0 a field of 1.
    case 18: set('C', std::clamp(column.Size, 1, 255), 0); return true;
    case 2: set('N', 6, 0); return true;
    case 3: {
      // Two characters are added for the sign and the decimal point, with 15 as the upper limit:
      // precision 8 gives width 10, precision 14 gives 15. Without a precision the full 15 are
      // used.
      const int width = column.Precision > 0 ? std::min(column.Precision + 2, 15) : 15;
      // The decimals must leave room for a digit and the point: at width 10, a wish for 12
      // decimals is cut to 8.
      const int decimals = std::clamp<int>(column.Decimals, 0, width > 2 ? width - 2 : 0);
      set('N', width, decimals);
      return true;
    }
    case 4: set('N', 3, 0); return true;
    case 5: set('L', 1, 0); return true;
    case 6:
    case 17: set('D', 8, 0); return true;
    case 7:
    // A memo field holds the number of its first block in ten characters, not the text.
    case 19: set('M', 10, 0); return true;
    case 8: set('C', 40, 0); return true;
    case 9:
    case 10: set('N', 10, 0); return true;
    case 11: set('C', 9, 0); return true;
    case 12: set('C', 255, 0); return true;
    case 13: set('C', 5, 0); return true;
    case 16: set('N', 11, 0); return true;
    case 20: set('N', 20, 0); return true;
    case 21: set('C', 38, 0); return true;
    default: return false;
  }
}

int16_t DbfCopyBmxStructure(TDBaseFile& file, const std::vector<TDbfColumnSource>& columns) {
  // With 2046 fields the header takes 32 * 2046 + 33 = 65505 bytes; one field more would exceed
  // its 16-bit size.
  if (columns.empty() || columns.size() > 2046) return DbfErrWrite;
  std::vector<TDbfField> fields;
  // The first byte of a record is the deletion mark, so the fields begin at offset 1.
  uint32_t offset = 1;
  for (const TDbfColumnSource& column : columns) {
    TDbfField field;
    if (!DbfFieldForColumn(column, field)) return DbfErrWrite;
    field.Offset = offset;
    offset += field.Width;
    fields.push_back(field);
  }
  if (offset > 0xFFFF) return DbfErrWrite;
  // The table is changed after all columns have been accepted, so a refused column leaves the
  // former structure as it was.
  file.Fields = std::move(fields);
  file.RecordSize = static_cast<uint16_t>(offset);
  // 32 bytes for the file, 32 for each field and one for the end mark: three fields give 129.
  file.HeaderSize = static_cast<uint16_t>(32 * file.Fields.size() + 33);
  file.Version = file.HasMemoField() ? 0x83 : 0x03;
  file.Buffer.assign(file.RecordSize, ' ');
  return 0;
}

// Starts a new table from the structure already in the file object, so DbfCopyBmxStructure must
// have run before. Header and first memo block are written at once; the counts in them are
// completed by DbfCloseTable.
int16_t DbfCreateTable(std::string_view name, TDBaseFile& file) {
  if (file.Fields.empty()) return DbfErrWrite;
  DbfAbandonTable(file);
  file.FileName.assign(name);
  file.Writing = true;
  file.RecordCount = 0;
  // Filled with zeros, so the record count in bytes 4 to 7 reads 0 until DbfCloseTable puts in the
  // real one.
  std::vector<uint8_t> header(file.HeaderSize, 0);
  header[0] = file.Version;
  header[1] = file.Year;
  header[2] = file.Month;
  header[3] = file.Day;
  DbfPutLe16(&header[8], file.HeaderSize);
  DbfPutLe16(&header[10], file.RecordSize);
  for (std::size_t i = 0; i < file.Fields.size(); ++i) {
    const TDbfField& field = file.Fields[i];
    uint8_t* d = &header[32 * (i + 1)];
    // The name has 11 bytes in the descriptor; copying ten at most keeps a zero behind it.
    std::memcpy(d, field.Name.data(), std::min<std::size_t>(field.Name.size(), 10));
    d[11] = static_cast<uint8_t>(field.Type);
    DbfPutLe32(d + 12, field.Offset);
    d[16] = field.Width;
    d[17] = field.Decimals;
  }
  // 0x0D in the last byte ends the list of fields and is what DbfOpenTable looks for.
  header[file.HeaderSize - 1] = 0x0D;
  if (!file.DbfOut.Create(file.FileName) || !file.DbfOut.Write(header.data(), header.size())) {
    DbfAbandonTable(file);
    return DbfErrWrite;
  }
  if (file.HasMemoField()) {
    // Block 0 holds the number of the next free block. Texts begin at block 1, which leaves 0 free
    // to mean that a field has no memo.
    std::vector<uint8_t> block0(DbtBlockBytes, 0);
    DbfPutLe32(block0.data(), 1);
    if (!file.MemoOut.Create(platform::ChangeFileExt(file.FileName, ".dbt")) ||
        !file.MemoOut.Write(block0.data(), block0.size())) {
      DbfAbandonTable(file);
      return DbfErrWrite;
    }
    file.MemoOpen = true;
    file.MemoIsDbt = true;
    file.BlockSize = DbtBlockBytes;
    file.NextFreeBlock = 1;
  }
  file.Buffer.assign(file.RecordSize, ' ');
  return 0;
}

int16_t DbfOpenTable(std::string_view name, TDBaseFile& file) {
  DbfReset(file);
  file.FileName.assign(name);
  file.Writing = false;
  if (!file.Dbf.Open(file.FileName, platform::FileAccess::Read, platform::FileCreation::OpenExisting,
                     platform::FileShare::DenyWrite))
    return DbfErrOpen;
  // Each failure after the first open goes through here, so a refused table keeps no file open and
  // no fields that could be read.
  auto fail = [&file](int16_t code) {
    file.Dbf.Close();
    if (file.Memo.IsOpen()) file.Memo.Close();
    file.Fields.clear();
    file.MemoOpen = false;
    return code;
  };
  file.DbfSize = file.Dbf.Size();
  uint8_t head[32];
  if (file.DbfSize < 32 || file.Dbf.ReadAt(0, head, 32) != 32) return fail(DbfErrRead);
  if (!DbfVersionKnown(head[0])) return fail(DbfErrVersion);
  file.Version = head[0];
  file.Year = head[1];
  file.Month = head[2];
  file.Day = head[3];
  file.RecordCount = DbfLe32(head + 4);
  file.HeaderSize = static_cast<uint16_t>(head[8] | (head[9] << 8));
  file.RecordSize = static_cast<uint16_t>(head[10] | (head[11] << 8));
  // 64 bytes are the file's part and one field descriptor, 2 bytes the deletion mark and a field
  // of one character. Anything smaller cannot be a table.
  if (file.HeaderSize < 64 || file.HeaderSize > file.DbfSize || file.RecordSize < 2) return fail(DbfErrRead);
  std::vector<uint8_t> header(file.HeaderSize);
  if (file.Dbf.ReadAt(0, header.data(), header.size()) != static_cast<int64_t>(header.size()))
    return fail(DbfErrRead);
  const std::size_t count = (file.HeaderSize - 32u) / 32u;
  uint32_t offset = 1;
  for (std::size_t i = 1; i <= count; ++i) {
    const uint8_t* d = &header[32 * i];
    // The end mark may come before the header size is used up, since a header can be longer than
    // its fields need.
    if (32 * i + 32 > header.size() || d[0] == 0x0D) break;
    TDbfField field;
    std::size_t length = 0;
    while (length < 11 && d[length] != 0) ++length;
    field.Name.assign(reinterpret_cast<const char*>(d), length);
    field.Type = static_cast<char>(d[11]);
    field.Width = d[16];
    field.Decimals = d[17];
    // The offset is added up from the widths and not taken from the descriptor, so the fields
    // follow one another without gaps or overlap.
    field.Offset = offset;
    if (field.Width == 0) return fail(DbfErrRead);
    offset += field.Width;
    file.Fields.push_back(std::move(field));
  }
  // The widths must make up the record exactly, and the records must be in the file.
  if (file.Fields.empty() || offset != file.RecordSize) return fail(DbfErrRead);
  // Computed in 64 bits, as the count comes from the file and can be as large as 32 bits allow.
  // Bytes after the last record, such as an end mark, are accepted.
  if (int64_t{file.HeaderSize} + int64_t{file.RecordCount} * file.RecordSize > file.DbfSize) return fail(DbfErrRead);
  if (file.HasMemoField()) {
    // Whichever memo file exists decides the format, with ".DBT" tried first; the version byte is
    // not asked here.
    if (file.Memo.Open(platform::ChangeFileExt(file.FileName, ".DBT"), platform::FileAccess::Read,
                       platform::FileCreation::OpenExisting, platform::FileShare::DenyWrite)) {
      file.MemoIsDbt = true;
      file.BlockSize = DbtBlockBytes;
    } else if (file.Memo.Open(platform::ChangeFileExt(file.FileName, ".FPT"), platform::FileAccess::Read,
                              platform::FileCreation::OpenExisting, platform::FileShare::DenyWrite)) {
      file.MemoIsDbt = false;
      uint8_t fpt[8];
      if (file.Memo.ReadAt(0, fpt, 8) != 8) return fail(DbfErrRead);
      // The block size stands in bytes 6 and 7, high byte first. Zero is refused, as each block
      // number would then lead to the start of the file.
      file.BlockSize = static_cast<uint32_t>((fpt[6] << 8) | fpt[7]);
      if (file.BlockSize == 0) return fail(DbfErrRead);
    } else {
      // A missing memo file is reported as an open error, which keeps it apart from a damaged
      // table.
      return fail(DbfErrOpen);
    }
    file.MemoSize = file.Memo.Size();
    if (file.MemoSize < 0) return fail(DbfErrRead);
    file.MemoOpen = true;
  }
  file.Buffer.assign(file.RecordSize, ' ');
  return 0;
}

// Copies record number, counted from 1, into file.Buffer, from where the field calls read. Reading
// forward is served mostly from memory; a record outside the piece held there loads a new piece
// that begins with it.
int16_t DbfReadRecord(TDBaseFile& file, int32_t number) {
  if (file.Writing || !file.Dbf.IsOpen() || number < 1 || static_cast<uint32_t>(number) > file.RecordCount ||
      file.Buffer.size() != file.RecordSize)
    return DbfErrRead;
  const std::size_t size = file.RecordSize;
  if (number < file.ReadAheadFirst || number >= file.ReadAheadFirst + file.ReadAheadCount) {
    // The record and those after it, as many as fit the piece; never beyond the last record.
    const int64_t fit = std::max<int64_t>(int64_t{DbfReadAheadBytes} / static_cast<int64_t>(size), 1);
    // With records of 100 bytes and 1000 of them, asking for record 900 loads the 101 up to the
    // end instead of 655.
    const int64_t count = std::min<int64_t>(fit, int64_t{file.RecordCount} - number + 1);
    // The piece counts as empty until the read has succeeded, so a failed read cannot leave
    // half-filled records to be served later.
    file.ReadAheadCount = 0;
    file.ReadAhead.resize(static_cast<std::size_t>(count) * size);
    const int64_t offset = int64_t{file.HeaderSize} + int64_t{number - 1} * static_cast<int64_t>(size);
    if (file.Dbf.ReadAt(offset, file.ReadAhead.data(), file.ReadAhead.size()) !=
        static_cast<int64_t>(file.ReadAhead.size()))
      return DbfErrRead;
    file.ReadAheadFirst = number;
    file.ReadAheadCount = count;
  }
  std::memcpy(file.Buffer.data(), file.ReadAhead.data() + static_cast<std::size_t>(number - file.ReadAheadFirst) * size,
              size);
  return 0;
}

int16_t DbfWriteRecord(TDBaseFile& file, int32_t number) {
  if (!file.Writing || !file.DbfOut.IsOpen()) return DbfErrWrite;
  // Records can only be appended: -1 stands for the next number, and any other number must be
  // exactly that one.
  if (number != -1 && static_cast<int64_t>(number) != int64_t{file.RecordCount} + 1) return DbfErrWrite;
  if (file.RecordCount == 0xFFFFFFFFu) return DbfErrWrite;
  if (!file.DbfOut.Write(file.Buffer.data(), file.Buffer.size())) return DbfErrWrite;
  // The count in the header is written once the file is complete: until then
  // the file lies beside its target, where no reader looks.
  ++file.RecordCount;
  return 0;
}

// Blanks also cover the first byte, so the new record is not marked as deleted.
void DbfNewRecord(TDBaseFile& file) { file.Buffer.assign(file.RecordSize, ' '); }

bool DbfIsDeletedRecord(const TDBaseFile& file) { return !file.Buffer.empty() && file.Buffer[0] == '*'; }

std::string DbfGetLabel(const TDBaseFile& file, int32_t field) {
  // A number out of range gives an empty label, so ReadField can build its error message for any
  // index.
  if (field < 0 || static_cast<std::size_t>(field) >= file.Fields.size()) return {};
  return file.Fields[static_cast<std::size_t>(field)].Name;
}

int16_t DbfGetString(TDBaseFile& file, int32_t index, std::string& text) {
  text.clear();
  if (index < 0 || static_cast<std::size_t>(index) >= file.Fields.size() || file.Buffer.size() != file.RecordSize)
    return DbfErrRead;
  const TDbfField& field = file.Fields[static_cast<std::size_t>(index)];
  const uint8_t* data = file.Buffer.data() + field.Offset;
  switch (field.Type) {
    case 'D': {
      const std::string raw = DbfTrim(data, field.Width);
      // YYYYMMDD is turned round to DD.MM.YYYY. Content of another form is handed out trimmed but
      // otherwise as it is, without an error.
      if (raw.size() == 8 && DbfAllDigits(raw))
        text = raw.substr(6, 2) + "." + raw.substr(4, 2) + "." + raw.substr(0, 4);
      else
        text = raw;
      return 0;
    }
    case 'L': {
      const char c = static_cast<char>(data[0]);
      // Blank and "?" are unknown: an empty text, not "False".
      if (c == ' ' || c == '?' || c == 0)
        text.clear();
      else
        text = (c == 'T' || c == 't' || c == 'J' || c == 'j' || c == 'Y' || c == 'y') ? "True" : "False";
      return 0;
    }
    case 'M': {
      // A blank field gives block 0 and so an empty text; one that is not a number gives -1 and is
      // reported as damage.
      const int64_t block = DbfMemoBlock(DbfTrim(data, field.Width));
      if (block < 0) return DbfErrRead;
      return DbfReadMemo(file, block, text);
    }
    default: {
      std::size_t begin = 0;
      std::size_t end = field.Width;
      while (begin < end && (data[begin] == ' ' || data[begin] == 0)) ++begin;
      while (end > begin && (data[end - 1] == ' ' || data[end - 1] == 0)) --end;
      text.assign(reinterpret_cast<const char*>(data) + begin, end - begin);
      return 0;
    }
  }
}

int16_t DbfSetString(TDBaseFile& file, int32_t index, std::string_view text) {
  if (index < 0 || static_cast<std::size_t>(index) >= file.Fields.size() || file.Buffer.size() != file.RecordSize)
    return DbfErrWrite;
  const TDbfField& field = file.Fields[static_cast<std::size_t>(index)];
  uint8_t* data = file.Buffer.data() + field.Offset;
  // The field is blanked before the type is looked at. An empty text therefore needs no further
  // work, and a refused value leaves a blank field instead of the former one.
  std::memset(data, ' ', field.Width);
  switch (field.Type) {
    case 'C':
      // A text longer than the field is cut without an error, unlike a number that is too wide.
      std::memcpy(data, text.data(), std::min<std::size_t>(text.size(), field.Width));
      return 0;
    case 'D': {
      if (text.empty()) return 0;
      // DD.MM.YYYY, possibly followed by a time.
      if (text.size() < 10 || text[2] != '.' || text[5] != '.' || !DbfAllDigits(text.substr(0, 2)) ||
          !DbfAllDigits(text.substr(3, 2)) || !DbfAllDigits(text.substr(6, 4)) ||
          (text.size() > 10 && text[10] != ' '))
        return DbfErrWrite;
      // As YYYYMMDD.
      std::memcpy(data, text.data() + 6, 4);
      std::memcpy(data + 4, text.data() + 3, 2);
      std::memcpy(data + 6, text.data(), 2);
      return 0;
    }
    case 'L':
      // No text is unknown: a blank, as readers expect.
      if (!text.empty()) {
        const char c = text[0];
        data[0] = (c == 'T' || c == 't' || c == 'J' || c == 'j') ? 'T' : 'F';
      }
      return 0;
    case 'N':
    case 'F': {
      std::size_t begin = 0;
      std::size_t end = text.size();
      while (begin < end && text[begin] == ' ') ++begin;
      while (end > begin && text[end - 1] == ' ') --end;
      if (begin == end) return 0;
      // Usual numbers fit this buffer and need no allocation. Longer ones live in longNumber,
      // which is declared outside the branch because digits points into it; both end with the zero
      // that strtod needs.
      char number[64];
      std::string longNumber;
      char* digits = number;
      if (end - begin < sizeof number) {
        std::memcpy(number, text.data() + begin, end - begin);
        number[end - begin] = 0;
      } else {
        longNumber.assign(text.substr(begin, end - begin));
        digits = longNumber.data();
      }
      const std::size_t length = end - begin;
      for (std::size_t i = 0; i < length; ++i)
        if (digits[i] == ',') digits[i] = '.';
      if (DbfPlainDecimal(std::string_view(digits, length), field.Width, field.Decimals, data)) return 0;
      // The same value as strtod for every text both read whole; strtod
      // for the forms only it reads (a sign "+", hexadecimal, out of range).
      double value = 0;
      // Both conditions are needed: from_chars also succeeds on "12abc" but stops before the
      // letters.
      const std::from_chars_result parsed = std::from_chars(digits, digits + length, value);
      if (parsed.ec != std::errc() || parsed.ptr != digits + length) {
        char* stop = nullptr;
        value = std::strtod(digits, &stop);
        if (stop == digits || *stop != 0) return DbfErrWrite;
      }
      // Infinity and NaN can be read by strtod but have no form in a numeric field.
      if (!std::isfinite(value)) return DbfErrWrite;
      // Right-aligned in the field, as printf's "%*.*f" would write it.
      char formatted[400];
      // A value that does not fit the 400 bytes comes back as an error in ec; a field holds 255
      // characters at most, so it would have been refused anyway.
      const std::to_chars_result written = std::to_chars(formatted, formatted + sizeof formatted, value,
                                                         std::chars_format::fixed, static_cast<int>(field.Decimals));
      if (written.ec != std::errc()) return DbfErrWrite;
      const auto size = static_cast<std::size_t>(written.ptr - formatted);
      // A number too wide is an error, since cutting digits would change its value: 12345.678 with
      // 2 decimals needs 8 characters and is refused at width 6.
      if (size > field.Width) return DbfErrWrite;
      std::memcpy(data + (field.Width - size), formatted, size);
      return 0;
    }
    case 'M': {
      if (text.empty()) return 0;
      uint32_t block = 0;
      // The text goes to the memo file at once, before the record is posted; the field then gets
      // the block number, right-aligned in ten characters.
      if (const int16_t result = DbfWriteMemo(file, text, block)) return result;
      char formatted[16];
      std::snprintf(formatted, sizeof formatted, "%10u", block);
      std::memcpy(data, formatted, std::min<std::size_t>(10, field.Width));
      return 0;
    }
    default: return DbfErrWrite;
  }
}

int16_t DbfCloseTable(TDBaseFile& file) {
  // A table opened for reading has nothing to complete; its files and the records read ahead are
  // simply let go.
  if (!file.Writing) {
    file.ReadAhead.clear();
    file.ReadAheadFirst = 0;
    file.ReadAheadCount = 0;
    if (file.Dbf.IsOpen()) file.Dbf.Close();
    if (file.Memo.IsOpen()) file.Memo.Close();
    file.MemoOpen = false;
    return 0;
  }
  // Output that was already abandoned leaves nothing to finish, so closing after a failure is not
  // a second error.
  if (!file.DbfOut.IsOpen()) return 0;
  uint8_t count[4];
  DbfPutLe32(count, file.RecordCount);
  const uint8_t end = 0x1A;
  // The end mark goes behind the last record and the count to byte 4 of the header, where a zero
  // has stood since DbfCreateTable.
  bool ok = file.DbfOut.Write(&end, 1) && file.DbfOut.WriteAt(4, count, 4);
  if (ok && file.MemoOpen) {
    uint8_t next[4];
    DbfPutLe32(next, file.NextFreeBlock);
    // The memo file goes in place first: a ".dbf" never names blocks its memo file lacks.
    ok = file.MemoOut.WriteAt(0, next, 4) && file.MemoOut.Commit();
  }
  ok = ok && file.DbfOut.Commit();
  // Any failed step gives up the output that is still unfinished, so an incomplete table is not
  // put in place.
  if (!ok) {
    DbfAbandonTable(file);
    return DbfErrWrite;
  }
  file.MemoOpen = false;
  // With Writing cleared, a further close takes the reading branch and does no harm to the
  // finished file.
  file.Writing = false;
  return 0;
}

// Lets go of all files without completing them. Fields, Buffer and Writing are kept, and
// DbfCreateTable depends on that: it calls this after the structure has been set.
void DbfAbandonTable(TDBaseFile& file) {
  file.ReadAhead.clear();
  file.ReadAheadFirst = 0;
  file.ReadAheadCount = 0;
  file.DbfOut.Abandon();
  file.MemoOut.Abandon();
  if (file.Dbf.IsOpen()) file.Dbf.Close();
  if (file.Memo.IsOpen()) file.Memo.Close();
  file.MemoOpen = false;
}

// --- TDBaseTable -------------------------------------------------------------------------------

TDBaseTable::~TDBaseTable() { DbfAbandonTable(File); }

void TDBaseTable::SetTableName(std::string name) {
  TExternalTable::SetTableName(bmxexttable::WithDefaultExtension(name, ".dbf"));
}

// Must be called before Open in writing mode, because DbfCreateTable refuses a table without
// fields.
void TDBaseTable::CopyBmxStructure(const std::vector<TDbfColumnSource>& columns) {
  if (DbfCopyBmxStructure(File, columns) != 0)
    bmxexttable::TableError("Cannot copy structure to dBase table " + TableName + ".", DbfErrWrite);
}

std::string TDBaseTable::GetColumnName(int32_t index) { return DbfGetLabel(File, index); }

int64_t TDBaseTable::GetSize() { return Writing ? File.DbfOut.Size() : File.DbfSize; }

// While writing, the position is the end of what has been written. While reading, it is the start
// of the current record: a header of 129 bytes and records of 50 put record 3 at 229.
int64_t TDBaseTable::GetPosition() {
  if (Writing) return File.DbfOut.Size();
  return int64_t{File.HeaderSize} + int64_t{RecordNo > 0 ? RecordNo - 1 : 0} * File.RecordSize;
}

void TDBaseTable::ReadField(int32_t index, std::string& text) {
  if (DbfGetString(File, index, text) != 0)
    bmxexttable::TableError("Cannot read field " + DbfGetLabel(File, index) + " of record " +
                                std::to_string(RecordNo) + " in dBase file \"" + TableName + "\".",
                            DbfErrRead);
}

void TDBaseTable::WriteField(int32_t index, std::string_view text) {
  if (DbfSetString(File, index, text) != 0)
    bmxexttable::TableError("Error while setting dBase field value.", DbfErrWrite);
}

std::u16string TDBaseTable::GetFieldString(int32_t index) {
  std::string text;
  ReadField(index, text);
  // CharSet 1 means OEM text in the file, any other value ANSI. SetFieldString makes the same
  // choice, so a text is written and read through one code page.
  return CharSet == 1 ? platform::OemToWide(text) : platform::AnsiToWide(text);
}

void TDBaseTable::SetFieldString(int32_t index, std::u16string_view text) {
  WriteField(index, CharSet == 1 ? platform::WideToOem(text) : platform::WideToAnsi(text));
}

// ANSI files hold the text as it is; OEM files take it through the wide form,
// as the wide calls do.
void TDBaseTable::GetFieldAnsi(int32_t index, std::string& text) {
  if (CharSet == 1)
    text = platform::WideToAnsi(GetFieldString(index));
  else
    ReadField(index, text);
}

void TDBaseTable::SetFieldAnsi(int32_t index, std::string_view text) {
  if (CharSet == 1)
    SetFieldString(index, platform::AnsiToWide(text));
  else
    WriteField(index, text);
}

void TDBaseTable::Open() {
  // Run again on the name already held, so that the extension is there before the file is created
  // or opened.
  SetTableName(TableName);
  if (Writing) {
    if (DbfCreateTable(TableName, File) != 0)
      bmxexttable::TableError("Cannot create dBase file \"" + TableName + "\".", DbfErrWrite);
  } else {
    const int16_t result = DbfOpenTable(TableName, File);
    if (result != 0)
      bmxexttable::TableError("Cannot open dBase file \"" + TableName + "\".",
                              result == DbfErrOpen ? DbfErrOpen : DbfErrRead);
  }
  IsOpen = true;
  // No record is current yet. As AtEnd is true, Next does nothing until First has been called.
  RecordNo = 0;
  AtEnd = true;
}

void TDBaseTable::Close() {
  if (!IsOpen) return;
  // Cleared before the files are closed, so a close that raises is not tried a second time.
  IsOpen = false;
  if (DbfCloseTable(File) != 0)
    bmxexttable::TableError("Cannot write dBase file \"" + TableName + "\".", DbfErrWrite);
}

void TDBaseTable::ReadCurrent() {
  // Deleted records take no part; a record that cannot be read is damage, not the end.
  for (;;) {
    // Passing the last record ends the loop, also for an empty table or one whose remaining
    // records are all deleted.
    if (RecordNo < 1 || static_cast<uint32_t>(RecordNo) > File.RecordCount) {
      AtEnd = true;
      return;
    }
    if (DbfReadRecord(File, RecordNo) != 0)
      bmxexttable::TableError("Cannot read record " + std::to_string(RecordNo) + " of dBase file \"" + TableName +
                                  "\".",
                              DbfErrRead);
    if (!DbfIsDeletedRecord(File)) {
      AtEnd = false;
      return;
    }
    // RecordNo itself moves over deleted records, so it stays the physical number that GetPosition
    // and the error messages use.
    ++RecordNo;
  }
}

void TDBaseTable::First() {
  // A table being written has no readable records, so moving about in it does nothing.
  if (!IsOpen || Writing) return;
  RecordNo = 1;
  ReadCurrent();
}

void TDBaseTable::Next() {
  if (!IsOpen || Writing || AtEnd) return;
  ++RecordNo;
  ReadCurrent();
}

// Begins a record by blanking the buffer. The fields are then set one by one, and nothing reaches
// the table file until Post.
void TDBaseTable::Append() {
  if (!Writing) bmxexttable::TableError("Must be in writing mode to append", bmxexttable::ExtErrUsage);
  DbfNewRecord(File);
}

void TDBaseTable::Post() {
  // -1 asks for the next free number, which DbfWriteRecord accepts without a comparison with the
  // count.
  if (DbfWriteRecord(File, -1) != 0) bmxexttable::TableError("Error while appending to dBase file.", DbfErrWrite);
}

}  // namespace brenmox::bmxdbase
