#include "features/security/pin.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/environment.h"
#include "core/journal.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/own_devices.h"
#include "core/link/state_writer.h"
#include "core/vault.h"
#include "features/cloud/cloud.h"
#include "features/security/security.h"
#include "tests/features/security/security_double.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::JournalLog;
using testing::TestDevice;

std::string msg(const Status& s) { return s ? std::string() : s.error().message(); }
template <typename T>
std::string msg(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// ---- pure rules ----------------------------------------------------------------------------

TEST(PinRulesTest, FormOfANewPin) {
  const struct {
    const char* pin;
    bool ok;
  } cases[] = {
      {"123456", true},  {"  123456 \t", true}, {"000000", true},  {"12345", false},
      {"1234567", false}, {"12345a", false},    {"12 456", false}, {"１２３４５６", false},  // full-width digits
  };
  for (const auto& c : cases) EXPECT_EQ(pin_form_valid(pin_trim(c.pin)), c.ok) << c.pin;
  EXPECT_EQ(pin_trim("  \n "), "");
}

TEST(PinRulesTest, PurposeOfACheck) {
  EXPECT_TRUE(pin_purpose_valid("login"));
  EXPECT_TRUE(pin_purpose_valid("saved_login"));
  EXPECT_TRUE(pin_purpose_valid(std::string(24, 'a')));
  for (std::string bad : {std::string("Login"), std::string(25, 'a'), std::string(""), std::string("log-in"),
                          std::string("login1")}) {
    EXPECT_FALSE(pin_purpose_valid(bad)) << bad;
  }
}

TEST(PinRulesTest, PauseGrowsFromTheFifthWrongPin) {
  const std::pair<uint32_t, uint32_t> table[] = {{0, 0},     {4, 0},     {5, 60},    {6, 120},   {7, 240},
                                                 {10, 1920}, {11, 3600}, {12, 3600}, {1000, 3600}};
  for (auto [fails, secs] : table) EXPECT_EQ(pin_pause_seconds(fails), secs) << fails;
}

TEST(PinRulesTest, PauseCountsAndEndsWithTheClock) {
  PinPause pause;
  ManualClock clock;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pin_pause_fail(pause, clock.mono_now()), 0u);
  EXPECT_EQ(pin_pause_left(pause, clock.mono_now()), 0u);
  EXPECT_EQ(pin_pause_fail(pause, clock.mono_now()), 60u);
  clock.advance(std::chrono::milliseconds(59'001));
  EXPECT_EQ(pin_pause_left(pause, clock.mono_now()), 1u);  // rounded up
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(pin_pause_left(pause, clock.mono_now()), 0u);
  pin_pause_reset(pause);
  EXPECT_EQ(pin_pause_fail(pause, clock.mono_now()), 0u);
}

TEST(PinRulesTest, HardLockNeedsAStationaryDeviceAndAnotherDeviceToLiftIt) {
  Sec locked;
  locked.locked = true;
  const struct {
    bool locked, stationary, other, hard;
  } cases[] = {
      {true, true, true, true},
      {true, true, false, false},  // nobody could lift it: the PIN must stay the way back
      {true, false, true, false},
      {false, true, true, false},
  };
  for (const auto& c : cases) {
    Sec s;
    s.locked = c.locked;
    EXPECT_EQ(lock_is_hard(s, c.stationary, c.other), c.hard) << c.locked << c.stationary << c.other;
  }
}

TEST(PinRulesTest, LockFileAndEventForms) {
  LockView v;
  v.pin_set = true;
  v.locked = true;
  v.remote = false;
  v.last = true;
  v.by = "Телефон";
  EXPECT_EQ(lock_file_json(v, 1700000000123).dump(), R"({"at":1700000000123,"locked":true,"stealth":false})");
  EXPECT_EQ(lock_event_json(v).dump(),
            R"({"by":"Телефон","by_here":false,"device_copy":false,"hard":false,"hard_if_locked":false,"idle_min":0,"kind":"lock","last":true,)"
            R"("locked":true,"pin":true,"pin_len":null,"remote":false,"setup":false,"stealth":false,"tarni":false,)"
            R"("type":"link","wait_s":0})");
  v.pin_len = 6;
  EXPECT_EQ(lock_event_json(v)["pin_len"], 6);
}

// ---- on a real node -----------------------------------------------------------------------------

class PinLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = TestDevice::loopback_options();
    options.clock = clock_;
    ASSERT_OK(testing::start_device(dev_, rt_.runtime(), options));
    node_ = dev_.node.get();
  }

  Sec sec() { return sec_copy(*node_); }
  // Removes the local Cloud that link start created, as on a device that never had one.
  void forget_cloud() {
    ASSERT_TRUE(testing::forget_local_cloud(*node_));
    ASSERT_FALSE(vault_exists(*node_->vault));
  }
  void set_pin(std::string_view pin = "123456") { ASSERT_OK(security_apply(*node_, {}, {}, pin)); }
  nlohmann::json lock_file() {
    auto v = json::parse(testing::read_file(dev_.data() / "link_lock.json"));
    EXPECT_TRUE(v.has_value());
    return v ? *v : nlohmann::json();
  }
  nlohmann::json last_lock_event() {
    auto all = dev_.events->of("link", "lock");
    return all.empty() ? nlohmann::json() : all.back();
  }
  void add_peer() {
    std::lock_guard lock(node_->peers_mu);
    node_->peers.push_back(Peer{std::string(64, 'b'), "Телефон", "Android", ""});
  }

  JournalLog journal_;
  testing::LinkTestRuntime rt_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestDevice dev_;
  LinkNode* node_ = nullptr;
};

