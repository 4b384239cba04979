// Three people on korvel-server programs of their own on 127.0.0.1, A («Алик») a contact
// of B («Борис», whose computer holds copies) and of C («Карл»): what A wrote while C was
// away reaches C through B's computer once, also when A is gone and B was restarted.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/profiles.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::ServerDevice;

Json held_copies(const ServerDevice& d) {
  const auto path = d.dir() / "box.json";
  if (!std::filesystem::exists(path)) return Json::array();
  auto parsed = json::parse(testing::read_file(path));
  return parsed && parsed->is_array() ? *parsed : Json::array();
}

bool held_until(const ServerDevice& d, size_t n, std::chrono::seconds limit = 60s) {
  return testing::eventually([&] { return held_copies(d).size() == n; }, limit);
}

// A makes `other` a contact by its QR.
void make_contact(ApiClient& a, ApiClient& other, const std::string& other_id, const std::string& a_id) {
  auto qr = a.call({{"type", "comm_qr"}}, "comm_qr", 30s);
  ASSERT_TRUE(qr);
  ASSERT_OK(other.send({{"type", "comm_add"}, {"code", (*qr)["code"]}}));
  auto request = a.wait_event("comm_request", 60s);
  ASSERT_TRUE(request);
  ASSERT_OK(a.send({{"type", "comm_answer"}, {"key", (*request)["key"]}, {"accept", true}}));
  ASSERT_TRUE(testing::contact_listed_as(a, other_id, "active"));
  ASSERT_TRUE(testing::contact_listed_as(other, a_id, "active"));
}

// Each text once. Every held copy is forwarded by a task of its own, so two copies may
// arrive in either order.
bool each_once(const Json& list, std::vector<std::string> want) {
  std::vector<std::string> got;
  for (const Json& m : list) got.push_back(m.value("text", ""));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  return got == want;
}

TEST(BoxServersTest, TextsForAnAbsentContactReachItThroughAContactsComputerOnce) {
  testing::TempDir tmp;
  ServerDevice a(tmp, "a", {}, false), b(tmp, "b", {}, false), c(tmp, "c", {}, false);
  auto online_a = testing::connect_online(a), online_b = testing::connect_online(b),
       online_c = testing::connect_online(c);
  ASSERT_OK(online_a);
  ASSERT_OK(online_b);
  ASSERT_OK(online_c);
  ApiClient &api_a = *online_a, &api_b = *online_b, &api_c = *online_c;
  ASSERT_TRUE(api_a.call(testing::profile_put("alik", "Алик"), "comm_saved"));
  ASSERT_TRUE(api_b.call(testing::profile_put("boris", "Борис"), "comm_saved"));
  ASSERT_TRUE(api_c.call(testing::profile_put("carl", "Карл"), "comm_saved"));
  make_contact(api_a, api_b, "boris", "alik");
  if (::testing::Test::HasFatalFailure()) return;
  make_contact(api_a, api_c, "carl", "alik");
  if (::testing::Test::HasFatalFailure()) return;

  c.kill();
  ASSERT_OK(api_a.send({{"type", "comm_send"}, {"id", "carl"}, {"text", "первое"}}));
  ASSERT_OK(api_a.send({{"type", "comm_send"}, {"id", "carl"}, {"text", "второе"}}));
  Json on_a = testing::chat_texts_until(api_a, "carl", [](const Json& l) {
    return l.size() == 2 && l[0].value("held", 0) == 2 && l[1].value("held", 0) == 2;
  });
  ASSERT_EQ(on_a.size(), 2u);
  EXPECT_EQ(on_a[0].value("held", 0), 2) << on_a.dump();
  EXPECT_EQ(on_a[1].value("held", 0), 2) << on_a.dump();
  ASSERT_TRUE(held_until(b, 2)) << held_copies(b).dump();

  a.kill();
  b.restart();
  ASSERT_TRUE(b.wait_online()) << b.program().err();
  c.restart();
  online_c = testing::connect_online(c);
  ASSERT_OK(online_c);
  Json on_c = testing::chat_texts_until(api_c, "alik", [](const Json& l) { return l.size() >= 2; });
  EXPECT_TRUE(each_once(on_c, {"первое", "второе"})) << on_c.dump();
  EXPECT_TRUE(held_until(b, 0)) << held_copies(b).dump();

  a.restart();
  online_a = testing::connect_online(a);
  ASSERT_OK(online_a);
  on_a = testing::chat_texts_until(api_a, "carl", [](const Json& l) {
    return l.size() == 2 && l[0].value("state", "") == "sent" && l[1].value("state", "") == "sent";
  });
  EXPECT_EQ(on_a.size(), 2u);
  for (const Json& m : on_a) EXPECT_EQ(m.value("state", ""), "sent") << on_a.dump();
  on_c = testing::chat_texts(api_c, "alik");
  EXPECT_TRUE(each_once(on_c, {"первое", "второе"})) << on_c.dump();
}

}  // namespace
}  // namespace korvel
