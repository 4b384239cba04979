// The user's edits, deletions, reactions, read marks and receipts: the stored chat, the
// outbox, the interface events and the requests queued for the contact.
#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tests/features/chat/chat_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Gives each test one chat, "boris", with a delivered, a waiting and a received message in that
// order. A test runs a command and then compares four places: the stored chat, the stored outbox,
// the interface events, and the requests the fixture collects in queued.
class ChatCommandsTest : public testing::ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    // "sent" was delivered; "queued" still waits in the outbox; "theirs" came in.
    ASSERT_OK(append("boris", Json{{"id", "sent"}, {"kind", "text"}, {"text", "было"}, {"out", true}, {"state", "sent"}}));
    // Posted by the command, not appended, because this message needs an outbox item;
    // outbox_msg("queued") finds it there.
    ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "queued"}, {"kind", "text"}, {"text", "ждёт"}}));
    ASSERT_OK(append("boris", Json{{"id", "theirs"}, {"kind", "text"}, {"text", "его"}, {"out", false}}));
    (void)chat_view_event(chat(), "boris");
    // Has to come last: the tests compare exact counts of events, writes and requests, and what
    // the setup recorded would be added to them.
    clear_records();
  }
  // Returns a copy, or null JSON when the id is absent, so a test must fetch the message again
  // after each command to see its new state.
  Json by_id(std::string_view chat, std::string_view id) {
    for (const auto& m : messages(chat)) {
      if (m.value("id", "") == id) return m;
    }
    return nullptr;
  }
  // Reads the stored document and looks at message items alone; request items hold "req" instead
  // of "msg" and are passed over. The contact is not compared, so the first item with the id wins.
  Json outbox_msg(std::string_view id) {
    Json doc = stored_key(kChatOutboxDoc);
    for (const auto& item : doc.value("items", Json::array())) {
      if (item.contains("msg") && item["msg"].value("id", "") == id) return item["msg"];
    }
    return nullptr;
  }
  // Success is the empty string, so a table row with an empty error expects the command to
  // succeed.
  std::string error_of(const Status& st) { return st ? std::string() : st.error().message(); }
};

TEST_F(ChatCommandsTest, EditOfADeliveredMessageQueuesAnEditRequest) {
  // Moves time on from the setup, so the edit stamp compared below cannot be a time left from when
  // the message was appended.
  clock_->advance(std::chrono::seconds(2));
  // The text is trimmed before it is stored and sent, and the unknown "extra" field does not reach
  // the request.
  ASSERT_OK(chat_edit(chat(), "boris", "sent", Json{{"text", "  стало  "}, {"extra", 1}}));
  Json m = by_id("boris", "sent");
  EXPECT_EQ(m["text"], "стало");
  EXPECT_EQ(m["edited"], now());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], (Json{{"contact", "boris"}, {"req", {{"id", "sent"}, {"t", "edit"}, {"text", "стало"}}}}));
  EXPECT_EQ(events_of("comm_chat_upd").size(), 1u);

  // The same text again is still an edit.
  ASSERT_OK(chat_edit(chat(), "boris", "sent", Json{{"text", "стало"}}));
  EXPECT_EQ(queued.size(), 2u);
}

// The waiting copy will carry the new words itself when it is delivered, so no edit request is
// needed.
TEST_F(ChatCommandsTest, EditOfAQueuedMessageChangesTheQueuedCopyOnly) {
  ASSERT_OK(chat_edit(chat(), "boris", "queued", Json{{"text", "исправлено"}}));
  EXPECT_EQ(by_id("boris", "queued")["text"], "исправлено");
  EXPECT_EQ(outbox_msg("queued")["text"], "исправлено");
  EXPECT_TRUE(queued.empty());
  EXPECT_EQ(events_of("comm_chat_upd").size(), 1u);
}

