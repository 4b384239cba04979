// Incoming contact messages on a real node: the kinds' rules, toasts, quotes, and the
// family profile and avatar steps that write into the sender's contact record.
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/chat/chat.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/home/home.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

const std::string kDevice(64, 'd');

Json with(Json m, const Json& patch) {
  m.update(patch);
  return m;
}
const std::string kFamDevice(64, 'e');

class ChatIncomingTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    b_ = &device("b");
    ASSERT_OK(contacts_save(node(), {
                                         Json{{"id", "alik"}, {"nick", "Ал\nик\x1b"}, {"state", "active"},
                                              {"endpoint", kDevice}, {"ts", 1}},
                                         Json{{"id", "famvera"}, {"nick", "Вера"}, {"state", "active"}, {"family", ""},
                                              {"endpoint", kFamDevice}, {"ts", 1}},
                                     }));
  }
  LinkNode& node() { return *b_->node; }
  Json contact(std::string_view id) {
    auto list = contacts_load(node());
    if (!list) return nullptr;
    for (const auto& c : *list) {
      if (c.value("id", "") == id) return c;
    }
    return nullptr;
  }
  Result<Json> receive(std::string_view from, Json msg) {
    return contact_store_message(node(), contact(from), from == "alik" ? kDevice : kFamDevice, msg);
  }
  Json chat(std::string_view id) {
    auto doc = kv_get(node(), chat_store_key(id));
    return doc && doc->is_object() ? (*doc)["messages"] : Json::array();
  }
  void set_own_status(std::string status) {
    ASSERT_OK(kv_put(node(), "communicator", Json{{"id", "boris"}, {"nick", "Борис"}, {"status", status}}));
  }
  testing::TestDevice* b_ = nullptr;
};

TEST_F(ChatIncomingTest, KindsToastsAndRefusals) {
  struct Case {
    std::string from;
    Json msg;
    std::string toast;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"alik", {{"id", "t1"}, {"kind", "text"}, {"text", "Привет"}}, "Новое сообщение от «Ал ик»", ""},
      {"alik", {{"id", "n1"}, {"kind", "note"}, {"title", "Т"}, {"body", "Б"}}, "Новое сообщение от «Ал ик»", ""},
      {"alik",
       {{"id", "g1"}, {"kind", "gateway_offer"}, {"ticket", "endpointabc?gw=code"}, {"pass", {{"id", "p"}}}},
       "«Ал ик» предоставил вам шлюз — Коммуникатор",
       ""},
      {"alik", {{"id", "c1"}, {"kind", "famcloud_offer"}, {"ticket", "endpointabc?fc=code"}, {"cloud", {{"q", 1}}}}, "",
       "Облако принимается только от члена Семьи"},
      {"famvera", {{"id", "c2"}, {"kind", "famcloud_offer"}, {"ticket", "endpointabc?fc=code"}, {"cloud", {{"q", 1}}}},
       "«Вера» предоставил вам Облако — Коммуникатор", ""},
      {"alik", {{"id", "x1"}, {"kind", "nonsense"}}, "", ""},
      {"alik", {{"kind", "text"}, {"text", "без id"}}, "", ""},
  };
  for (const auto& c : cases) {
    b_->events->clear();
    auto answer = receive(c.from, c.msg);
    if (c.toast.empty()) {
      ASSERT_FALSE(answer) << c.msg.dump();
      if (!c.error.empty()) {
        EXPECT_EQ(answer.error().message(), c.error);
      }
      EXPECT_TRUE(b_->events->of("toast").empty());
      continue;
    }
    ASSERT_OK(answer);
    EXPECT_EQ(*answer, (Json{{"ok", true}}));
    auto toasts = b_->events->of("toast");
    ASSERT_EQ(toasts.size(), 1u) << c.msg.dump();
    EXPECT_EQ(toasts[0]["text"], c.toast);
    EXPECT_EQ(b_->events->of("comm_msg").size(), 1u);
  }
  EXPECT_EQ(chat("alik").size(), 3u);
  EXPECT_EQ(chat("famvera").size(), 1u);
}

