// Settling proposed event changes, the calendar list, and the automatic lines of contact
// sharing.
#include "base/blake3.h"
#include "base/codec.h"
#include "tests/features/chat/chat_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// 32 hex digits, the same length as the key the group test below computes from 16 digest bytes.
// The three builders share it, so an event, its edits and its answers refer to each other unless a
// test overrides the field.
const std::string kEid = "0123456789abcdef0123456789abcdef";

// Starts at revision 1, so the next edit in sequence carries 2. Fields in extra replace the
// defaults or add to them; the object check is needed because extra is null by default and
// nlohmann's update throws on a non-object.
Json event(Json extra = {}) {
  Json e{{"id", "ev"}, {"kind", "event"}, {"title", "Старт"}, {"start", 10}, {"eid", kEid}, {"rev", 1},
         {"end", 20}, {"who", {"u1"}}};
  if (extra.is_object()) e.update(extra);
  return e;
}
// Carries neither "end" nor "who", which lets a test tell fields an edit clears from fields it
// leaves alone.
Json edit(std::string id, uint64_t rev, bool out, Json extra = {}) {
  Json e{{"id", std::move(id)}, {"kind", "event_edit"}, {"eid", kEid}, {"rev", rev}, {"title", "Новое"},
         {"start", 30}, {"out", out}};
  if (extra.is_object()) e.update(extra);
  return e;
}
// The id is made of revision and side, so vote(2, false, ...) is "v2i" and two answers from one
// side to one revision share an id. A null ok leaves the field out altogether instead of storing
// null.
Json vote(uint64_t rev, bool out, Json ok) {
  Json v{{"id", "v" + std::to_string(rev) + (out ? "o" : "i")}, {"kind", "event_vote"}, {"eid", kEid}, {"rev", rev},
         {"out", out}};
  if (!ok.is_null()) v["ok"] = ok;
  return v;
}

// Null means the message is there but still unsettled; the string "absent" keeps a missing message
// from passing as a pending one.
Json result_of(const Json& list, std::string_view id) {
  for (const auto& m : list) {
    if (m.value("id", "") == id) return m.contains("result") ? m["result"] : Json();
  }
  return "absent";
}

TEST(ChatEventsTest, OneToOneResolutionByTable) {
  struct Row {
    const char* name;
    Json list;
    std::string edit_id;
    Json result;  // null: still pending
  };
  // An answer counts only from the side opposite the edit: with the event at 1, edit 2 with
  // out=true is applied by an answer with out=false and stays pending on one with out=true. In the
  // skipped row e3 asks for 3 while the event is at 1 and goes stale, though e2 is accepted
  // further down the list. In the chain row e2 first brings the event to 2, which makes 3 the next
  // revision.
  const std::vector<Row> rows = {
      {"accepted", {event(), edit("e2", 2, true), vote(2, false, true)}, "e2", "applied"},
      {"answer from the same side", {event(), edit("e2", 2, true), vote(2, true, true)}, "e2", nullptr},
      {"answer before the edit", {event(), vote(2, false, true), edit("e2", 2, true)}, "e2", "applied"},
      {"refused", {event(), edit("e2", 2, true), vote(2, false, false)}, "e2", "rejected"},
      {"answer without ok", {event(), edit("e2", 2, true), vote(2, false, nullptr)}, "e2", "rejected"},
      {"revision skipped", {event(), edit("e3", 3, true), edit("e2", 2, true), vote(2, false, true)}, "e3", "stale"},
      {"first answer decides", {event(), edit("e2", 2, false), vote(2, true, false), vote(2, true, true)}, "e2",
       "rejected"},
      {"no event", {edit("e2", 2, true), vote(2, false, true)}, "e2", nullptr},
      {"chain settles in one pass",
       {event(), edit("e2", 2, true), vote(2, false, true), edit("e3", 3, false, {{"id", "e3"}}), vote(3, true, true)},
       "e3", "applied"},
  };
  for (const auto& row : rows) {
    // Resolution rewrites the list in place, so it works on a copy of the const row.
    Json list = row.list;
    chat_events_resolve(list);
    EXPECT_EQ(result_of(list, row.edit_id), row.result) << row.name;
  }
  Json list = {event(), edit("e2", 2, true, {{"place", "Дом"}}), vote(2, false, true)};
  chat_events_resolve(list);
  // The whole event is compared: "end" 20 is gone because the edit has none, "who" survives
  // although the edit lacks it too, and "place" is new.
  EXPECT_EQ(list[0], (Json{{"id", "ev"}, {"kind", "event"}, {"title", "Новое"}, {"start", 30}, {"eid", kEid}, {"rev", 2},
                           {"who", {"u1"}}, {"place", "Дом"}}));
}

