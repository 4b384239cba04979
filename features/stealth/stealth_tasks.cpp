// The command tasks that need the network (asking for the lift, answering an ask, lifting
// another own device) and the broadcaster of mode marks and location points.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "features/stealth/stealth_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Copies the flag out under sec_mu, so callers can act on it, and suspend, without holding the
// lock.
bool browser_locked(LinkNode& node) {
  std::lock_guard lock(node.sec_mu);
  return node.sec.locked;
}

// The answer's "wait_s" when it is a non-negative whole number, else 0.
uint64_t wait_of(const Json& answer) {
  // A missing field, a string or a fraction such as 1.5 stops here and reads as no wait, so a
  // malformed answer still gives the caller a usable number.
  if (!answer.is_object() || !answer.contains("wait_s") || !answer.at("wait_s").is_number_integer()) return 0;
  return json::member_as<uint64_t>(answer, "wait_s").value_or(0);
}

// Zero means there is no delay to name, so the text leaves out the countdown. A wait of 90 goes
// through format_wait and reads "2 мин".
std::string wrong_pin_text(uint64_t wait) {
  return wait == 0 ? std::string("Неверный PIN") : fmt::format("Неверный PIN. Следующая попытка — через {}", format_wait(wait));
}

void emit_asked(LinkNode& node, const std::string& to, const Status& outcome) {
  Json event{{"type", "stealth_asked"}, {"to", to}, {"ok", bool(outcome)}};
  if (!outcome) event["error"] = outcome.error().long_text();
  emit_ui_event(node, std::move(event));
}

// Handles two kinds of recipient: a family member gets "unlock_ask", an own device gets
// "stealth_unlock". Success means only that some answer came back, since its content is not looked
// at here. The string parameters are references, so the caller has to keep both strings alive
// until the await ends.
asio::awaitable<Status> ask_once(Link node, const std::string& to, const std::string& nonce) {
  LinkNode& n = *node;
  if (to.size() < 7 || !(to.starts_with("family:") || to.starts_with("device:"))) {
    co_return fail(ErrorKind::kInvalid, "кого просить — не указано");
  }
  // Both prefixes are 7 characters long, so "device:ab12" leaves "ab12". The size check above
  // keeps substr within the string.
  const std::string who = to.substr(7);
  if (to.starts_with("family:")) {
    std::optional<Json> member = find_member_by_key(stealth_member_addrs(n), who);
    if (!member) co_return fail(ErrorKind::kNotFound, "такого члена Семьи нет");
    Json request{{"t", "unlock_ask"}, {"nonce", nonce}};
    auto answer = co_await family_member_deliver(node, *member, std::nullopt, std::move(request));
    if (!answer) co_return fail(std::move(answer).error());
    co_return Status{};
  }
  // Being an own device is not enough: the id must be in the list of devices able to lift the
  // mode, otherwise the ask ends before any request is made.
  const std::vector<Json> lift = stealth_lift_devices(n);
  if (std::none_of(lift.begin(), lift.end(), [&](const Json& d) { return d.value("id", "") == who; })) {
    co_return fail(ErrorKind::kInvalid, "это устройство не может снять режим");
  }
  {
    // The braces end the lock before the request below suspends the coroutine. Holding out_mu
    // across that wait would block everyone else who uses st.out.
    StealthState& st = stealth_state(n);
    std::lock_guard lock(st.out_mu);
    if (std::find(st.out.online.begin(), st.out.online.end(), who) == st.out.online.end()) {
      co_return fail(ErrorKind::kClosed, "устройство не на связи или само в режиме невидимки");
    }
  }
  Json request{{"t", "stealth_unlock"}, {"nonce", nonce}};
  auto answer = co_await own_device_request_within(node, who, std::move(request), kRequestLimit);
  if (!answer) {
    // Only a timeout gets a text of its own; other errors go on to the caller unchanged.
    if (answer.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "устройство не ответило");
    co_return fail(std::move(answer).error());
  }
  co_return Status{};
}

