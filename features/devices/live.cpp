// The live record of this device, the heartbeat, the live table of the other own devices,
// their views, probes and the events passed between the devices.
#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/crypto.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/screen.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"
#include "features/devices/devices_internal.h"
#include "features/notify/notify.h"
#include "features/track/track.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Builds this device's live record, sends it to the other own devices and keeps the latest record
// heard from each. live_round, live_pulse_task and live_local_event all send through
// live_broadcast, which numbers the record and starts a separate send per target. Records that
// come in, pushed or fetched by live_probe_task, pass through live_serve_event, which checks them,
// stores them in the table and may forward them. live_emit_dev turns a record into an event for
// the user interface. The shared state is in DevicesState, and no lock on it is held across a
// co_await.
constexpr uint64_t kEveryDefault = 1000;
constexpr uint64_t kEveryCellular = 30000;
// One hour in milliseconds. live_parse cuts the interval of a received record to it, so
// live_emit_dev can count a silent device as live for three hours at most.
constexpr uint64_t kEveryCap = 3'600'000;
// The longest boot mark a record may carry (ours are 12 hex characters).
constexpr size_t kBootMarkMax = 64;
constexpr uint64_t kShownRepeatMs = 5000;

bool one_of(const Json& v, std::initializer_list<const char*> texts) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::any_of(texts.begin(), texts.end(), [&](const char* t) { return s == t; });
}

bool is_event_name(std::string_view ev) {
  return ev == "boot" || ev == "wake" || ev == "sleep" || ev == "reboot" || ev == "shutdown";
}

Json member_or_null(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? Json(nullptr) : *it;
}

// Takes integers only: 5 is read, while -1, 5.0 and "5" give none, as does a missing key. A
// non-negative number held as signed is accepted too.
std::optional<uint64_t> unsigned_of(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// Holds one of the sends that may be under way to a device. It keeps the node, and with it
// the state it counts in, alive: the coroutine of a send may be the last holder of the node
// when the runtime drops it at shutdown, and its frame gives no order between the node and
// this slot.
class InFlight {
 public:
  InFlight(Link node, std::string id) : node_(std::move(node)), id_(std::move(id)) {}
  // The destructor relies on a move leaving node_ empty. Otherwise the temporary in take would
  // give its place back at once, and would lock in_flight_mu while take still holds it.
  InFlight(InFlight&& o) noexcept = default;
  InFlight(const InFlight&) = delete;
  ~InFlight() {
    if (!node_) return;
    DevicesState& st = devices_state(*node_);
    std::lock_guard lock(st.in_flight_mu);
    // Erasing at zero keeps the map to devices with sends under way. The lock ends before node_ is
    // released, so the mutex still exists when it is unlocked.
    if (--st.in_flight[id_] <= 0) st.in_flight.erase(id_);
  }
  // None when the device already has as many sends under way as `change` allows.
  static std::optional<InFlight> take(const Link& node, const std::string& id, bool change) {
    DevicesState& st = devices_state(*node);
    std::lock_guard lock(st.in_flight_mu);
    int& n = st.in_flight[id];
    // A change may join up to three sends already under way, a plain heartbeat none. A refusal
    // leaves no stray zero entry, because n is then at least 1.
    if (n >= (change ? kLiveInFlightPerTarget : 1)) return std::nullopt;
    ++n;
    return InFlight(node, id);
  }

 private:
  Link node_;
  std::string id_;
};

asio::awaitable<void> live_send(Link node, std::string id, Json message, std::shared_ptr<InFlight> slot,
                                std::shared_ptr<OneShot<bool>> done) {
  auto answer = co_await own_device_request_within(node, id, std::move(message), kLiveSendLimit);
  (void)answer;  // a device that does not answer hears the next heartbeat
  // The place is given back before the waiter is told, so a broadcast that has finished waiting
  // finds it free for its next send.
  slot.reset();
  if (done) done->set(true);
}

// Starts one send; false when the device has too many under way.
bool start_send(const Link& node, const std::string& id, Json message, bool change,
                std::shared_ptr<OneShot<bool>> done) {
  auto slot = InFlight::take(node, id, change);
  if (!slot) return false;
  auto held = std::make_shared<InFlight>(std::move(*slot));
  spawn(node->executor, live_send(node, id, std::move(message), std::move(held), std::move(done)), "live send");
  return true;
}

// The paired own devices in the device tree, neither removed nor in stealth mode, in the
// order of the peer list, without `excluded`.
std::vector<std::string> live_relay_targets(LinkNode& node, const std::vector<std::string>& excluded) {
  // Read before topo_mu is taken, so own_device_ids runs outside that lock.
  std::vector<std::string> ids = own_device_ids(node);
  std::vector<std::string> out;
  std::lock_guard lock(node.topo_mu);
  for (const auto& id : ids) {
    if (std::find(excluded.begin(), excluded.end(), id) != excluded.end()) continue;
    auto it = node.topo.find(id);
    if (it == node.topo.end() || it->second.removed || it->second.stealth) continue;
    out.push_back(id);
  }
  return out;
}

bool check_ok(LinkNode& node, const std::string& id) {
  std::lock_guard lock(node.status_mu);
  auto it = node.status.find(id);
  return it != node.status.end() && it->second.online;
}

}  // namespace

