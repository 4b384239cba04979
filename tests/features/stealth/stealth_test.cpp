#include "features/stealth/stealth.h"

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/link/device_names.h"
#include "core/link/lock_state.h"
#include "core/link/own_devices.h"
#include "core/link/own_record.h"
#include "core/link/own_request.h"
#include "features/family/family.h"
#include "features/security/pin.h"
#include "features/security/security.h"
#include "features/stealth/stealth_internal.h"
#include "platform/p2p/ticket.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::JournalLog;
using testing::TestDevice;

constexpr std::string_view kPin = "123456";

TEST(StealthRulesTest, WaitTexts) {
  const std::pair<uint64_t, const char*> table[] = {{0, "0 с"},     {59, "59 с"},  {60, "1 мин"}, {61, "2 мин"},
                                                    {3599, "60 мин"}, {3600, "1 ч"}, {3601, "2 ч"}};
  for (auto [secs, text] : table) EXPECT_EQ(format_wait(secs), text) << secs;
}

TEST(StealthRulesTest, CoordinatesRoundToSixPlacesHalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(round6(55.1234565), 55.123457);
  EXPECT_DOUBLE_EQ(round6(-55.1234565), -55.123457);
  EXPECT_DOUBLE_EQ(round6(12.0000004), 12.0);
}

TEST(StealthRulesTest, AccuracyDropsTheFractionAndSaturates) {
  const std::pair<double, uint64_t> table[] = {{2.9, 2},
                                               {-3, 0},
                                               {std::nan(""), 0},
                                               {1e19, 10000000000000000000u},
                                               {2e19, UINT64_MAX},
                                               {INFINITY, UINT64_MAX}};
  for (auto [given, want] : table) EXPECT_EQ(stealth_accuracy_metres(given), want) << given;
}

TEST(StealthRulesTest, NonceIsThirtyTwoHexDigitsOfEitherCase) {
  EXPECT_TRUE(nonce_valid(Json(std::string(32, 'a'))));
  EXPECT_TRUE(nonce_valid(Json(std::string(32, 'F'))));
  EXPECT_FALSE(nonce_valid(Json(std::string(31, 'a'))));
  EXPECT_FALSE(nonce_valid(Json(std::string(33, 'a'))));
  EXPECT_FALSE(nonce_valid(Json(std::string(31, 'a') + "g")));
  EXPECT_FALSE(nonce_valid(Json(5)));
}

// The Family as a test gives it, published in the family feature's place: the member
// records, the proof of a relative's device and the deliveries the test sets; nothing
// else of a family (no profile, no contacts).
class FamilyStandIn final : public FamilyApi {
 public:
  using Verify = std::function<Result<Json>(std::string_view from)>;
  using Deliver = std::function<asio::awaitable<Result<Json>>(Json request)>;

  void set(std::vector<Json> addrs, std::vector<Json> members, Verify verify, Deliver deliver) {
    std::lock_guard lock(mu_);
    addrs_ = std::move(addrs);
    members_ = std::move(members);
    verify_ = std::move(verify);
    deliver_ = std::move(deliver);
  }

  Result<Json> profile_confirmed(LinkNode&) const override {
    return fail(ErrorKind::kNotFound, "профиль Семьи не подтверждён");
  }
  std::vector<Json> members_load(LinkNode&) const override {
    std::lock_guard lock(mu_);
    return members_;
  }
  Json profile_load(LinkNode& n) const override { return Json{{"family", nullptr}, {"members", members_load(n)}}; }
  Result<bool> sync_merge(LinkNode&, const Json&) const override { return false; }
  Status remove_member(LinkNode&, std::string_view) const override { return {}; }
  std::optional<Json> member_contact(LinkNode&, const Json&, uint64_t) const override { return std::nullopt; }
  Result<Json> profile_age(LinkNode&, const Json&) const override {
    return fail(ErrorKind::kNotFound, "профиль Семьи не подтверждён");
  }
  std::vector<Json> member_addrs(LinkNode&) const override {
    std::lock_guard lock(mu_);
    return addrs_;
  }
  Result<Json> verify_device(LinkNode&, std::string_view device_id, const Json&) const override {
    Verify verify;
    {
      std::lock_guard lock(mu_);
      verify = verify_;
    }
    if (!verify) return fail(ErrorKind::kDenied, "это устройство не из вашей Семьи");
    return verify(device_id);
  }
  asio::awaitable<Result<Json>> member_deliver(Link, Json, Json request, FamilyDeliverOptions) const override {
    Deliver deliver;
    {
      std::lock_guard lock(mu_);
      deliver = deliver_;
    }
    if (!deliver) co_return fail(ErrorKind::kNotFound, "у члена Семьи нет адреса");
    co_return co_await deliver(std::move(request));
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json> addrs_, members_;
  Verify verify_;
  Deliver deliver_;
};

// The options with `family` in the place of the host's family everywhere it is read: as
// the family's interface and as the ports it fills for the contacts and the badges.
LinkStartOptions with_family_stand_in(const std::shared_ptr<FamilyStandIn>& family) {
  return testing::with_stand_in<NotifyFamilySource>(
      family, testing::with_stand_in<ContactsFamilyApi>(family, testing::with_stand_in<FamilyApi>(family)));
}

// A family stand-in: one active member with one device; every delivery is recorded and
// answered by `answer` (or fails with «нет ответа» while `reachable` is false).
struct FakeFamily {
  std::mutex mu;
  std::vector<Json> sent;
  bool reachable = true;

