// Sealed copies of the local Cloud's documents and site objects on the storage devices.
#include <fmt/format.h>

#include "base/codec.h"
#include "base/dropped.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/link_conn.h"
#include "core/link/node.h"
#include "core/link/send_file.h"
#include "core/link/tarni.h"
#include "core/vault_pending.h"
#include "features/cloud_keep/cloud_keep.h"
#include "features/cloud_keep/cloud_keep_internal.h"
#include "features/cloud_keep/vault_copies.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/famcloud/famcloud.h"
#include "features/sites/sites.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string doc_copy_name(std::string_view doc) { return fmt::format("{}{}.bin", kInternalPrefix, doc); }

// A hidden copy's name as it may stand in a Cloud folder: one plain component with the
// prefix of sealed copies, so no name from the index reaches outside the folder.
bool copy_name_ok(std::string_view name) {
  return name.starts_with(kInternalPrefix) && name.size() > kInternalPrefix.size() &&
         name.find_first_of(std::string_view("/\\\0:", 4)) == std::string_view::npos;
}

Status write_copy_here(fs::path folder, std::string name, std::string bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "папка Облака не создана"));
  return write_file_atomic(folder / name, bytes, 0644);
}

Status write_temp(fs::path file, std::string bytes) { return write_file_atomic(file, bytes); }

// Puts one copy on `target`: straight into this device's Cloud folder, or through a
// temporary file pushed as a replacing "file".
asio::awaitable<Status> put_copy(Link node, std::string target, std::string temp_dir, std::string copy_name,
                                 std::string bytes) {
  if (target == own_id(*node)) {
    co_return co_await run_blocking(write_copy_here, node->cloud_dir, copy_name, std::move(bytes));
  }
  // Asked before the temporary file is written: a push the gate refuses costs nothing.
  if (Status gate = stealth_gate_request(*node, target, "file"); !gate) co_return gate;
  auto dir = vault_send_dir(*node->vault, temp_dir);
  if (!dir) co_return fail(std::move(dir).error());
  const fs::path file = *dir / copy_name;
  Status st = co_await run_blocking(write_temp, file, std::move(bytes));
  if (st) {
    auto pushed = co_await cloud_send_item(node, target, file, std::nullopt, true, true);
    if (!pushed) st = fail(std::move(pushed).error());
  }
  std::error_code ec;
  fs::remove_all(*dir, ec);
  co_return st;
}

// One site object's copy to another own device, on a stream of its own: the "file"
// header as one frame, the copy's bytes, the end of the sending side, then the framed
// answer. It passes the same stealth gate as a pushed file, and its waits are a pushed
// file's: a receiver that stops reading never holds the drain.
asio::awaitable<Status> site_copy_exchange(p2p::Connection& conn, const std::string& bytes, const Json& header,
                                           bool& stalled) {
  auto bi = co_await with_timeout(conn.open_bi(), kStreamOpenLimit);
  if (!bi) {
    stalled = is_timeout_error(bi.error());
    co_return fail(std::move(bi).error());
  }
  Status sent = co_await with_timeout(send_json(bi->first, header), kChunkWriteLimit);
  for (size_t at = 0; sent && at < bytes.size(); at += kSendChunk) {
    sent = co_await with_timeout(bi->first.write_all(std::string_view(bytes).substr(at, kSendChunk)), kChunkWriteLimit);
  }
  if (!sent) stalled = is_timeout_error(sent.error());
  if (sent) sent = bi->first.finish();
  // A receiver that refuses answers and stops reading, so a write may fail first: its
  // answer says why.
  auto answer = co_await with_timeout(recv_json(bi->second), kFileAnswerLimit);
  if (!answer) {
    if (!sent) co_return sent;
    stalled = stalled || is_timeout_error(answer.error());
    co_return fail(std::move(answer).error());
  }
  if (auto error = json::member_as<std::string>(*answer, "error")) co_return fail(ErrorKind::kRefused, "{}", *error);
  co_return sent;
}

// One site object's copy to another own device, on a stream of its own: the "file"
// header as one frame, the copy's bytes, the end of the sending side, then the framed
// answer. It passes the same stealth gate as a pushed file, and its waits are a pushed
// file's: a receiver that stops reading never holds the drain, and its connection is
// closed and dropped as a stalled push's is, so the next request does not wait on it.
asio::awaitable<Status> send_site_copy(Link node, std::string target, std::string copy_name,
                                       std::shared_ptr<const std::string> bytes) {
  if (Status gate = stealth_gate_request(*node, target, "file"); !gate) co_return gate;
  auto conn = co_await link_connect(node, target);
  if (!conn) co_return fail(std::move(conn).error());
  const std::vector<uint8_t> raw_id = node->env->random()->bytes(8);
  const Json header{{"t", "file"},
                    {"id", hex_encode(std::span<const uint8_t>(raw_id))},
                    {"name", copy_name},
                    {"size", bytes->size()},
                    {"cloud", true},
                    {"replace", true}};
  bool stalled = false;
  Status st = co_await site_copy_exchange(*conn, *bytes, header, stalled);
  if (stalled) {
    conn->close(0, "stalled");
    co_await conn_drop(node, target, *conn);
  } else if (conn->is_closed()) {
    co_await conn_drop(node, target, *conn);
  }
  if (st) cloud_nodes_state(*node).pushed_bytes += bytes->size();
  co_return st;
}

