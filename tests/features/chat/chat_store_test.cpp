// The update procedure, list entries and pending interface changes over a real SQLCipher
// store with a manual clock.
#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tests/features/chat/chat_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Checks how a change to a conversation travels: chat_update loads the document, lets a callback
// alter it, writes it if it differs and notes what the interface has yet to see; chat_emit_update
// then turns those notes into events. The fixture records writes, sync wakes, log lines, events
// and outbox counts, and can make writes slow, failing or closed off. Tests often emit once and
// clear the records first, so that what they compare belongs to the step under test. The ordering
// test at the end needs no store and works on plain lists.
class ChatStoreTest : public testing::ChatFixture {};

// An incoming message with a fixed "at" of 5, so that two built from the same id and text are
// equal.
Json text_msg(std::string id, std::string text) {
  return Json{{"id", std::move(id)}, {"kind", "text"}, {"text", std::move(text)}, {"out", false}, {"at", 5}};
}

TEST_F(ChatStoreTest, UnchangedUpdateWritesAndWakesNothingButRefreshesTheEntry) {
  // Loading a conversation that was never stored gives the empty document without writing it, as
  // the null checked below shows.
  auto doc = chat_load(chat(), "boris");
  ASSERT_OK(doc);
  EXPECT_EQ(*doc, (Json{{"version", 1}, {"messages", Json::array()}, {"unread", 0}}));
  ASSERT_OK(chat_update(chat(), "boris", chat_update_mark_sent("nope")));
  EXPECT_TRUE(stored("boris").is_null());
  EXPECT_TRUE(puts.empty());
  EXPECT_EQ(changed_at, 0u);
  EXPECT_TRUE(chat().pending.empty());
  // The list entry is cached although nothing was written, and its "last" is null since there is
  // no message.
  ASSERT_TRUE(chat().list_cache.contains("boris"));
  EXPECT_TRUE(chat().list_cache["boris"].last.is_null());

  // A stored conversation: the same value with a fraction in place of an integer is a
  // change, the exact same value is none.
  ASSERT_OK(append("boris", text_msg("m1", "a")));
  const int writes = puts[chat_store_key("boris")];
  ASSERT_OK(chat_update(chat(), "boris", [](Json& m, uint64_t&, Json&) -> Status {
    m[0]["at"] = 5;
    return {};
  }));
  EXPECT_EQ(puts[chat_store_key("boris")], writes);
  ASSERT_OK(chat_update(chat(), "boris", [](Json& m, uint64_t&, Json&) -> Status {
    // nlohmann::json compares 5 and 5.0 as equal, so a plain == would miss this change; the extra
    // write shows that the number's type counts too.
    m[0]["at"] = 5.0;
    return {};
  }));
  EXPECT_EQ(puts[chat_store_key("boris")], writes + 1);
}

// The interface's count of what waits is made again after each change of the outbox, with
// the outbox as it is then (a deletion drops its item after the conversation was written),
// and after an outgoing file went; a change of a conversation alone makes it not.
TEST_F(ChatStoreTest, TheWaitingCountIsMadeAgainOnceTheOutboxChanged) {
  using Ids = std::vector<std::vector<std::string>>;
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m1"}, {"kind", "text"}, {"text", "раз"}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m2"}, {"kind", "text"}, {"text", "два"}}));
  // Each inner list is the outbox as it stood at one count: one item after the first post, two
  // after the second.
  EXPECT_EQ(outbox_told, (Ids{{"m1"}, {"m1", "m2"}}));
  clear_records();
  ASSERT_OK(append("boris", text_msg("theirs", "его")));
  chat_emit_update(chat(), "boris");
  // "theirs" is an incoming message with nothing in the outbox, so deleting it on this side causes
  // no new count.
  ASSERT_OK(chat_delete(chat(), "boris", "theirs", false));
  EXPECT_EQ(outbox_told, Ids{});
  ASSERT_OK(chat_delete(chat(), "boris", "m1", false));
  ASSERT_OK(chat_delete(chat(), "boris", "m2", true));
  // The first deletion leaves m2 waiting, the second nothing. Though m2 was deleted for everyone,
  // the outbox ends empty, so no removal request was queued for a message that had not gone out.
  EXPECT_EQ(outbox_told, (Ids{{"m2"}, {}}));

  clear_records();
  std::filesystem::create_directories(files_out());
  // The outgoing file is stored under its message's id, which is how deleting message f1 finds it.
  testing::write_file(files_out() / "f1", "x");
  ASSERT_OK(append("boris", Json{{"id", "f1"}, {"kind", "file"}, {"out", true}, {"state", "sent"}}));
  ASSERT_OK(chat_delete(chat(), "boris", "f1", false));
  EXPECT_FALSE(std::filesystem::exists(files_out() / "f1"));
  // Ids{{}} is one count over an empty outbox, while Ids{} would mean no count at all.
  EXPECT_EQ(outbox_told, Ids{{}});
}

