/*
 * Keeps the browser's PIN and lock: it sets, checks and removes the PIN, slows down guessing, and
 * locks or unlocks this device or another one. The settings in node.sec hold the verifier and lock
 * flags, while the Vault has its own copy of the key wrapped under the PIN, so operations change
 * the Vault first and the settings after it. Unlocking and plain checks share pin_counted_check,
 * where check_mu makes attempts run one at a time. sec_mu is held only for short reads and writes
 * of the settings; key derivation, Cloud calls and saving happen outside it. Changes end by saving
 * the settings and lock state and refreshing this device's own record.
 */
#include "features/security/pin.h"

#include "features/security/security.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/lock_state.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/own_record.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "features/cloud/cloud.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Upper bounds applied silently in security_apply: a request for 5000 days is stored as 3650, not
// rejected.
constexpr uint32_t kMaxRetentionDays = 3650;
constexpr uint32_t kMaxAutoLockMin = 1440;
// How long "link_lock" waits for the other device's answer.
constexpr std::chrono::seconds kLockRequestLimit{20};
// The longest "by" of a lock request that is kept.
constexpr size_t kLockByMaxChars = 64;

// The pause state belongs to the node, so every way of trying a PIN on it shares one counter.
PinPause& pin_pause_of(LinkNode& node) { return node.feature<SecurityState>().pin_pause; }

// Compares characters directly. std::isspace depends on the locale and is undefined for negative
// char values, which UTF-8 bytes can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The three fields describe one verifier and have to come from the same snapshot of the settings;
// mixing a hash with another moment's salt or KDF would make a right PIN fail.
PinFields pin_fields_of(const Sec& sec) { return PinFields{sec.pin_hash, sec.pin_salt, sec.pin_kdf}; }

// Keeps the kind kDenied, which callers use to tell a wrong PIN from an attempt refused during a
// pause (kLimit).
Error wrong_pin_error(const Error& why, uint32_t pause) {
  return Error::make(ErrorKind::kDenied, "{} — следующая попытка через {} с", why.message(), pause);
}

// Refuses while a pause runs; REQUIRES nothing held.
Status pause_gate(LinkNode& node) {
  if (uint32_t left = pin_pause_left(pin_pause_of(node), node.clock->mono_now()); left > 0) {
    return fail(pin_pause_error(left));
  }
  return {};
}

// A wrong PIN: counts it and, once a pause starts, says how long it lasts.
Error wrong_pin(LinkNode& node, const Error& why) {
  // Zero means the count has not reached a pause yet, so the plain error goes back unchanged.
  uint32_t pause = pin_pause_fail(pin_pause_of(node), node.clock->mono_now());
  if (pause == 0) return why;
  return wrong_pin_error(why, pause);
}

}  // namespace

// Turns the outcome of pin_counted_check into a result: the key material for a right PIN, kLimit
// for an attempt made during a pause, kDenied for a wrong PIN, with the wait added if this failure
// started one. Errors of the check itself pass through.
Result<PinCheck> pin_attempt_answer(Result<PinAttempt> attempt) {
  if (!attempt) return fail(std::move(attempt).error());
  if (attempt->right) return std::move(*attempt->check);
  if (attempt->paused) return fail(pin_pause_error(attempt->wait_s));
  const Error why(ErrorKind::kDenied, "неверный PIN");
  if (attempt->wait_s == 0) return fail(why);
  return fail(wrong_pin_error(why, attempt->wait_s));
}