  std::vector<Json> of(std::string_view t) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const Json& s : sent) {
      if (s.value("t", "") == t) out.push_back(s);
    }
    return out;
  }
};

std::shared_ptr<FamilyStandIn> family_of(const std::shared_ptr<FakeFamily>& fake) {
  const Json addr{{"key", "member-key"}, {"secret", "00"}, {"ticket", ""}, {"endpoints", {std::string(64, 'c')}}};
  const Json member{{"key", "member-key"}, {"state", "active"}, {"relation", "сестра"},
                    {"profile", {{"name", "Анна"}, {"surname", "Котова"}}}};
  auto deliver = [fake](Json request) -> asio::awaitable<Result<Json>> {
    bool reachable = false;
    {
      std::lock_guard lock(fake->mu);
      fake->sent.push_back(request);
      reachable = fake->reachable;
    }
    if (!reachable) co_return fail(ErrorKind::kTimeout, "нет ответа");
    co_return Json{{"ok", true}};
  };
  auto f = std::make_shared<FamilyStandIn>();
  f->set({addr}, {member}, nullptr, deliver);
  return f;
}

class StealthTest : public testing::LinkHarness {
 protected:
  TestDevice& stealthed(std::string name = "Ноутбук", LinkStartOptions o = TestDevice::loopback_options()) {
    TestDevice& d = device(std::move(name), std::move(o));
    EXPECT_OK(security_apply(*d.node, {}, {}, kPin));
    return d;
  }
  static Sec sec(TestDevice& d) { return sec_copy(*d.node); }
  // Both list each other (with tickets) and each one's tree holds the other's record.
  void pair(TestDevice& a, TestDevice& b, std::string b_kind = "desktop") {
    testing::pair_in_memory(a, b, true);
    auto rec = [](TestDevice& of, std::string kind) {
      DevRec r;
      r.id = own_id(*of.node);
      r.name = device_name(*of.node);
      r.kind = std::move(kind);
      return r;
    };
    DevRec rb = rec(b, b_kind);
    DevRec ra = rec(a, "laptop");
    {
      std::lock_guard lock(a.node->topo_mu);
      a.node->topo[rb.id] = rb;
    }
    std::lock_guard lock(b.node->topo_mu);
    b.node->topo[ra.id] = ra;
  }
  static void mark_in_tree(TestDevice& on, TestDevice& of, bool stealth, bool removed = false) {
    std::lock_guard lock(on.node->topo_mu);
    DevRec& r = on.node->topo[own_id(*of.node)];
    r.id = own_id(*of.node);
    r.stealth = stealth;
    r.removed = removed;
  }
  StealthOut out(TestDevice& d) {
    StealthState& st = stealth_state(*d.node);
    std::lock_guard lock(st.out_mu);
    return st.out;
  }

  JournalLog journal_;
};

TEST_F(StealthTest, SwitchingOnWritesTheRecordAndTheStateEvent) {
  TestDevice& a = stealthed();
  ASSERT_OK(stealth_enable(a.node, true));  // no family: nothing to share
  ASSERT_TRUE(sec(a).stealth.has_value());
  EXPECT_FALSE(sec(a).stealth->share_loc);
  EXPECT_FALSE(vault_is_open(*a.node->vault));
  auto saved = json::parse(testing::read_file(a.data() / "link_sec.json"));
  ASSERT_OK(saved);
  const Json& rec = (*saved)["stealth"];
  EXPECT_EQ(rec.size(), 2u) << rec.dump();
  EXPECT_TRUE(rec.contains("since") && rec.contains("share_loc"));
  EXPECT_EQ(journal_.find("Включён режим невидимки")["detail"], "");
  auto events = a.events->of("stealth");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["on"], true);
  // The state events keep their keys in the order they are given.
  std::string text;
  for (const std::string& t : a.events->texts()) {
    if (t.starts_with(R"({"type":"stealth",)")) text = t;
  }
  EXPECT_EQ(text, fmt::format(R"({{"type":"stealth","on":true,"since":{},"share_loc":false,"family_loc":false}})",
                              sec(a).stealth->since));
  EXPECT_TRUE(json::dump_compact(stealth_info_event(*a.node))
                  .starts_with(R"({"type":"stealth_info","on":true,"pin":true,"family":0,"devices":0,"headless":)"))
      << json::dump_compact(stealth_info_event(*a.node));
  EXPECT_FALSE(out(a).mark.has_value());
  EXPECT_FALSE(out(a).broadcasting);

  // Again while on: only the state event.
  ASSERT_OK(stealth_enable(a.node, false));
  EXPECT_EQ(journal_.count("Включён режим невидимки"), 1);
}

