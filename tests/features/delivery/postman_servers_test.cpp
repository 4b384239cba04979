// Two people, each on a korvel-server of their own on 127.0.0.1, made contacts by the QR
// flow and driven through the local API: what A queued while B was away reaches B once
// and in A's order, also when either program is killed in the middle of the queue.
#include <chrono>
#include <optional>
#include <set>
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
using testing::TwoPeople;

// The chat's text messages (its automatic lines left out); empty when it cannot be read.
Json texts(ApiClient& api, const std::string& chat) {
  auto ev = api.call({{"type", "comm_chat"}, {"id", chat}, {"read", false}}, "comm_chat", 10s);
  Json out = Json::array();
  if (!ev || !(*ev)["messages"].is_array()) return out;
  for (const Json& m : (*ev)["messages"]) {
    if (m.contains("text")) out.push_back(m);
  }
  return out;
}

// Polls until `cond` holds for the chat's texts (within `limit`); the last reading.
Json texts_until(ApiClient& api, const std::string& chat, const std::function<bool(const Json&)>& cond,
                 std::chrono::seconds limit = 90s) {
  Json last;
  const auto end = std::chrono::steady_clock::now() + testing::scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    last = texts(api, chat);
    if (cond(last)) return last;
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

void send_texts(ApiClient& api, int from, int to) {
  for (int i = from; i < to; ++i) {
    ASSERT_OK(api.send({{"type", "comm_send"}, {"id", "boris"}, {"text", fmt::format("текст {}", i)}}));
  }
}

bool all_sent(const Json& list, size_t n) {
  if (list.size() != n) return false;
  for (const Json& m : list) {
    if (m.value("state", "") != "sent") return false;
  }
  return true;
}

// B holds exactly `n` texts, each of A's ids once, in A's order.
void expect_same_order(const Json& on_a, const Json& on_b, size_t n) {
  ASSERT_EQ(on_a.size(), n);
  ASSERT_EQ(on_b.size(), n) << on_b.dump();
  std::set<std::string> ids;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(on_b[i]["id"], on_a[i]["id"]) << i;
    EXPECT_EQ(on_b[i]["text"], on_a[i]["text"]) << i;
    ids.insert(on_b[i]["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), n);
}

// When A edits a text and reacts on a later one: while B is stopped and all of it waits in
// A's outbox, while B starts again and the queue is on its way, or once B has every text.
enum class EditMoment { kWhileAway, kWhileComingBack, kAfterDelivery };
struct EditCase {
  std::string name;
  EditMoment moment;
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class PostmanServersEditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(PostmanServersEditTest, QueueForAContactThatWasAwayArrivesOnceInOrderEditedAndReacted) {
  const EditMoment moment = GetParam().moment;
  testing::TempDir tmp;
  TwoPeople people(tmp);
  people.make_contacts();
  if (::testing::Test::HasFatalFailure()) return;
  auto& api_a = *people.api_a;

  if (moment != EditMoment::kAfterDelivery) people.b.kill();
  send_texts(api_a, 0, 30);
  Json on_a = texts_until(api_a, "boris", [](const Json& l) { return l.size() == 30; });
  ASSERT_EQ(on_a.size(), 30u);
  if (moment == EditMoment::kAfterDelivery) {
    ASSERT_EQ(texts_until(*people.api_b, "alik", [](const Json& l) { return l.size() == 30; }).size(), 30u);
  }
  if (moment == EditMoment::kWhileComingBack) people.b.restart();
  ASSERT_OK(api_a.send({{"type", "comm_edit"}, {"id", "boris"}, {"msg", on_a[5]["id"]}, {"text", "текст 5, исправлен"}}));
  ASSERT_OK(api_a.send({{"type", "comm_react"}, {"id", "boris"}, {"msg", on_a[7]["id"]}, {"emoji", "👍"}}));
  on_a = texts_until(api_a, "boris", [](const Json& l) {
    return l.size() == 30 && l[5]["text"] == "текст 5, исправлен" && l[7].contains("reactions") &&
           !l[7]["reactions"].empty();
  });
  ASSERT_EQ(on_a[5]["text"], "текст 5, исправлен");

  if (moment == EditMoment::kWhileAway) people.b.restart();
  if (moment != EditMoment::kAfterDelivery) people.reconnect_b();
  if (::testing::Test::HasFatalFailure()) return;
  // Read once everything A queued is there: every text, the edit and the reaction.
  Json on_b = texts_until(*people.api_b, "alik", [](const Json& l) {
    return l.size() == 30 && l[5]["text"] == "текст 5, исправлен" && l[7].contains("reactions") &&
           !l[7]["reactions"].empty();
  });
  expect_same_order(on_a, on_b, 30);
  EXPECT_EQ(on_b[5]["text"], "текст 5, исправлен");
  EXPECT_FALSE(on_b[7]["reactions"].empty()) << on_b[7].dump();
  EXPECT_TRUE(all_sent(texts_until(api_a, "boris", [](const Json& l) { return all_sent(l, 30); }), 30));
}

INSTANTIATE_TEST_SUITE_P(Moments, PostmanServersEditTest,
                         ::testing::Values(EditCase{"WhileAway", EditMoment::kWhileAway},
                                           EditCase{"WhileComingBack", EditMoment::kWhileComingBack},
                                           EditCase{"AfterDelivery", EditMoment::kAfterDelivery}),
                         [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

// A is killed the moment its window shows an edit of a text B already has: the edit and its
// request for B were stored together, so after the restart B ends with A's words, round
// after round.
TEST(PostmanServersTest, AnEditKilledAsSoonAsItIsShownStillReachesTheContact) {
  testing::TempDir tmp;
  TwoPeople people(tmp);
  people.make_contacts();
  if (::testing::Test::HasFatalFailure()) return;
  send_texts(*people.api_a, 0, 2);
  Json on_a = texts_until(*people.api_a, "boris", [](const Json& l) { return all_sent(l, 2); });
  ASSERT_TRUE(all_sent(on_a, 2)) << on_a.dump();
  const std::string id = on_a[0]["id"];
  std::optional<ApiClient> api_a = std::move(people.api_a);
  for (int round = 1; round <= 3; ++round) {
    const std::string words = fmt::format("текст 0, правка {}", round);
    ASSERT_OK(api_a->send({{"type", "comm_edit"}, {"id", "boris"}, {"msg", id}, {"text", words}}));
    auto shown = api_a->wait_event("comm_chat_upd", 20s, [&](const Json& e) {
      for (const Json& m : e.value("msgs", Json::array())) {
        if (m.value("text", "") == words) return true;
      }
      return false;
    });
    people.a.kill();
    ASSERT_TRUE(shown) << words;
    people.a.restart();
    ASSERT_TRUE(people.a.wait_online());
    auto again = ApiClient::connect(people.a.dir());
    ASSERT_OK(again);
    api_a.emplace(std::move(*again));
    on_a = texts_until(*api_a, "boris", [&](const Json& l) { return l.size() == 2 && l[0]["text"] == words; });
    ASSERT_EQ(on_a.size(), 2u);
    EXPECT_EQ(on_a[0]["text"], words);
    const Json on_b = texts_until(*people.api_b, "alik", [&](const Json& l) {
      return l.size() == 2 && l[0]["text"] == on_a[0]["text"];
    });
    expect_same_order(on_a, on_b, 2);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(PostmanServersTest, KillingEitherSideMidQueueLosesNothingAndDoublesNothing) {
  testing::TempDir tmp;
  TwoPeople people(tmp);
  people.make_contacts();
  if (::testing::Test::HasFatalFailure()) return;

  // A dies after B took some of the queue.
  people.b.kill();
  send_texts(*people.api_a, 0, 60);
  ASSERT_EQ(texts_until(*people.api_a, "boris", [](const Json& l) { return l.size() == 60; }).size(), 60u);
  people.b.restart();
  people.reconnect_b();
  if (::testing::Test::HasFatalFailure()) return;
  (void)texts_until(*people.api_b, "alik", [](const Json& l) { return !l.empty(); }, 60s);
  people.a.restart();
  ASSERT_TRUE(people.a.wait_online());
  auto api_a = ApiClient::connect(people.a.dir());
  ASSERT_OK(api_a);
  Json on_b = texts_until(*people.api_b, "alik", [](const Json& l) { return l.size() >= 60; });
  Json on_a = texts_until(*api_a, "boris", [](const Json& l) { return all_sent(l, 60); });
  expect_same_order(on_a, on_b, 60);
  EXPECT_TRUE(all_sent(on_a, 60)) << on_a.dump();

  // B dies while it takes the next queue.
  people.b.kill();
  send_texts(*api_a, 60, 120);
  ASSERT_EQ(texts_until(*api_a, "boris", [](const Json& l) { return l.size() == 120; }).size(), 120u);
  people.b.restart();
  people.reconnect_b();
  if (::testing::Test::HasFatalFailure()) return;
  (void)texts_until(*people.api_b, "alik", [](const Json& l) { return l.size() > 60; }, 60s);
  people.b.restart();
  people.reconnect_b();
  if (::testing::Test::HasFatalFailure()) return;
  on_b = texts_until(*people.api_b, "alik", [](const Json& l) { return l.size() >= 120; });
  on_a = texts_until(*api_a, "boris", [](const Json& l) { return all_sent(l, 120); });
  expect_same_order(on_a, on_b, 120);
  EXPECT_TRUE(all_sent(on_a, 120)) << on_a.dump();
}

}  // namespace
}  // namespace korvel
