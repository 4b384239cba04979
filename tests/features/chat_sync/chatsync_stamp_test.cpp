// The change stamps of one conversation write and the clock that issues them.
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/chat_sync/chatsync_rules.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Stands in for the wall clock in the stamping tests. It has to be larger than kGoneKeepMs,
// because the removal test subtracts that from it in unsigned arithmetic: 90 days are
// 7,776,000,000 ms, which leaves 2,224,000,000.
constexpr uint64_t kNow = 10'000'000'000;

struct StampCase {
  const char* name;
  Json old_list;
  Json new_list;
  Json want;  // the stamped new list
};

TEST(ChatSyncStamp, StampsEachMessageByWhetherAndHowItChanged) {
  // The two stamps differ from one another and lie far below kNow, so a kept stamp, a fresh one
  // and a mix-up of the two fields all look different in the result.
  const Json m = {{"id", "a"}, {"text", "x"}, {"mts", 5}, {"lts", 6}};
  const StampCase cases[] = {
      {"unchanged keeps both", Json::array({m}), Json::array({m}), Json::array({m})},
      {"edit takes now for both", Json::array({m}), Json::array({{{"id", "a"}, {"text", "y"}, {"mts", 5}, {"lts", 6}}}),
       Json::array({{{"id", "a"}, {"text", "y"}, {"mts", kNow}, {"lts", kNow}}})},
      {"an integer turned fraction is a change", Json::array({m}),
       Json::array({{{"id", "a"}, {"text", "x"}, {"mts", 5}, {"lts", 6.0}}}),
       Json::array({{{"id", "a"}, {"text", "x"}, {"mts", kNow}, {"lts", kNow}}})},
      {"a copy's own mts stays", Json::array({m}), Json::array({{{"id", "a"}, {"text", "y"}, {"mts", 9}}}),
       Json::array({{{"id", "a"}, {"text", "y"}, {"mts", 9}, {"lts", kNow}}})},
      {"a lost mts stays lost", Json::array({m}), Json::array({{{"id", "a"}, {"text", "y"}}}),
       Json::array({{{"id", "a"}, {"text", "y"}, {"lts", kNow}}})},
      {"both without mts take now", Json::array({{{"id", "a"}}}), Json::array({{{"id", "a"}, {"t", 1}}}),
       Json::array({{{"id", "a"}, {"t", 1}, {"mts", kNow}, {"lts", kNow}}})},
      {"new with mts 1000 keeps it", Json::array(), Json::array({{{"id", "n"}, {"mts", 1000}}}),
       Json::array({{{"id", "n"}, {"mts", 1000}, {"lts", kNow}}})},
      {"new with a bad mts takes now", Json::array(),
       Json::array({{{"id", "n"}, {"mts", -3}}, {{"id", "o"}, {"mts", "7"}}, {{"id", "p"}, {"mts", 1.5}}}),
       Json::array({{{"id", "n"}, {"mts", kNow}, {"lts", kNow}},
                    {{"id", "o"}, {"mts", kNow}, {"lts", kNow}},
                    {{"id", "p"}, {"mts", kNow}, {"lts", kNow}}})},
      {"no string id is new", Json::array({{{"id", 1}, {"mts", 3}}}), Json::array({{{"id", 1}, {"mts", 3}}}),
       Json::array({{{"id", 1}, {"mts", 3}, {"lts", kNow}}})},
      {"a repeated old id compares with the later copy",
       Json::array({{{"id", "a"}, {"v", 1}}, {{"id", "a"}, {"v", 2}, {"mts", 4}}}),
       Json::array({{{"id", "a"}, {"v", 2}, {"mts", 4}}}), Json::array({{{"id", "a"}, {"v", 2}, {"mts", 4}}})},
  };
  for (const auto& c : cases) {
    // Stamping rewrites the list in place and the cases are const, so it works on a copy.
    Json list = c.new_list;
    Json doc = Json::object();
    chatsync_stamp(c.old_list, list, doc, kNow);
    // This comparison takes numbers by value, so 6 equals 6.0 and a signed 5 equals an unsigned
    // one. The case of the integer turned fraction therefore shows itself through the fresh
    // stamps, not through the number's type.
    EXPECT_EQ(list, c.want) << c.name;
    // No case drops a message with a string id, so a "gone" here would record a removal that never
    // happened.
    EXPECT_FALSE(doc.contains("gone")) << c.name;
  }
}

struct RemovalCase {
  const char* name;
  Json doc;       // before, without "messages"
  Json old_list;  // the new list is empty
  // With null the whole document is compared with its state before, so "cleared" must stay as it
  // was too.
  Json want_gone;  // null: "gone" untouched
};

