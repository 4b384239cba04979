// Two people, each on a korvel-server of their own on 127.0.0.1, become contacts by the
// QR flow and find the line about it in their chats; then one of them writes while the
// other is away, restarts, quotes, blocks and clears.
#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/features/chat/chat_people.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::ServerDevice;
using testing::TwoPeople;

// The calendar list of `chat` once it holds an item (within 60 s), else the last one seen.
Json events_of(ApiClient& api, const std::string& chat) {
  Json last;
  const auto end = std::chrono::steady_clock::now() + testing::scaled(60s);
  while (std::chrono::steady_clock::now() < end) {
    auto ev = api.call({{"type", "comm_events"}, {"ids", {chat}}}, "comm_events", 10s);
    if (!ev) return last;
    last = *ev;
    if (!(*ev)["items"].empty()) return last;
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

// The message without the stamps of chat sync.
Json unstamped(Json m) {
  m.erase("mts");
  m.erase("lts");
  return m;
}

bool is_hex24(const Json& v) { return v.is_string() && std::regex_match(v.get<std::string>(), std::regex("[0-9a-f]{24}")); }

TEST(ChatServersTest, TheAddedLineAPendingMessageAQuoteABlockAndAClear) {
  testing::TempDir tmp;
  TwoPeople people(tmp);
  people.make_contacts();
  if (::testing::Test::HasFatalFailure()) return;
  ServerDevice& a = people.a;
  ServerDevice& b = people.b;
  auto& api_a = people.api_a;
  auto& api_b = people.api_b;

  // Both sides write the line under the id of the relation's key: the same M and E.
  Json on_a = events_of(*api_a, "boris");
  ASSERT_EQ(on_a["items"].size(), 1u) << on_a.dump() << a.program().err();
  const Json item = on_a["items"][0];
  EXPECT_EQ(on_a, (Json{{"type", "comm_events"},
                        {"items",
                         {{{"auto", {{"a", "Борис"}, {"b", ""}, {"t", "added"}}},
                           {"chat", "boris"},
                           {"eid", item["eid"]},
                           {"msg", item["msg"]},
                           {"out", true},
                           {"rev", 1},
                           {"start", item["start"]},
                           {"title", "Вы и «Борис» добавили друг друга в контакты"}}}}}));
  EXPECT_TRUE(item["start"].is_number_unsigned());
  Json on_b = events_of(*api_b, "alik");
  ASSERT_EQ(on_b["items"].size(), 1u) << on_b.dump() << b.program().err();
  EXPECT_EQ(on_b["items"][0]["msg"], item["msg"]);
  EXPECT_EQ(on_b["items"][0]["eid"], item["eid"]);
  EXPECT_EQ(on_b["items"][0]["title"], "Вы и «Алик» добавили друг друга в контакты");

  // B goes away; A's message waits as "pending".
  b.kill();
  ASSERT_OK(api_a->send({{"type", "comm_send"}, {"id", "boris"}, {"text", "  Привет  "}}));
  auto upd = api_a->wait_event("comm_chat_upd", 20s);
  ASSERT_TRUE(upd) << a.program().err();
  ASSERT_EQ((*upd)["msgs"].size(), 1u) << upd->dump();
  const Json sent = unstamped((*upd)["msgs"][0]);
  const Json id = sent["id"];
  const Json at = sent["at"];
  EXPECT_TRUE(is_hex24(id)) << id;
  EXPECT_EQ(*upd, (Json{{"type", "comm_chat_upd"}, {"id", "boris"}, {"msgs", (*upd)["msgs"]}, {"removed", Json::array()}}));
  EXPECT_EQ(sent, (Json{{"at", at}, {"id", id}, {"kind", "text"}, {"out", true}, {"state", "pending"},
                        {"text", "Привет"}, {"ts", at}}));
  auto contact = api_a->wait_event("comm_contact_upd", 20s, [](const Json& e) { return e["id"] == "boris"; });
  ASSERT_TRUE(contact);
  EXPECT_EQ(*contact, (Json{{"type", "comm_contact_upd"},
                            {"id", "boris"},
                            {"last", {{"at", at}, {"nick", nullptr}, {"out", true}, {"text", "Привет"}}},
                            {"unread", 0}}));

  // After a crash and restart the conversation is still there to quote from.
  a.restart();
  ASSERT_TRUE(a.wait_online());
  {
    auto again = ApiClient::connect(a.dir());
    ASSERT_OK(again);
    api_a.emplace(std::move(*again));
  }
  ASSERT_OK(api_a->send({{"type", "comm_send"}, {"id", "boris"}, {"text", "Ответ"}, {"reply", id}}));
  upd = api_a->wait_event("comm_chat_upd", 20s);
  ASSERT_TRUE(upd) << a.program().err();
  ASSERT_EQ((*upd)["msgs"].size(), 1u);
  EXPECT_EQ((*upd)["msgs"][0]["reply"], (Json{{"id", id}, {"kind", "text"}, {"out", true}, {"text", "Привет"}}));
  const Json second = (*upd)["msgs"][0]["id"];

  // Blocking B fails both queued messages.
  ASSERT_OK(api_a->send({{"type", "comm_contact_set"}, {"id", "boris"}, {"blocked", true}}));
  upd = api_a->wait_event("comm_chat_upd", 20s);
  ASSERT_TRUE(upd) << a.program().err();
  ASSERT_EQ((*upd)["msgs"].size(), 2u) << upd->dump();
  for (const auto& m : (*upd)["msgs"]) {
    EXPECT_EQ(m["state"], "failed");
    EXPECT_EQ(m["error"], "не доставлено: контакт заблокирован");
  }

  // Clearing removes all three lines and says so in the log.
  ASSERT_OK(api_a->send({{"type", "comm_chat_clear"}, {"id", "boris"}}));
  upd = api_a->wait_event("comm_chat_upd", 20s);
  ASSERT_TRUE(upd) << a.program().err();
  EXPECT_EQ((*upd)["msgs"], Json::array());
  std::vector<std::string> removed = (*upd)["removed"];
  std::vector<std::string> want = {id.get<std::string>(), second.get<std::string>(), item["msg"].get<std::string>()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(a.program().stderr_has("boris…: переписка очищена"));
  auto shown = api_a->call({{"type", "comm_events"}, {"ids", {"boris"}}}, "comm_events", 10s);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["items"], Json::array());
}


// The message of one id in an event's "msgs", or null.
Json msg_in(const Json& upd, const Json& id) {
  for (const auto& m : upd.value("msgs", Json::array())) {
    if (m.value("id", Json()) == id) return m;
  }
  return nullptr;
}

// The next "comm_chat_upd" of `chat` that carries message `id` and passes `test`.
std::optional<Json> upd_with(ApiClient& api, const std::string& chat, const Json& id,
                             const std::function<bool(const Json&)>& test, std::chrono::seconds limit = 30s) {
  auto upd = api.wait_event("comm_chat_upd", limit, [&](const Json& e) {
    if (e.value("id", "") != chat) return false;
    Json m = msg_in(e, id);
    return !m.is_null() && test(m);
  });
  if (!upd) return std::nullopt;
  return msg_in(*upd, id);
}

TEST(ChatServersTest, AMessageItsReceiptsEditReactionAndRemovalReachBothSides) {
  testing::TempDir tmp;
  TwoPeople p(tmp);
  p.make_contacts();
  if (::testing::Test::HasFatalFailure()) return;
  ApiClient* a = &*p.api_a;

  // A writes; B stores, lists, announces and toasts it; A's copy turns "sent".
  ASSERT_OK(a->send({{"type", "comm_send"}, {"id", "boris"}, {"text", "Привет"}}));
  auto b_upd = p.api_b->wait_event("comm_chat_upd", 60s, [](const Json& e) {
    return e["id"] == "alik" && !e["msgs"].empty() && e["msgs"].back().value("kind", "") == "text";
  });
  ASSERT_TRUE(b_upd) << p.b.program().err();
  const Json got = unstamped((*b_upd)["msgs"].back());
  const Json m = got["id"];
  EXPECT_EQ(got, (Json{{"at", got["at"]}, {"id", m}, {"kind", "text"}, {"out", false}, {"src", p.a.id()},
                       {"text", "Привет"}, {"ts", got["ts"]}}));
  EXPECT_EQ((*b_upd)["removed"], Json::array());
  auto unread = p.api_b->wait_event("comm_contact_upd", 20s, [](const Json& e) { return e["id"] == "alik"; });
  ASSERT_TRUE(unread);
  EXPECT_EQ((*unread)["unread"], 1);
  auto note = p.api_b->wait_event("comm_msg", 20s);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, (Json{{"id", "alik"}, {"kind", "text"}, {"msg", m}, {"nick", "Алик"}, {"text", "Привет"},
                         {"type", "comm_msg"}}));
  auto toast = p.api_b->wait_event("toast", 20s);
  ASSERT_TRUE(toast);
  EXPECT_EQ((*toast)["text"], "Новое сообщение от «Алик»");
  ASSERT_TRUE(upd_with(*a, "boris", m, [](const Json& x) { return x.value("state", "") == "sent"; }))
      << p.a.program().err();

  // B restarted loses nothing.
  p.b.restart();
  p.reconnect_b();
  if (::testing::Test::HasFatalFailure()) return;
  ApiClient* b = &*p.api_b;

  // B's receipt: stamped on A; marked on B, where a repeat queues nothing.
  ASSERT_OK(b->send({{"type", "comm_rcpt"}, {"id", "alik"}, {"msgs", {m}}, {"what", "seen"}}));
  auto stamped = upd_with(*a, "boris", m, [](const Json& x) { return x.contains("rcpt"); }, 60s);
  ASSERT_TRUE(stamped) << p.a.program().err();
  EXPECT_TRUE((*stamped)["rcpt"]["seen"].is_number_unsigned());
  ASSERT_OK(b->send({{"type", "comm_rcpt"}, {"id", "alik"}, {"msgs", {m}}, {"what", "seen"}}));

  // B opens the chat: the list entry first (unread 0), then the chat.
  ASSERT_OK(b->send({{"type", "comm_chat"}, {"id", "alik"}}));
  auto chat = b->wait_event("comm_chat", 20s);
  ASSERT_TRUE(chat);
  bool entry_first = false;
  for (const Json& e : b->seen()) {
    if (e.value("type", "") == "comm_contact_upd" && e["id"] == "alik" && e["unread"] == 0) entry_first = true;
  }
  EXPECT_TRUE(entry_first);
  ASSERT_EQ((*chat)["messages"].size(), 2u);  // the added line and the message
  EXPECT_EQ((*chat)["messages"][1]["rcpt_sent"], (Json{{"seen", true}, {"shown", true}}));
  const std::string log_b = p.b.program().err();
  size_t queued_rcpt = 0;
  std::istringstream lines(log_b);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("запрос rcpt") != std::string::npos && line.find("— в очереди") != std::string::npos) ++queued_rcpt;
  }
  EXPECT_EQ(queued_rcpt, 1u) << log_b;

  // A edits: both show it edited.
  ASSERT_OK(a->send({{"type", "comm_edit"}, {"id", "boris"}, {"msg", m}, {"text", "Привет!"}}));
  auto edited_a = upd_with(*a, "boris", m, [](const Json& x) { return x.contains("edited"); });
  ASSERT_TRUE(edited_a);
  EXPECT_EQ((*edited_a)["text"], "Привет!");
  auto edited_b = upd_with(*b, "alik", m, [](const Json& x) { return x.contains("edited"); }, 60s);
  ASSERT_TRUE(edited_b) << p.a.program().err();
  EXPECT_EQ((*edited_b)["text"], "Привет!");

  // B reacts, then clears it.
  ASSERT_OK(b->send({{"type", "comm_react"}, {"id", "alik"}, {"msg", m}, {"emoji", "👍"}}));
  auto mine = upd_with(*b, "alik", m, [](const Json& x) { return x.contains("reactions"); });
  ASSERT_TRUE(mine);
  EXPECT_EQ((*mine)["reactions"], (Json{{"me", "👍"}}));
  auto theirs = upd_with(*a, "boris", m, [](const Json& x) { return x.contains("reactions"); }, 60s);
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)["reactions"], (Json{{"them", "👍"}}));
  ASSERT_OK(b->send({{"type", "comm_react"}, {"id", "alik"}, {"msg", m}, {"emoji", ""}}));
  ASSERT_TRUE(upd_with(*b, "alik", m, [](const Json& x) { return x["reactions"] == Json::object(); }));
  ASSERT_TRUE(upd_with(*a, "boris", m, [](const Json& x) { return x["reactions"] == Json::object(); }, 60s));

  // A removes it for everyone.
  ASSERT_OK(a->send({{"type", "comm_delete"}, {"id", "boris"}, {"msg", m}, {"all", true}}));
  const auto removes = [&](ApiClient& api, const std::string& chat_id) {
    return api.wait_event("comm_chat_upd", 60s, [&](const Json& e) {
      return e["id"] == chat_id && std::find(e["removed"].begin(), e["removed"].end(), m) != e["removed"].end();
    });
  };
  EXPECT_TRUE(removes(*a, "boris"));
  EXPECT_TRUE(removes(*b, "alik")) << p.b.program().err();
}

}  // namespace
}  // namespace korvel