namespace {

// Uses its own mutex, foreground_mu, so it can be called once sec_mu is released without nesting
// the two.
void note_app_on_screen(LinkNode& node) {
  std::lock_guard lock(node.foreground_mu);
  node.app_seen_at = node.clock->mono_now();
}

// The steps every change of the PIN or the lock ends with.
void after_unlock(LinkNode& node) {
  sec_save(node);
  lock_state_save(node);
  refresh_own_record(node.shared_from_this());
  cloud_api(node).keywrap_sync(node);
  cloud_api(node).opened(node);
}

// Opens the Cloud with the PIN, or creates it under the PIN when it does not exist.
// Serialised with every other opening. `created` tells whether it was created.
Status open_or_create_with_pin(LinkNode& node, std::string_view pin, const Kdf& kdf, const SecretKey& key,
                               bool& created) {
  // Cleared before anything can fail, so the caller never reads a stale true.
  created = false;
  // Held from the existence check to the creation, otherwise two callers could both find no Vault
  // and both create one.
  std::lock_guard lock(cloud_api(node).open_lock(node));
  Vault& vault = *node.vault;
  if (vault_exists(vault)) {
    // An open Vault is accepted without trying the PIN, so the caller must have verified the PIN
    // already, as pin_unlock does.
    if (vault_is_open(vault)) return {};
    return vault_unlock_pin(vault, pin, kdf, key);
  }
  TRY(vault_create(vault, kdf, key));
  created = true;
  return {};
}

// The settings lost their PIN while the closed Cloud keeps its PIN copy: a right PIN for
// that copy opens the Cloud and becomes the settings' PIN again. nullopt when this case
// does not apply.
std::optional<Status> unlock_lost_pin(LinkNode& node, std::string_view pin) {
  Vault& vault = *node.vault;
  if (!vault_exists(vault) || vault_is_open(vault)) return std::nullopt;
  auto kf = vault_read_keyfile(vault);
  if (!kf || !kf->has_pin_copy()) return std::nullopt;
  // Taken before the pause is read, so an attempt that waited here sees the failure counted by the
  // one before it. It stays held until the result has been counted.
  std::unique_lock check_lock(pin_pause_of(node).check_mu);
  if (Status s = pause_gate(node); !s) return s;
  auto key = pin_key_derive(kf->kdf, pin);
  if (!key) return fail(key.error());
  Status opened;
  {
    std::lock_guard lock(cloud_api(node).open_lock(node));
    // Looked at again under the open lock, since another path may have opened the Cloud after the
    // first check.
    opened = vault_is_open(vault) ? Status{} : vault_unlock_pin(vault, pin, kf->kdf, *key);
  }
  if (!opened) {
    // Only kDenied is a wrong guess. Other failures, such as one in reading the Vault, must not
    // bring the user closer to a pause.
    if (opened.error().is(ErrorKind::kDenied)) {
      node.env->journal("security", "Неверный PIN при входе в браузер", "");
      return fail(wrong_pin(node, opened.error()));
    }
    return opened;
  }
  pin_pause_reset(pin_pause_of(node));
  check_lock.unlock();
  {
    std::lock_guard lock(node.sec_mu);
    // The verifier comes from the key just derived with the key file's KDF, so that KDF is stored
    // beside it and the old salt is dropped.
    node.sec.pin_hash = pin_verifier(*key);
    node.sec.pin_salt.clear();
    node.sec.pin_kdf = kf->kdf;
    if (pin.size() < 256) node.sec.pin_len = static_cast<uint8_t>(pin.size());
    node.sec.pin_required = false;
  }
  node.env->log("tarni: PIN восстановлен из ключа локального Облака");
  node.env->journal("security", "PIN восстановлен из ключа локального Облака", "");
  note_app_on_screen(node);
  after_unlock(node);
  return Status{};
}

std::string lock_word(bool lock) { return lock ? "заблокирован" : "разблокирован"; }

}  // namespace

// ---- pure rules ------------------------------------------------------------------------------

std::string_view pin_trim(std::string_view pin) {
  while (!pin.empty() && is_space(pin.front())) pin.remove_prefix(1);
  while (!pin.empty() && is_space(pin.back())) pin.remove_suffix(1);
  // The result is a view into the caller's text, so that text must outlive it. Input of spaces
  // only becomes empty, which security_apply takes as a request to remove the PIN.
  return pin;
}

