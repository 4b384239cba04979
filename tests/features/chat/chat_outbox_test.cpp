// Sending, posting, the outbox changes, the delivery outcomes, clearing and failing a
// queue, over a real SQLCipher store with a manual clock.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/features/chat/chat_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::repeat;
namespace fs = std::filesystem;

class ChatOutboxTest : public testing::ChatFixture {
 protected:
  // Reads the stored document, so a test can compare it with what chat_outbox_items returns. With
  // no document yet the result is an empty list, which lets tests ask before the first post.
  std::vector<Json> outbox() {
    Json doc = stored_key(kChatOutboxDoc);
    return doc.is_object() ? doc["items"].get<std::vector<Json>>() : std::vector<Json>{};
  }
  // Writes the whole document directly, which allows items that posting would not make, such as
  // one without a contact or with a numeric id.
  void put_outbox(std::vector<Json> items) { put_raw(kChatOutboxDoc, Json{{"items", items}}.dump()); }
};

// Sending trims the text before judging it, unlike the validator of incoming messages, which
// stores the spaces.
TEST_F(ChatOutboxTest, SendRulesByTable) {
  struct Row {
    std::string text;
    std::string error;  // empty: sent
    std::string sent;
  };
  // The second row is 1 + 3999 + 1 = 4001 characters as typed but 3999 once trimmed, so it passes:
  // the limit applies to the trimmed text. 4001 letters have nothing to trim and are refused.
  // Whitespace of any sort trims to nothing and counts as empty.
  const std::vector<Row> rows = {
      {"  hello  ", "", "hello"},
      {repeat(" ", 1).append(repeat("a", 3999)).append(" "), "", repeat("a", 3999)},
      {repeat("a", 4001), "сообщение длиннее 4000 символов", ""},
      {" \n\t ", "пустое сообщение", ""},
      {"", "пустое сообщение", ""},
  };
  for (const auto& row : rows) {
    clear_records();
    auto r = chat_send_text(chat(), "boris", row.text, "");
    if (!row.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.error);
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(messages("boris").back()["text"], row.sent);
  }
  auto blocked = chat_send_text(chat(), "gleb", "hi", "");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "контакт заблокирован — разблокируйте его в профиле, чтобы написать");
  // The refusal comes before anything is written, so not even an empty conversation appears for
  // the contact.
  EXPECT_TRUE(stored("gleb").is_null());
  auto missing = chat_send_text(chat(), "nobody", "hi", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "такого контакта нет");
  // "grp-" with 31 hex digits and a "g" is a contact id; a group id needs the groups.
  auto not_group = chat_send_text(chat(), "grp-0123456789abcdef0123456789abcdeg", "hi", "");
  EXPECT_EQ(not_group.error().message(), "такого контакта нет");
  auto group = chat_send_text(chat(), "grp-0123456789abcdef0123456789abcdef", "hi", "");
  EXPECT_EQ(group.error().message(), "группы ещё не поддерживаются в этой сборке");
}

TEST_F(ChatOutboxTest, AWaitingShareRequestBlocksTextsForThirtyDays) {
  // A day in milliseconds. It is 64 bits wide because 29 days are 2,505,600,000 ms, more than a
  // signed 32-bit number holds.
  const uint64_t day = 86'400'000;
  struct Row {
    const char* name;
    Json ask;
    bool blocks;
  };
  // What blocks is an incoming request with no answer and a time less than thirty days old. A
  // missing out counts as incoming, as the "future at" row shows. An answer of false is still an
  // answer. A request without a time does not block, while one dated in the future does.
  const std::vector<Row> rows = {
      {"29 days", {{"id", "s"}, {"kind", "share_ask"}, {"out", false}, {"at", now() - 29 * day}}, true},
      {"31 days", {{"id", "s"}, {"kind", "share_ask"}, {"out", false}, {"at", now() - 31 * day}}, false},
      {"answered false", {{"id", "s"}, {"kind", "share_ask"}, {"at", now()}, {"answer", false}}, false},
      {"own", {{"id", "s"}, {"kind", "share_ask"}, {"out", true}, {"at", now()}}, false},
      {"no at", {{"id", "s"}, {"kind", "share_ask"}}, false},
      {"future at", {{"id", "s"}, {"kind", "share_ask"}, {"at", now() + day}}, true},
  };
  for (const auto& row : rows) {
    // Every row starts from an empty conversation; a request left from the row before would
    // otherwise decide the next result too.
    ASSERT_OK(chat_clear(chat(), "vera"));
    ASSERT_OK(append("vera", row.ask));
    auto r = chat_send_text(chat(), "vera", "hi", "");
    // !r is true when the send was refused, so it is compared directly with the expected blocking.
    EXPECT_EQ(!r, row.blocks) << row.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), "сначала ответьте на просьбу поделиться вашим контактом — она выше в переписке");
    }
  }
}

