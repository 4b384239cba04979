#include "core/vault.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "core/crypto_labels.h"
#include "core/diag.h"
#include "core/store.h"
#include "tests/core/vault_test_util.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fixed_secret;

// Small Argon2 parameters: a stored record carries its own, so the real derivation runs
// fast here.
Kdf small_kdf(std::string_view salt16) {
  return Kdf{"argon2id", 64, 1, 1, base64_encode(as_bytes(salt16))};
}

SecretKey pin_key(const Kdf& kdf, std::string_view pin) {
  auto k = pin_key_derive(kdf, pin);
  EXPECT_OK(k);
  return k ? *k : SecretKey();
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("(ok)") : r.error().long_text();
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

std::string index_plaintext(Vault& v) {
  auto key = vault_master_key(v);
  EXPECT_OK(key);
  const std::string sealed = testing::read_file(v.index_path());
  auto plain = vault_unseal(key->view(), as_bytes(sealed), as_bytes(labels::kVaultIndex));
  EXPECT_OK(plain);
  return plain ? std::string(as_text(*plain)) : std::string();
}

// Puts every commit into the files now, as the log's size or a close would.
void checkpoint_now(Vault& v) {
  ASSERT_OK(v.with_open([&](OpenVault& st) { return vault_checkpoint(v, st); }));
}

std::string doc_text(Vault& v, std::string_view name) {
  auto r = vault_doc_get(v, name);
  EXPECT_OK(r) << name;
  if (!r || !*r) return "(absent)";
  return **r;
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = vault_new(dir.path());
    vault_device_key_init(*vault, fixed_secret(7).view());
  }

  // A vault created under PIN "1234", left open.
  void create_1234() { ASSERT_OK(vault_create(*vault, kdf, key1234)); }

  TempDir dir;
  std::shared_ptr<Vault> vault;
  const Kdf kdf = small_kdf("salt-for-pin-one");
  const SecretKey key1234 = pin_key(kdf, "1234");
};

// ---------------------------------------------------------------------------
// Primitives

TEST(VaultSealTest, BlobSizesAndFailures) {
  const SecretKey key = SecretKey::random();
  const Bytes empty = vault_seal(key.view(), {}, as_bytes("aad"));
  EXPECT_EQ(empty.size(), 40u);
  auto opened = vault_unseal(key.view(), empty, as_bytes("aad"));
  ASSERT_OK(opened);
  EXPECT_TRUE(opened->empty());

  const Bytes blob = vault_seal(key.view(), as_bytes("hello"), as_bytes("aad"));
  EXPECT_EQ(blob.size(), 45u);
  struct Case {
    const char* what;
    Bytes blob;
    SecretKey key;
    std::string aad;
    std::string want;
  };
  const Case cases[] = {
      {"39 bytes", Bytes(39, 0), key, "aad", "слишком короткий шифротекст"},
      {"other aad", blob, key, "aae", "не расшифровать"},
      {"other key", blob, SecretKey::random(), "aad", "не расшифровать"},
      {"flipped byte", [&] { Bytes b = blob; b[30] ^= 1; return b; }(), key, "aad", "не расшифровать"},
  };
  for (const auto& c : cases) {
    auto r = vault_unseal(c.key.view(), c.blob, as_bytes(c.aad));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
    EXPECT_TRUE(r.error().is(ErrorKind::kCrypto)) << c.what;
  }
}

TEST(VaultSealTest, AtomicWriteLeavesOnlyTheTargetAndIgnoresStaleTemp) {
  TempDir tmp;
  const fs::path target = tmp / "key.json";
  testing::write_file(tmp / "key.tmp", "left by an earlier failed rename");
  ASSERT_OK(fs_write_atomic(target, "one"));
  ASSERT_OK(fs_write_atomic(target, "two"));
  EXPECT_EQ(testing::read_file(target), "two");
  EXPECT_EQ(testing::file_mode(target), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"key.json", "key.tmp"}));
}

// ---------------------------------------------------------------------------
// Key file format

TEST(VaultKeyFileTest, WrittenForm) {
  KeyFile kf;
  kf.kdf = Kdf{"argon2id", 19456, 2, 1, "AAAAAAAAAAAAAAAAAAAAAA=="};
  kf.wrapped = "W";
  EXPECT_EQ(keyfile_to_text(kf),
            "{\n  \"v\": 1,\n  \"kdf\": {\n    \"alg\": \"argon2id\",\n    \"m_kib\": 19456,\n    \"t\": 2,\n"
            "    \"p\": 1,\n    \"salt\": \"AAAAAAAAAAAAAAAAAAAAAA==\"\n  },\n  \"wrapped\": \"W\",\n"
            "  \"ext\": \"\"\n}");
  kf.dev = "D";
  auto back = keyfile_from_text(keyfile_to_text(kf));
  ASSERT_OK(back);
  EXPECT_EQ(*back, kf);
}

TEST(VaultKeyFileTest, ReadingRules) {
  const std::string kdf = R"("kdf":{"alg":"argon2id","m_kib":64,"t":1,"p":1,"salt":"c2FsdA=="})";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"v\":7," + kdf + ",\"wrapped\":\"x\",\"other\":[1,{}]}", true},  // any v, extra keys
      {"{\"v\":1," + kdf + "}\n \t\r\n", true},                            // only white space after
      {"{" + kdf + ",\"wrapped\":\"x\"}", false},                           // no v
      {"{\"v\":1,\"wrapped\":\"x\"}", false},                               // no kdf
      {"{\"v\":1," + kdf + ",\"wrapped\":\"x\",\"wrapped\":\"y\"}", false},  // key given twice
      {"{\"v\":1," + kdf + "} x", false},                                   // trailing text
      {"{\"v\":1.0," + kdf + "}", false},                                   // float version
      {"{\"v\":1,\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":64,\"t\":1,\"p\":1}}", false},  // no salt
      {"{\"v\":1," + kdf + ",\"dev\":null}", false},                        // null is no text
  };
  for (const auto& c : cases) {
    auto r = keyfile_from_text(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text << " → " << error_text(r);
  }
}

TEST_F(VaultTest, ExistsOnlyForARegularKeyFile) {
  EXPECT_FALSE(vault_exists(*vault));
  fs::create_directories(vault->keyfile_path());
  EXPECT_FALSE(vault_exists(*vault));
  fs::remove(vault->keyfile_path());
  testing::write_file(vault->keyfile_path(), "not json");
  EXPECT_TRUE(vault_exists(*vault));
  auto r = vault_read_keyfile(*vault);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kParse));
}

TEST_F(VaultTest, UnlockWithoutVaultNamesTheKeyFile) {
  auto s = vault_unlock_pin(*vault, "1234", kdf, key1234);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ключ локального Облака");
  EXPECT_EQ(s.error().sys_errno(), ENOENT);
  EXPECT_FALSE(vault_is_open(*vault));
}

// ---------------------------------------------------------------------------
// PIN side

TEST_F(VaultTest, CreateLockAndUnlockWithPin) {
  create_1234();
  EXPECT_TRUE(vault_is_open(*vault));
  EXPECT_EQ(testing::file_mode(vault->root()), 0700u);
  EXPECT_EQ(testing::file_mode(vault->keyfile_path()), 0600u);
  EXPECT_EQ(testing::file_mode(vault->index_path()), 0600u);

  auto kf = vault_read_keyfile(*vault);
  ASSERT_OK(kf);
  EXPECT_EQ(kf->v, 1u);
  EXPECT_EQ(kf->kdf, kdf);
  EXPECT_EQ(kf->wrapped.size(), 96u);
  EXPECT_EQ(kf->ext, "");
  EXPECT_EQ(kf->dev, "");
  const std::string text = testing::read_file(vault->keyfile_path());
  EXPECT_NE(text.find("\"ext\""), std::string::npos);
  EXPECT_EQ(text.find("\"dev\""), std::string::npos);
  EXPECT_EQ(index_plaintext(*vault), R"({"files":[],"docs":{}})");

  vault_lock(*vault);
  EXPECT_FALSE(vault_is_open(*vault));
  auto key = vault_master_key(*vault);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), kVaultClosedText);
  EXPECT_TRUE(key.error().is(ErrorKind::kLocked));
  vault_lock(*vault);  // closing a closed vault is harmless

  const Kdf same = kdf;
  auto wrong = vault_unlock_pin(*vault, "0000", same, pin_key(kdf, "0000"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().long_text(), "неверный PIN");
  EXPECT_TRUE(wrong.error().is(ErrorKind::kDenied));
  EXPECT_FALSE(vault_is_open(*vault));

  ASSERT_OK(vault_unlock_pin(*vault, "1234", kdf, key1234));
  EXPECT_TRUE(vault_is_open(*vault));
}