TEST(ChatEventsTest, GroupResolutionAndTheEventKey) {
  // No answers are needed here and revisions may jump: 1 goes straight to 5, after which 4 is
  // behind and stale.
  Json list = {event(), edit("e5", 5, true), edit("e4", 4, false)};
  chat_events_resolve_group(list);
  EXPECT_EQ(result_of(list, "e5"), "applied");
  EXPECT_EQ(result_of(list, "e4"), "stale");
  EXPECT_EQ(list[0]["rev"], 5);

  // An event without "eid" is found by the key of its id, and takes the edit's eid after.
  Json plain{{"id", "abc"}, {"kind", "event"}, {"title", "T"}, {"start", 1}};
  const std::string key = chat_event_key(plain);
  auto digest = blake3_hash(std::string_view("abc"));
  EXPECT_EQ(key, hex_encode(std::span<const uint8_t>(digest.data(), 16)));
  Json list2 = {plain, edit("e2", 2, true, {{"eid", key}}), vote(2, false, true)};
  // vote() writes kEid, so the answer has to be pointed at the computed key by hand.
  list2[2]["eid"] = key;
  chat_events_resolve(list2);
  EXPECT_EQ(list2[0]["eid"], key);
  EXPECT_EQ(list2[0]["rev"], 2);
  // Two events of one key: the edit acts on the first.
  Json list3 = {event({{"id", "a"}}), event({{"id", "b"}}), edit("e2", 2, true), vote(2, false, true)};
  chat_events_resolve(list3);
  EXPECT_EQ(list3[0]["title"], "Новое");
  EXPECT_EQ(list3[1]["title"], "Старт");
}

class ChatLinesTest : public testing::ChatFixture {};

TEST_F(ChatLinesTest, AutomaticLinesAreWrittenOnceAndListed) {
  // The message id is a hash of the line's type and key, so the repeated call finds its line
  // already written. Six calls leave four messages: one is this repeat, another the unknown type
  // "bogus".
  chat_add_share_event(chat(), "boris", "K", "added", "Анна", "");
  chat_add_share_event(chat(), "boris", "K", "added", "Анна", "");
  chat_add_share_event(chat(), "boris", "S", "share_out", "Вера", "Борис");
  chat_add_share_event(chat(), "boris", "S", "share_by", "Вера", "Борис");
  chat_add_share_event(chat(), "boris", "S", "share_in", "Вера", "");
  chat_add_share_event(chat(), "boris", "S", "bogus", "x", "y");
  Json m = messages("boris");
  ASSERT_EQ(m.size(), 4u);
  auto h = [](std::string text) {
    auto d = blake3_hash(std::string_view(text));
    return hex_encode(std::span<const uint8_t>(d.data(), 16));
  };
  // The fixture's clock is manual, so the stored times can be compared exactly.
  const uint64_t t = now();
  EXPECT_EQ(m[0], (Json{{"id", h("auto|added|K")}, {"ts", t}, {"at", t}, {"start", t}, {"kind", "event"},
                        {"eid", h("auto-eid|added|K")}, {"rev", 1}, {"title", "Вы и «Анна» добавили друг друга в контакты"},
                        {"out", true}, {"auto", {{"t", "added"}, {"a", "Анна"}, {"b", ""}}}}));
  EXPECT_EQ(m[1]["title"], "Вы поделились контактом «Вера» с «Борис»");
  EXPECT_EQ(m[2]["title"], "«Вера» поделился вашим контактом с «Борис»");
  EXPECT_EQ(m[3]["title"], "«Вера» поделился с вами контактом «»");
  // Both lines use key "S"; the type within the hashed text keeps them apart.
  EXPECT_NE(m[1]["id"], m[2]["id"]);
  // Counts both event types together, since only one event per written line matters here.
  EXPECT_EQ(events_of("comm_chat_upd").size() + events_of("comm_chat").size(), 4u);

  // Without "out", "rev" or "auto" and with a null place: the listing below gives out as false,
  // omits the others and supplies a computed eid.
  ASSERT_OK(append("vera", Json{{"id", "x1"}, {"kind", "event"}, {"title", "Т"}, {"start", 5}, {"place", nullptr}}));
  clear_records();
  chat_list_events(chat(), {"boris", "nobody", "vera", "vera"});
  auto ev = events_of("comm_events");
  ASSERT_EQ(ev.size(), 1u);
  const Json& items = ev[0]["items"];
  // Four lines from boris, none from the chat without a document, and one from vera for each time
  // she is named: 4 + 0 + 1 + 1.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], (Json{{"chat", "boris"}, {"msg", h("auto|added|K")}, {"out", true},
                            {"title", "Вы и «Анна» добавили друг друга в контакты"}, {"start", t},
                            {"eid", h("auto-eid|added|K")}, {"rev", 1},
                            {"auto", {{"t", "added"}, {"a", "Анна"}, {"b", ""}}}}));
  EXPECT_EQ(items[4], (Json{{"chat", "vera"}, {"msg", "x1"}, {"out", false}, {"title", "Т"}, {"start", 5},
                            {"eid", chat_event_key(Json{{"id", "x1"}})}}));
  EXPECT_EQ(items[5], items[4]);

  std::vector<std::string> many(2001, "nobody");
  // Index 2000 is the 2001st id, one past what the listing covers, so the events of boris must not
  // appear.
  many[2000] = "boris";
  chat_list_events(chat(), many);
  EXPECT_EQ(events_of("comm_events").back()["items"], Json::array());

  closed = true;
  chat_add_share_event(chat(), "vera", "K", "added", "a", "");
  chat_list_events(chat(), {"boris"});
  EXPECT_EQ(events_of("comm_events").back()["items"], Json::array());
}