// A queued copy whose old form may reach the contact anyway (a pass marked it as taken, or
// holders keep a sealed copy): the change goes into the copy and follows it as a request as
// well, except a removal only here; holders of a removed text are told, as it is not to be
// delivered whichever way it was removed.
TEST_F(ChatCommandsTest, AChangeOfAQueuedCopyWhoseOldFormMayArriveFollowsAsARequest) {
  // Only kDeleteAll passes true to chat_delete, which asks for removal at the contact too;
  // kDeleteHere removes the message on this side.
  enum Op { kEdit, kDeleteAll, kDeleteHere };
  struct Case {
    bool leaving;
    bool boxed;
    Op op;
    bool queues;
  };
  // Each row posts a message of its own, numbered q0 to q6. In the last one the copy is both taken
  // and boxed but removed only here: no request is queued, yet the holders are still told.
  const Case cases[] = {
      {false, false, kEdit, false},      {true, false, kEdit, true},       {false, true, kEdit, true},
      {false, false, kDeleteAll, false}, {true, false, kDeleteAll, true},  {false, true, kDeleteAll, true},
      {true, true, kDeleteHere, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("q{}", n++);
    const std::string label = fmt::format("{} leaving={} boxed={} op={}", id, c.leaving, c.boxed, static_cast<int>(c.op));
    ASSERT_OK(chat_post(chat(), "boris", Json{{"id", id}, {"kind", "text"}, {"text", "ждёт"}}));
    if (c.boxed) {
      // Gives the item a sealed copy with the tag t1, kept by the holder h1; the tag is what the
      // drop notice is recognised by further down.
      ASSERT_OK(chat_outbox_update(chat(), chat_outbox_attach_box(id, "t1", Json::array({"h1"}), 1)));
    }
    if (c.leaving) {
      // Marks the item as taken by a pass and returns it. The result has two layers: the outer one
      // reports a failure, the inner one is empty when there is no such item.
      auto taken = chat_outbox_take_leaving(chat(), id);
      ASSERT_OK(taken);
      ASSERT_TRUE(taken->has_value()) << label;
      EXPECT_TRUE(outbox_item_leaving(**taken)) << label;
    }
    // Posting and preparing the item must not count as effects of the change under test.
    clear_records();
    if (c.op == kEdit) {
      ASSERT_OK(chat_edit(chat(), "boris", id, Json{{"text", "исправлено"}}));
      // The waiting copy gets the new words even in the rows where a request follows as well.
      EXPECT_EQ(outbox_msg(id)["text"], "исправлено") << label;
    } else {
      ASSERT_OK(chat_delete(chat(), "boris", id, c.op == kDeleteAll));
      EXPECT_TRUE(outbox_msg(id).is_null()) << label;
    }
    ASSERT_EQ(queued.size(), c.queues ? 1u : 0u) << label;
    // Holders of a removed text are told to drop their copies.
    ASSERT_EQ(held_dropped.size(), c.boxed && c.op != kEdit ? 1u : 0u) << label;
    if (!held_dropped.empty()) {
      EXPECT_EQ(held_dropped[0]["box"]["tag"], "t1") << label;
    }
    if (c.queues) {
      const Json want = c.op == kEdit ? Json{{"id", id}, {"t", "edit"}, {"text", "исправлено"}} : Json{{"id", id}, {"t", "del"}};
      EXPECT_EQ(queued[0]["req"], want) << label;
    }
  }
  // The mark is stored with the item: a removed one has nothing to mark.
  auto gone = chat_outbox_take_leaving(chat(), "q3");
  // q3 was removed by the fourth row, so the call succeeds with an empty inner result.
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
}

// A later edit of a delivered text queues an edit of its own behind one still waiting, taken
// by a pass or not: delivered in order, the newest words win.
TEST_F(ChatCommandsTest, ALaterEditIsQueuedBehindTheWaitingEditOfTheSameText) {
  const Json first{{"id", "sent"}, {"t", "edit"}, {"text", "правка 1"}};
  // The second round repeats the check with the older edit already marked as taken.
  for (const bool leaving : {false, true}) {
    ASSERT_OK(chat_outbox_update(chat(), [&](std::vector<Json>& items) {
      // Drops the setup's waiting message and, in the second round, the items of the first, so
      // that the count of two below is exact.
      items.clear();
      items.push_back(Json{{"contact", "boris"}, {"qid", "e1"}, {"req", first}});
    }));
    if (leaving) {
      // A request item is found by its qid, where a message item is found by the id of its
      // message.
      ASSERT_OK(chat_outbox_take_leaving(chat(), "e1"));
    }
    clear_records();
    ASSERT_OK(chat_edit(chat(), "boris", "sent", Json{{"text", "правка 2"}}));
    const auto items = chat_outbox_items(chat());
    ASSERT_EQ(items.size(), 2u) << leaving;
    const Json second{{"id", "sent"}, {"t", "edit"}, {"text", "правка 2"}};
    // The older edit must stay as it was and in front. Were the new words merged into it after a
    // pass had taken it, the contact could still receive the old ones last.
    EXPECT_EQ(items[0]["req"], first) << leaving;
    EXPECT_EQ(items[1]["req"], second) << leaving;
    ASSERT_EQ(queued.size(), 1u) << leaving;
    EXPECT_EQ(queued[0]["req"], second);
    // The new request has a qid too, so a pass can take it just as "e1" was taken.
    EXPECT_TRUE(items[1]["qid"].is_string());
  }
}

// The change of a text and the request that carries it are one write of the conversation
// and the outbox, so that a kill between them leaves neither without the other; with no
// request needed, the copy's change rides in that same write.
TEST_F(ChatCommandsTest, AChangeAndItsRequestAreOneWrite) {
  // From here on, writes of several keys at once are recorded in batches, each as the list of its
  // keys.
  use_put_many();
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "away"}, {"kind", "text"}, {"text", "ушло"}}));
  // Marks the message as on its way, so that its old form may already have gone out and a change
  // needs a request.
  ASSERT_OK(chat_outbox_take_leaving(chat(), "away"));
  struct Case {
    std::string name;
    std::function<Status()> change;
    std::string request;  // "t" of the request item written, empty: none
  };
  // The rows share one chat and run in order: "away" and "sent" are edited first and removed
  // later, since a removed message could not be edited.
  const Case cases[] = {
      {"edit of a delivered text", [&] { return chat_edit(chat(), "boris", "sent", Json{{"text", "ещё"}}); }, "edit"},
      {"edit of a text on its way", [&] { return chat_edit(chat(), "boris", "away", Json{{"text", "ещё"}}); }, "edit"},
      {"edit of a text that never left", [&] { return chat_edit(chat(), "boris", "queued", Json{{"text", "ещё"}}); }, ""},
      {"removal of a text on its way", [&] { return chat_delete(chat(), "boris", "away", true); }, "del"},
      {"removal of a delivered text", [&] { return chat_delete(chat(), "boris", "sent", true); }, "del"},
  };
  // Counts request items alone, as the waiting messages are in the same outbox.
  auto requests = [&] {
    std::vector<Json> out;
    for (const Json& item : chat_outbox_items(chat())) {
      if (item.contains("req")) out.push_back(item["req"]);
    }
    return out;
  };
  for (const Case& c : cases) {
    clear_records();
    {
      // The inner scope releases the lock before the change runs; a store callback that takes the
      // same mutex would otherwise block.
      std::lock_guard lock(mu_);
      batches.clear();
    }
    // Requests of earlier rows stay in the outbox, so a row is measured by what it adds. The
    // removal of "away" starts with two edits waiting and ends with three requests.
    const size_t before = requests().size();
    ASSERT_OK(c.change()) << c.name;
    std::vector<std::vector<std::string>> writes;
    {
      std::lock_guard lock(mu_);
      writes = batches;
    }
    ASSERT_EQ(writes.size(), 1u) << c.name;
    // One batch holds both keys, the conversation first, even in the row that needs no request.
    EXPECT_EQ(writes[0], (std::vector<std::string>{chat_store_key("boris"), std::string(kChatOutboxDoc)})) << c.name;
    // Catches a second write of the outbox that would follow the batch.
    EXPECT_EQ(puts[std::string(kChatOutboxDoc)], 1) << c.name;
    const auto after = requests();
    ASSERT_EQ(after.size(), before + (c.request.empty() ? 0 : 1)) << c.name;
    if (!c.request.empty()) {
      EXPECT_EQ(after.back().value("t", ""), c.request) << c.name;
    }
    EXPECT_EQ(queued.size(), c.request.empty() ? 0u : 1u) << c.name;
  }
}

