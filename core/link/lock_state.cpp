#include "core/link/lock_state.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "core/journal.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// A lock of this device's own "link_lock" carries this device's name; one from another own
// device carries that one's. Where the lock was set before this run and another own device
// has the same name, nothing tells them apart and the lock is not said to be this device's.
bool locked_here(LinkNode& node, const std::string& by) {
  if (const LockNotes* notes = node.published<LockNotes>()) {
    if (std::optional<bool> here = notes->locked_here(node)) return *here;
  }
  if (by.empty() || by != device_name(node)) return false;
  for (const std::string& id : own_device_ids(node)) {
    if (device_name_of(node, id) == by) return false;
  }
  return true;
}

}  // namespace

bool has_other_device(LinkNode& node) {
  std::lock_guard lock(node.peers_mu);
  return !node.peers.empty();
}

bool hard_lock_now(LinkNode& node, const Sec& sec) {
  // The stationary test may ask the hardware; only a set lock needs it.
  if (!sec.locked) return false;
  return lock_is_hard(sec, any_stationary_device(node), has_other_device(node));
}

bool lock_is_hard(const Sec& sec, bool any_stationary, bool other_device) {
  return sec.locked && any_stationary && other_device;
}

bool is_browser_locked(LinkNode& node) {
  std::lock_guard lock(node.sec_mu);
  const Sec& sec = node.sec;
  if (sec.locked) return true;
  return !sec.pin_hash.empty() && !sec.stealth && vault_exists(*node.vault) && !vault_is_open(*node.vault);
}

// ---- the lock state -------------------------------------------------------------------------------

LockView lock_view(LinkNode& node) {
  Sec sec = sec_copy(node);
  LockView v;
  Vault& vault = *node.vault;
  v.pin_set = !sec.pin_hash.empty();
  v.stealth = sec.stealth.has_value();
  v.cloud_open = vault_is_open(vault);
  const bool waits_for_pin = v.pin_set && !v.stealth && vault_exists(vault) && !v.cloud_open;
  v.remote = sec.locked;
  v.locked = sec.locked || waits_for_pin;
  v.hard_if_locked = has_other_device(node) && any_stationary_device(node);
  v.hard = sec.locked && v.hard_if_locked;
  v.by_here = sec.locked && locked_here(node, sec.locked_by);
  if (const LockNotes* notes = node.published<LockNotes>()) v.wait_s = notes->pause_left(node);
  // The pages say what the PIN guards here: with the device's copy the Cloud opens at
  // start without it.
  if (vault_exists(vault)) {
    auto kf = vault_read_keyfile(vault);
    v.device_copy = kf && kf->has_device_copy();
  }
  if (waits_for_pin) v.last = !v.device_copy;
  // The idle lock closes the Cloud until the PIN and leaves the lock flag clear.
  if (waits_for_pin && !sec.locked && sec.pin_required) v.idle_min = sec.auto_lock_min;
  v.by = sec.locked_by;
  v.pin_len = sec.pin_len;
  return v;
}

nlohmann::ordered_json lock_file_json(const LockView& v, uint64_t at_ms) {
  nlohmann::ordered_json j;
  j["at"] = at_ms;
  j["locked"] = v.locked;
  j["stealth"] = v.stealth;
  return j;
}

Json lock_event_json(const LockView& v) {
  Json e{{"by", v.by},         {"hard", v.hard},     {"kind", "lock"},        {"last", v.last},
         {"locked", v.locked}, {"pin", v.pin_set},   {"pin_len", nullptr},    {"remote", v.remote},
         {"setup", false},     {"stealth", v.stealth}, {"tarni", v.cloud_open}, {"type", "link"},
         {"by_here", v.by_here}, {"hard_if_locked", v.hard_if_locked}, {"wait_s", v.wait_s},
         {"idle_min", v.idle_min}, {"device_copy", v.device_copy}};
  if (v.pin_len) e["pin_len"] = *v.pin_len;
  return e;
}

void lock_state_save(LinkNode& node) {
  // One view for the file and the event, taken while no other save of the file runs, so
  // the file is written in the order the views were taken and never shows a state that
  // the event after it does not.
  LockView view;
  uint64_t number = 0;
  StateFileUpdate take = [&node, &view, &number]() -> Result<std::optional<std::string>> {
    view = lock_view(node);
    number = ++node.lock_views;
    return lock_file_json(view, link_now_ms(node)).dump();
  };
  Status written = state_file_update(node.data_dir / "link_lock.json", take);
  if (!written) node.env->log(fmt::format("link: link_lock.json не записан: {:#}", written.error()));
  // A save that took a newer view while this one went on has sent the newer event.
  std::lock_guard lock(node.lock_event_mu);
  if (number <= node.lock_event_sent) return;
  node.lock_event_sent = number;
  emit_ui_event(node, lock_event_json(view));
}

// ---- retention and saving -------------------------------------------------------------------------

void retention_purge(LinkNode& node) {
  uint32_t days = 0;
  {
    std::lock_guard lock(node.sec_mu);
    days = node.sec.retention_days;
  }
  if (days == 0) return;
  node.env->journal_prune(days);
  namespace fs = std::filesystem;
  const auto cutoff = node.clock->wall_now() - std::chrono::seconds(uint64_t{days} * 86'400);
  std::error_code ec;
  fs::directory_iterator it(node.recv_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    const fs::path path = it->path();
    // A symbolic link is never followed nor deleted: only plain files count.
    fs::file_status st = fs::symlink_status(path, entry_ec);
    if (entry_ec || !fs::is_regular_file(st)) continue;
    auto written = fs::last_write_time(path, entry_ec);
    if (entry_ec) continue;
    auto written_sys = std::chrono::file_clock::to_sys(written);
    if (written_sys < cutoff) fs::remove(path, entry_ec);
  }
}

void sec_save(LinkNode& node) {
  Status written = state_file_save(node.data_dir / "link_sec.json", [&node] { return sec_to_text(sec_copy(node)); });
  if (!written) {
    node.env->log(fmt::format("link: link_sec.json не сохранён: {:#}", written.error()));
    node.env->journal(kJournalSecurity, "Настройки безопасности не сохранены", written.error().long_text());
  }
}

}  // namespace korvel
