// A holder's forwarding on the manual clock: when it offers a copy, when it wakes a phone,
// what a recipient's answer does to the copy, and the minutely expiry pass.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/codec.h"
#include "core/link/state_writer.h"
#include "tests/features/boxes/box_fixture.h"
#include "tests/features/delivery/chat_peer.h"
#include "tests/support/wake_service.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(BoxScheduleTest, WakeUpsAndPausesFollowTheTimetable) {
  struct Row {
    uint64_t n, pos, due;
  };
  for (const Row& r : {Row{0, 0, 0}, Row{1, 0, 300}, Row{2, 0, 1800}, Row{3, 0, 12'600}, Row{4, 0, 23'400},
                       Row{5, 0, 34'200}, Row{0, 3, 270}, Row{1, 3, 570}, Row{2, 3, 2070}, Row{3, 3, 12'870}}) {
    EXPECT_EQ(box_wake_due_s(r.n, r.pos), r.due) << r.n << " " << r.pos;
  }
  struct Pause {
    uint64_t elapsed;
    std::optional<uint64_t> since_wake;
    std::chrono::seconds pause;
  };
  for (const Pause& p : {Pause{0, std::nullopt, 5s}, Pause{179, 179, 5s}, Pause{180, 180, 60s},
                         Pause{180, std::nullopt, 60s}, Pause{1900, 100, 5s}, Pause{1900, 180, 60s}}) {
    EXPECT_EQ(box_forward_pause(p.elapsed, p.since_wake), p.pause) << p.elapsed;
  }
}

class BoxForwardTest : public testing::BoxHarness {
 protected:
  void SetUp() override {
    testing::link_test_environment();
    BoxHarness::SetUp();
    wake_ = std::make_unique<testing::WakeServiceStandIn>(*rt_);
    wake_->start();
    h_ = &device("Держатель");
    peer_ = std::make_unique<testing::ChatPeer>(*rt_, std::string(kBoxAlpn));
    answer_ = Json{{"error", "неверный запрос"}};
    peer_->set([this](const Json&) -> std::optional<Json> {
      std::lock_guard lock(mu_);
      seen_at_.push_back(clock_->mono_now());
      return answer_;
    });
  }
  void TearDown() override {
    peer_->close(*rt_);
    wake_.reset();
    BoxHarness::TearDown();
  }

  Json entry(std::string id, uint64_t pos, Json extra = Json::object()) {
    const uint64_t now = static_cast<uint64_t>(clock_->unix_ms());
    Json to = Json::array({Json{{"id", nobody()}, {"app", "mirel"}, {"wake", {{"id", "w1"}, {"key", "k1"}}}},
                           Json{{"id", peer_->id()}, {"app", "veko"}, {"ticket", p2p::Ticket::format(peer_->addr())}}});
    Json e{{"id", id},  {"tag", "t1"}, {"from", "alik"}, {"to", to},        {"body", "ab"},
           {"ts", now}, {"pos", pos},  {"at", now},      {"holders", Json::array()}, {"owner", nobody()}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
  }
  void hold(std::vector<Json> entries) {
    ASSERT_OK(box_change(*h_->node, [&](Json& list) -> Status {
      for (Json& e : entries) list.push_back(e);
      return {};
    }));
  }
  size_t offers() {
    std::lock_guard lock(mu_);
    return seen_at_.size();
  }
  std::vector<int64_t> offer_seconds(MonoTime start) {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (MonoTime t : seen_at_) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start).count());
    return out;
  }
  void answer_with(Json a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  std::unique_ptr<testing::WakeServiceStandIn> wake_;
  std::unique_ptr<testing::ChatPeer> peer_;
  testing::TestDevice* h_ = nullptr;
  std::mutex mu_;
  std::vector<MonoTime> seen_at_;
  Json answer_;
};

TEST_F(BoxForwardTest, OffersTheComputerFirstEveryFiveSecondsThenEveryMinuteAndWakesThePhone) {
  // The clock moves only while the task sleeps, straight to its next pass.
  struct Pauses {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<MonoTime> due;
  };
  auto p = std::make_shared<Pauses>();
  boxes_of(*h_->node).test_on_pause = [p](std::string_view, MonoTime next) {
    std::lock_guard lock(p->mu);
    p->due.push_back(next);
    p->cv.notify_all();
  };
  hold({entry("m1", 1)});
  const MonoTime start = clock_->mono_now();
  box_forward_start(*h_->node, "m1");
  box_forward_start(*h_->node, "m1");  // one task per copy
  std::vector<int64_t> pushes;  // second of the pass that woke the phone
  size_t pushed = 0;
  while (clock_->mono_now() - start < 420s) {
    MonoTime next;
    {
      std::unique_lock lock(p->mu);
      ASSERT_TRUE(p->cv.wait_for(lock, testing::scaled(10s), [&] { return !p->due.empty(); }))
          << "the task did not pause";
      next = p->due.front();
      p->due.pop_front();
    }
    const size_t wakes = wake_->requests_of("wake").size();
    if (wakes > pushed) {
      pushed = wakes;
      pushes.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_->mono_now() - start).count());
    }
    clock_->advance(next - clock_->mono_now());
  }
  const auto at = offer_seconds(start);
  ASSERT_GE(at.size(), 60u);
  EXPECT_EQ(at[0], 0);
  for (size_t i = 1; i < at.size(); ++i) {
    // Fast while the task is young and for 180 s after each wake-up (at 90 s and 390 s).
    const bool fast = at[i - 1] < 270 || at[i - 1] >= 390;
    EXPECT_EQ(at[i] - at[i - 1], fast ? 5 : 60) << "offer " << i << " at " << at[i];
  }
  EXPECT_EQ(pushes, (std::vector<int64_t>{90, 390}));
  EXPECT_EQ(wake_->requests_of("wake")[0], (Json{{"id", "w1"}, {"key", "k1"}, {"t", "wake"}}));
  EXPECT_EQ(held(*h_).size(), 1u) << "an answer that is no refusal keeps the copy";
}