TEST_F(ChatStoreTest, TheCapDropsTheFirstMessageWithoutRecordingIt) {
  // A stamp that records removed ids, as chat sync does, runs before the cap.
  use_sync();
  sync_stamp = [](const Json& old_list, Json& new_list, Json& doc, uint64_t now) {
    std::set<std::string> ids;
    for (const auto& m : new_list) ids.insert(m.value("id", ""));
    for (const auto& m : old_list) {
      // Writes each id that was in the old list and is missing from the new one into "gone", as a
      // deletion would be recorded.
      if (!ids.contains(m.value("id", ""))) doc["gone"][m.value("id", "")] = {{"mts", now}, {"lts", now}};
    }
  };
  ASSERT_OK(chat_update(chat(), "boris", [](Json& m, uint64_t&, Json&) -> Status {
    // Fills the conversation exactly to the cap, so nothing is dropped yet; the next append makes
    // 5001 and pushes out m0.
    for (int i = 0; i < 5000; ++i) m.push_back(text_msg("m" + std::to_string(i), "x"));
    return {};
  }));
  ASSERT_OK(append("boris", text_msg("m5000", "last")));
  Json doc = stored("boris");
  ASSERT_EQ(doc["messages"].size(), 5000u);
  EXPECT_EQ(doc["messages"][0]["id"], "m1");
  EXPECT_EQ(doc["messages"][4999]["id"], "m5000");
  // If the cap ran before the stamp, m0 would be missing from the new list and end up in "gone",
  // as if someone had deleted it.
  EXPECT_FALSE(doc.contains("gone"));
}

TEST_F(ChatStoreTest, AnUnreadOnlyChangeWritesWithoutASyncWake) {
  ASSERT_OK(chat_update(chat(), "boris", [](Json&, uint64_t& unread, Json&) -> Status {
    unread = 3;
    return {};
  }));
  EXPECT_EQ(stored("boris")["unread"], 3);
  // The unread count was stored, yet sync was not woken; only the append below, which changes the
  // messages, sets the time.
  EXPECT_EQ(changed_at, 0u);
  ASSERT_OK(append("boris", text_msg("m1", "a")));
  EXPECT_EQ(changed_at, now());
}

TEST_F(ChatStoreTest, ASlowWriteLeavesOneLogLineAbove200Ms) {
  struct Row {
    std::chrono::milliseconds delay;
    bool logged;
  };
  int n = 0;
  // The limit itself is not slow: 200 ms stays silent, 201 ms is logged.
  for (Row row : {Row{200ms, false}, Row{201ms, true}}) {
    log.clear();
    put_delay = row.delay;
    // n is raised here, so in the line below it equals the number of messages stored, this one
    // included: 1, then 2.
    ASSERT_OK(append("boris", text_msg("m" + std::to_string(n++), "a")));
    const std::string line = fmt::format("boris…: запись переписки в Облако — {} мс ({} сообщений)", row.delay.count(), n);
    EXPECT_EQ(std::count(log.begin(), log.end(), line), row.logged ? 1 : 0) << row.delay.count();
  }
}

