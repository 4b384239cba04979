// What one device sends another since its mark, and how it is cut into requests.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "features/chat_sync/chatsync_rules.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

struct Store {
  Json contacts = Json::array();
  std::map<std::string, Json> chats;
  std::string failing;  // a conversation that cannot be read
  std::vector<std::string> reads;

  Result<std::vector<Json>> collect(uint64_t mark) {
    return chatsync_collect([this]() -> Result<Json> { return contacts; },
                            [this](std::string_view id) -> Result<Json> {
                              reads.emplace_back(id);
                              if (id == failing) return fail(ErrorKind::kDatabase, "переписка не читается");
                              auto it = chats.find(std::string(id));
                              if (it == chats.end()) return Json{{"version", 1}, {"messages", Json::array()}, {"unread", 0}};
                              return it->second;
                            },
                            mark);
  }
};

Json contact(std::string id) { return Json{{"id", std::move(id)}}; }

TEST(ChatSyncCollect, SendsWhatThisDeviceWroteFromTheMarkOn) {
  Store s;
  s.contacts = Json::array({contact("boris"), contact("vera"), Json{{"id", 5}}, "junk", contact("boris"), contact("gleb")});
  s.chats["boris"] = {{"messages", Json::array({{{"id", "a"}, {"lts", 5000}, {"mts", 1}},
                                                {{"id", "b"}, {"lts", 4999}},
                                                {{"id", "c"}}})},
                      {"gone", {{"x", {{"mts", 7}, {"lts", 5000}}}, {"y", {{"lts", 6000}}}, {"z", {{"mts", 1}, {"lts", 1}}}}},
                      {"cleared", {{"mts", 3}, {"lts", 5001}}}};
  // Only a removal to send.
  s.chats["vera"] = {{"messages", Json::array()}, {"gone", {{"q", {{"mts", 9}, {"lts", 9000}}}}}};

  auto batches = s.collect(5000);
  ASSERT_OK(batches);
  EXPECT_EQ(s.reads, (std::vector<std::string>{"boris", "vera", "gleb"}));  // each id once
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0], Json::array({
                               {{"contact", "boris"},
                                {"msgs", Json::array({{{"id", "a"}, {"mts", 1}}})},
                                {"gone", {{"x", 7}, {"y", nullptr}}},
                                {"cleared", 3}},
                               {{"contact", "vera"}, {"msgs", Json::array()}, {"gone", {{"q", 9}}}, {"cleared", nullptr}},
                           }));
  EXPECT_EQ(chatsync_count_msgs(*batches), 1u);

  // Mark 0 (no marks document) sends everything, stamped or not.
  batches = s.collect(0);
  ASSERT_OK(batches);
  EXPECT_EQ(chatsync_count_msgs(*batches), 3u);
  EXPECT_EQ((*batches)[0][0]["gone"].size(), 3u);

  // Nothing newer: no batches.
  batches = s.collect(10000);
  ASSERT_OK(batches);
  EXPECT_TRUE(batches->empty());
}

TEST(ChatSyncCollect, AnUnreadableConversationOrListFailsItAll) {
  Store s;
  s.contacts = Json::array({contact("boris"), contact("vera")});
  s.chats["boris"] = {{"messages", Json::array({{{"id", "a"}, {"lts", 1}}})}};
  s.failing = "vera";
  auto batches = s.collect(0);
  ASSERT_FALSE(batches);
  EXPECT_EQ(batches.error().message(), "переписка не читается");
  auto none = chatsync_collect([]() -> Result<Json> { return fail(ErrorKind::kLocked, "Облако закрыто"); },
                               [](std::string_view) -> Result<Json> { return Json::object(); }, 0);
  ASSERT_FALSE(none);
}

Json big(std::string id, size_t bytes) {
  Json m = {{"id", std::move(id)}, {"lts", 1}, {"text", ""}};
  const size_t frame = json::dump_compact(Json{{"id", m["id"]}, {"text", ""}}).size();
  m["text"] = std::string(bytes - frame, 'x');
  return m;
}

TEST(ChatSyncCollect, CutsBatchesAtTwoMebibytesOfMessageText) {
  // Three messages of 1,000,000 bytes: two in the first batch, the third opens the second
  // in an entry without "gone" and "cleared".
  Store s;
  s.contacts = Json::array({contact("boris")});
  s.chats["boris"] = {{"messages", Json::array({big("a", 1'000'000), big("b", 1'000'000), big("c", 1'000'000)})},
                      {"gone", {{"g", {{"mts", 2}, {"lts", 2}}}}}};
  auto batches = s.collect(0);
  ASSERT_OK(batches);
  ASSERT_EQ(batches->size(), 2u);
  ASSERT_EQ((*batches)[0].size(), 1u);
  EXPECT_EQ((*batches)[0][0]["msgs"].size(), 2u);
  EXPECT_EQ(json::dump_compact((*batches)[0][0]["msgs"][0]).size(), 1'000'000u);
  EXPECT_EQ((*batches)[0][0]["gone"], (Json{{"g", 2}}));
  EXPECT_EQ((*batches)[1], Json::array({{{"contact", "boris"}, {"msgs", Json::array({(*batches)[1][0]["msgs"][0]})}}}));
  EXPECT_EQ((*batches)[1][0]["msgs"][0]["id"], "c");

  // A single message of 3 MiB stays in an empty batch; the next opens a new batch, also
  // when it belongs to the next conversation, whose first entry there carries its marks.
  Store t;
  t.contacts = Json::array({contact("boris"), contact("vera")});
  t.chats["boris"] = {{"messages", Json::array({big("a", 3 * 1024 * 1024)})}};
  t.chats["vera"] = {{"messages", Json::array({big("b", 30)})}, {"cleared", {{"mts", 4}, {"lts", 4}}}};
  batches = t.collect(0);
  ASSERT_OK(batches);
  ASSERT_EQ(batches->size(), 2u);
  // vera's first entry is closed empty in the first batch, right before her first message
  // switched batches; her marks ride on it.
  ASSERT_EQ((*batches)[0].size(), 2u);
  EXPECT_EQ((*batches)[0][0]["contact"], "boris");
  EXPECT_EQ((*batches)[0][1], (Json{{"contact", "vera"}, {"msgs", Json::array()}, {"gone", Json::object()}, {"cleared", 4}}));
  Json b = big("b", 30);
  b.erase("lts");
  EXPECT_EQ((*batches)[1], Json::array({{{"contact", "vera"}, {"msgs", Json::array({b})}}}));
}

TEST(ChatSyncCollect, ReadsMarksOnlyFromAWellFormedDocument) {
  using Marks = std::vector<std::pair<std::string, uint64_t>>;
  struct Case {
    Json doc;
    Marks want;
  };
  const Case cases[] = {
      {nullptr, {}},
      {Json::object(), {}},
      {{{"marks", "x"}}, {}},
      {{{"marks", {{"a", 5}, {"b", -1}}}}, {}},
      {{{"marks", {{"a", 5}, {"b", 1.5}}}}, {}},
      {{{"marks", {{"a", 5}, {"b", 0}}}}, {{"a", 5}, {"b", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(chatsync_marks_read(c.doc), c.want) << c.doc.dump();
}

}  // namespace
}  // namespace korvel
