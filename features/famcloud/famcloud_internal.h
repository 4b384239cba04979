// The storage node's records, files and operations of the family Cloud.
//
// link_famcloud.json (link data folder; pretty JSON, written atomically with mode 0600,
// since it holds the access keys): {"grants": [{"id", "contact", "fid", "name", "quota",
// "key", "devices": [{"id", "kind", "name", "added", "last_seen"}], "created", "release"}]}.
// "id" (16 lower-case hex), "quota" (bytes, whole GiB) and "key" (32 lower-case hex) are
// required, as is a device's "id"; a file that misses one, or does not read at all, is
// moved aside as "link_famcloud.json.broken-<ms>" (journaled) and the node starts with no
// grants. It is read once, at link start; from then on memory is the state.
//
// <Cloud folder>/.famcloud/<grant id>/: index.json (compact: {"blobs": {<object id>:
// {"size", "ts", "meta"}}} with the ids in byte order), <object id>.bin (an object as the
// member sealed it) and, while an upload runs, <object id>.part<8 hex>. Object ids are 1 to
// 64 characters of 0-9, a-z, "_" and "-", so no id leaves its folder. An index that exists
// but does not read lists as empty and is never saved over: changes of that grant are
// refused until someone looks at it.
//
// "korvel/famcloud/1": one request per bidirectional stream, framed JSON
// (core/link/framed.h), {"t": kind, ...} → one answer, {"error": text} on failure.
//   activate {key, device: {kind, name}} → {ok, cloud}      leave → {ok}
//   stats → {cloud, count}        list → {items: [{id, size, ts, meta}]}
//   put {id, size, meta} + size raw bytes → {ok, cloud}     get {id} → {ok, size} + bytes
//   meta {id, meta} → {ok}        del {ids} → {deleted, cloud[, revoked: true]}
// "cloud" is the grant summary {id, node_name, quota, used, release}. The node sends
// notices {"t": "changed"|"revoked", "id"} on the member's own open connection and closes
// it with code 0 "revoked" after a notice that ends its access; in stealth mode every
// connection is closed with code 1 "stealth".
//
// Locks: the owner lock (grants), the lock of the live member connections and the
// storage lock (one load–change–save of an index) are never held together, never across
// a wait; the owner lock is never held while index files are read.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/crypto.h"
#include "core/link/feature.h"
#include "base/json_record.h"
#include "core/link/node.h"
#include "core/link/peer_edge.h"
#include "core/service/commands.h"
#include "platform/p2p/endpoint.h"

namespace korvel::famcloud {

using Json = nlohmann::json;

inline constexpr std::string_view kStateFile = "link_famcloud.json";
inline constexpr std::string_view kStoreFolder = ".famcloud";
inline constexpr std::uint64_t kGiB = 1ull << 30;
inline constexpr std::uint64_t kMaxQuotaGb = 100000;
inline constexpr std::size_t kMaxDevices = 10;
inline constexpr std::size_t kMetaMax = 98'304;
inline constexpr std::size_t kPiece = 65'536;
inline constexpr std::chrono::seconds kNoticeLimit{10};
inline constexpr std::chrono::seconds kDownloadDrain{30};
inline constexpr std::chrono::seconds kOnlineWait{15};

struct FcDev {
  std::string id;
  std::string kind;
  std::string name;
  std::uint64_t added = 0;
  std::uint64_t last_seen = 0;
};

struct Grant {
  std::string id;
  std::string contact;
  std::string fid;
  std::string name;
  std::uint64_t quota = 0;
  std::string key;
  std::vector<FcDev> devices;
  std::uint64_t created = 0;
  bool release = false;
};

struct Owner {
  std::vector<Grant> grants;
};

Status decode(jrec::In in, FcDev& out);
Status decode(jrec::In in, Grant& out);
Status decode(jrec::In in, Owner& out);
nlohmann::ordered_json to_json(const FcDev& v);
nlohmann::ordered_json to_json(const Grant& v);
nlohmann::ordered_json to_json(const Owner& v);

struct Blob {
  std::uint64_t size = 0;
  std::uint64_t ts = 0;
  std::string meta;
};

Status decode(jrec::In in, Blob& out);
nlohmann::ordered_json to_json(const Blob& v);

struct Index {
  std::map<std::string, Blob> blobs;
  // The file exists but did not read: listed as empty, never saved over.
  bool broken = false;
};

// ---- the member side ----------------------------------------------------------------------
//
// The store document "famcloud" (encrypted local Cloud): a JSON array of Joined objects in
// the order they were stored, keys in field order. "id" and "host" are required; other
// keys may be missing (empty, 0, false) but hold their field's type when present. A
// record written as an array of up to 11 values in field order reads too. A document that
// exists but does not read is never written over (upsert and remove fail with the read
// error; the silent updates write only when a record matched).

inline constexpr std::string_view kJoinedDoc = "famcloud";
inline constexpr std::chrono::seconds kConnectLimit{15};
inline constexpr std::chrono::seconds kCallLimit{30};
inline constexpr std::size_t kAnswerMax = 8'388'608;
// The storage node's notices ("changed", "revoked", …) are a few short keys.
inline constexpr PushBounds kNoticeBounds = kPushBounds;
inline constexpr std::uint64_t kThumbMaxPlain = 41'943'040;
inline constexpr std::size_t kOverviewPhotos = 60;

struct Joined {
  std::string id;
  std::string host;
  std::string ticket;
  std::string key;
  std::string k;
  std::string node_name;
  std::uint64_t quota = 0;
  std::uint64_t used = 0;
  bool release = false;
  std::string state;
  std::uint64_t updated = 0;
};

// One joined cloud listed: its record and its rows, or the error text.
struct Listed {
  Joined record;
  Result<Json> rows = Json::array();
};

// The family-Cloud section of one node.
struct FamcloudState {
  std::mutex owner_mu;
  std::vector<Grant> grants;
  // Device id → its open connection: every accepted one, grant or not.
  std::mutex conns_mu;
  std::map<std::string, p2p::Connection> conns;
  // One load–change–save of any grant's index.
  std::mutex storage_mu;
  std::filesystem::path state_path;