// The refusals that end a copy, by their code, and the texts of devices without codes.
TEST_F(BoxForwardTest, EachFinalRefusalRemovesTheCopyAndAHandOverRecordsTheDelivery) {
  const Json refusals[] = {
      Json{{"error", "вы не в контактах"}},
      Json{{"error", "не расшифровать: ключ контакта не подошёл"}},
      Json{{"error", "сообщение повреждено"}},
      Json{{"error", "отправителя здесь не знают"}, {"code", "not_contact"}},
      Json{{"error", "копия не открылась"}, {"code", "unreadable"}},
  };
  for (const Json& refusal : refusals) {
    const std::string text = refusal["error"];
    answer_with(refusal);
    hold({entry("m1", 0)});
    box_forward_start(*h_->node, "m1");
    EXPECT_TRUE(until([&] { return held(*h_).empty(); })) << text;
    EXPECT_EQ(log_with(*h_, "получатель отказал (" + text + "), копия убрана").size(), 1u);
  }
  // Taken: a copy with a file stays for the fetch, marked delivered; one without goes.
  answer_with(Json{{"ok", true}});
  hold({entry("m2", 0, Json{{"file", {{"size", 10}, {"ready", true}}}}), entry("m3", 0)});
  box_forward_start(*h_->node, "m2");
  box_forward_start(*h_->node, "m3");
  ASSERT_TRUE(until([&] {
    const Json list = held(*h_);
    return list.size() == 1 && list[0].contains("delivered");
  }));
  EXPECT_EQ(held(*h_)[0]["id"], "m2");
  EXPECT_EQ(log_with(*h_, "доставлено устройству").size(), 2u);
  const auto before = offers();
  box_forward_start(*h_->node, "m2");
  clock_->advance(10s);
  EXPECT_EQ(offers(), before) << "a delivered copy is not offered again";
}

// A refusal reaches the forwarding as its code: the answer's own, else the one its old text
// stands for; a code the answer names wins over its words.
TEST_F(BoxForwardTest, ARefusalCarriesItsCodeWhateverItsWords) {
  struct Row {
    Json answer;
    std::string code;
  };
  const Row rows[] = {
      {Json{{"error", "вы не в контактах"}}, "not_contact"},
      {Json{{"error", "отказ: не расшифровать: ключ контакта не подошёл"}}, "unreadable"},
      {Json{{"error", "сообщение повреждено"}}, "unreadable"},
      {Json{{"error", "другие слова"}, {"code", "not_contact"}}, "not_contact"},
      {Json{{"error", "вы не в контактах"}, {"code", "later"}}, "later"},
      {Json{{"error", "неверный запрос"}}, ""},
  };
  for (const Row& row : rows) {
    answer_with(row.answer);
    auto answer = drive(box_holder_connection(h_->node, peer_->addr(), Json{{"t", "box_msg"}}));
    ASSERT_FALSE(answer) << row.answer;
    EXPECT_EQ(answer.error().kind(), ErrorKind::kRefused) << row.answer;
    EXPECT_EQ(answer.error().message(), row.answer["error"]) << row.answer;
    EXPECT_EQ(answer.error().code(), row.code) << row.answer;
  }
}

// A recipient's own refusals of a forwarded copy carry the codes the holder acts on.
TEST_F(BoxForwardTest, TheRecipientNamesWhyItWillNeverTakeTheCopy) {
  auto& r = device("Получатель");
  const std::string key = "ключ-алика";
  save_contacts(r, {contact("alik", "Алик", key, Json::array({device_entry(*h_)}))});
  const auto sealed = [](std::string_view k, Json message) {
    return box_seal(ByteView(reinterpret_cast<const uint8_t*>(k.data()), k.size()), message);
  };
  const auto sealed_text = [](std::string_view k, std::string_view plain) {
    return hex_encode(xchacha_seal(box_key(ByteView(reinterpret_cast<const uint8_t*>(k.data()), k.size())), as_bytes(plain)));
  };
  struct Row {
    const char* what;
    std::string from, body, code;
  };
  const Row rows[] = {
      {"a stranger", "boris", sealed(key, Json{{"id", "m1"}}), "not_contact"},
      {"not hex", "alik", "zz", "unreadable"},
      {"another key", "alik", sealed("чужой", Json{{"id", "m1"}}), "unreadable"},
      {"another message", "alik", sealed(key, Json{{"id", "m2"}}), "unreadable"},
      // Opened under the right key, the text is no JSON: no refusal, the copy stays offered.
      {"opens to no JSON", "alik", sealed_text(key, "{не json"), ""},
  };
  for (const Row& row : rows) {
    auto answer = ask(*h_, r, Json{{"t", "box_msg"}, {"from", row.from}, {"id", "m1"}, {"body", row.body}});
    ASSERT_FALSE(answer) << row.what;
    EXPECT_EQ(answer.error().code(), row.code) << row.what << ": " << answer.error().message();
  }
}

