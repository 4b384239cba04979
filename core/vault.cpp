#include "core/vault.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "base/dropped.h"
#include "base/fs.h"
#include "core/crypto_labels.h"
#include "base/utf8.h"
#include "core/journal.h"

namespace korvel {

struct VaultAccess {
  static std::mutex& keyfile_mu(Vault& v) { return v.keyfile_mu_; }
  static std::mutex& mu(Vault& v) { return v.mu_; }
  static std::unique_ptr<OpenVault>& open(Vault& v) { return v.open_; }
  static void retire(Vault& v) { v.retired_ = true; }
  static void set_device_store(Vault& v, std::shared_ptr<KeyStore> store) {
    std::lock_guard lock(v.store_mu_);
    if (!v.device_store_) v.device_store_ = std::move(store);
  }
};

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyFileMaxBytes = 1 << 20;  // a real one is a few hundred bytes

// Overwrites secret bytes held in a vector when it goes out of scope.
class Wiped {
 public:
  explicit Wiped(Bytes& b) : b_(b) {}
  ~Wiped() {
    if (!b_.empty()) sodium_memzero(b_.data(), b_.size());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  Bytes& b_;
};

Error damaged_key_error() { return Error(ErrorKind::kCrypto, "ключ локального Облака повреждён"); }

Error no_device_key_error() { return Error(ErrorKind::kUnsupported, std::string(kVaultNoDeviceKeyText)); }

// A master key from unsealed or unprotected bytes: exactly 32 of them.
Result<SecretKey> master_from(const Bytes& b) {
  if (b.size() != kKeyLen) return fail(damaged_key_error());
  return SecretKey(KeyView(b.data(), kKeyLen));
}

SecretKey kek_from(KeyView pin_key) { return hkdf32(pin_key, labels::kVaultKek); }

// The built-in device key store: seals under the device key without associated data.
class DeviceKeyStore final : public KeyStore {
 public:
  explicit DeviceKeyStore(SecretKey key) : key_(std::move(key)) {}
  Result<Bytes> protect(ByteView bytes) override { return xchacha_seal(key_.view(), bytes); }
  Result<Bytes> unprotect(ByteView bytes) override { return xchacha_open(key_.view(), bytes); }

