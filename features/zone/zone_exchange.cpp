// The zone between own devices: the serving side of "zone_sync", "zone_push" and
// "zone_module", the asking side, and the task that keeps the table in step.
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/dropped.h"
#include "base/fs.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "features/notify/notify.h"
#include "features/zone/zone_internal.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// kIdleWait is how often the task looks whether a pass is due, kPassEvery the spacing of regular
// passes, counted from the start of the previous one. If a pass takes 25 s, the task looks again
// at about 35, 45, 55 and 65 s, and the next regular pass begins at 65. kStepLimit applies
// separately to the table and to the module of a device, so one zone server can hold up a pass for
// about 40 s.
constexpr auto kFirstWait = std::chrono::seconds(15);
constexpr auto kIdleWait = std::chrono::seconds(10);
constexpr auto kPassEvery = std::chrono::seconds(60);
constexpr auto kStepLimit = std::chrono::seconds(20);

// A value that is not an object reads as one without fields. zone_sync_table relies on this when
// it turns a refusal into a null value.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Only a JSON boolean counts; 1 or "true" reads as false. The type is checked first because
// get<bool> throws on other types.
bool is_true(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A missing table and a malformed one look the same to the callers: zone_serve_table answers with
// an error, zone_sync_table goes on as if none had come.
std::optional<zone::Table> table_of(const Json& o) {
  const Json* t = member(o, "table");
  if (!t) return std::nullopt;
  auto read = jrec::from_value<zone::Table>(*t);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A table inside an answer goes out with its keys in byte order, as every answer does.
Json table_value(const zone::Table& t) { return json::parse(json::dump_compact(to_json(t))).value_or(Json()); }

// Lets zone_sync_table send the table without holding table_mu across a wait.
zone::Table table_copy(ZoneState& st) {
  std::lock_guard lock(st.table_mu);
  return st.table;
}

}  // namespace

// The gate of all three serving functions. This device must be stationary too, and the first
// topology record with the peer's id decides. A peer without a record is refused, as is one that
// is removed, locked or not stationary.
bool zone_peer_allowed(LinkNode& node, std::string_view peer) {
  if (!this_device_is_stationary(node)) return false;
  for (const DevRec& r : topo_snapshot(node)) {
    if (r.id == peer) return !r.removed && !r.locked && kind_is_stationary(r.kind);
  }
  return false;
}

Json zone_serve_digest(const Link& node, std::string_view peer, const Json& req) {
  if (!zone_peer_allowed(*node, peer)) return Json{{"error", "device"}};
  ZoneState& st = zone_state(*node);
  std::lock_guard lock(st.table_mu);
  // "none" tells the asker to push its own table, which is how a device without a zone can receive
  // one even when it is the one being asked.
  if (st.table.key.empty()) return Json{{"none", true}};
  const Json* key = member(req, "key");
  const Json* digest = member(req, "digest");
  // Both key and digest have to match. A request that lacks either, or carries another type, is
  // not an error: it simply gets the whole table.
  if (key && key->is_string() && *key == st.table.key && digest && digest->is_string() &&
      *digest == zone_table_digest(st.table)) {
    return Json{{"same", true}};
  }
  return Json{{"table", table_value(st.table)}};
}

// Returns what the merge reports as its count; the callers save and show only when it is above
// zero. Saving is left to them because it needs table_mu, which is held here until the return.
std::size_t zone_table_accept(LinkNode& node, const zone::Table& received) {
  ZoneState& st = zone_state(node);
  const std::uint64_t now = zone_now_secs(node);
  std::lock_guard lock(st.table_mu);
  // A key is adopted only while the table has none and the build presets none; afterwards a
  // received table can no longer change it. Adoption and merge happen under one lock, so no other
  // holder of table_mu sees the new key with the merge still to come.
  if (st.table.key.empty() && zone_preset_key().empty() && is_hex_id(received.key)) st.table.key = received.key;
  return zone_table_merge(st.table, received, now);
}

Json zone_serve_table(const Link& node, std::string_view peer, const Json& req) {
  if (!zone_peer_allowed(*node, peer)) return Json{{"error", "device"}};
  auto received = table_of(req);
  if (!received) return Json{{"error", "table"}};
  std::size_t n = zone_table_accept(*node, *received);
  if (n > 0) zone_store_and_show(*node);
  return Json{{"n", n}, {"ok", true}};
}

// The module and signature go out as the stored texts, not built anew, because the receiver
// verifies the signature against exactly that text. "same" spares the transfer when the asker
// already has this version.
Json zone_serve_module(LinkNode& node, std::string_view peer, const Json& req) {
  if (!zone_peer_allowed(node, peer)) return Json{{"error", "device"}};
  ZoneState& st = zone_state(node);
  std::lock_guard lock(st.module_mu);
  if (!st.registrar) return Json{{"none", true}};
  const Json* have = member(req, "have");
  if (have && have->is_string() && *have == st.registrar->module.version) return Json{{"same", true}};
  return Json{{"mod", st.registrar->mod_text}, {"sig", st.registrar->sig_text}};
}

// One exchange with one device: send key and digest, merge the table that comes back, and push the
// local one if the other side still lacks something. No lock is held during either request. A
// refusal at either step counts as success, so zone_sync_task does not list the device as failing.
asio::awaitable<Status> zone_sync_table(Link node, std::string device_id) {
  ZoneState& st = zone_state(*node);
  Json req = Json::object();
  {
    std::lock_guard lock(st.table_mu);
    // Digest and key are read under one lock so that they belong to the same state of the table.
    req["digest"] = zone_table_digest(st.table);
    req["key"] = st.table.key;
  }
  req["t"] = "zone_sync";
  auto answer = co_await own_device_request(node, device_id, std::move(req));
  // A refusal is an answer without a table; only the exchange itself can fail here.
  if (!answer && !answer.error().is(ErrorKind::kRefused)) co_return std::unexpected(std::move(answer).error());
  Json a = answer ? std::move(*answer) : Json();
  if (is_true(a, "same")) co_return Status{};
  bool push = is_true(a, "none");
  // The comparison comes after the merge. If merging brought the local table level with the
  // received one, the digests agree and nothing is pushed; if this device still holds something
  // extra, they differ and the merged table goes back. The store call comes before the lock
  // because it takes table_mu itself.
  if (auto received = table_of(a)) {
    if (zone_table_accept(*node, *received) > 0) zone_store_and_show(*node);
    std::lock_guard lock(st.table_mu);
    push = zone_table_digest(st.table) != zone_table_digest(*received);
  }
  zone::Table local = table_copy(st);
  // An empty key means neither side has a zone yet, so there is nothing worth sending even after
  // "none".
  if (!push || local.key.empty()) co_return Status{};
  Json push_req{{"t", "zone_push"}, {"table", table_value(local)}};
  auto pushed = co_await own_device_request(node, device_id, std::move(push_req));
  if (!pushed && !pushed.error().is(ErrorKind::kRefused)) co_return std::unexpected(std::move(pushed).error());
  co_return Status{};
}

asio::awaitable<Status> zone_fetch_registrar(Link node, std::string device_id) {
  LinkNode& n = *node;
  ZoneState& st = zone_state(n);
  const std::string have = registrar_version(n);
  Json req{{"have", have}, {"t", "zone_module"}};
  auto answer = co_await own_device_request(node, device_id, std::move(req));
  // A device that answers with a refusal brings nothing, as one without a module does.
  if (!answer && answer.error().is(ErrorKind::kRefused)) co_return Status{};
  if (!answer) co_return std::unexpected(std::move(answer).error());
  const Json* mod = member(*answer, "mod");
  const Json* sig = member(*answer, "sig");
  // "same" and "none" carry no texts and end here as success, as does an answer with fields of the
  // wrong type.
  if (!mod || !sig || !mod->is_string() || !sig->is_string()) co_return Status{};
  auto key = update_public_key();
  if (!key) co_return std::unexpected(Error(ErrorKind::kUnsupported, "в сборке нет ключа обновлений"));
  const std::string mod_text = mod->get<std::string>();
  const std::string sig_text = sig->get<std::string>();
  // Verification comes before the name and version are looked at and before anything is written,
  // since both are taken from the checked module. A rejection is journalled with the device's name
  // and leaves the loaded module in place.
  auto checked = verify_module_signature(*key, mod_text, sig_text);
  if (!checked) {
    n.env->journal("security", "Модуль «Регистратор» с сервера зоны отклонён",
                   fmt::format("{}: {:#}", device_name_of(n, device_id), checked.error()));
    co_return std::unexpected(std::move(checked).error());
  }
  if (checked->name != "registrar") co_return std::unexpected(Error(ErrorKind::kInvalid, "модуль не тот"));
  // With a module present only a newer version replaces it, so an equal or older one ends quietly.
  // With none present any version is taken.
  if (!have.empty() && !version_is_newer(checked->version, have)) co_return Status{};
  // The pair is written beside the old one and renamed into place together, so a
  // crash leaves the old pair or the new pair, never a module with another's signature.
  const fs::path dir = st.data_dir / "modules";
  // The steps sit in a plain lambda because TRY leaves by returning, which a coroutine body cannot
  // do; every failure arrives in `written` for the single check below.
  auto written = [&]() -> Status {
    TRY(ensure_private_dir(dir));
    TRY(write_file_atomic(dir / "registrar.mod.new", mod_text));
    TRY(write_file_atomic(dir / "registrar.mod.sig.new", sig_text));
    std::error_code ec;
    fs::rename(dir / "registrar.mod.new", dir / "registrar.mod", ec);
    if (!ec) fs::rename(dir / "registrar.mod.sig.new", dir / "registrar.mod.sig", ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value(), "не записать модуль «Регистратор»"));
    return fsync_folder(dir);
  }();
  if (!written) co_return std::unexpected(std::move(written).error());
  n.env->log(fmt::format("zone: модуль «Регистратор» {} получен с «{}»", checked->version, device_name_of(n, device_id)));
  {
    // Memory changes only after the files are in place, so a failed write keeps the old module
    // loaded. `checked` is moved from here, which is why the log line reading its version comes
    // first.
    std::lock_guard lock(st.module_mu);
    st.registrar = LoadedModule{std::move(*checked), mod_text, sig_text};
  }
  badges_write(node);
  emit_ui_event(n, cmd_zone_state(n));
  co_return Status{};
}

