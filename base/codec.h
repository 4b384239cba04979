// Byte-to-text codecs: hexadecimal, Base64 and base32.
//
// Encoders never fail. Decoders are strict (no whitespace, no other alphabets) and
// return an error of kind kParse with a Russian message naming the problem.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

using Bytes = std::vector<uint8_t>;

// Views the characters of a text as bytes.
inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hexadecimal. Decoding accepts either case; refuses odd length and
// any other character.
std::string hex_encode(std::span<const uint8_t> data);
std::string hex_encode(std::string_view data);
Result<Bytes> hex_decode(std::string_view text);
// The same, decoded into a text of raw bytes.
Result<std::string> hex_decode_text(std::string_view text);

// Standard Base64 (alphabet A-Z a-z 0-9 + /) with '=' padding. Decoding requires
// the padded length (a multiple of 4), padding only at the end, and zero unused
// bits in the last character.
std::string base64_encode(std::span<const uint8_t> data);
std::string base64_encode(std::string_view data);
Result<Bytes> base64_decode(std::string_view text);
Result<std::string> base64_decode_text(std::string_view text);

// Base32 of RFC 4648 (alphabet a-z 2-7) in lower case, without padding. Decoding
// accepts lower case only, refuses '=', lengths that no byte count gives
// (1, 3 or 6 characters mod 8) and non-zero unused bits.
std::string base32_encode(std::span<const uint8_t> data);
std::string base32_encode(std::string_view data);
Result<Bytes> base32_decode(std::string_view text);

}  // namespace korvel
