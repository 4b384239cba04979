#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/file_copy.h"
#include "core/link/device_names.h"
#include "core/link/link_conn.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/peer_answer.h"
#include "core/link/send_file.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/cloud_nodes/cloud_nodes_internal.h"
#include "features/cloud_nodes/transfer_link.h"
#include "features/delivery/delivery.h"
#include "features/notify/notify.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::chrono::seconds kAnnounceLimit{20};

// Ends when the push to `device` has shown no activity for longer than the stall limit
// at one of the checks; activity (a "sending" or "receiving" report less than 15 s ago)
// restarts the count.
asio::awaitable<void> stall_watch(Link node, std::string device, std::string name) {
  MonoTime start = node->clock->mono_now();
  for (;;) {
    co_await sleep_for(kPushCheckEvery);
    const MonoTime now = node->clock->mono_now();
    if (device_fresh(*node, device)) {
      start = now;
      continue;
    }
    if (now - start > kPushStallLimit) {
      node->env->log(
          fmt::format("link: очередь Облака: «{}» → {} — данные не идут 3 мин, откладываю", name, short_id(device)));
      co_return;
    }
  }
}

// The push raced against the stall watch; the push is dropped (cancelled) when the watch
// ends first.
asio::awaitable<Result<std::string>> push_with_stall_rule(Link node, std::string device, fs::path path,
                                                          std::optional<std::pair<std::string, std::string>> transfer,
                                                          std::string name) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  CloudPush push = cloud_nodes_state(*node).push;
  auto started = push ? push(node, device, path, transfer)
                      : cloud_send_item(node, device, path, transfer, true, false);
  auto group = ex::make_parallel_group(asio::co_spawn(executor, std::move(started), ex::deferred),
                                       asio::co_spawn(executor, stall_watch(node, device, name), ex::deferred));
  auto [order, e0, r0, e1] = co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return std::move(r0);
  }
  if (e1) std::rethrow_exception(e1);
  co_return fail(Error(ErrorKind::kTimeout, std::string(kStallText)).with_code(std::string(kStallCode)));
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Clears the worker's running flag on every way out, a cancelled run included.
// Ends the worker's turn once: early by end(), else when the worker leaves.
struct RunningFlag {
  LinkNode& node;
  bool ended = false;
  void end() {
    if (!std::exchange(ended, true)) transfer_worker_end(node);
  }
  ~RunningFlag() { end(); }
};