TEST_F(ChatCommandsTest, AQueuedItemOfAnotherContactIsNeverEdited) {
  // A hand-over may bring an item of another chat that carries the same id.
  ASSERT_OK(chat_outbox_update(chat(), [](std::vector<Json>& items) {
    // Put at the front, so a search by id alone would meet this item before any of boris's.
    items.insert(items.begin(), Json{{"contact", "vera"}, {"msg", {{"id", "sent"}, {"kind", "text"}, {"text", "её"}}}});
  }));
  ASSERT_OK(chat_edit(chat(), "boris", "sent", Json{{"text", "новое"}}));
  EXPECT_EQ(outbox_msg("sent")["text"], "её");
  EXPECT_EQ(queued.size(), 1u);  // the delivered message gets its edit request
}

TEST_F(ChatCommandsTest, EditRefusals) {
  struct Case {
    std::string chat, id;
    Json command;
    std::string error;
  };
  // A group id is "grp-" and 32 hexadecimal digits. The last two rows miss that by one digit and
  // by one letter, so both are looked up as contacts and not found.
  const Case cases[] = {
      {"boris", "theirs", {{"text", "x"}}, "своего сообщения с этим id нет"},
      {"boris", "nope", {{"text", "x"}}, "своего сообщения с этим id нет"},
      {"boris", "sent", {{"text", " \n "}}, "пустое сообщение — удалите его"},
      {"gleb", "sent", {{"text", "x"}}, "контакт заблокирован — разблокируйте его в профиле, чтобы написать"},
      {"grp-" + std::string(31, 'a'), "sent", {{"text", "x"}}, "такого контакта нет"},
      {"grp-" + std::string(31, 'a') + "g", "sent", {{"text", "x"}}, "такого контакта нет"},
  };
  // Taken before the refusals, to show that none of them changes the stored chat.
  const Json before = stored("boris");
  for (const auto& c : cases) EXPECT_EQ(error_of(chat_edit(chat(), c.chat, c.id, c.command)), c.error) << c.chat;
  EXPECT_EQ(stored("boris"), before);
  EXPECT_TRUE(queued.empty());
}