TEST_F(StealthTest, SwitchingOnNeedsAPinAndAnOpenCloud) {
  TestDevice& a = device("Ноутбук");
  auto no_pin = stealth_enable(a.node, false);
  ASSERT_FALSE(no_pin);
  EXPECT_EQ(no_pin.error().message(), "Сначала задайте PIN — им снимается режим невидимки");
  ASSERT_OK(security_apply(*a.node, {}, {}, kPin));
  ASSERT_TRUE(testing::close_local_cloud(*a.node));  // the PIN's reopening set off readers
  auto closed = stealth_enable(a.node, false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Облако закрыто — сначала разблокируйте устройство");
  EXPECT_FALSE(sec(a).stealth.has_value());
}

TEST_F(StealthTest, RightPinWithNobodyToAskLiftsAtOnce) {
  TestDevice& a = stealthed();
  ASSERT_OK(stealth_enable(a.node, false));
  ASSERT_OK(stealth_enter_pin(a.node, "  123456\t"));
  EXPECT_FALSE(sec(a).stealth.has_value());
  const int right = journal_.index_of("Режим невидимки: верный PIN");
  const int lifted = journal_.index_of("Режим невидимки снят");
  ASSERT_GE(right, 0);
  EXPECT_GT(lifted, right);
  EXPECT_EQ(journal_.find("Режим невидимки снят")["detail"], "PIN");
  // The page that was open in the mode hears who lifted it.
  EXPECT_EQ(a.events->of("stealth").back()["lifted"], (Json{{"by", "pin"}, {"name", ""}}));
  EXPECT_TRUE(vault_is_open(*a.node->vault));
  EXPECT_FALSE(a.events->of("toast").empty());
}

// The pause grows from the fifth wrong PIN, runs on both clocks and survives a restart.
TEST_F(StealthTest, WrongPinsPauseAndTheCountSurvivesARestart) {
  TestDevice& a = stealthed();
  ASSERT_OK(stealth_enable(a.node, false));
  for (int i = 1; i <= 4; ++i) {
    auto v = stealth_check_pin(a.node, "000000");
    ASSERT_OK(v);
    EXPECT_FALSE(v->right);
    EXPECT_EQ(v->wait_s, 0u) << i;
  }
  auto fifth = stealth_check_pin(a.node, "000000");
  ASSERT_OK(fifth);
  EXPECT_EQ(fifth->wait_s, 60u);
  clock_->advance(1s);
  auto paused = stealth_check_pin(a.node, std::string(kPin));  // even the right PIN waits
  ASSERT_OK(paused);
  EXPECT_FALSE(paused->right);
  EXPECT_EQ(paused->wait_s, 59u);
  EXPECT_EQ(format_wait(paused->wait_s), "59 с");
  EXPECT_EQ(sec(a).stealth->fails, 5u);

  // Setting the wall clock back does not end the pause.
  clock_->set_wall(clock_->wall_now() - std::chrono::hours(2));
  auto back = stealth_check_pin(a.node, "000000");
  ASSERT_OK(back);
  EXPECT_GE(back->wait_s, 59u);
  clock_->set_wall(clock_->wall_now() + std::chrono::hours(2));

  clock_->advance(59s);
  auto sixth = stealth_check_pin(a.node, "000000");
  ASSERT_OK(sixth);
  EXPECT_EQ(sixth->wait_s, 120u);
  EXPECT_EQ(format_wait(sixth->wait_s), "2 мин");
  EXPECT_EQ(journal_.count("Режим невидимки: неверный PIN"), 6);

  // Restarted: the count and the pause come from link_sec.json.
  stop(a);
  start(a);
  EXPECT_TRUE(sec(a).stealth.has_value());
  EXPECT_EQ(sec(a).stealth->fails, 6u);
  auto after = stealth_check_pin(a.node, std::string(kPin));
  ASSERT_OK(after);
  EXPECT_FALSE(after->right);
  EXPECT_EQ(after->wait_s, 120u);
  clock_->advance(120s);
  auto seventh = stealth_check_pin(a.node, "000000");
  ASSERT_OK(seventh);
  EXPECT_EQ(seventh->wait_s, 240u);

  // A right PIN starts the count over.
  clock_->advance(240s);
  auto right = stealth_check_pin(a.node, std::string(kPin));
  ASSERT_OK(right);
  EXPECT_TRUE(right->right);
  EXPECT_EQ(sec(a).stealth->fails, 0u);
  EXPECT_EQ(sec(a).stealth->wait_until, 0u);
  auto first_again = stealth_check_pin(a.node, "000000");
  ASSERT_OK(first_again);
  EXPECT_EQ(first_again->wait_s, 0u);
}

// Concurrent wrong PINs are checked one by one: four count four; of eight, five count and
// start the pause, and the other three meet it.
TEST_F(StealthTest, ConcurrentWrongPinsCountOneByOne) {
  TestDevice& a = stealthed();
  ASSERT_OK(stealth_enable(a.node, false));
  auto run = [&](int n) {
    std::vector<std::future<Result<PinVerdict>>> all;
    for (int i = 0; i < n; ++i) {
      all.push_back(std::async(std::launch::async, [&] { return stealth_check_pin(a.node, "999999"); }));
    }
    int paused = 0;
    for (auto& f : all) {
      auto v = f.get();
      EXPECT_OK(v);
      if (v) {
        EXPECT_FALSE(v->right);
        if (v->wait_s > 0) ++paused;
      }
    }
    return paused;
  };
  EXPECT_EQ(run(4), 0);
  EXPECT_EQ(sec(a).stealth->fails, 4u);
  EXPECT_EQ(run(8), 8);  // the first starts the pause of 60 s, the other seven meet it
  EXPECT_EQ(sec(a).stealth->fails, 5u);
  EXPECT_EQ(journal_.count("Режим невидимки: неверный PIN"), 5);
}

TEST_F(StealthTest, OtherPinChecksShareTheCount) {
  TestDevice& a = stealthed();
  ASSERT_OK(stealth_enable(a.node, false));
  for (int i = 0; i < 4; ++i) ASSERT_OK(stealth_check_pin(a.node, "000000"));
  auto check = pin_counted_check(*a.node, "000000");
  ASSERT_OK(check);
  EXPECT_EQ(check->wait_s, 60u);
  EXPECT_EQ(sec(a).stealth->fails, 5u);
  auto v = stealth_check_pin(a.node, std::string(kPin));
  ASSERT_OK(v);
  EXPECT_FALSE(v->right);
  EXPECT_EQ(v->wait_s, 60u);
}

// The stealthed device A asks its own device B, B answers with A's PIN, and A is lifted;
// both sides journal and show it.
TEST_F(StealthTest, OwnDeviceAllowsWithThePinAndTheModeIsLifted) {
  TestDevice& a = stealthed("Ноутбук");
  TestDevice& b = device("Компьютер");
  pair(a, b);
  ASSERT_OK(stealth_enable(a.node, false));
  mark_in_tree(b, a, true);

  ASSERT_OK(stealth_enter_pin(a.node, std::string(kPin)));
  EXPECT_TRUE(sec(a).stealth.has_value());  // someone can be asked: the exit window opens
  // The probe task sets `probed` before it emits the page it found, so the wait is on the page.
  Json page;
  ASSERT_TRUE(eventually(
      [&] {
        auto pages = a.events->of("stealth_exit");
        if (pages.empty()) return false;
        page = pages.back();
        return page["route"] == "devices" && page["devices"].size() == 1u;
      },
      30s, [&] { clock_->advance(100ms); }))
      << page.dump();
  EXPECT_TRUE(out(a).probed);
  EXPECT_EQ(out(a).online, std::vector<std::string>{own_id(*b.node)});
  // The page shown at once says the devices are being asked, not that none answered.
  auto pages = a.events->of("stealth_exit");
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(pages.front()["probing"], true) << pages.front().dump();
  EXPECT_EQ(page["probing"], false);
  EXPECT_EQ(page["own"], 1);
  EXPECT_EQ(page["devices"][0]["id"], own_id(*b.node));

  const std::string to = "device:" + own_id(*b.node);
  drive(stealth_ask_family(a.node, to));
  auto asked = a.events->of("stealth_asked");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back()["ok"], true) << asked.back().dump();
  auto asks = b.events->of("stealth_ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["kind"], "device");
  EXPECT_EQ(asks[0]["pin"], true);
  const std::string nonce = asks[0]["nonce"];
  EXPECT_EQ(journal_.count("Ноутбук просит снять режим невидимки"), 1);

  // A wrong PIN first: the ask stays and can be answered again.
  drive(stealth_answer_ask(b.node, nonce, true, std::string("111111")));
  auto result = b.events->of("stealth_ask_result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["error"], "Неверный PIN");
  EXPECT_EQ(result[0]["wait_s"], 0);
  EXPECT_TRUE(sec(a).stealth.has_value());

  drive(stealth_answer_ask(b.node, nonce, true, std::string(" 123456 ")));
  EXPECT_FALSE(sec(a).stealth.has_value());
  EXPECT_EQ(journal_.find("Режим невидимки снят")["detail"], "разрешило «Компьютер»");
  EXPECT_EQ(journal_.count("Ноутбук: режим невидимки — разрешено снять"), 1);
  EXPECT_FALSE(b.events->of("stealth_ask_done").empty());
  auto toasts_b = b.events->of("toast");
  ASSERT_FALSE(toasts_b.empty());
  EXPECT_EQ(toasts_b.back()["text"], "Ноутбук: режим невидимки снят");
  auto toasts_a = a.events->of("toast");
  ASSERT_FALSE(toasts_a.empty());
  EXPECT_EQ(toasts_a.back()["text"], "Режим невидимки снят");
  EXPECT_EQ(a.events->of("stealth").back()["on"], false);
  EXPECT_EQ(a.events->of("stealth").back()["lifted"], (Json{{"by", "device"}, {"name", "Компьютер"}}));

  // Answered: the route is gone.
  drive(stealth_answer_ask(b.node, nonce, false, std::nullopt));
  auto errors = b.events->of("error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back()["text"], "Просьбы уже нет");
}

TEST_F(StealthTest, LiftFromAnotherDeviceWithPauseTexts) {
  TestDevice& a = stealthed("Ноутбук");
  TestDevice& b = device("Компьютер");
  pair(a, b);
  ASSERT_OK(stealth_enable(a.node, false));
  mark_in_tree(b, a, true);
  const std::string id = own_id(*a.node);

  drive(stealth_lift_remote(b.node, id, "12"));
  EXPECT_EQ(b.events->of("stealth_lift").back()["error"], "Введите PIN устройства");
  for (int i = 0; i < 5; ++i) drive(stealth_lift_remote(b.node, id, "000000"));
  Json last = b.events->of("stealth_lift").back();
  EXPECT_EQ(last["wrong"], true);
  EXPECT_EQ(last["wait_s"], 60);
  EXPECT_EQ(last["error"], "Неверный PIN. Следующая попытка — через 1 мин");
  EXPECT_EQ(journal_.count("Ноутбук: режим невидимки — неверный PIN"), 5);

  clock_->advance(61s);
  drive(stealth_lift_remote(b.node, id, std::string(kPin)));
  EXPECT_EQ(b.events->of("stealth_lift").back()["ok"], true);
  EXPECT_FALSE(sec(a).stealth.has_value());
  EXPECT_EQ(journal_.find("Режим невидимки снят")["detail"], "PIN введён на «Компьютер»");
  EXPECT_EQ(a.events->of("stealth").back()["lifted"], (Json{{"by", "device_pin"}, {"name", "Компьютер"}}));
  EXPECT_EQ(journal_.count("Ноутбук: режим невидимки снят с этого устройства"), 1);
}

// A device marked removed in the stealthed device's tree gets no PIN check, the refusal is
// journaled and the device learns of its removal; a device that is off fails at the limit
// with the text.
TEST_F(StealthTest, RemovedDeviceIsRefusedAndAnOfflineOneFailsAtTheLimit) {
  TestDevice& a = stealthed("Ноутбук");
  TestDevice& b = device("Компьютер");
  pair(a, b);
  ASSERT_OK(stealth_enable(a.node, false));
  mark_in_tree(b, a, true);
  mark_in_tree(a, b, false, true);
  const std::string id = own_id(*a.node);

  drive(stealth_lift_remote(b.node, id, std::string(kPin)));
  Json refused = b.events->of("stealth_lift").back();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            "Устройство не на связи — режим снимется, только когда на нём открыт Korvel (устройство удалено из ваших "
            "устройств)");
  EXPECT_TRUE(sec(a).stealth.has_value());
  EXPECT_EQ(sec(a).stealth->fails, 0u);  // the PIN was never checked
  // The request server refuses a removed device before any kind sees it, journals that
  // and hands the device its tombstone, so it learns of its removal.
  int refusals = 0;
  for (const Json& e : journal_.items()) {
    refusals += e.value("text", "").starts_with("Отклонён запрос «stealth_lift» удалённого устройства");
  }
  EXPECT_EQ(refusals, 1);
  ASSERT_TRUE(testing::eventually([&] { return own_device_ids(*b.node).empty(); }, std::chrono::seconds(30),
                                  [&] { clock_->advance(std::chrono::seconds(1)); }));

  // Paired again, B finds A away.
  pair(a, b);
  mark_in_tree(b, a, true);
  stop(a);
  drive(stealth_lift_remote(b.node, id, std::string(kPin)));
  Json offline = b.events->of("stealth_lift").back();
  EXPECT_EQ(offline["ok"], false);
  EXPECT_TRUE(offline["error"].get<std::string>().starts_with(
      "Устройство не на связи — режим снимется, только когда на нём открыт Korvel ("))
      << offline.dump();
}

TEST_F(StealthTest, UnlockRequestsAreCheckedBeforeTheyAreShown) {
  TestDevice& a = stealthed("Ноутбук");
  TestDevice& b = device("Компьютер");
  pair(a, b);
  const std::string a_id = own_id(*a.node);
  // Through the real request: A is not stealthed in B's tree yet.
  auto not_stealthed = drive(own_device_request_within(a.node, own_id(*b.node),
                                                       Json{{"t", "stealth_unlock"}, {"nonce", std::string(32, 'a')}}, 20s));
  ASSERT_FALSE(not_stealthed);
  EXPECT_EQ(not_stealthed.error().message(), "устройство не в режиме невидимки");
  ASSERT_OK(stealth_enable(a.node, false));
  mark_in_tree(b, a, true);
  auto bad_nonce = drive(own_device_request_within(a.node, own_id(*b.node),
                                                   Json{{"t", "stealth_unlock"}, {"nonce", std::string(31, 'a')}}, 20s));
  ASSERT_FALSE(bad_nonce);
  EXPECT_EQ(bad_nonce.error().message(), "просьба без ключа");
  // While stealthed, A refuses everything but the two open kinds.
  auto probe = drive(own_device_request_within(b.node, a_id, Json{{"t", "stealth_probe"}}, 20s));
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "устройство в режиме невидимки");
  // An answer nobody asked for.
  auto answer = drive(own_device_request_within(
      b.node, a_id, Json{{"t", "stealth_unlock_answer"}, {"nonce", std::string(32, 'a')}, {"allow", true}}, 20s));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "такой просьбы нет");
}