TEST_F(ChatStoreTest, AFailedWriteReturnsItsTextAndLeavesNoTrace) {
  ASSERT_OK(append("boris", text_msg("m1", "a")));
  // Sends what the first append left pending, so that the empty check below speaks only of the
  // failed write.
  chat_emit_update(chat(), "boris");
  const uint64_t woke = changed_at;
  // Moves the time on, so that a wake by the failed write would leave a value different from
  // `woke`.
  clock_->advance(1s);
  fail_put_key = "*";
  auto r = append("boris", text_msg("m2", "b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "диск полон");
  EXPECT_TRUE(chat().pending.empty());
  EXPECT_EQ(changed_at, woke);
  EXPECT_EQ(messages("boris").size(), 1u);
  // The list entry still shows "a": the cache must not run ahead of what is stored.
  EXPECT_EQ(chat().list_cache["boris"].last["text"], "a");
}

TEST_F(ChatStoreTest, AStoredValueThatIsNoObjectIsRefusedAndStays) {
  put_raw(chat_store_key("boris"), "[1,2]");
  auto r = append("boris", text_msg("m1", "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "переписка повреждена");
  EXPECT_EQ(stored("boris"), Json::array({1, 2}));
  // Clearing is refused as well, although it would replace the contents: a value that cannot be
  // read as a conversation is left as it is.
  EXPECT_FALSE(chat_clear(chat(), "boris"));
  EXPECT_EQ(stored("boris"), Json::array({1, 2}));
}

TEST_F(ChatStoreTest, PendingChangesAreSentOnceThenTheWholeChat) {
  ASSERT_OK(append("boris", text_msg("m1", "a")));
  chat_emit_update(chat(), "boris");
  events.clear();
  badges = 0;
  // Two changes to m1 before one emit are merged: the event carries m1 once, with its final state
  // "failed" and not the "sent" in between.
  ASSERT_OK(chat_update(chat(), "boris", chat_update_mark_sent("m1")));
  ASSERT_OK(chat_update(chat(), "boris", chat_update_mark_old_peer("m1")));
  ASSERT_OK(append("boris", text_msg("m2", "b")));
  ASSERT_OK(chat_update(chat(), "boris", [](Json& m, uint64_t&, Json&) -> Status {
    // m2 is added and removed between two emits. The interface never saw it, yet its id is still
    // sent as removed.
    m.erase(1);
    return {};
  }));
  chat_emit_update(chat(), "boris");
  // Nothing is pending by now, so this second call sends the whole conversation instead of a
  // difference.
  chat_emit_update(chat(), "boris");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["type"], "comm_chat_upd");
  ASSERT_EQ(events[0]["msgs"].size(), 1u);
  EXPECT_EQ(events[0]["msgs"][0]["state"], "failed");
  EXPECT_EQ(events[0]["removed"], Json::array({"m2"}));
  EXPECT_EQ(events[1]["type"], "comm_contact_upd");
  EXPECT_EQ(events[1]["last"]["text"], "a");
  EXPECT_EQ(events[2]["type"], "comm_chat");
  EXPECT_EQ(events[2]["messages"].size(), 1u);
  EXPECT_EQ(badges, 2);
}

// What an update shows as changed and removed, for the changes a conversation meets: in
// place, at the end, in the middle, many at once, a repeated id, a message without id.
TEST_F(ChatStoreTest, AnUpdateShowsExactlyTheMessagesItChangedAndRemoved) {
  Json base = Json::array();
  for (int i = 0; i < 10; ++i) base.push_back(text_msg("m" + std::to_string(i), std::to_string(i)));
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::vector<std::string> changed;  // ids in list order, "" for a message without one
    std::vector<std::string> removed;
  };
  // In the row with an equal second copy, text_msg("m2", "2") matches the m2 of `base` exactly, so
  // there is no changed id to show; with another text the same id is reported once.
  const Case cases[] = {
      {"added at the end", [](Json& m) { m.push_back(text_msg("n1", "x")); }, {"n1"}, {}},
      {"changed in place", [](Json& m) { m[3]["state"] = "sent"; }, {"m3"}, {}},
      {"changed and added",
       [](Json& m) {
         m[9]["text"] = "y";
         m.push_back(text_msg("n1", "x"));
         m.push_back(text_msg("n2", "z"));
       },
       {"m9", "n1", "n2"},
       {}},
      {"a second copy equal to the first", [](Json& m) { m.push_back(text_msg("m2", "2")); }, {}, {}},
      {"a second copy that differs", [](Json& m) { m.push_back(text_msg("m2", "другой")); }, {"m2"}, {}},
      {"inserted in the middle", [](Json& m) { m.insert(m.begin() + 4, text_msg("n1", "x")); }, {"n1"}, {}},
      {"removed", [](Json& m) { m.erase(m.begin() + 5); }, {}, {"m5"}},
      {"all changed",
       [](Json& m) {
         for (auto& x : m) x["state"] = "seen";
       },
       {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"},
       {}},
      {"one without id", [](Json& m) { m.push_back(Json{{"kind", "text"}, {"text", "?"}}); }, {""}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a conversation of its own, so its result cannot depend on the rows before it.
    const std::string id = "case" + std::to_string(n++);
    ASSERT_OK(chat_update(chat(), id, [&](Json& m, uint64_t&, Json&) -> Status {
      m = base;
      return {};
    }));
    // Adding the ten base messages left them pending; sending them now leaves only the case's own
    // change for the second emit.
    chat_emit_update(chat(), id);
    events.clear();
    ASSERT_OK(chat_update(chat(), id, [&](Json& m, uint64_t&, Json&) -> Status {
      c.change(m);
      return {};
    }));
    chat_emit_update(chat(), id);
    ASSERT_FALSE(events.empty()) << c.what;
    if (c.changed.empty() && c.removed.empty()) {
      // Nothing to show as changed: the whole conversation goes.
      EXPECT_EQ(events[0]["type"], "comm_chat") << c.what;
      continue;
    }
    ASSERT_EQ(events[0]["type"], "comm_chat_upd") << c.what;
    std::vector<std::string> changed;
    // value() turns a message without "id" into "", which is what the last row expects.
    for (const auto& m : events[0]["msgs"]) changed.push_back(m.value("id", ""));
    EXPECT_EQ(changed, c.changed) << c.what;
    EXPECT_EQ(events[0]["removed"].get<std::vector<std::string>>(), c.removed) << c.what;
  }
}

TEST_F(ChatStoreTest, WhileTheCloudIsClosedNothingIsCachedAndLoadsFail) {
  closed = true;
  // The closed store yields an empty entry that must not be cached; otherwise the chat would still
  // look empty after the Cloud opens.
  ChatListEntry e = chat_summary(chat(), "boris");
  EXPECT_TRUE(e.last.is_null());
  EXPECT_EQ(e.unread, 0u);
  EXPECT_TRUE(chat().list_cache.empty());
  auto r = append("boris", text_msg("m1", "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "введите PIN, чтобы открыть Облако");
  chat_emit_update(chat(), "boris");
  // Only the list entry goes out: the conversation cannot be loaded, so there is no "comm_chat" to
  // send.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"type", "comm_contact_upd"}, {"id", "boris"}, {"last", nullptr}, {"unread", 0}}));
  closed = false;
  // Planted by hand, so that forget_caches has something to remove.
  chat().list_cache["boris"] = ChatListEntry{"x", 9};
  chat().forget_caches();
  EXPECT_TRUE(chat().list_cache.empty());
}

// An invitation card is marked by its message id, whichever way it went, on the first
// invitation of that id (another message of the id before it does not stop the search), or by
// its invitation's code, then only on incoming cards.
TEST_F(ChatStoreTest, InvitationCardsAreMarkedByIdOrByCode) {
  // Code "c1" is on two incoming cards, one outgoing card and a plain text message, so the search
  // by code must skip the last two. Id "t1" is on a text message and then on two cards, told apart
  // by "n".
  const Json list = Json::array({Json{{"id", "i1"}, {"kind", "group_invite"}, {"invite", "c1"}},
                                 Json{{"id", "i2"}, {"kind", "group_invite"}, {"invite", "c1"}},
                                 Json{{"id", "i3"}, {"kind", "group_invite"}, {"invite", "c2"}},
                                 Json{{"id", "o1"}, {"kind", "group_invite"}, {"invite", "c1"}, {"out", true}},
                                 Json{{"id", "t1"}, {"kind", "text"}, {"invite", "c1"}},
                                 Json{{"id", "t1"}, {"kind", "group_invite"}, {"invite", "c3"}, {"n", 2}},
                                 Json{{"id", "t1"}, {"kind", "group_invite"}, {"invite", "c3"}, {"n", 3}}});
  // An id takes precedence: with id "i3" and code "c1" only i3 is marked, not i1 and i2. An empty
  // key marks nothing.
  struct Case {
    InviteCardKey key;
    std::vector<std::string> marked;
  } cases[] = {
      {{.id = "i2"}, {"i2"}},
      {{.id = "o1"}, {"o1"}},
      {{.id = "t1"}, {"t1"}},
      {{.code = "c1"}, {"i1", "i2"}},
      {{.id = "i3", .code = "c1"}, {"i3"}},
      {{}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A mark stays in the stored conversation, so each case fills a new one from `list`.
    const std::string contact = "c" + std::to_string(n++);
    for (const Json& m : list) ASSERT_OK(append(contact, m));
    ASSERT_OK(chat_update(chat(), contact, chat_update_mark_invite(c.key, "gone")));
    std::vector<std::string> marked;
    for (const Json& m : messages(contact)) {
      if (m.value("joined", "") != "gone") continue;
      marked.push_back(m["id"]);
      // The first invitation of the id only.
      EXPECT_NE(m.value("n", 0), 3) << c.key.id;
      EXPECT_EQ(m["kind"], "group_invite");
    }
    EXPECT_EQ(marked, c.marked) << c.key.id << "/" << c.key.code;
  }
}

TEST_F(ChatStoreTest, MarkChangesTouchTheFirstMessageAndIncomingAppendsOnce) {
  ASSERT_OK(append("boris", text_msg("d", "1")));
  // The same id again on purpose: the three marks below must reach only the first of the two.
  ASSERT_OK(append("boris", text_msg("d", "2")));
  ASSERT_OK(chat_update(chat(), "boris", chat_update_mark_file_delivered("d")));
  ASSERT_OK(chat_update(chat(), "boris", chat_update_set_file_cloud("d", "c1")));
  ASSERT_OK(chat_update(chat(), "boris", chat_update_mark_invite_wait("d")));
  Json m = messages("boris");
  // Delivery and cloud id were set by separate updates, so the second must add to "file" and not
  // replace it.
  EXPECT_EQ(m[0]["file"], (Json{{"state", "delivered"}, {"cloud", "c1"}}));
  EXPECT_EQ(m[0]["joined"], "wait");
  EXPECT_FALSE(m[1].contains("file"));

  // An outgoing message with the id that is about to arrive: it does not count as a duplicate,
  // since only an incoming one does.
  ASSERT_OK(append("boris", Json{{"id", "s1"}, {"out", true}, {"kind", "share_answer"}}));
  bool added = false;
  ASSERT_OK(chat_update(chat(), "boris", chat_update_add_incoming({{"id", "s1"}, {"kind", "share_answer"}}, 77, added)));
  EXPECT_TRUE(added);
  // `added` is still true from the call before, so the update itself has to set it to false.
  ASSERT_OK(chat_update(chat(), "boris", chat_update_add_incoming({{"id", "s1"}, {"kind", "share_answer"}}, 78, added)));
  EXPECT_FALSE(added);
  m = messages("boris");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[3]["out"], false);
  // The refused repeat came with 78; the stored time stays at 77. The four messages are d twice,
  // the outgoing s1 and the incoming s1.
  EXPECT_EQ(m[3]["at"], 77);
}

// Own devices that got the same messages in another order, or from a device whose clock
// runs ahead, end with one order: by time, then by id.
TEST(ChatInsertInOrder, TimeThenIdWhicheverArrivesFirst) {
  auto m = [](const char* id, Json at) {
    Json x{{"id", id}};
    // A null time leaves "at" out altogether, which gives the case with neither "at" nor "ts".
    if (!at.is_null()) x["at"] = at;
    return x;
  };
  auto ids = [](const Json& list) {
    std::string out;
    for (const auto& x : list) out += x["id"].get<std::string>();
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Json> arriving;
    const char* order;
  } cases[] = {
      {"latest goes last", {m("a", 1), m("b", 2), m("c", 3)}, "abc"},
      {"an earlier one goes before later ones", {m("a", 1), m("c", 3), m("b", 2)}, "abc"},
      {"same time: by id, either arrival order", {m("b", 5), m("a", 5)}, "ab"},
      {"same time, other order", {m("a", 5), m("b", 5)}, "ab"},
      {"no \"at\": \"ts\" counts", {m("b", 2), Json{{"id", "a"}, {"ts", 1}}}, "ab"},
      {"neither: first", {m("b", 2), m("a", nullptr)}, "ab"},
      {"a negative time counts as none", {m("b", 2), m("a", -4)}, "ab"},
  };
  for (const auto& c : cases) {
    Json list = Json::array();
    // Inserts one at a time, as messages arrive. With times 1, 3, 2 the last one has to go between
    // the other two, which gives "abc".
    for (const auto& x : c.arriving) chat_insert_in_order(list, x);
    EXPECT_EQ(ids(list), c.order) << c.name;
    // And in the reverse arrival order, the same list.
    Json reverse = Json::array();
    for (auto it = c.arriving.rbegin(); it != c.arriving.rend(); ++it) chat_insert_in_order(reverse, *it);
    // Whole messages are compared, not just ids, so the result must not depend on the order of
    // arrival in any field.
    EXPECT_EQ(reverse, list) << c.name;
  }
}

TEST_F(ChatStoreTest, TheSameLineFromManyThreadsIsWrittenOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // All eight threads use the same key "k1", which makes their lines one and the same message;
    // the check for it and the write must act as one step, or two threads could both add it.
    threads.emplace_back([this] { chat_add_share_event(chat(), "boris", "k1", "added", "Борис", ""); });
  }
  // Joined before the checks, since the threads use the fixture through `this`.
  for (auto& t : threads) t.join();
  EXPECT_EQ(messages("boris").size(), 1u);
  // One event in total, in either form: a thread that found the line already there must not
  // announce it again.
  EXPECT_EQ(events_of("comm_chat_upd").size() + events_of("comm_chat").size(), 1u);
}

}  // namespace
}  // namespace korvel