DevicesState& devices_state(LinkNode& node) { return node.feature<DevicesState>(); }

std::string live_boot(DevicesState& st) {
  std::lock_guard lock(st.boot_mu);
  // Drawn once for each DevicesState. seq starts from 0 with it, and a new mark is what lets
  // receivers accept the low numbers again.
  if (st.boot_id.empty()) {
    uint8_t b[6];
    random_bytes(b);
    st.boot_id = hex_encode(std::span<const uint8_t>(b, sizeof b));
  }
  return st.boot_id;
}

std::string live_event_text(std::string_view ev) {
  if (ev == "boot") return "загрузилось после включения";
  if (ev == "wake") return "вышло из сна";
  if (ev == "sleep") return "уходит в сон";
  if (ev == "reboot") return "перезагружается";
  if (ev == "shutdown") return "выключается";
  return {};
}

Json live_status(LinkNode& node) {
  DevicesState& st = devices_state(node);
  const std::string link = hw_link_kind(node);
  std::optional<ScreenState> screen;
  {
    std::lock_guard lock(st.screen_mu);
    screen = st.screen;
  }
  std::optional<std::string> power;
  {
    std::lock_guard lock(st.power_mu);
    power = st.power_state;
  }
  std::string use;
  // A power state set by live_local_event outranks the screen, so a device going to sleep says
  // "sleep" even while its screen is still on. Next comes the state given to live_set_screen, and
  // only without one is the node's own window asked.
  if (power) {
    use = *power;
  } else if (!screen) {
    bool on = app_on_screen(node);
    // A focused window on a lit screen gives "app", a lit screen without focus "active", anything
    // else "idle".
    use = node.window_focused.load() && on ? "app" : on ? "active" : "idle";
  } else if (screen->app) {
    use = screen->on ? "app" : "idle";
  } else {
    use = screen->on && screen->unlocked ? "active" : "idle";
  }
  Json j = Json::object();
  j["use"] = use;
  j["link"] = link;
  j["every"] = link == "cellular" ? kEveryCellular : kEveryDefault;
  // Without a battery both keys are absent rather than null; live_changed compares their presence,
  // so a battery appearing or vanishing counts as a change.
  if (auto b = battery_state(node)) {
    j["battery"] = b->percent;
    j["charging"] = b->on_mains;
  }
  {
    // live_local_event sets this for the time of its broadcast and clears it afterwards.
    std::lock_guard lock(st.last_event_mu);
    if (st.last_event) j["ev"] = *st.last_event;
  }
  return j;
}

void live_set_screen(LinkNode& node, bool on, bool unlocked, bool app) {
  DevicesState& st = devices_state(node);
  std::lock_guard lock(st.screen_mu);
  st.screen = ScreenState{on, unlocked, app};
}

Json live_serve_get(LinkNode& node) {
  DevicesState& st = devices_state(node);
  Json live = live_status(node);
  live["boot"] = live_boot(st);
  // Read without counting up: after broadcast 7 the answer carries 7 as well, and an asker that
  // already holds 7 from this boot does not store it again.
  live["seq"] = st.seq.load();
  return Json{{"ok", true}, {"live", std::move(live)}};
}

