/*
 * Tests the base64, base32 and hex codecs in both directions. Fixed vectors pin the exact text,
 * generated data covers many lengths and all byte values, and a table of malformed inputs pins the
 * error kind and full message. Together they hold the decoders to one accepted spelling per value,
 * except that hex may use either case.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

struct Vector {
  // May contain zero bytes, so a row with binary data gives its length explicitly; built from a
  // plain literal, the row that starts with \x00 would be empty.
  std::string bytes;
  std::string base64;
  std::string base32;  // lower case, no padding
  std::string hex;
};

// RFC 4648 section 10 (base32 lower-cased and without '=').
const Vector kVectors[] = {
    {"", "", "", ""},
    {"f", "Zg==", "my", "66"},
    {"fo", "Zm8=", "mzxq", "666f"},
    {"foo", "Zm9v", "mzxw6", "666f6f"},
    {"foob", "Zm9vYg==", "mzxw6yq", "666f6f62"},
    {"fooba", "Zm9vYmE=", "mzxw6ytb", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "mzxw6ytboi", "666f6f626172"},
    {std::string("\x00\xFF\x10\xFB\xEF", 5), "AP8Q++8=", "ad7rb67p", "00ff10fbef"},
};

TEST(Codec, RoundTripsTestVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64_encode(v.bytes), v.base64);
    EXPECT_EQ(base32_encode(v.bytes), v.base32);
    EXPECT_EQ(hex_encode(v.bytes), v.hex);
    auto b64 = base64_decode_text(v.base64);
    ASSERT_OK(b64);
    EXPECT_EQ(*b64, v.bytes);
    auto b32 = base32_decode(v.base32);
    ASSERT_OK(b32);
    EXPECT_EQ(std::string(b32->begin(), b32->end()), v.bytes);
    auto hex = hex_decode_text(v.hex);
    ASSERT_OK(hex);
    EXPECT_EQ(*hex, v.bytes);
  }
}

TEST(Codec, RoundTripsEveryLengthAndByte) {
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(*base64_decode(base64_encode(data)), data) << i;
    EXPECT_EQ(*base32_decode(base32_encode(data)), data) << i;
    EXPECT_EQ(*hex_decode(hex_encode(data)), data) << i;
    // Data grows by one byte a round, so lengths 0 to 299 are tried, with every remainder of the
    // 3-byte base64 and 5-byte base32 groups. As 37 is odd, 256 rounds in a row yield each byte
    // value once: 11, 48, 85 and so on.
    data.push_back(static_cast<uint8_t>(i * 37 + 11));
  }
}

TEST(Codec, HexAcceptsEitherCase) {
  auto r = hex_decode("DeadBEEF");
  ASSERT_OK(r);
  EXPECT_EQ(hex_encode(*r), "deadbeef");
}

TEST(Codec, RefusesMalformedText) {
  // Positions count from 1, and a wrong length is reported before a wrong character, as the
  // newline row shows. Unused low bits must be zero: "Zg==" is the byte 0x66, while in "Zh==" the
  // h leaves a 1 among the four spare bits. In the same way "my" is valid base32 and "mz" is not.
  const struct {
    const char* what;
    Result<Bytes> r;
    std::string message;
  } cases[] = {
      {"hex odd", hex_decode("abc"), "Odd number of digits"},
      {"hex char", hex_decode("00zz"), "недопустимый знак в шестнадцатеричном тексте (позиция 3)"},
      {"hex space", hex_decode("0 "), "недопустимый знак в шестнадцатеричном тексте (позиция 2)"},
      {"b64 unpadded", base64_decode("Zg"), "длина текста Base64 (2) не кратна 4"},
      {"b64 char", base64_decode("Zm9-"), "недопустимый знак в тексте Base64 (позиция 4)"},
      {"b64 url alphabet", base64_decode("Zm9_"), "недопустимый знак в тексте Base64 (позиция 4)"},
      {"b64 inner pad", base64_decode("Zg==Zg=="), "недопустимый знак в тексте Base64 (позиция 3)"},
      {"b64 triple pad", base64_decode("Z==="), "недопустимый знак в тексте Base64 (позиция 2)"},
      {"b64 all pad", base64_decode("===="), "недопустимый знак в тексте Base64 (позиция 1)"},
      {"b64 extra bits", base64_decode("Zh=="), "лишние биты в конце текста Base64"},
      {"b64 newline", base64_decode("Zm9v\nZm9v"), "длина текста Base64 (9) не кратна 4"},
      {"b32 length", base32_decode("mzx"), "неверная длина текста base32 (3)"},
      {"b32 upper", base32_decode("MZXQ"), "недопустимый знак в тексте base32 (позиция 1)"},
      {"b32 padding", base32_decode("my======"), "недопустимый знак в тексте base32 (позиция 3)"},
      {"b32 digit 1", base32_decode("m1"), "недопустимый знак в тексте base32 (позиция 2)"},
      {"b32 extra bits", base32_decode("mz"), "лишние биты в конце текста base32"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.what;
    EXPECT_EQ(c.r.error().kind(), ErrorKind::kParse) << c.what;
    EXPECT_EQ(c.r.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace korvel
