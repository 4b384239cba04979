// The stealth requests between own devices, the lift requests shown here (with their
// relays to the other own devices) and the delivery to a family member's devices.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "core/vault.h"
#include "features/cloud/cloud.h"
#include "features/family/family.h"
#include "features/notify/notify.h"
#include "features/stealth/stealth_internal.h"
#include "features/track/track.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

Json error_json(std::string_view text) { return Json{{"error", std::string(text)}}; }

bool browser_locked(LinkNode& node) {
  std::lock_guard lock(node.sec_mu);
  return node.sec.locked;
}

// A lift request or answer from a device whose record is marked removed is refused and
// journaled: the PIN check is only for the user's own current devices. Any other sender
// goes on to the checks of its kind, which refuse a device this one does not know as
// stealthed or asked.
std::optional<Json> refuse_removed(LinkNode& node, const std::string& peer, std::string_view kind) {
  if (!device_removed(node, peer)) return std::nullopt;
  node.env->journal("security", fmt::format("Режим невидимки: отклонён запрос «{}» от удалённого устройства", kind),
                    short_id(peer));
  return error_json(kRemovedDeviceText);
}

// The point of "stealth_loc" as a location track keeps it; nothing when it fails.
std::optional<Json> point_clean(const Json& req) {
  // Plain values rather than optionals: g++ 12 cannot follow the optionals through the
  // checks below and warns that they may be read uninitialised.
  uint64_t ts = 0;
  // A missing or non-integer time leaves ts at 0, which the next test treats as no time at all.
  if (req.contains("ts") && req.at("ts").is_number_integer()) ts = json::member_as<uint64_t>(req, "ts").value_or(0);
  const bool have = ts != 0 && req.contains("lat") && req.at("lat").is_number() && req.contains("lon") &&
                    req.at("lon").is_number();
  if (!have) return std::nullopt;
  const double lat = req.at("lat").get<double>(), lon = req.at("lon").get<double>();
  // The finite test is needed besides the ranges: comparisons with NaN are false, so NaN would
  // pass them. The limits are inclusive: a latitude of 90 is accepted, 90.5 is not.
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180) return std::nullopt;
  // Built anew from the known fields, so whatever else the sender put into the request is not kept
  // or shown.
  Json p{{"ts", ts}, {"lat", round6(lat)}, {"lon", round6(lon)}};
  if (req.contains("acc") && req.at("acc").is_number()) {
    double acc = req.at("acc").get<double>();
    // Rounded to a whole number, 12.6 to 13. An accuracy that is not a finite number costs just
    // this field, not the point; the speed below is treated alike.
    if (std::isfinite(acc)) p["acc"] = std::llround(acc);
  }
  if (req.contains("spd") && req.at("spd").is_number()) {
    double spd = req.at("spd").get<double>();
    // One decimal is kept: 3.47 becomes 34.7, rounds to 35 and is stored as 3.5.
    if (std::isfinite(spd)) p["spd"] = std::round(spd * 10) / 10;
  }
  return p;
}

Json serve_loc(const Link& node, const std::string& peer, const Json& req) {
  std::optional<Json> point = point_clean(req);
  if (!point) return error_json("координаты");
  {
    StealthState& st = stealth_state(*node);
    std::lock_guard lock(st.out_mu);
    // Stored before the choice below, so either way stealth_emit_device_tracks can send the point
    // again later. Just the latest point of each device is held.
    st.out.last_points[peer] = *point;
  }
  // A storage device with its Cloud open files the point into the device's day track,
  // which shows it; elsewhere it is only shown.
  const TrackApi* track = node->published<TrackApi>();
  if (track && this_device_is_stationary(*node) && node->vault && vault_is_open(*node->vault))
    return track->serve_put(node, peer, Json{{"pts", Json::array({*point})}});
  emit_ui_event(*node, Json{{"type", "dev_track"}, {"id", peer}, {"last", *point}});
  return Json{{"ok", true}};
}

// Tells the asking device whether a lift request could be answered here. The reason is
// informative: probe_device looks at ok alone.
Json serve_probe(LinkNode& node) {
  if (browser_locked(node)) return Json{{"ok", false}, {"why", "locked"}};
  if (node.env->headless()) return Json{{"ok", false}, {"why", "headless"}};
  return Json{{"ok", true}};
}

