#include "base/utf8.h"

#include <cstdint>

namespace korvel {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Step {
  char32_t cp;  // kInvalid for an invalid sequence
  size_t len;   // bytes taken (>= 1)
};

bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// Decodes one character at s[i]. An invalid sequence takes its maximal subpart:
// the bytes that still formed a valid prefix, at least one.
Step step(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1, cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kInvalid, 1};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {kInvalid, k};
    const auto b = static_cast<uint8_t>(s[i + k]);
    if (k == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) return {kInvalid, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, k};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Appends the characters of s (invalid ones as U+FFFD), at most `limit` of them.
void sanitize_into(std::string& out, std::string_view s, size_t limit) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < limit; ++n) {
    const Step st = step(s, i);
    if (st.cp == kInvalid) {
      out += kReplacementChar;
    } else {
      out.append(s.data() + i, st.len);
    }
    i += st.len;
  }
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         // directional overrides and isolates reorder what a reader sees
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::optional<char32_t> utf8_decode(std::string_view s, size_t i, size_t& len) {
  const Step st = step(s, i);
  len = st.len;
  if (st.cp == kInvalid) return std::nullopt;
  return st.cp;
}

bool utf8_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Step st = step(s, i);
    if (st.cp == kInvalid) return false;
    i += st.len;
  }
  return true;
}

std::string utf8_sanitize(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  sanitize_into(out, s, SIZE_MAX);
  return out;
}

size_t utf8_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += step(s, i).len;
  return n;
}

std::string utf8_cut(std::string_view s, size_t n) {
  std::string out;
  out.reserve(std::min(s.size(), n * 4));
  sanitize_into(out, s, n);
  return out;
}

std::string echo_cut(std::string_view s) {
  // Only the start is looked at: counting the characters of all of s would cost as much
  // as echoing it.
  const std::string_view head = s.substr(0, (kEchoMaxChars + 1) * 4);
  if (utf8_count(head) <= kEchoMaxChars && head.size() == s.size()) return utf8_sanitize(s);
  return utf8_cut(head, kEchoMaxChars) + "…";
}

std::string path_to_text(const std::filesystem::path& p) { return utf8_sanitize(p.native()); }

std::string clean_peer_text(std::string_view s, size_t max_chars) {
  std::string out;
  out.reserve(std::min(s.size(), max_chars * 4));
  size_t chars = 0;
  bool pending_space = false;  // a space waiting for the next kept character
  for (size_t i = 0; i < s.size() && chars < max_chars;) {
    const Step st = step(s, i);
    const char32_t cp = st.cp == kInvalid ? char32_t{0xFFFD} : st.cp;
    i += st.len;
    if (is_control(cp) || cp == U' ') {
      pending_space = !out.empty();  // leading ones are dropped
      continue;
    }
    if (pending_space) {
      if (chars + 1 >= max_chars) break;  // a trailing space would be cut off anyway
      out += ' ';
      ++chars;
      pending_space = false;
    }
    append_utf8(out, cp);
    ++chars;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Invalid bytes are never white space, so trimming stops at them.
  auto space_at = [&](size_t i, size_t& len) {
    auto c = utf8_decode(text, i, len);
    return c && is_unicode_space(*c);
  };
  size_t begin = 0;
  for (size_t len = 0; begin < text.size() && space_at(begin, len);) begin += len;
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    if (!space_at(start, len) || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void utf8_append(std::string& out, char32_t c) { append_utf8(out, c); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace korvel