TEST_F(VaultTest, CreateRefusedWhenTheVaultExists) {
  create_1234();
  ASSERT_OK(vault_doc_put(*vault, "logins", "{}"));
  const std::string key_before = testing::read_file(vault->keyfile_path());
  const std::string index_before = testing::read_file(vault->index_path());
  for (auto create : {+[](Vault& v, const Kdf& k, KeyView p) { return vault_create(v, k, p); },
                      +[](Vault& v, const Kdf&, KeyView) { return vault_create_device_only(v); }}) {
    auto s = create(*vault, kdf, key1234);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), kVaultExistsText);
  }
  EXPECT_EQ(testing::read_file(vault->keyfile_path()), key_before);
  EXPECT_EQ(testing::read_file(vault->index_path()), index_before);
}

TEST_F(VaultTest, UnlockDerivesAgainWhenTheCallerHasAnotherKdf) {
  create_1234();
  const std::string key_before = testing::read_file(vault->keyfile_path());
  vault_lock(*vault);
  const Kdf other = small_kdf("another-salt-16b");
  ASSERT_OK(vault_unlock_pin(*vault, "1234", other, pin_key(other, "1234")));
  EXPECT_TRUE(vault_is_open(*vault));
  EXPECT_EQ(testing::read_file(vault->keyfile_path()), key_before);

  vault_lock(*vault);
  auto wrong = vault_unlock_pin(*vault, "9999", other, pin_key(other, "1234"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), kVaultWrongPinText);
}

TEST_F(VaultTest, BrokenPinCopies) {
  create_1234();
  vault_lock(*vault);
  KeyFile good = *vault_read_keyfile(*vault);
  struct Case {
    const char* what;
    std::function<void(KeyFile&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no PIN copy", [](KeyFile& k) { k.wrapped.clear(); }, std::string(kVaultNoPinCopyText)},
      {"bad Base64", [](KeyFile& k) { k.wrapped = "abc"; }, ""},
      {"ext without a store", [](KeyFile& k) { k.ext = "AAAA"; k.wrapped.clear(); },
       "ключ локального Облака защищён системным хранилищем, а оно недоступно"},
      {"31-byte key", [&](KeyFile& k) {
         const SecretKey kek = hkdf32(key1234.view(), labels::kVaultKek);
         k.wrapped = base64_encode(vault_seal(kek.view(), Bytes(31, 1), as_bytes(labels::kVaultKeyWrap)));
       }, "ключ локального Облака повреждён"},
      {"sealed with the wrong label", [&](KeyFile& k) {
         const SecretKey kek = hkdf32(key1234.view(), labels::kVaultKek);
         k.wrapped = base64_encode(vault_seal(kek.view(), Bytes(32, 1), as_bytes(labels::kVaultIndex)));
       }, std::string(kVaultWrongPinText)},
  };
  for (const auto& c : cases) {
    KeyFile kf = good;
    c.change(kf);
    ASSERT_OK(vault_write_keyfile(*vault, kf));
    auto s = vault_unlock_pin(*vault, "1234", kdf, key1234);
    ASSERT_FALSE(s) << c.what;
    if (!c.want.empty()) {
      EXPECT_EQ(s.error().long_text(), c.want) << c.what;
    }
    EXPECT_FALSE(vault_is_open(*vault)) << c.what;
  }
}

TEST_F(VaultTest, RewrapToANewPinKeepsTheDeviceCopy) {
  create_1234();
  ASSERT_OK(vault_store_device_copy(*vault));
  ASSERT_OK(vault_doc_put(*vault, "logins", "[1]"));
  const std::string dev = vault_read_keyfile(*vault)->dev;

  const Kdf next = small_kdf("salt-for-pin-two");
  ASSERT_OK(vault_rewrap(*vault, next, pin_key(next, "5678")));
  auto kf = vault_read_keyfile(*vault);
  ASSERT_OK(kf);
  EXPECT_EQ(kf->kdf, next);
  EXPECT_EQ(kf->dev, dev);

  vault_lock(*vault);
  EXPECT_EQ(vault_unlock_pin(*vault, "1234", kdf, key1234).error().message(), kVaultWrongPinText);
  ASSERT_OK(vault_unlock_pin(*vault, "5678", next, pin_key(next, "5678")));
  EXPECT_EQ(doc_text(*vault, "logins"), "[1]");

  vault_lock(*vault);
  auto closed = vault_rewrap(*vault, kdf, key1234);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), kVaultClosedText);
}

TEST_F(VaultTest, WrapWithUnreadableKeyFileWritesNoDeviceCopy) {
  create_1234();
  ASSERT_OK(vault_store_device_copy(*vault));
  testing::write_file(vault->keyfile_path(), "{broken");
  const SecretKey master = *vault_master_key(*vault);
  ASSERT_OK(vault_wrap_master_key(*vault, master.view(), kdf, key1234));
  auto kf = vault_read_keyfile(*vault);
  ASSERT_OK(kf);
  EXPECT_EQ(kf->dev, "");
  EXPECT_EQ(kf->wrapped.size(), 96u);
  // The unreadable file was kept aside, not overwritten.
  int kept = 0;
  for (const auto& e : fs::directory_iterator(vault->root())) {
    if (e.path().filename().string().starts_with("key.json.broken-")) {
      ++kept;
      EXPECT_EQ(testing::read_file(e.path()), "{broken");
    }
  }
  EXPECT_EQ(kept, 1);
}

// A stand-in for a platform key store: seals under its own key, and can be made to fail.
class TestKeyStore final : public KeyStore {
 public:
  Result<Bytes> protect(ByteView b) override {
    if (fail_protect) return fail(ErrorKind::kIo, "хранилище выключено");
    return xchacha_seal(key_.view(), b);
  }
  Result<Bytes> unprotect(ByteView b) override {
    if (fail_unprotect) return fail(ErrorKind::kIo, "хранилище выключено");
    return xchacha_open(key_.view(), b);
  }
  std::atomic<bool> fail_protect{false};
  std::atomic<bool> fail_unprotect{false};

 private:
  const SecretKey key_ = SecretKey::random();
};

TEST_F(VaultTest, SystemKeyStoreProtectsThePinCopy) {
  auto store = std::make_shared<TestKeyStore>();
  auto v = vault_new(dir.path(), store);
  vault_device_key_init(*v, fixed_secret(7).view());
  EXPECT_EQ(v->device_store(), store);  // a store handed in stays

  ASSERT_OK(vault_create(*v, kdf, key1234));
  auto kf = vault_read_keyfile(*v);
  EXPECT_EQ(kf->wrapped, "");
  EXPECT_FALSE(kf->ext.empty());
  vault_lock(*v);
  ASSERT_OK(vault_unlock_pin(*v, "1234", kdf, key1234));

  vault_lock(*v);
  store->fail_unprotect = true;
  auto s = vault_unlock_pin(*v, "1234", kdf, key1234);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().long_text(), "системное хранилище ключей: хранилище выключено");
  store->fail_unprotect = false;

  // Without the store, the same file does not open and says why.
  auto plain = vault_new(dir.path());
  EXPECT_EQ(vault_unlock_pin(*plain, "1234", kdf, key1234).error().message(),
            "ключ локального Облака защищён системным хранилищем, а оно недоступно");
}