TEST_F(PinLockTest, FirstPinCreatesTheCloudUnderThePin) {
  forget_cloud();
  ASSERT_OK(cmd_pin_setup(*node_, "  123456 "));
  EXPECT_TRUE(vault_is_open(*node_->vault));
  auto kf = vault_read_keyfile(*node_->vault);
  ASSERT_OK(kf);
  EXPECT_TRUE(kf->has_pin_copy());
  EXPECT_TRUE(kf->has_device_copy());  // stealth off: the device copy follows at once

  const int created = journal_.index_of("Создано локальное Облако (зашифровано, ключ под PIN)");
  const int changed = journal_.index_of("Изменена безопасность");
  ASSERT_GE(created, 0);
  EXPECT_GT(changed, created);
  EXPECT_EQ(journal_.find("Изменена безопасность")["detail"], "PIN: задан, хранение: 0 дн.");
  EXPECT_EQ(sec().pin_len, 6);
  EXPECT_TRUE(sec().pin_kdf.has_value());

  // Saved, so the PIN survives a restart.
  auto saved = de_sec(testing::read_file(dev_.data() / "link_sec.json"));
  ASSERT_OK(saved);
  EXPECT_EQ(saved->pin_hash, sec().pin_hash);
  EXPECT_EQ(fs::status(dev_.data() / "link_sec.json").permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(PinLockTest, PinSetupRefusesBadFormsAndASecondPin) {
  for (const char* bad : {"12345", "1234567", "12345a", "１２３４５６"}) {
    EXPECT_EQ(msg(cmd_pin_setup(*node_, bad)), kPinFormText) << bad;
  }
  EXPECT_TRUE(sec().pin_hash.empty());
  set_pin();
  const std::string hash = sec().pin_hash;
  EXPECT_EQ(msg(cmd_pin_setup(*node_, "654321")), kPinSetText);
  EXPECT_EQ(sec().pin_hash, hash);
}

TEST_F(PinLockTest, SecuritySettingsAreBounded) {
  ASSERT_OK(security_apply(*node_, 10000, 5000, std::nullopt));
  EXPECT_EQ(sec().retention_days, 3650u);
  EXPECT_EQ(sec().auto_lock_min, 1440u);
  ASSERT_OK(security_apply(*node_, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(sec().retention_days, 3650u);
  EXPECT_EQ(sec().auto_lock_min, 1440u);
  ASSERT_OK(security_apply(*node_, 7, 0, std::nullopt));
  EXPECT_EQ(sec().retention_days, 7u);
  EXPECT_EQ(sec().auto_lock_min, 0u);
}

TEST_F(PinLockTest, PinChangesOnlyWhileTheCloudIsOpenAndGoesOnlyWithADeviceCopy) {
  set_pin();
  // The browser lock keeps the Cloud closed: after a bare close, any background store read
  // reopens it with the device copy.
  browser_lock_set(*node_, true, "Телефон");
  EXPECT_EQ(msg(security_apply(*node_, {}, {}, "654321")), kPinChangeClosedText);
  ASSERT_OK(pin_unlock(*node_, "123456"));
  ASSERT_OK(security_apply(*node_, {}, {}, "654321"));
  cloud_api(*node_).close(*node_);
  EXPECT_EQ(msg(pin_unlock(*node_, "123456")), "неверный PIN");
  ASSERT_OK(pin_unlock(*node_, "654321"));

  // Removal: allowed with the Cloud open and its device copy present.
  ASSERT_OK(security_apply(*node_, {}, {}, "  "));
  EXPECT_TRUE(sec().pin_hash.empty());
  EXPECT_FALSE(sec().pin_kdf.has_value());
  EXPECT_FALSE(sec().pin_len.has_value());
  EXPECT_EQ(journal_.find("Изменена безопасность")["detail"], "PIN: нет, хранение: 0 дн.");
}

TEST_F(PinLockTest, WrongAndRightUnlock) {
  set_pin();
  browser_lock_set(*node_, true, "Телефон");
  EXPECT_TRUE(is_browser_locked(*node_));
  EXPECT_FALSE(vault_is_open(*node_->vault));
  EXPECT_EQ(lock_file()["locked"], true);
  EXPECT_EQ(last_lock_event()["remote"], true);
  EXPECT_EQ(last_lock_event()["by"], "Телефон");

  EXPECT_EQ(msg(pin_unlock(*node_, "000000")), "неверный PIN");
  EXPECT_EQ(journal_.count("Неверный PIN при входе в браузер"), 1);
  EXPECT_TRUE(sec().locked);
  EXPECT_EQ(sec().locked_by, "Телефон");

  {
    std::lock_guard lock(node_->sec_mu);
    node_->sec.pin_required = true;
  }
  ASSERT_OK(pin_unlock(*node_, " 123456 "));
  EXPECT_FALSE(sec().locked);
  EXPECT_TRUE(sec().locked_by.empty());
  EXPECT_FALSE(sec().pin_required);
  EXPECT_TRUE(vault_is_open(*node_->vault));
  EXPECT_FALSE(is_browser_locked(*node_));
  EXPECT_EQ(lock_file()["locked"], false);
  EXPECT_EQ(last_lock_event()["locked"], false);
  EXPECT_EQ(last_lock_event()["tarni"], true);
}

TEST_F(PinLockTest, WrongPinsMeetAGrowingPause) {
  set_pin();
  cloud_api(*node_).close(*node_);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(msg(pin_unlock(*node_, "000000")), "неверный PIN");
  EXPECT_EQ(msg(pin_unlock(*node_, "000000")), "неверный PIN — следующая попытка через 60 с");
  // During the pause not even the right PIN is looked at, and nothing is counted.
  clock_->advance(std::chrono::seconds(30));
  auto refused = pin_unlock(*node_, "123456");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kLimit));
  EXPECT_EQ(refused.error().message(), "неверный PIN — следующая попытка через 30 с");
  EXPECT_EQ(msg(cmd_pin_check(*node_, "123456", "login")), refused.error().message());
  EXPECT_EQ(journal_.count("Неверный PIN при входе в браузер"), 5);

  clock_->advance(std::chrono::seconds(30));
  EXPECT_EQ(msg(pin_unlock(*node_, "000000")), "неверный PIN — следующая попытка через 120 с");
  clock_->advance(std::chrono::seconds(120));
  ASSERT_OK(pin_unlock(*node_, "123456"));
  // A right PIN starts the count over.
  EXPECT_EQ(msg(cmd_pin_check(*node_, "000000", "login")), "неверный PIN");
}

TEST_F(PinLockTest, HardLockIsLiftedOnlyFromAnotherDevice) {
  set_pin();
  // This machine has no battery: it is a desktop, a stationary kind.
  ASSERT_TRUE(this_device_is_stationary(*node_));

  // Without another own device the lock is not hard: the PIN lifts it.
  browser_lock_set(*node_, true, "сам");
  EXPECT_EQ(last_lock_event()["hard"], false);
  ASSERT_OK(pin_unlock(*node_, "123456"));

  add_peer();
  browser_lock_set(*node_, true, "Телефон");
  EXPECT_EQ(last_lock_event()["hard"], true);
  EXPECT_EQ(msg(pin_unlock(*node_, "123456")), kUnlockHardText);
  EXPECT_EQ(journal_.count("Попытка снять блокировку PIN-кодом — отклонено (только с другого устройства)"), 1);
  EXPECT_TRUE(sec().locked);

  auto answer = link_lock_serve(*node_, nlohmann::json{{"t", "lock"}, {"locked", "true"}, {"by", "Телефон"}});
  EXPECT_EQ(answer, (nlohmann::json{{"ok", true}}));
  EXPECT_FALSE(sec().locked);  // only the JSON true locks
  EXPECT_TRUE(vault_is_open(*node_->vault));  // opened again through the device copy
  EXPECT_EQ(journal_.find("Браузер разблокирован")["detail"], "с устройства «Телефон»");
}

// What the pages are told beside the lock state: whether a lock set now would be hard,
// whether the lock was set here, and the pause a login has to wait out.
TEST_F(PinLockTest, TheLockEventSaysWhoLiftsTheLockAndThePause) {
  set_pin();
  ASSERT_TRUE(this_device_is_stationary(*node_));
  lock_state_save(*node_);
  EXPECT_EQ(last_lock_event()["hard_if_locked"], false);  // no other device: the PIN lifts it

  add_peer();
  lock_state_save(*node_);
  EXPECT_EQ(last_lock_event()["hard_if_locked"], true);
  EXPECT_EQ(last_lock_event()["hard"], false);
  rt_.runtime().block_on(device_lock_task(dev_.node, own_id(*node_), true));
  EXPECT_EQ(last_lock_event()["hard"], true);
  EXPECT_EQ(last_lock_event()["by_here"], true);
  EXPECT_EQ(last_lock_event()["by"], device_name(*node_));
  link_lock_serve(*node_, nlohmann::json{{"t", "lock"}, {"locked", false}, {"by", "Телефон"}});
  link_lock_serve(*node_, nlohmann::json{{"t", "lock"}, {"locked", true}, {"by", "Телефон"}});
  EXPECT_EQ(last_lock_event()["by_here"], false);
  // Another device of the same name: its lock is still not this device's.
  link_lock_serve(*node_, nlohmann::json{{"t", "lock"}, {"locked", true}, {"by", device_name(*node_)}});
  EXPECT_EQ(last_lock_event()["by_here"], false);
  link_lock_serve(*node_, nlohmann::json{{"t", "lock"}, {"locked", false}, {"by", "Телефон"}});

  // The pause after wrong PINs, counted down with the clock.
  cloud_api(*node_).close(*node_);
  for (int i = 0; i < 5; ++i) (void)pin_unlock(*node_, "000000");
  lock_state_save(*node_);
  EXPECT_EQ(last_lock_event()["wait_s"], 60);
  clock_->advance(std::chrono::seconds(45));
  lock_state_save(*node_);
  EXPECT_EQ(last_lock_event()["wait_s"], 15);
  clock_->advance(std::chrono::seconds(15));
  lock_state_save(*node_);
  EXPECT_EQ(last_lock_event()["wait_s"], 0);
}

TEST_F(PinLockTest, UnlockOutsideAPinAndInStealth) {
  EXPECT_OK(pin_unlock(*node_, "123456"));  // no PIN, not locked: nothing to do
  browser_lock_set(*node_, true, "Телефон");
  EXPECT_EQ(msg(pin_unlock(*node_, "123456")), kUnlockNoPinText);
  browser_lock_set(*node_, false, "Телефон");
  {
    std::lock_guard lock(node_->sec_mu);
    node_->sec.stealth = Stealth{.since = 1};
  }
  EXPECT_EQ(msg(pin_unlock(*node_, "123456")), kUnlockStealthText);
  EXPECT_EQ(msg(security_apply(*node_, {}, {}, "")), kPinStealthRemoveText);
}

TEST_F(PinLockTest, PinCheckAnswersThePurposeAndChangesNothing) {
  EXPECT_EQ(msg(cmd_pin_check(*node_, "123456", "login")), kPinNotSetText);
  set_pin();
  auto ok = cmd_pin_check(*node_, " 123456", "login");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->dump(), R"({"purpose":"login","type":"pin_ok"})");
  EXPECT_EQ(msg(cmd_pin_check(*node_, "123456", "Login")), kPinPurposeText);
  EXPECT_EQ(msg(cmd_pin_check(*node_, "123456", std::string(25, 'a'))), kPinPurposeText);
  EXPECT_EQ(msg(cmd_pin_check(*node_, "000000", "login")), "неверный PIN");
  EXPECT_EQ(journal_.count("Неверный PIN (login)"), 1);
}

TEST_F(PinLockTest, OldVerifierIsUpgradedOnce) {
  {
    // A verifier of the older form (an independently computed check value).
    std::lock_guard lock(node_->sec_mu);
    node_->sec.pin_salt = "s4lt-Ab";
    node_->sec.pin_hash = "e5b30c1942719af3850fcead42e8f3a2e4f81ec9edcb452c8dfbe64a1baf4f62";
  }
  ASSERT_OK(pin_unlock(*node_, "123456"));
  EXPECT_EQ(journal_.count("PIN переведён на Argon2id"), 1);
  EXPECT_TRUE(sec().pin_kdf.has_value());
  EXPECT_TRUE(sec().pin_salt.empty());
  EXPECT_EQ(sec().pin_len, 6);
  ASSERT_OK(pin_unlock(*node_, "123456"));
  EXPECT_EQ(journal_.count("PIN переведён на Argon2id"), 1);
}

TEST_F(PinLockTest, LockingSelfNeedsAWayBack) {
  const std::string me = own_id(*node_);
  rt_.runtime().block_on(device_lock_task(dev_.node, me, true));
  EXPECT_FALSE(sec().locked);
  auto errors = dev_.events->of("error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back()["text"], kLockNoWayBackText);

  set_pin();
  rt_.runtime().block_on(device_lock_task(dev_.node, me, true));
  EXPECT_TRUE(sec().locked);
  EXPECT_EQ(lock_file()["locked"], true);
  EXPECT_EQ(last_lock_event()["remote"], true);

  // A PIN and a merely closed Cloud: locked, but not by a lock command. The unlock opens
  // the Cloud and tells the features so, and the first of them to read it may open it
  // again after the close (a Cloud closed without a lock opens when used): closed again
  // until it stays closed.
  browser_lock_set(*node_, false, "сам");
  EXPECT_TRUE(eventually([&] {
    cloud_api(*node_).close(*node_);
    lock_state_save(*node_);
    return lock_file()["locked"] == true;
  }));
  EXPECT_EQ(last_lock_event()["remote"], false);
  EXPECT_EQ(last_lock_event()["last"], false);  // the device copy opens it next time
}

// The lock changes while the file is being written: the event after the write shows what
// the file holds, not the newer state that the next save will show.
TEST_F(PinLockTest, LockFileAndItsEventShowOneState) {
  set_pin();
  const fs::path file = dev_.data() / "link_lock.json";
  test_state_file_fault([this, file](const fs::path& path) {
    if (path == file) {
      std::lock_guard lock(node_->sec_mu);
      node_->sec.locked = true;
    }
    return false;
  });
  lock_state_save(*node_);
  test_state_file_fault({});
  EXPECT_EQ(lock_file()["locked"], false);
  EXPECT_EQ(last_lock_event()["locked"], false);
  EXPECT_EQ(last_lock_event()["remote"], false);
  // The save that follows every change shows the new state in both.
  lock_state_save(*node_);
  EXPECT_EQ(lock_file()["locked"], true);
  EXPECT_EQ(last_lock_event()["locked"], true);
}

TEST_F(PinLockTest, IdleLockNeedsItsMinutesAndAPin) {
  using std::chrono::minutes;
  struct Case {
    const char* what;
    uint32_t auto_lock_min;
    bool pin;
    MonoDuration idle_for;
    bool locks;
  };
  const Case cases[] = {
      {"0 minutes never locks", 0, true, std::chrono::hours(48), false},
      {"no PIN: nothing could lift the lock", 15, false, std::chrono::hours(1), false},
      {"a minute short", 15, true, minutes(14), false},
      {"the minutes reached", 15, true, minutes(15), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pin) {
      if (sec().pin_hash.empty()) set_pin();
    } else if (!sec().pin_hash.empty()) {
      ASSERT_OK(security_apply(*node_, {}, {}, ""));
    }
    ASSERT_OK(security_apply(*node_, {}, c.auto_lock_min, std::nullopt));
    EXPECT_EQ(idle_lock(*node_, c.idle_for), c.locks);
    // The Cloud waits for the PIN; the lock flag, which only another device lifts on a
    // computer, stays clear.
    EXPECT_EQ(is_browser_locked(*node_), c.locks);
    EXPECT_FALSE(sec().locked);
    EXPECT_EQ(sec().pin_required, c.locks);
    EXPECT_EQ(lock_file()["locked"], c.locks);
    // The login says it was the minutes without input.
    EXPECT_EQ(last_lock_event()["idle_min"], c.locks ? c.auto_lock_min : 0u);
    // The own record tells the other devices that the browser waits for its PIN.
    {
      std::lock_guard lock(node_->topo_mu);
      EXPECT_EQ(node_->topo.at(own_id(*node_)).pin_wait, c.locks);
    }
  }
  // Locked already: nothing more happens, and the caller hears that it is locked.
  const size_t events = dev_.events->of("link", "lock").size();
  EXPECT_TRUE(idle_lock(*node_, std::chrono::hours(1)));
  EXPECT_EQ(dev_.events->of("link", "lock").size(), events);
  EXPECT_EQ(journal_.count("Браузер заблокирован"), 0);
  EXPECT_EQ(last_lock_event()["remote"], false);
  // The right PIN opens it, and the record says so.
  ASSERT_OK(pin_unlock(*node_, "123456"));
  std::lock_guard lock(node_->topo_mu);
  EXPECT_FALSE(node_->topo.at(own_id(*node_)).pin_wait);
}

// The pages say what the PIN guards from "device_copy": with the device's copy of the key
// the Cloud opens at start without the PIN.
TEST_F(PinLockTest, TheLockEventSaysWhetherTheDeviceKeepsACopyOfTheCloudKey) {
  set_pin();
  EXPECT_EQ(last_lock_event()["device_copy"], true);
  ASSERT_OK(vault_drop_device_copy(*node_->vault));
  lock_state_save(*node_);
  EXPECT_EQ(last_lock_event()["device_copy"], false);
}

TEST_F(PinLockTest, FailedSecuritySaveIsJournaled) {
  fs::create_directories(dev_.data() / "link_sec.json" / "x");  // a folder where the file goes
  set_pin();
  EXPECT_EQ(journal_.count("Настройки безопасности не сохранены"), 1);
  EXPECT_FALSE(sec().pin_hash.empty());  // memory keeps the change
}

TEST_F(PinLockTest, RetentionPurgesOnlyOldPlainFilesOfTheReceiveFolder) {
  const fs::path recv = dev_.dir.path() / "recv";
  fs::create_directories(recv / "sub");
  auto age = [&](const fs::path& p, std::chrono::hours h) {
    fs::last_write_time(p, std::chrono::file_clock::from_sys(clock_->wall_now() - h));
  };
  testing::write_file(recv / "old.txt", "o");
  testing::write_file(recv / "new.txt", "n");
  testing::write_file(recv / "sub" / "old_inside.txt", "i");
  fs::create_symlink(recv / "old.txt", recv / "link");
  age(recv / "old.txt", std::chrono::hours(48));
  age(recv / "sub" / "old_inside.txt", std::chrono::hours(48));
  age(recv / "sub", std::chrono::hours(48));
  age(recv / "new.txt", std::chrono::hours(1));

  retention_purge(*node_);  // 0 days: nothing
  EXPECT_TRUE(fs::exists(recv / "old.txt"));

  ASSERT_OK(security_apply(*node_, 1, {}, std::nullopt));  // purges on the way
  EXPECT_FALSE(fs::exists(recv / "old.txt"));
  EXPECT_TRUE(fs::exists(recv / "new.txt"));
  EXPECT_TRUE(fs::exists(recv / "sub" / "old_inside.txt"));
  EXPECT_TRUE(fs::is_symlink(recv / "link"));
}

// The journal that retention prunes is the node's, by the node's time: the entries of
// another environment (the process's, here) are not its to drop.
TEST_F(PinLockTest, RetentionPrunesTheJournalOfTheNodesEnvironment) {
  auto env = std::make_shared<MemoryEnvironment>(clock_);
  TestDevice own;
  auto options = TestDevice::loopback_options(env);
  options.clock = clock_;
  ASSERT_OK(testing::start_device(own, rt_.runtime(), options));
  env->journal("app", "старая запись", "");
  journal_append("app", "запись процесса", "");
  clock_->advance(std::chrono::hours(48));
  env->journal("app", "новая запись", "");
  ASSERT_OK(security_apply(*own.node, 1, {}, std::nullopt));  // purges on the way
  std::vector<std::string> texts;
  for (const auto& e : env->journal_entries()) texts.push_back(e.text);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "старая запись"), 0);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "новая запись"), 1);
  EXPECT_EQ(journal_.count("запись процесса"), 1);
}

