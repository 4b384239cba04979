// The merge of one copy from an own device into the local conversation.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/chat_sync/chatsync_rules.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Drives chatsync_merge with hand-built entries and checks everything it touches: the message
// list, the unread count and the document of "cleared" and "gone" records, all changed in place,
// plus the returned flag that tells whether anything changed. Within one call the clear and the
// removals come before the messages, and unread is counted on arrival and then recounted. kNow is
// the time passed in as the present. The merge writes it as "lts" into a record it takes over, so
// an expected "lts" of 777 marks a record written by this call and 1 marks one left alone.
constexpr uint64_t kNow = 777;

// The extras are laid over the defaults, so a case can turn "out" to false. Without "mts" in them
// the message is unstamped, and as an own message it doesn't add to unread.
Json msg(std::string id, Json extra = Json::object()) {
  Json m = {{"id", std::move(id)}, {"out", true}};
  m.update(extra);
  return m;
}

// Elements must be objects, because value() throws on anything else. A missing id shows up as "?"
// in the comparison.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.value("id", "?"));
  return out;
}

// The rows below fill these fields by position, so a new or moved field has to be matched in each
// row.
struct MergeCase {
  const char* name;
  Json local;  // messages
  Json doc;    // "cleared"/"gone" before
  // Here "cleared" is a plain time and "gone" maps an id to a plain time, while the document keeps
  // a pair of "mts" and "lts" for each.
  Json entry;
  std::vector<std::string> want_ids;
  Json want_cleared;  // null: absent
  Json want_gone;     // null: absent
  // True also when only a record moves: in the row where the message at 301 outlives a removal at
  // 300, the list stays as it was but the stored removal goes from 299 to 300.
  bool changed;
};