// A waiting request is answered first even where the contact itself would refuse the
// text; with none waiting the contact's own refusal stands.
TEST_F(ChatOutboxTest, AWaitingShareRequestComesBeforeTheContactsRefusal) {
  const std::string ask_first = "сначала ответьте на просьбу поделиться вашим контактом — она выше в переписке";
  struct Row {
    const char* contact;
    Json ask;  // null: none stored
    std::string error;
  };
  const Json waiting{{"id", "s"}, {"kind", "share_ask"}, {"out", false}, {"at", now()}};
  const Json answered{{"id", "s"}, {"kind", "share_ask"}, {"out", false}, {"at", now()}, {"answer", true}};
  // The first two rows have both reasons to refuse and must name the request. The third has an
  // answered request and the fourth none, so the contact's own text comes through.
  const std::vector<Row> rows = {
      {"gleb", waiting, ask_first},
      {"nobody", waiting, ask_first},
      {"gleb", answered, "контакт заблокирован — разблокируйте его в профиле, чтобы написать"},
      {"nobody", nullptr, "такого контакта нет"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.contact);
    // Works for "nobody" as well: a conversation can be cleared and appended to without the
    // contact being known.
    ASSERT_OK(chat_clear(chat(), row.contact));
    if (!row.ask.is_null()) {
      ASSERT_OK(append(row.contact, row.ask));
    }
    const size_t before = messages(row.contact).size();
    auto r = chat_send_text(chat(), row.contact, "hi", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.error);
    // The count before is 1 where a request was stored and 0 otherwise, so a text saved in spite
    // of the refusal would show here.
    EXPECT_EQ(messages(row.contact).size(), before) << "nothing stored";
  }
  EXPECT_TRUE(outbox().empty());
}

// The sends before and after keep the conversation's facts in the cache: a request that
// comes between them is counted in, and answering it lets texts through again.
TEST_F(ChatOutboxTest, AShareRequestArrivingBetweenSendsBlocksTheNext) {
  // Run for its side effect too: this send leaves the facts about the conversation cached, and the
  // later steps have to keep them right.
  ASSERT_OK(chat_send_text(chat(), "vera", "до", ""));
  bool added = false;
  // The change reports through added whether the message was new, so the variable has to outlive
  // the update.
  ASSERT_OK(chat_update(chat(), "vera",
                        chat_update_add_incoming(Json{{"id", "ask1"}, {"kind", "share_ask"}}, now(), added)));
  ASSERT_TRUE(added);
  auto blocked = chat_send_text(chat(), "vera", "после", "");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "сначала ответьте на просьбу поделиться вашим контактом — она выше в переписке");
  // Edits through ChatListEdit and not through the raw list. If the facts were not brought up to
  // date by this change, the last send would still see a waiting request.
  ASSERT_OK(chat_update(chat(), "vera", chat_tracked_change([](ChatListEdit& edit, uint64_t&) -> Status {
                          if (auto at = edit.find("ask1")) edit.at(*at)["answer"] = true;
                          return {};
                        })));
  EXPECT_OK(chat_send_text(chat(), "vera", "после ответа", ""));
}

// A quote is built by the sender from the stored message with the given id, and this pins what
// each kind puts into it.
TEST_F(ChatOutboxTest, QuotesByKind) {
  // Longer than a quote may be: the 500 letters come back as 200. The messages below add other
  // edge cases: a voice file that also has a name, a note with from and nick, and an out that is a
  // string.
  ASSERT_OK(append("boris", Json{{"id", "t1"}, {"kind", "text"}, {"text", repeat("ц", 500)}, {"out", true}}));
  ASSERT_OK(append("boris", Json{{"id", "f1"}, {"kind", "file"}, {"name", "a.pdf"}}));
  ASSERT_OK(append("boris", Json{{"id", "v1"}, {"kind", "file"}, {"media", "voice"}, {"name", "v.ogg"}}));
  ASSERT_OK(append("boris", Json{{"id", "n1"}, {"kind", "note"}, {"title", "Список"}, {"from", "u"}, {"nick", "N"}}));
  ASSERT_OK(append("boris", Json{{"id", "k1"}, {"kind", "sticker"}, {"sticker", "cat"}, {"out", "yes"}}));
  // A file is quoted by its name, but a voice message gets the kind "voice" and no text even
  // though it has a name. The note gives its title and loses from and nick. The out of "yes" on
  // the sticker is not the boolean true, so the quote says false.
  const std::vector<std::pair<std::string, Json>> rows = {
      {"t1", {{"id", "t1"}, {"out", true}, {"kind", "text"}, {"text", repeat("ц", 200)}}},
      {"f1", {{"id", "f1"}, {"out", false}, {"kind", "file"}, {"text", "a.pdf"}}},
      {"v1", {{"id", "v1"}, {"out", false}, {"kind", "voice"}, {"text", ""}}},
      {"n1", {{"id", "n1"}, {"out", false}, {"kind", "note"}, {"text", "Список"}}},
      {"k1", {{"id", "k1"}, {"out", false}, {"kind", "sticker"}, {"text", ""}}},
  };
  for (const auto& [id, quote] : rows) {
    ASSERT_OK(chat_send_text(chat(), "boris", "re", id));
    EXPECT_EQ(messages("boris").back()["reply"], quote) << id;
  }
  // An id that is not in the conversation does not stop the send; the text goes out without a
  // quote.
  ASSERT_OK(chat_send_text(chat(), "boris", "re", "missing"));
  EXPECT_FALSE(messages("boris").back().contains("reply"));
}