TEST(ChatSyncStamp, RecordsRemovalsOutsideAClear) {
  // The boundary itself counts as expired: an entry at old_time goes, one at old_time + 1 stays.
  // In the case cleared at 500, "x" (400) and "w" (500) fall under the clear and "z" has no time
  // at all, so "y" (600) alone gets a record.
  const uint64_t old_time = kNow - kGoneKeepMs;
  const RemovalCase cases[] = {
      {"two deletions share one time", Json::object(), Json::array({{{"id", "a"}}, {{"id", "b"}, {"mts", 3}}}),
       {{"a", {{"mts", kNow}, {"lts", kNow}}}, {"b", {{"mts", kNow}, {"lts", kNow}}}}},
      {"an existing entry stays", {{"gone", {{"a", {{"mts", kNow - 7}, {"lts", 8}}}}}}, Json::array({{{"id", "a"}}}),
       {{"a", {{"mts", kNow - 7}, {"lts", 8}}}}},
      {"cleared at 500", {{"cleared", {{"mts", 500}, {"lts", 500}}}},
       Json::array({{{"id", "x"}, {"mts", 400}}, {{"id", "y"}, {"mts", 600}}, {{"id", "z"}}, {{"id", "w"}, {"mts", 500}}}),
       {{"y", {{"mts", kNow}, {"lts", kNow}}}}},
      {"gone not an object is replaced", {{"gone", "junk"}}, Json::array({{{"id", "a"}}}),
       {{"a", {{"mts", kNow}, {"lts", kNow}}}}},
      {"exactly 90 days old and unstamped entries expire",
       {{"gone", {{"old", {{"mts", old_time}, {"lts", 1}}}, {"young", {{"mts", old_time + 1}}}, {"bare", 5}}}},
       Json::array({{{"id", "a"}}}),
       {{"young", {{"mts", old_time + 1}}}, {"a", {{"mts", kNow}, {"lts", kNow}}}}},
      {"a write removing nothing leaves expired entries", {{"gone", {{"old", {{"mts", 1}}}}}}, Json::array(), nullptr},
      {"a clear's own removals leave expired entries", {{"cleared", {{"mts", 10}}}, {"gone", {{"old", {{"mts", 1}}}}}},
       Json::array({{{"id", "a"}, {"mts", 9}}}), nullptr},
  };
  for (const auto& c : cases) {
    Json doc = c.doc;
    // An empty new list makes each old message a removal; what the document already holds then
    // decides whether it is recorded.
    Json list = Json::array();
    const Json before = doc;
    chatsync_stamp(c.old_list, list, doc, kNow);
    if (c.want_gone.is_null()) {
      EXPECT_EQ(doc, before) << c.name;
    } else {
      EXPECT_EQ(doc["gone"], c.want_gone) << c.name;
    }
  }
}

TEST(ChatSyncStamp, CapsGoneAt3000DroppingTheOldestAndAmongThemTheGreatestIds) {
  Json doc = {{"gone", Json::object()}};
  // 2998 young entries, and two of the smallest time: with the new one that is 3001, and
  // "k1" goes while "k0" stays.
  for (int i = 0; i < 2998; ++i) doc["gone"]["y" + std::to_string(i)] = {{"mts", kNow - 100 + (i % 50)}, {"lts", 1}};
  // Both share one time, so the id has to break the tie. At kNow - 1000 they are older than the
  // others, which start at kNow - 100, yet far too young to expire, so the cap alone can drop one.
  doc["gone"]["k0"] = {{"mts", kNow - 1000}, {"lts", 1}};
  doc["gone"]["k1"] = {{"mts", kNow - 1000}, {"lts", 1}};
  Json list = Json::array();
  chatsync_stamp(Json::array({{{"id", "new"}}}), list, doc, kNow);
  ASSERT_EQ(doc["gone"].size(), 3000u);
  EXPECT_TRUE(doc["gone"].contains("new"));
  EXPECT_TRUE(doc["gone"].contains("k0"));
  EXPECT_FALSE(doc["gone"].contains("k1"));
}

