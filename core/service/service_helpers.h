// Small helpers of the service side: cleaning free text from the user interface and the
// core's uptime.
//
// None of them fails or keeps state; all run on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"  // trim_unicode_space, which the service's callers use

namespace korvel {

// The first `limit` characters of `text` that are not control characters (U+0000..U+001F,
// U+007F..U+009F); control characters are dropped. Invalid UTF-8 becomes U+FFFD.
std::string take_printable(std::string_view text, std::size_t limit);

// The core's uptime and the lag of the runtime's heartbeat behind it; both zero while the
// watchdog has not started.
struct UptimeLag {
  std::chrono::milliseconds uptime{0};
  std::chrono::milliseconds lag{0};
};
UptimeLag core_uptime_lag();

}  // namespace korvel