  // Member side. joined_mu: one read–change–write of the "famcloud" document.
  std::mutex joined_mu;
  // Storage node id ("host") → the open connection to it; held only for a lookup,
  // insert or removal. Per-node connect locks ("fc:" + host, conn_slot) come first.
  AsyncMutex node_conns_mu;
  std::map<std::string, p2p::Connection> node_conns;
  // Cloud id → the rows of its latest listing.
  std::mutex lists_mu;
  std::map<std::string, Json> lists;
  // (device, name) → the other places holding a copy, from the latest merge.
  std::mutex copies_mu;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> copies;
  // Tests: 0 or 1 in place of this device's stationary kind; -1 reads the device.
  std::atomic<int> test_stationary{-1};
};

FamcloudState& famcloud_state(LinkNode& node);

// ---- records and storage ---------------------------------------------------------------

bool valid_grant_id(std::string_view id);
bool valid_object_id(std::string_view id);
// «{} МБ» below 1 GiB (MiB rounded up), else «{:.1f} ГБ».
std::string size_text(std::uint64_t bytes);

// <Cloud folder>/.famcloud/<grant id>; an error for an id that is not 16 lower-case hex.
Result<std::filesystem::path> grant_dir(LinkNode& node, std::string_view grant_id);
// Never fails: missing gives empty; a file that does not read gives empty and broken.
Index index_load(LinkNode& node, std::string_view grant_id);
// Writes index.json through the state files' one writer (atomic and synced).
Status index_save(LinkNode& node, std::string_view grant_id, const Index& index);
std::uint64_t index_used(const Index& index);
bool quota_fits(const Index& index, std::string_view object_id, std::uint64_t size, std::uint64_t quota);
// Removes upload and index temporaries an interrupted run left in the grant folders.
void sweep_leftovers(LinkNode& node);

// ---- the owner side ----------------------------------------------------------------------

// Reads link_famcloud.json (moving a broken one aside); empty on any failure.
Owner owner_read(const std::filesystem::path& path, Environment& env);
void owner_save(LinkNode& node);
Json state_json(LinkNode& node);
void emit_state(LinkNode& node);
// Bytes available to the user on the volume holding `folder`, or nothing.
std::optional<std::uint64_t> volume_free(LinkNode& node, const std::filesystem::path& folder);
// Bytes free on the Cloud folder's volume (else the data folder's), or nothing.
std::optional<std::uint64_t> free_bytes(LinkNode& node);
Status free_space_check(LinkNode& node, std::string_view grant_id, std::uint64_t bytes);
Json grant_info(LinkNode& node, const Grant& grant, std::uint64_t used);

Result<std::string> grant_create(LinkNode& node, std::string_view contact, std::string_view fid,
                                 std::string_view name, std::uint64_t quota_gb);
Status set_quota(LinkNode& node, std::string_view grant_id, std::uint64_t quota_gb);
Result<bool> grant_release(LinkNode& node, std::string_view grant_id);
Status release_cancel(LinkNode& node, std::string_view grant_id);
Status drop_device(LinkNode& node, std::string_view grant_id, std::string_view device_id);
void grant_delete(LinkNode& node, std::string_view grant_id);
void notify_devices(LinkNode& node, std::string_view grant_id, Json notice);
void push(LinkNode& node, const std::vector<std::string>& device_ids, const Json& notice, bool close);

Result<std::string> grant_code(LinkNode& node, std::string_view grant_id);
asio::awaitable<Result<Json>> ticket_task(Link node, std::string grant_id);
asio::awaitable<Result<Json>> offer_parts(Link node, std::string grant_id);

// Serves the home node's management requests of section "cloud".
void serve_home_kinds(LinkNode& node);

// The whole non-negative number under `key` of an object, else nothing. Any JSON value
// may be passed.
std::optional<std::uint64_t> json_u64(const Json& obj, std::string_view key);
// A value as a whole non-negative number, else nothing.
std::optional<std::uint64_t> as_u64(const Json& v);

// ---- member records (famcloud_joined.cpp) -------------------------------------------------

Result<Joined> joined_from_json(const Json& value);
nlohmann::ordered_json to_json(const Joined& j);
// Every record; empty while the local Cloud is closed or the document does not read.
std::vector<Joined> joined_load(LinkNode& node);
// The usable records: state "ok", release false, k of 64 characters.
std::vector<Joined> joined_list(LinkNode& node);
bool joined_usable(const Joined& j);
bool all_usable_listed(LinkNode& node, const std::vector<std::string>& node_ids);
std::string node_label(LinkNode& node, std::string_view node_id);
struct Found {
  Joined record;
  SecretKey key;
};
Result<Found> joined_find(LinkNode& node, std::string_view cloud_id);
// Keeps the content key of an earlier record with the id (else draws one); a replaced
// unusable key writes a journal line.
Status joined_upsert(LinkNode& node, Joined record);
Status joined_remove(LinkNode& node, std::string_view cloud_id);
void joined_apply_cloud(LinkNode& node, std::string_view cloud_id, const Json& cloud);
void joined_mark_revoked(LinkNode& node, std::string_view cloud_id);
struct Code {
  p2p::NodeAddr addr;
  std::string key;
};
Result<Code> code_parse(std::string_view text);
// Control characters out and the length bounded, for toasts and the journal.
std::string shown_name(std::string_view name);

// ---- requests to storage nodes (famcloud_member.cpp) -------------------------------------

asio::awaitable<Result<p2p::Connection>> node_connect(Link node, Joined record);
// A new stream to the record's node with `request` written on it (the send half open).
asio::awaitable<Result<p2p::BiStream>> node_stream(Link node, Joined record, Json request);
asio::awaitable<Result<Json>> node_call(Link node, Joined record, Json request);
asio::awaitable<void> after_change(Link node, std::string cloud_id);
asio::awaitable<Result<std::string>> join(Link node, std::string code);
asio::awaitable<Status> refresh(Link node, std::string cloud_id);
asio::awaitable<Result<std::string>> leave(Link node, std::string cloud_id);
asio::awaitable<Result<std::uint64_t>> delete_objects(Link node, std::string cloud_id, std::vector<std::string> ids);
void forget_connection(LinkNode& node, const std::string& host);
void notice_handle(const Link& node, const std::string& host, const Json& notice);
asio::awaitable<std::vector<Listed>> list_all(Link node, std::chrono::seconds limit);

// ---- files (famcloud_files.cpp) ----------------------------------------------------------

asio::awaitable<Result<std::string>> put(Link node, std::string cloud_id, std::string path, std::string name,
                                         std::string sub);
asio::awaitable<Result<std::uint64_t>> get(Link node, std::string cloud_id, std::string object_id,
                                           std::filesystem::path destination);
asio::awaitable<Result<Json>> list(Link node, std::string cloud_id);
std::optional<std::string> row_id_by_name(std::string_view name, const Json& rows);
struct ObjectRef {
  std::string cloud_id;
  std::string object_id;
};
asio::awaitable<Result<ObjectRef>> open_file(Link node, std::string node_id, std::string name);
asio::awaitable<Result<std::filesystem::path>> fetch_to(Link node, std::string node_id, std::string name,
                                                        std::filesystem::path base);
std::filesystem::path open_dir(LinkNode& node);
std::filesystem::path fetch_dir(LinkNode& node);
// The family part of the Cloud drain (the caller holds the drain flag).
asio::awaitable<void> drain(Link node);
// The merge alone; rows_merge also replaces the table of copies.
Json rows_merge_table(Json first, Json second);
Json rows_merge(LinkNode& node, Json first, Json second);
std::vector<std::string> copies_of(LinkNode& node, const std::string& device, const std::string& name);
bool row_is_photo(const Json& row);
Json photo_rows(const Json& rows, std::size_t n);
void lists_forget(LinkNode& node, const std::string& cloud_id);

// ---- the command layer (famcloud_commands.cpp) -------------------------------------------

// The sixteen "fc_" rows, with typed arguments; each handler starts its work as a task that
// answers with the command's one event or «Облако для Семьи: …».
std::span<const CommandRow> command_rows();
// The "fc_" command `type` read by its row: its one event, nothing, or the failure
// («неизвестная команда «…»» for a name that is no row).
asio::awaitable<Result<std::optional<Json>>> dispatch(Link node, std::string type, Json command);
// The code and description of a home node's "fc_offer_parts" answer, or «дом не прислал
// код Облака».
Result<std::pair<std::string, Json>> offer_from_home(const Json& answer);
void command_start(const Link& node, std::string type, Json command);
void code_join_start(const Link& node, std::string code);
void publish_api(FeatureSetup& setup);

// ---- the request server ------------------------------------------------------------------

std::shared_ptr<p2p::ProtocolHandler> make_handler(const Link& node);

}  // namespace korvel::famcloud