// ---- the broadcaster ------------------------------------------------------------------------

// Delivers `message` to the members named by `keys`; returns the keys to try again.
asio::awaitable<std::vector<std::string>> deliver_to_members(Link node, const std::vector<Json>& family,
                                                             const std::vector<std::string>& keys, const Json& message,
                                                             std::string_view refused_log, std::string_view failed_log) {
  // Members are served one after another, and only failures worth repeating are collected. With
  // keys A, B and C, where A answers, B refuses and C times out, the result is just C.
  std::vector<std::string> kept;
  for (const std::string& key : keys) {
    std::optional<Json> member = find_member_by_key(family, key);
    // A key that no longer matches anyone in the family is dropped and not kept, otherwise it
    // would be retried for good.
    if (!member) continue;
    auto answer = co_await family_member_deliver(node, *member, std::nullopt, message);
    if (answer) continue;
    const std::string text = answer.error().long_text();
    // A refusal is the member's final word, so it is logged and not repeated. Any other error may
    // pass, and its key is kept.
    if (answer.error().is(ErrorKind::kRefused)) {
      node->env->log(fmt::format("{}{}", refused_log, text));
    } else {
      node->env->log(fmt::format("{}{}", failed_log, text));
      kept.push_back(key);
    }
  }
  co_return kept;
}

// Reduces the outcome to "did it answer": any reply counts as delivered, whatever it says. The id
// and message are taken by value, so the coroutine owns them while several of these run side by
// side.
asio::awaitable<bool> send_own_loc(Link node, std::string id, Json message) {
  auto answer = co_await own_device_request_within(node, std::move(id), std::move(message), kOwnLocLimit);
  co_return answer.has_value();
}

