// A holder's side of "korvel/box/1" between real nodes: what a deposit must be to be
// taken, who may upload, fetch, drop, re-list or close a copy, and that nothing held is
// lost on the way.
#include <string>
#include <thread>

#include "core/link/node_time.h"
#include "tests/features/boxes/box_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

class BoxHolderTest : public testing::BoxHarness {
 protected:
  void SetUp() override {
    BoxHarness::SetUp();
    h_ = &device("Держатель");
    a_ = &device("Алик");
    s_ = &device("Чужой");
    r_ = &device("Получатель");
    save_contacts(*h_, {contact("alik", "Алик", "ka", Json::array({device_entry(*a_)}))});
    boxes_of(*h_->node).free_space = [](const std::filesystem::path&) { return uint64_t{1'000'000}; };
    // Stamped now: the held copies must not expire when the postman's first pass comes
    // while a slow run's waits move the manual clock on.
    ts_ = link_now_ms(*h_->node);
  }

  Json put(std::string id = "m1", std::string tag = "t1") const {
    return Json{{"t", "box_put"},
                {"id", std::move(id)},
                {"tag", std::move(tag)},
                {"from", "alik"},
                {"ts", ts_},
                {"to", Json::array({Json{{"id", to_}, {"app", "veko"}}})},
                {"body", body_},
                {"holders", Json::array({Json{{"id", id_of(*h_)}}})},
                {"owner", ticket(*a_)}};
  }

  testing::TestDevice* h_ = nullptr;
  testing::TestDevice* a_ = nullptr;
  testing::TestDevice* s_ = nullptr;
  testing::TestDevice* r_ = nullptr;
  // Where held copies go: by default a device nobody answers for, so that forwarding
  // leaves them alone.
  std::string to_ = nobody();
  std::string body_ = "ab12";
  uint64_t ts_ = 0;
};