Json serve_unlock(const Link& node, const std::string& peer, const Json& req) {
  // The object test comes first because value() throws on any other type. After this line the
  // nonce is known to be a string, so the get below cannot fail.
  if (!req.is_object() || !nonce_valid(req.value("nonce", Json()))) return error_json(kNoNonceText);
  if (auto refused = refuse_removed(*node, peer, "stealth_unlock")) return *refused;
  {
    std::lock_guard lock(node->topo_mu);
    // This kind is registered for any sender, so the lookup here ties the request to a device this
    // one knows, and knows to be in the mode.
    auto it = node->topo.find(peer);
    if (it == node->topo.end() || !it->second.stealth) return error_json("устройство не в режиме невидимки");
  }
  if (browser_locked(*node)) return error_json("устройство заблокировано");
  AnswerRoute route;
  route.device = peer;
  route.name = device_name_of(*node, peer);
  // The pin flag in the card marks an ask that has to be answered with a PIN. It is not checked on
  // this device but on the asking one, in serve_unlock_answer.
  stealth_ask_prompt(node, req.at("nonce").get<std::string>(), std::move(route),
                     Json{{"kind", "device"}, {"id", peer}, {"pin", true}});
  return Json{{"ok", true}};
}

// Meant for a failed check or a wrong PIN; a right verdict passed in here would be reported as
// wrong, so callers test for it first.
Json pin_answer(const Result<PinVerdict>& verdict) {
  if (!verdict) return error_json(verdict.error().long_text());
  return Json{{"ok", false}, {"wrong", true}, {"wait_s", verdict->wait_s}};
}

Json serve_unlock_answer(const Link& node, const std::string& peer, const Json& req) {
  if (auto refused = refuse_removed(*node, peer, "stealth_unlock_answer")) return *refused;
  const std::string nonce = json::member_as<std::string>(req, "nonce").value_or("");
  // An allow that is missing or unreadable counts as a refusal.
  const bool allow = json::member_as<bool>(req, "allow").value_or(false);
  // Built from the link peer, not from the request body, in the same form as asked->to, so an
  // answer counts only when it comes from the device that was asked.
  const std::string from = "device:" + peer;
  // Refusing needs no PIN; the match with the outstanding ask is made inside stealth_apply_answer.
  if (!allow) {
    auto applied = stealth_apply_answer(node, from, nonce, false);
    return applied ? *applied : error_json(applied.error().long_text());
  }
  {
    StealthState& st = stealth_state(*node);
    std::lock_guard lock(st.out_mu);
    // Comes before the PIN check so that an answer nobody asked for does not use up one of the
    // counted attempts.
    if (!st.out.asked || st.out.asked->nonce != nonce || st.out.asked->to != from) return error_json(kNoSuchAskText);
  }
  const std::string pin(trim_unicode_space(json::member_as<std::string>(req, "pin").value_or("")));
  // An approval without a PIN stops here and is not counted as an attempt. The ask stays open, so
  // the device can answer it again.
  if (pin.empty()) {
    emit_ui_event(*node, Json{{"type", "stealth_asked"},
                              {"to", from},
                              {"ok", false},
                              {"error", "на устройстве прежняя версия Korvel — обновите его"}});
    return Json{{"ok", false}, {"wrong", true}, {"need_pin", true}};
  }
  auto verdict = stealth_check_pin(node, pin);
  // A wrong PIN leaves the ask in place too, and the reply carries the seconds to wait before the
  // next try.
  if (!verdict || !verdict->right) return pin_answer(verdict);
  // The ask is compared once more in there, because it may have been cleared while the PIN was
  // being checked.
  auto applied = stealth_apply_answer(node, from, nonce, true);
  return applied ? *applied : error_json(applied.error().long_text());
}

Json serve_lift(const Link& node, const std::string& peer, const Json& req) {
  if (auto refused = refuse_removed(*node, peer, "stealth_lift")) return *refused;
  // No outstanding ask is needed for this request, just the PIN. If the mode is already off, the
  // sender gets success with off set, and no PIN attempt is spent.
  if (!node->stealth_is_on()) return Json{{"ok", true}, {"off", true}};
  auto verdict = stealth_check_pin(node, json::member_as<std::string>(req, "pin").value_or(""));
  if (!verdict || !verdict->right) return pin_answer(verdict);
  const std::string name = device_name_of(*node, peer);
  stealth_disable(node, fmt::format("PIN введён на «{}»", name), Json{{"by", "device_pin"}, {"name", name}});
  return Json{{"ok", true}};
}

// PIN checks derive a key and state files are written: the handlers run on the blocking pool.
Json job_loc(Link node, std::string peer, Json req) { return serve_loc(node, peer, req); }
Json job_probe(Link node) { return serve_probe(*node); }
Json job_unlock(Link node, std::string peer, Json req) { return serve_unlock(node, peer, req); }
Json job_unlock_answer(Link node, std::string peer, Json req) { return serve_unlock_answer(node, peer, req); }
Json job_lift(Link node, std::string peer, Json req) { return serve_lift(node, peer, req); }

