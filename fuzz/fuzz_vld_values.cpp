// Feeds arbitrary bytes to the readers of outside data in the engine's value
// layer: the stored form of a value, the ISO date and time texts, the fixed
// text forms and the conversions of a loaded value to every other type.
// Each must either succeed or raise its error, never read outside the data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlddateformat.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/foundation/vldvariant.h"

using namespace valdrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (selector & 1) {
      // Stored values one after another, each compared with the one before
      // and converted to every type.
      TVldMemoryStream stream;
      stream.Write(rest.data(), static_cast<int64_t>(rest.size()));
      stream.SetPosition(0);
      TVldVariant previous;
      for (int i = 0; i < 8 && stream.GetPosition() < stream.GetSize(); ++i) {
        TVldVariant value;
        value.LoadFromStream(stream);
        try {
          value.Compare(previous, true, (selector & 2) != 0, (selector & 4) != 0);
        } catch (const EVldException&) {
        }
        for (int t = 0; t < kVldBaseFieldTypeCount; ++t) {
          TVldVariant copy;
          copy.Assign(value, true);
          copy.SetDataType(static_cast<TVldBaseFieldType>(t));
        }
        (void)value.GetDataAsString();
        previous.Assign(value, true);
      }
    } else {
      double v = 0;
      try {
        ISODateStrToDate(rest, v);
        ISOTimeStrToTime(rest, v);
        ISOTimeStampStrToDateTime(rest, v);
      } catch (const EVldConvertError&) {
      }
      VldTryStrToDateTime(rest, v);
      VldTryStrToTime(rest, v);
      // The text as a value of each type.
      TVldVariant text;
      text.SetDataAsString(std::string(rest));
      for (int t = 0; t < kVldBaseFieldTypeCount; ++t) {
        TVldVariant copy;
        copy.Assign(text, true);
        copy.SetDataType(static_cast<TVldBaseFieldType>(t));
      }
      // The first half as a date pattern read over the second.
      const size_t half = rest.size() / 2;
      const TDateFormater formater(rest.substr(0, half));
      try {
        formater.ToDate(rest.substr(half));
      } catch (const platform::Exception&) {
      }
      IsStrMatchPattern(rest.substr(half), rest.substr(0, half), (selector & 2) != 0, '!', (selector & 4) != 0);
    }
  } catch (const EVldException&) {
  }
  return 0;
}