// The PIN is not silently dropped when the security settings are lost: the Cloud keeps
// its PIN copy, and the right PIN opens it and becomes the settings' PIN again.
TEST_F(PinLockTest, LostSettingsKeepThePinOfTheCloud) {
  set_pin();
  ASSERT_OK(vault_drop_device_copy(*node_->vault));
  cloud_api(*node_).close(*node_);
  {
    std::lock_guard lock(node_->sec_mu);
    node_->sec = Sec{};
  }
  EXPECT_EQ(msg(pin_unlock(*node_, "000000")), "неверный PIN");
  EXPECT_FALSE(vault_is_open(*node_->vault));
  ASSERT_OK(pin_unlock(*node_, "123456"));
  EXPECT_TRUE(vault_is_open(*node_->vault));
  EXPECT_FALSE(sec().pin_hash.empty());
  EXPECT_EQ(journal_.count("PIN восстановлен из ключа локального Облака"), 1);
  auto ok = cmd_pin_check(*node_, "123456", "login");
  EXPECT_OK(ok);
}

// A broken link_sec.json at start is kept aside; the PIN of the Cloud still opens it.
TEST(PinLockRestartTest, BrokenSecurityFileIsKeptAsideAndThePinStillOpens) {
  JournalLog journal;
  TestDevice dev;
  {
    testing::LinkTestRuntime rt;
    ASSERT_OK(testing::start_device(dev, rt.runtime()));
    ASSERT_OK(security_apply(*dev.node, {}, {}, "123456"));
    ASSERT_OK(vault_drop_device_copy(*dev.node->vault));  // an installation without device copy
    dev.node.reset();
  }
  testing::write_file(dev.data() / "link_sec.json", "{\"pin_hash\": \"ab\", trailing");
  testing::LinkTestRuntime rt;
  ASSERT_OK(testing::start_device(dev, rt.runtime()));
  bool aside = false;
  for (const auto& e : fs::directory_iterator(dev.data())) {
    aside = aside || e.path().filename().string().starts_with("link_sec.json.broken-");
  }
  EXPECT_TRUE(aside);
  EXPECT_FALSE(vault_is_open(*dev.node->vault));
  EXPECT_EQ(journal.count("PIN не найден в настройках безопасности"), 1);
  ASSERT_OK(pin_unlock(*dev.node, "123456"));
  EXPECT_TRUE(vault_is_open(*dev.node->vault));
  auto saved = de_sec(testing::read_file(dev.data() / "link_sec.json"));
  ASSERT_OK(saved);
  EXPECT_FALSE(saved->pin_hash.empty());
}

