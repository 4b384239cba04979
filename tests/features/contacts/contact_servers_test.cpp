// Two people, each on a korvel-server of their own on 127.0.0.1 (not paired as own
// devices), become contacts through the local APIs as a window would drive them.
#include <algorithm>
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

// The loop runs the same scan twice between one pair of servers, accepted first and declined
// second, so the second round depends on the first leaving no record on either side. The tail then
// spends a further code and presents it again from a third server.
TEST(ContactServersTest, ScanAnswerAndDeclineBetweenTwoPrograms) {
  testing::TempDir tmp;
  ServerDevice a(tmp, "a", {}, false), b(tmp, "b", {}, false);
  ASSERT_TRUE(a.wait_online());
  ASSERT_TRUE(b.wait_online());
  auto api_a = ApiClient::connect(a.dir());
  auto api_b = ApiClient::connect(b.dir());
  ASSERT_OK(api_a);
  ASSERT_OK(api_b);
  // The ids and nicks saved here are what the other side is later expected to show, for instance
  // "Алик" in b's result and "boris" on a's request card.
  ASSERT_TRUE(api_a->call(testing::profile_put("alik", "Алик"), "comm_saved"));
  ASSERT_TRUE(api_b->call(testing::profile_put("boris", "Борис"), "comm_saved"));

  for (bool accept : {true, false}) {
    auto qr = api_a->call({{"type", "comm_qr"}}, "comm_qr", 30s);
    ASSERT_TRUE(qr) << Json(api_a->seen()).dump() << a.program().err();
    EXPECT_EQ((*qr)["ttl"], 300);
    EXPECT_TRUE((*qr)["svg"].get<std::string>().starts_with("<svg"));
    const std::string code = (*qr)["code"];
    ASSERT_OK(api_b->send({{"type", "comm_add"}, {"code", code}}));
    // Events of this type without "done" are passed over; the one that carries it ends the
    // attempt.
    auto done = api_b->wait_event("comm_adding", 60s, [](const Json& e) { return e.contains("done"); });
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (Json{{"type", "comm_adding"}, {"done", true}, {"ok", true}, {"nick", "Алик"}}));
    auto request = api_a->wait_event("comm_request", 30s);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["card"]["id"], "boris");
    EXPECT_EQ((*request)["card"]["nick"], "Борис");
    const std::string key = (*request)["key"];
    // The 9 is the length of "?contact=", so a code ending in "?contact=abc" gives the key "abc".
    EXPECT_EQ(key, code.substr(code.find("?contact=") + 9));
    EXPECT_TRUE(testing::contact_listed_as(*api_a, "boris", "incoming"));
    // Until a answers, the two lists differ: the owner of the code sees "incoming", the one who
    // scanned it "pending".
    EXPECT_TRUE(testing::contact_listed_as(*api_b, "alik", "pending"));

    ASSERT_OK(api_a->send({{"type", "comm_answer"}, {"key", key}, {"accept", accept}}));
    if (accept) {
      EXPECT_TRUE(testing::contact_listed_as(*api_a, "boris", "active"));
      EXPECT_TRUE(testing::contact_listed_as(*api_b, "alik", "active"));
      const Json toast{{"type", "toast"}, {"text", "«Алик» теперь в контактах"}};
      // The toast may come after the list that shows the contact active.
      const auto& seen = api_b->seen();
      // The events already received are searched first, because the waits on the lists above may
      // have read past the toast.
      EXPECT_TRUE(std::find(seen.begin(), seen.end(), toast) != seen.end() ||
                  api_b->wait_event("toast", 30s, [&](const Json& e) { return e == toast; }));
      // Remove the contact on both sides before the declined round.
      ASSERT_OK(api_a->send({{"type", "comm_contact_remove"}, {"id", "boris"}}));
      ASSERT_OK(api_b->send({{"type", "comm_contact_remove"}, {"id", "alik"}}));
      EXPECT_TRUE(testing::contact_listed_as(*api_a, "boris", ""));
      EXPECT_TRUE(testing::contact_listed_as(*api_b, "alik", ""));
    } else {
      // Declining leaves both sides where a removal does, so the scanner's pending record goes
      // without b sending anything.
      EXPECT_TRUE(testing::contact_listed_as(*api_a, "boris", ""));
      EXPECT_TRUE(testing::contact_listed_as(*api_b, "alik", ""));
    }
  }
  // A used code is refused.
  auto qr = api_a->call({{"type", "comm_qr"}}, "comm_qr", 30s);
  ASSERT_TRUE(qr);
  // By now boris is no contact of a, so his request succeeds and spends the code; a leaves it
  // unanswered.
  ASSERT_OK(api_b->send({{"type", "comm_add"}, {"code", (*qr)["code"]}}));
  auto first = api_b->wait_event("comm_adding", 60s, [](const Json& e) { return e.contains("done"); });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["ok"], true);
  auto c = ApiClient::connect(a.dir());
  ASSERT_OK(c);
  // The second use comes from a person unknown to a, so the refusal cannot stem from a record kept
  // about boris.
  ServerDevice third(tmp, "c", {}, false);
  ASSERT_TRUE(third.wait_online());
  auto api_c = ApiClient::connect(third.dir());
  ASSERT_OK(api_c);
  ASSERT_TRUE(api_c->call(testing::profile_put("vasya", "Вася"), "comm_saved"));
  ASSERT_OK(api_c->send({{"type", "comm_add"}, {"code", (*qr)["code"]}}));
  auto refused = api_c->wait_event("comm_adding", 60s, [](const Json& e) { return e.contains("done"); });
  ASSERT_TRUE(refused);
  // A refusal arrives as the same closing "comm_adding" event, with "ok" false and the reason in
  // "error".
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["error"], "QR устарел или уже использован — попросите показать новый");
}

}  // namespace
}  // namespace korvel