// Lift requests from devices that are not live own devices of B: a removed one is told it
// was removed; one B never paired gets the answer of the request itself, as an own device
// would that B does not know as stealthed or asked.
TEST_F(StealthTest, LiftRequestsOfRemovedAndUnknownDevices) {
  TestDevice& b = device("Компьютер");
  TestDevice& removed = stealthed("Старый");
  TestDevice& stranger = stealthed("Чужой");
  pair(removed, b);
  mark_in_tree(b, removed, true, true);
  {
    // The stranger knows B's address; B never paired it.
    std::lock_guard lock(stranger.node->peers_mu);
    stranger.node->peers.push_back(
        Peer{own_id(*b.node), "Компьютер", "Linux", p2p::Ticket::format(b.node->endpoint.node_addr())});
  }
  const std::string nonce(32, 'a');
  const Json ask{{"t", "stealth_unlock"}, {"nonce", nonce}};
  const Json refuse{{"t", "stealth_unlock_answer"}, {"nonce", nonce}, {"allow", false}};
  const Json allow{{"t", "stealth_unlock_answer"}, {"nonce", nonce}, {"allow", true}, {"pin", std::string(kPin)}};
  struct Case {
    const char* what;
    TestDevice* from;
    Json request;
    std::string_view error;
  };
  const Case cases[] = {
      {"unknown asks", &stranger, ask, "устройство не в режиме невидимки"},
      {"unknown refuses", &stranger, refuse, kNoSuchAskText},
      {"unknown allows", &stranger, allow, kNoSuchAskText},
      {"removed asks", &removed, ask, kRemovedDeviceRefusal},
      {"removed allows", &removed, allow, kRemovedDeviceRefusal},
  };
  for (const Case& c : cases) {
    auto answer = drive(own_device_request_within(c.from->node, own_id(*b.node), c.request, std::chrono::seconds(20)));
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().message(), c.error) << c.what;
  }
  EXPECT_TRUE(out(b).asks.empty());
}

