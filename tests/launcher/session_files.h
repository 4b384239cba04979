// The browser's session files as the tests read them: "mozLz40\0", the size of the text as
// 4 bytes little-endian, then one LZ4 block.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::testing {

// The text of a session file's bytes `file`, or nothing when they are not one or do not
// decode.
inline std::optional<std::string> mozlz4_text(const std::string& file) {
  static constexpr std::string_view kMagic{"mozLz40\0", 8};
  if (file.size() < 12 || std::string_view(file).substr(0, 8) != kMagic) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(file.data());
  const size_t size = size_t(in[8]) | size_t(in[9]) << 8 | size_t(in[10]) << 16 | size_t(in[11]) << 24;
  std::string out;
  out.reserve(size);
  size_t i = 12;
  const size_t end = file.size();
  const auto length = [&](size_t n) -> std::optional<size_t> {
    if (n != 15) return n;
    for (;;) {
      if (i >= end) return std::nullopt;
      const unsigned char b = in[i++];
      n += b;
      if (b != 255) return n;
    }
  };
  while (i < end) {
    const unsigned char token = in[i++];
    const auto literals = length(token >> 4);
    if (!literals || *literals > end - i) return std::nullopt;
    out.append(file, i, *literals);
    i += *literals;
    if (i == end) break;
    if (end - i < 2) return std::nullopt;
    const size_t offset = size_t(in[i]) | size_t(in[i + 1]) << 8;
    i += 2;
    const auto match = length(token & 15);
    if (!match || offset == 0 || offset > out.size()) return std::nullopt;
    for (size_t k = 0; k < *match + 4; ++k) out.push_back(out[out.size() - offset]);
  }
  if (out.size() != size) return std::nullopt;
  return out;
}

}  // namespace korvel::testing
