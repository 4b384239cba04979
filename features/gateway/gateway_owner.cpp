// The owner's side: the "gw" state event, the owner's operations on the gateway, its
// passes and guest devices, and the gateway codes of passes.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/ui_events.h"
#include "features/gateway/gateway_internal.h"

namespace korvel::gw {
namespace {

using Json = nlohmann::json;

// One kbit is 1000 bits, so 125 bytes: a cap of 8 kbps becomes a bucket rate of 1000 bytes per
// second.
constexpr uint64_t kBytesPerKbit = 125;
constexpr std::chrono::seconds kOnlineWait{15};
constexpr std::string_view kNoPass = "пропуска нет";
constexpr std::string_view kNotAGateway = "шлюзом не может быть телефон или планшет";

// Turns ordered JSON into the plain Json type used for events here, so that it can be nested in
// one.
Json plain(const nlohmann::ordered_json& v) { return Json(v); }

// Splits `ids` into the devices that no pass lists any more, whose connection the notice
// closes, and those another pass still admits: one connection carries every pass of a
// device, and closing it would cut that other pass's tunnels too. REQUIRES: owner_mu.
std::pair<std::vector<std::string>, std::vector<std::string>> split_by_access(const Owner& owner,
                                                                              std::vector<std::string> ids) {
  std::vector<std::string> gone, kept;
  for (std::string& id : ids) {
    // The search covers the guests of every pass still in `owner` whatever their state, so a
    // device that another pass lists without "ok" also counts as listed.
    const bool listed = std::any_of(owner.passes.begin(), owner.passes.end(), [&](const Pass& p) {
      return std::any_of(p.guests.begin(), p.guests.end(), [&](const GuestDev& g) { return g.id == id; });
    });
    (listed ? kept : gone).push_back(std::move(id));
  }
  // First the devices left without a pass, then the ones still listed; notify_access_end relies on
  // this order.
  return {std::move(gone), std::move(kept)};
}

// The notice that ends access to one pass: with the connection closed only for the
// devices it leaves without any pass.
void notify_access_end(LinkNode& node, std::vector<std::string> ids, const Json& notice) {
  // Call it after the pass or guest entry has been erased from the owner's list, since the split
  // looks at what is left there. The caller must not hold owner_mu, which is taken here; it is
  // released again before the notices go out. With device A in passes P and Q and device B in P
  // alone, revoking P closes B's connection, while A gets the same notice and stays connected.
  GatewaySection& s = section(node);
  std::pair<std::vector<std::string>, std::vector<std::string>> split;
  {
    std::lock_guard lock(s.owner_mu);
    split = split_by_access(s.owner, std::move(ids));
  }
  notify_guests(node, split.first, notice, true);
  notify_guests(node, split.second, notice, false);
}
Json optional_number(const std::optional<uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Joins the stored guest record with two live sources: the usage map and the list of connected
// ids. A device missing from `usage` gets a default GuestUsage instead of being left out. In
// `rate`, index 0 is down and index 1 is up, the same order as cap_buckets.
Json guest_json(const GuestDev& g, const std::unordered_map<std::string, GuestUsage>& usage,
                const std::vector<std::string>& online) {
  auto u = usage.find(g.id);
  const GuestUsage live = u == usage.end() ? GuestUsage{} : u->second;
  return Json{{"added", g.added},
              {"down", g.down},
              {"down_bps", live.rate[0]},
              {"id", g.id},
              {"kind", g.kind},
              {"last_seen", g.last_seen},
              {"name", g.name},
              {"online", std::find(online.begin(), online.end(), g.id) != online.end()},
              {"state", g.state},
              {"streams", live.tunnels},
              {"up", g.up},
              {"up_bps", live.rate[1]}};
}

Json pass_json(const Pass& p, bool enabled, uint64_t now, const std::unordered_map<std::string, GuestUsage>& usage,
               const std::vector<std::string>& online) {
  // No value means that the pass admits guests now, so "allowed_now" is true exactly when this is
  // empty, and "reason" then goes out as an empty string.
  const std::optional<std::string> reason = pass_state_text(p, enabled, now);
  Json guests = Json::array();
  for (const GuestDev& g : p.guests) guests.push_back(guest_json(g, usage, online));
  Json schedule = Json::array();
  for (const Slot& s : p.schedule) schedule.push_back(plain(to_json(s)));
  return Json{{"allowed_now", !reason},
              {"contact", p.contact},
              {"created", p.created},
              {"devices", plain(to_json(p.devices))},
              {"guests", std::move(guests)},
              {"id", p.id},
              {"name", p.name},
              {"paused", p.paused},
              {"period_ends", period_ends(p.traffic.period, now)},
              {"reason", reason.value_or("")},
              {"schedule", std::move(schedule)},
              {"speed", plain(to_json(p.speed))},
              {"traffic", plain(to_json(p.traffic))},
              {"tz", p.tz},
              {"used_down", p.used_down},
              {"used_up", p.used_up},
              {"valid", plain(to_json(p.valid))}};
}

// "route" is true for the entry whose id equals `route_gw`, the gateway id read from the node's
// section copy in state_json.
Json joined_json(const Joined& j, const std::string& route_gw) {
  return Json{{"allowed_now", j.allowed_now}, {"host", j.host},           {"host_name", joined_display_name(j)},
              {"id", j.id},                   {"pass", j.pass},           {"period_ends", j.period_ends},
              {"reason", j.reason},           {"route", j.id == route_gw}, {"state", j.state},
              {"updated", j.updated},         {"used_down", j.used_down}, {"used_up", j.used_up}};
}

// `bytes` counts random bytes, not characters: 8 bytes give a string of 16 hex digits.
std::string random_hex(LinkNode& node, size_t bytes) { return hex_encode(node.env->random()->bytes(bytes)); }

void journal(LinkNode& node, std::string_view text) { node.env->journal("network", text, ""); }

// Copies only what the owner edits in the form. Id, key, creation time, guests, pause flag and
// traffic counters stay as they are in `p`, so codes already handed out and approved devices
// survive an edit. A new editable field has to be added here too, or saving the form would
// silently drop it.
void conditions_from_form(Pass& p, const Pass& f) {
  p.name = f.name;
  p.devices = f.devices;
  p.traffic = f.traffic;
  p.speed = f.speed;
  p.valid = f.valid;
  p.schedule = f.schedule;
  p.tz = f.tz;
  p.contact = f.contact;
}

// The key and guest view of a pass, or "пропуска нет".
Result<std::pair<std::string, Json>> pass_key_and_view(LinkNode& node, const std::string& pass_id) {
  // Read before owner_mu is taken, so the lock covers only the search and the building of the
  // view.
  const std::string host_name = device_name(node);
  GatewaySection& s = section(node);
  std::lock_guard lock(s.owner_mu);
  for (const Pass& p : s.owner.passes) {
    // The key is copied and the view is built under the lock, so the result stays valid even if
    // the pass is revoked straight afterwards.
    if (p.id == pass_id) return std::pair{p.key, pass_public(p, host_name)};
  }
  return fail(ErrorKind::kNotFound, "{}", kNoPass);
}

}  // namespace

// Builds the whole "gw" state from scratch. The four mutexes are taken one after another, each in
// its own scope and never nested, with the usage and connection data copied out first. The parts
// can therefore differ by a moment, but no lock order arises between them. Callers must hold none
// of these locks.
Json state_json(LinkNode& node) {
  const uint64_t now = link_now_ms(node);
  const bool capable = can_be_gateway(node);
  const bool laptop = device_kind_current(sec_copy(node), node.env->headless()) == "laptop";
  const std::string power_pause = battery_pause(node).value_or("");
  GatewaySection& s = section(node);
  std::unordered_map<std::string, GuestUsage> usage;
  {
    std::lock_guard lock(s.usage_mu);
    usage = s.guest_usage;
  }
  std::vector<std::string> online;
  {
    std::lock_guard lock(s.conns_mu);
    for (const auto& [id, conn] : s.guest_conns) online.push_back(id);
  }
  Json owner;
  {
    std::lock_guard lock(s.owner_mu);
    Json passes = Json::array();
    for (Pass& p : s.owner.passes) {
      // Rolled before pass_json reads it, so the counters and the reason come from the pass as it
      // stands at `now`. This changes the stored pass, which is why the loop takes a non-const
      // reference under owner_mu.
      period_roll(p, now);
      passes.push_back(pass_json(p, s.owner.enabled, now, usage, online));
    }
    owner = Json{{"cap_down_kbps", optional_number(s.owner.cap_down_kbps)},
                 {"cap_up_kbps", optional_number(s.owner.cap_up_kbps)},
                 {"enabled", s.owner.enabled},
                 {"laptop", laptop},
                 {"mains_only", s.owner.mains_only},
                 {"passes", std::move(passes)},
                 {"power_pause", power_pause}};
  }
  // Read once before joined_mu is taken, so every joined entry is compared with the same route.
  const std::string route_gw = sec_copy(node).gw;
  Json joined = Json::array();
  {
    std::lock_guard lock(s.joined_mu);
    for (const Joined& j : s.joined) joined.push_back(joined_json(j, route_gw));
  }
  return Json{{"joined", std::move(joined)}, {"kind", "state"},         {"node", capable},
              {"now", now},                  {"owner", std::move(owner)}, {"type", "gw"}};
}

// Sends the full state rather than a difference, so a command calls it last, once its changes are
// in place and its locks are released.
void state_emit(LinkNode& node) { emit_ui_event(node, state_json(node)); }

Status cmd_enable(LinkNode& node, bool on) {
  // Only switching on is refused on a phone or tablet; switching off is accepted on any device.
  if (on && !can_be_gateway(node)) return fail(ErrorKind::kDenied, "{}", kNotAGateway);
  GatewaySection& s = section(node);
  {
    std::lock_guard lock(s.owner_mu);
    s.owner.enabled = on;
  }
  save_owner(node);
  if (on) {
    journal(node, "Шлюз для гостей включён");
  } else {
    // With no pass id the kick is not limited to one pass, unlike in cmd_pass_pause. It comes
    // after `enabled` has been cleared and saved.
    kick(node, std::nullopt);
    std::map<std::string, p2p::Connection> conns;
    {
      std::lock_guard lock(s.conns_mu);
      // The swap empties the shared table under the lock, and the connections are closed from the
      // local map after conns_mu is released, so closing never runs with the table locked. The
      // state sent below then no longer shows these devices as online.
      conns.swap(s.guest_conns);
    }
    for (auto& [id, conn] : conns) conn.close(0, "gateway off");
    journal(node, "Шлюз для гостей выключен");
  }
  state_emit(node);
  return {};
}

Status cmd_mains_only(LinkNode& node, bool on) {
  // Unlike cmd_enable, this refuses both values of `on` when the device can't be a gateway.
  if (!can_be_gateway(node)) return fail(ErrorKind::kDenied, "{}", kNotAGateway);
  GatewaySection& s = section(node);
  {
    std::lock_guard lock(s.owner_mu);
    s.owner.mains_only = on;
  }
  save_owner(node);
  journal(node, on ? "Шлюз: только от электрической сети" : "Шлюз: и от аккумулятора");
  state_emit(node);
  return {};
}

Status cmd_caps(LinkNode& node, std::optional<uint32_t> down, std::optional<uint32_t> up) {
  // An absent cap means no cap and is passed to the bucket as rate 0. An explicit 0 would be
  // indistinguishable from that, so it is refused before anything changes.
  if ((down && *down == 0) || (up && *up == 0)) return fail(ErrorKind::kInvalid, "потолок скорости — больше нуля");
  GatewaySection& s = section(node);
  {
    std::lock_guard lock(s.owner_mu);
    s.owner.cap_down_kbps = down;
    s.owner.cap_up_kbps = up;
  }
  {
    std::lock_guard lock(s.caps_mu);
    // Widened to 64 bits before multiplying: the largest 32-bit cap times 125 is 536870911875,
    // which would not fit in 32 bits. The live buckets are set here as well as the stored caps, so
    // the new rate does not wait for a restart.
    bucket_set_rate(s.cap_buckets[0], uint64_t{down.value_or(0)} * kBytesPerKbit);
    bucket_set_rate(s.cap_buckets[1], uint64_t{up.value_or(0)} * kBytesPerKbit);
  }
  save_owner(node);
  state_emit(node);
  return {};
}

Result<std::string> cmd_pass_save(LinkNode& node, const Json& form) {
  if (!can_be_gateway(node)) return fail(ErrorKind::kDenied, "{}", kNotAGateway);
  // The form is checked in full before any stored pass is touched, so a refused form leaves the
  // passes as they were.
  Pass conditions = TRY(gw_pass_from_json(form));
  std::string id;
  if (form.is_object()) {
    auto it = form.find("id");
    if (it != form.end() && it->is_string()) id = it->get<std::string>();
  }
  // A missing, empty or non-string id means a new pass. Any other id must match a stored pass: an
  // unknown one is an error and never creates a pass under that id.
  const bool is_new = id.empty();
  const uint64_t now = link_now_ms(node);
  GatewaySection& s = section(node);
  if (is_new) {
    Pass p;
    // The id (16 hex digits) names the pass in commands and notices; the key (32 hex digits) goes
    // into the code given to guests. Both are set only here, so editing never changes them.
    p.id = random_hex(node, 8);
    p.key = random_hex(node, 16);
    p.created = now;
    conditions_from_form(p, conditions);
    // Needs the conditions already copied in, because the period to roll comes from the form.
    period_roll(p, now);
    // Copied before `p` is moved into the list, as the notices and the return value below still
    // need it.
    id = p.id;
    std::lock_guard lock(s.owner_mu);
    s.owner.passes.push_back(std::move(p));
  } else {
    std::lock_guard lock(s.owner_mu);
    auto it = std::find_if(s.owner.passes.begin(), s.owner.passes.end(), [&](const Pass& p) { return p.id == id; });
    if (it == s.owner.passes.end()) return fail(ErrorKind::kNotFound, "пропуска нет — его отозвали");
    // A copy, taken before conditions_from_form overwrites the field it is compared with.
    const std::string old_period = it->traffic.period;
    conditions_from_form(*it, conditions);
    // Only a different period restarts the count. Going from "day" to "week" zeroes both counters
    // and starts a new period at once, while raising the limit or renaming the pass keeps the
    // traffic already used.
    if (it->traffic.period != old_period) {
      it->period_start = 0;
      it->used_down = 0;
      it->used_up = 0;
      period_roll(*it, now);
    }
  }
  save_owner(node);
  std::string name;
  {
    // owner_mu was released for the save, so the pass is looked up again by id instead of through
    // an old iterator. If it was revoked in between, the name simply stays empty.
    std::lock_guard lock(s.owner_mu);
    for (const Pass& p : s.owner.passes) {
      if (p.id == id) name = p.name;
    }
  }
  if (is_new) {
    journal(node, fmt::format("Шлюз: пропуск «{}» выдан", name));
  } else {
    journal(node, fmt::format("Шлюз: условия пропуска «{}» изменены", name));
    // Done for edits only: a new pass has no guests yet, so there is nobody to kick or notify.
    kick(node, id);
    notify_pass(node, id, "changed");
  }
  state_emit(node);
  return id;
}

Status cmd_pass_pause(LinkNode& node, const std::string& id, bool paused) {
  GatewaySection& s = section(node);
  {
    std::lock_guard lock(s.owner_mu);
    auto it = std::find_if(s.owner.passes.begin(), s.owner.passes.end(), [&](const Pass& p) { return p.id == id; });
    if (it == s.owner.passes.end()) return fail(ErrorKind::kNotFound, "{}", kNoPass);
    it->paused = paused;
  }
  save_owner(node);
  // Only pausing kicks; resuming just sends the "changed" notice. The flag is already stored by
  // the time of the kick.
  if (paused) kick(node, id);
  notify_pass(node, id, "changed");
  state_emit(node);
  return {};
}

Status cmd_pass_revoke(LinkNode& node, const std::string& id) {
  GatewaySection& s = section(node);
  Pass removed;
  {
    std::lock_guard lock(s.owner_mu);
    auto it = std::find_if(s.owner.passes.begin(), s.owner.passes.end(), [&](const Pass& p) { return p.id == id; });
    if (it == s.owner.passes.end()) return fail(ErrorKind::kNotFound, "{}", kNoPass);
    // Moved out before the erase, which destroys the element: the guest ids and the name are still
    // needed for the notices and the journal.
    removed = std::move(*it);
    s.owner.passes.erase(it);
  }
  save_owner(node);
  kick(node, id);
  {
    // The speed buckets of a pass are kept in a separate map keyed by pass id, so erasing the pass
    // does not remove them. Without this the entry would outlive its pass.
    std::lock_guard lock(s.buckets_mu);
    s.pass_buckets.erase(id);
  }
  std::vector<std::string> ids;
  for (const GuestDev& g : removed.guests) ids.push_back(g.id);
  // The pass has already left the list, so split_by_access no longer finds it and closes the
  // connection of each device that was listed only there.
  notify_access_end(node, std::move(ids), Json{{"t", "revoked"}, {"id", id}});
  journal(node, fmt::format("Шлюз: пропуск «{}» отозван", removed.name));
  state_emit(node);
  return {};
}

// "approve" gives a waiting device a place; "deny" and "remove" do the same thing, erasing the
// entry. Any other action returns before anything is changed or saved.
Status cmd_device(LinkNode& node, const std::string& pass_id, const std::string& dev, const std::string& action) {
  GatewaySection& s = section(node);
  bool approved = false;
  {
    std::lock_guard lock(s.owner_mu);
    auto p = std::find_if(s.owner.passes.begin(), s.owner.passes.end(), [&](const Pass& x) { return x.id == pass_id; });
    if (p == s.owner.passes.end()) return fail(ErrorKind::kNotFound, "{}", kNoPass);
    auto g = std::find_if(p->guests.begin(), p->guests.end(), [&](const GuestDev& x) { return x.id == dev; });
    if (g == p->guests.end()) return fail(ErrorKind::kNotFound, "устройства нет");
    if (action == "approve") {
      // Only "ok" devices take places, so waiting requests never fill a pass. With a maximum of 2
      // and one "ok" device the approval goes through; with two it is refused.
      const auto ok = std::count_if(p->guests.begin(), p->guests.end(), [](const GuestDev& x) { return x.state == "ok"; });
      // The device itself counts when it is "ok" already.
      if (static_cast<uint64_t>(ok) >= p->devices.max) {
        return fail(ErrorKind::kLimit, "мест для устройств больше нет — увеличьте число в пропуске");
      }
      g->state = "ok";
      approved = true;
    } else if (action == "deny" || action == "remove") {
      // Invalidates `g`, so the code below works from `dev` and `pass_id` instead.
      p->guests.erase(g);
    } else {
      return fail(ErrorKind::kInvalid, "неизвестное действие");
    }
  }
  save_owner(node);
  if (approved) {
    // The last argument keeps the connection open, since an approved device goes on using it.
    notify_guests(node, {dev}, Json{{"t", "changed"}, {"id", pass_id}}, false);
  } else {
    // Reached only after an erase, because the other branches have returned or set `approved`. The
    // device may still be listed in another pass, and notify_access_end then leaves its connection
    // open.
    kick_guest(node, dev);
    notify_access_end(node, {dev}, Json{{"t", "device_removed"}, {"id", pass_id}});
  }
  state_emit(node);
  return {};
}

// The parameters are taken by value because the coroutine outlives the call expression: a
// reference could dangle once it suspends.
asio::awaitable<Result<std::pair<std::string, Json>>> pass_code(Link node, std::string pass_id) {
  // Looked up before the wait, so an unknown pass fails at once rather than after up to 15
  // seconds. No lock is held across the suspension.
  auto found = pass_key_and_view(*node, pass_id);
  if (!found) co_return fail(std::move(found).error());
  p2p::Endpoint endpoint = node->endpoint;
  (void)co_await endpoint.wait_online(std::chrono::duration_cast<std::chrono::milliseconds>(kOnlineWait));
  // The address is read after the wait, to include what the endpoint has learned by then. The
  // result of the wait is ignored, so a node that is still offline also gets a code, built from
  // the address it has.
  const std::string code = fmt::format("{}?gw={}", qr_ticket_text(node->endpoint.node_addr()), found->first);
  co_return std::pair{code, std::move(found->second)};
}

// Wraps the code from pass_code in a "ticket" event, as text and as a picture of the same text;
// the guest view is not used here. Either failure is passed on unchanged.
asio::awaitable<Result<Json>> pass_qr(Link node, std::string pass_id) {
  auto code = co_await pass_code(node, pass_id);
  if (!code) co_return fail(std::move(code).error());
  auto svg = qr_svg(code->first);
  if (!svg) co_return fail(std::move(svg).error());
  co_return Json{{"type", "gw"}, {"kind", "ticket"}, {"id", pass_id}, {"code", code->first}, {"svg", std::move(*svg)}};
}

}  // namespace korvel::gw
