// Three people, each on a korvel-server of their own on 127.0.0.1: Алик shares his
// contacts Вера and Таня with each other. The asks, answers and the card travel through
// the chat outbox and the postman between the real programs.
#include <chrono>
#include <functional>
#include <optional>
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

struct Person {
  ServerDevice device;
  std::optional<ApiClient> api;
  Person(const testing::TempDir& tmp, const std::string& tag) : device(tmp, tag, {}, false) {}
  void connect(const std::string& id, const std::string& nick) {
    ASSERT_TRUE(device.wait_online());
    auto c = ApiClient::connect(device.dir());
    ASSERT_OK(c);
    api.emplace(std::move(*c));
    ASSERT_TRUE(api->call(testing::profile_put(id, nick, "f", 30), "comm_saved"));
  }
};

// `asker` scans `shower`'s contact QR and `shower` accepts.
void befriend(Person& shower, Person& asker, const std::string& shower_id, const std::string& asker_id) {
  auto qr = shower.api->call({{"type", "comm_qr"}}, "comm_qr", 30s);
  ASSERT_TRUE(qr) << shower.device.program().err();
  ASSERT_OK(asker.api->send({{"type", "comm_add"}, {"code", (*qr)["code"]}}));
  auto request = shower.api->wait_event("comm_request", 60s);
  ASSERT_TRUE(request);
  ASSERT_OK(shower.api->send({{"type", "comm_answer"}, {"key", (*request)["key"]}, {"accept", true}}));
  ASSERT_TRUE(testing::contact_listed_as(*shower.api, asker_id, "active"));
  ASSERT_TRUE(testing::contact_listed_as(*asker.api, shower_id, "active"));
}

// The messages of `chat` on `p` as they are now (null when the chat did not come).
Json messages_now(Person& p, const std::string& chat) {
  if (!p.api->send({{"type", "comm_chat"}, {"id", chat}, {"read", false}})) return nullptr;
  auto shown = p.api->wait_event("comm_chat", 10s, [&](const Json& e) { return e["id"] == chat; });
  return shown ? (*shown)["messages"] : Json();
}

// The first message of `chat` on `p` that `test` takes, within 60 s; null when none came.
Json message_in(Person& p, const std::string& chat, const std::function<bool(const Json&)>& test) {
  const auto end = std::chrono::steady_clock::now() + testing::scaled(60s);
  while (std::chrono::steady_clock::now() < end) {
    const Json messages = messages_now(p, chat);
    if (messages.is_null()) return nullptr;
    for (const auto& m : messages) {
      if (test(m)) return m;
    }
    std::this_thread::sleep_for(200ms);
  }
  return nullptr;
}

std::optional<Json> toast(Person& p, const std::string& text) {
  return p.api->wait_event("toast", 60s, [&](const Json& e) { return e["text"] == text; });
}

// The "comm_contacts" entry of `id` on `p` once it is listed "active", else null.
Json listed(Person& p, const std::string& id) {
  if (!testing::contact_listed_as(*p.api, id, "active")) return nullptr;
  auto list = p.api->call({{"type", "comm_contacts"}}, "comm_contacts", 20s);
  if (!list) return nullptr;
  for (const auto& c : (*list)["items"]) {
    if (c["id"] == id) return c;
  }
  return nullptr;
}

// The ask `p` is shown, with its share id.
std::optional<Json> ask_on(Person& p) {
  return p.api->wait_event("comm_msg", 60s, [](const Json& e) { return e["kind"] == "share_ask"; });
}

// Алик, Вера and Таня on their own servers, Алик a contact of both.
class ShareServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.connect("alik", "Алик");
    w.connect("vera", "Вера");
    t.connect("tanya", "Таня");
    if (HasFatalFailure()) return;
    befriend(a, w, "alik", "vera");
    befriend(a, t, "alik", "tanya");
  }
  testing::TempDir tmp;
  Person a{tmp, "a"}, w{tmp, "w"}, t{tmp, "t"};
};

