// Moving the content of local Cloud files to the storage devices.
#include <algorithm>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/file_names.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/send_file.h"
#include "core/link/tarni.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "core/vault_pending.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_keep/cloud_keep.h"
#include "features/cloud_keep/cloud_keep_internal.h"
#include "features/cloud_keep/vault_copies.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/delivery/delivery.h"
#include "features/notify/notify.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

bool is_family_entry(const std::string& d) { return d.size() > 2 && d.starts_with("fc:"); }

// Writes the plain content of `id` to a free name for `name` in the Cloud folder; the
// stored name.
Result<std::string> write_here(std::shared_ptr<Vault> vault, fs::path folder, std::string id, std::string name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "папка Облака не создана"));
  const fs::path path = unique_path_in_dir(folder, clean_file_name(name));
  TRY(vault_file_read(*vault, id, path));
  return path.filename().string();
}

Status write_temp(std::shared_ptr<Vault> vault, std::string id, fs::path file) {
  return vault_file_read(*vault, id, file);
}

// The sub-kind goes through the same relabel a storage device runs for the "label" request,
// so a sub-kind that does not fit the file is refused here as it is there; the move stands.
void label_here(std::shared_ptr<CloudCaches> caches, fs::path folder, std::string name, std::string sub) {
  (void)cloud_relabel_files(*caches, folder, {name}, std::nullopt, sub);
}

void album_here(std::shared_ptr<CloudCaches> caches, fs::path folder, std::string album, std::string name) {
  if (!cloud_set_add_files(*caches, folder, "album", album, {name}).written) {
    caches->env->log(fmt::format("tarni: «{}» здесь — в альбом «{}» не положен", name, album));
  }
}

Json one_name(const std::string& name) {
  Json names = Json::array();
  names.push_back(name);
  return names;
}

Json label_request(const std::string& name, const std::string& sub) {
  return Json{{"t", "label"}, {"names", one_name(name)}, {"sub", sub}};
}

Json album_request(const std::string& name, const std::string& album) {
  return Json{{"t", "set_add"}, {"kind", "album"}, {"name", album}, {"names", one_name(name)}};
}

// Moves F to T; the name T stored it under.
asio::awaitable<Result<std::string>> move_to(Link node, const Entry& f, const std::string& target) {
  if (target == own_id(*node)) {
    co_return co_await run_blocking(write_here, node->vault, node->cloud_dir, f.id, f.name);
  }
  // Asked before the content is written out: a push the gate refuses costs nothing.
  if (Status gate = stealth_gate_request(*node, target, "file"); !gate) co_return fail(std::move(gate).error());
  auto dir = vault_send_dir(*node->vault, f.id);
  if (!dir) co_return fail(std::move(dir).error());
  const fs::path file = *dir / safe_file_name(f.name);
  Status written = co_await run_blocking(write_temp, node->vault, f.id, file);
  Result<std::string> stored = fail(ErrorKind::kOther, "");
  if (written) {
    stored = co_await cloud_send_item(node, target, file, std::nullopt, true, false);
  } else {
    stored = fail(std::move(written).error());
  }
  std::error_code ec;
  fs::remove_all(*dir, ec);
  co_return stored;
}