// A post produces two forms of one message: the queued one is what travels, and the stored one is
// what the sender's conversation shows. They share the id, by which a delivery later finds the
// copy to mark.
TEST_F(ChatOutboxTest, PostingStoresTheCopyQueuesTheSentFormAndKicks) {
  // The ts of 1 is there to be overwritten: both forms must end up with the current time.
  Json photo_avatar{{"kind", "avatar"}, {"photo", "data:image/jpeg;base64,AA"}, {"status", "verified"}, {"ts", 1}};
  ASSERT_OK(chat_post(chat(), "boris", photo_avatar));
  // An id that is missing, empty or not a string is replaced by a new one of 24 hexadecimal
  // digits, so the first three posts all get one.
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", ""}, {"kind", "text"}, {"text", "a"}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", 7}, {"kind", "text"}, {"text", "b"}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "abc"}, {"kind", "share_answer"}, {"card", 1}, {"devices", 2}, {"key", 3}, {"sid", "s"}}));
  // Reuses the id of the post before. Posting does not look for duplicates, so both are stored and
  // both are queued, which gives five of each.
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "abc"}, {"kind", "text"}, {"text", "dup"}}));
  auto items = outbox();
  auto msgs = messages("boris");
  ASSERT_EQ(items.size(), 5u);
  ASSERT_EQ(msgs.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string id = msgs[i]["id"];
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The new id must be chosen once and used for both forms, or the delivery could not find its
    // copy.
    EXPECT_EQ(items[i]["msg"]["id"], id);
  }
  // The queued form keeps the photo and the status and has none of the sender's own fields.
  EXPECT_EQ(items[0], (Json{{"contact", "boris"},
                            {"msg", {{"id", msgs[0]["id"]}, {"kind", "avatar"}, {"photo", "data:image/jpeg;base64,AA"},
                                     {"status", "verified"}, {"ts", now()}}}}));
  // In the copy the photo and status have become set, and at, out and state are added. It stays
  // pending until a delivery or a failure marks it.
  EXPECT_EQ(msgs[0], (Json{{"id", msgs[0]["id"]}, {"kind", "avatar"}, {"set", true}, {"ts", now()}, {"at", now()},
                           {"out", true}, {"state", "pending"}}));
  // The peer needs the card and key, so they travel, while the stored copy below leaves them out.
  EXPECT_TRUE(items[3]["msg"].contains("card") && items[3]["msg"].contains("key"));
  EXPECT_FALSE(msgs[3].contains("card") || msgs[3].contains("devices") || msgs[3].contains("key"));
  EXPECT_EQ(msgs[4]["id"], "abc");
  EXPECT_EQ(kicks.size(), 5u);
  EXPECT_EQ(kicks[0], "boris|новое сообщение|1");
  // The match includes the kind, since two posts share the id "abc" and only the second is a text.
  // The 0 ms holds because the manual clock does not move during a post.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("boris…: исходящее сообщение abc… (text) — принято и сохранено за 0 мс"); }),
            1);
}

// A status told again travels as an "avatar" a peer understands, but the sender keeps no
// line of it: the conversation and its last message stay as they were.
TEST_F(ChatOutboxTest, AStatusToldAgainIsQueuedWithNoCopyOfItsOwn) {
  ASSERT_OK(chat_post(chat(), "boris", Json{{"kind", "text"}, {"text", "a"}}));
  // The refresh flag is what sets this apart from the avatar in the test above, which did leave a
  // copy in the conversation.
  const Json refresh{{"kind", "avatar"}, {"photo", "data:image/jpeg;base64,AA"}, {"status", "verified"}, {"refresh", true}};
  ASSERT_OK(chat_post(chat(), "boris", refresh));
  auto items = outbox();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["msg"]["kind"], "avatar");
  EXPECT_EQ(items[1]["msg"]["status"], "verified");
  EXPECT_EQ(items[1]["msg"]["refresh"], true);
  ASSERT_EQ(messages("boris").size(), 1u);
  EXPECT_EQ(messages("boris")[0]["text"], "a");
  EXPECT_EQ(chat_summary(chat(), "boris").last["text"], "a");
  // Although nothing is stored for it, the refresh still has to be sent, so it wakes the sender
  // like any other post.
  EXPECT_EQ(kicks.size(), 2u);
}

