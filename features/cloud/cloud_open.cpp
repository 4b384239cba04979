#include "features/cloud/cloud_internal.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/config.h"
#include "core/link/lock_state.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "features/cloud/cloud_ports.h"
#include "features/cloud/space_watch.h"

namespace korvel {
namespace {

// What an attempt to open or create the Cloud did; the lines are written after the
// Cloud-open lock is released.
struct OpenOutcome {
  bool open = false;       // the Cloud is open now
  bool by_us = false;      // this call opened or created it
  bool created = false;
  std::optional<std::string> line;  // a diagnostic line to write
};

// Opens the Cloud through its device copy. REQUIRES: the Cloud-open lock is held.
OpenOutcome open_device_copy_locked(Vault& vault, bool locked, bool stealth_off) {
  OpenOutcome out;
  if (!stealth_off || locked || !vault_exists(vault)) return out;
  if (vault_is_open(vault)) {
    out.open = true;
    return out;
  }
  auto kf = vault_read_keyfile(vault);
  if (!kf || !kf->has_device_copy()) return out;
  if (Status s = vault_unlock_device(vault); !s) {
    out.line = fmt::format("tarni: без PIN не открыт ({:#}) — нужен PIN", s.error());
    return out;
  }
  out.open = true;
  out.by_us = true;
  return out;
}

void write_line(LinkNode& node, const OpenOutcome& out) {
  if (out.line) node.env->log(*out.line);
}

std::vector<Entry> import_pending(std::shared_ptr<Vault> vault) { return vault_pending_import(vault); }

}  // namespace

bool cloud_open_device_key(LinkNode& node, bool locked, bool stealth_off) {
  OpenOutcome out;
  {
    std::lock_guard lock(cloud_open_lock(node));
    out = open_device_copy_locked(*node.vault, locked, stealth_off);
  }
  write_line(node, out);
  return out.by_us;
}

void cloud_open_at_start(LinkNode& node) {
  Sec sec = sec_copy(node);
  const bool stealth_off = !sec.stealth.has_value();
  // "pin_required": the Cloud was closed to wait for the PIN (the idle lock); its device
  // copy does not open it before then.
  if (cloud_open_device_key(node, sec.locked || sec.pin_required, stealth_off)) {
    node.env->log("tarni: локальное Облако открыто без PIN (ключ устройства)");
    on_cloud_opened(node);
  } else if (!vault_exists(*node.vault)) {
    (void)cloud_ensure_open(node);
  } else if (!sec.locked && !sec.pin_required && stealth_off && !vault_is_open(*node.vault)) {
    auto kf = vault_read_keyfile(*node.vault);
    if (kf && kf->has_device_copy()) {
      node.env->log("tarni: ключ устройства не открыл Облако — нужен PIN");
    } else {
      node.env->log("tarni: прежняя установка без копии ключа под ключом устройства — PIN нужен один последний раз");
    }
    // The settings lost their PIN (a broken link_sec.json) while the Cloud still keeps
    // its PIN copy: the PIN is not gone, the next unlock with it restores it.
    if (sec.pin_hash.empty() && kf && kf->has_pin_copy()) {
      node.env->log("tarni: в настройках безопасности нет PIN, а Облако закрыто под PIN — он восстановится при вводе");
      node.env->journal("security", "PIN не найден в настройках безопасности",
                        "локальное Облако закрыто прежним PIN — введите его, чтобы открыть");
    }
  }
  cloud_keywrap_sync(node);
}

bool cloud_ensure_open(LinkNode& node) {
  if (vault_is_open(*node.vault)) return true;
  Sec sec = sec_copy(node);
  if (sec.stealth.has_value() || sec.locked || sec.pin_required || node.env->headless()) return false;

  OpenOutcome out;
  {
    std::lock_guard lock(cloud_open_lock(node));
    if (vault_is_open(*node.vault)) {
      out.open = true;  // another caller opened it meanwhile and announces it
    } else if (vault_exists(*node.vault)) {
      out = open_device_copy_locked(*node.vault, sec.locked, true);
    } else if (Status s = vault_create_device_only(*node.vault); s) {
      out.open = out.by_us = out.created = true;
    } else {
      out.line = fmt::format("tarni: локальное Облако не создано: {:#}", s.error());
    }
  }
  write_line(node, out);
  if (out.created) {
    node.env->log("tarni: локальное Облако создано без PIN (ключ устройства)");
    node.env->journal("security", kCloudCreatedDeviceJournal, "");
  }
  if (out.by_us) {
    on_cloud_opened(node);
    lock_state_save(node);
  }
  return out.open;
}

std::string cloud_closed_reason(LinkNode& node) {
  Sec sec = sec_copy(node);
  if (sec.stealth.has_value()) return std::string(kClosedStealthText);
  // A lone device's lock is lifted by its PIN: there it is asked for as below. Without a
  // PIN nothing truer than the other device can be said.
  if (sec.locked && (sec.pin_hash.empty() || has_other_device(node))) return std::string(kClosedLockedText);
  if (node.env->headless()) return std::string(kClosedHeadlessText);
  auto kf = vault_read_keyfile(*node.vault);
  if (kf && kf->has_device_copy()) return std::string(kClosedPinText);
  if (!sec.pin_hash.empty()) return std::string(kClosedLastPinText);
  return std::string(kClosedPinText);
}

void on_cloud_opened(LinkNode& node) {
  if (!vault_is_open(*node.vault)) return;
  node.emit(CloudOpened{});
  if (vault_pending_count(*node.vault) > 0) {
    spawn(node.executor, flush_after_pin(node.shared_from_this()), "flush_after_pin");
  }
}

asio::awaitable<void> flush_after_pin(Link node) {
  std::shared_ptr<Vault> vault = node->vault;
  const std::vector<Entry> moved = co_await run_blocking(import_pending, vault);
  if (moved.empty()) co_return;
  for (const Entry& e : moved) {
    node->env->journal("cloud", fmt::format("«{}» — в Облаке этого устройства (ждал PIN)", e.name), "");
  }
  emit_tarni_changed(*node);
  co_await famcloud_drain(node);
}

void cloud_keywrap_sync(LinkNode& node) {
  Vault& vault = *node.vault;
  if (!vault_exists(vault)) return;
  const bool stealth = sec_copy(node).stealth.has_value();
  // Read and change the key file under the Cloud-open lock, so that two callers at once
  // neither both add (or both remove) the copy nor race an opening; report after it.
  std::optional<Status> changed;
  {
    std::lock_guard lock(cloud_open_lock(node));
    auto kf = vault_read_keyfile(vault);
    const bool has_copy = kf && kf->has_device_copy();
    if (stealth && has_copy) {
      changed = vault_drop_device_copy(vault);
    } else if (!stealth && !has_copy && vault_is_open(vault)) {
      changed = vault_store_device_copy(vault);
    }
  }
  if (!changed) return;
  if (*changed) {
    node.env->journal("security", stealth ? kDeviceCopyDroppedJournal : kDeviceCopyStoredJournal, "");
  } else if (stealth) {
    node.env->log(fmt::format("tarni: обёртка ключа без PIN не удалена: {:#}", changed->error()));
  } else {
    node.env->log(fmt::format("tarni: обёртка ключа без PIN не создана: {:#}", changed->error()));
  }
}

void cloud_close(LinkNode& node) {
  vault_lock(*node.vault);
  node.emit(CloudClosed{});
  std::error_code ec;
  std::filesystem::remove_all(node.data_dir / "cache" / "open", ec);
}

// ---- the drain ------------------------------------------------------------------------------

asio::awaitable<void> famcloud_drain(Link node) {
  CloudState* st = node->feature_if<CloudState>();
  const CloudKeepApi* keep = node->published<CloudKeepApi>();
  if (!st || !keep || !vault_is_open(*node->vault)) co_return;
  if (st->drain_running.exchange(true)) co_return;
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{st->drain_running};
  co_await keep->drain(node);
  if (const CloudFamcloudApi* family = node->published<CloudFamcloudApi>()) co_await family->drain(node);
}

std::mutex& cloud_open_lock(LinkNode& node) { return node.feature<CloudState>().open_mu; }
CloudCaches& cloud_caches(LinkNode& node) { return *node.feature<CloudState>().caches; }
std::shared_ptr<CloudCaches> cloud_caches_shared(LinkNode& node) { return node.feature<CloudState>().caches; }

// ---- store documents -----------------------------------------------------------------------

Result<nlohmann::json> kv_get(LinkNode& node, std::string_view name) {
  if (!cloud_ensure_open(node)) return fail(ErrorKind::kLocked, "{}", cloud_closed_reason(node));
  auto bytes = TRY(vault_doc_get(*node.vault, name));
  if (!bytes) return nlohmann::json();
  return json::parse(*bytes);
}

Status kv_put(LinkNode& node, std::string_view name, const nlohmann::json& value) {
  if (!cloud_ensure_open(node)) return fail(ErrorKind::kLocked, "{}", cloud_closed_reason(node));
  std::string text;
  text.reserve(128);
  text = json::dump_compact(value);
  return vault_doc_put(*node.vault, name, text);
}

Status kv_put_many(LinkNode& node, std::span<const std::pair<std::string_view, const nlohmann::json*>> docs) {
  if (!cloud_ensure_open(node)) return fail(ErrorKind::kLocked, "{}", cloud_closed_reason(node));
  std::vector<std::string> texts;
  texts.reserve(docs.size());
  std::vector<VaultDocWrite> writes;
  writes.reserve(docs.size());
  for (const auto& [name, value] : docs) {
    texts.push_back(json::dump_compact(*value));
    writes.push_back(VaultDocWrite{name, texts.back()});
  }
  return vault_docs_put(*node.vault, writes);
}

Status kv_put_many_text(LinkNode& node, std::span<const std::pair<std::string_view, std::string_view>> docs) {
  if (!cloud_ensure_open(node)) return fail(ErrorKind::kLocked, "{}", cloud_closed_reason(node));
  std::vector<VaultDocWrite> writes;
  writes.reserve(docs.size());
  for (const auto& [name, text] : docs) writes.push_back(VaultDocWrite{name, text});
  return vault_docs_put(*node.vault, writes);
}

}  // namespace korvel