TEST_F(ShareServersTest, ARefusalAConsentAndAnAnswerAtOnce) {
  const Json share{{"type", "comm_share_contact"}, {"id", "tanya"}, {"contact", "vera"}};
  auto share_line = [](const Json& sid) {
    return [sid](const Json& m) { return m["kind"] == "share" && m["id"] == sid && m["answer"] != "wait"; };
  };

  // First Вера refuses.
  ASSERT_OK(a.api->send(share));
  auto ask = ask_on(w);
  ASSERT_TRUE(ask) << a.device.program().err() << w.device.program().err();
  const Json sid = (*ask)["msg"];
  const std::string text = "«Алик» хочет поделиться вашим контактом с «Таня»";
  EXPECT_EQ(*ask, (Json{{"type", "comm_msg"}, {"id", "alik"}, {"kind", "share_ask"}, {"msg", sid}, {"nick", "Алик"},
                        {"text", text}}));
  EXPECT_TRUE(toast(w, text));
  ASSERT_OK(w.api->send({{"type", "comm_share_answer"}, {"id", "alik"}, {"sid", sid}, {"allow", false}, {"rule", ""}}));
  EXPECT_TRUE(toast(a, "«Вера» не разрешил поделиться его контактом")) << a.device.program().err();
  EXPECT_EQ(message_in(a, "tanya", share_line(sid))["answer"], "deny");

  // Then she allows the same share asked again.
  ASSERT_OK(a.api->send(share));
  ask = ask_on(w);
  ASSERT_TRUE(ask);
  const Json sid2 = (*ask)["msg"];
  ASSERT_OK(w.api->send({{"type", "comm_share_answer"}, {"id", "alik"}, {"sid", sid2}, {"allow", true}, {"rule", ""}}));
  const Json via{{"id", "alik"}, {"nick", "Алик"}};
  EXPECT_EQ(listed(w, "tanya")["via"], via) << w.device.program().err();
  EXPECT_TRUE(toast(a, "«Вера» разрешил — контакт отправлен")) << a.device.program().err();
  EXPECT_EQ(listed(t, "vera")["via"], via) << t.device.program().err();
  Json line = message_in(a, "tanya", share_line(sid2));
  EXPECT_EQ(line["answer"], "allow");
  EXPECT_EQ(line["state"], "sent");
  auto automatic = [](const std::string& kind) {
    return [kind](const Json& m) { return m["kind"] == "event" && m["auto"]["t"] == kind; };
  };
  EXPECT_EQ(message_in(t, "vera", [](const Json& m) { return m["kind"] == "intro"; })["by"], "Алик");
  EXPECT_EQ(message_in(w, "tanya", [](const Json& m) { return m["kind"] == "intro"; })["by"], "Алик");
  EXPECT_EQ(message_in(w, "alik", automatic("share_by"))["title"], "«Алик» поделился вашим контактом с «Таня»");
  EXPECT_EQ(message_in(t, "alik", automatic("share_in"))["title"], "«Алик» поделился с вами контактом «Вера»");
  EXPECT_EQ(message_in(a, "tanya", automatic("share_out"))["title"], "Вы поделились контактом «Вера» с «Таня»");

  // Вера and Таня know each other now: asked the other way round, Таня's device allows at
  // once and never shows her the ask.
  ASSERT_OK(a.api->send({{"type", "comm_share_contact"}, {"id", "vera"}, {"contact", "tanya"}}));
  EXPECT_TRUE(toast(a, "«Таня» разрешил — контакт отправлен")) << a.device.program().err();
  Json answer = message_in(t, "alik", [](const Json& m) { return m["kind"] == "share_answer"; });
  EXPECT_EQ(answer["allow"], true);
  for (const auto& m : messages_now(t, "alik")) EXPECT_NE(m["kind"], "share_ask") << m.dump();
}

// Таня blocked Вера. Her device takes neither Вера's card from Алик nor passes her own
// card on to Вера, yet answers both messages: Алик's queue to her moves on, and his texts
// after them arrive directly.
TEST_F(ShareServersTest, RefusedIntroductionsAreAnsweredAndTheQueueMovesOn) {
  befriend(w, t, "vera", "tanya");
  if (HasFatalFailure()) return;
  ASSERT_OK(t.api->send({{"type", "comm_contact_set"}, {"id", "vera"}, {"blocked", true}}));
  ASSERT_TRUE(t.api->wait_event("comm_contacts", 20s, [](const Json& e) {
    for (const auto& c : e["items"]) {
      if (c.value("id", "") == "vera" && c.value("blocked", false)) return true;
    }
    return false;
  }));
  auto text_arrives = [&](const std::string& text) {
    ASSERT_OK(a.api->send({{"type", "comm_send"}, {"id", "tanya"}, {"text", text}}));
    EXPECT_FALSE(message_in(t, "alik", [&](const Json& m) { return m.value("text", "") == text; }).is_null())
        << a.device.program().err() << t.device.program().err();
    auto sent = [&](const Json& m) { return m.value("text", "") == text && m.value("state", "") == "sent"; };
    EXPECT_FALSE(message_in(a, "tanya", sent).is_null()) << messages_now(a, "tanya").dump();
  };

  // Вера's card for Таня: Вера's device allows at once, Таня's refuses the card.
  ASSERT_OK(a.api->send({{"type", "comm_share_contact"}, {"id", "tanya"}, {"contact", "vera"}}));
  EXPECT_TRUE(toast(a, "«Вера» разрешил — контакт отправлен")) << a.device.program().err();
  Json card = message_in(a, "tanya", [](const Json& m) {
    return m.value("kind", "") == "contact" && m.value("state", "") == "sent";
  });
  EXPECT_FALSE(card.is_null()) << "the card left the queue: " << messages_now(a, "tanya").dump();
  text_arrives("после карточки");
  Json vera = listed(t, "vera");
  EXPECT_EQ(vera["blocked"], true);
  EXPECT_TRUE(vera["via"].is_null()) << vera.dump();

  // Таня's card for Вера: Таня's device allows her known contact at once, then refuses to
  // take a blocked one, and answers the ask as refused.
  ASSERT_OK(a.api->send({{"type", "comm_share_contact"}, {"id", "vera"}, {"contact", "tanya"}}));
  EXPECT_TRUE(toast(a, "«Таня» не разрешил поделиться его контактом")) << a.device.program().err();
  Json answer = message_in(t, "alik", [](const Json& m) { return m.value("kind", "") == "share_answer"; });
  EXPECT_EQ(answer["allow"], false);
  text_arrives("после просьбы");
}

}  // namespace
}  // namespace korvel
