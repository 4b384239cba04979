// Changes that name the messages they touch, against the same changes run as plain ones
// (copied and compared whole): the stored document, the interface change, the list entry
// and the sync wake agree after every step.
#include <functional>
#include <string>
#include <vector>

#include "features/chat/chat_internal.h"
#include "features/chat_sync/chatsync_rules.h"
#include "tests/features/chat/chat_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// The two chats start each case from the same stored text and get the same steps, so a difference
// between them comes from the way the change was run.
constexpr const char* kTracked = "boris";
constexpr const char* kPlain = "vera";

// `mts` starts equal to `at`, so a message's time in a case is also its first stamp.
Json msg(std::string id, uint64_t at, bool out = false) {
  return Json{{"id", std::move(id)}, {"kind", "text"}, {"text", "t"}, {"out", out}, {"at", at}, {"mts", at}};
}

// Ids count from m0 and times from `first_at`: list_of(5) gives m0 at 100 up to m4 at 104, so an
// arrival at 102 belongs in the middle and one at 1 at the front.
Json list_of(size_t n, uint64_t first_at = 100) {
  Json out = Json::array();
  for (size_t i = 0; i < n; ++i) out.push_back(msg("m" + std::to_string(i), first_at + i));
  return out;
}

// The same change run through the procedure that copies and compares the whole list.
ChatChange plain(ChatChange c) {
  // The lambda passes the same three arguments through, so both chats run the same body and differ
  // only in this wrapper.
  return [c = std::move(c)](Json& m, uint64_t& u, Json& d) -> Status { return c(m, u, d); };
}

using Step = std::function<ChatChange()>;

struct Case {
  const char* name;
  // A default Json() is written as the text "null", which is how the empty conversation begins.
  Json doc;  // stored before the first step
  // Each step is a factory called once per run. The change it returns is then executed twice,
  // first tracked and then plain, so it must not use up or alter what it captured.
  std::vector<Step> steps;
};