Json live_parse(const Json& value) {
  Json out = Json::object();
  // An interval of 0 promises no heartbeats, so live_emit_dev judges the device by its check
  // result instead of by age.
  if (!value.is_object()) return Json{{"every", 0}};
  if (auto it = value.find("use"); it != value.end() && one_of(*it, {"app", "off", "idle", "sleep", "active"})) {
    out["use"] = *it;
  }
  if (auto it = value.find("ev"); it != value.end() && one_of(*it, {"boot", "wake", "sleep", "reboot", "shutdown"})) {
    out["ev"] = *it;
  }
  if (auto it = value.find("link"); it != value.end() && one_of(*it, {"wifi", "wired", "unknown", "cellular"})) {
    out["link"] = *it;
  }
  // A battery above 100 is dropped, not capped, unlike the interval below, which is cut to its
  // limit. Unknown words in the text fields are dropped as well, so the table holds known values
  // only.
  if (auto b = unsigned_of(value, "battery"); b && *b <= 100) out["battery"] = *b;
  if (auto it = value.find("charging"); it != value.end() && it->is_boolean()) out["charging"] = *it;
  out["every"] = std::min(unsigned_of(value, "every").value_or(0), kEveryCap);
  return out;
}

bool live_changed(const Json& a, const Json& b) {
  auto ba = unsigned_of(a, "battery");
  auto bb = unsigned_of(b, "battery");
  if (ba.has_value() != bb.has_value()) return true;
  // A small drift is no change: 80 to 76 differs by 4 and passes as equal, 80 to 75 does not. The
  // larger value comes first because the unsigned difference would wrap otherwise.
  if (ba && bb && (*ba > *bb ? *ba - *bb : *bb - *ba) > 4) return true;
  for (const char* key : {"use", "ev", "link", "charging"}) {
    if (member_or_null(a, key) != member_or_null(b, key)) return true;
  }
  return false;
}

bool is_mobile_device(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  if (it == node.topo.end()) return false;
  const DevRec& r = it->second;
  return r.kind == "tablet" || r.kind == "phone" || r.platform == "iOS" || r.platform == "Android";
}

std::string live_state_of(const Json& record, bool fresh) {
  const Json use = member_or_null(record, "use");
  const Json ev = member_or_null(record, "ev");
  // A device heard from in time is "live" even when idle; only its own word that it is off or
  // asleep says otherwise.
  if (fresh) {
    if (use == "off") return "off";
    if (use == "sleep") return "sleep";
    return "live";
  }
  // For a silent device the last record explains the silence: after "idle" it is taken to sleep,
  // after a reboot event to be off. After "active" with no event nothing explains it, and it is
  // "lost".
  if (use == "off" || ev == "reboot" || ev == "shutdown") return "off";
  if (use == "idle" || use == "sleep" || ev == "sleep") return "sleep";
  return "lost";
}

void live_emit_dev(LinkNode& node, const std::string& id, const Json& record, uint64_t seen, bool me) {
  DevicesState& st = devices_state(node);
  bool fresh = true;
  if (!me) {
    auto every = unsigned_of(record, "every");
    if (every && *every > 0) {
      uint64_t now = link_now_ms(node);
      uint64_t age = now > seen ? now - seen : 0;
      // Three intervals may pass before a record is stale, and never less than 3 s: 30000 gives
      // 90000 ms, 500 gives 1500 and is raised to 3000. The test before the multiplication keeps a
      // huge interval from wrapping.
      uint64_t window = *every > std::numeric_limits<uint64_t>::max() / 3 ? std::numeric_limits<uint64_t>::max() : *every * 3;
      fresh = age <= std::max<uint64_t>(window, 3000);
    } else {
      fresh = check_ok(node, id);
    }
  }
  Json event = record.is_object() ? record : Json::object();
  event["type"] = "dev_live";
  event["id"] = id;
  event["seen"] = seen;
  event["state"] = live_state_of(record, fresh);
  if (me) event["me"] = true;
  {
    std::lock_guard lock(node.topo_mu);
    auto it = node.topo.find(id);
    if (it != node.topo.end() && it->second.platform == "iOS") event["note"] = "iOS не сообщает это состояние";
  }
  const uint64_t now = link_now_ms(node);
  if (!me) {
    std::lock_guard lock(st.table_mu);
    auto it = st.table.find(id);
    if (it != st.table.end()) {
      LiveEntry& e = it->second;
      uint64_t since = now > e.shown_at ? now - e.shown_at : 0;
      // The event contains "seen", so a newly heard record normally differs and goes out. What is
      // held back is live_sweep repeating an unchanged one; a state that turns from "live" to
      // "lost" differs and is shown at once.
      if (e.shown && *e.shown == event && since < kShownRepeatMs) return;
      e.shown = event;
      e.shown_at = now;
    }
  }
  // Sent after table_mu and topo_mu are released, so the handler of the event does not run under
  // them.
  emit_ui_event(node, std::move(event));
}

