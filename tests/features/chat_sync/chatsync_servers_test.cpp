// Four korvel-server processes on 127.0.0.1, each with its window side: A1, A2 and A3 are
// one user's devices, paired by their own pairing, and B is a contact made by QR. With A3
// stopped, a script from a fixed seed writes on A1 and A2 and lets B write to A; once A3
// is back, all three of A's devices show the same conversation.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/profiles.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::ServerDevice;

// The conversation as the devices must agree on it, in its stored order: the messages
// without this device's own "lts" and "file".
Json conversation(ApiClient& api, const std::string& id) {
  auto ev = api.call({{"type", "comm_chat"}, {"id", id}, {"read", false}}, "comm_chat", 20s);
  if (!ev) return Json();
  Json out = Json::array();
  for (Json m : (*ev)["messages"]) {
    m.erase("lts");
    m.erase("file");
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> message_ids(const Json& conv, bool own_only) {
  std::vector<std::string> ids;
  for (const auto& m : conv) {
    if (!m.contains("id") || !m["id"].is_string()) continue;
    if (own_only && !m.value("out", false)) continue;
    if (m.value("kind", "text") != "text") continue;
    ids.push_back(m["id"].get<std::string>());
  }
  return ids;
}

TEST(ChatSyncServers, ThreeOwnDevicesShowTheSameConversationAfterTheThirdComesBack) {
  testing::TempDir tmp;
  ServerDevice a1(tmp, "a1", {}, false), a2(tmp, "a2", {}, false), a3(tmp, "a3", {}, false), b(tmp, "b", {}, false);
  for (ServerDevice* d : {&a1, &a2, &a3, &b}) ASSERT_TRUE(d->wait_online()) << d->program().err();
  ASSERT_OK(testing::pair_devices(a1, a2));
  ASSERT_OK(testing::pair_devices(a1, a3));
  ASSERT_OK(testing::pair_devices(a2, a3));

  auto api1 = ApiClient::connect(a1.dir());
  auto api2 = ApiClient::connect(a2.dir());
  auto api_b = ApiClient::connect(b.dir());
  ASSERT_OK(api1);
  ASSERT_OK(api2);
  ASSERT_OK(api_b);
  ASSERT_TRUE(api1->call(testing::profile_put("alik", "Алик"), "comm_saved"));
  ASSERT_TRUE(api_b->call(testing::profile_put("boris", "Борис"), "comm_saved"));
  auto qr = api1->call({{"type", "comm_qr"}}, "comm_qr", 30s);
  ASSERT_TRUE(qr) << a1.program().err();
  ASSERT_OK(api_b->send({{"type", "comm_add"}, {"code", (*qr)["code"]}}));
  auto request = api1->wait_event("comm_request", 60s);
  ASSERT_TRUE(request);
  ASSERT_OK(api1->send({{"type", "comm_answer"}, {"key", (*request)["key"]}, {"accept", true}}));
  ASSERT_TRUE(testing::contact_listed_as(*api1, "boris", "active", 90s));
  ASSERT_TRUE(testing::contact_listed_as(*api_b, "alik", "active", 90s));
  // The contact list reaches the other own devices, whose conversations then take part.
  ASSERT_TRUE(testing::contact_listed_as(*api2, "boris", "active", 90s))
      << "a2 lists: " << api2->call({{"type", "comm_contacts"}}, "comm_contacts", 10s).value_or(Json()).dump()
      << "\na1 lists: " << api1->call({{"type", "comm_contacts"}}, "comm_contacts", 10s).value_or(Json()).dump()
      << "\na2:\n" << a2.program().err() << "\na1:\n" << a1.program().err();
  {
    auto api3 = ApiClient::connect(a3.dir());
    ASSERT_OK(api3);
    ASSERT_TRUE(testing::contact_listed_as(*api3, "boris", "active", 90s)) << a3.program().err();
  }
  a3.kill();

  const uint32_t seed = 43043;
  std::printf("chat sync script seed %u\n", seed);
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int step = 0; step < 300; ++step) {
    ApiClient& api = pick(2) == 0 ? *api1 : *api2;
    const size_t what = pick(100);
    const std::string text = "шаг " + std::to_string(step);
    if (step == 120) {
      // One clear, early enough that most of the script happens after it.
      ASSERT_OK(api.send({{"type", "comm_chat_clear"}, {"id", "boris"}}));
    } else if (what < 30) {
      ASSERT_OK(api.send({{"type", "comm_send"}, {"id", "boris"}, {"text", text}}));
    } else if (what < 42) {
      ASSERT_OK(api_b->send({{"type", "comm_send"}, {"id", "alik"}, {"text", "от Бориса " + text}}));
    } else {
      const Json conv = conversation(api, "boris");
      const auto own = message_ids(conv, true);
      const auto any = message_ids(conv, false);
      if (any.empty()) continue;
      const std::string one_own = own.empty() ? "" : own[pick(own.size())];
      const std::string one = any[pick(any.size())];
      if (what < 55 && !one_own.empty()) {
        ASSERT_OK(api.send({{"type", "comm_edit"}, {"id", "boris"}, {"msg", one_own}, {"text", "правка " + text}}));
      } else if (what < 65) {
        ASSERT_OK(api.send({{"type", "comm_delete"}, {"id", "boris"}, {"msg", one}, {"all", what % 2 == 0}}));
      } else if (what < 80) {
        ASSERT_OK(api.send({{"type", "comm_react"}, {"id", "boris"}, {"msg", one}, {"emoji", what % 3 ? "👍" : "😀"}}));
      } else {
        ASSERT_OK(api.send({{"type", "comm_read"}, {"id", "boris"}}));
      }
    }
    std::this_thread::sleep_for(20ms);
  }

  a3.restart();
  ASSERT_TRUE(a3.wait_online()) << a3.program().err();
  auto api3 = ApiClient::connect(a3.dir());
  ASSERT_OK(api3);
  // Back on screen after an absence: A3 asks the others, which send it what it missed.
  ASSERT_OK(api3->send({{"type", "app_resume"}, {"away_ms", 600000}}));

  Json c1, c2, c3;
  const auto end = std::chrono::steady_clock::now() + testing::scaled(180s);
  while (std::chrono::steady_clock::now() < end) {
    c1 = conversation(*api1, "boris");
    c2 = conversation(*api2, "boris");
    c3 = conversation(*api3, "boris");
    if (!c1.is_null() && c1 == c2 && c2 == c3) break;
    std::this_thread::sleep_for(2s);
  }
  ASSERT_FALSE(c1.is_null());
  EXPECT_EQ(c1, c2) << "seed " << seed;
  EXPECT_EQ(c1, c3) << "seed " << seed << "\n" << a3.program().err();
  EXPECT_FALSE(c1.empty()) << "seed " << seed;
  size_t edited = 0, reacted = 0, incoming = 0;
  for (const auto& m : c1) {
    edited += m.contains("edited") ? 1 : 0;
    reacted += m.contains("reactions") ? 1 : 0;
    incoming += m.value("out", false) ? 0 : 1;
  }
  std::printf("chat sync script: %zu messages, %zu edited, %zu with reactions, %zu from the contact\n", c1.size(),
              edited, reacted, incoming);
  // The script did reach every kind of change.
  EXPECT_GT(edited, 0u);
  EXPECT_GT(reacted, 0u);
  EXPECT_GT(incoming, 0u);
}

}  // namespace
}  // namespace korvel