TEST_F(ChatOutboxTest, AnOutboxFailureMarksTheCopyFailedAndEmits) {
  // Only the outbox write fails. The conversation is written separately here, so the pending copy
  // is already stored and has to be corrected.
  fail_put_key = std::string(kChatOutboxDoc);
  auto r = chat_post(chat(), "boris", Json{{"id", "m1"}, {"kind", "text"}, {"text", "a"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "диск полон");
  auto msgs = messages("boris");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["state"], "failed");
  // The copy carries the cause from the store, the same text the caller gets.
  EXPECT_EQ(msgs[0]["error"], "диск полон");
  auto upd = events_of("comm_chat_upd");
  ASSERT_EQ(upd.size(), 1u);
  EXPECT_EQ(upd[0]["msgs"][0]["state"], "failed");
  // There is nothing in the queue to send, so the sender is not woken.
  EXPECT_TRUE(kicks.empty());
}

// With a store that writes several documents at once, a post's copy and outbox item, and a
// delivery's mark and removal, are each one write: never one without the other.
TEST_F(ChatOutboxTest, PostAndDeliveryWriteConversationAndOutboxTogether) {
  use_put_many();
  // The batch is compared as a list, so the order counts: the conversation's key first, then the
  // outbox.
  const std::vector<std::string> both{chat_store_key("boris"), std::string(kChatOutboxDoc)};
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m1"}, {"kind", "text"}, {"text", "a"}}));
  ASSERT_EQ(batches, (std::vector<std::vector<std::string>>{both}));
  EXPECT_EQ(messages("boris")[0]["state"], "pending");
  ASSERT_EQ(outbox().size(), 1u);

  delivery_outcome_delivered(chat(), "m1", "boris", nullptr, true, false);
  EXPECT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches.back(), both);
  EXPECT_EQ(messages("boris")[0]["state"], "sent");
  EXPECT_TRUE(outbox().empty());

  // The write fails whole: no copy waits for an item that is not there, nothing is shown.
  clear_records();
  fail_put_key = std::string(kChatOutboxDoc);
  auto r = chat_post(chat(), "boris", Json{{"id", "m2"}, {"kind", "text"}, {"text", "b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "диск полон");
  // Still only m1. With both documents in one write there is no stored copy to mark as failed, in
  // contrast to the test above with separate writes.
  EXPECT_EQ(messages("boris").size(), 1u);
  EXPECT_TRUE(outbox().empty());
  EXPECT_TRUE(events_of("comm_chat_upd").empty());
  EXPECT_TRUE(kicks.empty());
  // The chat's copy of the documents went with the failed write: a later post reads the store.
  fail_put_key.clear();
  // Besides working again, this post must not bring m2 back: a cached list still holding the
  // failed message would write it out together with m3.
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m3"}, {"kind", "text"}, {"text", "c"}}));
  EXPECT_EQ(messages("boris").size(), 2u);
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0]["msg"]["id"], "m3");
}

// Readers take no chat lock: a post that lands between a reader's store read and its
// caching must not leave the older copy cached, or the next change builds on that copy and
// writes the post's message or outbox item away.
TEST_F(ChatOutboxTest, AReadThatRacesAPostCachesNoOlderCopy) {
  use_put_many();
  const struct {
    const char* what;
    std::string contact;
    std::string key;
    std::function<void()> read;
  } cases[] = {
      {"conversation", "boris", chat_store_key("boris"), [this] { (void)chat_load(chat(), "boris"); }},
      {"outbox", "vera", std::string(kChatOutboxDoc), [this] { (void)chat_outbox_items(chat()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first = c.contact + "1", second = c.contact + "2";
    ASSERT_OK(chat_post(chat(), c.contact, Json{{"id", first}, {"kind", "text"}, {"text", "a"}}));
    chat().forget_caches();  // the read below goes to the store
    bool raced = false;
    // Plays the race on one thread. The hook gets the value already read from the store, posts the
    // second message, and then hands the now outdated value back to the reader.
    on_get = [&](std::string_view key, Result<Json> got) -> Result<Json> {
      if (key == c.key && !raced) {
        // Set before the post, because the post may read the same key and would otherwise enter
        // the hook again and post without end.
        raced = true;
        EXPECT_OK(chat_post(chat(), c.contact, Json{{"id", second}, {"kind", "text"}, {"text", "b"}}));
      }
      return got;
    };
    c.read();
    // The hook refers to locals of this loop body, and the reads that follow should go through
    // undisturbed.
    on_get = nullptr;
    ASSERT_TRUE(raced);
    // The next change after the race. If the reader had cached the outdated copy, this would build
    // on it and the second message would vanish from the conversation or the queue.
    delivery_outcome_delivered(chat(), first, c.contact, nullptr, true, false);

    std::map<std::string, std::string> states;
    for (const Json& m : messages(c.contact)) states[m["id"].get<std::string>()] = m["state"].get<std::string>();
    EXPECT_EQ(states, (std::map<std::string, std::string>{{first, "sent"}, {second, "pending"}}));
    std::vector<std::string> queued;
    for (const Json& item : outbox()) {
      // The outbox is shared by all contacts: "boris2" from the first case is still waiting when
      // the second case runs for vera.
      if (item["contact"] == c.contact) queued.push_back(item["msg"]["id"].get<std::string>());
    }
    EXPECT_EQ(queued, std::vector<std::string>{second});
  }
}

// The badges and the title bar are made of the conversations' list entries: a delivered
// text whose "sent" mark leaves the entry as it was needs no badge pass, one that finds no
// entry known before still runs it, and the events go out in both cases.
TEST_F(ChatOutboxTest, ADeliveredTextRunsTheBadgePassOnlyWhenItMovedTheListEntry) {
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m1"}, {"kind", "text"}, {"text", "a"}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m2"}, {"kind", "text"}, {"text", "b"}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m3"}, {"kind", "text"}, {"text", "c"}}));
  EXPECT_EQ(badges, 3) << "a post moves the entry";
  // The entry as the posts left it, with m3 as the last message; the delivery below must send this
  // same entry in its event.
  const ChatListEntry before = chat_summary(chat(), "boris");

  clear_records();
  badges = 0;
  // Marks m1 as delivered and in the same call takes m2 as the next to send. The two results are
  // separate: the Result says whether the change succeeded, the optional inside whether there was
  // a next item.
  auto taken = delivery_outcome_delivered_take_next(chat(), "m1", "boris", nullptr, true, false, "m2");
  ASSERT_OK(taken);
  ASSERT_TRUE(taken->has_value());
  // m1 is neither the last message nor unread, so marking it sent leaves the list entry the same.
  EXPECT_EQ(badges, 0);
  EXPECT_EQ(events_of("comm_chat_upd").size(), 1u);
  ASSERT_EQ(events_of("comm_contact_upd").size(), 1u);
  EXPECT_EQ(events_of("comm_contact_upd")[0]["last"], before.last);
  EXPECT_EQ(messages("boris")[0]["state"], "sent");
  // The last message marked: still the same preview, time and unread count.
  delivery_outcome_delivered(chat(), "m3", "boris", nullptr, true, false);
  EXPECT_EQ(badges, 0);
  EXPECT_EQ(messages("boris")[2]["state"], "sent");

  // With no entry known before the mark, the pass runs as chat_emit_update's does.
  chat().forget_caches();
  clear_records();
  delivery_outcome_delivered(chat(), "m2", "boris", nullptr, true, false);
  // The counter has stood at 0 since its reset above, so this one pass belongs to the delivery of
  // m2.
  EXPECT_EQ(badges, 1);
  EXPECT_EQ(events_of("comm_contact_upd").size(), 1u);
}

// The delivery's outbox change moves the items out of the cached outbox instead of copying
// them: a reader that holds the outbox meanwhile keeps the items it began with, and a change
// that finds nothing to do leaves the cached outbox as it was, with no write and no read.
TEST_F(ChatOutboxTest, AnOutboxChangeLeavesAReadersItemsAndAnUnchangedOutboxAlone) {
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m1"}, {"kind", "text"}, {"text", "a"}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m2"}, {"kind", "text"}, {"text", "b"}}));
  std::vector<Json> seen;
  bool delivered = false;
  // The delivery runs inside the reader's callback, between its first and second item, which is
  // the moment when the outbox is changed under it.
  chat_outbox_each(chat(), [&](const Json& item) {
    // The callback runs for each item, but the delivery should happen once.
    if (!delivered) {
      delivered = true;
      EXPECT_OK(delivery_outcome_delivered_take_next(chat(), "m1", "boris", nullptr, true, false, "m2"));
    }
    seen.push_back(item);
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["msg"]["id"], "m1");
  // The reader sees m2 as it was when it began, without the mark, although the stored item checked
  // below already has it.
  EXPECT_FALSE(seen[1].contains(std::string(kOutboxLeaving)));
  ASSERT_EQ(outbox().size(), 1u);
  // Taking the next item sets this mark on it and leaves it in the queue: m1 is gone and m2 stays
  // until its own delivery.
  EXPECT_EQ(outbox()[0][std::string(kOutboxLeaving)], true);
  ASSERT_EQ(chat_outbox_items(chat()).size(), 1u);

  clear_records();
  int reads = 0;
  // Counts the store reads of the outbox. It passes each value through unchanged.
  on_get = [&](std::string_view key, Result<Json> got) -> Result<Json> {
    if (key == kChatOutboxDoc) ++reads;
    return got;
  };
  auto none = chat_outbox_take_leaving(chat(), "nothing");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // An item that already has the mark is handed out again, and since nothing changes, nothing is
  // written.
  auto again = chat_outbox_take_leaving(chat(), "m2");  // marked already
  ASSERT_OK(again);
  ASSERT_TRUE(again->has_value());
  ASSERT_OK(chat_outbox_update(chat(), chat_outbox_remove_qid("nothing")));
  EXPECT_TRUE(puts.empty());
  const std::vector<Json> cached = chat_outbox_items(chat());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]["msg"]["id"], "m2");
  // A change that took the items out of the cache and did not put them back would force a read
  // here or lose them.
  EXPECT_EQ(reads, 0) << "the outbox went back into the cache whole";
  on_get = nullptr;
}