TEST_F(VaultTest, FailingSystemStoreFallsBackAndLaterMigrates) {
  auto store = std::make_shared<TestKeyStore>();
  store->fail_protect = true;
  auto v = vault_new(dir.path(), store);
  diag_clear();
  ASSERT_OK(vault_create(*v, kdf, key1234));
  auto kf = vault_read_keyfile(*v);
  EXPECT_EQ(kf->wrapped.size(), 96u);
  EXPECT_EQ(kf->ext, "");
  bool logged = false;
  for (const auto& l : diag_lines()) {
    logged |= l.find("tarni: системное хранилище ключей недоступно: хранилище выключено") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // Once the store works, an unlock moves the PIN copy under it.
  store->fail_protect = false;
  vault_lock(*v);
  ASSERT_OK(vault_unlock_pin(*v, "1234", kdf, key1234));
  kf = vault_read_keyfile(*v);
  EXPECT_EQ(kf->wrapped, "");
  EXPECT_FALSE(kf->ext.empty());
  vault_lock(*v);
  ASSERT_OK(vault_unlock_pin(*v, "1234", kdf, key1234));
}

// The store-failure line goes to the diagnostic log, whose sink may do anything, also use
// the vault: it must be called with no vault lock held (create, migration and re-wrap).
TEST_F(VaultTest, StoreFailureIsLoggedWithNoVaultLockHeld) {
  auto store = std::make_shared<TestKeyStore>();
  store->fail_protect = true;
  auto v = vault_new(dir.path(), store);
  std::atomic<int> calls{0}, blocked{0};
  std::vector<std::future<void>> probes;  // kept past the sink call: a blocked probe ends later
  diag_sink_set(make_sink([&](std::string) {
    ++calls;
    // From another thread, so a lock held by the logging thread shows as a wait.
    probes.push_back(std::async(std::launch::async, [&] {
      (void)vault_is_open(*v);
      (void)vault_read_keyfile(*v);
    }));
    if (probes.back().wait_for(testing::scaled(std::chrono::seconds(2))) != std::future_status::ready) ++blocked;
  }));
  EXPECT_OK(vault_create(*v, kdf, key1234));
  EXPECT_OK(vault_rewrap(*v, kdf, key1234));
  diag_sink_clear();
  probes.clear();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(blocked.load(), 0);
}

// ---------------------------------------------------------------------------
// Device key side

TEST_F(VaultTest, DeviceOnlyVaultOpensOnlyWithItsLinkKey) {
  auto link = load_or_create_key32(dir / "link.key");
  ASSERT_OK(link);
  auto v = vault_new(dir.path());
  vault_device_key_init(*v, link->key.span());
  ASSERT_OK(vault_create_device_only(*v));
  EXPECT_TRUE(vault_is_open(*v));
  ASSERT_OK(vault_doc_put(*v, "track_buf", "points"));

  auto kf = vault_read_keyfile(*v);
  ASSERT_OK(kf);
  EXPECT_EQ(kf->wrapped, "");
  EXPECT_EQ(kf->ext, "");
  EXPECT_EQ(kf->dev.size(), 96u);
  EXPECT_EQ(kf->kdf.alg, "argon2id");
  EXPECT_EQ(kf->kdf.m_kib, 19456u);
  EXPECT_EQ(kf->kdf.t, 2u);
  EXPECT_EQ(kf->kdf.p, 1u);
  EXPECT_EQ(kf->kdf.salt.size(), 24u);

  // The same link.key, read again by a new core.
  auto again = vault_new(dir.path());
  vault_device_key_init(*again, load_or_create_key32(dir / "link.key")->key.span());
  ASSERT_OK(vault_unlock_device(*again));
  EXPECT_EQ(doc_text(*again, "track_buf"), "points");

  // Another device's key: the copy does not open.
  auto other = vault_new(dir.path());
  vault_device_key_init(*other, fixed_secret(9).view());
  auto s = vault_unlock_device(*other);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().long_text(), "ключ устройства: не расшифровать");
  EXPECT_FALSE(vault_is_open(*other));

  // And the PIN cannot open it.
  EXPECT_EQ(vault_unlock_pin(*other, "1234", kdf, key1234).error().message(), kVaultNoPinCopyText);
}

TEST_F(VaultTest, DeviceOperationsWithoutADeviceStore) {
  auto bare = vault_new(dir.path());
  EXPECT_EQ(vault_create_device_only(*bare).error().message(), kVaultNoDeviceKeyText);
  EXPECT_FALSE(vault_exists(*bare));
  ASSERT_OK(vault_create(*bare, kdf, key1234));
  EXPECT_EQ(vault_store_device_copy(*bare).error().message(), kVaultNoDeviceKeyText);
  EXPECT_EQ(vault_unlock_device(*bare).error().message(), kVaultNoDeviceCopyText);
  // With a copy made elsewhere but no store here.
  ASSERT_OK(vault_unlock_pin(*vault, "1234", kdf, key1234));
  ASSERT_OK(vault_store_device_copy(*vault));
  EXPECT_EQ(vault_unlock_device(*bare).error().message(), kVaultNoDeviceKeyText);
}

TEST_F(VaultTest, DeviceCopyComesAndGoes) {
  create_1234();
  EXPECT_EQ(vault_unlock_device(*vault).error().message(), kVaultNoDeviceCopyText);

  ASSERT_OK(vault_store_device_copy(*vault));
  const std::string first = vault_read_keyfile(*vault)->dev;
  ASSERT_OK(vault_store_device_copy(*vault));
  const std::string second = vault_read_keyfile(*vault)->dev;
  EXPECT_NE(first, second);  // replaced, fresh nonce
  for (const auto& dev : {first, second}) {
    KeyFile kf = *vault_read_keyfile(*vault);
    kf.dev = dev;
    ASSERT_OK(vault_write_keyfile(*vault, kf));
    vault_lock(*vault);
    ASSERT_OK(vault_unlock_device(*vault));
  }

  ASSERT_OK(vault_drop_device_copy(*vault));
  EXPECT_EQ(testing::read_file(vault->keyfile_path()).find("\"dev\""), std::string::npos);
  const ino_t before = inode_of(vault->keyfile_path());
  ASSERT_OK(vault_drop_device_copy(*vault));
  EXPECT_EQ(inode_of(vault->keyfile_path()), before);  // not rewritten

  vault_lock(*vault);
  EXPECT_EQ(vault_store_device_copy(*vault).error().message(), kVaultClosedText);
  EXPECT_EQ(vault_unlock_device(*vault).error().message(), kVaultNoDeviceCopyText);
  ASSERT_OK(vault_unlock_pin(*vault, "1234", kdf, key1234));
}

TEST_F(VaultTest, PinRemoval) {
  create_1234();
  auto no_dev = vault_pin_removal_check(*vault);
  ASSERT_FALSE(no_dev);
  EXPECT_EQ(no_dev.error().message(), "ключ Облака не сохранён ключом устройства — PIN убрать нельзя");
  EXPECT_EQ(vault_read_keyfile(*vault)->wrapped.size(), 96u);

  ASSERT_OK(vault_store_device_copy(*vault));
  vault_lock(*vault);
  auto closed = vault_pin_removal_check(*vault);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), kVaultClosedShortText);

  ASSERT_OK(vault_unlock_pin(*vault, "1234", kdf, key1234));
  ASSERT_OK(vault_pin_removal_check(*vault));
  auto kf = vault_read_keyfile(*vault);
  EXPECT_EQ(kf->wrapped, "");
  EXPECT_EQ(kf->ext, "");
  EXPECT_EQ(kf->kdf, kdf);
  vault_lock(*vault);
  EXPECT_EQ(vault_unlock_pin(*vault, "1234", kdf, key1234).error().message(), kVaultNoPinCopyText);
  ASSERT_OK(vault_unlock_device(*vault));
}

// ---------------------------------------------------------------------------
// Index and documents

TEST(VaultDocNameTest, Names) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {std::string(33, 'a'), false},
      {std::string(32, 'a'), true},
      {"Logins", false},
      {"a.b", false},
      {"../x", false},
      {"logins\n", false},
      {"comm_chat_0123456789abcdef", true},
      {"a-b_9", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(vault_doc_name_valid(name), ok) << name;
}

TEST_F(VaultTest, DocumentsRoundTrip) {
  create_1234();
  EXPECT_EQ(doc_text(*vault, "logins"), "(absent)");
  const std::string binary("a\0b\xff", 4);
  ASSERT_OK(vault_doc_put(*vault, "logins", R"({"items":[]})"));
  ASSERT_OK(vault_doc_put(*vault, "comm_chat_0123456789abcdef", binary));
  ASSERT_OK(vault_doc_put(*vault, "empty", ""));
  EXPECT_EQ(doc_text(*vault, "logins"), R"({"items":[]})");
  EXPECT_EQ(doc_text(*vault, "comm_chat_0123456789abcdef"), binary);
  EXPECT_EQ(doc_text(*vault, "empty"), "");
  checkpoint_now(*vault);
  EXPECT_EQ(doc_text(*vault, "empty"), "");
  EXPECT_EQ(fs::file_size(vault_doc_path(vault->root(), "empty")), 40u);
  EXPECT_EQ(testing::file_mode(vault_doc_path(vault->root(), "logins")), 0600u);

  // Survives a restart: a new vault object, unlocked again.
  auto v2 = vault_new(dir.path());
  ASSERT_OK(vault_unlock_pin(*v2, "1234", kdf, key1234));
  EXPECT_EQ(doc_text(*v2, "comm_chat_0123456789abcdef"), binary);

  for (const char* bad : {"", "Logins", "a.b"}) {
    EXPECT_EQ(vault_doc_get(*vault, bad).error().message(), "имя документа");
    EXPECT_EQ(vault_doc_put(*vault, bad, "x").error().message(), "имя документа");
  }
}