// "link_lock" from one real node to another through the own-device request seam.
TEST(PinLockRemoteTest, LockAndUnlockAnotherOwnDevice) {
  testing::OwnRequestDouble requests;
  testing::serve_security_kinds(requests);
  testing::LinkTestRuntime rt;
  TestDevice phone, desk;
  phone.name->set("Телефон");
  ASSERT_OK(testing::start_device(phone, rt.runtime()));
  ASSERT_OK(testing::start_device(desk, rt.runtime()));
  testing::pair_in_memory(phone, desk);
  requests.add(phone.node);
  requests.add(desk.node);
  ASSERT_OK(security_apply(*desk.node, {}, {}, "123456"));

  const std::string desk_id = own_id(*desk.node);
  rt.runtime().block_on(device_lock_task(phone.node, desk_id, true));
  EXPECT_TRUE(sec_copy(*desk.node).locked);
  EXPECT_EQ(sec_copy(*desk.node).locked_by, "Телефон");
  EXPECT_FALSE(vault_is_open(*desk.node->vault));
  auto toasts = phone.events->of("toast");
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts.back()["text"], "«Второе»: браузер заблокирован");
  // The desktop has a paired device that can lift it: the PIN cannot.
  EXPECT_EQ(msg(pin_unlock(*desk.node, "123456")), kUnlockHardText);

  rt.runtime().block_on(device_lock_task(phone.node, desk_id, false));
  EXPECT_FALSE(sec_copy(*desk.node).locked);
  EXPECT_TRUE(vault_is_open(*desk.node->vault));

  // A device that cannot be reached: one error event naming it.
  rt.runtime().block_on(device_lock_task(phone.node, std::string(64, 'c'), true));
  auto errors = phone.events->of("error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back()["text"], "«cccccccccc…» не ответило: нет прямой связи с устройством");
  // A device that refuses: its error text is the failure, never a toast of success.
  const std::string refusing(64, 'd');
  requests.answer_with(refusing, nlohmann::json{{"error", "отказано"}});
  const size_t toasts_before = phone.events->of("toast").size();
  rt.runtime().block_on(device_lock_task(phone.node, refusing, true));
  EXPECT_EQ(phone.events->of("error").back()["text"], "«dddddddddd…» не ответило: отказано");
  EXPECT_EQ(phone.events->of("toast").size(), toasts_before);
  EXPECT_EQ(requests.sent_count("lock"), 4u);
}

}  // namespace
}  // namespace korvel
