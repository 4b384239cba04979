// The user's operations on the zone and the zone state object.
#include <set>

#include <fmt/format.h>

#include "base/dropped.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/own_devices.h"
#include "core/link/ui_events.h"
#include "features/notify/notify.h"
#include "features/zone/sites_internal.h"
#include "features/zone/zone_internal.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Gives the checks on the user's commands one error kind, kInvalid, so the text is all that tells
// one refusal from another.
Error zone_fail(std::string text) { return Error(ErrorKind::kInvalid, std::move(text)); }

// This device is always online to itself, without needing an entry in the status map. An id the
// map lacks counts as offline, not as unknown.
bool online_of(const std::map<std::string, LinkCheckView>& status, const std::string& me, const std::string& id) {
  if (id == me) return true;
  auto it = status.find(id);
  return it != status.end() && it->second.online;
}

// Only `id` is lower-cased before the comparison. An empty built-in id matches nothing, so without
// a default server no name is shown as hosted by it.
bool id_is_builtin_node(std::string_view id) {
  std::string builtin = default_server_id();
  if (id.size() != 64 || builtin.empty()) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    if (std::tolower(static_cast<unsigned char>(id[i])) != builtin[i]) return false;
  }
  return true;
}

// Hands out a copy, so callers work with the key after key_mu is released. An empty result means
// no key is held in memory; the disk is not consulted here.
std::optional<SecretKey> stored_key(ZoneState& st) {
  std::lock_guard lock(st.key_mu);
  return st.secret;
}

// The key is written once: a sibling file, fsync'd and renamed, 0600. A file of another
// length is moved aside (journal "security") before the new key takes its place.
Status key_store(LinkNode& node, const fs::path& path, const SecretKey& key) {
  // Whatever already lies at the path is moved aside, whatever its length. cmd_zone_create comes
  // here only when no key is in memory, so an existing file is one that gave no key. If the move
  // fails, nothing is written and the old file stays where it was.
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto moved = move_aside(path, "broken", node.env->clock()->unix_ms());
    if (!moved) return std::unexpected(moved.error());
    node.env->journal("security", "Файл zone.key неверной длины отложен", path_to_text(moved->filename()));
  }
  return write_secret_file(path, as_text(std::span<const std::uint8_t>(key.data(), kKeyLen)));
}

// The frame of every signed change except creation: `change` edits a copy of the table while
// table_mu is held, so a failure leaves the live table untouched and no other change can slip in
// between the copy and the swap. `change` must not take table_mu itself. The inner block ends
// before zone_changed because that path reaches cmd_zone_state, which takes table_mu again.
Status with_signing_key(const Link& node, const std::function<Status(const SecretKey&, zone::Table&)>& change) {
  auto key = zone_signing_key(*node);
  if (!key) return std::unexpected(zone_fail("ключ зоны лежит на другом устройстве"));
  ZoneState& st = zone_state(*node);
  {
    std::lock_guard lock(st.table_mu);
    zone::Table copy = st.table;
    TRY(change(*key, copy));
    st.table = std::move(copy);
  }
  zone_changed(node);
  return {};
}

}  // namespace