TEST_F(ChatIncomingTest, QuotesTurnToThisUsersSideAndOwnIdsAreNoDuplicates) {
  const Json own{{"id", "same"}, {"kind", "text"}, {"text", "моё"}, {"out", true}};
  ASSERT_OK(chat_update(*chat_of(node()), "alik", [&](Json& m, uint64_t&, Json&) -> Status {
    m.push_back(own);
    return {};
  }));
  struct Case {
    Json reply_out;  // null: no "out" in the quote
    bool stored;
  };
  const Case cases[] = {{false, true}, {true, false}, {nullptr, true}};
  int n = 0;
  for (const auto& c : cases) {
    Json reply{{"id", "same"}, {"kind", "text"}, {"text", "моё"}};
    if (!c.reply_out.is_null()) reply["out"] = c.reply_out;
    ASSERT_OK(receive("alik", {{"id", "r" + std::to_string(n++)}, {"kind", "text"}, {"text", "ответ"}, {"reply", reply}}));
    EXPECT_EQ(chat("alik").back()["reply"]["out"], c.stored);
  }
  ASSERT_OK(receive("alik", {{"id", "same"}, {"kind", "text"}, {"text", "его"}}));
  EXPECT_EQ(chat("alik").size(), 5u);  // an incoming message with an own message's id is new
}

// Stamps issued in a quick run of messages may run ahead of the wall clock; a restart
// forgets them, and a text that comes next must still stand after every text that came
// before it, as the sender sent them.
TEST_F(ChatIncomingTest, AMessageAfterARestartStandsAfterThoseStampedAheadOfTheClock) {
  const WallTime now = clock_->wall_now();
  clock_->set_wall(now + std::chrono::seconds(30));
  for (const char* id : {"t1", "t2"}) ASSERT_OK(receive("alik", {{"id", id}, {"kind", "text"}, {"text", id}}));
  kill(*b_);
  clock_->set_wall(now);
  start(*b_);
  ASSERT_OK(receive("alik", {{"id", "t3"}, {"kind", "text"}, {"text", "t3"}}));
  ASSERT_OK(chat_post(*chat_of(node()), "alik", Json{{"id", "o4"}, {"kind", "text"}, {"text", "o4"}}));
  std::vector<std::string> order;
  for (const Json& m : chat("alik")) order.push_back(m.value("id", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"t1", "t2", "t3", "o4"}));
  // The sent time is the time the copy stands at, past those stamped ahead.
  const Json own = chat("alik").back();
  EXPECT_EQ(own["at"], own["ts"]);
  EXPECT_GT(own["at"].get<uint64_t>(), chat("alik")[2]["at"].get<uint64_t>());
  auto outbox = kv_get(node(), kChatOutboxDoc);
  ASSERT_OK(outbox);
  ASSERT_EQ((*outbox)["items"].size(), 1u);
  EXPECT_EQ((*outbox)["items"][0]["msg"]["ts"], own["at"]);
}

