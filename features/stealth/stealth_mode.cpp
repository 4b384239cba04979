// Switching the mode on and off, the PIN entry, the state events and the periodic step.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/link_state.h"
#include "core/link/lock_state.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/own_record.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "features/cloud/cloud.h"
#include "features/family/family.h"
#include "features/proxy/proxy.h"
#include "features/security/security.h"
#include "features/stealth/stealth_internal.h"

namespace korvel {
namespace {

// The feature is looked up at call time, and nothing happens when none is published, so the two
// switches can call this without a check of their own.
void emit_proxy_state(LinkNode& node) {
  if (auto* proxy = node.published<ProxyApi>()) proxy->emit_state(node);
}

// Needed twice: when the mode goes on, and when the exit window runs out after a right PIN had
// opened the Cloud.
void close_cloud(LinkNode& node) {
  if (auto* cloud = node.published<CloudApi>()) cloud->close(node);
}
// Both switches call this after the stealth record has been changed and saved, not before.
void sync_cloud_key(LinkNode& node) {
  if (auto* cloud = node.published<CloudApi>()) cloud->keywrap_sync(node);
}

using Json = nlohmann::json;

// Returns a copy taken under sec_mu, so the caller reads one consistent record without holding the
// lock. An empty result is what the state event reports as off.
std::optional<Stealth> record_of(LinkNode& node) {
  std::lock_guard lock(node.sec_mu);
  return node.sec.stealth;
}

// Produces the text kept in the record's fam field: the list as JSON, sealed by the device store,
// then base64. stealth_family_list undoes these steps while the vault is closed. An empty list
// gives an empty string, which the reader takes as no Family. A missing device store or a failed
// seal is an error, and stealth_enable then stops before it has written a record.
Result<std::string> seal_family(LinkNode& node, const std::vector<Json>& family) {
  if (family.empty()) return std::string();
  auto store = node.vault->device_store();
  if (!store) return fail(ErrorKind::kNotFound, "нет ключа устройства");
  // With the replace handler, invalid UTF-8 in a name is substituted; the default handler would
  // throw and abort the switch.
  const std::string text = Json(family).dump(-1, ' ', false, Json::error_handler_t::replace);
  auto sealed = store->protect(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!sealed) return fail(std::move(sealed).error());
  return base64_encode(std::span<const uint8_t>(sealed->data(), sealed->size()));
}

}  // namespace

// ---- state of the feature --------------------------------------------------------------------

StealthState& stealth_state(LinkNode& node) { return node.feature<StealthState>(); }

// Replaces the whole transient state, so the exit window, asks, answer routes, probe results and
// last points of the previous period go together. The new mark has to come in through this call,
// because one set earlier would be wiped. Setting mark_armed keeps the next watchdog step from
// building the mark again.
void stealth_out_reset(LinkNode& node, std::optional<ModeMark> mark) {
  StealthState& st = stealth_state(node);
  std::lock_guard lock(st.out_mu);
  st.out = StealthOut{};
  st.out.mark = std::move(mark);
  st.out.mark_armed = true;
}

// Age of a monotonic time point, or nothing when that point lies ahead of the clock. Callers
// decide what an unknown age means: asks are kept, while the probe and broadcast timers wait.
std::optional<std::chrono::steady_clock::duration> since(LinkNode& node, MonoTime from) {
  const MonoTime now = node.clock->mono_now();
  if (now < from) return std::nullopt;
  return now - from;
}

bool stealth_is_on(LinkNode& node) { return node.stealth_is_on(); }

// ---- the family lists ----------------------------------------------------------------------------

std::vector<Json> stealth_member_addrs(LinkNode& node) {
  const FamilyApi* family = node.published<FamilyApi>();
  return family ? family->member_addrs(node) : std::vector<Json>{};
}

// Keeps the members whose state is exactly "active". An empty result can also mean that no family
// feature is published.
std::vector<Json> active_members(LinkNode& node) {
  const FamilyApi* family = node.published<FamilyApi>();
  std::vector<Json> out;
  if (!family) return out;
  for (Json& m : family->members_load(node)) {
    if (m.is_object() && m.contains("state") && m.at("state") == "active") out.push_back(std::move(m));
  }
  return out;
}

// With the vault open the list comes from the family feature; otherwise from the sealed copy made
// when the mode went on, so later changes to the Family are not in it. Any failing step (no copy,
// bad base64, no device store, failed unsealing, not an array) gives an empty list, which callers
// cannot tell from having no Family.
std::vector<Json> stealth_family_list(LinkNode& node) {
  if (vault_is_open(*node.vault)) return stealth_member_addrs(node);
  std::string fam;
  {
    // Just the text is copied under the lock; decoding and unsealing run after it is released.
    std::lock_guard lock(node.sec_mu);
    if (node.sec.stealth) fam = node.sec.stealth->fam;
  }
  if (fam.empty()) return {};
  auto sealed = base64_decode(fam);
  auto store = node.vault->device_store();
  if (!sealed || !store) return {};
  auto opened = store->unprotect(ByteView(sealed->data(), sealed->size()));
  if (!opened) return {};
  auto list = json::parse(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  if (!list || !list->is_array()) return {};
  return list->get<std::vector<Json>>();
}

// Entries without a readable key are skipped, so the result may be shorter than the list. Code
// that needs someone to address tests the keys, not the list.
std::vector<std::string> collect_member_keys(const std::vector<Json>& list) {
  std::vector<std::string> keys;
  for (const Json& m : list) {
    if (auto key = json::member_as<std::string>(m, "key")) keys.push_back(*key);
  }
  return keys;
}

// Compares an optional with the wanted text: an entry without a readable key yields an empty
// optional, which equals no string, not even an empty one. The first match wins and is returned as
// a copy.
std::optional<Json> find_member_by_key(const std::vector<Json>& list, std::string_view key) {
  for (const Json& m : list) {
    if (json::member_as<std::string>(m, "key") == key) return m;
  }
  return std::nullopt;
}

// The trim removes the joining space when one part is missing: "Anna" without a surname becomes
// "Anna " and then "Anna". With both parts missing the result is empty.
std::string member_display_name(const Json& profile) {
  const std::string name = json::member_as<std::string>(profile, "name").value_or("");
  const std::string surname = json::member_as<std::string>(profile, "surname").value_or("");
  return std::string(trim_unicode_space(name + " " + surname));
}

// ---- own devices -----------------------------------------------------------------------------------

std::vector<std::string> stealth_loc_devices(LinkNode& node) {
  const std::string me = own_id(node);
  std::vector<std::string> out;
  for (const DevRec& rec : topo_snapshot(node)) {
    // Headless devices stay in this list, unlike in stealth_lift_devices below. A device that is
    // itself in the mode is left out of both.
    if (rec.id == me || rec.removed || rec.stealth || !is_own_device(node, rec.id)) continue;
    out.push_back(rec.id);
  }
  return out;
}

// Lists the own devices that could confirm lifting the mode, so headless ones are dropped: there
// is no screen to answer on.
std::vector<Json> stealth_lift_devices(LinkNode& node) {
  const std::string me = own_id(node);
  std::vector<DevRec> picked;
  for (DevRec& rec : topo_snapshot(node)) {
    if (rec.id == me || rec.removed || rec.headless || rec.stealth || !is_own_device(node, rec.id)) continue;
    picked.push_back(std::move(rec));
  }
  // One stationary device is enough to push out all the others. One stationary and two portable
  // devices give a list of one; the two portable ones alone give a list of two.
  if (std::any_of(picked.begin(), picked.end(), [](const DevRec& r) { return kind_is_stationary(r.kind); })) {
    std::erase_if(picked, [](const DevRec& r) { return !kind_is_stationary(r.kind); });
  }
  std::vector<Json> out;
  for (const DevRec& r : picked) out.push_back(Json{{"id", r.id}, {"kind", r.kind}, {"name", device_name_of(node, r.id)}});
  return out;
}

bool live_own_device(LinkNode& node, std::string_view id) { return is_live_own_device(node, id); }

// Two digits per byte, so 16 bytes make the 32 characters that nonce_valid asks for.
std::string random_hex(LinkNode& node, size_t bytes) { return hex_encode(node.env->random()->bytes(bytes)); }

// Nonces arrive from other devices and become map keys, so the shape is fixed: exactly 32 hex
// digits. Both letter cases pass and the text is not normalised, so the same digits in another
// case are a different key. The type test must come first, because get_ref throws on a value that
// is not a string.
bool nonce_valid(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// ---- state events ------------------------------------------------------------------------------------

void stealth_emit_state(LinkNode& node, const Json& lifted) {
  std::optional<Stealth> rec = record_of(node);
  nlohmann::ordered_json event{
      {"type", "stealth"}, {"on", rec.has_value()}, {"since", 0}, {"share_loc", false}, {"family_loc", false}};
  if (rec) {
    event["since"] = rec->since;
    // share_loc covers any receiver, family_loc just the Family. With Family sharing off and one
    // other eligible own device, the event says share_loc true and family_loc false.
    event["share_loc"] = rec->share_loc || !stealth_loc_devices(node).empty();
    event["family_loc"] = rec->share_loc;
  }
  // stealth_disable passes who lifted the mode; an empty or non-object value leaves the key out.
  if (lifted.is_object() && !lifted.empty()) event["lifted"] = lifted;
  // Its keys in the order built, which the sorted form of emit_ui_event would not keep.
  node.sink.emit(json::dump_compact(event));
}

// Sends again the points that serve_loc stored. The map is copied and out_mu released before
// topo_mu is taken, so the two locks are not nested here. Entries are not deleted when a device
// leaves the mode or is removed, which is why the topology is consulted for each one before it is
// shown.
void stealth_emit_device_tracks(LinkNode& node) {
  std::map<std::string, Json> points;
  {
    StealthState& st = stealth_state(node);
    std::lock_guard lock(st.out_mu);
    points = st.out.last_points;
  }
  for (auto& [id, point] : points) {
    bool shown = false;
    {
      std::lock_guard lock(node.topo_mu);
      auto it = node.topo.find(id);
      shown = it != node.topo.end() && it->second.stealth && !it->second.removed;
    }
    if (shown) emit_ui_event(node, Json{{"type", "dev_track"}, {"id", id}, {"last", std::move(point)}});
  }
}

nlohmann::ordered_json stealth_info_event(LinkNode& node) {
  Sec sec = sec_copy(node);
  // Members are counted only with the vault open, so 0 may also mean that the vault is closed.
  const size_t family = vault_is_open(*node.vault) ? active_members(node).size() : 0;
  return nlohmann::ordered_json{{"type", "stealth_info"},
              {"on", sec.stealth.has_value()},
              {"pin", !sec.pin_hash.empty()},
              {"family", family},
              {"devices", stealth_lift_devices(node).size()},
              {"headless", node.env->headless()}};
}

// ---- switching on and off --------------------------------------------------------------------------------

Status stealth_enable(const Link& node, bool share_location) {
  LinkNode& n = *node;
  // Switching on a mode that is already on succeeds without touching the record: its start time
  // and sharing choice stay, even if share_location differs now.
  if (n.stealth_is_on()) {
    stealth_emit_state(n);
    return {};
  }
  if (n.env->headless()) return fail(ErrorKind::kUnsupported, "у сервера без экрана режима невидимки нет");
  if (sec_copy(n).pin_hash.empty()) return fail(ErrorKind::kDenied, "Сначала задайте PIN — им снимается режим невидимки");
  // A right PIN must also be able to open the vault, since stealth_check_pin unlocks it with the
  // key derived from the PIN. An unreadable key file is refused in the same way as one without a
  // PIN copy.
  if (vault_exists(*n.vault)) {
    auto kf = vault_read_keyfile(*n.vault);
    if (!kf || !kf->has_pin_copy()) {
      return fail(ErrorKind::kDenied,
                  "PIN не защищает данные Облака — задайте PIN заново (Устройства → Безопасность)");
    }
  }
  // The Family list has to be read while the vault is open: close_cloud runs further down, and
  // after that the sealed copy is what remains to read from.
  if (!vault_is_open(*n.vault)) return fail(ErrorKind::kLocked, "Облако закрыто — сначала разблокируйте устройство");
  const std::vector<Json> family = stealth_member_addrs(n);
  const std::vector<std::string> keys = collect_member_keys(family);
  const std::string fam = TRY(seal_family(n, family));
  // One timestamp goes into both the record and the mark. The mark rebuilt by the watchdog and the
  // final off mark take it from the record, so they all name the same period.
  const uint64_t since_ms = link_now_ms(n);
  {
    std::lock_guard lock(n.sec_mu);
    Stealth rec;
    rec.since = since_ms;
    // Sharing asked for with an empty Family list is stored as off, so the record does not promise
    // a receiver that is not there.
    rec.share_loc = share_location && !family.empty();
    rec.fam = fam;
    n.sec.stealth = rec;
  }
  // Saved before the Cloud and the sessions are closed and before anyone is told, so what gets
  // announced is already stored.
  sec_save(n);
  std::optional<ModeMark> mark;
  if (!keys.empty()) mark = ModeMark{since_ms, true, keys};
  stealth_out_reset(n, std::move(mark));

  close_cloud(n);
  sync_cloud_key(n);
  close_device_sessions(n);
  refresh_own_record(node);
  node->env->log("stealth: режим невидимки включён");
  node->env->journal("security", "Включён режим невидимки",
                     share_location && !keys.empty() ? "местоположение — Семье" : "");
  lock_state_save(n);
  emit_proxy_state(n);
  stealth_emit_state(n);
  publish_link_state(n);
  stealth_changed(node, true);
  // Started last because it runs as its own task, and by now the record, the mark and the own
  // record are in place.
  stealth_broadcast_spawn(node);
  return {};
}

// Checks neither a PIN nor an answer; callers must have done so. The record is taken out and
// cleared in one locked step, so of two simultaneous callers just one gets it and announces the
// change, and the other returns early.
void stealth_disable(const Link& node, const std::string& reason, const Json& lifted) {
  LinkNode& n = *node;
  std::optional<Stealth> removed;
  {
    std::lock_guard lock(n.sec_mu);
    removed = std::move(n.sec.stealth);
    // Moving from an optional leaves it engaged with a moved-from value; without the reset the
    // record would still be present.
    n.sec.stealth.reset();
    // Tied to an actual removal: a call that finds the mode already off leaves pin_required as it
    // is.
    if (removed) n.sec.pin_required = false;
  }
  if (!removed) return;
  sec_save(n);
  const std::vector<std::string> keys = collect_member_keys(active_members(n));
  std::optional<ModeMark> mark;
  // The off mark keeps the start time of the period that ended: a mode begun at 1000 ends with a
  // mark of 1000 and false, not with the time of lifting.
  if (!keys.empty()) mark = ModeMark{removed->since, false, keys};
  stealth_out_reset(n, std::move(mark));

  sync_cloud_key(n);
  refresh_own_record(node);
  node->env->log(fmt::format("stealth: режим невидимки снят ({})", reason));
  node->env->journal("security", "Режим невидимки снят", reason);
  lock_state_save(n);
  emit_proxy_state(n);
  stealth_emit_state(n, lifted);
  publish_link_state(n);
  stealth_changed(node, false);
  // Runs whether or not a PIN was involved; a Family answer, for example, gets here without one.
  if (auto* cloud = n.published<CloudApi>()) cloud->opened(n);
  n.connector_wake.notify_one();
  emit_toast(n, "Режим невидимки снят");
  stealth_broadcast_spawn(node);
}

// ---- the PIN --------------------------------------------------------------------------------------------

Result<PinVerdict> stealth_check_pin(const Link& node, std::string_view pin_text) {
  // Shared by the PIN typed here, the PIN in another device's answer and the direct lift request,
  // so all three pass through the same counted attempts. A wrong PIN is a normal verdict with
  // right false and the seconds to wait; an error means the check itself, or the unlocking after
  // it, failed.
  LinkNode& n = *node;
  const std::string_view pin = trim_unicode_space(pin_text);
  if (!n.stealth_is_on()) return fail(ErrorKind::kInvalid, "режим невидимки уже снят");
  Result<PinAttempt> attempt = pin_counted_check(n, pin);
  if (!attempt) {
    if (!attempt.error().is(ErrorKind::kNotFound)) return fail(std::move(attempt).error());
    // No PIN to check against counts as a wrong PIN.
    node->env->journal("security", "Режим невидимки: неверный PIN", "");
    return PinVerdict{false, 0};
  }
  if (attempt->paused) {
    node->env->log("stealth: PIN — пауза после неверных попыток");
    return PinVerdict{false, attempt->wait_s};
  }
  if (!attempt->right) {
    node->env->journal("security", "Режим невидимки: неверный PIN", "");
    return PinVerdict{false, attempt->wait_s};
  }
  if (auto* cloud = n.published<CloudApi>(); cloud && vault_exists(*n.vault)) {
    std::lock_guard lock(cloud->open_lock(n));
    // Tested under the open lock because another path may have opened the vault while this one
    // waited. The kdf and key already obtained by the PIN check are passed on. If unlocking fails,
    // the caller gets an error despite the right PIN, and the mode stays on.
    if (!vault_is_open(*n.vault)) TRY(vault_unlock_pin(*n.vault, pin, attempt->check->kdf, attempt->check->key));
  }
  return PinVerdict{true, 0};
}

// A right PIN normally just opens the exit window, in which a Family member or another own device
// is asked to confirm. A wrong PIN still returns success; the result travels in the stealth_pin
// event.
Status stealth_enter_pin(const Link& node, std::string_view pin) {
  LinkNode& n = *node;
  if (!n.stealth_is_on()) return {};
  PinVerdict verdict = TRY(stealth_check_pin(node, pin));
  if (!verdict.right) {
    emit_ui_event(n, Json{{"type", "stealth_pin"}, {"ok", false}});
    return {};
  }
  {
    StealthState& st = stealth_state(n);
    std::lock_guard lock(st.out_mu);
    // Two clocks with separate uses: the watchdog measures the window from the monotonic
    // exit_from, while exit_until is a link time in milliseconds sent to the page. Ten minutes is
    // 10 * 60 * 1000 = 600000.
    st.out.exit_from = n.clock->mono_now();
    st.out.exit_until = link_now_ms(n) + 600000;
  }
  node->env->journal("security", "Режим невидимки: верный PIN", "");
  emit_ui_event(n, Json{{"type", "stealth_pin"}, {"ok", true}});
  // With nobody to ask, the window could only run out, so the PIN alone lifts the mode. The window
  // just opened disappears with the reset in stealth_disable.
  if (active_members(n).empty() && stealth_lift_devices(n).empty()) {
    stealth_disable(node, "PIN", Json{{"by", "pin"}, {"name", ""}});
    return {};
  }
  {
    StealthState& st = stealth_state(n);
    std::lock_guard lock(st.out_mu);
    // Makes the next probe result count as changed, so its page is sent even if it finds the same
    // devices as before.
    st.out.probed = false;
  }
  // The first page already says a probe runs, and the probe starts only after it: its own
  // page, with the devices found, always comes last.
  auto probe = stealth_probe_claim(n);
  stealth_emit_exit_page(n);
  if (probe) stealth_probe_start(node, std::move(*probe));
  return {};
}

// ---- the exit page, the asks list and the periodic step ------------------------------------------------

namespace {

// One exit page from a snapshot of the state; the probe round the snapshot saw.
uint64_t emit_exit_page_once(LinkNode& node) {
  // The fields are copied in one locked block so that they belong together; the member and device
  // lookups follow without out_mu.
  std::string asked;
  uint64_t until = 0;
  std::vector<std::string> online;
  bool probing = false;
  uint64_t round = 0;
  {
    StealthState& st = stealth_state(node);
    std::lock_guard lock(st.out_mu);
    if (st.out.asked) asked = st.out.asked->to;
    until = st.out.exit_until;
    online = st.out.online;
    probing = st.out.probing;
    round = st.out.probe_round;
  }
  Json members = Json::array();
  for (const Json& m : active_members(node)) {
    const Json profile = m.contains("profile") ? m.at("profile") : Json();
    // value() throws on anything but an object. active_members guarantees that for m but not for
    // the profile inside it, hence the separate test before the photo is read.
    members.push_back(Json{{"key", m.value("key", Json())},
                           {"name", member_display_name(profile)},
                           {"relation", m.value("relation", Json())},
                           {"photo", profile.is_object() ? profile.value("photo", Json()) : Json()}});
  }
  const std::vector<Json> lift = stealth_lift_devices(node);
  Json devices = Json::array();
  // Devices holds those that answered the last probe, own counts all that could be asked. With
  // three candidates and one answer the page gets own 3 and a single entry, so "none online"
  // differs from "none at all".
  for (const Json& d : lift) {
    if (std::find(online.begin(), online.end(), d.value("id", "")) != online.end()) devices.push_back(d);
  }
  emit_ui_event(node, Json{{"type", "stealth_exit"},
                           {"route", members.empty() ? "devices" : "family"},
                           {"members", members},
                           {"devices", devices},
                           {"own", lift.size()},
                           {"probing", probing},
                           {"asked", asked},
                           {"until", until}});
  return round;
}

}  // namespace

void stealth_emit_exit_page(LinkNode& node) {
  // A probe that ends between the snapshot and the emit sends its own page, which this one
  // could follow with stale devices: then the page goes once more, from the newer state.
  StealthState& st = stealth_state(node);
  // At most three pages go out. If the snapshot saw round 4 and a probe finishes during the emit,
  // the counter reads 5, a second page is sent from round 5, and the match ends the loop.
  for (int i = 0; i < 3; ++i) {
    const uint64_t seen = emit_exit_page_once(node);
    std::lock_guard lock(st.out_mu);
    if (st.out.probe_round == seen) return;
  }
}

void stealth_asks_emit(LinkNode& node) {
  std::vector<Json> events;
  {
    StealthState& st = stealth_state(node);
    std::lock_guard lock(st.out_mu);
    for (const auto& [nonce, ask] : st.out.asks) {
      auto age = since(node, ask.received);
      // Expired asks are skipped here but deleted by the watchdog. An unknown age counts as fresh.
      if (age && *age >= kExitWindow) continue;
      // Without a route an answer given on this card would have nowhere to go.
      if (!st.out.answer_routes.contains(nonce)) continue;
      events.push_back(ask.event);
    }
  }
  for (Json& e : events) emit_ui_event(node, std::move(e));
}

void stealth_exit_watchdog(const Link& node) {
  // Works in short locked blocks and releases out_mu before it emits, closes or starts anything,
  // because helpers such as stealth_probe_claim take the same lock.
  LinkNode& n = *node;
  StealthState& st = stealth_state(n);
  {
    // Only the asks age; their answer routes stay, with no age limit of their own.
    std::lock_guard lock(st.out_mu);
    for (auto it = st.out.asks.begin(); it != st.out.asks.end();) {
      auto age = since(n, it->second.received);
      if (age && *age >= kExitWindow) {
        it = st.out.asks.erase(it);
      } else {
        ++it;
      }
    }
  }
  const bool on = n.stealth_is_on();
  bool armed = false;
  {
    std::lock_guard lock(st.out_mu);
    // Read and set in one step, so the rebuild below runs once per state. Both switches arm the
    // flag themselves, which leaves the rebuild for a mode that was already on when this state
    // began.
    armed = st.out.mark_armed;
    st.out.mark_armed = true;
  }
  if (on) {
    if (!armed) {
      const uint64_t since_ms = record_of(n).value_or(Stealth{}).since;
      // The vault may still be closed at this point, so the keys come through the function that
      // can fall back to the sealed copy.
      std::vector<std::string> keys = collect_member_keys(stealth_family_list(n));
      if (!keys.empty()) {
        std::lock_guard lock(st.out_mu);
        st.out.mark = ModeMark{since_ms, true, std::move(keys)};
      }
      stealth_emit_state(n);
    }
    bool closed = false;
    bool probe = false;
    {
      std::lock_guard lock(st.out_mu);
      if (st.out.exit_from) {
        auto age = since(n, *st.out.exit_from);
        if (age && *age > kExitWindow) {
          // Clearing exit_from makes the closing happen once. Clearing asked means that a late
          // answer finds no matching ask and is refused by stealth_apply_answer.
          st.out.exit_from.reset();
          st.out.exit_until = 0;
          st.out.asked.reset();
          closed = true;
        }
      }
      // Within an open window the first probe is due at once, later ones kProbeEvery after the
      // start of the previous one, as probe_at is set at the claim.
      if (st.out.exit_from && !st.out.probing) {
        auto age = st.out.probe_at ? since(n, *st.out.probe_at) : std::nullopt;
        probe = !st.out.probe_at || (age && *age >= kProbeEvery);
      }
    }
    if (closed) {
      // The right PIN opened the Cloud, but nobody confirmed in time: the mode stays on, so the
      // Cloud has to be closed again.
      close_cloud(n);
      node->env->log("stealth: режим не снят за 10 минут после PIN — страница выхода закрыта, Облако снова закрыто");
      emit_ui_event(n, Json{{"type", "stealth_exit"}, {"route", "closed"}});
    }
    if (probe) stealth_probe_devices(node);
  }
  bool spawn_now = false;
  {
    std::lock_guard lock(st.out_mu);
    // Outside the check for the mode, because an off mark still has to be delivered after the mode
    // has ended. A running broadcast or nothing left to send holds it back.
    if (!st.out.broadcasting && (st.out.mark || st.out.loc_family || st.out.loc_own)) {
      auto age = st.out.broadcast_at ? since(n, *st.out.broadcast_at) : std::nullopt;
      spawn_now = !st.out.broadcast_at || (age && *age >= kBroadcastEvery);
    }
  }
  if (spawn_now) stealth_broadcast_spawn(node);
  refresh_own_record(node);
}

// ---- probing own devices ----------------------------------------------------------------------------------

namespace {

// Names the device only on an explicit ok true. A timeout, a link error and the ok false of a
// locked or headless device all count as unavailable.
asio::awaitable<std::optional<std::string>> probe_device(Link node, std::string id) {
  Json request{{"t", "stealth_probe"}};
  auto answer = co_await own_device_request_within(node, id, std::move(request), kProbeLimit);
  if (answer && json::member_as<bool>(*answer, "ok") == true) co_return id;
  co_return std::nullopt;
}

// Runs a round that stealth_probe_claim has reserved. Its locked block at the end clears probing;
// until then no other round can be claimed.
asio::awaitable<void> probe_task(Link node, std::vector<std::string> ids) {
  LinkNode& n = *node;
  // All at once: one pass takes about one probe limit whatever the number of devices.
  std::vector<std::shared_ptr<std::optional<std::optional<std::string>>>> slots;
  TaskSet tasks;
  for (const std::string& id : ids) {
    // The outer optional stays empty until the task has written, the inner one is empty when the
    // device did not confirm. Shared ownership keeps the slot alive for both the task and this
    // coroutine.
    auto slot = std::make_shared<std::optional<std::optional<std::string>>>();
    slots.push_back(slot);
    // Everything is passed as a parameter and nothing captured: parameters are copied into the
    // coroutine frame, whereas captures would live in a closure that is destroyed at the end of
    // this statement.
    tasks.spawn(n.executor, [](Link node, std::string id, decltype(slot) slot) -> asio::awaitable<void> {
      *slot = co_await probe_device(std::move(node), std::move(id));
    }(node, id, slot), "stealth probe");
  }
  co_await tasks.join();
  std::vector<std::string> found;
  for (const auto& slot : slots) {
    if (*slot && **slot) found.push_back(***slot);
  }
  // Puts the ids in a fixed order, so the comparison with the previous result does not react to a
  // different device order.
  std::sort(found.begin(), found.end());
  bool changed = false, window_open = false;
  {
    StealthState& st = stealth_state(n);
    std::lock_guard lock(st.out_mu);
    changed = !st.out.probed || found != st.out.online;
    st.out.probing = false;
    st.out.probed = true;
    st.out.online = found;
    // Raised even when the result is the same, because stealth_emit_exit_page uses it to notice a
    // round that ended during its emit.
    ++st.out.probe_round;
    if (st.out.exit_from) {
      auto age = since(n, *st.out.exit_from);
      window_open = !age || *age < kExitWindow;
    }
  }
  // The window may have run out or the mode been lifted while the devices were answering, so both
  // are checked again before a page is sent.
  if (changed && window_open && n.stealth_is_on()) stealth_emit_exit_page(n);
}

}  // namespace

// Testing and setting probing under one lock keeps two callers from starting a round together.
// Whoever receives the ids must hand them to stealth_probe_start, since the task is what releases
// the claim. With no devices nothing is claimed and probe_at stays unchanged.
std::optional<std::vector<std::string>> stealth_probe_claim(LinkNode& n) {
  std::vector<std::string> ids;
  for (const Json& d : stealth_lift_devices(n)) ids.push_back(d.value("id", ""));
  StealthState& st = stealth_state(n);
  std::lock_guard lock(st.out_mu);
  if (st.out.probing || ids.empty()) return std::nullopt;
  st.out.probing = true;
  st.out.probe_at = n.clock->mono_now();
  return ids;
}

void stealth_probe_start(const Link& node, std::vector<std::string> ids) {
  spawn(node->executor, probe_task(node, std::move(ids)), "stealth probe");
}

void stealth_probe_devices(const Link& node) {
  if (auto ids = stealth_probe_claim(*node)) stealth_probe_start(node, std::move(*ids));
}

}  // namespace korvel