asio::awaitable<Result<Json>> kind_loc(LinkRequest& r) { co_return co_await run_blocking(job_loc, r.node, r.peer, r.req); }
asio::awaitable<Result<Json>> kind_probe(LinkRequest& r) { co_return co_await run_blocking(job_probe, r.node); }
asio::awaitable<Result<Json>> kind_unlock(LinkRequest& r) {
  co_return co_await run_blocking(job_unlock, r.node, r.peer, r.req);
}
asio::awaitable<Result<Json>> kind_unlock_answer(LinkRequest& r) {
  co_return co_await run_blocking(job_unlock_answer, r.node, r.peer, r.req);
}
asio::awaitable<Result<Json>> kind_lift(LinkRequest& r) { co_return co_await run_blocking(job_lift, r.node, r.peer, r.req); }

// Sends one relay. stealth_forward_ask has already listed the device as served; on failure the
// entry is taken back, so the device's next ping can trigger another try. The ask may have expired
// meanwhile, hence the lookup.
asio::awaitable<void> forward_task(Link node, std::string device_id, std::string nonce, Json relay) {
  auto answer = co_await own_device_request_within(node, device_id, std::move(relay), kRequestLimit);
  if (answer) co_return;
  node->env->log(fmt::format("stealth: просьба снять режим не передана своему устройству {}: {}",
                             utf8_cut(device_id, 10) + "…", answer.error().long_text()));
  StealthState& st = stealth_state(*node);
  std::lock_guard lock(st.out_mu);
  if (auto it = st.out.asks.find(nonce); it != st.out.asks.end()) std::erase(it->second.forwarded_to, device_id);
}

// The endpoint id (64 lower-case hex) an address (ticket or bare id) names; nothing when
// it is neither.
std::optional<std::string> endpoint_id(std::string_view address) {
  auto parsed = parse_device_addr(address);
  if (!parsed) return std::nullopt;
  return parsed->id.to_hex();
}

}  // namespace

void stealth_register_kinds(FeatureSetup& setup) {
  setup.add_kind(LinkKind{"stealth_loc", KindSender::kOwn, false, kind_loc, true});
  setup.add_kind(LinkKind{"stealth_probe", KindSender::kOwn, false, kind_probe, true});
  // The two kinds open to any sender depend on the sender checks inside their handlers; the other
  // three accept own devices only.
  setup.add_kind(LinkKind{"stealth_unlock", KindSender::kAny, false, kind_unlock, true});
  setup.add_kind(LinkKind{"stealth_unlock_answer", KindSender::kAny, true, kind_unlock_answer});
  setup.add_kind(LinkKind{"stealth_lift", KindSender::kOwn, true, kind_lift});
}

// Six decimals of a degree are about 0.11 m of latitude: 12.3456789 becomes 12.345679.
double round6(double v) { return std::round(v * 1e6) / 1e6; }

// ---- lift requests shown here ------------------------------------------------------------------

void stealth_ask_prompt(const Link& node, const std::string& nonce, AnswerRoute route, const Json& card) {
  LinkNode& n = *node;
  StealthState& st = stealth_state(n);
  // Copied out first, because the route is moved into the map below while the name is still needed
  // for the journal, the event and the notification.
  const std::string name = route.name;
  {
    std::lock_guard lock(st.out_mu);
    // The route is in place before the card is shown, so an immediate answer finds it. A repeated
    // nonce replaces the route with the newest one.
    st.out.answer_routes[nonce] = std::move(route);
  }
  node->env->journal("security", fmt::format("{} просит снять режим невидимки", name), "");
  Json event{{"type", "stealth_ask"}, {"nonce", nonce}, {"name", name}};
  if (card.is_object()) {
    // A card key named type, nonce or name would overwrite the event's own; the cards built in
    // this file use none of these.
    for (auto it = card.begin(); it != card.end(); ++it) event[it.key()] = it.value();
  }
  bool known = false;
  {
    std::lock_guard lock(st.out_mu);
    auto it = st.out.asks.find(nonce);
    known = it != st.out.asks.end();
    // A repeat of a known nonce refreshes the event alone. The time of the first arrival stays, so
    // repeating a request does not prolong it, and the relay and the list of served devices are
    // kept.
    if (!known) it = st.out.asks.emplace(nonce, PendingAsk{{}, n.clock->mono_now(), Json(), std::nullopt}).first;
    it->second.event = event;
  }
  emit_ui_event(n, event);
  // The card is sent on every call, but the notification just for a new nonce and on a stationary
  // device, so repeats do not notify again.
  if (!known && this_device_is_stationary(n)) {
    std::string outcome = notify_route(node, "Снять режим невидимки?", fmt::format("{} просит снять режим невидимки", name),
                                       "stealth");
    node->env->log(fmt::format("stealth: просьба снять режим от «{}» — уведомление: {}", name, outcome));
  }
}

