// The rules that keep a device's tab set consistent, and the set forms of the tabs
// protocol.
//
// A consistent set has at most 500 tabs, each tab's id is its position, status is
// "loaded" or "unloaded", type "normal" or "private", at most one tab is selected,
// titles are clean and at most 256 characters, each tab has at most 16 icons with valid
// picture names, none twice, smallest first, and a snapshot (if any) with a valid name;
// the older per-tab snapshot lists are empty. Every applied operation leaves the set
// consistent; a refused one leaves it unchanged. Times are Unix milliseconds and "now"
// comes from the caller.
//
// Thread safety: plain functions on values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "features/tabs/tabs_records.h"

namespace korvel::tabs {

inline constexpr size_t kMaxTabs = 500;
inline constexpr size_t kMaxIcons = 16;
inline constexpr size_t kMaxTitleChars = 256;
inline constexpr size_t kMaxUrlBytes = 8192;
// An "active" time is taken at most this far ahead of the applying clock.
inline constexpr uint64_t kActiveAheadMs = 60'000;

// 64 characters of 0-9 and a-f: the BLAKE3-256 digest of a picture's bytes.
bool is_picture_name(std::string_view name);

// True when applied; a refused operation changes nothing.
bool tabset_apply(TabSet& set, const Op& op, uint64_t now_ms);
void tabset_normalize(TabSet& set);

// The URL trimmed of white space, or none when empty, over 8192 bytes or holding a
// control character.
std::optional<std::string> tabs_clean_url(std::string_view url);
std::string tabs_clean_title(std::string_view title);
std::vector<Icon> tabs_clean_icons(const std::vector<Icon>& icons);

// The same tabs as the user sees them: times, ids and icon sizes are not compared.
bool tabset_same_content(const TabSet& a, const TabSet& b);

// The selected "normal" tab with the largest non-zero active time over the sets of every
// device but `own_id`, walked by device id and then in list order (of equal times the last
// met wins); none when there is no such tab.
struct OtherTab {
  std::string device;
  const Tab* tab = nullptr;
};
std::optional<OtherTab> newest_other_tab(const std::map<std::string, TabSet>& sets, std::string_view own_id);

// {"tabs": [...], "ts"}.
nlohmann::ordered_json tabset_to_json(const TabSet& set);
// The older protocol's set: tabs without "snapshot" and "active_at", with "snapshots"
// holding one {"device", "hash", "ts"} when the tab has a snapshot.
nlohmann::ordered_json tabset_to_json_v1(const TabSet& set, const std::string& device);
// {"sets": [{"device", "tabs", "ts"}, ...] by device id, "settings"}.
nlohmann::ordered_json node_store_to_json(const NodeStore& store);
// The reverse, leniently: broken parts read as empty or default; sets are normalised.
NodeStore node_store_from_json(const nlohmann::json& value);

}  // namespace korvel::tabs
