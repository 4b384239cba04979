/*
 * Puts a file into the Cloud from this device: into its own vault, into its Cloud folder, or into
 * the outbox with a queue record for cloud_queue_worker. cloud_save chooses among these from the
 * storage setting and the candidate devices, while local_cloud_save_task handles the vault and
 * also serves downloads and imports directly. Tasks with several paths call cloud_save with run
 * off and start the queue once at the end through cloud_refresh. The outbox map and saves_placing
 * are guarded by outbox_mu; while the bulk import counter is above zero, successful saves raise no
 * toasts or journal entries of their own.
 */
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/tarni.h"
#include "core/link/ui_events.h"
#include "core/vault_content.h"
#include "core/vault_pending.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/cloud_nodes/cloud_nodes_internal.h"
#include "features/cloud_nodes/transfer_link.h"
#include "features/notify/notify.h"

namespace korvel {
namespace fs = std::filesystem;

namespace {

std::string display_name_of(const fs::path& source) {
  fs::path last = source.filename();
  // A path with a trailing slash has an empty filename, so the last folder name is used: "/a/b/"
  // gives "b".
  if (last.empty()) last = source.parent_path().filename();
  std::string name = utf8_sanitize(last.string());
  return name.empty() ? "file" : name;
}

// The name a saved file gets in a Cloud folder or the outbox: a leading dot would hide it
// from the outbox listing and from the receiver, so it is dropped.
std::string saved_file_name(std::string_view display) {
  std::string name = cloud_clean_name(display);
  // Counts the leading dots before erasing them in one go: "..a" becomes "a", and "..." leaves
  // nothing and falls back to "file".
  size_t dots = 0;
  while (dots < name.size() && name[dots] == '.') ++dots;
  name.erase(0, dots);
  return name.empty() ? "file" : name;
}

// The toast of a file saved (or to be saved) into the Cloud; "name" is the file's, which the
// page that saved it waits for.
void saved_toast(LinkNode& node, std::string_view text, std::string_view name) {
  emit_ui_event(node, nlohmann::json{{"about", "cloud"}, {"name", std::string(name)}, {"text", std::string(text)},
                                     {"type", "toast"}});
}

// Runs on the blocking pool. The vault pointer is held by value, so the vault outlives the import
// even if the waiting task goes away first.
Result<Entry> import_job(std::shared_ptr<Vault> vault, fs::path source, FileMeta meta) {
  return vault_file_import(vault, source, std::move(meta));
}

// {"type":"link","kind":"cloud_saved","device","name","cat"}: the section of the Cloud's
// views that a file just saved into this device's folder shows in. Blocking (the category
// of a photo reads the file).
nlohmann::json saved_here_job(Link node, std::string name) {
  const CloudApi* cloud = node->published<CloudApi>();
  // Without a published CloudApi the category is empty, and the event is still built.
  std::string cat = cloud ? cloud->file_category(*node, node->cloud_dir, name) : std::string();
  return nlohmann::json{{"type", "link"}, {"kind", "cloud_saved"}, {"device", own_id(*node)}, {"name", std::move(name)},
                        {"cat", std::move(cat)}};
}

// A save counted in saves_placing from before its outbox copy can be listed until its
// record is in (end_locked, under the outbox lock) or the save gives up.
class PlacingMark {
 public:
  // Takes outbox_mu itself, so it must not be constructed while the caller holds that lock.
  explicit PlacingMark(CloudNodesState& st) : st_(st) {
    std::lock_guard lock(st_.outbox_mu);
    ++st_.saves_placing;
  }
  PlacingMark(const PlacingMark&) = delete;
  PlacingMark& operator=(const PlacingMark&) = delete;
  // REQUIRES: st.outbox_mu held.
  void end_locked() {
    // The exchange makes a second call harmless: the count drops once per mark, whether the record
    // went in or the destructor ended it.
    if (!std::exchange(ended_, true)) --st_.saves_placing;
  }
  ~PlacingMark() {
    // After end_locked the destructor leaves without locking; otherwise, as when the outbox copy
    // fails, it takes the lock and gives the count back.
    if (ended_) return;
    std::lock_guard lock(st_.outbox_mu);
    end_locked();
  }

