// The zone state on one node: its start from the state files, the table's save and the
// small reads the other parts share.
#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/default_server.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/loaders.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/state_writer.h"
#include "features/zone/zone_internal.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

bool stationary_record(const DevRec& r) { return !r.removed && kind_is_stationary(r.kind); }

// A key of another length is left where it is and not used; creating a zone moves it
// aside before it writes a new one.
std::optional<SecretKey> key_load(const fs::path& path) {
  auto bytes = read_file(path, 4096);
  if (!bytes || bytes->size() != kKeyLen) return std::nullopt;
  return SecretKey(KeyView(reinterpret_cast<const std::uint8_t*>(bytes->data()), kKeyLen));
}

}  // namespace

ZoneState& zone_state(LinkNode& node) { return node.feature<ZoneState>(); }

// Loads the module only as a whole: file, signature and a check against the update key. Whatever
// is missing or does not verify gives nullopt, so the caller can treat it as "no module here".
std::optional<LoadedModule> zone_registrar_load(const fs::path& folder) {
  auto key = update_public_key();
  if (!key) return std::nullopt;
  auto mod = read_file(folder / "registrar.mod", kModuleMaxBytes + 1);
  if (!mod) return std::nullopt;
  auto sig = read_file(folder / "registrar.mod.sig", 4096);
  if (!sig) return std::nullopt;
  auto checked = verify_module_signature(*key, *mod, *sig);
  // The signature alone is not enough: another module signed with the same key would verify too,
  // so the signed name must match.
  if (!checked || checked->name != "registrar") return std::nullopt;
  return LoadedModule{std::move(*checked), std::move(*mod), std::move(*sig)};
}

// Builds the state before anyone else can see it, so no locks are taken. The order matters: the
// table's key must be settled before the saved node list is checked against it.
std::shared_ptr<ZoneState> zone_init(const fs::path& data_dir, const fs::path& program_dir, Environment* env) {
  auto st = std::make_shared<ZoneState>();
  st->data_dir = data_dir;
  st->table = json_file_or_default<zone::Table>(
      data_dir / "zone.json", [](std::string_view t) { return jrec::from_text<zone::Table>(t); }, zone::Table{}, nullptr,
      env);
  // A key fixed into the build wins over the saved file. If the two differ, the whole table is
  // dropped, since its records belong to another zone.
  if (std::string preset = zone_preset_key(); !preset.empty() && preset != st->table.key) {
    st->table = zone::Table{};
    st->table.key = preset;
  }
  // Loaded without asking whether it fits the table; zone_signing_key makes that comparison on
  // each use.
  st->secret = key_load(data_dir / "zone.key");
  auto known = jrec::from_text<zone::Nodes>(read_file(data_dir / "zone_nodes.json", kStateFileMaxBytes).value_or(""));
  // A saved node list is trusted no more than a received one: it must carry the zone key's
  // signature, or it is ignored.
  if (known && !st->table.key.empty() && zone_nodes_verify(*known, st->table.key)) st->known = std::move(*known);
  std::error_code ec;
  st->role = fs::exists(data_dir / "zone_role", ec);
  std::optional<LoadedModule> beside;
  if (!program_dir.empty()) {
    st->program_modules = program_dir / "modules";
    beside = zone_registrar_load(st->program_modules);
  }
  std::optional<LoadedModule> fetched = zone_registrar_load(data_dir / "modules");
  // The module beside the program wins only if it is strictly newer or there is no fetched one.
  // With 1.2 in both places the fetched one stays, and so it does when either version cannot be
  // parsed.
  if (beside && (!fetched || version_is_newer(beside->module.version, fetched->module.version))) {
    st->registrar = std::move(beside);
  } else {
    st->registrar = std::move(fetched);
  }
  return st;
}

// The text is built inside the callback, which takes table_mu itself, so call this without holding
// that lock. A failed save is logged and not reported to the caller.
void zone_save(LinkNode& node) {
  ZoneState& st = zone_state(node);
  Status s = state_file_save(st.data_dir / "zone.json", [&st] {
    std::lock_guard lock(st.table_mu);
    return json::dump_pretty(to_json(st.table));
  });
  if (!s) node.env->log(fmt::format("zone: zone.json не записан: {:#}", s.error()));
}

std::uint64_t zone_now_secs(LinkNode& node) { return link_now_ms(node) / 1000; }

// Hands out the secret key only while its public half is the key of the present table. A key left
// over from another zone stays in memory but gives nullopt. The two locks are taken one after the
// other, never nested, so no lock order has to be kept here.
std::optional<SecretKey> zone_signing_key(LinkNode& node) {
  ZoneState& st = zone_state(node);
  std::optional<SecretKey> key;
  {
    std::lock_guard lock(st.key_mu);
    key = st.secret;
  }
  if (!key) return std::nullopt;
  std::string table_key;
  {
    std::lock_guard lock(st.table_mu);
    table_key = st.table.key;
  }
  if (zone_key_hex(*key) != table_key) return std::nullopt;
  return key;
}

// The build's key goes before the table's; an empty result means that this node knows no zone.
std::string zone_effective_key(LinkNode& node) {
  if (std::string preset = zone_preset_key(); !preset.empty()) return preset;
  ZoneState& st = zone_state(node);
  std::lock_guard lock(st.table_mu);
  return st.table.key;
}

bool this_device_is_zone_node(LinkNode& node) {
  if (!this_device_is_stationary(node)) return false;
  std::string me = own_id(node);
  ZoneState& st = zone_state(node);
  std::lock_guard lock(st.table_mu);
  const auto& ids = st.table.nodes.nodes;
  return std::find(ids.begin(), ids.end(), me) != ids.end();
}

std::vector<std::string> zone_server_ids(LinkNode& node) {
  std::vector<std::string> out;
  for (const DevRec& r : topo_snapshot(node)) {
    if (r.zone && stationary_record(r)) out.push_back(r.id);
  }
  return out;
}

bool is_zone_server_device(LinkNode& node, std::string_view id) {
  auto ids = zone_server_ids(node);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Joins two sources: the live ids give the order, and the device list tells which are stationary,
// not removed and not locked. A live id that the list does not know is skipped.
std::vector<std::string> own_veko_peers(LinkNode& node) {
  std::map<std::string, DevRec> tree;
  for (DevRec& r : topo_snapshot(node)) tree.emplace(r.id, std::move(r));
  std::vector<std::string> out;
  for (const std::string& id : live_own_device_ids(node)) {
    auto it = tree.find(id);
    if (it != tree.end() && stationary_record(it->second) && !it->second.locked) out.push_back(id);
  }
  return out;
}

std::string registrar_version(LinkNode& node) {
  ZoneState& st = zone_state(node);
  std::lock_guard lock(st.module_mu);
  return st.registrar ? st.registrar->module.version : std::string();
}

// Takes the first server of the list. The id is lowered so that it can be compared as text with
// other ids; a malformed one gives an empty string, as does an empty list.
std::string default_server_id() {
  auto servers = default_servers();
  if (!servers || servers->servers.empty()) return {};
  std::string id = servers->servers.front().node_id;
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can have.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return is_hex_id(id) ? id : std::string();
}

// Strictly newer. If either text is not a version the answer is false, so swapping the arguments
// does not turn a false into a true in that case.
bool version_is_newer(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  return va && vb && *va > *vb;
}

}  // namespace korvel