 private:
  const SecretKey key_;
};

// REQUIRES: the key-file lock.
Result<KeyFile> read_keyfile_unlocked(const Vault& v) {
  auto text = read_file(v.keyfile_path(), kKeyFileMaxBytes);
  if (!text) return fail(std::move(text).error().wrap("ключ локального Облака"));
  return keyfile_from_text(*text);
}

// REQUIRES: the key-file lock.
Status write_keyfile_unlocked(const Vault& v, const KeyFile& kf) {
  if (v.retired()) return fail(vault_closed_error());
  TRY(ensure_private_dir(v.root()));
  return fs_write_atomic(v.keyfile_path(), keyfile_to_text(kf));
}

// A line for the diagnostic log, written only once every vault lock is released: the log
// calls its sink, and no lock of ours is held across a call out.
struct Deferred {
  Environment& env;  // the vault's
  std::optional<std::string> line;
  std::optional<std::filesystem::path> moved_aside;  // a key file kept before it was replaced
  ~Deferred() {
    if (line) env.log(*line);
    if (moved_aside) {
      env.journal(kJournalSecurity, "Ключ локального Облака не прочитан и отложен, записан новый",
                  path_to_text(*moved_aside));
    }
  }
};

// REQUIRES: the key-file lock. The new PIN copy with `dev` as the device copy; a failing
// system store is reported through `later`.
Status wrap_unlocked(Vault& v, KeyView master_key, const Kdf& kdf, KeyView pin_key, std::string dev,
                     Deferred& later) {
  Bytes sealed;
  {
    SecretKey kek = kek_from(pin_key);
    sealed = vault_seal(kek.view(), master_key, as_bytes(labels::kVaultKeyWrap));
  }
  KeyFile kf;
  kf.v = 1;
  kf.kdf = kdf;
  kf.dev = std::move(dev);
  kf.wrapped = base64_encode(sealed);
  if (const auto& store = v.system_store()) {
    auto protected_copy = store->protect(sealed);
    if (protected_copy) {
      kf.ext = base64_encode(*protected_copy);
      kf.wrapped.clear();
    } else {
      later.line = fmt::format("tarni: системное хранилище ключей недоступно: {:#}", protected_copy.error());
    }
  }
  return write_keyfile_unlocked(v, kf);
}

// vault_wrap_master_key without its log line. Takes the key-file lock.
Status wrap_master_key(Vault& v, KeyView master_key, const Kdf& kdf, KeyView pin_key, Deferred& later) {
  std::lock_guard lock(VaultAccess::keyfile_mu(v));
  // An unreadable file has no device copy to keep. Key files are never replaced
  // silently: the old one is moved aside first, and the new one written after it.
  auto old = read_keyfile_unlocked(v);
  if (!old && !old.error().is(ErrorKind::kNotFound)) {
    std::error_code ec;
    if (std::filesystem::exists(v.keyfile_path(), ec)) {
      later.moved_aside = TRY(move_aside(v.keyfile_path(), "broken", v.env().clock()->unix_ms()));
    }
  }
  return wrap_unlocked(v, master_key, kdf, pin_key, old ? old->dev : std::string(), later);
}

// A fresh open state with an empty index.
std::unique_ptr<OpenVault> fresh_state(const SecretKey& master_key) {
  auto state = std::make_unique<OpenVault>();
  state->master_key = master_key;
  return state;
}

// The new vault's empty index, in index.bin at once: a new vault holds its files as any
// closed one does.
Status save_first_index(const Vault& v, OpenVault& state) {
  TRY(vault_save_index(v, state));
  return vault_checkpoint(v, state);
}

// Reads a Kdf record; every member required.
Result<Kdf> kdf_read(const json::OrderedReader& r) {
  Kdf k;
  k.alg = TRY(r.text("alg"));
  k.m_kib = TRY(r.u32("m_kib"));
  k.t = TRY(r.u32("t"));
  k.p = TRY(r.u32("p"));
  k.salt = TRY(r.text("salt"));
  return k;
}

}  // namespace

// ---------------------------------------------------------------------------
// Primitives

Error vault_closed_error() { return Error(ErrorKind::kLocked, std::string(kVaultClosedText)); }

Bytes vault_seal(KeyView key, ByteView plaintext, ByteView aad) {
  // Sealed straight after the nonce: a large document is not copied again.
  Bytes out(kNonceLen + plaintext.size() + kTagLen);
  const std::span<std::uint8_t> whole(out);
  random_bytes(whole.first(kNonceLen));
  // The cipher refuses only lengths near 2^64, which nothing here produces.
  if (!aead_seal_aad_into(whole.subspan(kNonceLen), key, NonceView(out.data(), kNonceLen), plaintext, aad)) {
    std::abort();
  }
  return out;
}

Result<Bytes> vault_unseal(KeyView key, ByteView blob, ByteView aad) {
  if (blob.size() < kSealOverhead) return fail(ErrorKind::kCrypto, "слишком короткий шифротекст");
  return aead_open_aad(key, NonceView(blob.data(), kNonceLen), blob.subspan(kNonceLen), aad);
}

Status fs_write_atomic(const fs::path& path, std::string_view bytes) { return write_secret_file(path, bytes); }

// ---------------------------------------------------------------------------
// Records

std::string keyfile_to_text(const KeyFile& kf) {
  json::OrderedJson j = json::OrderedJson::object();
  j["v"] = kf.v;
  j["kdf"] = to_json(kf.kdf);
  j["wrapped"] = kf.wrapped;
  j["ext"] = kf.ext;
  if (!kf.dev.empty()) j["dev"] = kf.dev;
  return json::dump_pretty(j);
}

Result<KeyFile> keyfile_from_text(std::string_view text) {
  json::OrderedJson doc = TRY(json::parse_ordered(text));
  auto r = TRY(json::OrderedReader::over(doc));
  KeyFile kf;
  kf.v = TRY(r.u32("v"));
  kf.kdf = TRY(kdf_read(TRY(r.object("kdf"))));
  kf.wrapped = TRY(r.text_or("wrapped", ""));
  kf.ext = TRY(r.text_or("ext", ""));
  kf.dev = TRY(r.text_or("dev", ""));
  return kf;
}

// ---------------------------------------------------------------------------
// The vault object

Vault::Vault(fs::path data_dir, std::shared_ptr<KeyStore> system_store, std::shared_ptr<Clock> clock,
             std::shared_ptr<Environment> env)
    : root_(vault_root(data_dir)),
      pending_(data_dir / "cache" / "tarni-pending"),
      system_store_(std::move(system_store)),
      clock_(clock ? std::move(clock) : default_clock()),
      env_(env ? std::move(env) : std::make_shared<ProcessEnvironment>(clock_)),
      device_store_(system_store_) {}

std::shared_ptr<KeyStore> Vault::device_store() const {
  std::lock_guard lock(store_mu_);
  return device_store_;
}

std::shared_ptr<Vault> vault_new(const fs::path& data_dir, std::shared_ptr<KeyStore> system_store,
                                 std::shared_ptr<Clock> clock, std::shared_ptr<Environment> env) {
  return std::make_shared<Vault>(data_dir, std::move(system_store), std::move(clock), std::move(env));
}

bool vault_exists(const Vault& v) {
  struct stat st {};
  return ::stat(v.keyfile_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool vault_is_open(Vault& v) {
  std::lock_guard lock(VaultAccess::mu(v));
  return VaultAccess::open(v) != nullptr;
}

Result<SecretKey> vault_master_key(Vault& v) {
  return v.with_open([](OpenVault& st) -> Result<SecretKey> { return st.master_key; });
}

void vault_install_open(Vault& v, std::unique_ptr<OpenVault> state) {
  std::unique_ptr<OpenVault> old;
  {
    std::lock_guard lock(VaultAccess::mu(v));
    // A retired vault stays closed: the state goes with `old`.
    if (v.retired()) {
      old = std::move(state);
    } else {
      old = std::exchange(VaultAccess::open(v), std::move(state));
    }
  }
  // `old` goes here: its master key wipes itself.
}

Status vault_load_open(Vault& v, const std::function<Result<std::unique_ptr<OpenVault>>()>& load) {
  std::unique_ptr<OpenVault> old;
  {
    std::lock_guard lock(VaultAccess::mu(v));
    // Refused before `load`, which replays the log into the folder.
    if (v.retired()) return fail(vault_closed_error());
    std::unique_ptr<OpenVault> state = TRY(load());
    old = std::exchange(VaultAccess::open(v), std::move(state));
  }
  // `old` goes here, outside the lock: its master key wipes itself.
  return {};
}

void vault_lock(Vault& v) {
  std::unique_ptr<OpenVault> old;
  Status checkpointed;
  {
    std::lock_guard lock(VaultAccess::mu(v));
    old = std::move(VaultAccess::open(v));
    // A closed vault leaves every commit in its own file: the next open replays nothing.
    // A retired one writes nothing more; its log stays for the next open to replay.
    if (old && !v.retired()) checkpointed = vault_checkpoint(v, *old);
  }
  if (old) old->master_key.wipe();
  drop_failure(v.env(), checkpointed, "хранилище: журнал остаётся, следующее открытие его перечитает");
}

void vault_retire(Vault& v) {
  // Marked first: an open that races the close below must not install a state after it.
  VaultAccess::retire(v);
  vault_lock(v);
}

// ---------------------------------------------------------------------------
// Key file and PIN side

Result<KeyFile> vault_read_keyfile(Vault& v) {
  std::lock_guard lock(VaultAccess::keyfile_mu(v));
  return read_keyfile_unlocked(v);
}

Status vault_write_keyfile(Vault& v, const KeyFile& kf) {
  std::lock_guard lock(VaultAccess::keyfile_mu(v));
  return write_keyfile_unlocked(v, kf);
}

Status vault_wrap_master_key(Vault& v, KeyView master_key, const Kdf& kdf, KeyView pin_key) {
  Deferred later{v.env()};
  return wrap_master_key(v, master_key, kdf, pin_key, later);
}

Status vault_create(Vault& v, const Kdf& kdf, KeyView pin_key) {
  const SecretKey master = SecretKey::random();
  {
    Deferred later{v.env()};  // declared before the lock, so it logs after the lock is released
    std::lock_guard lock(VaultAccess::keyfile_mu(v));
    if (vault_exists(v)) return fail(ErrorKind::kInvalid, "{}", kVaultExistsText);
    TRY(wrap_unlocked(v, master.view(), kdf, pin_key, std::string(), later));
  }
  auto state = fresh_state(master);
  TRY(save_first_index(v, *state));
  vault_install_open(v, std::move(state));
  return {};
}

Status vault_unlock_pin(Vault& v, std::string_view pin, const Kdf& kdf, KeyView pin_key) {
  const KeyFile kf = TRY(vault_read_keyfile(v));
  if (!kf.has_pin_copy()) return fail(ErrorKind::kDenied, "{}", kVaultNoPinCopyText);

  SecretKey chosen;
  if (kf.kdf == kdf) {
    chosen = SecretKey(pin_key);
  } else {
    chosen = TRY(pin_key_derive(kf.kdf, pin));
  }

  Bytes sealed;
  if (!kf.ext.empty()) {
    const auto& store = v.system_store();
    if (!store) {
      return fail(ErrorKind::kUnsupported, "ключ локального Облака защищён системным хранилищем, а оно недоступно");
    }
    Bytes raw = TRY(base64_decode(kf.ext));
    auto opened = store->unprotect(raw);
    if (!opened) return fail(std::move(opened).error().wrap("системное хранилище ключей"));
    sealed = std::move(*opened);
  } else {
    sealed = TRY(base64_decode(kf.wrapped));
  }

  SecretKey master;
  {
    SecretKey kek = kek_from(chosen.view());
    auto opened = vault_unseal(kek.view(), sealed, as_bytes(labels::kVaultKeyWrap));
    if (!opened) return fail(ErrorKind::kDenied, "{}", kVaultWrongPinText);
    Wiped wipe(*opened);
    master = TRY(master_from(*opened));
  }

  // Move the PIN copy under the system store once one exists. Only when key.json still
  // holds the copy just opened: a PIN change that landed meanwhile must not be undone.
  Status moved;
  if (kf.ext.empty() && v.system_store()) {
    Deferred later{v.env()};
    std::lock_guard lock(VaultAccess::keyfile_mu(v));
    auto now = read_keyfile_unlocked(v);
    if (now && now->ext.empty() && now->wrapped == kf.wrapped && now->kdf == kf.kdf) {
      moved = wrap_unlocked(v, master.view(), kf.kdf, chosen.view(), now->dev, later);
    }
  }
  // Unmoved, the PIN copy keeps opening the vault and the next open tries again.
  drop_failure(v.env(), moved, "хранилище: ключ остаётся под PIN-кодом до следующего открытия");
  return vault_open_index(v, std::move(master));
}

Status vault_rewrap(Vault& v, const Kdf& kdf, KeyView pin_key) {
  Deferred later{v.env()};  // outlives the vault lock taken below
  return v.with_open([&](OpenVault& st) { return wrap_master_key(v, st.master_key.view(), kdf, pin_key, later); });
}

// ---------------------------------------------------------------------------
// Device key side

Vault& vault_device_key_init(Vault& v, KeyView device_secret) {
  if (!v.device_store()) {
    VaultAccess::set_device_store(v, std::make_shared<DeviceKeyStore>(hkdf32(device_secret, labels::kVaultDevice)));
  }
  return v;
}

Status vault_create_device_only(Vault& v) {
  const SecretKey master = SecretKey::random();
  {
    std::lock_guard lock(VaultAccess::keyfile_mu(v));
    if (vault_exists(v)) return fail(ErrorKind::kInvalid, "{}", kVaultExistsText);
    const auto store = v.device_store();
    if (!store) return fail(no_device_key_error());
    const Bytes protected_copy = TRY(store->protect(master.view()));
    KeyFile kf;
    kf.kdf = kdf_default();
    kf.dev = base64_encode(protected_copy);
    TRY(write_keyfile_unlocked(v, kf));
  }
  auto state = fresh_state(master);
  TRY(save_first_index(v, *state));
  vault_install_open(v, std::move(state));
  return {};
}

Status vault_unlock_device(Vault& v) {
  const KeyFile kf = TRY(vault_read_keyfile(v));
  if (!kf.has_device_copy()) return fail(ErrorKind::kNotFound, "{}", kVaultNoDeviceCopyText);
  const auto store = v.device_store();
  if (!store) return fail(no_device_key_error());
  const Bytes raw = TRY(base64_decode(kf.dev));
  auto opened = store->unprotect(raw);
  if (!opened) return fail(std::move(opened).error().wrap("ключ устройства"));
  Wiped wipe(*opened);
  SecretKey master = TRY(master_from(*opened));
  return vault_open_index(v, std::move(master));
}

Status vault_store_device_copy(Vault& v) {
  const auto store = v.device_store();
  if (!store) return fail(no_device_key_error());
  const SecretKey master = TRY(vault_master_key(v));
  const Bytes protected_copy = TRY(store->protect(master.view()));
  std::lock_guard lock(VaultAccess::keyfile_mu(v));
  KeyFile kf = TRY(read_keyfile_unlocked(v));
  kf.dev = base64_encode(protected_copy);
  return write_keyfile_unlocked(v, kf);
}

Status vault_drop_device_copy(Vault& v) {
  std::lock_guard lock(VaultAccess::keyfile_mu(v));
  KeyFile kf = TRY(read_keyfile_unlocked(v));
  if (kf.dev.empty()) return {};
  kf.dev.clear();
  return write_keyfile_unlocked(v, kf);
}

Status vault_pin_removal_check(Vault& v) {
  if (!vault_is_open(v)) return fail(ErrorKind::kLocked, "{}", kVaultClosedShortText);
  std::lock_guard lock(VaultAccess::keyfile_mu(v));
  KeyFile kf = TRY(read_keyfile_unlocked(v));
  if (kf.dev.empty()) {
    return fail(ErrorKind::kDenied, "ключ Облака не сохранён ключом устройства — PIN убрать нельзя");
  }
  kf.wrapped.clear();
  kf.ext.clear();
  return write_keyfile_unlocked(v, kf);
}

}  // namespace korvel