std::optional<std::vector<std::string>> phase_targets(LinkNode& node, const std::vector<StorageCandidate>& nodes) {
  const StorageSetting setting = storage_setting_normalize(tarni_settings(node).storage.value);
  auto placement = cloud_mode_resolve(setting.mode, setting.node, nodes, std::nullopt);
  if (!placement) return std::nullopt;
  return cloud_node_order(*placement, nodes, {});
}

uint64_t sent_of(const std::map<std::string, uint64_t>& sent, const std::string& id) {
  auto it = sent.find(id);
  return it == sent.end() ? 0 : it->second;
}

// True when the document may be tried now; records the attempt.
bool doc_throttle_pass(LinkNode& node, const std::string& name) {
  CloudKeepState& st = cloud_keep_state(node);
  const MonoTime now = node.clock->mono_now();
  {
    std::lock_guard lock(st.throttle_mu);
    auto it = st.doc_tried.find(name);
    if (it != st.doc_tried.end() && now - it->second < kDocCopyPause) return false;
  }
  std::lock_guard lock(st.throttle_mu);
  st.doc_tried[name] = now;
  return true;
}

nlohmann::json delete_request(const std::string& copy) {
  Json names = Json::array();
  names.push_back(copy);
  return Json{{"t", "delete"}, {"names", std::move(names)}};
}

// A mark that was not stored stays in the open index, and the next index change stores
// it; a close before that only sends the copy (or asks for the removal) once more.
void mark_logged(LinkNode& node, const Status& marked) {
  drop_failure(*node.env, marked, "tarni-bridge: отметка о копии запишется со следующим изменением индекса");
}

void remove_here(fs::path file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

bool local_cloud_has_pending_move(LinkNode& node) {
  if (!vault_gone_areas_list(*node.vault).empty()) return true;
  if (vault_areas_list(*node.vault).empty()) return false;
  std::vector<std::string> ids;
  for (const auto& c : cloud_storage_nodes(node)) ids.push_back(c.id);
  return !vault_site_objects_all(*node.vault, ids).empty();
}

bool famcloud_is_joined_node(LinkNode& node, const std::vector<std::string>& entries) {
  const FamcloudApi* family = node.published<FamcloudApi>();
  return !family || family->all_usable_listed(node, entries);
}

asio::awaitable<void> tarni_copy_documents(Link node, std::vector<StorageCandidate> nodes) {
  auto targets = phase_targets(*node, nodes);
  if (!targets) co_return;
  const auto docs = co_await run_blocking_on(node->vault, vault_docs_list);
  for (const auto& doc : docs) {
    const std::string& name = doc.first;
    const DocMeta& meta = doc.second;
    if (!vault_doc_name_valid(name)) continue;
    std::vector<std::string> due;
    for (const auto& t : *targets) {
      if (sent_of(meta.sent, t) < meta.ver) due.push_back(t);
    }
    if (due.empty() || !doc_throttle_pass(*node, name)) continue;
    auto raw = co_await run_blocking_on(node->vault, vault_doc_raw, std::string(name));
    if (!raw) continue;
    for (const auto& t : due) {
      Status st = co_await put_copy(node, t, "doc-" + name, doc_copy_name(name), raw->bytes);
      if (st) {
        mark_logged(*node, co_await run_blocking_on(node->vault, vault_doc_mark_sent, std::string(name),
                                                    std::string(t), raw->ver));
      }
    }
  }
}

asio::awaitable<void> tarni_remove_gone_copies(Link node, std::vector<StorageCandidate> nodes) {
  const std::string me = own_id(*node);
  const auto gone = co_await run_blocking_on(node->vault, vault_gone_areas_list);
  for (const auto& item : gone) {
    const std::string& copy = item.first;
    for (const auto& n : item.second) {
      auto known = std::find_if(nodes.begin(), nodes.end(), [&](const auto& c) { return c.id == n; });
      if (n == me) {
        if (copy_name_ok(copy)) co_await run_blocking(remove_here, node->cloud_dir / copy);
      } else if (known != nodes.end()) {
        if (!known->online) continue;
        auto answer = co_await send_file(node, n, delete_request(copy));
        if (!answer) continue;
      }
      mark_logged(*node, co_await run_blocking_on(node->vault, vault_gone_copy_done, std::string(copy), std::string(n)));
    }
  }
}

asio::awaitable<void> tarni_copy_site_objects(Link node, std::vector<StorageCandidate> nodes) {
  auto targets = phase_targets(*node, nodes);
  if (!targets || targets->empty()) co_return;
  const auto objects = co_await run_blocking_on(node->vault, vault_site_objects_all, *targets);
  for (const SiteObjectToSend& obj : objects) {
    if (obj.ver == 0 || !copy_name_ok(obj.node_file)) continue;
    auto raw = co_await run_blocking_on(node->vault, vault_site_object_raw, std::string(obj.area),
                                     std::string(obj.name));
    if (!raw) continue;
    const auto bytes = std::make_shared<const std::string>(std::move(raw->bytes));
    for (const auto& t : *targets) {
      if (sent_of(obj.sent, t) >= obj.ver) continue;
      if (t == own_id(*node)) {
        if (!co_await run_blocking(write_copy_here, node->cloud_dir, obj.node_file, std::string(*bytes))) continue;
      } else if (Status st = co_await send_site_copy(node, t, obj.node_file, bytes); !st) {
        node->env->log(fmt::format("tarni-bridge: копия объекта {} на {} не отправлена: {:#}", obj.area,
                                   short_node(t), st.error()));
        continue;
      }
      mark_logged(*node, co_await run_blocking_on(node->vault, vault_site_object_mark_sent, std::string(obj.area),
                                                  std::string(obj.name), std::string(t), raw->ver));
    }
  }
}

}  // namespace korvel