// Makes one round in three steps: the mode mark, the point for own devices, the point for the
// family. Each step copies its item under out_mu, sends with the lock released, then locks again
// and writes the remaining recipients back only if the stored item is still the one it sent.
asio::awaitable<void> broadcast_pass(Link node) {
  LinkNode& n = *node;
  StealthState& st = stealth_state(n);
  const std::vector<Json> family = stealth_family_list(n);

  std::optional<ModeMark> mark;
  {
    std::lock_guard lock(st.out_mu);
    mark = st.out.mark;
  }
  if (mark) {
    Json message{{"t", "stealth"}, {"on", mark->on}, {"since", mark->at}};
    std::vector<std::string> kept = co_await deliver_to_members(node, family, mark->keys, message,
                                                                "stealth: метка режима не принята: ",
                                                                "stealth: метка режима не доставлена: ");
    std::lock_guard lock(st.out_mu);
    // A different mark may have been stored during the sending. Its recipients have not been
    // served yet, so it must be neither cleared nor given the old mark's leftover keys.
    if (st.out.mark && st.out.mark->on == mark->on && st.out.mark->at == mark->at) {
      if (kept.empty()) {
        st.out.mark.reset();
      } else {
        st.out.mark->keys = std::move(kept);
      }
    }
  }
  // With the mode off, waiting points are thrown away unsent. The mark step stands above this
  // check because a mark with "on" false has to go out when the mode is already off.
  if (!n.stealth_is_on()) {
    std::lock_guard lock(st.out_mu);
    st.out.loc_family.reset();
    st.out.loc_own.reset();
    co_return;
  }

  std::optional<PendingItem> own;
  {
    std::lock_guard lock(st.out_mu);
    own = st.out.loc_own;
  }
  if (own) {
    // One slot per recipient, in the order of own->to, so index i below matches both lists. The
    // shared pointer lets a task write its result whatever happens to this vector.
    std::vector<std::shared_ptr<std::optional<bool>>> slots;
    TaskSet tasks;
    for (const std::string& id : own->to) {
      auto slot = std::make_shared<std::optional<bool>>();
      slots.push_back(slot);
      // The lambda captures nothing and takes everything as parameters, which are copied into the
      // coroutine frame. Captures would live in the temporary lambda object, gone at the end of
      // this statement while the task still runs.
      tasks.spawn(n.executor, [](Link node, std::string id, Json message, decltype(slot) slot) -> asio::awaitable<void> {
        *slot = co_await send_own_loc(std::move(node), std::move(id), std::move(message));
      }(node, id, own->message, slot), "stealth own location");
    }
    co_await tasks.join();
    std::vector<std::string> kept;
    for (size_t i = 0; i < own->to.size(); ++i) {
      // Skips a device that answered (true) and also one whose task left no result (an empty
      // slot). Only an explicit false goes on to the retry check.
      if (!*slots[i] || **slots[i]) continue;
      // A stationary device is worth another try; a phone that was away is not.
      if (device_is_stationary(n, own->to[i])) kept.push_back(own->to[i]);
    }
    std::lock_guard lock(st.out_mu);
    // The point's "ts" serves as its identity here. If stealth_share_location stored a newer point
    // during the join, the values differ and the new point keeps its full list of recipients.
    if (st.out.loc_own && st.out.loc_own->message.value("ts", Json()) == own->message.value("ts", Json())) {
      if (kept.empty()) {
        st.out.loc_own.reset();
      } else {
        st.out.loc_own->to = std::move(kept);
      }
    }
  }

  std::optional<PendingItem> fam;
  {
    // Copied only now, not at the start of the pass, so a point stored while own devices were
    // being waited for is the one the family gets.
    std::lock_guard lock(st.out_mu);
    fam = st.out.loc_family;
  }
  if (fam) {
    std::vector<std::string> kept = co_await deliver_to_members(node, family, fam->to, fam->message,
                                                                "stealth: местоположение не принято: ",
                                                                "stealth: местоположение не доставлено: ");
    std::lock_guard lock(st.out_mu);
    // Family points carry a random "id", which is compared here in place of the time stamp to tell
    // whether the stored point is still the one just sent.
    if (st.out.loc_family && st.out.loc_family->message.value("id", Json()) == fam->message.value("id", Json())) {
      if (kept.empty()) {
        st.out.loc_family.reset();
      } else {
        st.out.loc_family->to = std::move(kept);
      }
    }
  }
}

// Repeats passes until no new point has arrived during the last one. Recipients left over from a
// failed delivery do not cause another pass by themselves; they stay stored until
// stealth_broadcast_spawn starts the task again.
asio::awaitable<void> broadcast_task(Link node) {
  LinkNode& n = *node;
  StealthState& st = stealth_state(n);
  for (;;) {
    const MonoTime started = n.clock->mono_now();
    co_await broadcast_pass(node);
    std::lock_guard lock(st.out_mu);
    // loc_at later than the start means a point was stored during the pass. This check and the
    // clearing of the flag share one hold of out_mu: a caller that found broadcasting set had
    // already stored its point, so the check sees it. Clearing the flag in a separate lock would
    // leave a gap where such a point waits unsent.
    if ((st.out.loc_family || st.out.loc_own) && st.out.loc_at && *st.out.loc_at > started) continue;
    st.out.broadcasting = false;
    co_return;
  }
}

}  // namespace

// Rounds up, so the shown time is not shorter than the real one: 61 gives "2 мин", 3599 gives "60
// мин", 3600 gives "1 ч" and 3601 gives "2 ч".
std::string format_wait(uint64_t seconds) {
  if (seconds >= 3600) return fmt::format("{} ч", (seconds + 3599) / 3600);
  if (seconds >= 60) return fmt::format("{} мин", (seconds + 59) / 60);
  return fmt::format("{} с", seconds);
}

// ---- asking for the lift ------------------------------------------------------------------------