TEST_F(ChatIncomingTest, FamilyProfileIsTakenOnlyWhenVerifiedAndNotFromFamily) {
  const Json show{{"id", "f1"}, {"kind", "family_show"}, {"ts", 100}, {"name", "Алик"}, {"surname", "Иванов"},
                  {"age", 30}, {"residence", {{"country", "ru"}, {"address", "Тверь"}}}};
  // Anonymous: stored void, the record untouched.
  set_own_status("anonymous");
  ASSERT_OK(receive("alik", show));
  EXPECT_EQ(chat("alik").back()["kind"], "family_show");
  EXPECT_FALSE(chat("alik").back().contains("name"));
  EXPECT_TRUE(chat("alik").back()["void"].get<bool>());
  EXPECT_FALSE(contact("alik").contains("shown"));

  // From a family member: void as well.
  set_own_status("verified");
  ASSERT_OK(receive("famvera", with(show, {{"id", "f2"}})));
  EXPECT_TRUE(chat("famvera").back()["void"].get<bool>());
  EXPECT_FALSE(contact("famvera").contains("shown"));

  // Verified: taken, then an older one arriving late changes nothing.
  ASSERT_OK(receive("alik", with(show, {{"id", "f3"}})));
  Json shown = contact("alik")["shown"];
  EXPECT_EQ(shown["name"], "Алик");
  EXPECT_EQ(shown["residence"], (Json{{"address", "Тверь"}, {"country", "RU"}}));
  EXPECT_EQ(contact("alik")["status"], "verified");
  EXPECT_EQ(contact("alik")["shown_ts"], 100);
  ASSERT_OK(receive("alik", with(show, {{"id", "f4"}, {"ts", 50}, {"name", "Старый"}})));
  EXPECT_EQ(contact("alik")["shown"]["name"], "Алик");

  // A withdrawal applies whoever sends it, and wipes the shown entries of the chat.
  set_own_status("anonymous");
  ASSERT_OK(receive("alik", {{"id", "f5"}, {"kind", "family_show"}, {"ts", 200}, {"off", true}}));
  EXPECT_FALSE(contact("alik").contains("shown"));
  EXPECT_EQ(contact("alik")["shown_ts"], 200);
  for (const auto& m : chat("alik")) {
    if (m["id"] == "f3" || m["id"] == "f4") {
      EXPECT_TRUE(m["gone"].get<bool>());
      EXPECT_FALSE(m.contains("name"));
    }
  }
}

TEST_F(ChatIncomingTest, AvatarsWriteTheRecordAndAreStoredWithoutThePicture) {
  ASSERT_OK(receive("alik", {{"id", "a1"}, {"kind", "avatar"}, {"ts", 10}, {"status", "verified"}}));
  EXPECT_TRUE(contact("alik")["photo"].is_null());
  EXPECT_EQ(contact("alik")["status"], "verified");
  EXPECT_EQ(contact("alik")["card_ts"], 10);
  EXPECT_EQ(chat("alik").back()["set"], false);
  EXPECT_FALSE(chat("alik").back().contains("status"));

  ASSERT_OK(receive("alik", {{"id", "a2"}, {"kind", "avatar"}, {"ts", 20}, {"status", 5}, {"set", true}}));
  EXPECT_EQ(contact("alik")["status"], "verified");
  EXPECT_EQ(chat("alik").back()["set"], true);
  ASSERT_OK(receive("alik", {{"id", "a3"}, {"kind", "avatar"}, {"ts", 15}, {"status", "anonymous"}}));
  EXPECT_EQ(contact("alik")["card_ts"], 20);

  // From a family member: the record stays, the message is stored.
  ASSERT_OK(receive("famvera", {{"id", "a4"}, {"kind", "avatar"}, {"ts", 30}, {"status", "verified"}}));
  EXPECT_FALSE(contact("famvera").contains("card_ts"));
  EXPECT_EQ(chat("famvera").back()["set"], false);
}