// run() seeds both chats with one document and run_step() applies each step to both, comparing
// them after each one. The hooks set in SetUp() take part in both runs: they stamp the messages
// and count the wakes.
class ChatTrackedTest : public testing::ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    use_sync();
    sync_stamp = [](const Json& o, Json& n, Json& d, uint64_t now) { chatsync_stamp(o, n, d, now); };
    // Besides stamping, this hook recomputes `latest` the slow way, so a value the chat carried
    // over wrongly fails at the step that used it.
    sync_stamp_touched = [](std::span<const ChatTouched> t, Json& m, const Json&, uint64_t now, uint64_t latest) {
      // The latest stamp the chat kept is the list's before the change, looked at whole.
      uint64_t want = 0;
      // Walks the list and the touched entries together, which needs the entries in ascending
      // position. A touched message counts by its former stamp, an added one (null `before`) not
      // at all. With stamps 100, 101, 102 and a new message at position 3, `want` is 102.
      auto next = t.begin();
      for (size_t i = 0; i < m.size(); ++i) {
        const bool touched = next != t.end() && next->pos == i;
        const Json* was = touched ? next->before : &m[i];
        if (touched) ++next;
        if (was) want = std::max(want, sync_stamp_at(*was, "mts"));
      }
      EXPECT_EQ(latest, want);
      // Comes after the walk because it may write to `m`; new stamps would otherwise be taken for
      // the ones held before the change.
      chatsync_stamp_touched(t, m, now);
    };
    sync_changed = [this](uint64_t) { ++wakes; };
  }

  // Runs one step on both chats; fails the test where they disagree.
  void run_step(const Case& c, size_t i, const Step& step) {
    const std::string where = std::string(c.name) + ", step " + std::to_string(i);
    // Each step a little later, so the stamps tell the steps apart.
    clock_->advance(std::chrono::milliseconds(1));
    ChatChange change = step();
    // An empty change stands for a restart, see restart(). It must be replaced before the updates
    // below, since there is nothing in it to call.
    if (!change) {
      // A restart: every cache goes; the changes that follow read the stored documents.
      chat().forget_caches();
      // No message in the cases has the id "none", so this marks nothing but still sends both
      // chats through an update with their caches gone.
      change = chat_update_mark_sent("none");
    }
    wakes = 0;
    Status tracked = chat_update(chat(), kTracked, change);
    // Saved before the counter is reset, as both runs count into the same `wakes`.
    const int tracked_wakes = wakes;
    wakes = 0;
    // The clock does not move between the two updates, so both chats get the same time and their
    // stamps can be compared exactly.
    Status whole = chat_update(chat(), kPlain, plain(change));
    // Only success or failure has to match, so a step refused on both sides passes here. A
    // mismatch leaves this step alone; run() still goes on to the next one.
    ASSERT_EQ(tracked.has_value(), whole.has_value()) << where;
    EXPECT_EQ(tracked_wakes, wakes) << where;
    EXPECT_EQ(puts[chat_store_key(kTracked)], puts[chat_store_key(kPlain)]) << where;
    // Compared as text because Json equality treats 1 and 1.0 as the same value, while their dumps
    // differ.
    EXPECT_EQ(stored(kTracked).dump(), stored(kPlain).dump()) << where;
    auto loaded = chat_load(chat(), kTracked);
    auto loaded_plain = chat_load(chat(), kPlain);
    ASSERT_OK(loaded);
    ASSERT_OK(loaded_plain);
    EXPECT_EQ(loaded->dump(), loaded_plain->dump()) << where;
    // Stands in for a chat with nothing pending. Asking contains() first keeps operator[] from
    // creating an entry in the state under test, and the named object outlives the references `a`
    // and `b`.
    const ChatPending none;
    const ChatPending& a = chat().pending.contains(kTracked) ? chat().pending[kTracked] : none;
    const ChatPending& b = chat().pending.contains(kPlain) ? chat().pending[kPlain] : none;
    EXPECT_EQ(Json(a.msgs).dump(), Json(b.msgs).dump()) << where;
    EXPECT_EQ(a.removed, b.removed) << where;
    EXPECT_EQ(chat().list_cache[kTracked].last.dump(), chat().list_cache[kPlain].last.dump()) << where;
    EXPECT_EQ(chat().list_cache[kTracked].unread, chat().list_cache[kPlain].unread) << where;
  }

  void run(const Case& c) {
    for (const char* id : {kTracked, kPlain}) put_raw(chat_store_key(id), c.doc.dump());
    // The cases reuse the same two ids, so without this a case could go on from the documents
    // cached by the previous one.
    chat().forget_caches();
    for (size_t i = 0; i < c.steps.size(); ++i) run_step(c, i, c.steps[i]);
  }

  int wakes = 0;
  // Steps keep a pointer to this flag and write through it when their change runs, so it lives in
  // the fixture, which outlasts them. The two runs overwrite each other's value.
  bool added = false;
};

