/*
 * Manages the storage this node lends to family members: it creates, resizes, releases and deletes
 * grants, weighs them against the disk, and builds the state for the UI and the codes that let a
 * member in. Grants sit in FamcloudState under owner_mu and the guests' live connections under
 * conns_mu, while used space is read from each grant's index on disk. A change edits the grants
 * under the lock, releases it, saves, tells the member's devices where needed and emits the state.
 * The release must come first, because owner_save, free_space_check and grant_delete take owner_mu
 * themselves. Notices run as separate tasks, and a lost one undoes nothing.
 */
#include <sys/statvfs.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/framed.h"
#include "core/link/node_time.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"
#include "core/vault.h"
#include "features/cloud/cloud.h"
#include "features/famcloud/famcloud_internal.h"

namespace korvel::famcloud {
namespace {

constexpr std::string_view kNoGrant = "такого Облака нет";
constexpr std::string_view kQuotaRange = "укажите квоту — от 1 ГБ (без ограничения нельзя)";

// Two characters per byte, so 16 bytes give 32 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  random_bytes(b);
  return hex_encode(b);
}

// Returns a copy so that the caller can walk the devices or read the key without the lock, while
// other threads change the list.
std::optional<Grant> grant_copy(FamcloudState& st, std::string_view id) {
  std::lock_guard lock(st.owner_mu);
  for (const Grant& g : st.grants) {
    if (g.id == id) return g;
  }
  return std::nullopt;
}

// Reads the index file at each call, so the callers here do it while not holding owner_mu.
std::uint64_t used_of(LinkNode& node, std::string_view grant_id) {
  return index_used(index_load(node, grant_id));
}

void journal(LinkNode& node, std::string_view text, std::string_view detail = {}) {
  node.env->journal("cloud", text, detail);
}

// The "joined" list of the state: the member side's records, while the local Cloud is open.
Json joined_rows(LinkNode& node) {
  Json rows = Json::array();
  // A missing or closed vault gives an empty array, so the UI finds a list under "joined" in
  // either case.
  if (!node.vault || !vault_is_open(*node.vault)) return rows;
  auto doc = kv_get(node, "famcloud");
  if (!doc || !doc->is_array()) return rows;
  for (const Json& r : *doc) {
    if (!r.is_object()) continue;
    Json row = Json::object();
    // Only the listed fields go out to the UI. Anything else in a stored record, such as an access
    // key, stays out of the event unless it is added here.
    for (const char* key : {"id", "host", "node_name", "quota", "used", "release", "state", "updated"}) {
      if (r.contains(key)) row[key] = r[key];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

asio::awaitable<Status> notice_exchange(p2p::Connection conn, Json notice) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(std::move(bi).error());
  if (Status sent = co_await send_json(bi->first, notice); !sent) co_return sent;
  if (Status fin = bi->first.finish(); !fin) co_return fin;
  // Waiting for the answer matters when push_task closes the connection next: it shows that the
  // device has read the notice. The content of the answer is not used.
  auto answer = co_await recv_json(bi->second);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return Status{};
}

// The close comes after the exchange or after kNoticeLimit, whichever is first, so a device gets
// its chance to read the notice and a silent one cannot hold the connection open.
asio::awaitable<void> push_task(p2p::Connection conn, Json notice, bool close) {
  auto run = notice_exchange(conn, std::move(notice));
  // Advice only: the owner's own records decide what the guest may do.
  (void)co_await with_timeout(std::move(run), kNoticeLimit);
  if (close) conn.close(0, "revoked");
}

}  // namespace

// Call it without owner_mu held, as the lambda takes that lock. The grants are copied under it and
// turned into text after it is released. A failed write is only logged: the change stays in memory
// and the caller is not told.
void owner_save(LinkNode& node) {
  FamcloudState& st = famcloud_state(node);
  Status saved = state_file_save(st.state_path, [&st] {
    Owner copy;
    {
      std::lock_guard lock(st.owner_mu);
      copy.grants = st.grants;
    }
    return json::dump_pretty(to_json(copy));
  });
  if (!saved) node.env->log(fmt::format("famcloud: выданные Облака не сохранены: {:#}", saved.error()));
}

std::optional<std::uint64_t> volume_free(LinkNode& node, const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return std::nullopt;
  // A disk probe set in the hooks replaces the system call, but the folder must exist in both
  // cases.
  if (const OwnRecordProbes probes = node.hooks().probes; probes.disk) return probes.disk(folder).free;
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 262144 blocks of 4096
  // bytes are 1 GiB. The cast comes before the product so that it is computed in 64 bits.
  return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

// Falls back to the data folder when the Cloud folder does not exist or cannot be measured.
std::optional<std::uint64_t> free_bytes(LinkNode& node) {
  if (auto free = volume_free(node, node.cloud_dir)) return free;
  return volume_free(node, node.data_dir);
}

// The summary meant for the member's side, with the same fields that join reads from "cloud". The
// key is not among them.
Json grant_info(LinkNode& node, const Grant& grant, std::uint64_t used) {
  return Json{{"id", grant.id},
              {"node_name", device_name(node)},
              {"quota", grant.quota},
              {"used", used},
              {"release", grant.release}};
}

Json state_json(LinkNode& node) {
  FamcloudState& st = famcloud_state(node);
  std::vector<Grant> grants;
  {
    std::lock_guard lock(st.owner_mu);
    grants = st.grants;
  }
  Json rows = Json::array();
  for (const Grant& g : grants) {
    const Index index = index_load(node, g.id);
    Json devices = Json::array();
    for (const FcDev& d : g.devices) {
      devices.push_back(
          {{"id", d.id}, {"kind", d.kind}, {"name", d.name}, {"added", d.added}, {"last_seen", d.last_seen}});
    }
    // The grant's key is left out of the row; in this code it leaves the node through grant_code.
    rows.push_back({{"id", g.id},
                    {"contact", g.contact},
                    {"fid", g.fid},
                    {"name", g.name},
                    {"quota", g.quota},
                    {"used", index_used(index)},
                    {"count", index.blobs.size()},
                    {"release", g.release},
                    {"created", g.created},
                    {"devices", std::move(devices)}});
  }
  return Json{{"type", "fc"},
              {"kind", "state"},
              {"node", this_device_is_stationary(node)},
              // Only the quota rule falls back to the data folder: the page shows the Cloud's disk.
              {"free", volume_free(node, node.cloud_dir).value_or(0)},
              {"grants", std::move(rows)},
              {"joined", joined_rows(node)}};
}

void emit_state(LinkNode& node) { emit_ui_event(node, state_json(node)); }

// Counts what is promised, not just what is used. With 100 GB free and another grant of 50 GB that
// has used 20, 30 GB is reserved. A new grant of 60 GB fits, because 30 is within the 40 left
// over; one of 80 does not, and the message then names 70 GB. An empty grant_id means a new grant.
Status free_space_check(LinkNode& node, std::string_view grant_id, std::uint64_t bytes) {
  // A disk that cannot be measured counts as having no free space, so any request for more is
  // refused.
  const std::uint64_t free = free_bytes(node).value_or(0);
  FamcloudState& st = famcloud_state(node);
  std::vector<std::pair<std::string, std::uint64_t>> quotas;
  {
    std::lock_guard lock(st.owner_mu);
    for (const Grant& g : st.grants) quotas.emplace_back(g.id, g.quota);
  }
  std::uint64_t reserved = 0;
  std::uint64_t own_used = 0;
  for (const auto& [id, quota] : quotas) {
    const std::uint64_t used = used_of(node, id);
    if (id == grant_id) {
      own_used = used;
      continue;
    }
    reserved += quota > used ? quota - used : 0;
  }
  // Files already stored by the grant being resized no longer count as free space, so only the
  // growth is needed: 10 GB used and a new quota of 60 GB need 50.
  const std::uint64_t need = grant_id.empty() ? bytes : (bytes > own_used ? bytes - own_used : 0);
  // Testing need first keeps the subtraction from wrapping below zero, and no sum is formed that
  // could overflow.
  if (need <= free && reserved <= free - need) return {};
  return fail(ErrorKind::kLimit, "на диске Облака свободно {} — с уже выданными квотами больше не поместится",
              size_text(free > reserved ? free - reserved : 0));
}

Result<std::string> grant_create(LinkNode& node, std::string_view contact, std::string_view fid,
                                 std::string_view name_in, std::uint64_t quota_gb) {
  if (!this_device_is_stationary(node)) {
    return fail(ErrorKind::kDenied, "Облако для Семьи выдаёт только узел: компьютер, сервер или NAS");
  }
  if (contact.size() < 3 || !contact.starts_with("fam") || fid.empty()) {
    return fail(ErrorKind::kInvalid, "Облако выдаётся только члену Семьи");
  }
  // Trimmed before it is cut, so leading spaces do not use up the 80, and a name of spaces alone
  // is caught as empty below.
  const std::string name = utf8_cut(trim_unicode_space(name_in), 80);
  if (name.empty()) return fail(ErrorKind::kInvalid, "не указано, кому");
  if (quota_gb < 1 || quota_gb > kMaxQuotaGb) return fail(ErrorKind::kInvalid, "{}", kQuotaRange);
  FamcloudState& st = famcloud_state(node);
  // Takes no lock itself: both calls below hold owner_mu. A member is recognised by fid, not by
  // name or contact.
  auto duplicate = [&]() -> Status {
    for (const Grant& g : st.grants) {
      if (g.fid == fid) {
        return fail(ErrorKind::kDenied, "у «{}» уже есть Облако на этом узле — измените квоту", name);
      }
    }
    return {};
  };
  {
    // This early check gives the clearer error before the disk is weighed. The lock cannot stay
    // held until the insertion, because free_space_check takes it too.
    std::lock_guard lock(st.owner_mu);
    TRY(duplicate());
  }
  TRY(free_space_check(node, "", quota_gb * kGiB));
  Grant g;
  // Gives 32 hex characters and keeps 16, the length that valid_grant_id and the member's join
  // accept.
  g.id = random_hex(16).substr(0, 16);
  g.contact = std::string(contact);
  g.fid = std::string(fid);
  g.name = name;
  g.quota = quota_gb * kGiB;
  // 32 lowercase hex characters, the form the grant's decode demands when the state is loaded
  // again.
  g.key = random_hex(16);
  g.created = link_now_ms(node);
  {
    // Checked again with the insertion: two creates for one member give one grant.
    std::lock_guard lock(st.owner_mu);
    TRY(duplicate());
    st.grants.push_back(g);
  }
  owner_save(node);
  journal(node, fmt::format("Облако для Семьи: «{}» — {} ГБ", name, quota_gb));
  emit_state(node);
  return g.id;
}

// The new quota may equal what is used but not go below it. An id of the wrong form counts as zero
// used here and ends as "not found" at the lookup below.
Status set_quota(LinkNode& node, std::string_view grant_id, std::uint64_t quota_gb) {
  if (quota_gb < 1 || quota_gb > kMaxQuotaGb) return fail(ErrorKind::kInvalid, "{}", kQuotaRange);
  const std::uint64_t used = valid_grant_id(grant_id) ? used_of(node, grant_id) : 0;
  if (quota_gb * kGiB < used) {
    return fail(ErrorKind::kInvalid, "занято {} — квота не может быть меньше", size_text(used));
  }
  TRY(free_space_check(node, grant_id, quota_gb * kGiB));
  FamcloudState& st = famcloud_state(node);
  std::string name;
  {
    std::lock_guard lock(st.owner_mu);
    auto it = std::find_if(st.grants.begin(), st.grants.end(), [&](const Grant& g) { return g.id == grant_id; });
    if (it == st.grants.end()) return fail(ErrorKind::kNotFound, "{}", kNoGrant);
    it->quota = quota_gb * kGiB;
    name = it->name;
  }
  owner_save(node);
  journal(node, fmt::format("Облако для Семьи: «{}» — квота {} ГБ", name, quota_gb));
  // On the member's side this notice leads to a refresh, which fetches the new quota; the notice
  // itself carries just the type and the id.
  notify_devices(node, grant_id, Json{{"t", "changed"}});
  emit_state(node);
  return {};
}

// Returns true when the cloud was empty and is deleted at once, false when it holds files and the
// member is asked to clear it. In the second case the grant stays and only its release flag is
// set.
Result<bool> grant_release(LinkNode& node, std::string_view grant_id) {
  const std::uint64_t used = valid_grant_id(grant_id) ? used_of(node, grant_id) : 0;
  FamcloudState& st = famcloud_state(node);
  std::string name;
  {
    std::lock_guard lock(st.owner_mu);
    auto it = std::find_if(st.grants.begin(), st.grants.end(), [&](const Grant& g) { return g.id == grant_id; });
    if (it == st.grants.end()) return fail(ErrorKind::kNotFound, "{}", kNoGrant);
    if (used > 0) it->release = true;
    name = it->name;
  }
  // Stands outside the lock because grant_delete takes owner_mu; it also saves, notifies and emits
  // the state, hence the early return.
  if (used == 0) {
    grant_delete(node, grant_id);
    return true;
  }
  owner_save(node);
  journal(node, fmt::format("Облако для Семьи: «{}» попросили освободить место", name),
          fmt::format("занято {}", size_text(used)));
  notify_devices(node, grant_id, Json{{"t", "changed"}});
  emit_state(node);
  return false;
}

// The devices are notified so that their records lose the flag too; turning it off shows no toast
// in after_change.
Status release_cancel(LinkNode& node, std::string_view grant_id) {
  FamcloudState& st = famcloud_state(node);
  {
    std::lock_guard lock(st.owner_mu);
    auto it = std::find_if(st.grants.begin(), st.grants.end(), [&](const Grant& g) { return g.id == grant_id; });
    if (it == st.grants.end()) return fail(ErrorKind::kNotFound, "{}", kNoGrant);
    it->release = false;
  }
  owner_save(node);
  notify_devices(node, grant_id, Json{{"t", "changed"}});
  emit_state(node);
  return {};
}

Status drop_device(LinkNode& node, std::string_view grant_id, std::string_view device_id) {
  FamcloudState& st = famcloud_state(node);
  {
    std::lock_guard lock(st.owner_mu);
    auto it = std::find_if(st.grants.begin(), st.grants.end(), [&](const Grant& g) { return g.id == grant_id; });
    if (it == st.grants.end()) return fail(ErrorKind::kNotFound, "{}", kNoGrant);
    // A device id that is not on the list removes nothing and is not an error.
    std::erase_if(it->devices, [&](const FcDev& d) { return d.id == device_id; });
  }
  owner_save(node);
  // Goes to push directly, as the device is no longer on the grant's list and notify_devices would
  // miss it. The id is therefore put into the notice by hand.
  push(node, {std::string(device_id)}, Json{{"t", "changed"}, {"id", grant_id}}, true);
  emit_state(node);
  return {};
}

// A second call for the same grant finds nothing and returns, with no second notice or toast.
void grant_delete(LinkNode& node, std::string_view grant_id) {
  FamcloudState& st = famcloud_state(node);
  std::optional<Grant> removed;
  {
    std::lock_guard lock(st.owner_mu);
    auto it = std::find_if(st.grants.begin(), st.grants.end(), [&](const Grant& g) { return g.id == grant_id; });
    if (it == st.grants.end()) return;
    // Taken out whole before the erase, because its device list and name are needed after the
    // grant is gone.
    removed = std::move(*it);
    st.grants.erase(it);
  }
  // Saved before the files go: if the program stops in between, a folder without a grant is left
  // behind, not a grant whose files are missing.
  owner_save(node);
  if (auto dir = grant_dir(node, grant_id)) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  }
  std::vector<std::string> ids;
  for (const FcDev& d : removed->devices) ids.push_back(d.id);
  push(node, ids, Json{{"t", "revoked"}, {"id", grant_id}}, true);
  journal(node, fmt::format("Облако для Семьи: у «{}» забрано", removed->name), "файлов не осталось");
  emit_toast(node, fmt::format("Облако «{}» забрано — файлов не осталось", removed->name));
  emit_state(node);
}

// Adds the id to the notice and sends it to each of the grant's devices, leaving their connections
// open. An unknown grant gives an empty list, so nothing is sent.
void notify_devices(LinkNode& node, std::string_view grant_id, Json notice) {
  notice["id"] = grant_id;
  std::vector<std::string> ids;
  if (auto g = grant_copy(famcloud_state(node), grant_id)) {
    for (const FcDev& d : g->devices) ids.push_back(d.id);
  }
  push(node, ids, notice, false);
}

// Devices without a live connection are skipped and nothing is queued for them. The notices go out
// in parallel, one task per device.
void push(LinkNode& node, const std::vector<std::string>& device_ids, const Json& notice, bool close) {
  FamcloudState& st = famcloud_state(node);
  for (const std::string& id : device_ids) {
    std::optional<p2p::Connection> conn;
    {
      std::lock_guard lock(st.conns_mu);
      auto it = st.conns.find(id);
      if (it == st.conns.end()) continue;
      conn = it->second;
      // Leaves the map under the same lock as the lookup, so no later push picks a connection that
      // is about to close. The copy taken above keeps it usable for the task.
      if (close) st.conns.erase(it);
    }
    spawn(node.executor, push_task(std::move(*conn), notice, close), "famcloud notice");
  }
}

Result<std::string> grant_code(LinkNode& node, std::string_view grant_id) {
  auto g = grant_copy(famcloud_state(node), grant_id);
  if (!g) return fail(ErrorKind::kNotFound, "{}", kNoGrant);
  // The code is the node's address text followed by "?fc=" and the grant's key, the value that
  // join sends back with "activate". Whoever has the code has the key.
  return fmt::format("{}?fc={}", qr_ticket_text(node.endpoint.node_addr()), g->key);
}

// Waits for the endpoint first, since the code holds the node's address as known at that moment.
// The outcome of the wait is ignored: past kOnlineWait the code is made anyway.
asio::awaitable<Result<Json>> ticket_task(Link node, std::string grant_id) {
  p2p::Endpoint endpoint = node->endpoint;
  (void)co_await endpoint.wait_online(std::chrono::duration_cast<std::chrono::milliseconds>(kOnlineWait));
  const std::string code = CO_TRY(grant_code(*node, grant_id));
  const std::string svg = CO_TRY(qr_svg(code));
  co_return Json{{"type", "fc"}, {"kind", "ticket"}, {"id", grant_id}, {"code", code}, {"svg", svg}};
}

asio::awaitable<Result<Json>> offer_parts(Link node, std::string grant_id) {
  p2p::Endpoint endpoint = node->endpoint;
  (void)co_await endpoint.wait_online(std::chrono::duration_cast<std::chrono::milliseconds>(kOnlineWait));
  const std::string code = CO_TRY(grant_code(*node, grant_id));
  // Looked up a second time because grant_code returns only text, and the grant may have been
  // deleted by another thread in the meantime.
  auto g = grant_copy(famcloud_state(*node), grant_id);
  if (!g) co_return fail(ErrorKind::kNotFound, "{}", kNoGrant);
  Json summary = grant_info(*node, *g, used_of(*node, grant_id));
  co_return Json{{"type", "fc"}, {"kind", "offer_parts"}, {"id", grant_id}, {"ticket", code}, {"cloud", summary}};
}

}  // namespace korvel::famcloud