TEST_F(ChatOutboxTest, OutboxChangesAndLookups) {
  const Json rcpt{{"t", "rcpt"}, {"ids", {"a"}}, {"what", "seen"}};
  // Five items that cover the odd shapes: two with the same contact and message id, a request with
  // its own qid, a message without a contact, and one whose id is a number.
  put_outbox({{{"contact", "b"}, {"msg", {{"id", "m1"}}}},
              {{"contact", "a"}, {"qid", "q1"}, {"req", rcpt}},
              {{"contact", "b"}, {"msg", {{"id", "m1"}}}},
              {{"msg", {{"id", "m2"}}}},
              {{"contact", "c"}, {"msg", {{"id", 7}}}}});
  // Each contact appears once, in the order of its first item, and the item without a contact adds
  // nothing.
  EXPECT_EQ(outbox_queued_contacts(chat()), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(outbox_item_qid(Json{{"contact", "c"}, {"msg", {{"id", 7}}}}), "");
  // A qid that is not a string is passed over for the message id; when that is not a string
  // either, as on the line above, the result is empty.
  EXPECT_EQ(outbox_item_qid(Json{{"qid", 5}, {"msg", {{"id", "m1"}}}}), "m1");

  // A receipt merged with new ids after sending stays queued.
  ASSERT_OK(chat_outbox_update(chat(), chat_outbox_remove_delivered("q1", false, {{"t", "rcpt"}, {"ids", {"a", "b"}}, {"what", "seen"}})));
  EXPECT_EQ(outbox().size(), 5u);
  ASSERT_OK(chat_outbox_update(chat(), chat_outbox_remove_delivered("q1", false, rcpt)));
  EXPECT_EQ(outbox().size(), 4u);

  // The box goes on every item with this id, so both copies of m1 get it.
  ASSERT_OK(chat_outbox_update(chat(), chat_outbox_attach_box("m1", "t1", Json::array({"h1"}), 9)));
  auto items = outbox();
  EXPECT_EQ(items[0]["box"], (Json{{"tag", "t1"}, {"holders", {"h1"}}, {"at", 9}}));
  EXPECT_EQ(items[1]["box"], items[0]["box"]);
  // An item is found when both the id and the tag match; either one alone gives nothing.
  EXPECT_TRUE(chat_outbox_find_boxed(items, "m1", "t1").has_value());
  EXPECT_FALSE(chat_outbox_find_boxed(items, "m1", "t2").has_value());
  EXPECT_FALSE(chat_outbox_find_boxed(items, "m2", "t1").has_value());

  // A hand-over list taken before the box was attached leaves the changed items.
  ASSERT_OK(chat_outbox_update(chat(), chat_outbox_remove_handed({{{"contact", "b"}, {"msg", {{"id", "m1"}}}},
                                                                 {{"msg", {{"id", "m2"}}}}})));
  EXPECT_EQ(outbox().size(), 3u);
  clear_records();
  ASSERT_OK(chat_outbox_update(chat(), chat_outbox_remove_contact("zzz")));
  EXPECT_TRUE(puts.empty());
  ASSERT_OK(chat_outbox_update(chat(), chat_outbox_remove_contact("b")));
  // The last item left has the numeric id, which reads as an empty qid, so removing "" takes it
  // and empties the queue.
  ASSERT_OK(chat_outbox_update(chat(), chat_outbox_remove_qid("")));
  EXPECT_EQ(stored_key(kChatOutboxDoc), (Json{{"items", Json::array()}}));

  // The id must be listed, out must be the boolean true and the state "pending"; each line below
  // breaks one of these.
  EXPECT_TRUE(chat_msg_is_pending_out({"x"}, {{"id", "x"}, {"out", true}, {"state", "pending"}}));
  EXPECT_FALSE(chat_msg_is_pending_out({"x"}, {{"id", "x"}, {"out", true}, {"state", "sent"}}));
  EXPECT_FALSE(chat_msg_is_pending_out({"x"}, {{"id", "x"}, {"out", false}, {"state", "pending"}}));
  EXPECT_FALSE(chat_msg_is_pending_out({"x"}, {{"id", "x"}, {"out", "true"}, {"state", "pending"}}));
  // A numeric id is skipped and does not throw, and of two items with the same id the first is
  // returned.
  EXPECT_EQ(find_item_by_id(Json::array({{{"id", 1}}, {{"id", "a"}, {"n", 1}}, {{"id", "a"}, {"n", 2}}}), "a"),
            (Json{{"id", "a"}, {"n", 1}}));

  // Another field beside "items" goes with the next write.
  put_raw(kChatOutboxDoc, R"({"items":[{"contact":"b","msg":{"id":"m9"}}],"x":1})");
  // Nothing matches, so the document is not written and x survives. The change after it adds an
  // item, and that write holds the items alone.
  ASSERT_OK(chat_outbox_update(chat(), chat_outbox_remove_qid("nothing")));
  EXPECT_TRUE(stored_key(kChatOutboxDoc).contains("x"));
  ASSERT_OK(chat_outbox_update(chat(), [](std::vector<Json>& i) { i.push_back({{"contact", "c"}}); }));
  EXPECT_FALSE(stored_key(kChatOutboxDoc).contains("x"));
}

// One queue and one conversation are carried through all the outcomes, so each step relies on the
// items the earlier ones left behind: five at first, three after m1, none after h1.
TEST_F(ChatOutboxTest, DeliveryOutcomes) {
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m1"}, {"kind", "text"}, {"text", "a"}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m1"}, {"kind", "text"}, {"text", "again"}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "n1"}, {"kind", "note"}, {"title", "T"}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "s1"}, {"kind", "share_answer"}, {"sid", "S"}, {"allow", true}, {"card", 1}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "h1"}, {"kind", "text"}, {"text", "held"}}));
  // Puts the two hold fields on the first copy of m1, to see that being marked sent clears them.
  ASSERT_OK(chat_update(chat(), "boris", [](Json& m, uint64_t&, Json&) -> Status {
    m[0]["held"] = 2;
    m[0]["nohold"] = true;
    return {};
  }));

  // A message queued twice and delivered once: both items go, the first copy is sent.
  delivery_outcome_delivered(chat(), "m1", "boris", nullptr, true, false);
  auto msgs = messages("boris");
  EXPECT_EQ(msgs[0]["state"], "sent");
  EXPECT_FALSE(msgs[0].contains("held") || msgs[0].contains("nohold"));
  // Marking stops at the first copy with the id, although both queued items were removed.
  EXPECT_EQ(msgs[1]["state"], "pending");
  EXPECT_EQ(outbox().size(), 3u);
  // A delivered share_ask request without "sid" marks the empty id.
  delivery_outcome_delivered(chat(), "q9", "boris", {{"t", "share_ask"}}, false, false);
  EXPECT_EQ(share_states, (std::vector<std::string>{""}));
  // A delivered message no longer in the conversation still sends the update.
  clear_records();
  // Here the last argument is true and there is no request, so the share state gets the message id
  // itself and not a "sid".
  delivery_outcome_delivered(chat(), "gone1", "boris", nullptr, true, true);
  EXPECT_EQ(events_of("comm_chat").size(), 1u) << Json(events).dump();
  EXPECT_EQ(share_states.back(), "gone1");

  delivery_outcome_old_kind(chat(), "n1", "boris");
  msgs = messages("boris");
  EXPECT_EQ(msgs[2]["state"], "failed");
  EXPECT_EQ(msgs[2]["error"], "у собеседника старая версия Korvel — попросите обновить");

  // The first queued item is now s1, because the call before also took n1 out of the queue. The
  // message is handed over whole, since the request is built from its fields.
  delivery_outcome_old_share(chat(), "s1", "boris", outbox()[0]["msg"]);
  msgs = messages("boris");
  // The share answer leaves the conversation, which goes from five messages to four.
  EXPECT_EQ(msgs.size(), 4u);
  ASSERT_EQ(queued.size(), 1u);
  // The message turned into a request: its kind becomes t, and id and ts are not carried over.
  EXPECT_EQ(queued[0]["req"], (Json{{"t", "share_answer"}, {"sid", "S"}, {"allow", true}, {"card", 1}}));
  // When the request cannot be queued, the failure shows up as a log line.
  queue_fails = true;
  share_msg_to_old_request(chat(), "boris", {{"id", "zz"}, {"kind", "share_ask"}});
  EXPECT_EQ(log.back(), "поделиться контактом: запрос для старой версии не поставлен — очередь не записана");

  ASSERT_OK(delivery_outcome_old_request(chat(), "h1"));
  // h1 was the last item, so this also shows that the share answer had left the queue.
  EXPECT_TRUE(outbox().empty());

  // The list mixes a message and a plain request. Only the message has a line in the conversation
  // to update, so the state sent out names h1 and not r1.
  delivery_outcome_handed_over(chat(), {{{"contact", "boris"}, {"msg", {{"id", "h1"}}}},
                                       {{"contact", "boris"}, {"qid", "r1"}, {"req", {{"t", "rcpt"}}}}},
                               "boris");
  delivery_outcome_box_held(chat(), BoxHeld{"h1", "tag", Json::array({"a", "b"}), 1}, "boris");
  ASSERT_EQ(box_states.size(), 2u);
  EXPECT_EQ(box_states[0], (Json{{"contact", "boris"}, {"ids", {"h1"}}, {"held", 1}}));
  EXPECT_EQ(box_states[1], (Json{{"contact", "boris"}, {"ids", {"h1"}}, {"held", 3}}));
}

