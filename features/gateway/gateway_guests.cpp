// The four guest requests on the serving side: "activate", "status", "leave" and the
// admission of "tcp".
#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/ui_events.h"
#include "features/gateway/gateway_internal.h"

namespace korvel::gw {
namespace {

using Json = nlohmann::json;

constexpr size_t kGuestNameMax = 64;

// The plural that completes the refusal in guest_activate. The fallback matches the one there,
// where an unknown kind is already turned into "computer".
std::string_view kind_word(std::string_view kind) {
  if (kind == "phone") return "телефоны";
  if (kind == "tablet") return "планшеты";
  return "компьютеры";
}

// The first pass whose key is `code`; every key is compared in constant time.
Pass* pass_by_key(Owner& owner, const std::string& code) {
  Pass* found = nullptr;
  for (Pass& p : owner.passes) {
    // The order of the operands matters: the comparison comes first so that it still runs after a
    // match. With !found in front, later keys would be skipped and the time taken would depend on
    // which pass matched.
    if (equal_ct(p.key, code) && !found) found = &p;
  }
  return found;
}

// The first pass that lists `guest`, and the guest's record in it.
std::pair<Pass*, GuestDev*> pass_of_guest(Owner& owner, const std::string& guest) {
  // The pointers lead into the owner's vectors, so they hold only under owner_mu and until a pass
  // or guest is added or removed. Both are set or both are null, which is why callers test just
  // the pass.
  for (Pass& p : owner.passes) {
    for (GuestDev& g : p.guests) {
      if (g.id == guest) return {&p, &g};
    }
  }
  return {nullptr, nullptr};
}

// A waiting device gets "pending" and no "ok" key, so the guest side must not read a missing "ok"
// as a refusal.
Json admitted(bool pending, Json view) {
  return pending ? Json{{"pending", true}, {"pass", std::move(view)}} : Json{{"ok", true}, {"pass", std::move(view)}};
}

}  // namespace

// The refusals run from the gateway to the pass to the device. Only a device new to the pass gets
// as far as the save, the journal line, the toast and the state event.
Result<Json> guest_activate(LinkNode& node, const std::string& guest, const Json& req) {
  if (auto why = unavailable_reason(node)) return fail(ErrorKind::kDenied, "{}", *why);
  if (is_own_device(node, guest)) {
    return fail(ErrorKind::kDenied, "это ваше устройство — выбирайте маршрут через него в «Маршруте»");
  }
  // Keys are compared exactly and gateway codes carry them in small letters, so the received one
  // is lowered first.
  const std::string code = ascii_lower(json::text_or_empty(req, "key"));
  const Json device = req.is_object() && req.contains("device") ? req["device"] : Json();
  const std::string sent_kind = json::text_or_empty(device, "kind");
  // Any other word counts as a computer: "tv" becomes "computer" and is admitted only if the pass
  // lists "computer".
  const std::string kind = sent_kind == "phone" || sent_kind == "tablet" ? sent_kind : "computer";
  const std::string name = clean_peer_text(trim_unicode_space(json::text_or_empty(device, "name")), kGuestNameMax);
  const uint64_t now = link_now_ms(node);
  const std::string host_name = device_name(node);

  GatewaySection& s = section(node);
  GuestDev added;
  std::string pass_name;
  Json view;
  {
    std::lock_guard lock(s.owner_mu);
    // An empty code never reaches the lookup, so it cannot match a record whose key is empty.
    Pass* p = code.empty() ? nullptr : pass_by_key(s.owner, code);
    if (!p) return fail(ErrorKind::kDenied, "пропуск отозван или код неверный");
    // The end is exclusive: with valid.to at 1000, a request at 999 goes on and one at 1000 is
    // refused.
    if (p->valid.to && *p->valid.to <= now) return fail(ErrorKind::kDenied, "срок пропуска истёк");
    // A device already on the pass is answered before the kind and seat checks, so activating
    // again works on a full pass and takes no second seat.
    for (GuestDev& g : p->guests) {
      if (g.id != guest) continue;
      g.last_seen = now;
      return admitted(g.state == "pending", pass_public(*p, host_name));
    }
    const auto& kinds = p->devices.kinds;
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
      return fail(ErrorKind::kDenied, "по этому пропуску нельзя подключать {}", kind_word(kind));
    }
    // With max 2 and two guests listed, a third device is refused. Pending guests hold seats too.
    if (p->guests.size() >= p->devices.max) return fail(ErrorKind::kDenied, "по этому пропуску больше нет мест для устройств");
    // The initialiser is positional and follows GuestDev: state, then added and last_seen both set
    // to now, then zero counters. The copy in added outlives the lock for the texts below.
    added = GuestDev{guest, kind, name, p->devices.confirm ? "pending" : "ok", now, now, 0, 0};
    p->guests.push_back(added);
    view = pass_public(*p, host_name);
    pass_name = p->name;
  }
  // Runs after the block because neither file writes nor events may happen under owner_mu; what
  // they need was copied out inside it.
  save_owner(node);
  const std::string shown = guest_display_name(added);
  if (added.state == "pending") {
    node.env->journal("network", fmt::format("Шлюз: «{}» ждёт подтверждения (пропуск «{}»)", shown, pass_name), "");
    emit_toast(node, fmt::format("Шлюз: новое устройство «{}» ждёт подтверждения — Устройства → Шлюзы", shown));
  } else {
    node.env->journal("network", fmt::format("Шлюз: подключено «{}» (пропуск «{}»)", shown, pass_name), "");
    emit_toast(node, fmt::format("Шлюз: «{}» подключил «{}»", pass_name, shown));
  }
  state_emit(node);
  return admitted(added.state == "pending", std::move(view));
}