// A document write may answer a peer's request: its file errors say what failed without
// the vault's folder, which stays in the cause for the log; nothing written is lost.
TEST_F(VaultTest, AFailedDocumentWriteNamesNoFolderAndKeepsTheStoredOne) {
  create_1234();
  ASSERT_OK(vault_doc_put(*vault, "logins", "old"));
  // A file where the vault's folder is: every write into it fails.
  const fs::path root = vault->root();
  const fs::path aside = root.string() + ".aside";
  fs::rename(root, aside);
  testing::write_file(root, "kein Ordner");
  Status put = vault_doc_put(*vault, "logins", "new");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "не сохранить данные локального Облака на устройстве");
  EXPECT_TRUE(put.error().is(ErrorKind::kIo));
  EXPECT_NE(put.error().long_text().find(path_to_text(root)), std::string::npos) << put.error().long_text();
  fs::remove(root);
  fs::rename(aside, root);
  EXPECT_EQ(doc_text(*vault, "logins"), "old");
  ASSERT_OK(vault_doc_put(*vault, "logins", "new"));
  EXPECT_EQ(doc_text(*vault, "logins"), "new");
}

// A commit writes docs.log alone; the files follow at the checkpoint, and meanwhile reads
// (also of the sealed bytes) and an opening after a crash give what the log holds.
TEST_F(VaultTest, ACommitWritesOnlyTheLogUntilTheCheckpoint) {
  create_1234();
  const fs::path file = vault_doc_path(vault->root(), "chat");
  const std::string index_before = testing::read_file(vault->index_path());
  ASSERT_OK(vault_doc_put(*vault, "chat", "one"));
  ASSERT_OK(vault_doc_put(*vault, "chat", "two"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(testing::read_file(vault->index_path()), index_before);
  EXPECT_GT(fs::file_size(vault->root() / "docs.log"), 0u);
  EXPECT_EQ(doc_text(*vault, "chat"), "two");
  const auto sealed = [&](std::size_t max) {
    return vault->with_open([&](OpenVault& st) { return vault_doc_sealed(*vault, st, "chat", max); });
  };
  auto logged = sealed(1 << 20);
  ASSERT_OK(logged);
  ASSERT_TRUE(logged->has_value());
  const SecretKey key = *vault_master_key(*vault);
  auto opened = vault_unseal(key.view(), as_bytes(**logged), as_bytes(std::string(labels::kVaultDocPrefix) + "chat"));
  ASSERT_OK(opened);
  EXPECT_EQ(as_text(*opened), "two");
  EXPECT_TRUE(sealed(10).error().is(ErrorKind::kLimit));
  EXPECT_FALSE(*vault->with_open([&](OpenVault& st) { return vault_doc_sealed(*vault, st, "none", 1 << 20); }));

  // The folder as a power loss now leaves it: the synced log and the files of before.
  TempDir crashed;
  fs::copy(dir.path(), crashed.path(), fs::copy_options::recursive);
  auto after = vault_new(crashed.path());
  ASSERT_OK(vault_unlock_pin(*after, "1234", kdf, key1234));
  EXPECT_EQ(doc_text(*after, "chat"), "two");
  EXPECT_EQ(fs::file_size(after->root() / "docs.log"), 0u);

  checkpoint_now(*vault);
  EXPECT_EQ(fs::file_size(vault->root() / "docs.log"), 0u);
  EXPECT_EQ(testing::read_file(file), **logged);
  EXPECT_EQ(**sealed(1 << 20), **logged);
  EXPECT_EQ(doc_text(*vault, "chat"), "two");
  EXPECT_EQ(index_plaintext(*vault), index_plaintext(*after));
}

std::atomic<int> g_checkpoints_tried{0};
void count_checkpoints(const char* step) {
  if (std::string_view(step) == "doc-placed") ++g_checkpoints_tried;
}

// A checkpoint that fails after a durable commit is logged when that commit's call ends,
// with no vault lock held; the commits stand. Commits of the failing stretch try again
// only once the log has grown by a checkpoint's worth, log nothing more, and the first
// checkpoint that succeeds puts them all into the files and ends the stretch.
TEST_F(VaultTest, AFailedCheckpointIsLoggedAtTheCommitThatStartedIt) {
  create_1234();
  // A large document that shrinks makes the log due.
  const auto grow_due = [&] {
    ASSERT_OK(vault_doc_put(*vault, "chat", std::string(9 << 20, 'x')));
    ASSERT_OK(vault_doc_put(*vault, "chat", "small"));
  };
  ASSERT_OK(vault_doc_put(*vault, "chat", std::string(9 << 20, 'x')));
  // A folder in index.bin's place: the checkpoint's last placement fails.
  const auto block_index = [&] {
    fs::remove(vault->index_path());
    fs::create_directories(vault->index_path() / "block");
  };
  block_index();
  g_checkpoints_tried = 0;
  vault_test_set_fault(&count_checkpoints);
  struct Reset {
    ~Reset() { vault_test_set_fault(nullptr); }
  } reset;
  std::atomic<int> failures{0}, blocked{0};
  std::vector<std::future<void>> probes;
  diag_sink_set(make_sink([&](std::string line) {
    if (line.find("перенос в файлы повторится позже") == std::string::npos) return;
    ++failures;
    probes.push_back(std::async(std::launch::async, [&] { (void)vault_is_open(*vault); }));
    if (probes.back().wait_for(testing::scaled(std::chrono::seconds(2))) != std::future_status::ready) ++blocked;
  }));
  const auto mark_sent = [&](uint64_t n) {
    return vault->with_open([&](OpenVault& st) -> Status {
      st.index.docs["chat"].sent["node"] = n;
      return vault_save_index(*vault, st);
    });
  };
  EXPECT_OK(vault_doc_put(*vault, "chat", "small"));
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(g_checkpoints_tried.exchange(0), 1);
  // Small commits right after leave the files alone.
  EXPECT_OK(mark_sent(1));
  EXPECT_EQ(g_checkpoints_tried.exchange(0), 0);
  grow_due();
  EXPECT_GT(g_checkpoints_tried.exchange(0), 0);
  EXPECT_EQ(failures.load(), 1);

  fs::remove_all(vault->index_path());
  EXPECT_OK(mark_sent(2));
  EXPECT_EQ(g_checkpoints_tried.exchange(0), 0);
  EXPECT_GT(fs::file_size(vault->root() / "docs.log"), 0u);
  EXPECT_FALSE(fs::exists(vault->index_path()));
  grow_due();
  EXPECT_GT(g_checkpoints_tried.exchange(0), 0);
  EXPECT_TRUE(fs::is_regular_file(vault->index_path()));
  EXPECT_EQ(failures.load(), 1);

  // A new stretch is logged again.
  block_index();
  grow_due();
  EXPECT_EQ(failures.load(), 2);
  diag_sink_clear();
  probes.clear();
  EXPECT_EQ(blocked.load(), 0);
  fs::remove_all(vault->index_path());
  vault_lock(*vault);
  ASSERT_OK(vault_unlock_pin(*vault, "1234", kdf, key1234));
  EXPECT_EQ(doc_text(*vault, "chat"), "small");
  EXPECT_NE(index_plaintext(*vault).find("\"node\":2"), std::string::npos) << index_plaintext(*vault);
}

std::mutex g_steps_mu;
std::vector<std::string> g_steps;
void note_step(const char* step) {
  std::lock_guard lock(g_steps_mu);
  g_steps.emplace_back(step);
}
// The steps noted since the last call.
std::vector<std::string> take_steps() {
  std::lock_guard lock(g_steps_mu);
  return std::exchange(g_steps, {});
}

// Commits under the scope skip their sync (on that thread only) and ride on the next one.
TEST_F(VaultTest, UnsyncedCommitsWaitForTheNextSync) {
  create_1234();
  vault_test_set_fault(&note_step);
  struct Reset {
    ~Reset() { vault_test_set_fault(nullptr); }
  } reset;
  const std::vector<std::string> synced{"log-part", "log-synced"};
  {
    VaultUnsyncedCommits outer;
    ASSERT_OK(vault_doc_put(*vault, "chat", "marked"));
    {
      VaultUnsyncedCommits inner;
    }
    ASSERT_OK(vault_doc_put(*vault, "outbox", "less"));  // still inside the outer scope
    EXPECT_EQ(take_steps(), (std::vector<std::string>{"log-part", "log-part"}));
    std::thread([&] { EXPECT_OK(vault_doc_put(*vault, "other", "thread")); }).join();
    EXPECT_EQ(take_steps(), synced);
  }
  EXPECT_EQ(doc_text(*vault, "chat"), "marked");
  ASSERT_OK(vault_doc_put(*vault, "chat", "posted"));
  EXPECT_EQ(take_steps(), synced);

  // The log keeps every record in order, whichever synced it.
  TempDir copy;
  fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
  auto after = vault_new(copy.path());
  ASSERT_OK(vault_unlock_pin(*after, "1234", kdf, key1234));
  EXPECT_EQ(doc_text(*after, "chat"), "posted");
  EXPECT_EQ(doc_text(*after, "outbox"), "less");
  EXPECT_EQ(doc_text(*after, "other"), "thread");
}

// Whether the file's last `n` bytes are zeros (room after the last record).
bool ends_in_zeros(const fs::path& log, std::size_t n) {
  const std::string bytes = testing::read_file(log);
  return bytes.size() >= n && std::all_of(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end(),
                                          [](char c) { return c == '\0'; });
}

// The vault's folder as a crash now leaves it (the log and the files of the last
// checkpoint), copied into `into` and opened there with the PIN.
std::shared_ptr<Vault> reopened_copy(const fs::path& from, const TempDir& into, const Kdf& kdf, const SecretKey& key) {
  fs::copy(from, into.path(), fs::copy_options::recursive);
  auto v = vault_new(into.path());
  EXPECT_OK(vault_unlock_pin(*v, "1234", kdf, key));
  return v;
}

// Where the fault hook copies the folder at the next "log-part": a crash inside a record.
fs::path g_cut_from, g_cut_into;
void copy_at_log_part(const char* step) {
  if (g_cut_into.empty() || std::string_view(step) != "log-part") return;
  fs::copy(g_cut_from, g_cut_into, fs::copy_options::recursive);
  g_cut_into.clear();
}

// Small records land in zeros the log already holds, so the file keeps its length (and its
// sync commits none); a record torn there is dropped as a torn tail is.
TEST_F(VaultTest, SmallCommitsFillTheLogsZeroedRoomInPlace) {
  create_1234();
  checkpoint_now(*vault);
  const fs::path log = vault->root() / "docs.log";
  const auto chat = [](int i) { return fmt::format("m{}-", i).append(1000, 'c'); };
  ASSERT_OK(vault_doc_put(*vault, "chat", chat(0)));
  const auto room = fs::file_size(log);
  for (int i = 1; i <= 40; ++i) {
    ASSERT_OK(vault_doc_put(*vault, "chat", chat(i)));
    if (i == 20) {
      ASSERT_OK(vault_doc_put(*vault, "outbox", "sent"));
    }
    ASSERT_EQ(fs::file_size(log), room) << "commit " << i;
  }
  EXPECT_TRUE(ends_in_zeros(log, 64 << 10)) << room;

  TempDir torn;
  vault_test_set_fault(&copy_at_log_part);
  struct Reset {
    ~Reset() { vault_test_set_fault(nullptr); }
  } reset;
  g_cut_from = dir.path();
  g_cut_into = torn.path();
  ASSERT_OK(vault_doc_put(*vault, "chat", "torn"));
  ASSERT_TRUE(g_cut_into.empty()) << "the cut never came";
  vault_test_set_fault(nullptr);
  auto cut = vault_new(torn.path());
  ASSERT_OK(vault_unlock_pin(*cut, "1234", kdf, key1234));
  EXPECT_EQ(doc_text(*cut, "chat"), chat(40));
  EXPECT_EQ(doc_text(*cut, "outbox"), "sent");
  EXPECT_EQ(fs::file_size(cut->root() / "docs.log"), 0u);

  // The commit the cut copy lost is whole in the vault it went on in.
  TempDir later;
  auto after = reopened_copy(dir.path(), later, kdf, key1234);
  EXPECT_EQ(doc_text(*after, "chat"), "torn");
  EXPECT_EQ(doc_text(*after, "outbox"), "sent");
}

// Whatever the log's shape when a crash comes (records in a zeroed room, a record larger
// than the room past the file's end, records after a checkpoint), opening gives each
// document its last committed bytes, and never an older version.
TEST_F(VaultTest, ReopensWithTheLastCommitOfEachDocumentWhateverTheLogsShape) {
  const std::string big = std::string("big-").append(3 << 20, 'b');
  // A conversation of some thousand messages: more than a quarter of the room, so that it
  // goes past the end alone, and a fifth of it, which still makes a room.
  const std::string conversation = std::string("conv-").append(600 << 10, 'c');
  const std::string fifth = std::string("fifth-").append(200 << 10, 'f');
  // Records of one length: new records over an old log would end where an old one begins.
  const auto same = [](std::string_view tag, int i) { return fmt::format("{}-{:02}-", tag, i).append(2000, 's'); };
  std::vector<std::pair<std::string, std::string>> old_then_new;
  for (int i = 1; i <= 20; ++i) old_then_new.emplace_back("chat", same("old", i));
  old_then_new.emplace_back("", "");  // a checkpoint
  old_then_new.emplace_back("chat", same("new", 1));
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> puts;  // an empty name checkpoints
    bool zero_tail;
  } cases[] = {
      {"records in the room", {{"chat", "one"}, {"outbox", "two"}, {"chat", "three"}}, true},
      {"a large record last, past the room (no tail)", {{"chat", "one"}, {"pics", big}}, false},
      {"a room again after a large record", {{"pics", big}, {"chat", "one"}}, true},
      {"after a checkpoint, fewer bytes than before it", old_then_new, true},
      {"a large record after a checkpoint", {{"chat", big}, {"", ""}, {"chat", "small"}, {"pics", big}}, false},
      {"records over a quarter of the room, each past the end alone",
       {{"chat", conversation}, {"chat", conversation}, {"chat", conversation}},
       false},
      {"a room again after them", {{"chat", conversation}, {"chat", conversation}, {"outbox", "two"}}, true},
      {"a record of a fifth of the room still makes one", {{"chat", fifth}}, true},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto v = vault_new(home.path());
    ASSERT_OK(vault_create(*v, kdf, key1234)) << c.what;
    checkpoint_now(*v);
    std::map<std::string, std::string> want;
    for (const auto& [name, bytes] : c.puts) {
      if (name.empty()) {
        checkpoint_now(*v);
        continue;
      }
      ASSERT_OK(vault_doc_put(*v, name, bytes)) << c.what;
      want[name] = bytes;
    }
    EXPECT_EQ(ends_in_zeros(v->root() / "docs.log", 16), c.zero_tail) << c.what;
    TempDir crashed;
    auto after = reopened_copy(home.path(), crashed, kdf, key1234);
    for (const auto& [name, bytes] : want) {
      const std::string got = doc_text(*after, name);
      EXPECT_TRUE(got == bytes) << c.what << ": " << name << " holds " << got.substr(0, 12) << ", not "
                                << bytes.substr(0, 12);
    }
  }
}

TEST_F(VaultTest, MisplacedOrDamagedDocumentFilesDoNotOpen) {
  create_1234();
  ASSERT_OK(vault_doc_put(*vault, "logins", "secret list"));
  checkpoint_now(*vault);
  const fs::path src = vault_doc_path(vault->root(), "logins");
  fs::copy_file(src, vault_doc_path(vault->root(), "track_buf"));
  auto moved = vault_doc_get(*vault, "track_buf");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "не расшифровать");

  const std::string bytes = testing::read_file(src);
  testing::write_file(vault_doc_path(vault->root(), "cut"), bytes.substr(0, 39));
  EXPECT_EQ(vault_doc_get(*vault, "cut").error().message(), "слишком короткий шифротекст");
  EXPECT_EQ(testing::read_file(vault_doc_path(vault->root(), "cut")).size(), 39u);  // left as it is

  fs::create_directories(vault_doc_path(vault->root(), "adir"));
  auto unreadable = vault_doc_get(*vault, "adir");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "документ «adir» не прочитан: Is a directory");
}