asio::awaitable<void> stealth_ask_family(Link node, std::string to) {
  LinkNode& n = *node;
  Status outcome;
  if (!n.stealth_is_on()) {
    outcome = fail(ErrorKind::kInvalid, "режим невидимки уже снят");
  } else {
    bool in_window = false;
    {
      StealthState& st = stealth_state(n);
      std::lock_guard lock(st.out_mu);
      // Without exit_from the window stays closed and the user is told to enter the PIN first.
      if (st.out.exit_from) {
        auto age = since(n, *st.out.exit_from);
        in_window = !age || *age < kExitWindow;
      }
    }
    if (!in_window || !vault_is_open(*n.vault)) {
      outcome = fail(ErrorKind::kDenied, "сначала введите PIN");
    } else {
      // The nonce is what ties a later answer to this ask: it travels in the request and is stored
      // with the recipient below.
      const std::string nonce = random_hex(n, 16);
      outcome = co_await ask_once(node, to, nonce);
      if (outcome) {
        {
          StealthState& st = stealth_state(n);
          std::lock_guard lock(st.out_mu);
          // Stored only after ask_once succeeds, and it replaces the former record, so just the
          // latest delivered ask is remembered.
          st.out.asked = AskedRecord{nonce, to};
        }
        node->env->journal("security", "Режим невидимки: отправлена просьба снять режим", "");
      }
    }
  }
  emit_asked(n, to, outcome);
}

// ---- answering an ask -------------------------------------------------------------------------------