TEST_F(ChatOutboxTest, AGoneContactFailsItsQueue) {
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m1"}, {"kind", "text"}, {"text", "a"}}));
  ASSERT_OK(chat_post(chat(), "vera", Json{{"id", "v1"}, {"kind", "text"}, {"text", "b"}}));
  // The reason is passed bare, and the stored error below has "не доставлено: " put in front of
  // it.
  ASSERT_OK(delivery_outcome_contact_gone(chat(), "boris", "контакт заблокирован — разблокируйте его в профиле, чтобы написать"));
  EXPECT_EQ(messages("boris")[0]["state"], "failed");
  EXPECT_EQ(messages("boris")[0]["error"], "не доставлено: контакт заблокирован — разблокируйте его в профиле, чтобы написать");
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0]["contact"], "vera");
}

// Marks that cannot be written once the queue was taken put the items back: unmarked with no
// item left, the copies would show "pending" for ever. The next round fails them.
TEST_F(ChatOutboxTest, UnwrittenFailMarksPutTheQueueBack) {
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m1"}, {"kind", "text"}, {"text", "a"}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m2"}, {"kind", "text"}, {"text", "b"}}));
  ASSERT_OK(chat_post(chat(), "vera", Json{{"id", "v1"}, {"kind", "text"}, {"text", "c"}}));
  fail_put_key = chat_store_key("boris");

  // This outcome returns its failure, while chat_fail_queued after it gives the caller none and
  // writes a log line. Both must leave the queue as they found it.
  EXPECT_FALSE(delivery_outcome_contact_gone(chat(), "boris", "такого контакта нет"));
  chat_fail_queued(chat(), "boris", "не доставлено: контакт заблокирован");
  EXPECT_TRUE(log.back().starts_with("очередь: сообщения не сняты с отправки (не доставлено: контакт заблокирован): "))
      << log.back();
  EXPECT_EQ(messages("boris")[0]["state"], "pending");
  std::vector<Json> items = outbox();
  // The order counts as well as the number: m1 and m2 are back ahead of vera's item, so later
  // sends keep the sequence in which the messages were written.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["msg"]["id"], "m1");
  EXPECT_EQ(items[1]["msg"]["id"], "m2");
  EXPECT_EQ(items[2]["contact"], "vera");

  fail_put_key.clear();
  ASSERT_OK(delivery_outcome_contact_gone(chat(), "boris", "такого контакта нет"));
  for (const Json& m : messages("boris")) EXPECT_EQ(m["state"], "failed");
  items = outbox();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["contact"], "vera");
}