TEST_F(BoxForwardTest, ExpiryDropsAtTheBoundariesSweepsStrayFilesAndRestsUnderStealth) {
  const uint64_t now = static_cast<uint64_t>(clock_->unix_ms());
  const Json unready = Json{{"size", 10}};
  hold({
      entry("old", 0, Json{{"ts", now - 2'592'000'000}}),
      entry("young", 0, Json{{"ts", now - 2'591'999'999}}),
      entry("nots", 0, Json{{"ts", "x"}}),
      entry("wait", 0, Json{{"file", unready}, {"at", now - 86'400'000}}),
      entry("late", 0, Json{{"file", unready}, {"at", now - 86'400'001}}),
      entry("given", 0, Json{{"file", {{"size", 10}, {"ready", true}}}, {"delivered", now - 1'209'600'000}}),
      entry("gone", 0, Json{{"file", {{"size", 10}, {"ready", true}}}, {"delivered", now - 1'209'600'001}}),
  });
  std::filesystem::create_directories(box_files_dir(*h_->node));
  testing::write_file(box_file_path(*h_->node, "young"), "y");
  testing::write_file(box_file_path(*h_->node, "stray"), "s");

  {
    std::lock_guard lock(h_->node->sec_mu);
    h_->node->sec.stealth = Stealth{.since = 2};
  }
  box_expire(*h_->node);
  EXPECT_EQ(held(*h_).size(), 7u);
  EXPECT_TRUE(std::filesystem::exists(box_file_path(*h_->node, "stray")));
  {
    std::lock_guard lock(h_->node->sec_mu);
    h_->node->sec.stealth.reset();
  }
  box_expire(*h_->node);
  std::vector<std::string> left;
  for (const Json& e : held(*h_)) left.push_back(e["id"]);
  EXPECT_EQ(left, (std::vector<std::string>{"young", "wait", "given"}));
  EXPECT_EQ(log_with(*h_, "пересылка: срок вышел — убрано копий: 4").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(box_file_path(*h_->node, "young")));
  EXPECT_FALSE(std::filesystem::exists(box_file_path(*h_->node, "stray")));
  // A pass that drops nothing writes neither the list nor the log.
  const auto stamp = std::filesystem::last_write_time(h_->data() / "box.json");
  box_expire(*h_->node);
  EXPECT_EQ(std::filesystem::last_write_time(h_->data() / "box.json"), stamp);
  EXPECT_EQ(log_with(*h_, "пересылка: срок вышел").size(), 1u);
  // Every held, undelivered copy is offered again by the pass.
  hold({entry("fresh", 0)});
  box_expire(*h_->node);
  EXPECT_TRUE(until([&] { return offers() >= 1; }));
}

// A pass whose write of the held list fails goes on as if it had been written: its line
// is written, the list on disk stays, and every held copy still gets its forwarding attempt.
TEST_F(BoxForwardTest, APassWhoseWriteFailsStillForwardsEveryHeldCopy) {
  const uint64_t now = static_cast<uint64_t>(clock_->unix_ms());
  hold({entry("old", 0, Json{{"ts", now - 2'592'000'000}}), entry("a", 0), entry("b", 0)});
  std::mutex ids_mu;
  std::set<std::string> offered;
  peer_->set([&](const Json& request) -> std::optional<Json> {
    std::lock_guard lock(ids_mu);
    offered.insert(request.value("id", ""));
    return Json{{"error", "неверный запрос"}};
  });
  // Kept failing while the clock moves on: the delivery loop's own passes fail alike.
  test_state_file_fault([](const std::filesystem::path& p) { return p.filename() == "box.json"; });
  box_expire(*h_->node);
  EXPECT_TRUE(until([&] {
    std::lock_guard lock(ids_mu);
    return offered.contains("a") && offered.contains("b");
  }));
  EXPECT_EQ(held(*h_).size(), 3u);
  test_state_file_fault({});
  // Once per pass that ran meanwhile (the delivery loop's too): the copy stays on disk.
  EXPECT_GE(log_with(*h_, "пересылка: срок вышел — убрано копий: 1").size(), 1u);
  // The forwarding goes on after the test's own records are gone.
  peer_->set([](const Json&) -> std::optional<Json> { return Json{{"error", "неверный запрос"}}; });
}

}  // namespace
}  // namespace korvel