// Works from snapshots: the table and the device status are each copied under their own lock, one
// after the other, and the object is built with neither held. Key, digest, nodes and names
// therefore describe one and the same table, while the status may be slightly newer. Callers must
// not hold table_mu or status_mu.
Json cmd_zone_state(LinkNode& node) {
  ZoneState& st = zone_state(node);
  const std::string me = own_id(node);
  zone::Table table;
  {
    std::lock_guard lock(st.table_mu);
    table = st.table;
  }
  const bool owner = zone_signing_key(node).has_value();
  const std::uint64_t now = zone_now_secs(node);
  std::map<std::string, LinkCheckView> status;
  {
    std::lock_guard lock(node.status_mu);
    status = node.status;
  }
  const std::set<std::string> node_ids(table.nodes.nodes.begin(), table.nodes.nodes.end());
  Json devices = Json::array();
  std::set<std::string> mine;
  // Removed and non-stationary devices are left out of the list and also out of `mine`, so a zone
  // node or name host that was removed from the own devices shows up below under its short id.
  // This loop has to run before the two below, which read `mine`.
  for (const DevRec& r : topo_snapshot(node)) {
    if (r.removed || !kind_is_stationary(r.kind)) continue;
    devices.push_back(Json{{"headless", r.headless},
                           {"id", r.id},
                           {"kind", r.kind},
                           {"me", r.id == me},
                           {"name", device_name_of(node, r.id)},
                           {"node", node_ids.contains(r.id)},
                           {"online", online_of(status, me, r.id)},
                           {"server", r.zone}});
    mine.insert(r.id);
  }
  Json nodes = Json::array();
  for (const std::string& id : table.nodes.nodes) {
    bool is_mine = mine.contains(id);
    nodes.push_back(Json{{"id", id},
                         {"mine", is_mine},
                         {"name", is_mine ? device_name_of(node, id) : short_id(id)},
                         {"online", online_of(status, me, id)}});
  }
  Json names = Json::array();
  for (const auto& [name, r] : table.names) {
    // The built-in server is tested first, so its fixed label wins even if the same id is also
    // among the own devices.
    bool server = id_is_builtin_node(r.host);
    std::string host_name = server ? "сервер Korvel" : mine.contains(r.host) ? device_name_of(node, r.host) : short_id(r.host);
    // For "live", `until` 0 means no end, and the last second still counts: with `until` 1000 the
    // name is live at 1000 and not at 1001. Not live does not yet mean free, since zone_serve_name
    // frees an expired name only after kZoneNameGraceSecs more.
    names.push_back(Json{{"at", r.at},
                         {"by_owner", r.by == table.key},
                         {"host", r.host},
                         {"host_name", host_name},
                         {"live", !r.removed && (r.until == 0 || r.until >= now)},
                         {"n", r.n},
                         {"name", r.name},
                         {"paid", r.paid},
                         {"removed", r.removed},
                         {"server", server},
                         {"title", r.title},
                         {"until", r.until}});
  }
  const bool stationary = this_device_is_stationary(node);
  const std::string preset = zone_preset_key();
  // "can_create" looks at the table's key and the preset key, not at a stored secret. A device
  // left with a secret but no table can thus still offer creation, which cmd_zone_create then
  // handles as a rebuild.
  Json out = Json::object();
  out["builtin"] = !preset.empty();
  out["can_create"] = stationary && table.key.empty() && preset.empty();
  out["devices"] = std::move(devices);
  out["digest"] = zone_table_digest(table);
  out["key"] = table.key;
  out["me"] = me;
  out["names"] = std::move(names);
  out["node"] = this_device_is_zone_node(node);
  out["nodes"] = std::move(nodes);
  out["now"] = now;
  out["owner"] = owner;
  out["registrar"] = registrar_version(node);
  out["role"] = st.role && stationary;
  out["suffix"] = std::string(kZoneSuffix);
  out["type"] = "zone";
  return out;
}

// Four cases follow from the stored secret and the effective zone key. Neither: a fresh key is
// made. Secret only: the table is rebuilt with that secret. Both: refused, the key is already
// here. Effective key only: refused, the secret lies on another device.
Status cmd_zone_create(const Link& node) {
  LinkNode& n = *node;
  ZoneState& st = zone_state(n);
  if (!this_device_is_stationary(n)) return std::unexpected(zone_fail("зону создаёт Veko (компьютер, сервер или NAS)"));
  std::optional<SecretKey> key = stored_key(st);
  const std::string effective = zone_effective_key(n);
  // A key stored without its table (the program stopped between the two) makes the
  // table again instead of locking the user out of the zone for good.
  const bool rebuild = key && effective.empty();
  if (key && !rebuild) return std::unexpected(zone_fail("ключ зоны на этом устройстве уже есть"));
  if (!effective.empty()) return std::unexpected(zone_fail("зона уже создана: её ключ лежит на другом устройстве"));
  if (!key) {
    SecretKey fresh;
    n.env->random()->fill(std::span<std::uint8_t>(fresh.data(), kKeyLen));
    // The secret reaches the disk before any table exists in memory or on disk. If the write
    // fails, the command ends with nothing changed; if the program stops afterwards, the next
    // attempt finds the case `rebuild` accepts.
    TRY(key_store(n, st.data_dir / "zone.key", fresh));
    key = fresh;
  }
  zone::Table table = zone_add_builtin(*key, default_server_id(), zone_now_secs(n));
  // This device comes first, then the devices marked as zone servers. An id that cannot be added
  // is only reported, so one bad device does not prevent the zone.
  std::vector<std::string> ids{own_id(n)};
  for (std::string& id : zone_server_ids(n)) ids.push_back(std::move(id));
  for (const std::string& id : ids) {
    drop_failure(*n.env, zone_nodes_update(*key, table, id, true), "зона создаётся с остальными узлами");
  }
  {
    std::lock_guard lock(st.table_mu);
    st.table = std::move(table);
  }
  {
    std::lock_guard lock(st.key_mu);
    st.secret = key;
  }
  n.env->journal("security", "Создана зона .dht", short_id(zone_key_hex(*key)));
  // Called with both locks released. This is the step that saves the new table, so it must follow
  // the assignment of st.table.
  zone_changed(node);
  badges_write(node);
  return {};
}