TEST_F(ChatOutboxTest, FailingAQueue) {
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m1"}, {"kind", "text"}, {"text", "a"}}));
  ASSERT_OK(chat_post(chat(), "boris", Json{{"id", "m2"}, {"kind", "text"}, {"text", "b"}}));
  // m2 is marked sent while its item stays in the queue. Failing the queue later must take the
  // item away without turning a sent message into a failed one.
  ASSERT_OK(chat_update(chat(), "boris", chat_update_mark_sent("m2")));
  // A request with no message behind it, so failing vera's queue has no copy to mark.
  ASSERT_OK(chat_outbox_update(chat(), [](std::vector<Json>& i) {
    i.push_back({{"contact", "vera"}, {"qid", "r"}, {"req", {{"t", "del"}}}});
  }));

  // The outbox cannot be written: the messages are marked all the same, the items stay
  // queued and the page is told.
  contacts["dana"] = "active";
  ASSERT_OK(chat_post(chat(), "dana", Json{{"id", "d1"}, {"kind", "text"}, {"text", "d"}}));
  clear_records();
  fail_put_key = std::string(kChatOutboxDoc);
  chat_fail_queued(chat(), "dana", "не доставлено: контакт заблокирован");
  EXPECT_EQ(messages("dana")[0]["state"], "failed");
  // Two items of boris, one of vera and the one of dana that could not be removed.
  EXPECT_EQ(outbox().size(), 4u);
  EXPECT_EQ(events_of("comm_chat_upd").size(), 1u);
  fail_put_key.clear();
  ASSERT_OK(chat_outbox_update(chat(), chat_outbox_remove_contact("dana")));

  clear_records();
  // Three items become two. No conversation is written and no event goes out, since the removed
  // item was a request.
  chat_fail_queued(chat(), "vera", "x");
  EXPECT_EQ(outbox().size(), 2u);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(stored("vera").is_null());

  chat_fail_queued(chat(), "nobody", "x");
  // The single write is the one that removed vera's request; a contact with nothing queued causes
  // none.
  EXPECT_EQ(puts.size(), 1u);

  chat_fail_queued(chat(), "boris", "не доставлено: контакт заблокирован");
  auto msgs = messages("boris");
  EXPECT_EQ(msgs[0]["state"], "failed");
  EXPECT_EQ(msgs[0]["error"], "не доставлено: контакт заблокирован");
  EXPECT_EQ(msgs[1]["state"], "sent");
  EXPECT_FALSE(msgs[1].contains("error"));
  // Both items go, including that of m2, whose message stayed sent.
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(events_of("comm_chat_upd").size(), 1u);
}