void live_sweep(LinkNode& node) {
  DevicesState& st = devices_state(node);
  // live_emit_dev locks table_mu itself, and std::mutex is not recursive, so the sweep must walk a
  // copy.
  std::vector<std::tuple<std::string, Json, uint64_t>> copy;
  {
    std::lock_guard lock(st.table_mu);
    for (const auto& [id, e] : st.table) copy.emplace_back(id, e.record, e.seen);
  }
  for (const auto& [id, record, seen] : copy) {
    if (seen != 0) live_emit_dev(node, id, record, seen, false);
  }
}

void live_emit_all(LinkNode& node) {
  DevicesState& st = devices_state(node);
  live_emit_dev(node, own_id(node), live_status(node), link_now_ms(node), true);
  std::vector<std::tuple<std::string, Json, uint64_t>> copy;
  {
    std::lock_guard lock(st.table_mu);
    for (const auto& [id, e] : st.table) copy.emplace_back(id, e.record, e.seen);
  }
  for (const auto& [id, record, seen] : copy) {
    {
      std::lock_guard lock(st.table_mu);
      // Forgetting the last shown event gets this one past the repeat filter, so the user
      // interface receives every device even if it was shown a moment ago. The entry is looked up
      // again because the lock was released after the copy.
      if (auto it = st.table.find(id); it != st.table.end()) it->second.shown.reset();
    }
    live_emit_dev(node, id, record, seen, false);
  }
}

asio::awaitable<void> live_broadcast(Link node, Json record, bool include_mobile) {
  if (node->stealth_is_on()) co_return;
  DevicesState& st = devices_state(*node);
  {
    // Noted before the sends, so live_round measures the interval from the start of a broadcast,
    // however long the answers take.
    std::lock_guard lock(st.last_sent_mu);
    st.last_sent = std::make_pair(record, node->clock->mono_now());
  }
  Json message = record;
  message["t"] = "live";
  // The first broadcast carries 1. All targets get the same number, so a device that hears the
  // record both directly and through another device stores it once.
  message["seq"] = st.seq.fetch_add(1) + 1;
  message["boot"] = live_boot(st);
  const uint64_t now = link_now_ms(*node);
  message["ts"] = now;
  live_emit_dev(*node, own_id(*node), record, now, true);
  std::vector<std::shared_ptr<OneShot<bool>>> started;
  for (const auto& target : live_relay_targets(*node, {})) {
    const bool mobile = is_mobile_device(*node, target);
    // Mobile devices get no plain heartbeats. The interval of 0 in their copy tells them not to
    // expect any, or they would show this device as stale after three missed ones.
    if (mobile && !include_mobile) continue;
    Json copy = message;
    if (mobile) copy["every"] = 0;
    auto done = std::make_shared<OneShot<bool>>();
    if (start_send(node, target, std::move(copy), include_mobile, done)) started.push_back(std::move(done));
  }
  // The sends run side by side, so this waits about as long as the slowest one. live_send sets
  // done whether or not the device answered.
  for (auto& done : started) (void)co_await done->wait();
}