// A clear or removal covers messages stamped up to and including its own time, and unstamped ones
// too. With a clear at 500 in the same entry, the copies stamped 500 and unstamped are refused and
// the one at 501 gets in. Applying messages first would need a second pass to take them out again.
TEST(ChatSyncMerge, AppliesClearsAndRemovalsBeforeMessages) {
  const MergeCase cases[] = {
      {"a later clear removes up to it", Json::array({msg("a", {{"mts", 150}}), msg("b"), msg("c", {{"mts", 250}})}),
       {{"cleared", {{"mts", 100}, {"lts", 1}}}}, {{"cleared", 200}}, {"c"}, {{"mts", 200}, {"lts", kNow}}, nullptr,
       true},
      {"an older or equal clear does nothing", Json::array({msg("a", {{"mts", 50}})}),
       {{"cleared", {{"mts", 100}, {"lts", 1}}}}, {{"cleared", 100}}, {"a"}, {{"mts", 100}, {"lts", 1}}, nullptr, false},
      {"a null clear does nothing", Json::array({msg("a")}), Json::object(), {{"cleared", nullptr}}, {"a"}, nullptr,
       nullptr, false},
      {"a removal at the same time removes", Json::array({msg("a", {{"mts", 300}})}), Json::object(),
       {{"gone", {{"a", 300}}}}, {}, nullptr, {{"a", {{"mts", 300}, {"lts", kNow}}}}, true},
      {"a removal older than the message keeps it", Json::array({msg("a", {{"mts", 301}})}),
       {{"gone", {{"a", {{"mts", 299}, {"lts", 1}}}}}}, {{"gone", {{"a", 300}}}}, {"a"}, nullptr,
       {{"a", {{"mts", 300}, {"lts", kNow}}}}, true},
      {"a local record as late stays", Json::array(), {{"gone", {{"a", {{"mts", 300}, {"lts", 1}}}}}},
       {{"gone", {{"a", 300}}}}, {}, nullptr, {{"a", {{"mts", 300}, {"lts", 1}}}}, false},
      {"a removal at 0 removes unstamped but records nothing", Json::array({msg("a"), msg("b", {{"mts", 1}})}),
       Json::object(), {{"gone", {{"a", 0}, {"b", "bad"}}}}, {"b"}, nullptr, Json::object(), true},
      {"a removal stands against its own message in the same entry", Json::array(), Json::object(),
       {{"gone", {{"a", 500}}}, {"msgs", Json::array({msg("a", {{"mts", 500}}), msg("b")})}}, {"b"}, nullptr,
       {{"a", {{"mts", 500}, {"lts", kNow}}}}, true},
      {"a clear stands against older and unstamped copies", Json::array(), Json::object(),
       {{"cleared", 500}, {"msgs", Json::array({msg("a", {{"mts", 500}}), msg("b"), msg("c", {{"mts", 501}})})}}, {"c"},
       {{"mts", 500}, {"lts", kNow}}, nullptr, true},
      {"nothing usable changes nothing", Json::array({msg("a")}), Json::object(),
       {{"msgs", "x"}, {"gone", 5}, {"cleared", nullptr}}, {"a"}, nullptr, nullptr, false},
      {"ids that could name other files are not taken", Json::array(), Json::object(),
       {{"msgs", Json::array({msg("../x", {{"mts", 9}}), msg("", {{"mts", 9}}), msg(std::string(65, 'a'), {{"mts", 9}}),
                              Json{{"id", 5}}, "text", msg(std::string(64, 'b'), {{"mts", 9}})})}},
       {std::string(64, 'b')}, nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    // The merge edits its arguments in place and the table is const, so each row works on copies.
    Json local = c.local;
    Json doc = c.doc;
    uint64_t unread = 0;
    EXPECT_EQ(chatsync_merge(local, unread, doc, c.entry, kNow), c.changed) << c.name;
    EXPECT_EQ(ids(local), c.want_ids) << c.name;
    EXPECT_EQ(doc.contains("cleared") ? doc["cleared"] : Json(), c.want_cleared) << c.name;
    // An absent key is compared as null, which is not equal to an empty object. The row with a
    // removal at 0 relies on this: there "gone" is expected to exist and be empty.
    EXPECT_EQ(doc.contains("gone") ? doc["gone"] : Json(), c.want_gone) << c.name;
  }
}

TEST(ChatSyncMerge, TheNewerCopyReplacesByItsTimeAndKeepsTheLocalFile) {
  Json local = Json::array({msg("a", {{"mts", 10}, {"text", "old"}}),
                            msg("f", {{"mts", 10}, {"kind", "file"}, {"out", false}, {"file", {{"state", "done"}}}}),
                            msg("z", {{"mts", 10}, {"text", "z"}})});
  Json doc = Json::object();
  uint64_t unread = 0;
  const Json entry = {
      {"msgs", Json::array({msg("a", {{"mts", 10}, {"text", "same time"}}), msg("z", {{"mts", 11}, {"text", "new"}, {"lts", 3}}),
                            msg("f", {{"mts", 12}, {"kind", "file"}, {"out", false}, {"file", {{"state", "sending"}}}})})}};
  EXPECT_TRUE(chatsync_merge(local, unread, doc, entry, kNow));
  // The copies arrive as a, z, f. None carries a time for placing, so each replaces its message
  // where it stands.
  EXPECT_EQ(ids(local), (std::vector<std::string>{"a", "f", "z"}));
  // Copies stamped in the same millisecond: the greater one wins, on either side.
  EXPECT_EQ(local[0]["text"], "same time");
  {
    // The same pair with the sides swapped. Both devices must end with "same time", or two copies
    // with equal stamps would leave them different for good.
    Json other = Json::array({msg("a", {{"mts", 10}, {"text", "same time"}})});
    Json other_doc = Json::object();
    uint64_t n = 0;
    EXPECT_FALSE(chatsync_merge(other, n, other_doc, {{"msgs", Json::array({msg("a", {{"mts", 10}, {"text", "old"}})})}}, kNow));
    EXPECT_EQ(other[0]["text"], "same time");
  }
  EXPECT_EQ(local[1]["file"], (Json{{"state", "done"}}));
  // The newer stamp shows that the copy was taken, so the "done" above was kept on purpose and not
  // because the copy was refused.
  EXPECT_EQ(local[1]["mts"], 12);
  EXPECT_EQ(local[2], msg("z", {{"mts", 11}, {"text", "new"}}));  // without "lts"

  // A newer copy with another time moves to that time's place (the device that sent it
  // stored the message earlier); one with the same time stays where it is.
  Json timed = Json::array({msg("p", {{"mts", 5}, {"at", 100}}), msg("q", {{"mts", 5}, {"at", 200}}),
                            msg("r", {{"mts", 5}, {"at", 300}})});
  // Stamp 6 beats 5, and time 150 puts r between p at 100 and q at 200.
  EXPECT_TRUE(chatsync_merge(timed, unread, doc, {{"msgs", Json::array({msg("r", {{"mts", 6}, {"at", 150}})})}}, kNow));
  EXPECT_EQ(ids(timed), (std::vector<std::string>{"p", "r", "q"}));
  EXPECT_EQ(timed[1]["at"], 150);
  EXPECT_TRUE(chatsync_merge(timed, unread, doc, {{"msgs", Json::array({msg("p", {{"mts", 7}, {"at", 100}})})}}, kNow));
  EXPECT_EQ(ids(timed), (std::vector<std::string>{"p", "r", "q"}));

  // A local copy without "mts" gives way to any stamped copy, not to an unstamped one.
  Json bare = Json::array({msg("b", {{"text", "1"}})});
  // The arriving text is the greater one, so this also shows that the rule for equal stamps
  // doesn't apply when neither copy has a stamp.
  EXPECT_FALSE(chatsync_merge(bare, unread, doc, {{"msgs", Json::array({msg("b", {{"text", "2"}})})}}, kNow));
  // The same message comes twice in one entry. The second must find the first already merged, or
  // the list would hold it twice.
  EXPECT_TRUE(chatsync_merge(bare, unread, doc, {{"msgs", Json::array({msg("b", {{"mts", 1}}), msg("b", {{"mts", 1}})})}}, kNow));
  EXPECT_EQ(bare.size(), 1u);
}

// A message is placed by "at", or by "ts" when "at" is missing or unusable: with "at" -1 and "ts"
// 45 it lands between 40 and 50. With neither it goes to the front. An incoming file starts over
// as "wait" whatever state the sender had, since that state describes the sender's own copy.
TEST(ChatSyncMerge, NewMessagesGoByTheirTimeWithTheirFileStateAndUnread) {
  struct Case {
    const char* name;
    Json copy;
    std::vector<std::string> want_ids;
    Json want_file;  // null: absent
    uint64_t want_unread;
  };
  const Json in = {{"out", false}};
  const Case cases[] = {
      {"at 50 goes after the equal one", msg("n", {{"at", 50}, {"mts", 1}}), {"l40", "l50", "n", "l60", "lts"}, nullptr, 0},
      // An id that sorts before the local one's still goes behind it: no tie-break by id.
      {"at 50 with a smaller id goes after the equal one too", msg("a", {{"at", 50}, {"mts", 1}}),
       {"l40", "l50", "a", "l60", "lts"}, nullptr, 0},
      {"ts counts without at", msg("n", {{"ts", 45}, {"mts", 1}, {"at", -1}}), {"l40", "n", "l50", "l60", "lts"}, nullptr,
       0},
      {"no time goes first", msg("n", {{"mts", 1}}), {"n", "l40", "l50", "l60", "lts"}, nullptr, 0},
      {"incoming file waits", msg("n", {{"mts", 1}, {"at", 99}, {"kind", "file"}, {"out", false}, {"file", {{"state", "done"}}}}),
       {"l40", "l50", "l60", "lts", "n"}, {{"state", "wait"}}, 1},
      {"own file keeps its record", msg("n", {{"mts", 1}, {"at", 99}, {"kind", "file"}, {"file", {{"state", "sent"}}}}),
       {"l40", "l50", "l60", "lts", "n"}, {{"state", "sent"}}, 0},
      {"an incoming shown one is not unread",
       msg("n", {{"mts", 1}, {"at", 99}, {"out", false}, {"rcpt_sent", {{"shown", true}}}}),
       {"l40", "l50", "l60", "lts", "n"}, nullptr, 0},
      // Counted on arrival, then the recount, which leaves calls out, takes it back.
      {"a new call is counted and recounted", msg("n", {{"mts", 1}, {"at", 99}, {"out", false}, {"kind", "call"}}),
       {"l40", "l50", "l60", "lts", "n"}, nullptr, 0},
  };
  for (const auto& c : cases) {
    // The last message has only "ts", so the rows at 99 also check that stored messages are placed
    // by the same fallback: 99 goes behind 70.
    Json local = Json::array({msg("l40", {{"at", 40}}), msg("l50", {{"at", 50}}), msg("l60", {{"at", 60}}),
                              msg("lts", {{"ts", 70}})});
    Json doc = Json::object();
    uint64_t unread = 0;
    EXPECT_TRUE(chatsync_merge(local, unread, doc, {{"msgs", Json::array({c.copy})}}, kNow)) << c.name;
    EXPECT_EQ(ids(local), c.want_ids) << c.name;
    // The arriving message is "a" in one row and "n" in the others. A row with a different id
    // would not be found here.
    const auto n = std::find_if(local.begin(), local.end(), [](const Json& m) { return m["id"] == "n" || m["id"] == "a"; });
    EXPECT_EQ(n->contains("file") ? (*n)["file"] : Json(), c.want_file) << c.name;
    EXPECT_EQ(unread, c.want_unread) << c.name;
  }
}

TEST(ChatSyncMerge, UnreadGrowsByArrivalsAndOnlyFallsByTheRecount) {
  // Neither message counts as unread: one is a call, the other has already been shown. The numbers
  // below therefore come from a and b alone.
  Json local = Json::array({msg("call", {{"out", false}, {"kind", "call"}}), msg("seen", {{"out", false}, {"rcpt_sent", {{"shown", true}}}})});
  Json doc = Json::object();
  uint64_t unread = 0;
  const Json two = {{"msgs", Json::array({msg("a", {{"out", false}, {"mts", 1}}), msg("b", {{"out", false}, {"mts", 1}})})}};
  EXPECT_TRUE(chatsync_merge(local, unread, doc, two, kNow));
  EXPECT_EQ(unread, 2u);
  // The recount finds two unseen incoming messages: a stored 9 falls to 2, a 1 stays.
  unread = 9;
  // The entry is empty, so the returned true comes from the lowered count alone.
  EXPECT_TRUE(chatsync_merge(local, unread, doc, Json::object(), kNow));
  EXPECT_EQ(unread, 2u);
  unread = 1;
  // The recount gives 2 but may not raise the stored 1, so nothing changes and the result is
  // false.
  EXPECT_FALSE(chatsync_merge(local, unread, doc, Json::object(), kNow));
  EXPECT_EQ(unread, 1u);
}

// There are no expectations on results: an exception that escapes is what fails the test. Seven
// shapes in two roles give 49 rounds, with a as messages and clear, and b as document and
// removals.
TEST(ChatSyncMerge, NeverThrowsOnAnyShape) {
  const Json shapes[] = {nullptr, 5, "x", Json::array(), Json::object(), Json::array({1, "a", nullptr}),
                         {{"id", nullptr}, {"mts", "x"}}};
  for (const auto& a : shapes) {
    for (const auto& b : shapes) {
      Json local = a;
      Json doc = b;
      // Starts above zero so that the recount has something to lower when the list is empty.
      uint64_t unread = 3;
      const Json entry = {{"msgs", a}, {"gone", b}, {"cleared", a}};
      chatsync_merge(local, unread, doc, entry, kNow);
      // A fresh copy, because the merge may have changed the first one. The document is passed on
      // as the merge left it.
      Json list = a;
      chatsync_stamp(b, list, doc, kNow);
    }
  }
}

}  // namespace
}  // namespace korvel
