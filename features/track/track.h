// Location track: points recorded by the user interface are buffered in the Cloud
// document "track_buf", uploaded with the "korvel/link/1" request "track" to every
// connected own storage device (desktop, server, NAS), filed there into one document per
// device and UTC day (track_points.h) and read back as day views ("track_get",
// "dev_track").
//
// Commands: "track_point", "trip_state", "trip_get", "trip_enable", "dev_track".
// Kinds served: "track" {"pts": [...]} → {"ok": true} | {"error"}, "track_get" {"id",
// "day"} → {"ok": true, "pts": [...]} | {"error"}; both refused while this device is in
// stealth mode, like every kind that is not a stealth kind.
//
// Thread safety: the buffer and trip locks are held for in-memory work only; a day
// document's lock is held across its read-modify-write, on the blocking pool.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/link/feature.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// What other features call (node.published<TrackApi>()).
class TrackApi {
 public:
  virtual ~TrackApi() = default;
  // Files the points of {"pts": [...]} from own device `device` into this storage
  // device's day documents; the answer of "track". REQUIRES: run on the blocking pool.
  virtual nlohmann::json serve_put(const Link& node, const std::string& device, const nlohmann::json& req) const = 0;
  // One upload pass of the buffer (at most one runs at a time; a second call returns).
  virtual asio::awaitable<void> upload(Link node) const = 0;
};

std::shared_ptr<const Feature> track_feature();

}  // namespace korvel
