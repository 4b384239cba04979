// Two people, each on a korvel-server of their own on 127.0.0.1, become contacts by the
// QR flow and find the line about it in their chats; then one of them writes while the
// other is away, restarts, quotes, blocks and clears.
#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/profiles.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::ServerDevice;

// The calendar list of `chat` once it holds an item (within 60 s), else the last one seen.
Json events_of(ApiClient& api, const std::string& chat) {
  Json last;
  const auto end = std::chrono::steady_clock::now() + 60s;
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
  ServerDevice a(tmp, "a", {}, false), b(tmp, "b", {}, false);
  ASSERT_TRUE(a.wait_online());
  ASSERT_TRUE(b.wait_online());
  auto api_a = ApiClient::connect(a.dir());
  auto api_b = ApiClient::connect(b.dir());
  ASSERT_OK(api_a);
  ASSERT_OK(api_b);
  ASSERT_TRUE(api_a->call(testing::profile_put("alik", "Алик"), "comm_saved"));
  ASSERT_TRUE(api_b->call(testing::profile_put("boris", "Борис"), "comm_saved"));

  auto qr = api_a->call({{"type", "comm_qr"}}, "comm_qr", 30s);
  ASSERT_TRUE(qr) << a.program().err();
  ASSERT_OK(api_b->send({{"type", "comm_add"}, {"code", (*qr)["code"]}}));
  auto request = api_a->wait_event("comm_request", 60s);
  ASSERT_TRUE(request);
  ASSERT_OK(api_a->send({{"type", "comm_answer"}, {"key", (*request)["key"]}, {"accept", true}}));
  ASSERT_TRUE(testing::contact_listed_as(*api_a, "boris", "active"));
  ASSERT_TRUE(testing::contact_listed_as(*api_b, "alik", "active"));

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
  api_a = ApiClient::connect(a.dir());
  ASSERT_OK(api_a);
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

}  // namespace
}  // namespace korvel
