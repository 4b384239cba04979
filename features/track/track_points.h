// Location points and day tracks: the cleaning rule of a point, the day documents that
// storage devices keep, and the day view built from them.
//
// A cleaned point is {"acc"?, "lat", "lon", "spd"?, "ts"}: ts Unix ms (at least 1), lat
// and lon rounded to 6 decimals, acc to a whole number, spd to one decimal (half away
// from zero), every other key dropped.
// Day document "trk_<first 12 letters or digits of the device id, lower case>_<YYYYMMDD>"
// (the UTC day of the points): a compact JSON array of points in ascending ts, at most
// 20000, no ts twice among what was stored before.
// Day view: the points sorted by ts are split into parts at gaps over 5 minutes; a point
// with the same ts as its predecessor, or one that would need more than 70 m/s, is
// dropped. A part of at least 3 points and 150 m is a route, any other a stay.
//
// Thread safety: plain functions on values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::track {

inline constexpr size_t kBufferMax = 2000;
inline constexpr size_t kDayMax = 20000;
inline constexpr uint64_t kPartGapMs = 300'000;
inline constexpr double kJumpSpeed = 70.0;      // metres per second
inline constexpr double kRouteMinMetres = 150.0;

std::optional<nlohmann::json> track_point_clean(const nlohmann::json& input);

// "%Y%m%d" of the UTC day of `unix_ms` (floored, so a negative time is the day before);
// empty outside the calendar's range.
std::string utc_day_key(int64_t unix_ms);
std::string track_doc_name(std::string_view device_id, std::string_view day);
// Haversine on a sphere of 6371 km; a missing or non-number coordinate counts as 0.
double geo_distance_m(const nlohmann::json& a, const nlohmann::json& b);

// "ts" as an unsigned integer; anything else 0.
uint64_t point_ts(const nlohmann::json& point);

// The day document after `incoming` (cleaned points of one day, in request order) joins
// `stored`: points whose ts was stored already are skipped, the whole sorted by ts
// (stable), the newest kDayMax kept.
std::vector<nlohmann::json> track_day_merge(std::vector<nlohmann::json> stored,
                                            const std::vector<nlohmann::json>& incoming);

// The parts of a day, then their route and stay items in time order.
std::vector<std::vector<nlohmann::json>> track_split_parts(std::vector<nlohmann::json> points);
nlohmann::json track_day_items(const std::vector<std::vector<nlohmann::json>>& parts);

}  // namespace korvel::track