// An ask is shown for 600 s; its answer route has no age limit and stays.
TEST_F(StealthTest, AsksExpireAndTheirAnswerRoutesStay) {
  TestDevice& b = device("Компьютер");
  AnswerRoute route;
  route.device = std::string(64, 'd');
  route.name = "Телефон";
  const std::string nonce(32, 'b');
  stealth_ask_prompt(b.node, nonce, route, Json{{"kind", "device"}});
  EXPECT_EQ(out(b).asks.size(), 1u);
  clock_->advance(599s);
  stealth_exit_watchdog(b.node);
  EXPECT_EQ(out(b).asks.size(), 1u);
  clock_->advance(1s);
  stealth_exit_watchdog(b.node);
  EXPECT_TRUE(out(b).asks.empty());
  EXPECT_EQ(out(b).answer_routes.size(), 1u);
  b.events->clear();
  stealth_asks_emit(*b.node);
  EXPECT_TRUE(b.events->texts().empty());
}

// Every tick of the watchdog rebuilds this device's own record, whatever the mode.
TEST_F(StealthTest, EveryWatchdogTickRefreshesTheOwnRecord) {
  TestDevice& b = device("Компьютер");
  refresh_own_record(b.node);
  b.name->set("Компьютер в кабинете");
  stealth_exit_watchdog(b.node);
  std::lock_guard lock(b.node->topo_mu);
  EXPECT_EQ(b.node->topo.at(own_id(*b.node)).name, "Компьютер в кабинете");
}