// Each row breaks one more rule than the rows after it would check: the first broken
// rule decides, and no refusal leaves a trace in the held list.
TEST_F(BoxHolderTest, DepositsAreRefusedInTheOrderOfTheRules) {
  struct Row {
    const char* what;
    std::function<void(Json&)> change;
    bool stranger;
    std::string error;  // empty: an answer, compared below
    Json answer;
  };
  const std::string big(524'290, 'a');
  const Row rows[] = {
      {"stranger, malformed", [](Json& r) { r["id"] = "a.b"; }, true, "вы не в контактах", nullptr},
      {"id with a dot", [](Json& r) { r["id"] = "a.b"; r["body"] = "zz"; }, false, "неверный запрос", nullptr},
      {"id of 65", [](Json& r) { r["id"] = std::string(65, 'x'); }, false, "неверный запрос", nullptr},
      {"tag missing", [](Json& r) { r.erase("tag"); }, false, "неверный запрос", nullptr},
      {"from of 129 bytes", [](Json& r) { r["from"] = std::string(129, 'f'); }, false, "неверный запрос", nullptr},
      {"body with g", [](Json& r) { r["body"] = "abg1"; r["to"] = Json::array(); }, false, "неверное сообщение", nullptr},
      {"body too long", [&](Json& r) { r["body"] = big.substr(0, 524'289); }, false, "неверное сообщение", nullptr},
      {"no usable device", [](Json& r) { r["to"] = Json::array({Json{{"id", "xyz"}}}); r["file"] = {{"size", 0}}; },
       false, "нет устройств получателя", nullptr},
      {"file of 0", [](Json& r) { r["file"] = {{"size", 0}}; }, false, "неверный размер файла", nullptr},
      {"over the quota", [](Json& r) { r["file"] = {{"size", 100'000}}; }, false, "", Json{{"full", true}}},
  };
  for (const Row& row : rows) {
    Json request = put();
    row.change(request);
    auto answer = ask(row.stranger ? *s_ : *a_, *h_, request);
    if (row.error.empty()) {
      ASSERT_OK(answer) << row.what;
      EXPECT_EQ(*answer, row.answer) << row.what;
    } else {
      EXPECT_EQ(error_of(answer), row.error) << row.what;
    }
    EXPECT_TRUE(held(*h_).empty()) << row.what;
  }
  // 10 % of 1,000,000: a copy of exactly 100,000 bytes fits (2 of body, 99,998 of file).
  Json fits = put();
  fits["file"] = {{"size", 99'998}};
  auto taken = ask(*a_, *h_, fits);
  ASSERT_OK(taken);
  EXPECT_EQ(*taken, (Json{{"have", 0}, {"ok", true}}));
  const Json list = held(*h_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["owner"], id_of(*a_));
  EXPECT_EQ(list[0]["owner_ticket"], ticket(*a_));
  EXPECT_EQ(list[0]["ts"], ts_);
  EXPECT_EQ(list[0]["to"], (Json::array({Json{{"app", "veko"}, {"id", to_}}})));

  auto other = ask(*a_, *h_, put("m1", "t2"));
  EXPECT_EQ(error_of(other), "такое сообщение уже лежит");
  EXPECT_EQ(held(*h_), list);
}

// An own device deposits as one only while the device tree holds a live record of it and
// it is paired: paired alone, or with its record removed, it is a stranger to a holder whose
// contacts do not own it.
TEST_F(BoxHolderTest, AnOwnDepositorIsPairedAndLiveInTheDeviceTree) {
  auto& own = device("Держатель-2");
  pair_in_memory(*h_, own, true);
  EXPECT_EQ(error_of(ask(own, *h_, put("m1"))), "вы не в контактах");
  EXPECT_TRUE(held(*h_).empty());

  ASSERT_TRUE(learn_own_record(*h_, own));
  ASSERT_OK(ask(own, *h_, put("m2")));
  ASSERT_EQ(held(*h_).size(), 1u);
  EXPECT_EQ(log_with(*h_, "своё устройство").size(), 1u);

  {
    std::lock_guard lock(h_->node->topo_mu);
    h_->node->topo[id_of(own)].removed = true;
  }
  EXPECT_EQ(error_of(ask(own, *h_, put("m3"))), "вы не в контактах");
  EXPECT_EQ(held(*h_).size(), 1u);
}

TEST_F(BoxHolderTest, HoldingOffOrHeadlessTakesNothingWhateverTheRequest) {
  ASSERT_OK(box_set_config(*h_->node, Json{{"on", false}}));
  Json broken = put();
  broken["id"] = "";
  auto answer = ask(*s_, *h_, broken);
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (Json{{"off", true}}));

  auto options = testing::TestDevice::loopback_options();
  auto env = std::make_shared<MemoryEnvironment>(clock_);
  env->set_headless(true);
  options.env = env;
  auto& server = device("Сервер", options);
  answer = ask(*a_, server, put());
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (Json{{"off", true}}));
  EXPECT_TRUE(held(server).empty());
}

TEST_F(BoxHolderTest, OnlyTheOwnerUploadsAndTheFileIsCutToItsSize) {
  Json request = put();
  request["file"] = {{"size", 1000}};
  ASSERT_OK(ask(*a_, *h_, request));
  const auto local = h_->dir.path() / "copy.enc";
  testing::write_file(local, std::string(1010, 'x'));
  const auto half = h_->dir.path() / "half.enc";
  testing::write_file(half, std::string(500, 'x'));

  auto stranger = upload(*s_, *h_, local, "m1", "t1", 0);
  ASSERT_OK(stranger);
  EXPECT_EQ(*stranger, (Json{{"error", "файл принимается только от того, кто положил сообщение"}}));
  auto wrong_tag = upload(*a_, *h_, local, "m1", "t9", 0);
  ASSERT_OK(wrong_tag);
  EXPECT_EQ(*wrong_tag, (Json{{"error", "такого сообщения здесь нет"}}));
  EXPECT_FALSE(std::filesystem::exists(box_file_path(*h_->node, "m1")));

  // A stream that ends half way keeps what came; the next one resumes from there.
  auto cut = upload(*a_, *h_, half, "m1", "t1", 0);
  ASSERT_OK(cut);
  EXPECT_EQ(*cut, (Json{{"have", 500}}));
  auto wrong_offset = upload(*a_, *h_, local, "m1", "t1", 0);
  ASSERT_OK(wrong_offset);
  EXPECT_EQ(*wrong_offset, (Json{{"have", 500}}));
  auto rest = upload(*a_, *h_, local, "m1", "t1", 500);
  ASSERT_OK(rest);
  EXPECT_EQ(*rest, (Json{{"have", 1000}, {"ok", true}}));
  EXPECT_EQ(box_file_length(box_file_path(*h_->node, "m1")), 1000u);
  EXPECT_TRUE(held(*h_)[0]["file"]["ready"].get<bool>());
  EXPECT_EQ(log_with(*h_, "пересылка: файл сообщения m1… принят (1000 байт)").size(), 1u);

  // Deposited again with the same id and tag: the held file counts and stays ready.
  auto again = ask(*a_, *h_, request);
  ASSERT_OK(again);
  EXPECT_EQ(*again, (Json{{"have", 1000}, {"ok", true}}));
  EXPECT_TRUE(held(*h_)[0]["file"]["ready"].get<bool>());

  // Declared smaller than what is held: the file is another one and starts over.
  request["file"] = {{"size", 200}};
  again = ask(*a_, *h_, request);
  ASSERT_OK(again);
  EXPECT_EQ(*again, (Json{{"have", 0}, {"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(box_file_path(*h_->node, "m1")));
}

TEST_F(BoxHolderTest, FetchDropRelistAndCloseAskWhoIsAsking) {
  // The recipient is real here and knows the sender: the held message opens there.
  to_ = id_of(*r_);
  save_contacts(*r_, {contact("alik", "Алик", "ka", Json::array({device_entry(*a_)}))});
  body_ = box_seal(ByteView(reinterpret_cast<const uint8_t*>("ka"), 2),
                   Json{{"id", "m1"}, {"kind", "file"}, {"ts", 1}, {"out", true}});
  Json request = put();
  request["file"] = {{"size", 300}};
  ASSERT_OK(ask(*a_, *h_, request));
  const auto local = h_->dir.path() / "copy.enc";
  testing::write_file(local, std::string(300, 'y'));
  ASSERT_OK(upload(*a_, *h_, local, "m1", "t1", 0));

  const auto partial = s_->dir.path() / "got.enc";
  Status stranger = drive(testing::fetch_once(s_->node, addr(*h_), "m1", partial, "alik", 256));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), kBoxNoSuchFile);
  EXPECT_OK(ask(*s_, *h_, Json{{"t", "box_got"}, {"id", "m1"}}));
  EXPECT_OK(ask(*s_, *h_, Json{{"t", "box_upd"}, {"id", "m1"}, {"tag", "t1"}, {"holders", Json::array()}}));
  EXPECT_OK(ask(*s_, *h_, Json{{"t", "box_done"}, {"id", "m1"}, {"tag", "t1"}}));
  ASSERT_EQ(held(*h_).size(), 1u);
  EXPECT_EQ(held(*h_)[0]["holders"].size(), 1u) << "a stranger's list is not taken";

  // The owner re-lists; the recipient fetches what it is meant for and drops it.
  const Json two = Json::array({Json{{"id", id_of(*h_)}}, Json{{"id", id_of(*s_)}, {"ticket", "nonsense"}}});
  EXPECT_OK(ask(*a_, *h_, Json{{"t", "box_upd"}, {"id", "m1"}, {"tag", "t1"}, {"holders", two}}));
  EXPECT_EQ(held(*h_)[0]["holders"], (Json::array({Json{{"id", id_of(*h_)}}, Json{{"id", id_of(*s_)}}})));
  const auto mine = r_->dir.path() / "got.enc";
  // A copy larger than the announced file can seal to is another file: nothing is kept.
  testing::write_file(mine, "yy");
  Status too_big = drive(testing::fetch_once(r_->node, addr(*h_), "m1", mine, "alik", 200));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), kBoxOtherFile);
  EXPECT_FALSE(std::filesystem::exists(mine));
  ASSERT_OK(drive(testing::fetch_once(r_->node, addr(*h_), "m1", mine, "alik", 256)));
  EXPECT_EQ(testing::read_file(mine), std::string(300, 'y'));
  EXPECT_OK(ask(*r_, *h_, Json{{"t", "box_got"}, {"id", "m1"}}));
  EXPECT_TRUE(held(*h_).empty());
  EXPECT_FALSE(std::filesystem::exists(box_file_path(*h_->node, "m1")));
}

TEST_F(BoxHolderTest, ANoticeClosesACopyOnlyFromItsOwnerOrHolders) {
  ASSERT_OK(ask(*a_, *h_, put("m1")));
  ASSERT_OK(ask(*a_, *h_, put("m2")));
  EXPECT_EQ(error_of(ask(*a_, *h_, Json{{"t", "box_done"}, {"id", "m1"}, {"tag", ""}})), "неверный запрос");
  EXPECT_OK(ask(*a_, *h_, Json{{"t", "box_done"}, {"id", "m1"}, {"tag", "t1"}}));
  ASSERT_EQ(held(*h_).size(), 1u);
  EXPECT_EQ(held(*h_)[0]["id"], "m2");
  EXPECT_EQ(log_with(*h_, "пересылка: сообщение m1… доставлено другим — копия убрана").size(), 1u);
}

TEST_F(BoxHolderTest, StealthModeSendsNothingAndTakesNothing) {
  auto stealth = [](testing::TestDevice& d, bool on) {
    std::lock_guard lock(d.node->sec_mu);
    if (on) {
      d.node->sec.stealth = Stealth{.since = 2};
    } else {
      d.node->sec.stealth.reset();
    }
  };
  stealth(*a_, true);
  EXPECT_EQ(error_of(ask(*a_, *h_, put())), kBoxStealth);
  stealth(*a_, false);
  stealth(*h_, true);
  // The holder closes the connection at once, code 1 "stealth".
  const std::string closed = error_of(ask(*a_, *h_, put()));
  EXPECT_NE(closed.find("stealth"), std::string::npos) << closed;
  EXPECT_TRUE(held(*h_).empty());
}

TEST_F(BoxHolderTest, UnknownKindsAreNamedInTheRefusal) {
  EXPECT_EQ(error_of(ask(*a_, *h_, Json{{"t", "box_zap"}})), "неизвестный запрос «box_zap»");
  EXPECT_EQ(error_of(ask(*a_, *h_, Json{{"id", 1}})), "неизвестный запрос «»");
}

}  // namespace
}  // namespace korvel
