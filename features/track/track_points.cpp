#include "features/track/track_points.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

namespace korvel::track {
namespace {

using Json = nlohmann::json;

bool is_uint(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

std::optional<double> finite_number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

double coordinate(const Json& p, const char* key) {
  if (!p.is_object()) return 0;
  auto it = p.find(key);
  return it != p.end() && it->is_number() ? it->get<double>() : 0;
}

Json member_or_null(const Json& p, const char* key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? Json(nullptr) : *it;
}

}  // namespace

std::optional<Json> track_point_clean(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  auto lat = finite_number(input, "lat");
  auto lon = finite_number(input, "lon");
  if (!lat || std::fabs(*lat) > 90.0 || !lon || std::fabs(*lon) > 180.0) return std::nullopt;
  auto ts = input.find("ts");
  if (ts == input.end() || !is_uint(*ts) || ts->get<uint64_t>() == 0) return std::nullopt;
  Json out = Json::object();
  out["ts"] = ts->get<uint64_t>();
  out["lat"] = std::round(*lat * 1e6) / 1e6;
  out["lon"] = std::round(*lon * 1e6) / 1e6;
  if (auto acc = finite_number(input, "acc"); acc && *acc >= 0) out["acc"] = std::round(*acc) + 0.0;
  if (auto spd = finite_number(input, "spd"); spd && *spd >= 0) out["spd"] = std::round(*spd * 10) / 10 + 0.0;
  return out;
}

std::string utc_day_key(int64_t unix_ms) {
  using namespace std::chrono;
  auto floor_div = [](int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); };
  const int64_t days = floor_div(floor_div(unix_ms, 1000), 86400);
  // Outside four-digit years the key would not be 8 digits.
  if (days < -719'528 || days > 2'932'896) return "";
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string track_doc_name(std::string_view device_id, std::string_view day) {
  std::string part;
  for (char c : device_id) {
    if (part.size() == 12) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      part.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return fmt::format("trk_{}_{}", part, day);
}

double geo_distance_m(const Json& a, const Json& b) {
  constexpr double kRad = 0.017453292519943295;
  const double p1 = coordinate(a, "lat") * kRad, p2 = coordinate(b, "lat") * kRad;
  const double l1 = coordinate(a, "lon") * kRad, l2 = coordinate(b, "lon") * kRad;
  const double s1 = std::sin((p2 - p1) / 2), s2 = std::sin((l2 - l1) / 2);
  const double h = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
  return 12'742'000.0 * std::asin(std::sqrt(std::min(1.0, h)));
}

uint64_t point_ts(const Json& point) {
  if (!point.is_object()) return 0;
  auto it = point.find("ts");
  return it != point.end() && is_uint(*it) ? it->get<uint64_t>() : 0;
}

std::vector<Json> track_day_merge(std::vector<Json> stored, const std::vector<Json>& incoming) {
  std::unordered_set<uint64_t> seen;
  for (const auto& p : stored) {
    if (!p.is_object()) continue;
    auto it = p.find("ts");
    if (it != p.end() && is_uint(*it)) seen.insert(it->get<uint64_t>());
  }
  for (const auto& p : incoming)
    if (!seen.contains(point_ts(p))) stored.push_back(p);
  std::stable_sort(stored.begin(), stored.end(), [](const Json& a, const Json& b) { return point_ts(a) < point_ts(b); });
  if (stored.size() > kDayMax) stored.erase(stored.begin(), stored.end() - static_cast<std::ptrdiff_t>(kDayMax));
  return stored;
}

std::vector<std::vector<Json>> track_split_parts(std::vector<Json> points) {
  std::stable_sort(points.begin(), points.end(), [](const Json& a, const Json& b) { return point_ts(a) < point_ts(b); });
  std::vector<std::vector<Json>> parts;
  for (auto& p : points) {
    if (parts.empty()) {
      parts.push_back({std::move(p)});
      continue;
    }
    const Json& q = parts.back().back();
    const uint64_t pts = point_ts(p);
    const bool q_valid = q.is_object() && q.contains("ts") && is_uint(q.at("ts"));
    const uint64_t dt = !q_valid ? pts : (pts < point_ts(q) ? 0 : pts - point_ts(q));
    if (dt > kPartGapMs) {
      parts.push_back({std::move(p)});
    } else if (dt == 0) {
      continue;
    } else if (geo_distance_m(q, p) / (static_cast<double>(dt) / 1000.0) > kJumpSpeed) {
      continue;  // a jump: later points are still measured from q
    } else {
      parts.back().push_back(std::move(p));
    }
  }
  return parts;
}

Json track_day_items(const std::vector<std::vector<Json>>& parts) {
  Json items = Json::array();
  for (const auto& part : parts) {
    if (part.empty()) continue;
    double m = 0;
    for (size_t i = 1; i < part.size(); ++i) m += geo_distance_m(part[i - 1], part[i]);
    const Json& first = part.front();
    const Json& last = part.back();
    if (part.size() >= 3 && m >= kRouteMinMetres) {
      Json pts = Json::array();
      for (const auto& p : part)
        pts.push_back(Json::array({member_or_null(p, "lat"), member_or_null(p, "lon"), member_or_null(p, "ts")}));
      items.push_back(Json{{"kind", "route"},
                           {"from", member_or_null(first, "ts")},
                           {"to", member_or_null(last, "ts")},
                           {"m", std::round(m) + 0.0},
                           {"pts", std::move(pts)}});
    } else {
      items.push_back(Json{{"kind", "point"},
                           {"from", member_or_null(first, "ts")},
                           {"to", member_or_null(last, "ts")},
                           {"lat", member_or_null(last, "lat")},
                           {"lon", member_or_null(last, "lon")},
                           {"acc", member_or_null(last, "acc")}});
    }
  }
  return items;
}

}  // namespace korvel::track
