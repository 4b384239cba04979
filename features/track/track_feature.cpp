// The location track on a node: the buffer and its upload, the day documents of a
// storage device, the day view, and the feature's registration.
#include "features/track/track.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_kinds.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "core/vault.h"
#include "features/track/track_points.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace track;

constexpr std::string_view kBufferDoc = "track_buf";
constexpr auto kRequestLimit = std::chrono::seconds(10);

// One buffered point with a number of its own, so that an accepted upload removes
// exactly the points it sent, whatever was trimmed or joined meanwhile.
struct Buffered {
  uint64_t seq = 0;
  Json point;
};

struct TrackState {
  std::mutex buf_mu;
  std::vector<Buffered> buffer;  // oldest first
  uint64_t next_seq = 1;
  // Set once the stored buffer was merged; until then nothing is saved, so a closed
  // Cloud never gets its stored points replaced unread.
  std::atomic<bool> loaded{false};
  std::mutex load_mu;  // one merge at a time
  std::atomic<bool> uploading{false};

  std::mutex trip_mu;
  Json trip;  // the last "trip_state" event; null until one came

  // One lock per day document: its read-modify-write never interleaves with another.
  std::mutex docs_mu;
  std::map<std::string, std::shared_ptr<std::mutex>> doc_locks;
};

TrackState& state_of(LinkNode& node) { return node.feature<TrackState>(); }

Json error_json(std::string text) { return Json{{"error", std::move(text)}}; }

bool stationary_kind(const std::string& kind) { return kind == "desktop" || kind == "server" || kind == "nas"; }

// Merges the stored buffer in front of the points in memory, once it could be read.
bool buffer_load(LinkNode& node) {
  TrackState& st = state_of(node);
  if (st.loaded.load()) return true;
  std::lock_guard load_lock(st.load_mu);
  if (st.loaded.load()) return true;
  auto text = vault_doc_get(*node.vault, kBufferDoc);
  if (!text) return false;
  std::vector<Buffered> stored;
  if (*text) {
    auto parsed = json::parse(**text);
    if (parsed && parsed->is_array()) {
      std::lock_guard lock(st.buf_mu);
      for (auto& p : *parsed) stored.push_back(Buffered{st.next_seq++, std::move(p)});
    }
  }
  {
    std::lock_guard lock(st.buf_mu);
    for (auto& b : st.buffer) stored.push_back(std::move(b));
    st.buffer = std::move(stored);
  }
  st.loaded.store(true);
  return true;
}

void buffer_save(LinkNode& node) {
  if (!buffer_load(node)) return;  // the stored points are not merged yet
  TrackState& st = state_of(node);
  Json all = Json::array();
  {
    std::lock_guard lock(st.buf_mu);
    for (const auto& b : st.buffer) all.push_back(b.point);
  }
  // The points stay in memory for the upload; only a restart before it would lose them.
  if (Status put = vault_doc_put(*node.vault, kBufferDoc, json::dump_compact(all)); !put) {
    node.env->log(fmt::format("track: буфер точек не сохранён: {:#}", put.error()));
  }
}

std::shared_ptr<std::mutex> doc_lock(TrackState& st, const std::string& name) {
  std::lock_guard lock(st.docs_mu);
  auto& slot = st.doc_locks[name];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// The stored points of a day document: nothing when it was never written; a failure when
// it cannot be read or does not hold a JSON array.
Result<std::vector<Json>> day_read_strict(LinkNode& node, const std::string& doc) {
  auto text = TRY(vault_doc_get(*node.vault, doc));
  if (!text) return std::vector<Json>{};
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_array())
    return fail(ErrorKind::kParse, "трек «{}» не читается — точки не записаны", doc);
  return parsed->get<std::vector<Json>>();
}

std::vector<Json> day_read(LinkNode& node, const std::string& id, const std::string& day) {
  auto points = day_read_strict(node, track_doc_name(id, day));
  return points ? std::move(*points) : std::vector<Json>{};
}