TEST_F(VaultTest, ClosedVaultRefusesDocumentsAndSaysWhy) {
  create_1234();
  ASSERT_OK(vault_doc_put(*vault, "logins", "x"));
  checkpoint_now(*vault);
  const std::string before = testing::read_file(vault_doc_path(vault->root(), "logins"));
  const std::string index_before = testing::read_file(vault->index_path());
  vault_lock(*vault);

  auto get = vault_doc_get(*vault, "logins");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "локальное Облако закрыто — введите PIN");
  EXPECT_TRUE(get.error().is(ErrorKind::kLocked));
  for (const char* name : {"logins", "fresh"}) {
    auto put = vault_doc_put(*vault, name, "y");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), "локальное Облако закрыто — введите PIN");
  }
  EXPECT_EQ(testing::read_file(vault_doc_path(vault->root(), "logins")), before);
  EXPECT_FALSE(fs::exists(vault_doc_path(vault->root(), "fresh")));
  EXPECT_EQ(testing::read_file(vault->index_path()), index_before);
  // The name is checked first, also while closed.
  EXPECT_EQ(vault_doc_get(*vault, "A").error().message(), "имя документа");
}

// A core that ended while its tasks still run (a device stopped inside a test program)
// must not write over the folder the next start owns: its index and log offsets are stale.
TEST_F(VaultTest, ARetiredVaultNeitherOpensNorWritesAgain) {
  create_1234();
  ASSERT_OK(vault_doc_put(*vault, "chat", "one"));
  vault_retire(*vault);
  EXPECT_FALSE(vault_is_open(*vault));
  auto next = vault_new(dir.path());
  vault_device_key_init(*next, fixed_secret(7).view());
  ASSERT_OK(vault_unlock_pin(*next, "1234", kdf, key1234));
  ASSERT_OK(vault_doc_put(*next, "chat", "two"));
  ASSERT_OK(vault_store_device_copy(*next));

  const fs::path files[] = {vault->keyfile_path(), vault->index_path(), vault_doc_path(vault->root(), "chat"),
                            vault->root() / "docs.log"};
  std::vector<std::string> before;
  for (const fs::path& f : files) before.push_back(fs::exists(f) ? testing::read_file(f) : std::string("-"));
  const struct {
    const char* what;
    std::function<Status()> step;
  } cases[] = {
      {"unlock with the PIN", [&] { return vault_unlock_pin(*vault, "1234", kdf, key1234); }},
      {"unlock with the device key", [&] { return vault_unlock_device(*vault); }},
      {"index open", [&] { return vault_open_index(*vault, SecretKey::random()); }},
      {"document write", [&] { return vault_doc_put(*vault, "chat", "stale"); }},
      {"key file write", [&] { return vault_write_keyfile(*vault, KeyFile{}); }},
  };
  for (const auto& c : cases) {
    Status r = c.step();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(ErrorKind::kLocked)) << c.what << ": " << r.error().long_text();
    EXPECT_FALSE(vault_is_open(*vault)) << c.what;
  }
  for (size_t i = 0; i < std::size(files); ++i) {
    EXPECT_EQ(fs::exists(files[i]) ? testing::read_file(files[i]) : std::string("-"), before[i]) << files[i];
  }
  auto third = vault_new(dir.path());
  ASSERT_OK(vault_unlock_pin(*third, "1234", kdf, key1234));
  auto got = vault_doc_get(*third, "chat");
  ASSERT_OK(got);
  EXPECT_EQ(got->value_or(""), "two");
}

