/*
 * Repairs the text's UTF-8, then copies or replaces it one code point at a time.
 */
#include "core/link/file_names.h"

#include "base/utf8.h"

namespace korvel {
namespace {

// Decodes one UTF-8 character at `i` of valid text; returns the code point and advances.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The mask drops the length bits: C2 85 has len 2, so C2 & 0x1F gives 2, and the loop makes
  // 0x85.
  char32_t cp = c & (0x3F >> (len - 1));
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

std::string clean_file_name(std::string_view name) {
  std::string s = utf8_sanitize(name);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = next_code_point(s, i);
    // Tested on the code point, because bytes 0x80 to 0x9F also occur inside ordinary multi-byte
    // characters.
    if (cp == U'/' || cp == U'\\' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += '_';
    } else {
      out.append(s, start, i - start);
    }
  }
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

}  // namespace korvel