Json guest_status(LinkNode& node, const std::string& guest) {
  const uint64_t now = link_now_ms(node);
  const std::string host_name = device_name(node);
  // Worked out before the lock, so that these node checks do not run under owner_mu.
  const bool working_device = can_be_gateway(node) && !battery_pause(node);
  GatewaySection& s = section(node);
  std::lock_guard lock(s.owner_mu);
  auto [p, g] = pass_of_guest(s.owner, guest);
  if (!p) return Json{{"error", "revoked"}};
  // Rolled first so that the reason and the used counters in the answer belong to the current
  // period, not to one that has ended.
  period_roll(*p, now);
  g->last_seen = now;
  std::optional<std::string> reason;
  // Waiting for the owner outranks the pass's own state: a pending guest sees this reason even
  // when the pass is also paused or expired.
  if (g->state == "pending") {
    reason = "ждёт подтверждения владельца";
  } else {
    reason = pass_state_text(*p, working_device && s.owner.enabled, now);
  }
  return Json{{"pass", pass_public(*p, host_name)},
              {"used", Json{{"down", p->used_down}, {"up", p->used_up}}},
              {"period_ends", period_ends(p->traffic.period, now)},
              {"allowed_now", !reason},
              {"reason", reason.value_or("")},
              {"state", g->state}};
}

Json guest_leave(LinkNode& node, const std::string& guest) {
  GatewaySection& s = section(node);
  std::optional<std::pair<std::string, std::string>> last;  // device shown, pass name
  {
    std::lock_guard lock(s.owner_mu);
    // Goes through all passes, since one device may be listed on several. The journal line names
    // the last one it was removed from.
    for (Pass& p : s.owner.passes) {
      auto it = std::find_if(p.guests.begin(), p.guests.end(), [&](const GuestDev& g) { return g.id == guest; });
      if (it == p.guests.end()) continue;
      // Both names are copied before the erase, which invalidates the iterator.
      last.emplace(guest_display_name(*it), p.name);
      p.guests.erase(it);
    }
  }
  if (last) {
    save_owner(node);
    node.env->journal("network", fmt::format("Шлюз: «{}» отключился сам (пропуск «{}»)", last->first, last->second), "");
    state_emit(node);
  }
  {
    // Done even when no pass listed the guest, so a repeated "leave" gets the same "ok" answer.
    // conns_mu is taken only after owner_mu is released.
    std::lock_guard lock(s.conns_mu);
    s.guest_conns.erase(guest);
  }
  return Json{{"ok", true}};
}

Result<std::string> tunnel_admit(LinkNode& node, const std::string& guest) {
  if (auto why = unavailable_reason(node)) return fail(ErrorKind::kDenied, "{}", *why);
  const uint64_t now = link_now_ms(node);
  GatewaySection& s = section(node);
  std::lock_guard lock(s.owner_mu);
  auto [p, g] = pass_of_guest(s.owner, guest);
  if (!p) return fail(ErrorKind::kDenied, "пропуск отозван");
  // Must come before pass_state_text, so that the pass is judged on the current period's counters.
  period_roll(*p, now);
  if (g->state == "pending") return fail(ErrorKind::kDenied, "устройство ждёт подтверждения владельца шлюза");
  // Passing only the enabled flag is enough here, because unavailable_reason has already refused
  // above if the gateway cannot serve.
  if (auto why = pass_state_text(*p, s.owner.enabled, now)) return fail(ErrorKind::kDenied, "{}", *why);
  return p->id;
}

}  // namespace korvel::gw