// A status told again (the contact became a relative of someone) changes the record and
// nothing else: no line in the conversation, no last message, nothing unread, no notice.
// A new miniature is a line as before, and "refresh" counts only as the JSON value true.
TEST_F(ChatIncomingTest, AStatusToldAgainChangesTheRecordAndLeavesNoLine) {
  struct Case {
    Json msg;
    bool stored;
    uint64_t unread;  // the conversation's count after it
    size_t toasts;
    Json last;        // the chat list's last line after it
  };
  const Json none;
  const Case cases[] = {
      {{{"id", "r1"}, {"kind", "avatar"}, {"ts", 10}, {"status", "verified"}, {"refresh", true}}, false, 0, 0, none},
      {{{"id", "r2"}, {"kind", "avatar"}, {"ts", 20}, {"status", "anonymous"}, {"refresh", "yes"}}, true, 1, 1,
       "Новая миниатюра профиля"},
      {{{"id", "r3"}, {"kind", "text"}, {"text", "Привет"}}, true, 2, 1, "Привет"},
      {{{"id", "r4"}, {"kind", "avatar"}, {"ts", 40}, {"status", "verified"}, {"refresh", true}}, false, 2, 0, "Привет"},
  };
  for (const auto& c : cases) {
    b_->events->clear();
    ASSERT_OK(receive("alik", c.msg));
    if (c.msg.contains("status")) {
      EXPECT_EQ(contact("alik")["status"], c.msg["status"]) << c.msg.dump();
    }
    const Json messages = chat("alik");
    EXPECT_EQ(std::any_of(messages.begin(), messages.end(), [&](const Json& m) { return m["id"] == c.msg["id"]; }),
              c.stored)
        << c.msg.dump();
    const ChatListEntry entry = chat_summary(*chat_of(node()), "alik");
    EXPECT_EQ(entry.unread, c.unread) << c.msg.dump();
    EXPECT_EQ(entry.last.is_object() ? entry.last["text"] : Json(), c.last) << c.msg.dump();
    EXPECT_EQ(b_->events->of("toast").size(), c.toasts) << c.msg.dump();
    EXPECT_EQ(b_->events->of("comm_msg").size(), c.toasts) << c.msg.dump();
  }
}

TEST_F(ChatIncomingTest, OffersGoToFamilyMembersAndReportTheirOutcome) {
  ChatState& state = *chat_of(node());
  const Json terms{{"quota", 1}};
  EXPECT_OK(chat_send_famcloud_offer(state, node(), "famvera", "endpointabc?fc=code", terms));
  EXPECT_EQ(chat("famvera").back()["kind"], "famcloud_offer");
  EXPECT_EQ(chat("famvera").back()["state"], "pending");
  auto not_family = chat_send_famcloud_offer(state, node(), "alik", "endpointabc?fc=code", terms);
  ASSERT_FALSE(not_family);
  EXPECT_EQ(not_family.error().message(), "Облако выдаётся только члену Семьи");
  auto unknown = chat_send_famcloud_offer(state, node(), "nobody", "endpointabc?fc=code", terms);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "такого контакта нет");

  // A pass on a home node that is no own device: the task says so and posts nothing.
  b_->events->clear();
  drive(gw_offer_task(b_->node, "p1", "alik", std::string(64, 'f')));
  auto errors = b_->events->of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]["text"].get<std::string>().starts_with("Пропуск не отправлен: ")) << errors[0].dump();
  EXPECT_TRUE(b_->events->of("toast").empty());
  EXPECT_TRUE(chat("alik").empty());
}

// The pass comes from a home node that answers: the laptop asks its paired home for the
// pass's parts and posts them to the contact; an id the home does not know posts nothing.
TEST_F(ChatIncomingTest, AHomeNodesPassReachesTheChat) {
  testing::TestDevice& home = device("Дом");
  testing::pair_in_memory(home, *b_, true);
  const std::string laptop = own_id(node());
  const Json form{{"name", "Соседи"}, {"devices", {{"max", 2}, {"kinds", {"computer"}}, {"confirm", false}}}};
  auto saved = drive(home_act(home.node, laptop, Json{{"type", "gw_pass_save"}, {"pass", form}}));
  ASSERT_OK(saved);
  ASSERT_TRUE(saved->has_value());
  const std::string pass_id = (**saved).value("id", "");
  ASSERT_FALSE(pass_id.empty());

  b_->events->clear();
  drive(gw_offer_task(b_->node, pass_id, "alik", own_id(*home.node)));
  ASSERT_EQ(b_->events->of("toast").size(), 1u) << Json(b_->events->texts()).dump();
  EXPECT_EQ(b_->events->of("toast")[0]["text"], "Пропуск отправлен в Коммуникатор");
  const Json offer = chat("alik").back();
  EXPECT_EQ(offer["kind"], "gateway_offer");
  EXPECT_EQ(offer["state"], "pending");
  const std::string ticket = offer.value("ticket", "");
  EXPECT_TRUE(ticket.starts_with("endpoint")) << ticket;
  EXPECT_NE(ticket.find("?gw="), std::string::npos) << ticket;
  EXPECT_EQ(offer["pass"]["host_name"], "Дом");
  EXPECT_FALSE(offer["pass"].contains("key"));

  b_->events->clear();
  const size_t held = chat("alik").size();
  drive(gw_offer_task(b_->node, "ffffffffffffffff", "alik", own_id(*home.node)));
  auto errors = b_->events->of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]["text"].get<std::string>().starts_with("Пропуск не отправлен: ")) << errors[0].dump();
  EXPECT_EQ(chat("alik").size(), held);
}

