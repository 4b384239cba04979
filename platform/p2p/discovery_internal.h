// Small helpers shared by the discovery sources (service client, DNS, DHT).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::p2p::internal {

// The non-empty items of a comma-separated list, blanks around them dropped.
inline std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Held by a coroutine that awaits a job on the blocking pool: when the coroutine ends,
// also by cancellation, the job sees the flag and stops early.
struct CancelOnExit {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~CancelOnExit() { flag->store(true); }
};

}  // namespace korvel::p2p::internal
