#include "core/link/notification_checks.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/local_http.h"

namespace korvel {
namespace {

bool url_tail_ok(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '/' || c == '_';
  });
}

// A link is shown and opened: nothing in it may hide, break or fake its text.
bool url_chars_ok(std::string_view url) {
  for (size_t i = 0; i < url.size();) {
    size_t len = 1;
    const auto c = utf8_decode(url, i, len);
    if (!c || *c <= 0x20 || *c == '\\' || (*c >= 0x7f && *c <= 0x9f) || is_unicode_space(*c)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string sanitize_text(std::string_view raw, std::size_t max_chars) {
  const std::string valid = utf8_sanitize(raw);
  // Trimmed first: a blank that a dropped character kept from the edge stays.
  const std::string_view clean = trim_unicode_space(valid);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < clean.size() && kept < max_chars;) {
    std::size_t len = 1;
    const char32_t c = utf8_decode(clean, i, len).value_or(0xFFFD);
    const bool control = (c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f);
    if (!control) {
      out.append(clean, i, len);
      ++kept;
    }
    i += len;
  }
  return out;
}

bool notif_url_valid(std::string_view url) {
  if (url.empty() || url.size() > kNotifUrlMax || !url_chars_ok(url)) return false;
  if (url == "my_devices" || url == "communicator") return true;
  if (url.starts_with("my_devices#")) return url_tail_ok(url.substr(11));
  if (url.starts_with("http://")) {
    // A page of a .dht site: its host, up to the first "#", "/" or "?", must name one.
    std::string_view rest = url.substr(7);
    std::string_view host = rest.substr(0, rest.find_first_of("#/?"));
    return parse_dht_site_url(fmt::format("http://{}", host)).has_value();
  }
  return false;
}

}  // namespace korvel
