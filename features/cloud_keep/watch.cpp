// Where each video of a Cloud folder stopped, and whether it was seen to the end.
#include <limits>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "core/link/state_writer.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_keep/cloud_keep.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kWatchFile = ".watch.json";

uint64_t mul_sat(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

std::optional<uint64_t> u64_of(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

Json watch_load(const fs::path& folder) {
  auto text = read_file(folder / kWatchFile, 64 << 20);
  if (!text) return Json::object();
  Json j = Json::parse(*text, nullptr, false);
  return j.is_object() ? j : Json::object();
}

// The file's text with the position of `name` (of `size` bytes) set in `map`.
std::string watch_text_with(Json map, const fs::path& folder, std::string_view name, uint64_t size, uint64_t pos,
                            uint64_t dur, uint32_t w, uint32_t h, uint64_t now_ms) {
  const std::string key(name);
  Json prev = Json::object();
  if (auto it = map.find(key); it != map.end() && it->is_object() && u64_of(*it, "size") == size) prev = *it;

  const uint64_t duration = dur != 0 ? dur : u64_of(prev, "dur").value_or(0);
  bool done = false;
  if (duration != 0 && mul_sat(pos, 100) >= mul_sat(duration, 95)) {
    done = true;
  } else if (pos >= kWatchMinPos) {
    done = false;
  } else if (auto it = prev.find("done"); it != prev.end() && it->is_boolean()) {
    done = it->get<bool>();
  }
  const uint64_t width = w != 0 ? w : u64_of(prev, "w").value_or(0);
  const uint64_t height = h != 0 ? h : u64_of(prev, "h").value_or(0);
  map[key] = Json{{"at", now_ms},      {"done", done},    {"dur", duration}, {"h", height},
                  {"pos", done || pos < kWatchMinPos ? 0 : pos}, {"size", size}, {"w", width}};

  if (map.size() > kWatchMaxEntries) {
    for (auto it = map.begin(); it != map.end();) {
      it = cloud_file_path(folder, it.key()) ? std::next(it) : map.erase(it);
    }
  }
  return json::dump_compact(map);
}

}  // namespace

bool watch_pos_save(const fs::path& folder, std::string_view name, uint64_t pos, uint64_t dur, uint32_t w, uint32_t h,
                    uint64_t now_ms) {
  auto path = cloud_file_path(folder, name);
  if (!path || cloud_category_by_ext(name) != "video") return false;
  std::error_code ec;
  uint64_t size = fs::file_size(*path, ec);
  if (ec) size = 0;

  // Read and written under the file's serialisation, so that of two positions saved at
  // once neither is lost.
  const auto change = [&]() -> Result<std::optional<std::string>> {
    return watch_text_with(watch_load(folder), folder, name, size, pos, dur, w, h, now_ms);
  };
  return state_file_update(folder / kWatchFile, change, 0644).has_value();
}

}  // namespace korvel