// The group's refusal is returned to the caller, but the local change stays stored. The contact
// queue is not used, because a group request goes through group_forward.
TEST_F(ChatCommandsTest, GroupChatsGoThroughTheGroupEvenAfterLeaving) {
  use_groups();
  const std::string gid = "grp-" + std::string(32, 'A');
  ASSERT_OK(append(gid, Json{{"id", "g1"}, {"kind", "text"}, {"text", "в группе"}, {"out", true}}));
  std::vector<Json> forwarded;
  group_forward = [&](std::string_view, Json payload) -> Status {
    forwarded.push_back(payload);
    // Stands for a group that no longer exists, which is the case after leaving it.
    return fail(ErrorKind::kNotFound, "группы больше нет");
  };
  EXPECT_EQ(error_of(chat_edit(chat(), gid, "g1", Json{{"text", "правка"}})), "группы больше нет");
  EXPECT_EQ(by_id(gid, "g1")["text"], "правка");
  EXPECT_EQ(error_of(chat_react(chat(), gid, "g1", "👍")), "группы больше нет");
  EXPECT_EQ(by_id(gid, "g1")["reactions"], (Json{{"me", "👍"}}));
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[1], (Json{{"emoji", "👍"}, {"id", "g1"}, {"t", "react"}}));
  EXPECT_TRUE(queued.empty());
}

