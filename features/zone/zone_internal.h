// The zone feature's state on one node and the steps its parts share.
//
// Files of the data directory:
//   zone.json        the table (zone::Table), pretty JSON; saved through the state writer;
//                    one that does not read is moved aside, never saved over
//   zone.key         32 raw bytes, the zone's secret key, on the creating device only,
//                    0600, written once; one of another length is moved aside
//   zone_nodes.json  the node list last fetched from a zone node (zone::Nodes)
//   zone_role        a marker: this device serves the zone (read at start only)
//   modules/registrar.mod, modules/registrar.mod.sig
//                    the signed Registrar module, also in "modules" beside the program
//
// Locks: each item has its own, taken one at a time, never across a wait or an event.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "core/crypto.h"
#include "core/link/node.h"
#include "core/module_sig.h"
#include "core/zone.h"
#include "features/zone/zone_table.h"

namespace korvel {

struct LoadedModule {
  Module module;
  std::string mod_text;
  std::string sig_text;
};

// One answer of the zone nodes kept for later lookups of the same domain.
struct LookupEntry {
  std::optional<zone::Rec> rec;
  bool free = false;
  MonoTime stored_at;
};

class LocalSiteServer;

struct ZoneState {
  std::filesystem::path data_dir;
  std::filesystem::path program_modules;  // "modules" beside the program; empty: unknown

  mutable std::mutex table_mu;
  zone::Table table;
  mutable std::mutex key_mu;
  std::optional<SecretKey> secret;
  mutable std::mutex known_mu;
  zone::Nodes known;
  mutable std::mutex module_mu;
  std::optional<LoadedModule> registrar;
  mutable std::mutex cache_mu;
  std::map<std::string, LookupEntry> lookup_cache;
  // Open "korvel/svc/1" connections by device id; the lock is held while one is made.
  AsyncMutex svc_mu;
  std::map<std::string, p2p::Connection> svc_conns;
  mutable std::mutex site_server_mu;
  std::shared_ptr<LocalSiteServer> site_server;
  // Body bytes of the files this device's web server served.
  std::atomic<uint64_t> web_bytes{0};
  // Publishes run one at a time.
  std::mutex publish_mu;
  Notify changed;
  bool role = false;
};

ZoneState& zone_state(LinkNode& node);

// Reads the state files of `data_dir` (never fails: what does not read starts empty).
// `program_dir`: the folder of the running program, empty when unknown.
std::shared_ptr<ZoneState> zone_init(const std::filesystem::path& data_dir, const std::filesystem::path& program_dir,
                                     Environment* env = nullptr);
// The Registrar module of `folder`, when both files read and pass the check.
std::optional<LoadedModule> zone_registrar_load(const std::filesystem::path& folder);
void zone_save(LinkNode& node);

std::uint64_t zone_now_secs(LinkNode& node);
std::optional<SecretKey> zone_signing_key(LinkNode& node);
std::string zone_effective_key(LinkNode& node);
bool this_device_is_zone_node(LinkNode& node);
std::vector<std::string> zone_server_ids(LinkNode& node);
bool is_zone_server_device(LinkNode& node, std::string_view id);
std::vector<std::string> own_veko_peers(LinkNode& node);
std::string registrar_version(LinkNode& node);
// The id of the default server, the host of the built-in domains ("" when none).
std::string default_server_id();

nlohmann::json cmd_zone_state(LinkNode& node);
Status cmd_zone_create(const Link& node);
Status cmd_zone_node(const Link& node, std::string_view id, bool on);
Status cmd_zone_name_set(const Link& node, std::string_view name, std::string_view host, std::string_view title,
                         std::uint64_t until);
Status cmd_zone_name_del(const Link& node, std::string_view name);
// Saves the table, empties the lookup cache and sends the zone state event.
void zone_store_and_show(LinkNode& node);
// zone_store_and_show, then wakes the sync task: the step after every local change.
void zone_changed(const Link& node);
void zone_auto_create(const Link& node);

// The serving side of the three request kinds.
bool zone_peer_allowed(LinkNode& node, std::string_view peer);
nlohmann::json zone_serve_digest(const Link& node, std::string_view peer, const nlohmann::json& req);
nlohmann::json zone_serve_table(const Link& node, std::string_view peer, const nlohmann::json& req);
nlohmann::json zone_serve_module(LinkNode& node, std::string_view peer, const nlohmann::json& req);
std::size_t zone_table_accept(LinkNode& node, const zone::Table& received);

// The asking side, bounded by the caller.
asio::awaitable<Status> zone_sync_table(Link node, std::string device_id);
asio::awaitable<Status> zone_fetch_registrar(Link node, std::string device_id);
asio::awaitable<void> zone_sync_task(Link node);
bool version_is_newer(std::string_view a, std::string_view b);

// The browser proxy's service of the host "registrar.dht".
asio::awaitable<Status> zone_page_serve(Link node, asio::ip::tcp::socket stream, std::string host, uint16_t port);

}  // namespace korvel