asio::awaitable<void> move_file(Link node, const Entry& f, std::vector<StorageCandidate>& nodes,
                                const StorageSetting& setting, bool& changed) {
  if (transfer_is_paused(*node)) co_return;
  CloudTarget placement;
  if (f.copies == 0) {
    auto resolved = cloud_mode_resolve(setting.mode, setting.node, nodes, std::nullopt);
    if (!resolved) co_return;
    placement = *resolved;
  } else {
    placement.target = f.only;
    placement.copies = static_cast<uint32_t>(std::min<uint64_t>(f.copies, UINT32_MAX));
  }
  if (placement.target && std::none_of(nodes.begin(), nodes.end(), [&](const auto& c) { return c.id == *placement.target; })) {
    placement.target.reset();
  }

  std::vector<std::string> family, own;
  for (const auto& d : f.done) (is_family_entry(d) ? family : own).push_back(d);
  std::map<std::string, std::string> renames;
  bool moved = false;
  const std::string me = own_id(*node);

  for (const std::string& t : cloud_node_order(placement, nodes, own)) {
    Result<std::string> stored = co_await move_to(node, f, t);
    if (!stored) {
      node->env->log(fmt::format("tarni: «{}» на {} не перенесён: {:#}", f.name, short_node(t), stored.error()));
      mark_unreachable(nodes, t);
      continue;
    }
    const std::string& n = *stored;
    if (t == me) {
      notify_new_cloud_file(node, me, n);
      if (!f.sub.empty()) co_await run_blocking(label_here, cloud_caches_shared(*node), node->cloud_dir, n, f.sub);
      if (!f.album.empty()) co_await run_blocking(album_here, cloud_caches_shared(*node), node->cloud_dir, f.album, n);
    } else {
      if (!f.sub.empty()) {
        auto r = co_await send_file(node, t, label_request(n, f.sub));
        if (!r) {
          node->env->log(
              fmt::format("tarni: «{}» на {} — подраздел «{}» не поставлен: {:#}", n, short_node(t), f.sub, r.error()));
        }
      }
      if (!f.album.empty()) {
        auto r = co_await send_file(node, t, album_request(n, f.album));
        if (!r) {
          node->env->log(
              fmt::format("tarni: «{}» на {} — в альбом «{}» не положен: {:#}", n, short_node(t), f.album, r.error()));
        }
      }
    }
    if (n != f.name) renames[t] = n;
    own.push_back(t);
    moved = true;
  }

  if (!moved && placement.target == f.only && placement.copies == f.copies) co_return;

  std::vector<std::string> done = own;
  done.insert(done.end(), family.begin(), family.end());
  // The job gets copies and holds the vault: a cancelled run stops waiting for it, and
  // the job must not read this frame's entries, nor a vault freed with the node, after that.
  auto saved = co_await run_blocking_on(node->vault, vault_file_placed, std::string(f.id), placement.target,
                                     uint64_t{placement.copies}, done, renames);
  // The content may go only once the record that says where the file went is saved.
  if (!saved || !*saved) co_return;
  changed = true;
  if (own.size() < placement.copies || !famcloud_is_joined_node(*node, family)) co_return;
  // Not dropped, the content stays here beside its new place: space, not the file, is lost.
  if (Status dropped = co_await run_blocking_on(node->vault, vault_file_drop_local, std::string(f.id)); !dropped) {
    node->env->log(fmt::format("tarni: «{}» перенесён, но здешняя копия не удалена: {:#}", f.name, dropped.error()));
  }
  const auto names = names_for_ids(*node, own, family);
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : "», «") + name;
  node->env->journal("cloud", fmt::format("«{}» перенесён из Облака этого устройства на «{}»", f.name, joined),
                     "здесь остался кэш индекса");
}

bool docs_due(const std::vector<std::pair<std::string, DocMeta>>& docs) {
  return std::any_of(docs.begin(), docs.end(), [](const auto& d) {
    return std::none_of(d.second.sent.begin(), d.second.sent.end(), [&](const auto& s) { return s.second >= d.second.ver; });
  });
}

}  // namespace

std::string short_node(std::string_view id) { return std::string(id.substr(0, 10)) + "…"; }

void mark_unreachable(std::vector<StorageCandidate>& nodes, std::string_view id) {
  for (auto& c : nodes) {
    if (c.id == id) c.online = false;
  }
}

asio::awaitable<void> tarni_drain(Link node) {
  // Stealth mode stops only what would leave this device: every push and request passes
  // the stealth gate, while this device, when it keeps the Cloud itself, still takes its
  // files and copies.
  if (!vault_is_open(*node->vault)) co_return;
  std::vector<Entry> files = co_await run_blocking_on(node->vault, vault_files_sorted);
  std::erase_if(files, [](const Entry& e) { return !e.content; });
  const auto docs = co_await run_blocking_on(node->vault, vault_docs_list);
  if (files.empty() && !docs_due(docs)) {
    const bool site_work = co_await run_blocking_on(node, local_cloud_has_pending_move);
    if (!site_work) co_return;
  }

  std::vector<StorageCandidate> nodes = co_await cloud_storage_nodes_probed(node, true);
  if (nodes.empty()) co_return;
  const StorageSetting setting = storage_setting_normalize(tarni_settings(*node).storage.value);

  bool changed = false;
  for (const Entry& f : files) {
    co_await move_file(node, f, nodes, setting, changed);
  }
  co_await tarni_copy_documents(node, nodes);
  co_await tarni_remove_gone_copies(node, nodes);
  co_await tarni_copy_site_objects(node, nodes);
  if (changed) emit_tarni_changed(*node);
}

}  // namespace korvel