// Clearing removes the files the user sent, the messages, the unread count and what is queued for
// the chat. The messages below are chosen so that just one of them may have its file deleted.
TEST_F(ChatOutboxTest, ClearingAChat) {
  const fs::path out = files_out();
  fs::create_directories(out);
  for (const char* f : {"f1", "t1", "in1"}) testing::write_file(out / f, "x");
  // Lies one level above the folder of sent files, where the id "../secret" would lead if it were
  // joined to the path unchecked.
  testing::write_file(out.parent_path() / "secret", "x");
  ASSERT_OK(append("boris", Json{{"id", "f1"}, {"kind", "file"}, {"out", true}}));
  ASSERT_OK(append("boris", Json{{"id", "missing"}, {"kind", "file"}, {"out", true}}));
  ASSERT_OK(append("boris", Json{{"id", "../secret"}, {"kind", "file"}, {"out", true}}));
  ASSERT_OK(append("boris", Json{{"id", 5}, {"kind", "file"}, {"out", true}}));
  ASSERT_OK(append("boris", Json{{"id", "t1"}, {"kind", "text"}, {"out", true}}));
  ASSERT_OK(append("boris", Json{{"id", "in1"}, {"kind", "file"}, {"out", false}}));
  // An unread count of 4 is set so that the 0 checked later is a real reset.
  ASSERT_OK(chat_update(chat(), "boris", [](Json&, uint64_t& u, Json&) -> Status {
    u = 4;
    return {};
  }));
  // A message and a request for boris, which must both go, and an item for vera, which must stay.
  ASSERT_OK(chat_outbox_update(chat(), [](std::vector<Json>& i) {
    i.push_back({{"contact", "boris"}, {"msg", {{"id", "t1"}}}});
    i.push_back({{"contact", "boris"}, {"qid", "r"}, {"req", {{"t", "del"}}}});
    i.push_back({{"contact", "vera"}, {"msg", {{"id", "v"}}}});
  }));
  clear_records();
  ASSERT_OK(chat_clear_logged(chat(), "boris"));
  // f1 is an outgoing file with a plain id. t1 stays because its message is a text, and in1
  // because it came from the other side. The missing file and the numeric id must not make the
  // clearing fail.
  EXPECT_FALSE(fs::exists(out / "f1"));
  EXPECT_TRUE(fs::exists(out / "t1"));
  EXPECT_TRUE(fs::exists(out / "in1"));
  EXPECT_TRUE(fs::exists(out.parent_path() / "secret"));
  Json doc = stored("boris");
  EXPECT_EQ(doc["messages"], Json::array());
  EXPECT_EQ(doc["unread"], 0);
  // Both stamps take the time of clearing.
  EXPECT_EQ(doc["cleared"], (Json{{"mts", now()}, {"lts", now()}}));
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"boris…: переписка очищена"}));
  EXPECT_EQ(events_of("comm_chat_upd").size(), 1u);

  // A chat never stored: written with its stamp; twice a few ms apart, two stamps; the
  // outbox is not rewritten when nothing of the chat waits.
  clear_records();
  ASSERT_OK(chat_clear(chat(), "vasya"));
  // Equal to the stamp just written, because the manual clock moves only when it is told to.
  const uint64_t t = now();
  EXPECT_EQ(stored("vasya"), (Json{{"version", 1}, {"messages", Json::array()}, {"unread", 0},
                                   {"cleared", {{"lts", t}, {"mts", t}}}}));
  EXPECT_FALSE(puts.contains(std::string(kChatOutboxDoc)));
  EXPECT_EQ(events_of("comm_contact_upd").size(), 1u);
  clock_->advance(3ms);
  ASSERT_OK(chat_clear(chat(), "vasya"));
  // Clearing an already empty chat still moves the stamp forward by the 3 ms that passed.
  EXPECT_EQ(stored("vasya")["cleared"]["mts"], t + 3);

  closed = true;
  auto r = chat_clear_logged(chat(), "boris");
  ASSERT_FALSE(r);
  // The log was emptied before the clearings of vasya, which do not log, so an empty list here
  // means that the failed clearing was not reported as done.
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace korvel
