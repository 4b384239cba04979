/*
 * Converts between bytes and hexadecimal, Base64 and base32 text. The Base64 and base32 decoders
 * look characters up in reverse tables built at compile time from the encoding alphabets, and both
 * gather bits in an accumulator that releases a byte once it holds eight. They refuse leftover
 * bits that are not zero, so two different texts cannot decode to the same bytes. The text
 * variants reuse the byte decoders and convert the result.
 */
#include "base/codec.h"

#include <array>

namespace korvel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// Reverse table of an alphabet: value of each character, or -1.
template <size_t N>
constexpr std::array<int8_t, 256> reverse_table(const char (&alphabet)[N]) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // N counts the literal's terminating NUL, so the bound i + 1 < N leaves it out; otherwise a NUL
  // character would pass as a valid digit. The cast to uint8_t keeps characters above 127 from
  // becoming negative indexes.
  for (size_t i = 0; i + 1 < N; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBase64Values = reverse_table(kBase64Alphabet);
constexpr auto kBase32Values = reverse_table(kBase32Alphabet);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the string from the byte range, so embedded NULs survive; an error passes through
// unchanged.
Result<std::string> to_text(Result<Bytes> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::string(r->begin(), r->end());
}

}  // namespace

std::string hex_encode(std::span<const uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // High half first: 0xAF gives the digits at 10 and 15, "af".
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
  }
  return out;
}

std::string hex_encode(std::string_view data) { return hex_encode(as_bytes(data)); }

Result<Bytes> hex_decode(std::string_view text) {
  // The odd-length text is the one a group join passes on as it is; the others are ours.
  if (text.size() % 2 != 0) return fail(ErrorKind::kParse, "Odd number of digits");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    // Reported positions count from 1, and the first bad digit of the pair wins: "0g" names
    // position 2.
    if (hi < 0 || lo < 0)
      return fail(ErrorKind::kParse, "недопустимый знак в шестнадцатеричном тексте (позиция {})",
                  hi < 0 ? 2 * i + 1 : 2 * i + 2);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<std::string> hex_decode_text(std::string_view text) {
  return to_text(hex_decode(text));
}

std::string base64_encode(std::span<const uint8_t> data) {
  std::string out;
  // Rounds up to whole groups of four characters: 1 byte reserves 4, and 4 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form a 24-bit number cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19,
    // 22, 5, 46 and so "TWFu".
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "M" becomes 0x4D0000, indexes 19 and 16, so "TQ==".
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail(ErrorKind::kParse, "длина текста Base64 ({}) не кратна 4", text.size());
  size_t pad = 0;
  // At most two '=' are taken as padding. Any other stays in the body, where the table refuses it:
  // "T===" fails at position 2.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const size_t body = text.size() - pad;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    const int8_t v = kBase64Values[static_cast<uint8_t>(text[i])];
    if (v < 0) return fail(ErrorKind::kParse, "недопустимый знак в тексте Base64 (позиция {})", i + 1);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // In "TQ==" the accumulator reaches 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77, "M",
      // and the 4 bits left are zero. "TR==" leaves 1 and is refused below.
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Whatever the padding leaves of the last character must be zero bits, so that
  // each byte string has exactly one text.
  if (acc != 0) return fail(ErrorKind::kParse, "лишние биты в конце текста Base64");
  return out;
}

Result<std::string> base64_decode_text(std::string_view text) {
  return to_text(base64_decode(text));
}

std::string base32_encode(std::span<const uint8_t> data) {
  std::string out;
  // Bits divided by 5, rounded up: one byte needs 2 characters, five bytes need 8.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(acc >> bits) & 31];
    }
    // Keeps just the bits not yet written, at most 4, so the accumulator does not overflow however
    // long the input is.
    acc &= (1u << bits) - 1;
  }
  // The last bits are moved to the top of a character and filled with zeros: 0xFF writes 31 as
  // "7", then 111 becomes 11100, 28, so "74".
  if (bits > 0) out += kBase32Alphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::string base32_encode(std::string_view data) { return base32_encode(as_bytes(data)); }

Result<Bytes> base32_decode(std::string_view text) {
  // These lengths would leave 5 or more unused bits, a whole character too many: 3 characters hold
  // 15 bits, one byte and 7 over.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return fail(ErrorKind::kParse, "неверная длина текста base32 ({})", text.size());
    default:
      break;
  }
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int8_t v = kBase32Values[static_cast<uint8_t>(text[i])];
    if (v < 0) return fail(ErrorKind::kParse, "недопустимый знак в тексте base32 (позиция {})", i + 1);
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // "74" gathers 31 * 32 + 28 = 1020 in 10 bits; 1020 >> 2 is 255 and nothing remains. "75"
      // leaves a 1 and is refused after the loop.
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return fail(ErrorKind::kParse, "лишние биты в конце текста base32");
  return out;
}

}  // namespace korvel