// The family side through the interface the family feature fills: A's ask reaches the
// relative's device, is shown there as a family ask, and the relative's permission lifts
// A with «разрешил член Семьи».
TEST_F(StealthTest, RelativeAllowsTheLift) {
  auto fa = std::make_shared<FamilyStandIn>();
  auto fr = std::make_shared<FamilyStandIn>();
  TestDevice& a = stealthed("Ноутбук", with_family_stand_in(fa));
  TestDevice& r = device("Компьютер родственника", with_family_stand_in(fr));
  Link an = a.node, rn = r.node;
  const std::string a_dev = own_id(*an), r_dev = own_id(*rn);
  const Json a_addr{{"key", "rel-key"}, {"secret", "00"}, {"ticket", ""}, {"endpoints", {r_dev}}};
  const Json r_addr{{"key", "a-key"}, {"secret", "00"}, {"ticket", ""}, {"endpoints", {a_dev}}};
  std::weak_ptr<LinkNode> weak_r = rn, weak_a = an;
  const Json member{{"key", "rel-key"}, {"state", "active"}, {"profile", {{"name", "Пётр"}, {"surname", "Котов"}}}};
  fa->set({a_addr}, {member}, nullptr,
          [weak_r, a_dev](Json req) -> asio::awaitable<Result<Json>> {
            Link target = weak_r.lock();
            if (!target) co_return fail(ErrorKind::kClosed, "нет связи");
            if (req.value("t", "") == "unlock_ask") co_return stealth_serve_unlock_ask(target, a_dev, req);
            co_return Json{{"ok", true}};
          });
  fr->set(
      {r_addr}, {},
      [a_dev](std::string_view from) -> Result<Json> {
        if (from != a_dev) return fail(ErrorKind::kDenied, "это устройство не из вашей Семьи");
        return Json{{"key", "a-key"}, {"state", "active"}, {"relation", "брат"}, {"profile", {{"name", "Игорь"}}}};
      },
      [weak_a](Json req) -> asio::awaitable<Result<Json>> {
        Link target = weak_a.lock();
        if (!target) co_return fail(ErrorKind::kClosed, "нет связи");
        co_return stealth_apply_answer(target, "family:rel-key", req.value("nonce", ""), req.value("allow", false));
      });

  ASSERT_OK(stealth_enable(an, false));
  ASSERT_OK(stealth_enter_pin(an, std::string(kPin)));
  EXPECT_TRUE(sec(a).stealth.has_value());
  EXPECT_EQ(a.events->of("stealth_exit").back()["route"], "family");
  drive(stealth_ask_family(an, "family:rel-key"));
  ASSERT_EQ(a.events->of("stealth_asked").back()["ok"], true) << a.events->of("stealth_asked").back().dump();
  auto asks = r.events->of("stealth_ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["kind"], "family");
  EXPECT_EQ(asks[0]["name"], "Игорь");
  EXPECT_EQ(asks[0]["relation"], "брат");
  EXPECT_TRUE(out(r).asks.begin()->second.relay.has_value());

  drive(stealth_answer_ask(rn, asks[0]["nonce"], true, std::nullopt));
  EXPECT_FALSE(sec(a).stealth.has_value());
  EXPECT_EQ(journal_.find("Режим невидимки снят")["detail"], "разрешил член Семьи");
  EXPECT_EQ(a.events->of("stealth").back()["lifted"], (Json{{"by", "family"}, {"name", "Пётр Котов"}}));
  EXPECT_EQ(r.events->of("toast").back()["text"], "Игорь: режим невидимки снят");
  EXPECT_TRUE(out(r).answer_routes.empty());
}

// ---- marks and location points ----------------------------------------------------------------------

class StealthFamilyTest : public StealthTest {
 protected:
  TestDevice& with_family(bool share) {
    TestDevice& a = stealthed("Ноутбук", with_family_stand_in(family_of(fake_)));
    EXPECT_OK(stealth_enable(a.node, share));
    return a;
  }
  bool settled(TestDevice& d) {
    return eventually([&] { return !out(d).broadcasting; }, 30s, [&] { clock_->advance(100ms); });
  }
  std::shared_ptr<FakeFamily> fake_ = std::make_shared<FakeFamily>();
};

TEST_F(StealthFamilyTest, OnMarkGoesToTheFamilyAndTheOffMarkOnLift) {
  TestDevice& a = with_family(true);
  ASSERT_TRUE(settled(a));
  auto marks = fake_->of("stealth");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0]["on"], true);
  EXPECT_EQ(marks[0]["since"], sec(a).stealth->since);
  EXPECT_EQ(journal_.find("Включён режим невидимки")["detail"], "местоположение — Семье");
  EXPECT_FALSE(out(a).mark.has_value());

  // A point pending for an unreachable member is dropped by the lift; the off mark goes.
  {
    std::lock_guard lock(fake_->mu);
    fake_->reachable = false;
  }
  ASSERT_OK(stealth_share_location(a.node, 55.75, 37.61, std::nullopt));
  ASSERT_TRUE(settled(a));
  ASSERT_TRUE(out(a).loc_family.has_value());
  {
    std::lock_guard lock(fake_->mu);
    fake_->reachable = true;
  }
  const size_t points_before = fake_->of("loc").size();
  ASSERT_OK(stealth_check_pin(a.node, std::string(kPin)));  // opens the Cloud, as every lift does
  stealth_disable(a.node, "PIN");
  ASSERT_TRUE(settled(a));
  marks = fake_->of("stealth");
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1]["on"], false);
  EXPECT_EQ(marks[1]["since"], marks[0]["since"]);
  EXPECT_EQ(fake_->of("loc").size(), points_before);
}

