#include "core/service/service_helpers.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/watchdog.h"

namespace korvel {
namespace {

// Decodes one scalar value of valid UTF-8 at `i`; `len` gets its length.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x3F >> (n - 1));
  for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = static_cast<size_t>(n);
  return c;
}

// The length of the well-formed UTF-8 character at `i`, or 0 when none starts there.
size_t valid_char_len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  return utf8_valid(s.substr(i, n)) ? n : 0;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string json_get_str(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::vector<std::string> json_str_list(const nlohmann::json& items, std::size_t limit) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (out.size() >= limit) break;
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::filesystem::path> json_path_list(const nlohmann::json& items) {
  std::vector<std::filesystem::path> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (item.is_string()) out.emplace_back(item.get<std::string>());
  }
  return out;
}

std::string take_printable(std::string_view text, std::size_t limit) {
  std::string clean = utf8_sanitize(text);
  std::string out;
  std::size_t kept = 0;
  for (size_t i = 0; i < clean.size() && kept < limit;) {
    size_t len = 0;
    char32_t c = decode_at(clean, i, len);
    if (!is_control(c)) {
      out.append(clean, i, len);
      ++kept;
    }
    i += len;
  }
  return out;
}

std::string sanitize_file_name_chars(std::string_view name) {
  std::string clean = utf8_sanitize(name);
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size();) {
    size_t len = 0;
    char32_t c = decode_at(clean, i, len);
    if (c == U'/' || c == U'\\' || is_control(c)) {
      out += '_';
    } else {
      out.append(clean, i, len);
    }
    i += len;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Invalid bytes are never white space, so trimming stops at them.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = valid_char_len(text, begin);
    if (len == 0) break;
    size_t unused = 0;
    if (!is_unicode_space(decode_at(text, begin, unused))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (valid_char_len(text, start) != end - start) break;
    size_t unused = 0;
    if (!is_unicode_space(decode_at(text, start, unused))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

UptimeLag core_uptime_lag() {
  UptimeLag out;
  auto base = watchdog_base_instant();
  if (!base) return out;
  auto now = std::chrono::steady_clock::now();
  if (now > *base) out.uptime = std::chrono::duration_cast<std::chrono::milliseconds>(now - *base);
  auto up_ms = static_cast<uint64_t>(out.uptime.count());
  uint64_t beat = watchdog_last_heartbeat_ms();
  out.lag = std::chrono::milliseconds(up_ms > beat ? up_ms - beat : 0);
  return out;
}

std::optional<std::string> path_first_component_upper(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  p = p.lexically_normal();
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      return fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
    }
    if (!p.has_relative_path()) return std::nullopt;  // the root itself failed
    std::filesystem::path parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = parent;
  }
}

}  // namespace korvel
