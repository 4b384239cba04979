// Group membership on real korvel-server programs on 127.0.0.1, one per person, made
// contacts by the QR flow: the administrator invites, each invitation card comes by the
// chat, each person accepts it and is admitted, all exchange messages and a report
// reaches the moderators; and the home killed while a member posts loses nothing that
// the member shows as sent.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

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

class GroupPeopleServersTest : public ::testing::Test {
 protected:
  // One server with its window side per person, each with its profile saved.
  void start(const std::vector<std::pair<std::string, std::string>>& who) {
    for (auto [id, nick] : who) {
      people.push_back(Person{id, nick, std::make_unique<ServerDevice>(tmp, id, std::vector<std::string>{}, false), {}});
    }
    for (Person& p : people) {
      ASSERT_TRUE(p.server->wait_online());
      connect(p);
      ASSERT_TRUE(p.api->call(testing::profile_put(p.id, p.nick), "comm_saved"));
    }
  }
  static void connect(Person& p) {
    auto api = ApiClient::connect(p.server->dir());
    ASSERT_OK(api);
    p.api.emplace(std::move(*api));
  }
  // The first person makes «Семья», its home, and every other person, its contact,
  // accepts the invitation card from the chat.
  void form_group() {
    Person& a = people[0];
    for (size_t i = 1; i < people.size(); ++i) {
      make_contacts(a, people[i]);
      if (HasFatalFailure()) return;
    }
    auto created = a.api->call({{"type", "comm_group_create"}, {"name", "Семья"}}, "comm_group_created");
    ASSERT_TRUE(created) << a.server->program().err();
    chat = (*created)["id"];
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
  }

  testing::TempDir tmp;
  std::vector<Person> people;
  std::string chat;
};

TEST_F(GroupPeopleServersTest, InvitedPeopleAcceptFromTheChatAndTalk) {
  start({{"alik", "Алик"}, {"boris", "Борис"}, {"chen", "Чен"}, {"dina", "Дина"}});
  if (HasFatalFailure()) return;
  form_group();
  if (HasFatalFailure()) return;
  Person& a = people[0];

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

  // A report reaches the administrator and the moderators, not the other members.
  Person &boris = people[1], &chen = people[2], &dina = people[3];
  ASSERT_OK(a.api->send({{"type", "comm_group_mod"}, {"id", chat}, {"member", dina.id}, {"on", true}}));
  const auto dina_role = [&] {
    auto view = dina.api->call({{"type", "comm_group"}, {"id", chat}}, "comm_group");
    return view ? view->value("role", "") : "";
  };
  const auto until = std::chrono::steady_clock::now() + testing::scaled(60s);
  while (dina_role() != "mod" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
  ASSERT_EQ(dina_role(), "mod") << a.server->program().err();
  const auto reported = [&](Person& p) {
    for (const Json& m : testing::chat_texts(*p.api, chat))
      if (m.value("text", "") == "всем привет") return m.value("reported", false);
    return false;
  };
  std::string msg;
  for (const Json& m : testing::chat_texts(*chen.api, chat))
    if (m.value("text", "") == "всем привет") msg = m.value("id", "");
  ASSERT_FALSE(msg.empty());
  auto refused = chen.api->call({{"type", "comm_group_report"}, {"id", "alik"}, {"msg", msg}}, "error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["text"], "это не группа");
  ASSERT_OK(chen.api->send({{"type", "comm_group_report"}, {"id", chat}, {"msg", msg}}));
  for (Person* mod : {&a, &dina}) {
    EXPECT_TRUE(has_toast(*mod->api, "Жалоба на сообщение в группе «Семья»", 60s)) << mod->id;
    EXPECT_TRUE(reported(*mod)) << mod->id;
  }
  // Boris's copy has seen the report by now: the home handed it to everyone at once.
  ASSERT_OK(chen.api->send({{"type", "comm_send"}, {"id", chat}, {"text", "после жалобы"}}));
  Json after = testing::chat_texts_until(
      *boris.api, chat, [](const Json& t) { return !t.empty() && t.back().value("text", "") == "после жалобы"; }, 60s);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().value("text", ""), "после жалобы");
  EXPECT_FALSE(reported(boris));
  EXPECT_FALSE(reported(chen));
}

// The home killed (SIGKILL) while a member posts, and started again: every text the
// poster shows as sent reaches the other member and the home.
TEST_F(GroupPeopleServersTest, TextsShownSentOutliveTheHomeKilledMidPost) {
  start({{"alik", "Алик"}, {"boris", "Борис"}, {"chen", "Чен"}});
  if (HasFatalFailure()) return;
  form_group();
  if (HasFatalFailure()) return;
  Person &home = people[0], &boris = people[1], &chen = people[2];
  constexpr int kRounds = 4, kTexts = 40;
  const auto has_text = [](const Json& texts, const std::string& text) {
    for (const Json& m : texts)
      if (m.value("text", "") == text) return true;
    return false;
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kTexts; ++i) {
      // The kill falls while the home is taking the stream in, at another point each round.
      if (i == kTexts / 2) {
        const std::string shown = fmt::format("{}-{}", round, 2 + 3 * round);
        testing::chat_texts_until(*home.api, chat, [&](const Json& t) { return has_text(t, shown); }, 30s);
        home.server->kill();
      }
      ASSERT_OK(boris.api->send({{"type", "comm_send"}, {"id", chat}, {"text", fmt::format("{}-{}", round, i)}}));
    }
    home.server->restart();
    ASSERT_TRUE(home.server->wait_online()) << home.server->program().err();
    connect(home);
    if (HasFatalFailure()) return;
  }
  const size_t total = kRounds * kTexts;
  const auto settled = [](const Json& texts) {
    for (const Json& m : texts)
      if (m.value("state", "") == "pending") return false;
    return true;
  };
  Json posted = testing::chat_texts_until(
      *boris.api, chat, [&](const Json& t) { return t.size() == total && settled(t); }, 120s);
  ASSERT_EQ(posted.size(), total);
  std::set<std::string> sent;
  for (const Json& m : posted) {
    EXPECT_EQ(m.value("state", ""), "sent") << m.dump();
    if (m.value("state", "") == "sent") sent.insert(m.value("text", ""));
  }
  for (Person* p : {&chen, &home}) {
    std::set<std::string> missing;
    testing::chat_texts_until(
        *p->api, chat,
        [&](const Json& t) {
          missing = sent;
          for (const Json& m : t) missing.erase(m.value("text", ""));
          return missing.empty();
        },
        90s);
    EXPECT_EQ(missing, std::set<std::string>{}) << p->id;
  }
}

}  // namespace
}  // namespace korvel
