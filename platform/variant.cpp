/*
 * Builds the Variants whose payload type alone does not name their kind, compares Variants, and
 * raises the error for a typed getter used on the wrong kind.
 */
#include "platform/variant.h"

namespace platform {

Variant Variant::Null() { return Variant(varNull, std::monostate{}); }

Variant Variant::FromCurrency(int64_t scaled) { return Variant(varCurrency, scaled); }

Variant Variant::FromDate(TDateTime value) { return Variant(varDate, value); }

Variant Variant::FromString(std::string ansi) { return Variant(varString, std::move(ansi)); }

Variant Variant::FromError(int32_t code) { return Variant(varError, code); }

Variant Variant::FromArray(std::vector<Variant> elements) {
  return Variant(varArray | varVariant, std::make_shared<const std::vector<Variant>>(std::move(elements)));
}

Variant VarArrayOf(std::initializer_list<Variant> elements) { return Variant::FromArray(std::vector<Variant>(elements)); }

bool operator==(const Variant& a, const Variant& b) {
  if (a.Type != b.Type) return false;
  // The payloads here are shared pointers, which would compare equal only when both share one
  // vector; comparing the vectors goes element by element, nested arrays included.
  if (a.IsArray()) return a.AsArray() == b.AsArray();
  return a.Value == b.Value;
}

void Variant::ThrowWrongKind(TVarType wanted) const {
  throw VariantError("Variant of type " + std::to_string(Type) + " read as type " + std::to_string(wanted));
}

}  // namespace platform