Json serve_put(const Link& node, const std::string& device, const Json& req) {
  if (!this_device_is_stationary(*node)) return error_json("не узел");
  std::vector<Json> cleaned;
  if (req.is_object() && req.contains("pts") && req.at("pts").is_array()) {
    for (const auto& p : req.at("pts"))
      if (auto c = track_point_clean(p)) cleaned.push_back(std::move(*c));
  }
  if (cleaned.empty()) return Json{{"ok", true}};
  std::map<std::string, std::vector<Json>> days;
  for (const auto& p : cleaned) days[utc_day_key(static_cast<int64_t>(point_ts(p)))].push_back(p);
  TrackState& st = state_of(*node);
  for (const auto& [day, points] : days) {
    const std::string doc = track_doc_name(device, day);
    auto lock_of_doc = doc_lock(st, doc);
    std::lock_guard lock(*lock_of_doc);
    auto stored = day_read_strict(*node, doc);
    if (!stored) return error_json(stored.error().message());
    const std::vector<Json> merged = track_day_merge(std::move(*stored), points);
    if (auto put = vault_doc_put(*node->vault, doc, json::dump_compact(Json(merged))); !put)
      return error_json(put.error().message());
  }
  const Json* last = &cleaned.front();
  for (const auto& p : cleaned)
    if (point_ts(p) >= point_ts(*last)) last = &p;
  emit_ui_event(*node, Json{{"type", "dev_track"}, {"id", device}, {"last", *last}});
  return Json{{"ok", true}};
}