// Runs without end and keeps the node alive through `node`. Devices are asked one after another; a
// failing device costs at most its time limits and never ends the pass.
asio::awaitable<void> zone_sync_task(Link node) {
  LinkNode& n = *node;
  ZoneState& st = zone_state(n);
  co_await sleep_for(kFirstWait);
  std::optional<MonoTime> last_pass;
  // Devices whose last pass failed: an unreachable one is asked every pass while the zone
  // still lacks its key, so the log says only when it starts failing and when it answers again.
  std::set<std::string> failing;
  for (;;) {
    bool stationary = this_device_is_stationary(n);
    // While a zone server is known but the key or the Registrar module is still missing, every
    // wake-up starts a pass, about every 10 s instead of every 60.
    bool urgent = stationary && !zone_server_ids(n).empty() &&
                  (zone_effective_key(n).empty() || registrar_version(n).empty());
    if (!last_pass || urgent || n.clock->mono_now() - *last_pass >= kPassEvery) {
      // Set even when the device is not stationary or stealth is on and nobody is asked; the next
      // regular attempt then waits its full interval.
      last_pass = n.clock->mono_now();
      if (stationary && !n.stealth_is_on()) {
        for (const std::string& id : own_veko_peers(n)) {
          Status asked = co_await with_timeout(zone_sync_table(node, id), kStepLimit);
          std::string_view reason = "зоны: то устройство спросят снова при следующем обходе";
          // The module is fetched even if the table exchange failed. Its failure replaces the
          // result only when the table succeeded, so the first failure is the one reported, with
          // the matching reason.
          if (is_zone_server_device(n, id)) {
            Status fetched = co_await with_timeout(zone_fetch_registrar(node, id), kStepLimit);
            if (asked && !fetched) {
              asked = std::move(fetched);
              reason = "зоны: регистратора спросят снова при следующем обходе";
            }
          }
          // insert reports true only for an id not yet in the set, so a device failing ten passes
          // in a row is logged once; erase returns 1 only on its first success after that.
          if (!asked && failing.insert(id).second) {
            drop_failure(*n.env, asked, reason);
          } else if (asked && failing.erase(id) > 0) {
            n.env->log(fmt::format("зоны: «{}» снова отвечает", device_name_of(n, id)));
          }
        }
        zone_auto_create(node);
      }
    }
    // A notification clears last_pass, which makes the next turn of the loop a pass whatever the
    // time. A plain timeout leaves it, so the interval check decides.
    if (auto woke = co_await st.changed.wait_for(kIdleWait); woke) last_pass.reset();
  }
}

}  // namespace korvel
