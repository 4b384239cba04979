// Group membership on real korvel-server programs on 127.0.0.1, one per person, made
// contacts by the QR flow: the administrator invites, each invitation card comes by the
// chat, each person accepts it and is admitted, and all exchange messages.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/profiles.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::ServerDevice;

struct Person {
  std::string id, nick;
  std::unique_ptr<ServerDevice> server;
  std::optional<ApiClient> api;
};

// `b` adds `a` by `a`'s QR code and `a` accepts.
void make_contacts(Person& a, Person& b) {
  auto qr = a.api->call({{"type", "comm_qr"}}, "comm_qr", 30s);
  ASSERT_TRUE(qr) << a.server->program().err();
  ASSERT_OK(b.api->send({{"type", "comm_add"}, {"code", (*qr)["code"]}}));
  auto request = a.api->wait_event("comm_request", 60s);
  ASSERT_TRUE(request);
  ASSERT_OK(a.api->send({{"type", "comm_answer"}, {"key", (*request)["key"]}, {"accept", true}}));
  ASSERT_TRUE(testing::contact_listed_as(*a.api, b.id, "active"));
  ASSERT_TRUE(testing::contact_listed_as(*b.api, a.id, "active"));
}

bool has_toast(ApiClient& api, const std::string& text, std::chrono::seconds limit) {
  for (const Json& e : api.seen())
    if (e.value("type", "") == "toast" && e.value("text", "") == text) return true;
  return static_cast<bool>(api.wait_event("toast", limit, [&](const Json& e) { return e.value("text", "") == text; }));
}

TEST(GroupPeopleServersTest, InvitedPeopleAcceptFromTheChatAndTalk) {
  testing::TempDir tmp;
  std::vector<Person> people;
  for (auto [id, nick] : std::vector<std::pair<std::string, std::string>>{
           {"alik", "Алик"}, {"boris", "Борис"}, {"chen", "Чен"}, {"dina", "Дина"}}) {
    people.push_back(Person{id, nick, std::make_unique<ServerDevice>(tmp, id, std::vector<std::string>{}, false), {}});
  }
  for (Person& p : people) {
    ASSERT_TRUE(p.server->wait_online());
    auto api = ApiClient::connect(p.server->dir());
    ASSERT_OK(api);
    p.api.emplace(std::move(*api));
    ASSERT_TRUE(p.api->call(testing::profile_put(p.id, p.nick), "comm_saved"));
  }
  Person& a = people[0];
  for (size_t i = 1; i < people.size(); ++i) {
    make_contacts(a, people[i]);
    if (::testing::Test::HasFatalFailure()) return;
  }
  auto created = a.api->call({{"type", "comm_group_create"}, {"name", "Семья"}}, "comm_group_created");
  ASSERT_TRUE(created) << a.server->program().err();
  const std::string chat = (*created)["id"];

  for (size_t i = 1; i < people.size(); ++i) {
    Person& p = people[i];
    ASSERT_OK(a.api->send({{"type", "comm_group_invite"}, {"id", chat}, {"contact", p.id}}));
    auto card = p.api->wait_event("comm_chat_upd", 60s, [](const Json& e) {
      return e.value("id", "") == "alik" && !e["msgs"].empty() && e["msgs"].back().value("kind", "") == "group_invite";
    });
    ASSERT_TRUE(card) << a.server->program().err();
    const Json msg = (*card)["msgs"].back();
    EXPECT_EQ(msg["name"], "Семья");
    ASSERT_OK(p.api->send({{"type", "comm_group_join"}, {"id", "alik"}, {"msg", msg["id"]}}));
    EXPECT_TRUE(has_toast(*p.api, "Вы вступили в группу «Семья»", 60s)) << p.server->program().err();
    EXPECT_TRUE(has_toast(*a.api, "«" + p.nick + "» вступил в группу «Семья»", 60s)) << a.server->program().err();
  }

  ASSERT_OK(people[1].api->send({{"type", "comm_send"}, {"id", chat}, {"text", "всем привет"}}));
  for (Person& p : people) {
    Json texts = testing::chat_texts_until(
        *p.api, chat,
        [](const Json& t) {
          for (const Json& m : t)
            if (m.value("text", "") == "всем привет") return true;
          return false;
        },
        60s);
    bool found = false;
    for (const Json& m : texts) found = found || m.value("text", "") == "всем привет";
    EXPECT_TRUE(found) << p.id << " " << texts.dump();
  }
}

}  // namespace
}  // namespace korvel