// The capture copies the pointer `added`, not the flag, so the change writes to the caller's
// variable.
Step incoming(std::string id, uint64_t at, bool* added) {
  return [=] { return chat_update_add_incoming(Json{{"id", id}, {"kind", "text"}, {"text", "новое"}}, at, *added); };
}
Step mark_sent(std::string id) {
  return [=] { return chat_update_mark_sent(id); };
}
Step file_cloud(std::string id, std::string cloud) {
  return [=] { return chat_update_set_file_cloud(id, cloud); };
}
// A plain change between tracked ones: the deletion of one message.
Step erase(std::string id) {
  // Returns a bare lambda rather than a chat_tracked_change(), so both chats take the plain path
  // here and the next tracked change has to continue from its result.
  return [=]() -> ChatChange {
    return [id](Json& messages, uint64_t&, Json&) -> Status {
      for (auto it = messages.begin(); it != messages.end(); ++it) {
        if (it->value("id", "") == id) {
          // erase() invalidates the iterator, so the loop has to end here. Only the first message
          // with the id goes; an unknown id changes nothing and still succeeds.
          messages.erase(it);
          break;
        }
      }
      return {};
    };
  };
}
// A tracked change that reacts to a message in place.
Step react(std::string id, std::string emoji) {
  return [=] {
    return chat_tracked_change([id, emoji](ChatListEdit& edit, uint64_t&) -> Status {
      // An id that is not in the list leaves it untouched and the change still succeeds.
      if (auto at = edit.find(id)) chat_reactions_update(edit.at(*at), "me", emoji);
      return {};
    });
  };
}
// A tracked change that gives up naming what it touches.
Step drop_all_out() {
  return [] {
    return chat_tracked_change([](ChatListEdit& edit, uint64_t& unread) -> Status {
      // `all` refers to the list itself, so the assignment below replaces its contents. Messages
      // without an `out` member count as incoming and are kept.
      Json& all = edit.whole();
      Json kept = Json::array();
      for (auto& m : all) {
        if (!m.value("out", false)) kept.push_back(m);
      }
      all = std::move(kept);
      unread = 0;
      return {};
    });
  };
}
// Two messages touched and one added in one change, the addition before them.
Step touch_two_then_add(std::string a, std::string b, uint64_t at) {
  // With m0 to m3 at 100 to 103 and `at` 50, the new message lands at 0 and moves the edited m1
  // from 1 to 2 and m3 from 3 to 4, so the positions noted earlier must follow. `a` is edited
  // twice to check that it is still handled as one touched message.
  return [=] {
    return chat_tracked_change([=](ChatListEdit& edit, uint64_t& unread) -> Status {
      if (auto i = edit.find(a)) edit.at(*i)["text"] = "a2";
      if (auto i = edit.find(b)) edit.at(*i)["text"] = "b2";
      if (auto i = edit.find(a)) edit.at(*i)["seen"] = true;
      edit.insert_in_order(Json{{"id", "early"}, {"kind", "text"}, {"text", "x"}, {"at", at}});
      ++unread;
      return {};
    });
  };
}
Step restart() {
  return [] { return ChatChange(); };
}
// A message added after the last one whatever its time, and a waiting event edit
// settled, as a group adds what its members post.
Step appended(Json m) {
  // Order matters: the message is appended first so that the resolving call sees it. In the cases
  // "ed" (rev 2) follows "ev" (rev 1) with the same eid.
  return [=] {
    return chat_tracked_change([m](ChatListEdit& edit, uint64_t& unread) -> Status {
      edit.append(m);
      ++unread;
      chat_events_resolve_group(edit);
      return {};
    });
  };
}

