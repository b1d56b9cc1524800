/*
 * Fills printf-like placeholders from typed arguments and builds the message text of the engine's
 * exceptions. VldFormat scans the format once, takes the next argument for each placeholder and
 * passes the converted field through PadTo for its width. It reports a mismatch with an empty
 * optional instead of throwing, so the formatting constructor can still raise the error under its
 * own code.
 */
#include "valdrin/foundation/vldexcept.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace valdrin {
namespace {

std::string PadTo(std::string text, int width, bool leftAlign) {
  // The width is a minimum counted in bytes; a longer text passes uncut.
  if (width > 0 && static_cast<int>(text.size()) < width) {
    const std::string pad(width - text.size(), ' ');
    text = leftAlign ? text + pad : pad + text;
  }
  return text;
}

}  // namespace

std::optional<std::string> VldFormat(std::string_view format, std::span<const VldFormatArg> args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) return std::nullopt;
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    bool left = false;
    if (format[i] == '-') {
      left = true;
      if (++i >= format.size()) return std::nullopt;
    }
    // The bound of 1000 stops the digits long before int could overflow. For %12345d the width
    // ends at 1234, the 5 is then taken as the conversion letter, and the call answers nothing.
    int width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9' && width < 1000) width = width * 10 + (format[i++] - '0');
    int precision = -1;
    if (i < format.size() && format[i] == '.') {
      precision = 0;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && precision < 1000)
        precision = precision * 10 + (format[i++] - '0');
    }
    // Must precede args[next++], which has no range check of its own. Arguments left over at the
    // end of the format are ignored.
    if (i >= format.size() || next >= args.size()) return std::nullopt;
    // Setting bit 0x20 folds upper case to lower, so %D acts as %d; format[i] still tells X from
    // x.
    const char kind = static_cast<char>(format[i] | 0x20);
    const VldFormatArg& arg = args[next++];
    char buf[512];
    std::string field;
    switch (kind) {
      case 'd':
      case 'u':
      case 'x': {
        const int64_t* v = std::get_if<int64_t>(&arg);
        if (!v) return std::nullopt;
        bool negative = false;
        if (kind == 'd') {
          negative = *v < 0;
          // Negating as uint64_t yields the magnitude even of the lowest int64_t, which has no
          // positive counterpart.
          field = std::to_string(negative ? 0 - static_cast<uint64_t>(*v) : static_cast<uint64_t>(*v));
        } else if (kind == 'u') {
          field = std::to_string(static_cast<uint32_t>(*v));
        } else {
          std::snprintf(buf, sizeof buf, format[i] == 'X' ? "%llX" : "%llx", static_cast<unsigned long long>(*v));
          field = buf;
        }
        // The precision is the least number of digits.
        if (precision > static_cast<int>(field.size())) field.insert(0, precision - field.size(), '0');
        // The sign goes on after the zeros: -7 under %.3d gives -007.
        if (negative) field = "-" + field;
        break;
      }
      case 'f':
      case 'g':
      case 'e':
      case 'n': {
        double v;
        if (const double* d = std::get_if<double>(&arg)) v = *d;
        else return std::nullopt;
        const char* conversion = kind == 'g' ? "%.*g" : kind == 'e' ? "%.*E" : "%.*f";
        // With at most 40 decimals, the longest %f result (309 digits before the point) still fits
        // buf.
        std::snprintf(buf, sizeof buf, conversion, precision < 0 ? (kind == 'g' ? 15 : 2) : std::min(precision, 40), v);
        field = buf;
        break;
      }
      case 's': {
        const std::string* s = std::get_if<std::string>(&arg);
        if (!s) return std::nullopt;
        field = precision >= 0 ? s->substr(0, precision) : *s;
        break;
      }
      default:
        return std::nullopt;
    }
    out += PadTo(std::move(field), width, left);
  }
  return out;
}

EVldException::EVldException(int32_t code, std::string_view message)
    : platform::Exception(""), NativeError(code) {
  char num[32];
  std::snprintf(num, sizeof num, "%.5d", code);
  SetMessage(std::string(message) + " - Native error: " + num);
}

EVldException::EVldException(int32_t code, std::string_view format, std::initializer_list<VldFormatArg> args)
    : platform::Exception(""), NativeError(code) {
  const std::vector<VldFormatArg> list(args);
  std::optional<std::string> text = VldFormat(format, list);
  std::string message = text ? std::move(*text) : std::string(format) + " Arguments are invalid!";
  char num[32];
  std::snprintf(num, sizeof num, "%5d", code);
  SetMessage(message + " - Native error: " + num);
}

void RaiseNilPointer(int32_t code) { throw EVldException(code, VldNilPointerText); }

}  // namespace valdrin