TEST_F(ChatCommandsTest, DeleteRules) {
  fs::create_directories(files_out());
  // The file's name is the message id; removing "sent" must delete it as well.
  testing::write_file(files_out() / "sent", "файл");
  struct Case {
    std::string id;
    bool all;
    std::string error;
    bool queues_del;
    bool stays;
  };
  // The rows build on each other: "theirs" is first refused and then removed here, and the second
  // "sent" finds the message gone since the third row. By the end the chat is empty.
  const Case cases[] = {
      {"theirs", true, "у собеседника удаляются только свои сообщения", false, true},
      {"theirs", false, "", false, false},
      {"sent", true, "", true, false},
      {"queued", true, "", false, false},  // never left: its item goes, no request
      {"sent", true, "сообщения уже нет", false, false},
  };
  for (const auto& c : cases) {
    clear_records();
    EXPECT_EQ(error_of(chat_delete(chat(), "boris", c.id, c.all)), c.error) << c.id;
    EXPECT_EQ(by_id("boris", c.id).is_null(), !c.stays) << c.id;
    EXPECT_EQ(queued.size(), c.queues_del ? 1u : 0u) << c.id;
    if (c.queues_del) {
      EXPECT_EQ(queued[0]["req"], (Json{{"id", c.id}, {"t", "del"}}));
    }
  }
  EXPECT_FALSE(fs::exists(files_out() / "sent"));
  EXPECT_TRUE(outbox_msg("queued").is_null());
  EXPECT_TRUE(messages("boris").empty());
}

// The outbox item must go even though the contact is not asked to delete anything; left behind, it
// would still be delivered.
TEST_F(ChatCommandsTest, DeletingAQueuedMessageOnlyHereStillDropsItsItem) {
  ASSERT_OK(chat_delete(chat(), "boris", "queued", false));
  EXPECT_TRUE(outbox_msg("queued").is_null());
  EXPECT_TRUE(queued.empty());
}

TEST_F(ChatCommandsTest, AnInvalidIdNeverNamesAFile) {
  // An id brought by a hand-over that is no plain id stays clear of the folder.
  fs::create_directories(files_out());
  // Joined to the folder of outgoing files, the id "../keep" would point at exactly this file. The
  // removal must succeed and leave it alone.
  testing::write_file(files_out().parent_path() / "keep", "x");
  ASSERT_OK(append("boris", Json{{"id", "../keep"}, {"kind", "file"}, {"out", true}}));
  ASSERT_OK(chat_delete(chat(), "boris", "../keep", false));
  EXPECT_TRUE(fs::exists(files_out().parent_path() / "keep"));
}

TEST_F(ChatCommandsTest, ModeratorsRemoveOthersMessagesInGroups) {
  use_groups();
  const std::string gid = "grp-" + std::string(32, 'b');
  std::vector<Json> forwarded;
  group_forward = [&](std::string_view, Json payload) -> Status {
    forwarded.push_back(payload);
    return {};
  };
  // The message has no "out" flag, so it counts as someone else's: the first round is refused and
  // forwards nothing, the second forwards the one expected request.
  for (bool moderator : {false, true}) {
    // Captured by value, because the callback is kept in the fixture and outlives the loop's
    // variable.
    group_can_moderate = [moderator](std::string_view) { return moderator; };
    ASSERT_OK(append(gid, Json{{"id", "m"}, {"kind", "text"}, {"text", "чужое"}, {"from", "x"}}));
    Status st = chat_delete(chat(), gid, "m", true);
    EXPECT_EQ(error_of(st), moderator ? "" : "у всех удаляются только свои сообщения");
  }
  EXPECT_EQ(forwarded, std::vector<Json>{(Json{{"id", "m"}, {"t", "del"}})});
}

TEST_F(ChatCommandsTest, ReactionsSetReplaceAndClear) {
  ASSERT_OK(chat_react(chat(), "boris", "theirs", "👍"));
  ASSERT_OK(chat_react(chat(), "boris", "sent", "🔥"));
  ASSERT_OK(chat_react(chat(), "boris", "theirs", "😀"));
  EXPECT_EQ(by_id("boris", "theirs")["reactions"], (Json{{"me", "😀"}}));
  EXPECT_EQ(by_id("boris", "sent")["reactions"], (Json{{"me", "🔥"}}));
  // Clears the writes but not the requests, which are counted over the whole test: three reactions
  // so far, the repeat and the clearing make five.
  puts.clear();
  ASSERT_OK(chat_react(chat(), "boris", "theirs", "😀"));
  EXPECT_EQ(puts.size(), 0u);  // unchanged: not rewritten, still told
  ASSERT_OK(chat_react(chat(), "boris", "theirs", ""));
  // Clearing leaves an empty object in the stored message, while the contact is sent an empty
  // emoji.
  EXPECT_EQ(by_id("boris", "theirs")["reactions"], Json::object());
  ASSERT_EQ(queued.size(), 5u);
  EXPECT_EQ(queued[4]["req"], (Json{{"emoji", ""}, {"id", "theirs"}, {"t", "react"}}));
  EXPECT_EQ(error_of(chat_react(chat(), "boris", "nope", "👍")), "сообщения уже нет");
  EXPECT_EQ(error_of(chat_react(chat(), "boris", "theirs", "ok")), "реакция — одно эмодзи");
  EXPECT_EQ(queued.size(), 5u);
}