asio::awaitable<Json> live_serve_event(Link node, std::string from, Json req) {
  // Ignored records get this answer too, so the sender cannot tell from it whether its record was
  // stored.
  const Json ok{{"ok", true}};
  DevicesState& st = devices_state(*node);
  std::string device = from;
  bool relayed = false;
  if (req.is_object()) {
    auto it = req.find("origin");
    // An origin other than the sender marks a forwarded record. It is stored under the origin and
    // not forwarded again, which keeps records from circling between stationary devices.
    if (it != req.end() && it->is_string() && !it->get_ref<const std::string&>().empty() &&
        it->get_ref<const std::string&>() != from) {
      device = it->get<std::string>();
      relayed = true;
    }
  }
  bool known = is_own_device(*node, device);
  if (!known) {
    std::lock_guard lock(node->topo_mu);
    auto it = node->topo.find(device);
    known = it != node->topo.end() && !it->second.removed;
  }
  // This device's own record can come back through another one and must not enter the table of the
  // others.
  if (device == own_id(*node) || !known) co_return ok;

  Json record = live_parse(req);
  std::string boot;
  if (req.is_object() && req.contains("boot") && req["boot"].is_string()) boot = req["boot"].get<std::string>();
  // A boot mark is a short id; a longer one is not a record of ours.
  if (boot.size() > kBootMarkMax) co_return ok;
  const uint64_t seq = unsigned_of(req, "seq").value_or(0);
  const uint64_t now = link_now_ms(*node);
  bool fresh = false;
  bool changed = false;
  {
    std::lock_guard lock(st.table_mu);
    LiveEntry& e = st.table[device];
    // With 7 stored for the same boot mark, 8 passes since 8 - 1 >= 7, and a second 7 does not. 0,
    // also the value of a missing number, wraps to the largest one and passes. Another boot mark
    // passes with any number.
    fresh = boot != e.boot || seq - 1 >= e.seq;
    if (fresh) {
      // Compared before the stored record is overwritten; the result decides below whether mobile
      // devices hear of it.
      changed = live_changed(e.record, record);
      e.record = record;
      e.seen = now;
      e.boot = boot;
      e.seq = seq;
    }
  }
  if (!fresh) co_return ok;
  const bool stationary = this_device_is_stationary(*node);
  // Any event name is noted; one outside the five has no text, and the line is the
  // device's name alone.
  const Json* ev = json::member_ptr(req, "ev");
  // Only a fresh record gets this far, so an event that arrives both directly and forwarded is
  // journaled once.
  if (ev && ev->is_string() && stationary) {
    node->env->journal("device",
                       fmt::format("«{}» {}", device_name_of(*node, device), live_event_text(ev->get<std::string>())),
                       "");
  }
  live_emit_dev(*node, device, record, now, false);
  if (!relayed && stationary) {
    // The request goes on as it came, naming the device it is about.
    Json copy = req;
    copy["origin"] = device;
    // The sender has the record already. Mobile targets are spared unless it is a change, as in
    // live_broadcast.
    for (const auto& target : live_relay_targets(*node, {from, device})) {
      const bool mobile = is_mobile_device(*node, target);
      if (mobile && !changed) continue;
      Json out = copy;
      if (mobile) out["every"] = 0;
      // A device with too many sends under way hears the next change.
      (void)start_send(node, target, std::move(out), changed, nullptr);
    }
  }
  co_return ok;
}

asio::awaitable<void> live_local_event(Link node, std::string ev) {
  if (!is_event_name(ev)) co_return;
  DevicesState& st = devices_state(*node);
  {
    // "sleep" and "off" stay until a boot or wake event clears them, and live_status reports them
    // meanwhile. Both this and last_event must be set before live_status builds the record below.
    std::lock_guard lock(st.power_mu);
    if (ev == "sleep") {
      st.power_state = "sleep";
    } else if (ev == "reboot" || ev == "shutdown") {
      st.power_state = "off";
    } else {
      st.power_state.reset();
    }
  }
  {
    std::lock_guard lock(st.last_event_mu);
    st.last_event = ev;
  }
  node->env->journal("device", fmt::format("Это устройство {}", live_event_text(ev)), "");
  node->env->log(fmt::format("live: событие {}", ev));
  Json record = live_status(*node);
  // A device that misses the event hears the state with the next pulse.
  (void)co_await with_timeout(live_broadcast(node, std::move(record), true), kEventBroadcastLimit);
  std::lock_guard lock(st.last_event_mu);
  // Later records must not repeat the event. With "ev" gone the record differs from the one just
  // sent, so the next live_round sends it as a change.
  st.last_event.reset();
}

asio::awaitable<void> live_pulse_task(Link node) {
  Json record = live_status(*node);
  // A device that misses this pulse hears the next one.
  (void)co_await with_timeout(live_broadcast(node, std::move(record), true), kPulseBroadcastLimit);
  // Each pulse also gives the buffered location points a chance to reach a storage device.
  if (const TrackApi* track = node->published<TrackApi>()) co_await track->upload(node);
}

void live_probe_device(const Link& node, const std::string& id) {
  bool stealth = false;
  {
    std::lock_guard lock(node->topo_mu);
    auto it = node->topo.find(id);
    stealth = it != node->topo.end() && it->second.stealth && !it->second.removed;
  }
  // A device in stealth mode would refuse the request, so the answer is given at once without
  // waiting for the time limit.
  if (stealth) {
    emit_ui_event(*node, Json{{"type", "dev_probe"}, {"id", id}, {"status", "stealth"}});
    return;
  }
  spawn(node->executor, live_probe_task(node, id), "live probe");
}

