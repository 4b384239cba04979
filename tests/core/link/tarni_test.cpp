#include "core/link/tarni.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/link/device_names.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::eventually;
using testing::TestDevice;

bool set_notify(TarniSettings& s, bool on, std::string_view by, uint64_t now) {
  return lww_set(s.notify_files, on, by, now);
}

class TarniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = TestDevice::loopback_options();
    options.clock = clock_;
    ASSERT_OK(testing::start_device(a_, rt_.runtime(), options));
    ASSERT_OK(testing::start_device(b_, rt_.runtime(), options));
    ASSERT_TRUE(testing::wait_start_pushes(a_));
    ASSERT_TRUE(testing::wait_start_pushes(b_));
    testing::pair_in_memory(a_, b_);
    requests_.add(a_.node);
    requests_.add(b_.node);
  }
  std::string id(TestDevice& d) { return own_id(*d.node); }
  TarniSettings rec(TestDevice& d) { return tarni_settings(*d.node); }
  TarniSettings file_of(TestDevice& d) {
    auto r = tarni_settings_read(testing::read_file(d.data() / "link_tarni.json"));
    EXPECT_TRUE(r.has_value());
    return r ? *r : TarniSettings{};
  }

  testing::OwnRequestDouble requests_;
  testing::LinkTestRuntime rt_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestDevice a_, b_;
};

TEST_F(TarniTest, LocalChangeIsSavedAndReachesTheOtherDevice) {
  bool changed = tarni_change(*a_.node, [](TarniSettings& s, std::string_view by, uint64_t now) {
    return set_notify(s, true, by, now);
  });
  EXPECT_TRUE(changed);
  EXPECT_TRUE(file_of(a_).notify_files.value);
  EXPECT_EQ(rec(a_).notify_files.by, id(a_));
  EXPECT_EQ(rec(a_).notify_files.ver, static_cast<uint64_t>(clock_->unix_ms()));
  ASSERT_TRUE(eventually([&] { return rec(b_).notify_files.value; }));
  EXPECT_EQ(rec(b_), rec(a_));
  EXPECT_TRUE(eventually([&] { return file_of(b_).notify_files.value; }));
  // B publishes the change and does not push it back to A, the sender.
  EXPECT_TRUE(eventually([&] { return !b_.events->of("link", "state").empty(); }));
  EXPECT_EQ(requests_.sent_count("tarni"), 1u);
}

TEST_F(TarniTest, SettingTheSameValueChangesAndSendsNothing) {
  const std::string before = testing::read_file(a_.data() / "link_tarni.json");
  EXPECT_FALSE(tarni_change(*a_.node, [](TarniSettings& s, std::string_view by, uint64_t now) {
    return set_notify(s, false, by, now);
  }));
  // A map entry created in its initial state is no change either.
  EXPECT_FALSE(tarni_change(*a_.node, [](TarniSettings& s, std::string_view by, uint64_t now) {
    return lww_set_in(s.sites, "site.dht", false, by, now);
  }));
  EXPECT_EQ(testing::read_file(a_.data() / "link_tarni.json"), before);
  EXPECT_EQ(requests_.sent_count("tarni"), 0u);
}

TEST_F(TarniTest, ChangeInTheSameMillisecondConvergesToTheGreaterId) {
  auto set_on = [](TarniSettings& s, std::string_view by, uint64_t now) { return set_notify(s, true, by, now); };
  {
    // Both change before either hears of the other.
    std::lock_guard la(a_.node->tarni_mu);
    set_on(a_.node->tarni, id(a_), clock_->unix_ms());
  }
  {
    std::lock_guard lb(b_.node->tarni_mu);
    set_on(b_.node->tarni, id(b_), clock_->unix_ms());
  }
  push_tarni_settings(*a_.node);
  push_tarni_settings(*b_.node);
  const std::string winner = std::max(id(a_), id(b_));
  ASSERT_TRUE(eventually([&] { return rec(a_).notify_files.by == winner && rec(b_).notify_files.by == winner; }));
}