TEST_F(ChatCommandsTest, ReceiptsAreQueuedOncePerKindInChatOrder) {
  ASSERT_OK(append("boris", Json{{"id", "later"}, {"kind", "text"}, {"text", "ещё"}}));
  // The list is out of order and holds an own message, an unknown id and a duplicate. Just the
  // received messages remain, each once and in chat order: "theirs", then "later".
  ASSERT_OK(chat_send_receipts(chat(), "boris", {"later", "theirs", "sent", "nope", "later"}, "seen"));
  // "seen" includes "shown", so both marks are set at once and a later "shown" has nothing left to
  // report.
  EXPECT_EQ(by_id("boris", "theirs")["rcpt_sent"], (Json{{"seen", true}, {"shown", true}}));
  EXPECT_FALSE(by_id("boris", "sent").contains("rcpt_sent"));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["req"], (Json{{"ids", {"theirs", "later"}}, {"t", "rcpt"}, {"what", "seen"}}));

  ASSERT_OK(chat_send_receipts(chat(), "boris", {"theirs"}, "shown"));
  ASSERT_OK(chat_send_receipts(chat(), "boris", {"theirs"}, "seen"));
  EXPECT_EQ(queued.size(), 1u);
  // "played" is not covered by "seen", so it queues a second request.
  ASSERT_OK(chat_send_receipts(chat(), "boris", {"theirs"}, "played"));
  EXPECT_EQ(queued.size(), 2u);

  EXPECT_EQ(error_of(chat_send_receipts(chat(), "boris", {"theirs"}, "read")), "неизвестная отметка «read»");
  // The kind of mark is checked before the kind of chat: a group refuses an unknown mark too, but
  // accepts a known one without queueing a request.
  EXPECT_EQ(error_of(chat_send_receipts(chat(), "grp-" + std::string(32, 'c'), {"x"}, "read")),
            "неизвестная отметка «read»");
  EXPECT_OK(chat_send_receipts(chat(), "grp-" + std::string(32, 'c'), {"x"}, "seen"));
  EXPECT_EQ(queued.size(), 2u);
}

// The mark is stored although the queue reports an error. The second call finds it set, succeeds
// and queues nothing.
TEST_F(ChatCommandsTest, AFailedQueueKeepsTheMarks) {
  queue_fails = true;
  EXPECT_EQ(error_of(chat_send_receipts(chat(), "boris", {"theirs"}, "shown")), "очередь не записана");
  queue_fails = false;
  ASSERT_OK(chat_send_receipts(chat(), "boris", {"theirs"}, "shown"));
  EXPECT_TRUE(queued.empty());
  EXPECT_EQ(by_id("boris", "theirs")["rcpt_sent"], (Json{{"shown", true}}));
}