TEST_F(ChatLinesTest, ShareRequestAndSharingLines) {
  bool added = false;
  ASSERT_OK(chat_update(chat(), "boris", chat_update_add_share_ask("S1", 50, {{"nick", "Вера"}}, Json::array(), added)));
  EXPECT_TRUE(added);
  // A repeated request reports added as false and changes nothing: the time stays 50, not 60, and
  // unread stays 1.
  ASSERT_OK(chat_update(chat(), "boris", chat_update_add_share_ask("S1", 60, {{"nick", "Вера"}}, Json::array(), added)));
  EXPECT_FALSE(added);
  EXPECT_EQ(stored("boris")["unread"], 1);
  EXPECT_EQ(messages("boris")[0], (Json{{"id", "S1"}, {"ts", 50}, {"at", 50}, {"kind", "share_ask"}, {"out", false},
                                        {"card", {{"nick", "Вера"}}}, {"devices", Json::array()}}));
  ASSERT_OK(chat_update(chat(), "vera", chat_update_add_share("S1", 70, {{"id", "boris"}})));
  // Unlike the request above, this update doesn't look for an existing id, so the same share is
  // appended twice.
  ASSERT_OK(chat_update(chat(), "vera", chat_update_add_share("S1", 70, {{"id", "boris"}})));
  Json v = messages("vera");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], (Json{{"id", "S1"}, {"ts", 70}, {"at", 70}, {"kind", "share"}, {"out", true}, {"state", "pending"},
                        {"card", {{"id", "boris"}}}, {"answer", "wait"}}));
}

// Posting settles a waiting edit with the appended answer.
TEST_F(ChatLinesTest, PostingRunsTheResolution) {
  ASSERT_OK(append("boris", event()));
  ASSERT_OK(append("boris", edit("e2", 2, false)));
  // The edit came in with out=false, so the answer posted from this side is the opposite one and
  // settles it.
  ASSERT_OK(chat_post(chat(), "boris", Json{{"kind", "event_vote"}, {"eid", kEid}, {"rev", 2}, {"ok", true}}));
  Json m = messages("boris");
  EXPECT_EQ(m[1]["result"], "applied");
  EXPECT_EQ(m[0]["title"], "Новое");
}

}  // namespace
}  // namespace korvel