// Only switching on is checked. Switching off accepts any id, so a device that has since been
// removed or is no longer stationary can still be taken out of the node list. This device's own id
// skips the search through the topology. The journal line is written only once the signed change
// has succeeded.
Status cmd_zone_node(const Link& node, std::string_view id, bool on) {
  LinkNode& n = *node;
  if (on && id != own_id(n)) {
    bool ok = false;
    for (const DevRec& r : topo_snapshot(n)) ok = ok || (r.id == id && !r.removed && kind_is_stationary(r.kind));
    if (!ok) return std::unexpected(zone_fail("узлом зоны может быть только свой Veko"));
  }
  std::string device(id);
  TRY(with_signing_key(node, [&](const SecretKey& key, zone::Table& t) { return zone_nodes_update(key, t, device, on); }));
  n.env->journal("security", on ? "Узел зоны .dht включён" : "Узел зоны .dht убран", device_name_of(n, device));
  return {};
}

Status cmd_zone_name_set(const Link& node, std::string_view name, std::string_view host, std::string_view title,
                         std::uint64_t until) {
  const std::uint64_t now = zone_now_secs(*node);
  // Capturing by reference is sound because with_signing_key runs the lambda before it returns. A
  // refusal by zone_name_put comes back unchanged as the command's result.
  return with_signing_key(node, [&](const SecretKey& key, zone::Table& t) {
    return zone_name_put(key, t, name, host, title, until, now);
  });
}

Status cmd_zone_name_del(const Link& node, std::string_view name) {
  const std::uint64_t now = zone_now_secs(*node);
  return with_signing_key(node, [&](const SecretKey& key, zone::Table& t) { return zone_name_remove(key, t, name, now); });
}

// Must be called without table_mu, which cmd_zone_state takes. The cached lookups are dropped
// because they may hold answers from the previous table. The exchange uses this function directly
// for tables received from other devices: they are saved and shown without waking zone_sync_task
// for another pass.
void zone_store_and_show(LinkNode& node) {
  ZoneState& st = zone_state(node);
  zone_save(node);
  {
    std::lock_guard lock(st.cache_mu);
    st.lookup_cache.clear();
  }
  emit_ui_event(node, cmd_zone_state(node));
}

// For changes made on this device. Beyond saving and showing, the notification ends the wait in
// zone_sync_task, which then starts a pass at once, so the other devices get the change without
// waiting for the next regular one.
void zone_changed(const Link& node) {
  zone_store_and_show(*node);
  zonesite_emit(*node);
  zone_state(*node).changed.notify_one();
}

// Creates the zone without a user command, on a device that is neither headless nor marked with
// the role, when no zone key is known and no secret is stored. A secret without a table is
// therefore not rebuilt here; that takes the explicit command. zone_sync_task calls this after
// asking the peers, so a zone that already exists on one of them can arrive first.
void zone_auto_create(const Link& node) {
  LinkNode& n = *node;
  ZoneState& st = zone_state(n);
  if (n.env->headless() || st.role || !zone_effective_key(n).empty() || stored_key(st)) return;
  std::map<std::string, LinkCheckView> status;
  {
    std::lock_guard lock(n.status_mu);
    status = n.status;
  }
  // One zone server being online is enough; a server without a status entry counts as offline.
  bool server_online = false;
  for (const std::string& id : zone_server_ids(n)) {
    auto it = status.find(id);
    server_online = server_online || (it != status.end() && it->second.online);
  }
  if (!server_online) return;
  // A failure is only logged. Nothing is remembered about it, so a later pass tries again while
  // the conditions above still hold.
  if (auto s = cmd_zone_create(node); s) {
    n.env->log("zone: сервер зоны подключён — зона .dht создана, ключ зоны на этом устройстве");
  } else {
    n.env->log(fmt::format("zone: зона не создана: {:#}", s.error()));
  }
}

}  // namespace korvel
