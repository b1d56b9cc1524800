/*
 * Builds the message tables from text lists, looks texts up by id and fills in their arguments. On
 * first use Tables encodes both lists with BuildStringTable; a TSwStringResource then copies one
 * table, and Load checks its bounds before FindEntry and WideOf read from it without further
 * checks. SwText is the short way to a ZIP-layer message, and SwFormat puts values into its
 * placeholders. The reader's own error texts bypass the tables through ReaderText, so a broken
 * table can still be reported.
 */
#include "stashwell/swsrmgr.h"

#include <algorithm>
#include <map>
#include <memory>

#include "stashwell/swplatform.h"

namespace stashwell {
namespace {

// Assembles the value byte by byte, so neither the alignment of the position nor the machine's
// byte order matters. The caller must make sure that four bytes are there.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

std::vector<std::pair<int32_t, std::u16string>> ReaderTexts() {
  return {{1, u"String not found: %d"},
          {2, u"Cannot lock resource"},
          {3, u"String resource not found: %s"},
          {4, u"Unable to open string resource: %s"},
          {5, u"Invalid string resource"}};
}

std::vector<std::pair<int32_t, std::u16string>> ZipTexts() {
  std::vector<std::pair<int32_t, std::u16string>> t = {
      {1, u"Cannot extract file - newer version required"},
      {2, u"Cannot extract file - unsupported compression method"},
      {3, u"Cannot extract file - no extraction support provided"},
      {4, u"Cannot extract file - invalid password"},
      {5, u"Cannot insert file - no insertion support provided"},
      {6, u"Invalid Reduce Factor"},
      {7, u"Cannot insert file - duplicates stored name"},
      {8, u"Cannot insert file - unsupported compression method"},
      {9, u"Process aborted by user"},
      {10, u"Archive is busy - cannot process new requests"},
      {11, u"Insert floppy"},
      {12, u"Insert the last disk in the spanned disk set"},
      {13, u"Spanned archives must be opened as file streams"},
      {14, u"Insert disk number %d of the spanned disk set"},
      {15, u"Cannot update an existing spanned disk set"},
      {16, u"Cannot make a self-extracting spanned disk set"},
      {17, u"Insert a blank floppy disk"},
      {18, u"Stream write error"},
      {19, u"Directory does not exist"},
      {20, u"Cannot inflate block"},
      {21, u"Cannot truncate this type of stream"},
      {22, u"Error truncating Zip File"},
      {23, u"Failed CRC Check"},
      {24, u"Stub must be an executable"},
      {25, u"File not found"},
      {26, u"Invalid Local File Header entry"},
      {27, u"Archive does not exist - FileName is blank"},
      {28, u"Invalid file - not a PKZip file"},
      {29, u"Error reading archive"},
      // Beyond the original table: what a real machine's files and other
      // programs' archives bring that the format or this program cannot take.
      {30, u"Cannot insert file - 4 GiB or larger, more than the archive format can hold"},
      {31, u"Cannot insert file - the archive would pass 4 GiB, more than its format can hold"},
      {32, u"Cannot extract file - symbolic links are not restored"},
      {33, u"Zip64 archives are not supported"},
      {34, u"Cannot extract file - its name leads outside the base directory"},
      {35, u"The disk in the drive is an earlier disk of this spanned disk set - the backup needs a blank disk"},
      {36, u"Nothing was backed up"},
      {37, u"Cannot extract file - the entry uses Zip64 extensions, which this program does not read"},
      {200, u"VMS: request to read too many bytes [%d]"},
      {201, u"VMS: invalid origin %d, should be 0, 1, 2"},
      {202, u"VMS: Cannot open swap file %s"},
      {203, u"VMS: Failed to seek in swap file %s"},
      {204, u"VMS: Failed to read %d bytes from swap file %s"},
      {205, u"VMS: Failed to write %d bytes to swap file %s"},
      {206, u"VMS: request to write too many bytes [%d]"},
  };
  // Display texts of the component (method names, entry details, file
  // dialogs); this program never shows them but keeps them in the table.
  static const char16_t* const kDisplay[43] = {
      u"Stored", u"Shrunk", u"Reduced (factor 1)", u"Reduced (factor 2)", u"Reduced (factor 3)",
      u"Reduced (factor 4)", u"Imploded", u"Tokenized", u"Deflated", u"Enhanced deflated",
      u"DCL imploded", u"Best method", u"Unknown", u"Name", u"Path", u"Size", u"Packed",
      u"Ratio", u"Method", u"Date", u"Time", u"CRC", u"Attributes", u"Encrypted", u"Comment",
      u"Version made by", u"Version needed", u"Disk", u"Offset", u"Text", u"Binary",
      u"Archive", u"Files", u"Total", u"Open archive", u"Save archive as", u"Add files",
      u"Extract to", u"All files (*.*)", u"Zip archives (*.zip)", u"Self-extracting archives (*.exe)",
      u"Select a directory", u"Overwrite"};
  // The display texts take ids 100 (Stored) to 142 (Overwrite), between the messages and the block
  // at 200. The bound must match the array: a slot without a text would be a null pointer, which
  // cannot be made into a string.
  for (int i = 0; i < 43; ++i) t.emplace_back(100 + i, kDisplay[i]);
  return t;
}

const std::map<std::string, std::vector<uint8_t>>& Tables() {
  // Built once, on the first call, and not changed afterwards, so the pointers FindStringTable
  // hands out stay valid until the program exits.
  static const std::map<std::string, std::vector<uint8_t>> tables = {
      {"SWSRMGR_STRINGS", BuildStringTable(ReaderTexts())},
      {"SW_STRINGS_ENGLISH", BuildStringTable(ZipTexts())},
  };
  return tables;
}

std::string ReaderText(int32_t id) {
  // The reader cannot use itself to report that its own table is broken.
  for (auto& [i, text] : ReaderTexts())
    if (i == id) return swplatform::WideToAnsi(text);
  return std::string();
}

}  // namespace

std::vector<uint8_t> BuildStringTable(std::vector<std::pair<int32_t, std::u16string>> texts) {
  // FindEntry searches by halving, so the ids must rise, compared as signed numbers. Ids should be
  // unique, since it is not settled which of two equal ones a search would meet.
  std::sort(texts.begin(), texts.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<uint8_t> out = {'S', 'T', 'R', '0'};
  Put32(out, uint32_t(texts.size()));
  // The texts begin after the 8-byte header and the 12-byte entries. With the two texts "ab" and
  // "c" the first starts at 8 + 24 = 32 and the second at 32 + 4 = 36. The second loop must write
  // the texts in the same order as the entries, or the offsets would point at the wrong ones.
  uint32_t offset = uint32_t(8 + 12 * texts.size());
  for (auto& [id, text] : texts) {
    Put32(out, uint32_t(id));
    Put32(out, offset);
    Put32(out, uint32_t(text.size()));
    offset += uint32_t(text.size() * 2);
  }
  for (auto& [id, text] : texts)
    for (char16_t c : text) {
      // The low byte goes first, which is the order WideOf reads.
      out.push_back(uint8_t(c));
      out.push_back(uint8_t(c >> 8));
    }
  return out;
}

const std::vector<uint8_t>* FindStringTable(const std::string& name) {
  auto it = Tables().find(name);
  return it == Tables().end() ? nullptr : &it->second;
}

TSwStringResource::TSwStringResource(const std::string& resourceName) {
  const std::vector<uint8_t>* table = FindStringTable(resourceName);
  if (!table) throw EStringResourceError(SwFormat(ReaderText(3), {resourceName}));
  // The object keeps its own copy, so both constructors leave it in the same state for Load.
  FResource = *table;
  Load(resourceName);
}

TSwStringResource::TSwStringResource(std::vector<uint8_t> bytes, const std::string& resourceName)
    : FResource(std::move(bytes)) {
  Load(resourceName);
}

TSwStringResource::~TSwStringResource() = default;

void TSwStringResource::Load(const std::string&) {
  // Every entry must lie inside the table before any lookup trusts it.
  if (FResource.size() < 8 || FResource[0] != 'S' || FResource[1] != 'T' || FResource[2] != 'R' ||
      FResource[3] != '0')
    throw EStringResourceError(ReaderText(5));
  FCount = Get32(FResource, 4);
  // Dividing the space that is left, instead of multiplying the count, keeps a huge count from
  // overflowing. A 32-byte table has room for (32 - 8) / 12 = 2 entries.
  if (FCount > (FResource.size() - 8) / 12) throw EStringResourceError(ReaderText(5));
  for (uint32_t i = 0; i < FCount; ++i) {
    size_t at = 8 + size_t(i) * 12;
    // Held in 64 bits so that offset plus twice the length cannot wrap around and slip under the
    // table size.
    uint64_t off = Get32(FResource, at + 4), len = Get32(FResource, at + 8);
    if (off + len * 2 > FResource.size()) throw EStringResourceError(ReaderText(5));
  }
}

bool TSwStringResource::FindEntry(int32_t Id, Entry& entry) const {
  // Signed bounds matter: with an empty table hi starts at -1 and the loop does not run, and hi
  // may also drop to -1 when the id is smaller than the first one.
  int64_t lo = 0, hi = int64_t(FCount) - 1;
  while (lo <= hi) {
    int64_t mid = (lo + hi) / 2;
    size_t at = 8 + size_t(mid) * 12;
    int32_t id = int32_t(Get32(FResource, at));
    if (id == Id) {
      entry = {id, Get32(FResource, at + 4), Get32(FResource, at + 8)};
      return true;
    }
    if (id < Id) lo = mid + 1; else hi = mid - 1;
  }
  return false;
}

std::u16string TSwStringResource::WideOf(const Entry& entry) const {
  std::u16string w;
  for (uint32_t i = 0; i < entry.Length; ++i) {
    // Stays inside the table because Load has checked offset plus twice the length for each entry.
    size_t at = entry.Offset + size_t(i) * 2;
    w.push_back(char16_t(FResource[at] | FResource[at + 1] << 8));
  }
  return w;
}

std::string TSwStringResource::TextOf(int32_t Id) const {
  Entry e;
  if (!FindEntry(Id, e)) {
    if (FReportMissing) throw EStringResourceError(SwFormat(ReaderText(1), {int64_t(Id)}));
    return std::string();
  }
  return swplatform::WideToAnsi(WideOf(e));
}

char* TSwStringResource::CopyText(int32_t Id, char* Buffer, int32_t BufSize) const {
  if (!Buffer || BufSize <= 0) return Buffer;
  // The buffer is made an empty string first, so a missing id leaves valid text behind. A null
  // buffer or a size below 1 is returned untouched.
  Buffer[0] = 0;
  Entry e;
  if (!FindEntry(Id, e)) return Buffer;
  std::u16string w = WideOf(e);
  std::string a = swplatform::WideToAnsi(w);
  // The cut is made in the UTF-16 text and converted again, because one character may take seven
  // bytes in the ANSI form and cutting there could split an escape. For "Stored" and a BufSize of
  // 5, six and then five bytes are too many, and "Stor" plus the zero fits.
  while (!w.empty() && int32_t(a.size()) >= BufSize) {
    w.pop_back();
    a = swplatform::WideToAnsi(w);
  }
  std::copy(a.begin(), a.end(), Buffer);
  Buffer[a.size()] = 0;
  return Buffer;
}

const TSwStringResource& SwSrMgrStrings() {
  // Created on the first call; if the constructor throws, the next call tries again.
  static const TSwStringResource r("SWSRMGR_STRINGS");
  return r;
}

const TSwStringResource& SwZipStrings() {
  static const TSwStringResource r("SW_STRINGS_ENGLISH");
  return r;
}

std::string SwText(int32_t Id) { return SwZipStrings().TextOf(Id); }

std::string SwFormat(const std::string& Format, const std::vector<TSwFormatArg>& Args) {
  std::string out;
  size_t arg = 0;
  for (size_t i = 0; i < Format.size(); ++i) {
    char c = Format[i];
    // A lone % at the very end is copied as it stands.
    if (c != '%' || i + 1 >= Format.size()) { out.push_back(c); continue; }
    if (Format[i + 1] == '%') { out.push_back('%'); ++i; continue; }
    size_t j = i + 1;
    // A precision of -1 means that none was given; it affects %d only. For "%4.2d" and the value
    // 7, the precision makes "07" and the width then makes two spaces and "07".
    int width = 0, prec = -1;
    while (j < Format.size() && Format[j] >= '0' && Format[j] <= '9') width = width * 10 + (Format[j++] - '0');
    if (j < Format.size() && Format[j] == '.') {
      prec = 0;
      ++j;
      while (j < Format.size() && Format[j] >= '0' && Format[j] <= '9') prec = prec * 10 + (Format[j++] - '0');
    }
    // The text ended before a conversion letter, so the unfinished placeholder is copied unchanged
    // from its % sign on.
    if (j >= Format.size()) { out.append(Format, i, std::string::npos); break; }
    char kind = Format[j];
    std::string piece;
    // Arguments are used up in order, one for each placeholder. When they run out, the placeholder
    // yields an empty piece, padded to its width, instead of an error.
    if (arg < Args.size()) {
      const TSwFormatArg& a = Args[arg++];
      if (kind == 'd') {
        int64_t v = std::holds_alternative<int64_t>(a) ? std::get<int64_t>(a) : 0;
        std::string digits = std::to_string(v < 0 ? -v : v);
        if (prec > 0 && int(digits.size()) < prec) digits.insert(0, size_t(prec) - digits.size(), '0');
        // The sign is added after the zero padding, so -5 with "%.2d" gives "-05", and the width
        // below counts the sign.
        piece = (v < 0 ? "-" : "") + digits;
      } else {
        // Letters other than d are treated like %s, and a number passed there is written in plain
        // decimal.
        piece = std::holds_alternative<std::string>(a) ? std::get<std::string>(a)
                                                       : std::to_string(std::get<int64_t>(a));
      }
    }
    if (int(piece.size()) < width) piece.insert(0, size_t(width) - piece.size(), ' ');
    out += piece;
    // Moves to the conversion letter; the loop's own increment then steps past it.
    i = j;
  }
  return out;
}

}  // namespace stashwell