TEST_F(StealthFamilyTest, LocationRangesAndRounding) {
  TestDevice& a = with_family(true);
  ASSERT_TRUE(settled(a));
  const struct {
    double lat, lon;
    bool ok;
  } table[] = {{90, -180, true}, {90.0001, 0, false}, {0, 180.5, false}, {0, 0, false}, {0, 0.1, true}};
  for (const auto& c : table) {
    Status s = stealth_share_location(a.node, c.lat, c.lon, std::nullopt);
    EXPECT_EQ(bool(s), c.ok) << c.lat << "," << c.lon;
    if (!s) {
      EXPECT_EQ(s.error().message(), "координаты");
    }
  }
  clock_->advance(61s);
  ASSERT_TRUE(settled(a));
  ASSERT_OK(stealth_share_location(a.node, 55.1234565, -55.1234565, 250000));
  ASSERT_TRUE(settled(a));
  Json point = fake_->of("loc").back();
  EXPECT_DOUBLE_EQ(point["lat"].get<double>(), 55.123457);
  EXPECT_DOUBLE_EQ(point["lon"].get<double>(), -55.123457);
  EXPECT_EQ(point["acc"], 100000);
  EXPECT_EQ(point["id"].get<std::string>().size(), 16u);
}

TEST_F(StealthFamilyTest, OnePointPerMinuteAndAPendingPointIsReplaced) {
  TestDevice& a = with_family(true);
  ASSERT_TRUE(settled(a));
  ASSERT_OK(stealth_share_location(a.node, 10, 10, 5));
  ASSERT_TRUE(settled(a));
  ASSERT_EQ(fake_->of("loc").size(), 1u);
  clock_->advance(10s);
  ASSERT_OK(stealth_share_location(a.node, 11, 11, 5));  // delivered one still fresh: ignored
  ASSERT_TRUE(settled(a));
  EXPECT_EQ(fake_->of("loc").size(), 1u);

  clock_->advance(61s);
  {
    std::lock_guard lock(fake_->mu);
    fake_->reachable = false;
  }
  ASSERT_OK(stealth_share_location(a.node, 12, 12, std::nullopt));
  ASSERT_TRUE(settled(a));
  auto first = out(a).loc_family;
  ASSERT_TRUE(first.has_value());
  clock_->advance(10s);
  ASSERT_OK(stealth_share_location(a.node, 13, 13, std::nullopt));  // pending: replaced
  ASSERT_TRUE(settled(a));
  auto second = out(a).loc_family;
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->message["id"], first->message["id"]);
  EXPECT_EQ(second->message["lat"], 13.0);
  EXPECT_TRUE(second->message["acc"].is_null());
}

}  // namespace
}  // namespace korvel
