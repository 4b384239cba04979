/*
 * Keeps the id and key pairs by which the push-wake service can wake this device, one for the own
 * devices and one per contact, and sends the wake requests to other devices. An operation changes
 * the record under wake_mu, releases the lock, saves, and starts a registration when the service
 * has to learn of the change. That registration runs one pass at a time, works from a copy, and
 * looks at the live record again after each answer, because the record may change while it waits.
 * Where wake_mu and topo_mu are held together, wake_mu is taken first.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/default_server.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_record.h"
#include "core/link/state_writer.h"
#include "core/service/service_helpers.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

Error wake_bad(std::string_view what) { return Error(ErrorKind::kParse, fmt::format("link_wake.json: {}", what)); }

Result<std::string> text_of(const Json& v, std::string_view name) {
  if (!v.is_string()) return fail(wake_bad(fmt::format("«{}» не строка", name)));
  return v.get<std::string>();
}

// Exactly two strings, id first and key second. The size is tested before the elements are
// touched, because indexing a const array past its end is undefined.
Result<WakePairText> pair_of(const Json& v, std::string_view name) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string()) {
    return fail(wake_bad(fmt::format("«{}» не пара строк", name)));
  }
  return WakePairText{v[0].get<std::string>(), v[1].get<std::string>()};
}

// True when the service answered the request, whether it accepted it or refused it.
bool service_answered(const Result<Json>& r) { return r.has_value() || r.error().is(ErrorKind::kRefused); }

// Every request to the service goes through here. The stealth refusal has the kind kDenied and not
// kRefused, so service_answered is false for it and a withdrawal stays queued until a later pass.
asio::awaitable<Result<Json>> service_call(Link node, Json request) {
  // A device in stealth mode talks to nobody, the push-wake service included.
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  auto call = servers_request(node->server_conns, node->endpoint, std::move(request));
  auto r = co_await with_timeout(std::move(call), kWakeServiceLimit);
  if (!r) {
    // The timeout keeps its kind and only gets a shorter text; it does not count as an answer
    // either.
    if (r.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "нет ответа");
    co_return fail(std::move(r).error());
  }
  co_return std::move(*r);
}

// With a token this registers the pair; the register pass sends the same request with an empty
// token to withdraw one.
Json register_request(const std::string& id, const std::string& key, const std::string& token) {
  return Json{{"id", id}, {"key", key}, {"t", "wake_register"}, {"token", token}};
}

Json wake_request(const std::string& id, const std::string& key) {
  return Json{{"id", id}, {"key", key}, {"t", "wake"}};
}

// Only starts the task and does not wait for it. If a registration is already running, the new one
// returns at once.
void start_registration(const Link& node) { spawn(node->executor, wake_register_task(node), "wake register"); }

std::string short_text(std::string_view s) { return utf8_cut(s, 10) + "…"; }

}  // namespace

// ---- the record and its file -------------------------------------------------------------

std::string wake_reg_to_text(const WakeReg& reg) {
  OJson out = OJson::object();
  out["token"] = reg.token;
  out["id"] = reg.id;
  out["key"] = reg.key;
  out["registered"] = reg.registered;
  // Null stands for no replaced pair waiting to be withdrawn; the reader below leaves the field
  // unset for it.
  out["old"] = reg.old ? OJson::array({reg.old->first, reg.old->second}) : OJson(nullptr);
  out["tree"] = reg.tree;
  OJson contacts = OJson::object();
  for (const auto& [party, c] : reg.contacts) {
    OJson entry = OJson::object();
    entry["id"] = c.id;
    entry["key"] = c.key;
    entry["registered"] = c.registered;
    contacts[party] = std::move(entry);
  }
  out["contacts"] = std::move(contacts);
  OJson old = OJson::array();
  for (const auto& [id, key] : reg.contacts_old) old.push_back(OJson::array({id, key}));
  out["contacts_old"] = std::move(old);
  return json::dump_compact(out);
}

// Every key is optional and unknown keys are ignored, so a record with fewer or more fields still
// loads. A known key of the wrong type fails the whole record.
Result<WakeReg> wake_reg_from_text(std::string_view text) {
  Json v = TRY(json::parse(text));
  if (!v.is_object()) return fail(wake_bad("не объект"));
  WakeReg reg;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& m = it.value();
    if (k == "token") {
      reg.token = TRY(text_of(m, k));
    } else if (k == "id") {
      reg.id = TRY(text_of(m, k));
    } else if (k == "key") {
      reg.key = TRY(text_of(m, k));
    } else if (k == "registered") {
      if (!m.is_boolean()) return fail(wake_bad("«registered» не логическое"));
      reg.registered = m.get<bool>();
    } else if (k == "old") {
      if (!m.is_null()) reg.old = TRY(pair_of(m, k));
    } else if (k == "tree") {
      if (!m.is_array()) return fail(wake_bad("«tree» не массив"));
      for (const auto& e : m) reg.tree.push_back(TRY(text_of(e, "tree")));
    } else if (k == "contacts") {
      if (!m.is_object()) return fail(wake_bad("«contacts» не объект"));
      for (auto c = m.begin(); c != m.end(); ++c) {
        const Json& e = c.value();
        // Both keys are tested first, because at() throws on a missing one while this reader
        // reports errors through its result.
        if (!e.is_object() || !e.contains("id") || !e.contains("key")) return fail(wake_bad("пара контакта без id или key"));
        ContactWake w;
        w.id = TRY(text_of(e.at("id"), "id"));
        w.key = TRY(text_of(e.at("key"), "key"));
        if (e.contains("registered")) {
          if (!e.at("registered").is_boolean()) return fail(wake_bad("«registered» не логическое"));
          w.registered = e.at("registered").get<bool>();
        }
        reg.contacts.emplace(c.key(), std::move(w));
      }
    } else if (k == "contacts_old") {
      if (!m.is_array()) return fail(wake_bad("«contacts_old» не массив"));
      for (const auto& e : m) reg.contacts_old.push_back(TRY(pair_of(e, k)));
    }
  }
  return reg;
}

// Takes wake_mu itself while the text is built, so callers release that lock before they call. A
// failed write is logged and the record in memory stays in use.
void wake_save(LinkNode& node) {
  NotifyFeatureState& st = notify_state(node);
  Status s = state_file_save(st.data_dir / "link_wake.json", [&st] {
    std::lock_guard lock(st.wake_mu);
    return wake_reg_to_text(st.wake);
  });
  if (!s) node.env->log(fmt::format("wake: link_wake.json не записан: {:#}", s.error()));
}

// The id is 16 random bytes, 32 hex digits, and the key 32 bytes, 64 hex digits.
WakePairText new_id_and_key() {
  std::array<uint8_t, 16> id{};
  std::array<uint8_t, 32> key{};
  random_bytes(id);
  random_bytes(key);
  return {hex_encode(std::span<const uint8_t>(id)), hex_encode(std::span<const uint8_t>(key))};
}

// ---- operations on the record ------------------------------------------------------------------

void wake_set_token(const Link& node, std::string_view raw) {
  std::string_view token = trim_unicode_space(raw);
  // Only visible ASCII without spaces passes. An empty token passes too, since all_of is true for
  // an empty range; it means that the token was taken away.
  bool ok = token.size() <= kWakeTokenMax &&
            std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
  if (!ok) {
    node->env->log("wake: токен FCM отклонён (не тот формат)");
    return;
  }
  NotifyFeatureState& st = notify_state(*node);
  {
    std::lock_guard lock(st.wake_mu);
    WakeReg& r = st.wake;
    // The same token again is dropped only when nothing is left to do. If it is not registered
    // yet, the code goes on and so tries the registration again.
    if (token == r.token && (token.empty() || r.registered)) return;
    if (token.empty()) {
      // Only a pair the service has accepted needs a withdrawal there. One that was never
      // registered is simply forgotten.
      if (r.registered) r.old = WakePairText{r.id, r.key};
      r.id.clear();
      r.key.clear();
      for (auto& [party, c] : r.contacts) {
        if (c.registered) r.contacts_old.emplace_back(c.id, c.key);
      }
      r.contacts.clear();
    } else if (r.id.empty()) {
      // A pair is made only when there is none. A changed token keeps the existing id and key,
      // which are registered again with the new token.
      auto [id, key] = new_id_and_key();
      r.id = std::move(id);
      r.key = std::move(key);
    }
    // The contacts' pairs were registered with the old token, so each one must be sent again.
    // After a removed token the map is already empty here.
    for (auto& [party, c] : r.contacts) c.registered = false;
    r.token = std::string(token);
    r.registered = false;
  }
  // The save must come after the block above, because it locks wake_mu again.
  wake_save(*node);
  node->env->log(fmt::format("wake: токен FCM {}", token.empty() ? "убран" : "получен"));
  refresh_own_record(node);
  start_registration(node);
}

// Gives the pair out only once the service has accepted it. The first call for a contact creates
// the pair and returns nothing; later calls return nothing too, but start another registration,
// until the pair is registered.
std::optional<WakePairText> wake_pair_for(const Link& node, std::string_view party) {
  NotifyFeatureState& st = notify_state(*node);
  {
    std::lock_guard lock(st.wake_mu);
    if (party.empty() || st.wake.token.empty()) return std::nullopt;
    auto it = st.wake.contacts.find(std::string(party));
    if (it != st.wake.contacts.end() && it->second.registered) return WakePairText{it->second.id, it->second.key};
    if (it == st.wake.contacts.end()) {
      auto [id, key] = new_id_and_key();
      st.wake.contacts.emplace(std::string(party), ContactWake{std::move(id), std::move(key), false});
    }
  }
  wake_save(*node);
  start_registration(node);
  return std::nullopt;
}

void wake_revoke_contact(const Link& node, std::string_view party) {
  NotifyFeatureState& st = notify_state(*node);
  {
    std::lock_guard lock(st.wake_mu);
    auto it = st.wake.contacts.find(std::string(party));
    if (it == st.wake.contacts.end()) return;
    // The pair moves to the withdrawal list before the entry is erased. From there the register
    // pass sends it to the service with an empty token.
    if (it->second.registered) st.wake.contacts_old.emplace_back(it->second.id, it->second.key);
    st.wake.contacts.erase(it);
  }
  wake_save(*node);
  comm_log(*node, fmt::format("{}: пара пробуждения убрана — контакт больше не может будить этот телефон",
                                   short_text(party)));
  start_registration(node);
}

// The names are collected first and revoked after the lock is released, since wake_revoke_contact
// locks wake_mu and erases from the map being walked here.
void wake_prune_contacts(const Link& node, const std::vector<std::string>& keep) {
  std::vector<std::string> drop;
  {
    NotifyFeatureState& st = notify_state(*node);
    std::lock_guard lock(st.wake_mu);
    for (const auto& [party, c] : st.wake.contacts) {
      if (std::find(keep.begin(), keep.end(), party) == keep.end()) drop.push_back(party);
    }
  }
  for (const auto& party : drop) wake_revoke_contact(node, party);
}

// Empty while the feature is absent, the token is missing or the pair is not registered, so a
// caller does not get a pair the service has not accepted.
WakePair wake_own_pair(LinkNode& node) {
  NotifyFeatureState* st = node.feature_if<NotifyFeatureState>();
  if (!st) return {};
  std::lock_guard lock(st->wake_mu);
  if (!st->wake.registered || st->wake.token.empty()) return {};
  return WakePair{st->wake.id, st->wake.key};
}

// Locks topo_mu and may be called with wake_mu held, but not with topo_mu held.
std::vector<std::string> wake_tree_ids(LinkNode& node) {
  const std::string me = own_id(node);
  std::vector<std::string> out;
  std::lock_guard lock(node.topo_mu);
  for (const auto& [id, rec] : node.topo) {
    if (!rec.removed && rec.id != me) out.push_back(rec.id);
  }
  return out;
}

void wake_own_device(const Link& node, std::string_view device_id) {
  std::string id(device_id), wake_id, wake_key;
  {
    std::lock_guard lock(node->topo_mu);
    auto it = node->topo.find(id);
    // Nothing is sent to a device that is unknown, removed, in stealth mode or without a full
    // pair.
    if (it == node->topo.end() || it->second.removed || it->second.stealth || it->second.wake_id.empty() ||
        it->second.wake_key.empty()) {
      return;
    }
    wake_id = it->second.wake_id;
    wake_key = it->second.wake_key;
  }
  NotifyFeatureState& st = notify_state(*node);
  {
    const MonoTime now = node->clock->mono_now();
    std::lock_guard lock(st.own_wake_times_mu);
    auto it = st.own_wake_times.find(id);
    // A push inside the gap is skipped silently. If the clock reads earlier than the stored time,
    // the gap is ignored and the push goes out.
    if (it != st.own_wake_times.end() && now >= it->second &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kOwnWakeGap) {
      return;
    }
    // Noted before the push is sent, so a failed one uses up the gap as well.
    st.own_wake_times[id] = now;
  }
  spawn(node->executor, wake_own_push(node, std::move(wake_id), std::move(wake_key), id), "wake own push");
}

void wake_own_device_now(const Link& node, std::string_view device_id) {
  {
    NotifyFeatureState& st = notify_state(*node);
    std::lock_guard lock(st.own_wake_times_mu);
    // Forgetting the last time lifts the gap for this one call; the checks on the device's record
    // still apply. The lock must end with this block, because wake_own_device takes it again and
    // then stores a new time.
    st.own_wake_times.erase(std::string(device_id));
  }
  wake_own_device(node, device_id);
}

// ---- the device tree ----------------------------------------------------------------------------

int wake_tree_check(WakeReg& reg, const std::map<std::string, DevRec>& tree, std::string_view own) {
  // Returns 0 for no change, 1 when only the list of known devices grew, and 2 when the pair was
  // replaced. The caller holds the locks for both the record and the tree. An unregistered pair is
  // left alone.
  if (!reg.registered || reg.token.empty()) return 0;
  if (tree.empty() && reg.tree.empty()) return 0;
  bool rotate = tree.empty() && !reg.tree.empty();
  // A known device that is gone or marked removed forces a new pair, as it may still know the old
  // one. With a and b known, a tree where b is removed gives 2, while a tree of a, b and a new c
  // gives 1.
  for (const auto& id : reg.tree) {
    auto it = tree.find(id);
    if (it == tree.end() || it->second.removed) rotate = true;
  }
  if (rotate) {
    // The replaced pair is kept here so that the register pass can withdraw it after the new one
    // is accepted.
    reg.old = WakePairText{reg.id, reg.key};
    auto [id, key] = new_id_and_key();
    reg.id = std::move(id);
    reg.key = std::move(key);
    reg.registered = false;
    // The list is filled again from the current tree when the new pair is registered.
    reg.tree.clear();
    return 2;
  }
  bool grew = false;
  for (const auto& [id, rec] : tree) {
    if (rec.removed || rec.id == own) continue;
    if (std::find(reg.tree.begin(), reg.tree.end(), rec.id) == reg.tree.end()) {
      reg.tree.push_back(rec.id);
      grew = true;
    }
  }
  return grew ? 1 : 0;
}

void wake_after_topo_save(LinkNode& node) {
  NotifyFeatureState* st = node.feature_if<NotifyFeatureState>();
  if (!st) return;
  const std::string me = own_id(node);
  int result = 0;
  {
    // Record first, tree second: the register pass nests these locks in the same order through
    // wake_tree_ids, and the reverse order could deadlock with it.
    std::lock_guard record(st->wake_mu);
    std::lock_guard tree(node.topo_mu);
    result = wake_tree_check(st->wake, node.topo, me);
  }
  if (result == 0) return;
  wake_save(node);
  // A grown list needs only the save; the pair is still valid and the service has nothing to
  // learn.
  if (result != 2) return;
  node.env->log("wake: устройство убрано из дерева — ключ пробуждения сменён");
  // The shared pointer keeps the node alive for as long as the spawned task runs.
  Link link = node.shared_from_this();
  spawn(node.executor, [link]() -> asio::awaitable<void> {
    refresh_own_record(link);
    co_await wake_register_task(link);
  }, "wake rotate");
}

// ---- the service client ---------------------------------------------------------------------------

namespace {

// One pass over the record: the own pair, the contacts' pairs, the withdrawals.
asio::awaitable<void> wake_register_pass(Link node) {
  // Locks are held in short blocks and never across a co_await. The requests are built from
  // copies, and each answer is applied only after a fresh look at the record.
  NotifyFeatureState& st = notify_state(*node);
  WakeReg copy;
  {
    std::lock_guard lock(st.wake_mu);
    copy = st.wake;
  }
  if (!copy.token.empty() && !copy.id.empty() && !copy.registered) {
    auto r = co_await service_call(node, register_request(copy.id, copy.key, copy.token));
    if (r) {
      {
        std::lock_guard lock(st.wake_mu);
        // The token or the pair may have changed while the service was answering. Without this
        // test a pair that was never sent could be marked as registered.
        if (st.wake.id == copy.id && st.wake.token == copy.token) {
          st.wake.registered = true;
          st.wake.tree = wake_tree_ids(*node);
        }
      }
      wake_save(*node);
      node->env->log("wake: пробуждение зарегистрировано у службы");
      refresh_own_record(node);
    } else {
      node->env->log(fmt::format("wake: служба пробуждения: {:#}", r.error()));
    }
  }
  int accepted = 0;
  if (!copy.token.empty()) {
    for (const auto& [party, pair] : copy.contacts) {
      if (pair.registered) continue;
      auto r = co_await service_call(node, register_request(pair.id, pair.key, copy.token));
      if (!r) {
        node->env->log(
            fmt::format("wake: пара для контакта {} не зарегистрирована: {:#}", short_text(party), r.error()));
        // One failure ends the round for the contacts. Those left stay unregistered and are tried
        // in a later pass.
        break;
      }
      std::lock_guard lock(st.wake_mu);
      auto it = st.wake.contacts.find(party);
      // The contact may have been revoked meanwhile, or revoked and given a new pair; an answer
      // for the old id must not mark the new one.
      if (it != st.wake.contacts.end() && it->second.id == pair.id) {
        it->second.registered = true;
        ++accepted;
      }
    }
  }
  std::vector<WakePairText> withdrawn;
  {
    std::lock_guard lock(st.wake_mu);
    // Read from the live record and not from the copy above, so that contacts revoked during the
    // earlier requests are included.
    withdrawn = st.wake.contacts_old;
  }
  for (const auto& [id, key] : withdrawn) {
    auto r = co_await service_call(node, register_request(id, key, ""));
    // Only an answer of the service settles a withdrawal; a lost one is sent again later.
    if (!service_answered(r)) continue;
    std::lock_guard lock(st.wake_mu);
    // Removes by id instead of replacing the list, which keeps entries added while the request was
    // out.
    std::erase_if(st.wake.contacts_old, [&](const WakePairText& p) { return p.first == id; });
  }
  wake_save(*node);
  if (accepted > 0) {
    comm_log(*node, fmt::format("пробуждение: пары для контактов зарегистрированы — {}; сообщаю контактам", accepted));
    node->emit(ContactWakePairsRegistered{});
  }
  {
    std::lock_guard lock(st.wake_mu);
    // Copied anew because the own pair may have become registered at the start of this pass, and
    // the condition below depends on it.
    copy = st.wake;
  }
  // The old pair is withdrawn only when the new one works or no token is left, so a failed
  // registration does not also cost the old pair.
  if (copy.old && (copy.registered || copy.token.empty())) {
    auto r = co_await service_call(node, register_request(copy.old->first, copy.old->second, ""));
    if (service_answered(r)) {
      std::lock_guard lock(st.wake_mu);
      // Cleared only if it is still the pair just withdrawn. A change of pair during the request
      // may have put another one here, which needs its own withdrawal.
      if (st.wake.old == copy.old) st.wake.old.reset();
    }
    wake_save(*node);
  }
}

}  // namespace

asio::awaitable<void> wake_register_task(Link node) {
  NotifyFeatureState& st = notify_state(*node);
  // A start while a run goes returns and changes nothing: what that run did not read
  // waits for the next start.
  if (st.wake_register_running.exchange(true)) co_return;
  // Clears the flag on every way out, exceptions included; otherwise no later registration could
  // start. It is created only after the flag was won, so a start that returned early does not
  // clear the flag of the running task.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{st.wake_register_running};
  co_await wake_register_pass(node);
}

// Takes its strings by value, because it is spawned and goes on after the caller has returned.
asio::awaitable<void> wake_own_push(Link node, std::string wake_id, std::string wake_key, std::string device_id) {
  auto r = co_await service_call(node, wake_request(wake_id, wake_key));
  if (r) {
    node->env->log(fmt::format("wake: {} — пробуждение отправлено", short_id(device_id)));
  } else {
    node->env->log(fmt::format("wake: {} не разбужен: {:#}", short_id(device_id), r.error()));
  }
}

// True means that the service accepted the push, not that the device woke up. False covers both a
// failed request and a push held back by the gap.
asio::awaitable<bool> wake_push(Link node, std::string label, std::string device_id, std::string wake_id,
                                std::string wake_key) {
  NotifyFeatureState& st = notify_state(*node);
  {
    const MonoTime now = node->clock->mono_now();
    std::lock_guard lock(st.wake_push_times_mu);
    auto it = st.wake_push_times.find(device_id);
    if (it != st.wake_push_times.end()) {
      // A clock that reads earlier than the stored time counts as zero seconds passed, so the full
      // gap is waited. wake_own_device decides the other way and sends.
      bool back = now < it->second;
      const MonoDuration since = back ? MonoDuration::zero() : now - it->second;
      int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(since).count();
      if (back || elapsed < kPartyWakeGap.count()) {
        // The gap left, rounded down once: 10.5 s after the last push leaves 79 s.
        int64_t wait = std::chrono::duration_cast<std::chrono::seconds>(kPartyWakeGap - since).count();
        comm_log(*node, fmt::format("{}: push телефону {} уже отправлен {} с назад — следующий не раньше чем "
                                         "через {} с; ждём, когда он выйдет на связь",
                                         label, short_id(device_id), elapsed, wait));
        co_return false;
      }
    }
    // Set under the same lock as the test, so two calls at once cannot both pass it. It is not
    // taken back when the request fails, so the next attempt waits for the gap too.
    st.wake_push_times[device_id] = now;
  }
  auto r = co_await service_call(node, wake_request(wake_id, wake_key));
  if (r) {
    comm_log(*node, fmt::format("{}: устройство {} спит — отправлен push (без содержимого); ждём, когда оно "
                                     "выйдет на связь",
                                     label, short_id(device_id)));
    co_return true;
  }
  comm_log(*node, fmt::format("{}: push устройству {} не отправлен: {:#}", label, short_id(device_id), r.error()));
  co_return false;
}

}  // namespace korvel