 private:
  CloudNodesState& st_;
  bool ended_ = false;
};

}  // namespace

void log_saved_to_local_cloud(const Link& node, const Entry& entry) {
  node->env->log(fmt::format("tarni: «{}» ({} байт) — в локальном Облаке", entry.name, entry.size));
  // A bulk import writes one summary entry when it ends, so its files get only the log line here.
  if (!bulk_import_active(*node)) {
    node->env->journal(
        "cloud",
        fmt::format("«{}» — в Облаке этого устройства (зашифровано){}", entry.name, entry.download ? ", загрузка" : ""),
        "");
  }
  emit_tarni_changed(*node);
  // The drain is spawned rather than awaited, so the save that calls this does not wait for it.
  spawn(node->executor, famcloud_drain(node), "cloud drain");
}

// Has three outcomes, which callers must tell apart: failed with an error text, stored, or neither
// flag set, meaning that the file was queued until the vault opens. In the last case the content
// is not in the vault yet, so it must not be counted as a finished save.
asio::awaitable<LocalSave> local_cloud_save_task(Link node, fs::path source, FileMeta meta) {
  LocalSave out;
  if (!node->vault) {
    out.failed = true;
    out.error = "локального Облака нет";
    co_return out;
  }
  if (!cloud_ensure_open(*node)) {
    Status queued = vault_pending_add(*node->vault, source, meta, false);
    if (!queued) {
      out.failed = true;
      out.error = queued.error().long_text();
      co_return out;
    }
    // Also in a bulk import: the person learns where the file waits.
    node->env->journal("cloud", fmt::format("«{}» ждёт, пока откроется Облако этого устройства", meta.name), "");
    co_return out;
  }
  // The import reads and stores the file on the blocking pool; source and meta are passed as
  // copies, so the job does not depend on this coroutine's own variables.
  Result<Entry> stored = co_await run_blocking(import_job, node->vault, source, meta);
  if (!stored) {
    out.failed = true;
    out.error = stored.error().long_text();
    co_return out;
  }
  log_saved_to_local_cloud(node, *stored);
  out.stored = true;
  co_return out;
}

bool bulk_import_active(LinkNode& node) { return cloud_nodes_state(node).bulk_imports.load() > 0; }
// A counter rather than a flag: with two imports running, the end of the first takes it from 2 to
// 1 and the quiet mode stays on. Each call with true needs exactly one with false.
void bulk_import_set(LinkNode& node, bool on) { cloud_nodes_state(node).bulk_imports.fetch_add(on ? 1 : -1); }

// Eight random bytes become 16 hex digits. Besides grouping the files of one save, the value
// serves as the id of a single transfer when the sender was given none.
std::string cloud_batch_id() {
  std::array<uint8_t, 8> r{};
  random_bytes(r);
  return hex_encode(std::span<const uint8_t>(r));
}

// Returns true once the file is in the vault, in enough Cloud folders, or in the outbox with its
// record; a file merely waiting for the vault to open gives false. With run off, the caller has to
// run the queue itself afterwards, as cloud_share_task and cloud_import_task do.
asio::awaitable<bool> cloud_save(Link node, fs::path source, std::optional<std::string> to, std::string batch,
                                 bool run) {
  const std::string name = display_name_of(source);
  // Read once before the first suspension, so one save stays quiet or loud throughout even if a
  // bulk import starts or ends meanwhile.
  const bool quiet = bulk_import_active(*node);
  const StorageSetting setting = storage_setting_normalize(tarni_settings(*node).storage.value);
  const std::vector<StorageCandidate> candidates = cloud_storage_nodes(*node);
  const bool stationary = this_device_is_stationary(*node);

  // The vault is used when no device can store the file, and also on a non-stationary device that
  // has joined a famcloud, even if candidates exist.
  if (candidates.empty() || (!stationary && famcloud_any_joined(*node))) {
    FileMeta meta;
    meta.name = name;
    LocalSave saved = co_await local_cloud_save_task(node, source, meta);
    bool result = false;
    if (saved.failed) {
      emit_error(*node, fmt::format("Не сохранено в Облако: {}", saved.error), "cloud_save");
    } else if (saved.stored) {
      if (!quiet) saved_toast(*node, fmt::format("«{}» — в Облаке (на этом устройстве, зашифровано)", name), name);
      result = true;
    } else if (!quiet) {
      saved_toast(*node, fmt::format("«{}» сохранится в Облаке после ввода PIN", name), name);
    }
    cloud_overview_start(node);
    co_return result;
  }

  Result<CloudTarget> target = cloud_mode_resolve(setting.mode, setting.node, candidates, to);
  if (!target) {
    emit_error(*node, fmt::format("Не сохранено в Облако: {}", target.error().long_text()), "cloud_save");
    co_return false;
  }
  auto failed = [&](const Error& e) {
    emit_error(*node, fmt::format("Не сохранено в Облако: {}", e.long_text()), "cloud_save");
    return false;
  };
  const std::string me = own_id(*node);
  const std::string file_name = saved_file_name(name);
  std::vector<std::string> done;
  auto order = cloud_node_order(*target, candidates, done);
  // If this device is among the chosen ones, its copy is made directly and never passes through
  // the outbox.
  if (std::find(order.begin(), order.end(), me) != order.end()) {
    auto copied = co_await run_blocking(copy_to_free_name, source, node->cloud_dir, file_name,
                                        cloud_nodes_state(*node).test_folder_sync);
    if (!copied) co_return failed(copied.error());
    done.push_back(me);
    notify_new_cloud_file(node, me, path_to_text(copied->filename()));
    if (!quiet) emit_ui_event(*node, co_await run_blocking(saved_here_job, node, path_to_text(copied->filename())));
  }
  // With one copy wanted, the local one finishes the save. With two, done holds only this device,
  // so the file goes on to the outbox for the other.
  if (done.size() >= target->copies) {
    if (!quiet) saved_toast(*node, fmt::format("«{}» — в Облаке", name), name);
    if (run) cloud_overview_start(node);
    co_return true;
  }

  // The outbox copy is complete before its record exists: only then is the file "stored"
  // for a caller that deletes the source on that answer. Until the record is in, a pass
  // that lists the copy leaves it alone (saves_placing).
  CloudNodesState& st = cloud_nodes_state(*node);
  // Must come before the copy starts, since the copy can be listed before its record is in.
  PlacingMark placing{st};
  auto queued = co_await run_blocking(copy_to_free_name, source, cloud_outbox_folder(*node), file_name,
                                      st.test_folder_sync);
  if (!queued) co_return failed(queued.error());
  if (st.test_outbox_copied) co_await st.test_outbox_copied(node);
  // The key is the name the copy really received, which can differ from file_name if that one was
  // taken.
  const std::string key = path_to_text(queued->filename());
  {
    // The record goes in and the mark ends under one lock, so no pass sees the copy with neither
    // of them.
    std::lock_guard lock(st.outbox_mu);
    st.outbox[key] = Queued{target->target, target->copies, done};
    placing.end_locked();
  }
  cloud_outbox_save(*node);
  if (!stationary) {
    std::error_code ec;
    uint64_t size = fs::file_size(*queued, ec);
    cloud_transfer::enqueue_out(*node, key, name, ec ? 0 : size, batch);
  }
  const std::string copies_text = target->copies >= 2 ? fmt::format(", копий: {}", target->copies) : "";
  node->env->log(fmt::format("link: «{}» — в очереди Облака{}", name, copies_text));
  if (!quiet) {
    node->env->journal(
        "cloud", fmt::format("«{}» — в очереди Облака{} (ждёт компьютер, сервер или NAS)", name, copies_text), "");
  }
  cloud_transfer::emit_progress(*node, true);
  if (run) {
    co_await cloud_queue_worker(node);
    cloud_overview_start(node);
  }
  co_return true;
}

asio::awaitable<void> cloud_save_task(Link node, fs::path source, std::optional<std::string> to) {
  (void)co_await cloud_save(node, std::move(source), std::move(to), cloud_batch_id(), true);  // reports its own failure
}

asio::awaitable<void> cloud_refresh(Link node) {
  co_await cloud_queue_worker(node);
  cloud_overview_start(node);
}

// ---- the saving tasks of the commands ------------------------------------------------------

asio::awaitable<void> tarni_download_task(Link node, fs::path path, std::string url, std::string name,
                                          std::string mime) {
  // A name that is blank after trimming is replaced by the file's own name, so messages and
  // metadata have something to show.
  if (trim_unicode_space(name).empty()) name = utf8_sanitize(path.filename().string());
  FileMeta meta;
  meta.name = name;
  meta.url = std::move(url);
  meta.mime = std::move(mime);
  meta.download = true;
  LocalSave saved = co_await local_cloud_save_task(node, path, meta);
  if (saved.failed) {
    emit_error(*node, fmt::format("Загрузка «{}» не сохранена в Облако: {}", name, saved.error));
    co_return;
  }
  // Also sent when the file only waits for the vault to open, because that outcome is not a
  // failure.
  emit_ui_event(*node, nlohmann::json{{"type", "tarni"}, {"kind", "download_saved"}, {"path", path_to_text(path)},
                                      {"name", name}});
}

asio::awaitable<void> cloud_share_task(Link node, std::vector<std::string> paths, std::optional<std::string> target,
                                       std::string batch) {
  for (const auto& p : paths) (void)co_await cloud_save(node, fs::path(p), target, batch, false);  // each reports its failure
  co_await cloud_refresh(node);
}

asio::awaitable<void> cloud_import_task(Link node, std::vector<std::string> paths, uint64_t spare_bytes,
                                        std::function<std::optional<uint64_t>()> free_space) {
  bulk_import_set(*node, true);
  // Ends the quiet mode on every way out, including destruction of a suspended task. It refers to
  // the node that the coroutine's own parameter keeps alive.
  struct Clear {
    LinkNode& node;
    ~Clear() { bulk_import_set(node, false); }
  } clear{*node};
  const std::string batch = cloud_batch_id();
  const uint64_t total = paths.size();
  uint64_t ok = 0;
  std::string stopped;
  for (uint64_t i = 0; i < total; ++i) {
    const fs::path path(paths[i]);
    const std::string text = path_to_text(path);
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    // If the size cannot be read, the space check is skipped and the save itself meets the bad
    // file. No check is made either when free_space is empty or returns nothing.
    if (!ec) {
      if (auto avail = free_space ? free_space() : std::nullopt) {
        // The sum is capped at the maximum instead of wrapping to a small number. With 100 spare
        // bytes a file of 50 needs 150: 149 available stops the import, 150 lets it go on.
        const uint64_t need =
            size > std::numeric_limits<uint64_t>::max() - spare_bytes ? std::numeric_limits<uint64_t>::max() : size + spare_bytes;
        if (*avail < need) {
          emit_ui_event(*node, nlohmann::json{{"type", "cloud_imported"}, {"path", text}, {"ok", false},
                                              {"i", i + 1}, {"total", total}});
          stopped = "space";
          break;
        }
      }
    }
    bool imported = false;
    if (!cloud_storage_nodes(*node).empty()) {
      imported = co_await cloud_save(node, path, std::nullopt, batch, false);
    } else {
      FileMeta meta;
      meta.name = display_name_of(path);
      LocalSave saved = co_await local_cloud_save_task(node, path, meta);
      // A file queued for a closed vault counts as not imported, since neither flag is set for it.
      imported = !saved.failed && saved.stored;
    }
    if (imported) ++ok;
    emit_ui_event(*node, nlohmann::json{{"type", "cloud_imported"}, {"path", text}, {"ok", imported}, {"i", i + 1},
                                        {"total", total}});
  }
  co_await cloud_refresh(node);
  node->env->journal("cloud", fmt::format("Перенос с устройства в Облако: {} из {}", ok, total), "");
  emit_ui_event(*node, nlohmann::json{{"type", "cloud_import_done"}, {"ok", ok}, {"total", total}, {"stopped", stopped}});
}

}  // namespace korvel