TEST_F(ChatCommandsTest, ShowingAChatMarksItReadFirst) {
  // Sets the counter directly in the stored chat, so the test does not depend on how incoming
  // messages raise it.
  ASSERT_OK(chat_update(chat(), "boris", [](Json&, uint64_t& unread, Json&) -> Status {
    unread = 3;
    return {};
  }));
  clear_records();
  // Without the read flag, showing a chat only reads: the counter stays at 3, and there is no
  // write and no event.
  auto view = chat_show(chat(), "boris", false);
  ASSERT_OK(view);
  EXPECT_EQ(stored("boris")["unread"], 3);
  EXPECT_EQ(puts.size(), 0u);
  EXPECT_TRUE(events_of("comm_contact_upd").empty());

  auto shown = chat_show(chat(), "boris", true);
  ASSERT_OK(shown);
  EXPECT_EQ((*shown)["type"], "comm_chat");
  EXPECT_EQ((*shown)["messages"], messages("boris"));
  EXPECT_EQ(stored("boris")["unread"], 0);
  EXPECT_EQ(puts[chat_store_key("boris")], 1);
  ASSERT_EQ(events_of("comm_contact_upd").size(), 1u);
  EXPECT_EQ(events_of("comm_contact_upd")[0]["unread"], 0);

  // With the counter already at zero, neither command writes the chat or sends a contact event
  // again.
  clear_records();
  ASSERT_OK(chat_show(chat(), "boris", true));
  ASSERT_OK(chat_mark_read(chat(), "boris"));
  EXPECT_EQ(puts.size(), 0u);
  EXPECT_TRUE(events_of("comm_contact_upd").empty());

  // A chat without a stored record is shown as empty, and showing it must not create the record.
  auto never = chat_show(chat(), "vera", true);
  ASSERT_OK(never);
  EXPECT_EQ(*never, (Json{{"id", "vera"}, {"messages", Json::array()}, {"type", "comm_chat"}}));
  EXPECT_TRUE(stored("vera").is_null());
}

TEST_F(ChatCommandsTest, ReadMarkWithdrawsTheContactsNotifications) {
  ASSERT_OK(chat_mark_read(chat(), "boris"));
  ASSERT_OK(chat_mark_read(chat(), "gleb"));  // blocked: read, notifications left
  ASSERT_OK(chat_mark_read(chat(), "grp-" + std::string(32, 'd')));
  EXPECT_EQ(dropped_nicks, std::vector<std::string>{"Борис"});
  // Notifications are titled with the nick as shown: runs of spaces and control
  // characters are one space there, and the withdrawal looks for that title.
  nicks["boris"] = " Борис \t  Петров\u2028 ";
  // The chat was already read by the first call, yet its notifications are withdrawn again, now
  // under the new nick.
  ASSERT_OK(chat_mark_read(chat(), "boris"));
  EXPECT_EQ(dropped_nicks.back(), "Борис Петров");
  EXPECT_EQ(dropped_nicks.back(), contact_shown_nick(nicks["boris"]));
  // Set last, as the command fails from here on.
  closed = true;
  EXPECT_FALSE(chat_mark_read(chat(), "boris"));
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Needs no fixture, as the result depends on the answer alone. The ticket must start with
// "endpoint" and go on after it, white space around it aside, and the pass must be an object.
TEST(ChatGatewayOfferTest, AHomeAnswerCarriesAPassOrNothing) {
  using Json = nlohmann::json;
  const Json pass{{"id", "p1"}, {"traffic", 0}};
  struct Case {
    Json answer;
    bool taken;
  };
  const Case cases[] = {
      {{{"ok", true}, {"ev", {{"ticket", "endpointabc?gw=code"}, {"pass", pass}}}}, true},
      {{{"ok", true}, {"ev", {{"ticket", "  endpointabc?gw=code \n"}, {"pass", pass}}}}, true},
      {{{"ok", true}, {"ev", {{"ticket", "endpoint"}, {"pass", pass}}}}, false},
      {{{"ok", true}, {"ev", {{"ticket", "ticketabc?gw=code"}, {"pass", pass}}}}, false},
      {{{"ok", true}, {"ev", {{"ticket", "endpointabc?gw=code"}, {"pass", Json::array()}}}}, false},
      {{{"error", "пропуска нет"}}, false},
      {Json::array(), false},
  };
  for (const auto& c : cases) {
    auto got = chat_gw_offer_from_home(c.answer);
    // Stops at a mismatch before the value or the error is read; the ticket is looked up only in
    // accepted rows, as some refused answers have no "ev".
    ASSERT_EQ(got.has_value(), c.taken) << c.answer.dump();
    if (c.taken) {
      // The ticket goes on exactly as it came, white space and all.
      EXPECT_EQ(*got, (Json{{"kind", "gateway_offer"}, {"pass", pass}, {"ticket", c.answer["ev"]["ticket"]}}));
    } else {
      // A stated error, a malformed ticket and an answer that is no object all end in the same
      // text.
      EXPECT_EQ(got.error().message(), "дом не прислал пропуск");
    }
  }
}

}  // namespace
}  // namespace korvel