// Makes the same change twice, then stamps one copy from the touched messages and the other by
// comparing whole lists. The whole-list result serves as the reference, so the cases carry no
// expected values.
TEST(ChatSyncStamp, StampsOfTheTouchedMessagesEqualTheWholeOnes) {
  struct Case {
    const char* name;
    Json old_list;
    Json doc;
    std::function<void(ChatListEdit&)> change;
  };
  const Json a = {{"id", "a"}, {"text", "x"}, {"mts", 5}, {"lts", 6}};
  // Its "mts" is 50 ahead of the time passed in, as after a wall clock stepped back, so the latest
  // stamp in the list is not the current time.
  const Json future = {{"id", "f"}, {"text", "x"}, {"mts", kNow + 50}, {"lts", 6}};
  auto edit_text = [](std::string id, std::string text) {
    // Captures by value, because the returned function runs after the parameters are gone.
    return [=](ChatListEdit& e) {
      if (auto i = e.find(id)) e.at(*i)["text"] = text;
    };
  };
  const Case cases[] = {
      {"an edit", Json::array({a, future}), Json::object(), edit_text("a", "y")},
      {"an edit to the same text", Json::array({a}), Json::object(), edit_text("a", "x")},
      {"the latest stamp on the edited message", Json::array({a, future}), Json::object(), edit_text("f", "y")},
      {"an addition with and without its own mts", Json::array({a}), Json::object(),
       [](ChatListEdit& e) {
         e.insert_in_order(Json{{"id", "n"}, {"at", 1}});
         e.insert_in_order(Json{{"id", "o"}, {"at", 2}, {"mts", 3}});
       }},
      {"a removal record later than every message", Json::array({a}),
       Json{{"gone", {{"z", {{"mts", kNow + 9}, {"lts", 1}}}}}}, edit_text("a", "y")},
      {"a clear later than every message", Json::array({a}), Json{{"cleared", {{"mts", kNow + 7}, {"lts", 1}}}},
       [](ChatListEdit& e) { e.insert_in_order(Json{{"id", "n"}, {"at", 1}}); }},
      {"nothing touched", Json::array({a, future}), Json::object(), [](ChatListEdit&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Separate lists, documents and clocks keep the first stamping from influencing the second.
    Json touched_list = c.old_list;
    Json whole_list = c.old_list;
    Json touched_doc = c.doc;
    Json whole_doc = c.doc;
    ChatListEdit touched(touched_list);
    ChatListEdit whole(whole_list);
    c.change(touched);
    c.change(whole);
    SyncClock touched_clock;
    SyncClock whole_clock;
    uint64_t latest_before = 0;  // as the chat keeps it for the list before the change
    // Taken from the list before the change, and from messages alone: with the removal record at
    // kNow + 9 it is just 5, so the later time has to come from the document.
    for (const Json& m : c.old_list) latest_before = std::max(latest_before, sync_stamp_at(m, "mts"));
    chatsync_stamp_touched_clocked(touched_clock, touched.touched(), touched_list, touched_doc, kNow, latest_before);
    chatsync_stamp_clocked(whole_clock, whole.before(), whole_list, whole_doc, kNow);
    // Comparing the text is stricter than comparing the values: 6 and 6.0 would be equal as JSON
    // numbers but are written differently.
    EXPECT_EQ(touched_list.dump(), whole_list.dump());
    EXPECT_EQ(touched_doc.dump(), whole_doc.dump());
    // The next stamp follows from the last one, so clocks that differed here would make later
    // writes differ even where these lists agree.
    EXPECT_EQ(touched_clock.last(), whole_clock.last());
  }
}

TEST(ChatSyncStamp, TheClockNeverRepeatsNorGoesBackAndStartsAboveItsSeed) {
  SyncClock clock;
  EXPECT_EQ(clock.issue(1000), 1000u);
  EXPECT_EQ(clock.issue(1000), 1001u);
  EXPECT_EQ(clock.issue(400), 1002u);  // the wall clock stepped back
  EXPECT_EQ(clock.issue(5000), 5000u);
  // A negative wall time must not wrap into a huge unsigned stamp; it counts as a clock that is
  // behind, so the result is one above 5000.
  EXPECT_EQ(clock.issue(-5), 5001u);
  SyncClock seeded;
  seeded.seed(9000);
  seeded.seed(100);  // a seed never lowers it
  // The wall clock is behind the seed, so the answer is the larger seed plus one: 9000 + 1.
  EXPECT_EQ(seeded.issue(2000), 9001u);

  // Many threads at once still get distinct values.
  SyncClock shared;
  // Sized before the threads start, so the references they hold stay valid. Each thread fills its
  // own vector, which leaves the clock as the one thing they share.
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&shared, &g] {
      // The same wall time on each call forces nearly all values to come from counting up, where
      // two threads could collide.
      for (int i = 0; i < 10000; ++i) g.push_back(shared.issue(7));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  // adjacent_find sees equal neighbours only, so the values must be sorted first.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 40000u);
}

}  // namespace
}  // namespace korvel