TEST_F(VaultTest, VersionsGrowAndSentStays) {
  auto clock = std::make_shared<ManualClock>();
  auto v = vault_new(dir.path(), nullptr, clock);
  ASSERT_OK(vault_create(*v, kdf, key1234));
  const uint64_t now = static_cast<uint64_t>(clock->unix_ms());

  ASSERT_OK(vault_doc_put(*v, "logins", "1"));
  ASSERT_OK(vault_doc_put(*v, "logins", "2"));  // same millisecond
  auto meta = [&](const std::string& name) {
    return *v->with_open([&](OpenVault& st) -> Result<DocMeta> { return st.index.docs.at(name); });
  };
  EXPECT_EQ(meta("logins").ver, now + 1);
  EXPECT_TRUE(meta("logins").sent.empty());

  ASSERT_OK(v->with_open([&](OpenVault& st) -> Status {
    st.index.docs["logins"].sent["node-a"] = now + 1;
    return vault_save_index(*v, st);
  }));
  clock->advance(std::chrono::seconds(5));
  ASSERT_OK(vault_doc_put(*v, "logins", "3"));
  EXPECT_EQ(meta("logins").ver, now + 5000);
  EXPECT_EQ(meta("logins").sent, (std::map<std::string, uint64_t>{{"node-a", now + 1}}));

  // A clock set back still gives a larger version.
  auto back = vault_new(dir.path(), nullptr, std::make_shared<ManualClock>(WallTime(std::chrono::seconds(5))));
  ASSERT_OK(vault_unlock_pin(*back, "1234", kdf, key1234));
  ASSERT_OK(vault_doc_put(*back, "logins", "4"));
  auto after = back->with_open([](OpenVault& st) -> Result<DocMeta> { return st.index.docs.at("logins"); });
  EXPECT_EQ(after->ver, now + 5001);
  EXPECT_EQ(after->sent.size(), 1u);
}

TEST(VaultIndexTest, TextForm) {
  Index index;
  EXPECT_EQ(index_to_text(index), R"({"files":[],"docs":{}})");
  index.files.push_back(json::OrderedJson::parse(R"({"id":"f1","name":"a.jpg","size":3,"at":9})"));
  index.docs["logins"] = DocMeta{12, {{"n1", 11}}};
  index.areas["site.dht"] = json::OrderedJson::parse(R"({"bytes":5,"count":1})");
  index.area_gone["x.bin"] = {"n1", "n2"};
  const std::string text = index_to_text(index);
  EXPECT_EQ(text,
            R"({"files":[{"id":"f1","name":"a.jpg","size":3,"at":9}],"docs":{"logins":{"ver":12,"sent":{"n1":11}}},)"
            R"("areas":{"site.dht":{"bytes":5,"count":1}},"area_gone":{"x.bin":["n1","n2"]}})");
  auto back = index_from_text(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, index);

  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"docs":{"a":{"ver":1}},"other":true})", true},
      {R"({"docs":{"a":{"sent":{}}}})", false},  // no ver
      {R"({"docs":{"a":{"ver":-1}}})", false},
      {R"({"files":[],"files":[]})", false},
      {R"({"files":{}})", false},
      {R"({"area_gone":{"x":[1]}})", false},
      {R"({} [])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(index_from_text(c.text)), c.ok) << c.text;
}

// A damaged Index names the field by its path.
TEST(VaultIndexTest, RefusedTextsNameTheField) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"[]", "ожидался объект JSON"},
      {R"({"files":{}})", "поле «files»: ожидался массив"},
      {R"({"docs":null})", "поле «docs»: ожидался объект"},
      {R"({"docs":{"a":{"sent":{}}}})", "нет поля «docs.a.ver»"},
      {R"({"docs":{"a":{"ver":-1}}})", "поле «docs.a.ver»: ожидалось целое число без знака"},
      {R"({"docs":{"a":{"ver":1,"sent":{"n":true}}}})", "поле «docs.a.sent.n»: ожидалось целое число без знака"},
      {R"({"docs":{"a":{"ver":1,"sent":null}}})", "поле «docs.a.sent»: ожидался объект"},
      {R"({"areas":[]})", "поле «areas»: ожидался объект"},
      {R"({"area_gone":{"x":"n1"}})", "поле «area_gone.x»: ожидался массив"},
      {R"({"area_gone":{"x":[1]}})", "поле «area_gone.x[0]»: ожидался текст"},
      // One file entry that does not read makes the whole Index unreadable.
      {R"({"files":[{"id":"a","name":"b","size":1,"at":2},{"id":"c","name":"d","size":1}]})", "нет поля «files[1].at»"},
      {R"({"files":[{"id":"a","name":"b","size":-1,"at":2}]})", "поле «files[0].size»: ожидалось целое число без знака"},
      {R"({"files":[7]})", "поле «files[0]»: ожидался объект"},
  };
  for (const Case& c : cases) {
    auto r = index_from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  auto nulls = index_from_text(R"({"files":null,"areas":{"s.dht":null}})");
  ASSERT_OK(nulls);
  EXPECT_TRUE(nulls->files.empty());
  EXPECT_TRUE(nulls->areas.at("s.dht").is_null());
}

TEST_F(VaultTest, IndexThatIsMissingUnreadableOrDamaged) {
  create_1234();
  ASSERT_OK(vault_doc_put(*vault, "logins", "x"));
  const SecretKey master = *vault_master_key(*vault);
  vault_lock(*vault);
  const std::string stored = testing::read_file(vault->index_path());

  // Unreadable: an error, never an empty vault that the next save would write back.
  fs::remove(vault->index_path());
  fs::create_directories(vault->index_path());
  auto s = vault_unlock_pin(*vault, "1234", kdf, key1234);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "индекс локального Облака");
  EXPECT_FALSE(vault_is_open(*vault));
  fs::remove(vault->index_path());

  // Damaged, or an index whose document lacks its version.
  const Bytes no_ver = vault_seal(master.view(), as_bytes(R"({"files":[],"docs":{"a":{}}})"),
                                  as_bytes(labels::kVaultIndex));
  const std::pair<std::string, std::string> bad[] = {
      {stored.substr(0, stored.size() - 1), "индекс локального Облака: не расшифровать"},
      {std::string(as_text(no_ver)), ""},
  };
  for (const auto& [bytes, want] : bad) {
    testing::write_file(vault->index_path(), bytes);
    auto r = vault_unlock_pin(*vault, "1234", kdf, key1234);
    ASSERT_FALSE(r);
    if (!want.empty()) {
      EXPECT_EQ(r.error().long_text(), want);
    }
    EXPECT_FALSE(vault_is_open(*vault));
  }
  // Missing: an empty index; the next change's checkpoint writes a new index.bin.
  fs::remove(vault->index_path());
  ASSERT_OK(vault_unlock_pin(*vault, "1234", kdf, key1234));
  EXPECT_EQ(doc_text(*vault, "logins"), "x");  // the document file is still there
  ASSERT_OK(vault_doc_put(*vault, "track_buf", "t"));
  checkpoint_now(*vault);
  EXPECT_TRUE(fs::exists(vault->index_path()));
  auto names = vault->with_open([](OpenVault& st) -> Result<std::size_t> { return st.index.docs.size(); });
  EXPECT_EQ(*names, 1u);
}