void stealth_forward_ask(const Link& node, const std::string& nonce, const std::string& device_id) {
  LinkNode& n = *node;
  // A headless device has no screen on which the card could be answered.
  if (device_is_headless(n, device_id) || !live_own_device(n, device_id)) return;
  Json relay;
  {
    StealthState& st = stealth_state(n);
    std::lock_guard lock(st.out_mu);
    auto it = st.out.asks.find(nonce);
    // Family asks get a relay in stealth_serve_unlock_ask. An ask that came straight from an own
    // device has none and is not passed on.
    if (it == st.out.asks.end() || !it->second.relay) return;
    auto age = since(n, it->second.received);
    // The cast drops fractions, so an ask aged 599.9 s counts as 599 and still goes out, while one
    // aged 600 s does not.
    if (age && std::chrono::duration_cast<std::chrono::seconds>(*age).count() > 599) return;
    auto& to = it->second.forwarded_to;
    if (std::find(to.begin(), to.end(), device_id) != to.end()) return;
    // Listed before sending and under the same lock as the test above, so two pings in quick
    // succession do not send the relay twice.
    to.push_back(device_id);
    relay = *it->second.relay;
  }
  spawn(n.executor, forward_task(node, device_id, nonce, std::move(relay)), "stealth forward");
}

void stealth_on_device_ping(const Link& node, const std::string& device_id) {
  std::vector<std::string> nonces;
  {
    // Gives a device that was away when the ask arrived its copy later. The nonces are collected
    // first because stealth_forward_ask takes out_mu itself.
    StealthState& st = stealth_state(*node);
    std::lock_guard lock(st.out_mu);
    for (const auto& [nonce, ask] : st.out.asks) {
      if (ask.relay) nonces.push_back(nonce);
    }
  }
  for (const std::string& nonce : nonces) stealth_forward_ask(node, nonce, device_id);
}

// The last step for a refusal or an approval. It accepts an answer only for the one outstanding
// ask, with both nonce and sender matching, and fails with kNotFound otherwise. No PIN is checked
// here: for an approval from a device serve_unlock_answer has done that before the call.
Result<Json> stealth_apply_answer(const Link& node, const std::string& from, const std::string& nonce, bool allow) {
  LinkNode& n = *node;
  {
    StealthState& st = stealth_state(n);
    std::lock_guard lock(st.out_mu);
    if (!st.out.asked || st.out.asked->nonce != nonce || st.out.asked->to != from) {
      return fail(ErrorKind::kNotFound, "{}", kNoSuchAskText);
    }
    // A refusal uses up the ask, so a second answer to it fails. After an approval the reset in
    // stealth_disable clears it.
    if (!allow) st.out.asked.reset();
  }
  if (!allow) {
    node->env->journal("security", "Режим невидимки: снять не разрешили", "");
    emit_ui_event(n, Json{{"type", "stealth_asked"}, {"to", from}, {"ok", false}, {"denied", true}});
    return Json{{"ok", true}};
  }
  std::string reason = "разрешил член Семьи";
  Json lifted{{"by", "family"}, {"name", ""}};
  if (from.starts_with("device:")) {
    // Both prefixes, "device:" and "family:", are seven characters long, so the same offset leaves
    // the bare id or key.
    lifted = Json{{"by", "device"}, {"name", device_name_of(n, from.substr(7))}};
    reason = fmt::format("разрешило «{}»", lifted["name"].get<std::string>());
  } else if (from.starts_with("family:")) {
    // If the member is no longer among the active ones, the name stays empty and the mode is
    // lifted all the same.
    if (auto member = find_member_by_key(active_members(n), std::string_view(from).substr(7))) {
      lifted["name"] = member_display_name(member->contains("profile") ? member->at("profile") : Json());
    }
  }
  stealth_disable(node, reason, lifted);
  return Json{{"ok", true}};
}

// ---- the family -------------------------------------------------------------------------------------