TEST_F(ChatTrackedTest, TrackedChangesLeaveWhatTheWholeComparisonLeaves) {
  // Becomes m0 to m2 at 100 to 102 and then the own message o1 at 200, still pending, so the first
  // mark_sent("o1") has something to change and a repeat can be compared too.
  Json with_out = list_of(3);
  with_out.push_back(msg("o1", 200, true));
  with_out.back()["state"] = "pending";
  Json duplicate = list_of(2);
  duplicate.push_back(msg("m0", 300));
  Json no_id = list_of(2);
  no_id.push_back(Json{{"kind", "text"}, {"text", "без id"}, {"at", 400}});
  // Already holds kChatMaxMessages, so the first message added to it goes over the cap.
  Json full{{"version", 1}, {"messages", list_of(kChatMaxMessages)}, {"unread", 2}};
  const Json gone{{"x1", {{"mts", 50}, {"lts", 50}}}};
  // The first message, which the cap drops next, holds the latest stamp.
  Json full_latest_first = full;
  // 2^50 is far above the other stamps, which start at 100 and rise by one. The cast comes before
  // the shift because a plain int cannot hold the result.
  full_latest_first["messages"][0]["mts"] = uint64_t{1} << 50;

  const Case cases[] = {
      {"empty conversation",
       Json(),
       {incoming("a", 10, &added), incoming("a", 11, &added), mark_sent("a"), incoming("b", 5, &added)}},
      {"adds at the end, in the middle and at the front",
       Json{{"version", 1}, {"messages", list_of(5)}, {"unread", 0}},
       {incoming("n1", 1000, &added), incoming("n2", 102, &added), incoming("n3", 1, &added),
        incoming("n1", 1001, &added)}},
      {"edits, reactions and a deletion between them",
       Json{{"version", 1}, {"messages", with_out}, {"unread", 1}, {"gone", gone}},
       {mark_sent("o1"), mark_sent("o1"), react("m1", "👍"), react("m1", ""), file_cloud("m2", "c1"), erase("m0"),
        mark_sent("o1"), react("m2", "🔥")}},
      {"a message added and two changed at once",
       Json{{"version", 1}, {"messages", list_of(4)}, {"unread", 0}},
       {touch_two_then_add("m1", "m3", 50), touch_two_then_add("m1", "m3", 60)}},
      {"duplicate ids take the whole comparison",
       Json{{"version", 1}, {"messages", duplicate}, {"unread", 0}},
       {mark_sent("m0"), incoming("m1", 500, &added), react("m0", "👍"), incoming("z", 600, &added)}},
      {"a message without id takes the whole comparison",
       Json{{"version", 1}, {"messages", no_id}, {"unread", 0}},
       {react("m1", "👍"), incoming("z", 600, &added)}},
      {"an incoming message with the id of an own one",
       Json{{"version", 1}, {"messages", with_out}, {"unread", 0}},
       {incoming("o1", 700, &added), mark_sent("o1"), incoming("q", 800, &added)}},
      {"whole() after touching",
       Json{{"version", 1}, {"messages", with_out}, {"unread", 1}},
       {react("m0", "👍"), drop_all_out(), incoming("r", 900, &added)}},
      {"the cap at its limit",
       full,
       {incoming("late", 100000, &added), incoming("first", 1, &added), react("m9", "👍"), mark_sent("m4999"),
        incoming("mid", 2600, &added)}},
      {"the cap drops the message of the latest stamp",
       full_latest_first,
       {react("m3", "👍"), incoming("late", 100000, &added), react("m4", "👍"), restart(), react("m5", "🔥")}},
      {"a restart between changes",
       Json{{"version", 1}, {"messages", with_out}, {"unread", 0}},
       {mark_sent("o1"), restart(), react("o1", "👍"), restart(), incoming("s", 5, &added)}},
      {"appended after the last one, an event edit among them",
       Json{{"version", 1}, {"messages", with_out}, {"unread", 0}},
       {appended(msg("g1", 50)), mark_sent("o1"), appended(msg("g2", 5000)),
        appended(Json{{"id", "ev"}, {"kind", "event"}, {"eid", "E"}, {"rev", 1}, {"title", "Сбор"}, {"at", 6000}}),
        appended(Json{{"id", "ed"}, {"kind", "event_edit"}, {"eid", "E"}, {"rev", 2}, {"title", "Сбор в 5"}, {"at", 6001}}),
        appended(msg("g3", 6002)), react("g1", "👍")}},
      {"appended at the cap",
       full,
       {appended(msg("g1", 1)), appended(msg("g2", 2)), restart(), appended(msg("g3", 3))}},
      {"a document with more members",
       Json{{"version", 1}, {"messages", list_of(2)}, {"unread", 4}, {"cleared", {{"mts", 1}, {"lts", 1}}}, {"x", 1}},
       {incoming("t", 3, &added), react("t", "👍")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->advance(std::chrono::seconds(1));
    run(c);
  }
}

// A document handed to a reader must stay as it was while later changes are written, and the cache
// must still match the store once changes may work on it in place.
TEST_F(ChatTrackedTest, AReaderKeepsItsCopyWhileATrackedChangeWrites) {
  ASSERT_OK(chat_update(chat(), kTracked, chat_update_add_incoming(msg("m1", 5), 5, added)));
  auto held = chat::doc_get(chat(), chat_store_key(kTracked));
  ASSERT_OK(held);
  const std::string before = (*held)->dump();
  ASSERT_OK(chat_update(chat(), kTracked, chat_update_add_incoming(msg("m2", 6), 6, added)));
  ASSERT_OK(chat_update(chat(), kTracked, chat_update_mark_sent("m1")));
  EXPECT_EQ((*held)->dump(), before);
  // Shows that the changes did reach the store, so the held copy is not unchanged merely because
  // nothing was written.
  EXPECT_EQ(stored(kTracked)["messages"].size(), 2u);
  // Nobody holds it now: the next change works on the cached copy itself.
  held->reset();
  ASSERT_OK(chat_update(chat(), kTracked, chat_update_add_incoming(msg("m3", 7), 7, added)));
  auto after = chat_load(chat(), kTracked);
  ASSERT_OK(after);
  // An in-place change edits the cached document and the stored one separately, so the two are
  // compared here.
  EXPECT_EQ(after->dump(), stored(kTracked).dump());
}

TEST_F(ChatTrackedTest, AFailedChangeOrWriteLeavesTheStoredCopy) {
  ASSERT_OK(chat_update(chat(), kTracked, chat_update_add_incoming(msg("m1", 5), 5, added)));
  const std::string kept = stored(kTracked).dump();
  Status refused = chat_update(chat(), kTracked, chat_tracked_change([](ChatListEdit& edit, uint64_t&) -> Status {
                                 // The edit is made before the refusal on purpose: a change that
                                 // fails half way must not leave "half" in the copy later loads
                                 // return.
                                 edit.at(0)["text"] = "half";
                                 return fail(ErrorKind::kInvalid, "нельзя");
                               }));
  ASSERT_FALSE(refused);
  auto loaded = chat_load(chat(), kTracked);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->dump(), kept);
  // Now the change itself succeeds and the write fails, so the mark must not show in what is
  // loaded afterwards.
  fail_put_key = "*";
  ASSERT_FALSE(chat_update(chat(), kTracked, chat_update_mark_sent("m1")));
  fail_put_key.clear();
  loaded = chat_load(chat(), kTracked);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->dump(), kept);
  EXPECT_EQ(chat().pending[kTracked].msgs.size(), 1u);
}

