// The base64 codec: the known answers of the standard's test vectors, the
// line breaks of MIME texts, and the texts the decoder refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/text.h"

namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // Inputs of 0 to 6 bytes take in each remainder modulo 3, hence endings with no, two and one
  // `=`.
  const struct {
    const char* Bytes;
    const char* Text;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Base64Encode(c.Bytes), c.Text);
    std::string back;
    ASSERT_TRUE(platform::Base64Decode(c.Text, back)) << c.Text;
    EXPECT_EQ(back, c.Bytes);
  }
}

TEST(Base64, EveryByteValueSurvivesTheRoundTripAndUsesBothHighDigits) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Lengths run 0, 37, 74 up to 222; as 37 leaves 1 modulo 3, the padding changes from one length
  // to the next.
  for (size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string part = bytes.substr(bytes.size() - length);
    std::string back;
    ASSERT_TRUE(platform::Base64Decode(platform::Base64Encode(part), back));
    EXPECT_EQ(back, part);
  }
  // The bits regroup as 111110, 111111 and 1111 filled up with 00: digits 62, 63 and 60.
  EXPECT_EQ(platform::Base64Encode("\xFB\xFF"), "+/8=");
}

TEST(Base64, LineBreaksAndBlanksArePassedOverAndPaddingMayBeLeftOff) {
  std::string bytes;
  EXPECT_TRUE(platform::Base64Decode("Zm9v\r\nYmFy\r\n", bytes));
  EXPECT_EQ(bytes, "foobar");
  EXPECT_TRUE(platform::Base64Decode(" Zm9v\tYg = = ", bytes));
  EXPECT_EQ(bytes, "foob");
  // Seven digits without `=` still give five bytes: three from the first four, two from the rest.
  EXPECT_TRUE(platform::Base64Decode("Zm9vYmE", bytes));
  EXPECT_EQ(bytes, "fooba");
}

TEST(Base64, RefusesCharactersOutsideTheAlphabetAndMisplacedPadding) {
  // `Z` and `Zm9vY` end in a lone digit, whose six bits cannot fill a byte.
  for (const char* text : {"Zm9v!", "Zm9v-_", "Zg===", "=Zg=", "Zg==Zg==", "Z", "Zm9vY", "Zm9=v"}) {
    // Starts non-empty so that the check below proves a refusal clears the output.
    std::string bytes = "stale";
    EXPECT_FALSE(platform::Base64Decode(text, bytes)) << text;
    EXPECT_TRUE(bytes.empty()) << text;
  }
}

}  // namespace