asio::awaitable<Result<Json>> family_member_deliver(Link node, Json addr, std::optional<std::string> preferred,
                                                    Json request) {
  LinkNode& n = *node;
  const FamilyApi* family = n.published<FamilyApi>();
  if (!family) co_return fail(ErrorKind::kNotFound, "у члена Семьи нет адреса");
  const std::string key = json::member_as<std::string>(addr, "key").value_or("");
  // The addresses earlier answers of this member taught, tried after the member's own.
  std::vector<std::string> learned_before;
  {
    StealthState& st = stealth_state(n);
    std::lock_guard lock(st.out_mu);
    // Copied out so that out_mu is released before the co_await at the end.
    if (auto it = st.out.member_addrs.find(key); it != st.out.member_addrs.end()) learned_before = it->second;
  }
  // The callback holds the node weakly: it does not keep the node alive, and does nothing once the
  // node is gone.
  std::weak_ptr<LinkNode> weak = node;
  // A named std::function, not a closure converted in the co_await below (the compiler trap
  // of base/runtime.h).
  std::function<void(const std::vector<std::string>&)> remember = [weak, key](const std::vector<std::string>& learned) {
    Link live = weak.lock();
    if (!live) return;
    StealthState& st = stealth_state(*live);
    std::lock_guard lock(st.out_mu);
    std::vector<std::string>& entry = st.out.member_addrs[key];
    // Compares endpoint ids instead of text, so a bare id and a ticket for the same endpoint count
    // as one address.
    auto same = [&](const std::string& x, const std::string& y) { return endpoint_id(x) == endpoint_id(y); };
    for (const std::string& learned_addr : learned) {
      // A stored bare id gives way to the newly learned text for the same endpoint. A stored
      // ticket stays, and the check below then finds it and adds nothing, so a ticket is not
      // replaced by a mere id.
      std::erase_if(entry, [&](const std::string& e) { return !e.starts_with("endpoint") && same(e, learned_addr); });
      if (std::none_of(entry.begin(), entry.end(), [&](const std::string& e) { return same(e, learned_addr); })) {
        entry.push_back(learned_addr);
      }
    }
    // Bounds the list per member. New addresses join at the end, so the cut falls on the latest
    // ones.
    if (entry.size() > 16) entry.resize(16);
  };
  FamilyDeliverOptions options{std::move(preferred), std::move(learned_before), std::move(remember)};
  co_return co_await family->member_deliver(node, std::move(addr), std::move(request), std::move(options));
}

// The member's address record is taken from the own Family list, matched by key, and not from the
// request; from_address is kept beside it. Without a match the function returns silently and no
// ask is stored, which the caller has to allow for.
void stealth_serve_family_ask(const Link& node, const std::string& nonce, const Json& member,
                              const std::string& from_address) {
  LinkNode& n = *node;
  std::optional<Json> addr;
  for (const Json& a : stealth_member_addrs(n)) {
    if (a.is_object() && member.is_object() && a.value("key", Json()) == member.value("key", Json())) {
      addr = a;
      break;
    }
  }
  if (!addr) return;
  const Json profile = member.value("profile", Json());
  AnswerRoute route;
  route.address = from_address;
  route.member = *addr;
  route.name = member_display_name(profile);
  Json card{{"kind", "family"},
            {"key", member.value("key", Json())},
            {"relation", member.value("relation", Json())},
            {"photo", profile.is_object() ? profile.value("photo", Json()) : Json()}};
  stealth_ask_prompt(node, nonce, std::move(route), card);
}

Result<Json> stealth_serve_unlock_ask(const Link& node, const std::string& device_id, const Json& request) {
  LinkNode& n = *node;
  const FamilyApi* family = n.published<FamilyApi>();
  if (!family) return fail(ErrorKind::kDenied, "это устройство не из вашей Семьи");
  // Runs before the request's fields are looked at, so a sender the family feature rejects gets
  // that error and leaves no ask behind.
  Json member = TRY(family->verify_device(n, device_id, request));
  if (!request.is_object() || !nonce_valid(request.value("nonce", Json()))) {
    return fail(ErrorKind::kInvalid, "{}", kNoNonceText);
  }
  const std::string nonce = request.at("nonce").get<std::string>();
  stealth_serve_family_ask(node, nonce, member, device_ticket_or_id(device_id, request));
  {
    StealthState& st = stealth_state(n);
    std::lock_guard lock(st.out_mu);
    // The ask is missing when the member was not in the own list. Until the relay is set here, a
    // ping from an own device does not forward this ask.
    if (auto it = st.out.asks.find(nonce); it != st.out.asks.end()) {
      it->second.relay = Json{{"t", "family_relay"}, {"from", device_id}, {"req", request}};
    }
  }
  // Reaches the devices that are live now; the others get the relay through
  // stealth_on_device_ping, and forwarded_to prevents a second copy.
  for (const std::string& id : live_own_device_ids(n)) stealth_forward_ask(node, nonce, id);
  return Json{{"ok", true}};
}

}  // namespace korvel