TEST_F(TarniTest, MergeTakesOnlyWinningRegisters) {
  const std::string me = id(a_);
  // A local change stamped far ahead keeps winning: the next one takes ver + 1.
  Json ahead = storage_settings_to_json(rec(a_));
  ahead["notify_files"] = Json{{"value", true}, {"ver", clock_->unix_ms() + 5000}, {"by", std::string(64, '0')}};
  ASSERT_TRUE(tarni_settings_merge(*a_.node, ahead));
  ASSERT_TRUE(tarni_change(*a_.node, [](TarniSettings& s, std::string_view by, uint64_t now) {
    return set_notify(s, false, by, now);
  }));
  EXPECT_EQ(rec(a_).notify_files.ver, static_cast<uint64_t>(clock_->unix_ms()) + 5001);

  // Same ver and by, another value: not taken.
  TarniSettings mine = rec(a_);
  Json same = storage_settings_to_json(mine);
  same["notify_files"]["value"] = true;
  EXPECT_FALSE(tarni_settings_merge(*a_.node, same));
  EXPECT_FALSE(rec(a_).notify_files.value);

  // A names entry for an unknown device is added; an entry in its initial state is not a change.
  Json names = Json::object();
  names["notify_files"] = storage_settings_to_json(mine)["notify_files"];
  names["names"] = Json{{std::string(64, 'e'), Json{{"value", "Ноутбук"}, {"ver", 5}, {"by", me}}}};
  EXPECT_TRUE(tarni_settings_merge(*a_.node, names));
  EXPECT_EQ(rec(a_).names.at(std::string(64, 'e')).value, "Ноутбук");
  Json initial{{"places", Json{{std::string(64, 'f'), Json{{"value", Json{{"country", ""}}}, {"ver", 0}, {"by", ""}}}}}};
  EXPECT_FALSE(tarni_settings_merge(*a_.node, initial));

  // Values that do not read merge nothing.
  for (const Json& bad : {Json(nullptr), Json("x"), Json{{"notify_files", "yes"}}}) {
    EXPECT_FALSE(tarni_settings_merge(*a_.node, bad)) << bad.dump();
  }
  // The storage line names the node cut to ten characters, "…" even when shorter.
  diag_clear();
  Json storage{{"storage", Json{{"value", Json{{"mode", "odd"}, {"node", "abc"}}}, {"ver", clock_->unix_ms() + 10000}, {"by", me}}}};
  ASSERT_TRUE(tarni_settings_merge(*a_.node, storage));
  auto lines = diag_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("link: общие настройки Облака изменены на другом устройстве (режим хранения: auto abc…)");
  }));
}

TEST_F(TarniTest, RequestFromOneDeviceIsPassedOnToTheOthersButNotBack) {
  // A third device, known to B only through its answers.
  const std::string c = std::string(64, 'c');
  {
    std::lock_guard lock(b_.node->peers_mu);
    b_.node->peers.push_back(Peer{c, "Третье", "Linux", ""});
  }
  requests_.answer_with(c, Json{{"ok", true}});  // an answer without "settings"

  Json theirs = storage_settings_to_json(rec(a_));
  theirs["notify_files"] = Json{{"value", true}, {"ver", 42}, {"by", id(a_)}};
  Json answer = tarni_serve(*b_.node, id(a_), Json{{"t", "tarni"}, {"settings", theirs}});
  EXPECT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer["settings"]["notify_files"]["ver"], 42);
  ASSERT_TRUE(eventually([&] { return requests_.sent_count("tarni") == 1; }));
  // Only the tarni requests count: the merge also refreshes the own record, whose tree push
  // goes out beside it.
  for (const auto& s : requests_.sent()) {
    if (s.req.value("t", "") == "tarni") {
      EXPECT_EQ(s.to, c);
    }
  }

  // An empty object changes nothing and still answers the record.
  Json again = tarni_serve(*b_.node, id(a_), Json{{"t", "tarni"}, {"settings", Json::object()}});
  EXPECT_EQ(again, answer);
  EXPECT_EQ(requests_.sent_count("tarni"), 1u);
}

TEST_F(TarniTest, FailedPushIsOneLogLine) {
  diag_clear();
  const std::string gone = std::string(64, 'd');
  rt_.runtime().block_on(push_tarni_settings_to(a_.node, gone));
  auto lines = diag_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("link: общие настройки Облака для dddddddddd… не отправлены: нет прямой связи с устройством");
  }));
}

TEST_F(TarniTest, SaveReplacesTheFileWhole) {
  fs::remove(a_.data() / "link_tarni.json");
  tarni_settings_save(*a_.node);
  EXPECT_EQ(file_of(a_), rec(a_));
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(a_.data())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("link_tarni.json.")) << e.path();
  }
}

}  // namespace
}  // namespace korvel