// Expects text already trimmed: " 123456" has seven characters and fails.
bool pin_form_valid(std::string_view trimmed) {
  return trimmed.size() == 6 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The purpose is copied into the journal and the reply, so it is limited to 1 to 24 characters
// from a-z and underscore.
bool pin_purpose_valid(std::string_view purpose) {
  return !purpose.empty() && purpose.size() <= 24 &&
         std::all_of(purpose.begin(), purpose.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Four failures cost nothing; the fifth gives 60 s, the sixth 120 s, the tenth 1920 s. The
// eleventh would give 60 << 6 = 3840 and is cut to 3600. Capping the shift at 6 keeps it valid for
// any count.
uint32_t pin_pause_seconds(uint32_t fails) {
  if (fails < 5) return 0;
  const uint32_t shift = std::min<uint32_t>(fails - 5, 6);
  return std::min<uint32_t>(60u << shift, 3600);
}

// Rounds up, so 200 ms left is reported as 1 s. Zero is returned only when the pause is over,
// which lets callers test it as "may try now".
uint32_t pin_pause_left(PinPause& pause, MonoTime now) {
  std::lock_guard lock(pause.mu);
  if (now >= pause.wait_until) return 0;
  auto left = pause.wait_until - now;
  auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
  return static_cast<uint32_t>(std::max<int64_t>(secs, 1));
}

uint32_t pin_pause_fail(PinPause& pause, MonoTime now) {
  std::lock_guard lock(pause.mu);
  // Stops at the maximum instead of wrapping to 0, which would lift the pauses.
  if (pause.fails < UINT32_MAX) ++pause.fails;
  uint32_t secs = pin_pause_seconds(pause.fails);
  if (secs > 0) pause.wait_until = now + std::chrono::seconds(secs);
  return secs;
}

// Clears the count along with the deadline; a later mistake starts again from one failure.
void pin_pause_reset(PinPause& pause) {
  std::lock_guard lock(pause.mu);
  pause.fails = 0;
  pause.wait_until = MonoTime{};
}

uint32_t pin_pause_now(LinkNode& node) { return pin_pause_left(pin_pause_of(node), node.clock->mono_now()); }

Error pin_pause_error(uint32_t seconds) {
  return Error::make(ErrorKind::kLimit, "неверный PIN — следующая попытка через {} с", seconds);
}

// Makes one attempt and counts it. A PinAttempt says right, paused or wrong; an error means that
// no verdict was reached, and such an attempt is not counted. During a pause the PIN is not even
// examined, so a right one is turned away too.
Result<PinAttempt> pin_counted_check(LinkNode& node, std::string_view pin) {
  PinPause& pause = pin_pause_of(node);
  std::unique_lock check_lock(pause.check_mu);
  // Clocks and settings are read after check_mu is taken, so an attempt that queued behind another
  // works with the count and deadline that one left.
  const MonoTime mono = node.clock->mono_now();
  const uint64_t wall = link_now_ms(node);
  const Sec sec = sec_copy(node);
  uint32_t left = pin_pause_left(pause, mono);
  // Stealth mode keeps its own count and deadline in the saved settings, in wall-clock
  // milliseconds, because monotonic time means nothing after a restart. The longer of the two
  // waits applies.
  if (sec.stealth && wall < sec.stealth->wait_until) {
    // Rounds up to whole seconds: 1500 ms left gives (1500 + 999) / 1000 = 2.
    const uint64_t secs = (sec.stealth->wait_until - wall + 999) / 1000;
    left = std::max<uint32_t>(left, static_cast<uint32_t>(std::min<uint64_t>(secs, UINT32_MAX)));
  }
  if (left > 0) {
    PinAttempt paused;
    paused.paused = true;
    paused.wait_s = left;
    return paused;
  }
  if (sec.pin_hash.empty()) return fail(ErrorKind::kNotFound, "{}", kPinNotSetText);

  auto verified = pin_verify(pin_fields_of(sec), pin);
  if (!verified && !verified.error().is(ErrorKind::kDenied)) return fail(std::move(verified).error());
  PinAttempt out;
  bool persist = false;
  if (verified) {
    pin_pause_reset(pause);
    {
      std::lock_guard lock(node.sec_mu);
      // Saving is requested only if there was something to clear, so ordinary right PINs cause no
      // write.
      if (node.sec.stealth && (node.sec.stealth->fails != 0 || node.sec.stealth->wait_until != 0)) {
        node.sec.stealth->fails = 0;
        node.sec.stealth->wait_until = 0;
        persist = true;
      }
    }
    out.right = true;
    out.check = std::move(*verified);
  } else {
    uint32_t fails = 0;
    {
      std::lock_guard lock(pause.mu);
      // Continues from the higher count, so a restart does not begin anew: with 0 in memory and 6
      // saved, this failure is the seventh and costs 240 s.
      fails = std::max(pause.fails, sec.stealth ? sec.stealth->fails : 0u);
      if (fails < UINT32_MAX) ++fails;
      pause.fails = fails;
      out.wait_s = pin_pause_seconds(fails);
      if (out.wait_s > 0) pause.wait_until = mono + std::chrono::seconds(out.wait_s);
    }
    // Taken after the block above has released pause.mu, so the two mutexes are not held together.
    std::lock_guard lock(node.sec_mu);
    if (node.sec.stealth) {
      node.sec.stealth->fails = fails;
      if (out.wait_s > 0) node.sec.stealth->wait_until = wall + uint64_t{out.wait_s} * 1000;
      persist = true;
    }
  }
  check_lock.unlock();
  if (persist) sec_save(node);
  return out;
}

// ---- PIN operations ---------------------------------------------------------------------------

Status security_apply(LinkNode& node, std::optional<uint32_t> retention_days, std::optional<uint32_t> auto_lock_min,
                      std::optional<std::string_view> pin) {
  // An absent `pin` leaves the PIN alone, an empty one removes it, and six digits set it. Anything
  // else is refused before any setting is touched.
  enum class PinChange { kNone, kRemove, kSet };
  PinChange change = PinChange::kNone;
  Kdf kdf;
  SecretKey key;
  size_t pin_len = 0;
  Vault& vault = *node.vault;

  if (pin) {
    std::string_view trimmed = pin_trim(*pin);
    if (trimmed.empty()) {
      {
        std::lock_guard lock(node.sec_mu);
        if (node.sec.stealth) return fail(ErrorKind::kDenied, "{}", kPinStealthRemoveText);
      }
      if (vault_exists(vault)) TRY(vault_pin_removal_check(vault));
      change = PinChange::kRemove;
    } else if (pin_form_valid(trimmed)) {
      kdf = kdf_default();
      // Derived before any lock is taken, because the derivation is slow by design.
      key = TRY(pin_key_derive(kdf, trimmed));
      bool created = false;
      {
        std::lock_guard lock(cloud_api(node).open_lock(node));
        if (vault_exists(vault)) {
          // An existing Vault must be open to be put under a new PIN. Going on while it is closed
          // would leave the settings with one PIN and the Vault with another.
          if (!vault_is_open(vault)) return fail(ErrorKind::kLocked, "{}", kPinChangeClosedText);
          TRY(vault_rewrap(vault, kdf, key));
        } else {
          TRY(vault_create(vault, kdf, key));
          created = true;
        }
      }
      if (created) node.env->journal("security", kCloudCreatedPinJournal, "");
      change = PinChange::kSet;
      pin_len = trimmed.size();
    } else {
      return fail(ErrorKind::kInvalid, "{}", kPinFormText);
    }
  }

  // Computed here because the next statement wipes the key it depends on. By this point the Vault
  // work has succeeded; a failure there returned with the settings unchanged.
  const std::string verifier = change == PinChange::kSet ? pin_verifier(key) : std::string();
  key = SecretKey();  // wiped: nothing below needs it
  bool pin_now = false;
  uint32_t days = 0;
  {
    std::lock_guard lock(node.sec_mu);
    Sec& sec = node.sec;
    if (retention_days) sec.retention_days = std::min(*retention_days, kMaxRetentionDays);
    if (auto_lock_min) sec.auto_lock_min = std::min(*auto_lock_min, kMaxAutoLockMin);
    if (change == PinChange::kRemove) {
      sec.pin_hash.clear();
      sec.pin_salt.clear();
      sec.pin_kdf.reset();
      sec.pin_len.reset();
    } else if (change == PinChange::kSet) {
      sec.pin_hash = verifier;
      sec.pin_salt.clear();
      sec.pin_kdf = kdf;
      sec.pin_len = static_cast<uint8_t>(pin_len);
    }
    // Read back under the same lock, so the journal line below describes the state as stored, also
    // when only the retention or auto-lock time changed.
    pin_now = !sec.pin_hash.empty();
    days = sec.retention_days;
  }
  node.env->journal("security", "Изменена безопасность",
                    fmt::format("PIN: {}, хранение: {} дн.", pin_now ? "задан" : "нет", days));
  sec_save(node);
  retention_purge(node);
  lock_state_save(node);
  refresh_own_record(node.shared_from_this());
  cloud_api(node).keywrap_sync(node);
  cloud_api(node).opened(node);
  return {};
}

// For first-time setup only: an existing PIN is refused, and the rest is left to security_apply.
Status cmd_pin_setup(LinkNode& node, std::string_view pin) {
  {
    std::lock_guard lock(node.sec_mu);
    if (!node.sec.pin_hash.empty()) return fail(ErrorKind::kDenied, "{}", kPinSetText);
  }
  return security_apply(node, std::nullopt, std::nullopt, pin);
}

// Refusals come in order: stealth mode, a hard lock, then a lock without a PIN. They precede the
// check, so such attempts neither count as failures nor reveal whether the PIN was right.
Status pin_unlock(LinkNode& node, std::string_view pin_text) {
  const std::string_view pin = pin_trim(pin_text);
  Sec sec = sec_copy(node);
  if (sec.stealth) return fail(ErrorKind::kDenied, "{}", kUnlockStealthText);
  if (hard_lock_now(node, sec)) {
    node.env->journal("security", "Попытка снять блокировку PIN-кодом — отклонено (только с другого устройства)", "");
    return fail(ErrorKind::kDenied, "{}", kUnlockHardText);
  }
  if (sec.pin_hash.empty()) {
    if (sec.locked) return fail(ErrorKind::kDenied, "{}", kUnlockNoPinText);
    // With no PIN in the settings and no lock, the only work possible is recovery from the Vault's
    // PIN copy. If that does not apply, there is nothing to unlock and the call succeeds.
    if (auto recovered = unlock_lost_pin(node, pin)) return *recovered;
    return {};
  }

  auto check = pin_attempt_answer(pin_counted_check(node, pin));
  if (!check) {
    // An attempt during a pause is kLimit and leaves no journal entry, since its PIN was not
    // examined.
    if (check.error().is(ErrorKind::kDenied)) node.env->journal("security", "Неверный PIN при входе в браузер", "");
    return fail(check.error());
  }

  bool created = false;
  // Comes before the lock flags are cleared: if the Cloud cannot be opened, the browser stays
  // locked.
  TRY(open_or_create_with_pin(node, pin, check->kdf, check->key, created));
  if (created) node.env->journal("security", kCloudCreatedPinJournal, "");

  const std::string verifier = pin_verifier(check->key);
  check->key = SecretKey();
  bool upgraded = false;
  {
    std::lock_guard lock(node.sec_mu);
    Sec& s = node.sec;
    // Compares with the live settings, not the snapshot. A missing or different KDF means that the
    // stored verifier is of an older form, and only now, with the right PIN at hand, can it be
    // replaced.
    if (!s.pin_kdf || *s.pin_kdf != check->kdf) {
      s.pin_kdf = check->kdf;
      s.pin_hash = verifier;
      s.pin_salt.clear();
      upgraded = true;
    }
    s.locked_by.clear();
    s.pin_required = false;
    s.locked = false;
    // Fills in a missing length only, and only if it fits the 8-bit field.
    if (!s.pin_len && pin.size() < 256) s.pin_len = static_cast<uint8_t>(pin.size());
  }
  if (upgraded) node.env->journal("security", "PIN переведён на Argon2id", "");
  note_app_on_screen(node);
  after_unlock(node);
  return {};
}

// Confirms the PIN for some action without unlocking anything. Its failures count towards the same
// pauses as those of pin_unlock.
Result<Json> cmd_pin_check(LinkNode& node, std::string_view pin, std::string_view purpose) {
  if (!pin_purpose_valid(purpose)) return fail(ErrorKind::kInvalid, "{}", kPinPurposeText);
  Sec sec = sec_copy(node);
  if (sec.pin_hash.empty()) return fail(ErrorKind::kNotFound, "{}", kPinNotSetText);
  auto check = pin_attempt_answer(pin_counted_check(node, pin_trim(pin)));
  if (!check) {
    if (check.error().is(ErrorKind::kDenied))
      node.env->journal("security", fmt::format("Неверный PIN ({})", purpose), "");
    return fail(check.error());
  }
  return Json{{"type", "pin_ok"}, {"purpose", purpose}};
}

// ---- the browser lock ---------------------------------------------------------------------------

void browser_lock_set(LinkNode& node, bool lock, std::string_view by) {
  {
    // The flags change first and the mutex is released before the Cloud is closed or opened, so
    // those calls can take sec_mu themselves and find the new state.
    std::lock_guard guard(node.sec_mu);
    if (lock) {
      node.sec.locked = true;
      node.sec.locked_by = std::string(by);
    } else {
      node.sec.locked_by.clear();
      node.sec.pin_required = false;
      node.sec.locked = false;
    }
  }
  if (lock) {
    cloud_api(node).close(node);
  } else {
    // Copied after the flags were cleared, so open_device_key is given the lock state now in
    // force.
    Sec sec = sec_copy(node);
    if (cloud_api(node).open_device_key(node, sec.locked, !sec.stealth)) {
      node.env->log("tarni: разблокировано с другого устройства — локальное Облако открыто без PIN");
      cloud_api(node).opened(node);
    }
  }
  node.env->log(fmt::format("link: браузер {} ({})", lock_word(lock), by));
  node.env->journal("security", lock ? "Браузер заблокирован" : "Браузер разблокирован",
                    fmt::format("с устройства «{}»", by));
  sec_save(node);
  lock_state_save(node);
  refresh_own_record(node.shared_from_this());
}

// Handles both targets: this device is locked directly, another one is asked over the link. It
// returns nothing, so the user learns of trouble through UI events.
asio::awaitable<void> device_lock_task(Link node, std::string device_id, bool lock) {
  const std::string name = device_name(*node);
  if (device_id == own_id(*node)) {
    if (lock) {
      bool no_pin = sec_copy(*node).pin_hash.empty();
      // With no PIN and no other device, nothing could lift the lock again, so it is refused.
      if (no_pin && !has_other_device(*node)) {
        emit_error(*node, kLockNoWayBackText);
        co_return;
      }
    }
    // Set before the lock itself, so whatever browser_lock_set triggers already sees that it came
    // from this device.
    if (lock) node->feature<SecurityState>().locked_here = 1;
    browser_lock_set(*node, lock, name);
    co_return;
  }
  Json request{{"t", "lock"}, {"locked", lock}, {"by", name}};
  auto answer = co_await own_device_request_within(node, device_id, std::move(request), kLockRequestLimit);
  const std::string other = device_name_of(*node, device_id);
  if (!answer) {
    emit_error(*node, fmt::format("«{}» не ответило: {:#}", other, answer.error()));
    co_return;
  }
  emit_toast(*node, fmt::format("«{}»: браузер {}", other, lock_word(lock)));
}

bool idle_lock(LinkNode& node, MonoDuration idle_for) {
  const Sec sec = sec_copy(node);
  // Without a PIN there would be nothing to type to get back in, so idling does not lock. Zero
  // minutes turns the feature off.
  if (sec.auto_lock_min == 0 || sec.pin_hash.empty() || sec.stealth) return false;
  if (idle_for < std::chrono::minutes(sec.auto_lock_min)) return false;
  // Already locked counts as success, and returning here avoids saving and closing again on every
  // later idle check.
  if (is_browser_locked(node)) return true;
  // Closing the Cloud leaves the browser waiting for the PIN, which the person at this
  // computer can give; the lock flag would be one only another device lifts. "pin_required"
  // keeps the Cloud from opening again through its device copy before the PIN is typed,
  // also after a restart.
  {
    std::lock_guard lock(node.sec_mu);
    node.sec.pin_required = true;
  }
  node.env->log(fmt::format("link: нет ввода {} мин — локальное Облако закрыто до ввода PIN", sec.auto_lock_min));
  sec_save(node);
  cloud_api(node).close(node);
  lock_state_save(node);
  // The other own devices show the lock on their card of this one.
  refresh_own_record(node.shared_from_this());
  return is_browser_locked(node);
}

// Tells where the last lock came from: true for this device, false for another one, nullopt while
// the value is negative and none is recorded. Unlocking does not reset it, so it says nothing
// about whether the browser is locked now.
std::optional<bool> lock_set_here(LinkNode& node) {
  const int here = node.feature<SecurityState>().locked_here.load();
  if (here < 0) return std::nullopt;
  return here == 1;
}

Json link_lock_serve(LinkNode& node, const Json& request) {
  const bool lock = json::member_as<bool>(request, "locked").value_or(false);
  // A peer's text: cleaned before it reaches the log, the journal and the lock event.
  const std::string by = clean_peer_text(json::member_as<std::string>(request, "by").value_or(""), kLockByMaxChars);
  // Recorded before the lock is applied, the counterpart of the 1 stored in device_lock_task. An
  // unlock leaves the value as it was.
  if (lock) node.feature<SecurityState>().locked_here = 0;
  browser_lock_set(node, lock, by);
  return Json{{"ok", true}};
}

}  // namespace korvel
