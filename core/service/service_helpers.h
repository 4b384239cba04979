// Small helpers of the service side: reading command arguments leniently, cleaning free
// text from the user interface, the core's uptime, and the disk key of a path.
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

namespace korvel {

// The string under `key`; "" when `v` is not an object, the key is absent or its value is
// not a string.
std::string json_get_str(const nlohmann::json& v, std::string_view key);

// The string items of `items` in order, other items skipped, at most `limit` of them; an
// empty list when `items` is not an array.
std::vector<std::string> json_str_list(const nlohmann::json& items, std::size_t limit);

// The string items of `items` in order as paths, other items skipped, no limit.
std::vector<std::filesystem::path> json_path_list(const nlohmann::json& items);

// The first `limit` characters of `text` that are not control characters (U+0000..U+001F,
// U+007F..U+009F); control characters are dropped. Invalid UTF-8 becomes U+FFFD.
std::string take_printable(std::string_view text, std::size_t limit);

// `name` with "/", "\" and every control character each replaced by "_".
std::string sanitize_file_name_chars(std::string_view name);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The core's uptime and the lag of the runtime's heartbeat behind it; both zero while the
// watchdog has not started.
struct UptimeLag {
  std::chrono::milliseconds uptime{0};
  std::chrono::milliseconds lag{0};
};
UptimeLag core_uptime_lag();

// The key of the disk that holds `path`, so that places on one disk are measured once:
// the device number of the nearest existing folder on the way up from the path (made
// absolute against the current folder). Nothing for the empty path or when no ancestor
// can be examined. Two paths on one file system give the same key.
std::optional<std::string> path_first_component_upper(const std::filesystem::path& path);

}  // namespace korvel
