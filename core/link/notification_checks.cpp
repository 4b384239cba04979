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
  std::string clean = utf8_sanitize(raw);
  std::string out;
  std::size_t i = 0;
  while (i < clean.size()) {
    std::size_t len = 1;
    auto cp = utf8_decode(clean, i, len);
    char32_t c = cp.value_or(0xFFFD);
    bool control = (c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f);
    if (!control) out.append(clean, i, len);
    i += len;
  }
  // Trim white space at both ends, then cut by characters.
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::size_t b = 0, e = out.size();
  while (b < e && is_space(out[b])) ++b;
  while (e > b && is_space(out[e - 1])) --e;
  return utf8_cut(std::string_view(out).substr(b, e - b), max_chars);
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