TEST_F(VaultTest, UnlockWhileOpenReloadsTheIndex) {
  create_1234();
  ASSERT_OK(vault->with_open([&](OpenVault& st) -> Status {
    st.area_cache["site.dht"] = std::make_unique<AreaCacheEntry>();
    st.index.files.push_back(json::OrderedJson::parse(R"({"id":"kept","name":"k","size":0,"at":0})"));
    return vault_save_index(*vault, st);
  }));
  ASSERT_OK(vault_unlock_pin(*vault, "1234", kdf, key1234));
  auto sizes = vault->with_open([](OpenVault& st) -> Result<std::pair<std::size_t, std::size_t>> {
    return std::pair(st.index.files.size(), st.area_cache.size());
  });
  EXPECT_EQ(sizes->first, 1u);
  EXPECT_EQ(sizes->second, 0u);
}

// ---------------------------------------------------------------------------
// Concurrency

// Eight writers, PIN changes and the device-copy upkeep at once: no document write is
// lost, no key-file change is lost, and the vault reopens with the last PIN.
TEST_F(VaultTest, ConcurrentWritesRewrapsAndDeviceCopy) {
  create_1234();
  const Kdf kdf_a = small_kdf("concurrent-pin-a");
  const Kdf kdf_b = small_kdf("concurrent-pin-b");
  const SecretKey key_a = pin_key(kdf_a, "1111");
  const SecretKey key_b = pin_key(kdf_b, "2222");
  constexpr int kWriters = 8;
  constexpr int kPuts = 20;

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPuts; ++i) {
        const std::string name = "doc-" + std::to_string(w) + "-" + std::to_string(i % 5);
        if (!vault_doc_put(*vault, name, name + "=" + std::to_string(i))) ++failures;
      }
    });
  }
  // Rounds of a PIN change racing the device-copy upkeep; each round must keep both.
  int lost = 0;
  constexpr int kRounds = 12;
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      const bool b = round % 2 == 1;
      if (!vault_drop_device_copy(*vault)) ++failures;
      std::atomic<int> ready{0};
      auto together = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
      };
      std::thread rewrap([&] {
        together();
        if (!vault_rewrap(*vault, b ? kdf_b : kdf_a, b ? key_b.view() : key_a.view())) ++failures;
      });
      std::thread device([&] {
        together();
        if (!vault_store_device_copy(*vault)) ++failures;
      });
      rewrap.join();
      device.join();
      auto kf = vault_read_keyfile(*vault);
      if (!kf || kf->dev.empty() || kf->kdf != (b ? kdf_b : kdf_a)) ++lost;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(lost, 0) << "a key-file change was lost to a concurrent writer";

  vault_lock(*vault);
  auto reopened = vault_new(dir.path());
  ASSERT_OK(vault_unlock_pin(*reopened, "2222", kdf_b, key_b));
  for (int w = 0; w < kWriters; ++w) {
    for (int d = 0; d < 5; ++d) {
      const std::string name = "doc-" + std::to_string(w) + "-" + std::to_string(d);
      EXPECT_EQ(doc_text(*reopened, name), name + "=" + std::to_string(kPuts - 5 + d));
    }
  }
  auto count = reopened->with_open([](OpenVault& st) -> Result<std::size_t> { return st.index.docs.size(); });
  EXPECT_EQ(*count, static_cast<std::size_t>(kWriters * 5));
}

// An unlock of the open vault (a PIN typed while the device key had opened it) reloads the
// index while documents are being written: no write may fall out of the index.
TEST_F(VaultTest, UnlockWhileWritingLosesNoIndexEntry) {
  create_1234();
  constexpr std::size_t kPuts = 60;
  std::atomic<bool> done{false};
  std::atomic<int> unlocks{0};
  std::thread unlocker([&] {
    while (!done) {
      EXPECT_OK(vault_unlock_pin(*vault, "1234", kdf, key1234));
      ++unlocks;
    }
  });
  // The writes begin once the unlocker runs and go on until it has reloaded the index a
  // few times meanwhile. A busy machine may leave it waiting for a turn while this thread
  // takes the vault again and again: past the first writes, each write leaves it a moment.
  EXPECT_TRUE(testing::eventually([&] { return unlocks.load() > 0; }));
  const int before = unlocks.load();
  std::size_t puts = 0;
  for (bool ok = true; ok && (puts < kPuts || (unlocks.load() < before + 3 && puts < 100 * kPuts)); ++puts) {
    if (puts >= kPuts) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ok = vault_doc_put(*vault, "doc-" + std::to_string(puts), "x").has_value();
    EXPECT_TRUE(ok) << "put " << puts;
  }
  done = true;
  unlocker.join();
  EXPECT_GE(unlocks.load(), before + 3);
  auto count = [](Vault& v) {
    return *v.with_open([](OpenVault& st) -> Result<std::size_t> { return st.index.docs.size(); });
  };
  EXPECT_EQ(count(*vault), puts);
  auto reopened = vault_new(dir.path());
  ASSERT_OK(vault_unlock_pin(*reopened, "1234", kdf, key1234));
  EXPECT_EQ(count(*reopened), puts);
}

// ---------------------------------------------------------------------------
// Crash safety: a child process writes and reports each acknowledged commit through a pipe,
// then ends in the middle of a commit; the reopened vault must hold every acknowledged
// write, each document whole.

const char* g_crash_step = nullptr;
int g_crash_countdown = 0;
void crash_at_step(const char* step) {
  if (g_crash_step && std::string_view(step) == g_crash_step && --g_crash_countdown == 0) ::_exit(0);
}

constexpr int kCrashDocs = 3;
std::string crash_doc(int i) { return "doc-" + std::to_string(i % kCrashDocs); }
// Large every fourth write, so the log passes its size and checkpoints on its own.
// Appended step by step: g++ 12 at -O3 warns falsely (-Wrestrict) on "v" + a string.
std::string crash_value(int i) {
  std::string value = "v";
  value += std::to_string(i);
  value += '-';
  value.append(i % 4 == 3 ? (3 << 20) : 100 + i, 'x');
  return value;
}

class VaultCrashTest : public VaultTest {
 protected:
  // A new, empty vault under PIN "1234", closed.
  void fresh() {
    fs::remove_all(dir.path() / "tarni_local");
    vault = vault_new(dir.path());
    create_1234();
    vault_lock(*vault);
  }