asio::awaitable<void> live_probe_task(Link node, std::string id) {
  Json request{{"t", "live_get"}};
  auto answer = co_await own_device_request_within(node, id, std::move(request), kLiveGetLimit);
  if (answer && answer->is_object() && answer->contains("live") && (*answer)["live"].is_object()) {
    Json copy = (*answer)["live"];
    // The fetched record has no message type, and live_serve_event may forward the object as it
    // is. From there on it is handled like a pushed one.
    copy["t"] = "live";
    (void)co_await live_serve_event(node, id, std::move(copy));
    emit_ui_event(*node, Json{{"type", "dev_probe"}, {"id", id}, {"status", "ok"}});
    co_return;
  }
  bool wakeable = false;
  {
    std::lock_guard lock(node->topo_mu);
    auto it = node->topo.find(id);
    wakeable = it != node->topo.end() && !it->second.wake_id.empty() && !it->second.stealth;
  }
  // The push goes out on its own task; its outcome reaches only the diagnostic log.
  if (wakeable) wake_own_device_now(node, id);
  // "woken" says only that a push was started, not that the device came up.
  emit_ui_event(*node, Json{{"type", "dev_probe"}, {"id", id}, {"status", wakeable ? "woken" : "no_answer"}});
}

asio::awaitable<void> live_round(Link node) {
  // Comes before the stealth test, so the other devices still turn stale on screen while this one
  // sends nothing.
  live_sweep(*node);
  if (node->stealth_is_on()) co_return;
  DevicesState& st = devices_state(*node);
  Json record = live_status(*node);
  bool send = false;
  bool changed = false;
  {
    std::lock_guard lock(st.last_sent_mu);
    // The first round has nothing to compare with and counts as a change, so mobile devices hear
    // it too.
    if (!st.last_sent || live_changed(st.last_sent->first, record)) {
      send = changed = true;
    } else {
      uint64_t every = unsigned_of(record, "every").value_or(0);
      MonoTime now = node->clock->mono_now();
      auto since = now > st.last_sent->second
                       ? std::chrono::duration_cast<std::chrono::milliseconds>(now - st.last_sent->second).count()
                       : 0;
      // On "wifi" the interval is 1000: 999 ms since the last broadcast waits, 1000 sends. A clock
      // that reads earlier than that broadcast counts as 0 ms.
      send = every > 0 && static_cast<uint64_t>(since) >= every;
    }
  }
  if (send) co_await live_broadcast(node, std::move(record), changed);
}

bool live_boot_id(const std::filesystem::path& dir, uint64_t uptime_ms, uint64_t now_ms, Environment& env) {
  // The start of the system in whole minutes: at 6,000,000 ms with 120,000 ms of uptime it is
  // 5,880,000 / 60,000 = 98. An uptime beyond the clock would wrap and gives 0.
  const uint64_t boot_minute = uptime_ms > now_ms ? 0 : (now_ms - uptime_ms) / 60000;
  bool fresh = false;
  // Read and written under the file's serialisation, so that two starts at once tell one
  // boot only once.
  Status written = state_file_update(dir / "link_boot_id", [&]() -> Result<std::optional<std::string>> {
    uint64_t stored = 0;
    auto text = read_file(dir / "link_boot_id", 4096).value_or("");
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    std::string t = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    // std::from_chars accepts no plus sign.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), stored);
      // A number too large for 64 bits counts as 0, like a missing file.
      if (ec != std::errc() || p != t.data() + t.size()) stored = 0;
    }
    const uint64_t diff = stored > boot_minute ? stored - boot_minute : boot_minute - stored;
    // Two minutes either way are the same boot, because rounding and a corrected clock shift the
    // result: with 98 stored, 96 to 100 match and 101 is new.
    if (diff <= 2) return std::nullopt;
    fresh = true;
    return std::to_string(boot_minute);
  });
  // The next start then takes this boot for a new one again and tells it twice.
  if (!written) env.log(fmt::format("devices: link_boot_id не записан: {:#}", written.error()));
  // A new boot noticed 15 minutes or more after the system started is recorded but not told, and
  // once recorded a later start does not tell it either.
  return fresh && uptime_ms < 900000;
}

}  // namespace korvel