asio::awaitable<void> stealth_answer_ask(Link node, std::string nonce, bool allow, std::optional<std::string> pin) {
  LinkNode& n = *node;
  StealthState& st = stealth_state(n);
  // A copy, not a reference: the map entry may be erased by other code while this coroutine waits
  // for the network.
  std::optional<AnswerRoute> route;
  {
    std::lock_guard lock(st.out_mu);
    if (auto it = st.out.answer_routes.find(nonce); it != st.out.answer_routes.end()) route = it->second;
  }
  // Reports a failure that leaves the ask open. Fields of extra are laid over the basic event,
  // which is how a wrong PIN adds "wrong" and "wait_s".
  auto result = [&](std::string_view error, Json extra) {
    Json event{{"type", "stealth_ask_result"}, {"nonce", nonce}, {"ok", false}, {"error", std::string(error)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) event[it.key()] = it.value();
    emit_ui_event(n, std::move(event));
  };
  // The done event goes out although nothing was sent, so the window can drop an ask that no
  // longer exists here.
  if (!route) {
    emit_ui_event(n, Json{{"type", "stealth_ask_done"}, {"nonce", nonce}});
    emit_error(n, "Просьбы уже нет");
    co_return;
  }
  // The lock blocks only permission. A refusal may still be sent from a locked device.
  if (allow && browser_locked(n)) {
    result("Это устройство заблокировано — снять режим невидимки с него нельзя", Json::object());
    co_return;
  }
  Result<Json> outcome = Json();
  // A null member marks a route to an own device; otherwise the answer goes to that family member
  // at the stored address.
  if (route->member.is_null()) {
    const std::string trimmed(trim_unicode_space(pin.value_or("")));
    if (allow && trimmed.empty()) {
      result("Введите PIN устройства", Json::object());
      co_return;
    }
    Json request{{"t", "stealth_unlock_answer"}, {"nonce", nonce}, {"allow", allow}};
    if (allow) request["pin"] = trimmed;
    // The stealthed device's PIN goes only to a paired own device not marked removed.
    if (!live_own_device(n, route->device)) {
      outcome = fail(ErrorKind::kDenied, "{}", kRemovedDeviceText);
    } else {
      outcome = co_await own_device_request_within(node, route->device, std::move(request), kRequestLimit);
    }
    // An undelivered permission returns before the erase, so it can be tried again. An undelivered
    // refusal goes on: the ask is erased and the failure is shown as an error.
    if (allow && !outcome) {
      result(fmt::format("Ответ не доставлен ({})", outcome.error().long_text()), Json::object());
      co_return;
    }
    // Comparing the optional with true treats a missing or non-boolean "ok" like false, so only an
    // explicit true counts as an accepted PIN.
    if (allow && json::member_as<bool>(*outcome, "ok") != true) {
      const uint64_t wait = wait_of(*outcome);
      node->env->journal("security", fmt::format("{}: режим невидимки — неверный PIN", route->name), "");
      result(wrong_pin_text(wait), Json{{"wrong", true}, {"wait_s", wait}});
      co_return;
    }
  } else {
    Json request{{"t", "unlock_answer"}, {"nonce", nonce}, {"allow", allow}};
    outcome = co_await family_member_deliver(node, route->member, route->address, std::move(request));
  }
  {
    // From here the ask is closed on this device, and a second answer with the same nonce ends at
    // the missing route above. For a family member this also holds when the delivery failed.
    std::lock_guard lock(st.out_mu);
    st.out.answer_routes.erase(nonce);
    st.out.asks.erase(nonce);
  }
  emit_ui_event(n, Json{{"type", "stealth_ask_done"}, {"nonce", nonce}});
  if (!outcome) {
    emit_error(n, fmt::format("{}: ответ не доставлен ({})", route->name, outcome.error().long_text()));
    co_return;
  }
  node->env->journal("security",
                     fmt::format("{}: режим невидимки — {}", route->name, allow ? "разрешено снять" : "отказано"), "");
  emit_toast(n, allow ? fmt::format("{}: режим невидимки снят", route->name) : fmt::format("{}: отказано", route->name));
}

// ---- lifting another own device ----------------------------------------------------------------------

asio::awaitable<void> stealth_lift_remote(Link node, std::string id, std::string pin_text) {
  LinkNode& n = *node;
  const std::string pin(trim_unicode_space(pin_text));
  auto failure = [&](std::string text) {
    emit_ui_event(n, Json{{"type", "stealth_lift"}, {"id", id}, {"ok", false}, {"error", std::move(text)}});
  };
  if (n.stealth_is_on()) co_return failure(std::string(kNoLinksText));
  if (browser_locked(n)) co_return failure("Это устройство заблокировано — снять режим невидимки с него нельзя");
  bool stealthed = false;
  {
    // An unknown id, a removed device and one not in the mode all end as false. The lock covers
    // just this lookup.
    std::lock_guard lock(n.topo_mu);
    auto it = n.topo.find(id);
    stealthed = it != n.topo.end() && it->second.stealth && !it->second.removed;
  }
  // The PIN goes only to a paired own device.
  if (!stealthed || !is_own_device(n, id)) co_return failure("Устройство не в режиме невидимки");
  // Accepts 4 to 12 ASCII digits. Trimming removed only the outer spaces, so "12 34" still fails
  // here and is not sent.
  if (pin.size() < 4 || pin.size() > 12 || !std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    co_return failure("Введите PIN устройства");
  }
  Json request{{"t", "stealth_lift"}, {"pin", pin}};
  auto answer = co_await own_device_request_within(node, id, std::move(request), kRequestLimit);
  const std::string name = device_name_of(n, id);
  if (!answer) {
    co_return failure(fmt::format("Устройство не на связи — режим снимется, только когда на нём открыт Korvel ({})",
                                  answer.error().long_text()));
  }
  if (json::member_as<bool>(*answer, "ok") == true) {
    node->env->journal("security", fmt::format("{}: режим невидимки снят с этого устройства", name), "");
    emit_toast(n, fmt::format("{}: режим невидимки снят", name));
    emit_ui_event(n, Json{{"type", "stealth_lift"}, {"id", id}, {"ok", true}});
    // It answered, so it is on line: the device check runs now and the card shows that,
    // rather than «не в сети» until the next round.
    n.connector_wake.notify_one();
    co_return;
  }
  // Reached for an answer without an explicit "ok": true; it is treated as a wrong PIN, with the
  // wait taken from the answer if there is one.
  const uint64_t wait = wait_of(*answer);
  node->env->journal("security", fmt::format("{}: режим невидимки — неверный PIN", name), "");
  emit_ui_event(n, Json{{"type", "stealth_lift"},
                        {"id", id},
                        {"ok", false},
                        {"wrong", true},
                        {"wait_s", wait},
                        {"error", wrong_pin_text(wait)}});
}

// ---- location points ---------------------------------------------------------------------------------

Status stealth_share_location(const Link& node, double lat, double lon, std::optional<uint64_t> acc) {
  LinkNode& n = *node;
  std::optional<Stealth> rec;
  {
    std::lock_guard lock(n.sec_mu);
    rec = n.sec.stealth;
  }
  if (!rec) return {};
  const std::vector<std::string> own = stealth_loc_devices(n);
  if (!rec->share_loc && own.empty()) return {};
  // The comparisons are negated so that NaN is rejected too: fabs(NaN) <= 90 is false. Exactly 90
  // and 180 pass, while the pair 0, 0 is refused as no real position.
  if (!(std::fabs(lat) <= 90) || !(std::fabs(lon) <= 180) || (lat == 0 && lon == 0)) {
    return fail(ErrorKind::kInvalid, "координаты");
  }
  // Read before the lock: the family list may open sealed bytes.
  const std::vector<std::string> keys = rec->share_loc ? collect_member_keys(stealth_family_list(n)) : std::vector<std::string>{};
  StealthState& st = stealth_state(n);
  {
    std::lock_guard lock(st.out_mu);
    // The interval applies only when nothing is waiting. If either item is still undelivered, the
    // new point replaces it at once, since an old position is worth less than a fresh one.
    if (st.out.loc_at && !st.out.loc_family && !st.out.loc_own) {
      auto age = since(n, *st.out.loc_at);
      if (age && *age < kLocationEvery) return {};
    }
    const uint64_t ts = link_now_ms(n);
    // Caps the accuracy: 250000 becomes 100000, and an absent value stays absent.
    if (acc) acc = std::min<uint64_t>(*acc, 100000);
    const double la = round6(lat), lo = round6(lon);
    if (rec->share_loc) {
      Json message{{"t", "loc"}, {"id", random_hex(n, 8)},
                   {"ts", ts},   {"lat", la},
                   {"lon", lo},  {"acc", acc ? Json(*acc) : Json(nullptr)}};
      // Replaces the previous point together with its leftover recipients, so everyone in keys is
      // served again, including those who already got the old one.
      st.out.loc_family = PendingItem{std::move(message), keys};
    }
    if (!own.empty()) {
      // Unlike the family message, this one leaves "acc" out when it is unknown instead of sending
      // null.
      Json message{{"t", "stealth_loc"}, {"ts", ts}, {"lat", la}, {"lon", lo}};
      if (acc) message["acc"] = *acc;
      st.out.loc_own = PendingItem{std::move(message), own};
    }
    // Set in the same lock as the items, because broadcast_task compares it with the start of its
    // pass to notice a point that came in midway.
    st.out.loc_at = n.clock->mono_now();
    st.out.broadcast_at.reset();
  }
  // Called after the block above has ended, since it takes out_mu itself.
  stealth_broadcast_spawn(node);
  return {};
}

// Keeps at most one broadcaster running. When one is already at work the call returns, and that
// task's own check picks up a newly stored point.
void stealth_broadcast_spawn(const Link& node) {
  LinkNode& n = *node;
  {
    StealthState& st = stealth_state(n);
    std::lock_guard lock(st.out_mu);
    if (st.out.broadcasting || (!st.out.mark && !st.out.loc_family && !st.out.loc_own)) return;
    // Raised under the lock and before the spawn, so two callers at the same moment cannot both
    // start a task. broadcast_task lowers it when it ends.
    st.out.broadcasting = true;
    st.out.broadcast_at = n.clock->mono_now();
  }
  spawn(n.executor, broadcast_task(node), "stealth broadcast");
}

}  // namespace korvel