Json serve_get(const Link& node, const Json& req) {
  if (!this_device_is_stationary(*node)) return error_json("не узел");
  const std::string day = json::member_as<std::string>(req, "day").value_or("");
  if (day.size() != 8 || !std::all_of(day.begin(), day.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return error_json("день");
  const std::string id = json::member_as<std::string>(req, "id").value_or("");
  return Json{{"ok", true}, {"pts", day_read(*node, id, day)}};
}

// The ids of the open own-device connections whose record is a live storage device;
// `with_stealthed`: also those recorded in stealth mode.
asio::awaitable<std::vector<std::string>> storage_candidates(Link node, bool with_stealthed) {
  std::vector<std::string> ids;
  {
    auto guard = co_await node->conn_cache_mu.lock();
    for (const auto& [id, conn] : node->conn_cache) ids.push_back(id);
  }
  std::lock_guard lock(node->topo_mu);
  std::erase_if(ids, [&](const std::string& id) {
    auto it = node->topo.find(id);
    return it == node->topo.end() || it->second.removed || (!with_stealthed && it->second.stealth) ||
           !stationary_kind(it->second.kind);
  });
  co_return ids;
}

asio::awaitable<void> upload_pass(Link node) {
  if (node->stealth_is_on()) co_return;
  TrackState& st = state_of(*node);
  if (st.uploading.exchange(true)) co_return;
  // Cleared however the pass ends, cancelled included.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{st.uploading};
  (void)co_await run_blocking_on(node, buffer_load);
  Json pts = Json::array();
  std::unordered_set<uint64_t> sent;
  {
    std::lock_guard lock(st.buf_mu);
    for (const auto& b : st.buffer) {
      pts.push_back(b.point);
      sent.insert(b.seq);
    }
  }
  if (!sent.empty()) {
    bool accepted = false;
    const std::vector<std::string> ids = co_await storage_candidates(node, false);
    for (const auto& id : ids) {
      Json request{{"t", "track"}, {"pts", pts}};
      auto answer = co_await own_device_request_within(node, id, std::move(request), kRequestLimit);
      if (answer && answer->is_object() && answer->value("ok", Json()) == Json(true)) accepted = true;
    }
    if (accepted) {
      {
        std::lock_guard lock(st.buf_mu);
        std::erase_if(st.buffer, [&](const Buffered& b) { return sent.contains(b.seq); });
      }
      co_await run_blocking_on(node, buffer_save);
      node->env->log(fmt::format("track: {} точек приняты узлом", sent.size()));
    }
  }
}

asio::awaitable<void> day_query(Link node, std::string id, std::string day) {
  std::vector<Json> points;
  if (this_device_is_stationary(*node)) {
    points = co_await run_blocking_on(node, day_read, id, day);
  } else {
    const std::vector<std::string> ids = co_await storage_candidates(node, true);
    for (const auto& dev : ids) {
      Json request{{"t", "track_get"}, {"id", id}, {"day", day}};
      auto answer = co_await own_device_request_within(node, dev, std::move(request), kRequestLimit);
      if (answer && answer->is_object() && answer->contains("pts") && answer->at("pts").is_array()) {
        points = answer->at("pts").get<std::vector<Json>>();
        break;
      }
    }
  }
  Json parts = track_day_items(track_split_parts(std::move(points)));
  emit_ui_event(*node, Json{{"type", "dev_track"}, {"id", id}, {"day", day}, {"parts", std::move(parts)}});
}

// ---- commands ------------------------------------------------------------------------------

Status cmd_point(CommandCall& call) {
  Link node = TRY(command_node(call));
  if (node->stealth_is_on()) return {};
  auto point = track_point_clean(call.command);
  if (!point) return {};
  TrackState& st = state_of(*node);
  buffer_load(*node);
  {
    std::lock_guard lock(st.buf_mu);
    st.buffer.push_back(Buffered{st.next_seq++, std::move(*point)});
    if (st.buffer.size() > kBufferMax)
      st.buffer.erase(st.buffer.begin(), st.buffer.end() - static_cast<std::ptrdiff_t>(kBufferMax));
  }
  buffer_save(*node);
  spawn(node->executor, upload_pass(node), "track upload");
  return {};
}

Status cmd_trip_state(CommandCall& call) {
  Link node = TRY(command_node(call));
  const Json& c = call.command;
  Json event{{"type", "trip_state"},
             {"on", c.is_object() ? c.value("on", Json()) : Json()},
             {"moving", c.is_object() ? c.value("moving", Json()) : Json()}};
  if (c.is_object() && c.contains("error") && c.at("error").is_string()) event["error"] = c.at("error");
  {
    TrackState& st = state_of(*node);
    std::lock_guard lock(st.trip_mu);
    st.trip = event;
  }
  emit_ui_event(*node, std::move(event));
  return {};
}

Status cmd_trip_get(CommandCall& call) {
  Link node = TRY(command_node(call));
  Json event;
  {
    TrackState& st = state_of(*node);
    std::lock_guard lock(st.trip_mu);
    event = st.trip;
  }
  if (!event.is_object()) event = Json{{"type", "trip_state"}, {"on", false}, {"moving", false}, {"unknown", true}};
  emit_ui_event(*node, std::move(event));
  return {};
}

struct TripEnableArgs {
  bool on = false;
  static constexpr auto fields() { return std::tuple{arg::flag("on", false, &TripEnableArgs::on)}; }
};

// The recording switch belongs to the window's page: it is only relayed, never stored.
Status cmd_trip_enable(CommandCall& call, const TripEnableArgs& args) {
  call.emit(Json{{"type", "trip"}, {"on", args.on}});
  return {};
}

struct DayArgs {
  std::string id;
  std::optional<std::string> day;
  static constexpr auto fields() { return std::tuple{arg::text("id", &DayArgs::id), arg::opt_text("day", &DayArgs::day)}; }
};

Status cmd_day(CommandCall& call, const DayArgs& args) {
  Link node = TRY(command_node(call));
  const int64_t now = static_cast<int64_t>(link_now_ms(*node));
  std::string day = args.day ? *args.day : utc_day_key(now);
  std::string id = args.id;
  start_command_task(call.state, "dev_track", [node, id, day] { return day_query(node, id, day); });
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"track_point", kOpen, kSilent, {CMD()}, cmd_point},
      {"trip_state", kOpen, kSilent, {CMD()}, cmd_trip_state},
      {"trip_get", kBoth, kShort, {}, cmd_trip_get},
      typed_row<TripEnableArgs, cmd_trip_enable>("trip_enable", kBoth, kShort),
      typed_row<DayArgs, cmd_day>("dev_track", kBoth, kShort),
  };
}

// ---- registration --------------------------------------------------------------------------

Json job_put(Link node, std::string peer, Json req) { return serve_put(node, peer, req); }
Json job_get(Link node, Json req) { return serve_get(node, req); }

asio::awaitable<Result<Json>> kind_put(LinkRequest& r) { co_return co_await run_blocking(job_put, r.node, r.peer, r.req); }
asio::awaitable<Result<Json>> kind_get(LinkRequest& r) { co_return co_await run_blocking(job_get, r.node, r.req); }

class Api final : public TrackApi {
 public:
  Json serve_put(const Link& node, const std::string& device, const Json& req) const override {
    return korvel::serve_put(node, device, req);
  }
  asio::awaitable<void> upload(Link node) const override { return upload_pass(std::move(node)); }
};

class TrackFeature final : public Feature {
 public:
  std::string_view name() const override { return "track"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<TrackState>());
    setup.publish<TrackApi>(std::make_shared<Api>());
    setup.add_kind(LinkKind{"track", KindSender::kOwn, false, kind_put});
    setup.add_kind(LinkKind{"track_get", KindSender::kOwn, false, kind_get});
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> track_feature() { return std::make_shared<TrackFeature>(); }

}  // namespace korvel
