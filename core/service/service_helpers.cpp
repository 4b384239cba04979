#include "core/service/service_helpers.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/watchdog.h"

namespace korvel {
namespace {

// The character at `i` of valid UTF-8; `len` gets its length.
char32_t char_at(std::string_view s, size_t i, size_t& len) { return utf8_decode(s, i, len).value_or(0xFFFD); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string take_printable(std::string_view text, std::size_t limit) {
  std::string clean = utf8_sanitize(text);
  std::string out;
  std::size_t kept = 0;
  for (size_t i = 0; i < clean.size() && kept < limit;) {
    size_t len = 0;
    char32_t c = char_at(clean, i, len);
    if (!is_control(c)) {
      out.append(clean, i, len);
      ++kept;
    }
    i += len;
  }
  return out;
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

}  // namespace korvel