// A "del" that comes before its message (the message's copy still with a box holder)
// records the id as removed: the copy that comes later is not stored, while other new
// messages are. A "del" naming one of this user's own messages records nothing, and one
// for a message that is there removes it, its id recorded as chat sync records removals.
TEST_F(ChatIncomingTest, AMessageRemovedBeforeItCameIsNotStoredWhenItComes) {
  ChatState& c = *chat_of(node());
  ASSERT_OK(chat_update(c, "alik", [](Json& messages, uint64_t&, Json&) -> Status {
    messages.push_back(Json{{"id", "mine"}, {"kind", "text"}, {"text", "моё"}, {"out", true}, {"at", 1}});
    return {};
  }));
  ASSERT_OK(receive("alik", Json{{"id", "there"}, {"kind", "text"}, {"text", "было"}}));
  for (const char* id : {"late", "mine", "there"}) {
    ASSERT_OK(chat_apply_peer_request(c, kDevice, Json{{"t", "del"}, {"id", id}}));
  }
  auto doc = kv_get(node(), chat_store_key("alik"));
  ASSERT_OK(doc);
  const Json gone = doc->value("gone", Json::object());
  EXPECT_TRUE(gone.contains("late")) << gone.dump();
  EXPECT_TRUE(gone.contains("there")) << gone.dump();
  EXPECT_FALSE(gone.contains("mine")) << gone.dump();

  for (const char* id : {"late", "there", "fresh"}) {
    ASSERT_OK(receive("alik", Json{{"id", id}, {"kind", "text"}, {"text", std::string("текст ") + id}}));
  }
  std::vector<std::string> ids;
  for (const Json& m : chat("alik")) ids.push_back(m.value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"mine", "fresh"}));
}

// The contact can name any number of ids that never came: the records they leave keep the
// limits of every removal record, the expired going first, then the oldest.
TEST_F(ChatIncomingTest, RemovalsOfMessagesThatNeverCameStayWithinTheRecordsLimits) {
  ChatState& c = *chat_of(node());
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ASSERT_OK(chat_update(c, "alik", [now](Json&, uint64_t&, Json& doc) -> Status {
    Json gone = Json::object();
    for (size_t i = 0; i < kGoneMax; ++i) gone[fmt::format("g{:04}", i)] = Json{{"mts", now - 1000}, {"lts", now - 1000}};
    gone["old"] = Json{{"mts", now - kGoneKeepMs - 1000}, {"lts", now}};
    doc["gone"] = std::move(gone);
    return {};
  }));
  ASSERT_OK(chat_apply_peer_request(c, kDevice, Json{{"t", "del"}, {"id", "late"}}));
  auto doc = kv_get(node(), chat_store_key("alik"));
  ASSERT_OK(doc);
  const Json gone = doc->value("gone", Json::object());
  EXPECT_EQ(gone.size(), kGoneMax);
  EXPECT_TRUE(gone.contains("late"));
  EXPECT_FALSE(gone.contains("old"));
  EXPECT_FALSE(gone.contains(fmt::format("g{:04}", kGoneMax - 1)));  // the greatest id of the oldest time
}

}  // namespace
}  // namespace korvel