TEST(ChatDumpWithTexts, TheMessagesTextsJoinIntoTheWholeDump) {
  // Covers what is easy to get wrong when joining texts: escapes, bytes that are not valid UTF-8,
  // and elements that are not objects.
  const Json messages = Json::array({Json{{"id", "a"}, {"text", "Привет \"мир\"\n\t"}, {"at", 1}},
                                     Json{{"id", "b"}, {"reactions", {{"me", "👍"}}}, {"file", {{"name", "a\\b"}}}},
                                     Json{{"id", "c"}, {"text", std::string("bad \xff\xfe utf-8")}}, Json(7),
                                     Json::array({1, "x"})});
  // Members are dumped in key order, so these put "messages" alone, first, last but for later
  // keys, and between others: "cleared" and "gone" come before it, "unread", "version" and "z"
  // after. The empty list checks the join with no texts at all.
  const Json docs[] = {
      Json{{"messages", Json::array()}},
      Json{{"version", 1}, {"messages", messages}, {"unread", 3}},
      Json{{"cleared", {{"mts", 1}}}, {"gone", {{"x", {{"lts", 2}}}}}, {"messages", messages}, {"unread", 0}},
      Json{{"ключ \"с\" кавычками", "значение"}, {"a", nullptr}, {"messages", messages}, {"z", 1.5}},
  };
  for (const Json& doc : docs) {
    ChatState::MessageTexts texts;
    for (const Json& m : doc["messages"]) texts.push_back(json::dump_compact(m));
    EXPECT_EQ(chat::dump_with_texts(doc, texts), json::dump_compact(doc));
  }
}

// The list goes from m0, m1, m2 to a, m0, m1, m2, b. The edited m1 is therefore reported at 2,
// between the additions at 0 and 4.
TEST(ChatListEdit, BeforeRebuildsTheListAndTouchedFollowsInsertions) {
  Json list = list_of(3);
  const Json original = list;
  ChatListEdit edit(list);
  edit.at(1)["text"] = "x";
  edit.at(1)["text"] = "y";  // the first form is the one kept
  EXPECT_EQ(edit.insert_in_order(msg("a", 0)), 0u);
  EXPECT_EQ(edit.insert_in_order(msg("b", 1000)), 4u);
  const auto touched = edit.touched();
  // An ASSERT, since the lines below index three entries.
  ASSERT_EQ(touched.size(), 3u);
  EXPECT_EQ(touched[0].pos, 0u);
  EXPECT_EQ(touched[0].before, nullptr);
  EXPECT_EQ(touched[1].pos, 2u);
  ASSERT_NE(touched[1].before, nullptr);
  EXPECT_EQ(*touched[1].before, original[1]);
  EXPECT_EQ(touched[2].pos, 4u);
  // Rebuilding leaves out both additions and puts m1 back in its first form.
  EXPECT_EQ(edit.before(), original);
  EXPECT_EQ(edit.list()[2]["text"], "y");
  // This removal is made directly on the list, not through the edit, so before() can only be right
  // if the former list was secured when whole() was called.
  edit.whole().erase(0);
  EXPECT_TRUE(edit.is_whole());
  EXPECT_EQ(edit.before(), original);
}

}  // namespace
}  // namespace korvel