  // Runs the writer in a child until it ends (or `kill_after` acknowledged commits, then
  // SIGKILL); returns the last acknowledged write.
  // With `pairs`, each write is one commit of two documents (put_pair).
  int run_writer(const char* step, int nth, int kill_after, bool pairs = false) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto v = vault_new(dir.path());
      if (!vault_unlock_pin(*v, "1234", kdf, key1234)) ::_exit(3);
      g_crash_step = step;
      g_crash_countdown = nth;
      vault_test_set_fault(&crash_at_step);
      for (int i = 1; i <= 400; ++i) {
        if (!(pairs ? put_pair(*v, i) : vault_doc_put(*v, crash_doc(i), crash_value(i)))) ::_exit(4);
        if (!pairs && i % 5 == 0) {
          // An index-only commit between the document writes.
          Status marked = v->with_open([&](OpenVault& st) -> Status {
            st.index.docs[crash_doc(i)].sent["node"] = static_cast<uint64_t>(i);
            return vault_save_index(*v, st);
          });
          if (!marked) ::_exit(5);
        }
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(6);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    int last = 0, got = 0;
    while (::read(fds[0], &got, sizeof got) == sizeof got) {
      last = got;
      if (kill_after && last == kill_after) ::kill(pid, SIGKILL);
    }
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(kill_after ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return last;
  }

  // Two documents in one commit, both carrying write i (one of them large every fourth time).
  static Status put_pair(Vault& v, int i) {
    const std::string a = crash_value(i), b = std::string("b").append(std::to_string(i));
    const VaultDocWrite docs[] = {{"pair-a", a}, {"pair-b", b}};
    return vault_docs_put(v, docs);
  }

  // Both documents of the pairs come from one write: the last acknowledged one, or the one
  // cut short after it.
  void expect_pair_whole(int last, const std::string& why) {
    auto v = vault_new(dir.path());
    ASSERT_OK(vault_unlock_pin(*v, "1234", kdf, key1234)) << why;
    auto a = vault_doc_get(*v, "pair-a");
    auto b = vault_doc_get(*v, "pair-b");
    ASSERT_OK(a) << why;
    ASSERT_OK(b) << why;
    ASSERT_TRUE(a->has_value() && b->has_value()) << why;
    const int got = std::stoi(b->value().substr(1));
    EXPECT_TRUE(got == last || got == last + 1) << why << ": write " << got << ", last acknowledged " << last;
    EXPECT_EQ(a->value(), crash_value(got)) << why << ": the pair's documents come from different writes";
  }

  // Each document holds its last acknowledged write, or the one cut short after it.
  void expect_acknowledged(int last, const std::string& why) {
    auto v = vault_new(dir.path());
    ASSERT_OK(vault_unlock_pin(*v, "1234", kdf, key1234)) << why;
    EXPECT_EQ(fs::file_size(v->root() / "docs.log"), 0u) << why;  // replayed into the files
    for (int d = 0; d < kCrashDocs; ++d) {
      int acked = last - ((last - d) % kCrashDocs + kCrashDocs) % kCrashDocs;
      auto got = vault_doc_get(*v, crash_doc(d));
      ASSERT_OK(got) << why << " " << crash_doc(d);
      const std::string text = got->value_or("(absent)");
      const bool ok = (acked > 0 ? text == crash_value(acked) : text == "(absent)") ||
                      (crash_doc(last + 1) == crash_doc(d) && text == crash_value(last + 1));
      EXPECT_TRUE(ok) << why << " " << crash_doc(d) << ": " << text.substr(0, 12) << ", last acknowledged " << last;
    }
    // The index-only commits are kept too.
    if (last >= 5) {
      auto sent = v->with_open([&](OpenVault& st) -> Result<uint64_t> {
        return st.index.docs.at(crash_doc(last / 5 * 5)).sent.at("node");
      });
      ASSERT_OK(sent) << why;
      EXPECT_GE(*sent, static_cast<uint64_t>(last / 5 * 5)) << why;
    }
  }
};

TEST_F(VaultCrashTest, EveryAcknowledgedWriteSurvivesACutAtEachStep) {
  const std::pair<const char*, int> cuts[] = {
      {"log-part", 7}, {"log-synced", 9}, {"doc-placed", 4}, {"index-placed", 11}, {"checkpoint-synced", 1},
      {"log-part", 3}, {"index-placed", 2},
  };
  for (const auto& [step, nth] : cuts) {
    const std::string why = std::string(step) + " #" + std::to_string(nth);
    fresh();
    const int last = run_writer(step, nth, 0);
    EXPECT_GT(last, 0) << why;
    EXPECT_LT(last, 400) << why << ": the cut never came";
    // A damaged index.bin: the log's records hold it whole.
    const fs::path index_file = dir.path() / "tarni_local" / "index.bin";
    ASSERT_GT(fs::file_size(dir.path() / "tarni_local" / "docs.log"), 0u) << why;
    const std::string index_bytes = testing::read_file(index_file);
    testing::write_file(index_file, index_bytes.substr(0, index_bytes.size() / 2));
    expect_acknowledged(last, why);
  }
}

TEST_F(VaultCrashTest, ACommitOfSeveralDocumentsIsWholeOrAbsentAfterACut) {
  // Mid-record, after the sync, between the pair's two renames, after both and mid-checkpoint.
  const std::pair<const char*, int> cuts[] = {
      {"log-part", 6}, {"log-synced", 5}, {"doc-placed", 7}, {"doc-placed", 8}, {"index-placed", 3},
      {"checkpoint-synced", 1},
  };
  for (const auto& [step, nth] : cuts) {
    const std::string why = fmt::format("pairs, {} #{}", step, nth);
    fresh();
    const int last = run_writer(step, nth, 0, true);
    EXPECT_GT(last, 0) << why;
    EXPECT_LT(last, 400) << why << ": the cut never came";
    // Both document files damaged: every cut here leaves a record of the pair in the log
    // (each commit holds both), which writes both again.
    for (const char* name : {"pair-a", "pair-b"}) {
      const fs::path file = dir.path() / "tarni_local" / "docs" / (std::string(name) + ".bin");
      const std::string bytes = testing::read_file(file);
      testing::write_file(file, bytes.substr(0, bytes.size() / 2));
    }
    expect_pair_whole(last, why);
  }
}

TEST_F(VaultCrashTest, KilledWriterLosesNoAcknowledgedWrite) {
  for (int kill_after : {13, 30}) {
    fresh();
    const int last = run_writer(nullptr, 0, kill_after);
    EXPECT_GE(last, kill_after);
    expect_acknowledged(last, "kill -9 after " + std::to_string(kill_after));
  }
}

// ---------------------------------------------------------------------------
// The stored form, fixed by a committed vault (tests/data/vault). Regenerate only on
// purpose: KORVEL_REGEN_VAULT_FIXTURE=1 ctest -R VaultGolden.

const fs::path kGoldenDir = testing::testdata_dir() / "vault";
const Kdf kGoldenKdf{"argon2id", 64, 1, 1, "Z29sZGVuLXZhdWx0LXNhbHQ="};
constexpr int64_t kGoldenMs = 1'717'171'717'000;

const std::pair<std::string, std::string> kGoldenDocs[] = {
    {"logins", R"({"items":[{"guid":"g1","origin":"https://example.org","username":"анна"}]})"},
    {"track_buf", R"([[1717171717000,55.75,37.61]])"},
    {"comm_chat_0123456789abcdef", std::string("bytes\0\xfe\xff", 8)},
};

TEST(VaultGolden, Regenerate) {
  const char* on = std::getenv("KORVEL_REGEN_VAULT_FIXTURE");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set KORVEL_REGEN_VAULT_FIXTURE=1 to rewrite the fixture";
  fs::remove_all(kGoldenDir);
  fs::create_directories(kGoldenDir);
  const SecretKey link = SecretKey::random();
  testing::write_file(kGoldenDir / "link.key", as_text(link.view()));
  auto clock = std::make_shared<ManualClock>(WallTime(std::chrono::milliseconds(kGoldenMs)));
  auto v = vault_new(kGoldenDir, nullptr, clock);
  vault_device_key_init(*v, link.view());
  ASSERT_OK(vault_create(*v, kGoldenKdf, pin_key(kGoldenKdf, "1234")));
  ASSERT_OK(vault_store_device_copy(*v));
  for (const auto& [name, bytes] : kGoldenDocs) {
    ASSERT_OK(vault_doc_put(*v, name, bytes));
    clock->advance(std::chrono::milliseconds(1));
  }
  ASSERT_OK(vault_doc_put(*v, "logins", kGoldenDocs[0].second));  // second write, ver + 3
}

TEST(VaultGolden, StoredVaultStillOpens) {
  ASSERT_TRUE(fs::exists(kGoldenDir / "tarni_local" / "key.json")) << kGoldenDir;
  TempDir tmp;
  fs::copy(kGoldenDir, tmp.path(), fs::copy_options::recursive);
  const std::string link = testing::read_file(tmp / "link.key");
  ASSERT_EQ(link.size(), kKeyLen);

  auto v = vault_new(tmp.path());
  vault_device_key_init(*v, KeyView(reinterpret_cast<const uint8_t*>(link.data()), kKeyLen));
  auto kf = vault_read_keyfile(*v);
  ASSERT_OK(kf);
  EXPECT_EQ(kf->kdf, kGoldenKdf);
  EXPECT_EQ(keyfile_to_text(*kf), testing::read_file(tmp / "tarni_local" / "key.json"));

  // The caller's record differs (as after a PIN record change): derived from the file's.
  const Kdf caller = small_kdf("some-other-salt!");
  EXPECT_EQ(vault_unlock_pin(*v, "0000", caller, pin_key(caller, "0000")).error().message(), kVaultWrongPinText);
  ASSERT_OK(vault_unlock_pin(*v, "1234", caller, pin_key(caller, "1234")));
  for (const auto& [name, bytes] : kGoldenDocs) EXPECT_EQ(doc_text(*v, name), bytes) << name;
  auto docs = v->with_open([](OpenVault& st) -> Result<std::map<std::string, DocMeta>> { return st.index.docs; });
  const uint64_t ms = kGoldenMs;
  EXPECT_EQ(*docs, (std::map<std::string, DocMeta>{{"logins", {ms + 3, {}}},
                                                    {"track_buf", {ms + 1, {}}},
                                                    {"comm_chat_0123456789abcdef", {ms + 2, {}}}}));

  vault_lock(*v);
  ASSERT_OK(vault_unlock_device(*v));
  EXPECT_EQ(doc_text(*v, "track_buf"), kGoldenDocs[1].second);
}

}  // namespace
}  // namespace korvel