std::vector<std::string> have_list(const Json& answer) {
  std::vector<std::string> out;
  auto it = answer.is_object() ? answer.find("have") : answer.end();
  if (!answer.is_object() || it == answer.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

asio::awaitable<void> transfer_announce(Link node, std::string device) {
  std::vector<cloud_transfer::OpenItem> items = cloud_transfer::unannounced(*node, device);
  if (items.empty()) co_return;
  std::vector<HashItem> wanted;
  const fs::path outbox = cloud_outbox_folder(*node);
  for (const auto& it : items) {
    if (it.hash.empty() && !it.qname.empty()) wanted.push_back(HashItem{it.id, outbox / it.qname});
  }
  if (!wanted.empty()) {
    const std::vector<HashResult> hashes = co_await files_hash_job(std::move(wanted));
    for (const auto& [id, hash] : hashes) {
      cloud_transfer::set_hash(*node, id, hash);
      for (auto& it : items) {
        if (it.id == id) it.hash = hash;
      }
    }
  }
  std::vector<std::string> batches;
  for (const auto& it : items) {
    if (batches.empty() || batches.back() != it.batch) batches.push_back(it.batch);
  }
  for (const auto& batch : batches) {
    Json files = Json::array();
    std::vector<std::string> ids;
    for (const auto& it : items) {
      if (it.batch != batch) continue;
      Json f{{"id", it.id}, {"name", it.name}, {"size", it.size}};
      if (!it.hash.empty()) f["blake3"] = it.hash;
      files.push_back(std::move(f));
      ids.push_back(it.id);
    }
    Json request{{"t", "xfer_announce"}, {"batch", batch}, {"files", std::move(files)}};
    auto answer = co_await with_timeout(send_file(node, device, std::move(request)), kAnnounceLimit);
    std::vector<std::string> have;
    if (answer) {
      have = have_list(*answer);
    } else if (!answer.error().has_code(kCodeUnknownRequest)) {
      continue;
    }
    cloud_transfer::mark_announced(*node, ids, have, device);
  }
  cloud_transfer::save(*node);
}

namespace {

// Marks `id` off line for the rest of the pass.
void set_offline(std::vector<StorageCandidate>& candidates, const std::string& id) {
  for (auto& c : candidates) {
    if (c.id == id) c.online = false;
  }
}

// The record of a listed file; none for a file without one while a save may still be
// adding its record (the pass leaves that file alone).
std::optional<Queued> record_to_place(CloudNodesState& st, const std::string& name) {
  std::lock_guard lock(st.outbox_mu);
  if (auto it = st.outbox.find(name); it != st.outbox.end()) return it->second;
  if (st.saves_placing > 0) return std::nullopt;
  return Queued{};
}

// One pass over `listing`; the caller holds the worker flag, which the pass gives back.
asio::awaitable<void> cloud_queue_pass(Link node, std::vector<OutboxEntry> listing) {
  CloudNodesState& st = cloud_nodes_state(*node);
  RunningFlag running{*node};
  const uint64_t generation = transfer_generation(*node);
  std::vector<StorageCandidate> candidates = co_await cloud_storage_nodes_probed(node, true);
  cloud_transfer::emit_progress(*node, false);
  const std::string me = own_id(*node);
  std::vector<std::string> announced;

  for (const OutboxEntry& entry : listing) {
    if (transfer_halted(*node, generation)) break;
    const fs::path path = cloud_outbox_folder(*node) / entry.name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    std::optional<Queued> taken = record_to_place(st, entry.name);
    if (!taken) continue;
    Queued rec = std::move(*taken);
    auto transfer = cloud_transfer::item_open(*node, entry.name);
    rec.copies = std::max<uint64_t>(rec.copies, 1);
    if (rec.only && std::none_of(candidates.begin(), candidates.end(),
                                 [&](const StorageCandidate& c) { return c.id == *rec.only; })) {
      rec.only.reset();
    }
    const CloudTarget target{rec.only, static_cast<uint32_t>(std::min<uint64_t>(rec.copies, UINT32_MAX))};
    for (const std::string& n : cloud_node_order(target, candidates, rec.done)) {
      if (n == me) {
        auto copied = co_await run_blocking(copy_to_free_name, path, node->cloud_dir, entry.name, st.test_folder_sync);
        if (copied) {
          notify_new_cloud_file(node, me, path_to_text(copied->filename()));
          rec.done.push_back(me);
        } else {
          node->env->log(
              fmt::format("link: очередь Облака: «{}» не скопирован в Облако: {:#}", entry.name, copied.error()));
          set_offline(candidates, me);
        }
        continue;
      }
      node->env->journal("cloud", fmt::format("Очередь Облака: «{}» → «{}»", entry.name, device_name_of(*node, n)), "");
      if (transfer) {
        if (!contains(announced, n)) {
          co_await transfer_announce(node, n);
          announced.push_back(n);
        }
        if (cloud_transfer::item_has_name(*node, transfer->first, n)) {
          node->env->journal(
              "cloud", fmt::format("«{}» уже в Облаке «{}» — не передаю", entry.name, device_name_of(*node, n)), "");
          cloud_transfer::mark_in_cloud(*node, transfer->first);
          rec.done.push_back(n);
          continue;
        }
      }
      Result<std::string> outcome = co_await push_with_stall_rule(node, n, path, transfer, entry.name);
      if (!outcome && outcome.error().has_code(kStallCode)) {
        co_await conn_forget(node, n);
      }
      if (transfer) {
        cloud_transfer::record_outcome(*node, transfer->first, outcome.has_value(),
                                      outcome ? "" : outcome.error().long_text());
      }
      if (outcome) {
        rec.done.push_back(n);
      } else {
        set_offline(candidates, n);
      }
    }
    if (rec.done.size() < rec.copies) {
      std::lock_guard lock(st.outbox_mu);
      st.outbox[entry.name] = rec;
    } else {
      fs::remove(path, ec);
      std::lock_guard lock(st.outbox_mu);
      st.outbox.erase(entry.name);
    }
  }

  {
    // Listed under the lock: a save places its file before it adds the record, so a
    // record added meanwhile always has its file in this listing.
    std::lock_guard lock(st.outbox_mu);
    const std::vector<OutboxEntry> after = cloud_outbox_files(*node);
    std::erase_if(st.outbox, [&](const auto& kv) {
      return std::none_of(after.begin(), after.end(), [&](const OutboxEntry& e) { return e.name == kv.first; });
    });
  }
  cloud_outbox_save(*node);
  running.end();
  cloud_transfer::emit_progress(*node, false);
}

}  // namespace

// One pass. A call that finds a pass running returns and changes nothing: what that pass
// could not see (a file queued or a storage device back after it listed them) waits for
// the next trigger.
asio::awaitable<void> cloud_queue_worker(Link node) {
  std::vector<OutboxEntry> listing = cloud_outbox_files(*node);
  if (listing.empty()) co_return;
  if (transfer_is_paused(*node)) co_return;
  if (!transfer_worker_begin(*node)) co_return;
  co_await cloud_queue_pass(node, std::move(listing));
}

}  // namespace korvel
