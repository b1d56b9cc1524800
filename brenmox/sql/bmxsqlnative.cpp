#include "brenmox/sql/bmxsqlnative.h"

#include <charconv>
#include <cmath>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

std::u16string NativeBraceName(std::u16string_view name) {
  for (char16_t c : name)
    if (c < 32 || c == u'{' || c == u'}' || c == u'(' || c == u')' || c == u'[' || c == u']' || c == u'"' ||
        c == u'\'' || c == u'^')
      BmxEngineError(err::IllegalCharacter, std::u16string(name));
  return std::u16string(name);
}

std::u16string NativeLiteral(const TBmxVariant& value) {
  switch (value.Kind) {
    case bvkNull:
    case bvkEmpty: return u"null";
    case bvkReal: {
      const double x = BmxVariantGetDouble(value);
      if (!std::isfinite(x)) BmxEngineError(err::IllegalCharacter, platform::AnsiToWide(BmxVariantGetAsString(value)));
      char buffer[400];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
      std::string text(buffer, result.ptr);
      // Without a point the native reader takes a long number for an
      // integer and refuses it.
      if (text.find('.') == std::string::npos) text += ".0";
      return platform::AnsiToWide(text);
    }
    case bvkString: return MakeEasyString(value.Text);
    case bvkInteger:
    case bvkTime:
    case bvkDate:
    case bvkDateTime: {
      const std::string text = BmxVariantGetAsString(value);
      return text.empty() ? std::u16string(u"null") : platform::AnsiToWide(text);
    }
    default: BmxEngineError(err::IllegalCharacter, platform::AnsiToWide(BmxVariantGetAsString(value)));
  }
}

std::u16string NativeLikePattern(std::u16string_view pattern, char16_t escape) {
  // The native matcher takes an empty pattern for "anything", where LIKE
  // matches the empty text alone: that pattern has no native form.
  if (pattern.empty()) BmxEngineError(err::IllegalCharacter, u"LIKE");
  std::u16string native;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char16_t c = pattern[i];
    bool literal = false;
    if (escape != 0 && c == escape && i + 1 < pattern.size()) {
      c = pattern[++i];
      literal = true;
    }
    if (!literal && c == u'%') {
      // A run of wildcards is one: the native matcher wants at most one
      // left when the text is used up. Every "*" in the pattern is one.
      if (native.empty() || native.back() != u'*') native += u'*';
    } else if (!literal && c == u'_') {
      native += u'?';
    } else {
      if (c == u'*' || c == u'?') BmxEngineError(err::IllegalCharacter, std::u16string(1, c));
      native += c;
    }
  }
  return native;
}

}  // namespace brenmox::bmxsql
