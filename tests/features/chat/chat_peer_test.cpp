// The edit and reaction checks, and a contact's "del", "edit", "rcpt" and "react" applied
// to the stored conversation.
#include <gtest/gtest.h>

#include "tests/features/chat/chat_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::repeat;

// The limit counts UTF-8 bytes, not symbols: four 4-byte faces make 16 and pass, five make 20 and
// fail, and a family joined into one visible symbol fails at 25. An empty string passes because it
// stands for clearing a reaction. A lone "!" or "ж" also passes, while ASCII letters, digits after
// an emoji, spaces and control characters do not.
TEST(ChatReactionCheckTest, OneEmojiOfAtMostSixteenBytes) {
  struct Case {
    std::string emoji;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"\U0001F44D", true},                                   // 4 bytes
      {"\u2764\uFE0F", true},                                 // with a variation selector
      {"\U0001F44D\U0001F3FD", true},                         // skin tone
      {"\U0001F1F7\U0001F1FA", true},                         // flag pair
      {"\U0001F469\u200D\U0001F4BB", true},                   // 11 bytes
      {"\U0001F3F3\uFE0F\u200D\U0001F308", true},             // 14 bytes
      {repeat("\U0001F600", 4), true},                        // exactly 16 bytes
      {"!", true},
      {"ж", true},
      {repeat("\U0001F600", 5), false},                       // 20 bytes
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", false},  // 25 bytes
      {"a", false},
      {"\U0001F44D" "7", false},
      {"\U0001F44D ", false},
      {"\n", false},
      {"\u00A0", false},
      {"\x7F", false},
      {"\xC2\x85", false},                                    // U+0085
      {"\xFF", false},                                        // not UTF-8
  };
  for (const auto& c : cases) {
    Status st = chat_check_reaction(c.emoji);
    EXPECT_EQ(st.has_value(), c.ok) << c.emoji;
    // Every refused row must give the same message, whether the cause is length, a plain character
    // or broken UTF-8.
    if (!st) {
      EXPECT_EQ(st.error().message(), "реакция — одно эмодзи");
    }
  }
}

// The kind of the stored message picks the rule. Text is trimmed, must not end up empty and is
// refused above 4000 characters; "я" takes two bytes, so the 4000-letter row shows that characters
// are counted. A file's text is cut to 4000 instead of refused and may be empty. A stored message
// with no kind is refused like the kinds that can't be edited.
TEST(ChatEditCheckTest, KindsLimitsAndPatches) {
  struct Case {
    Json stored;
    Json content;
    Json patch;  // null: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {{{"kind", "text"}}, {{"text", "  новое \n"}}, {{"text", "новое"}}, ""},
      {{{"kind", "text"}}, {{"text", repeat("я", 4000)}}, {{"text", repeat("я", 4000)}}, ""},
      {{{"kind", "text"}}, {{"text", repeat("я", 4001)}}, nullptr, "сообщение длиннее 4000 символов"},
      {{{"kind", "text"}}, {{"text", " \n\t "}}, nullptr, "пустое сообщение — удалите его"},
      {{{"kind", "text"}}, Json::object(), nullptr, "пустое сообщение — удалите его"},
      {{{"kind", "file"}}, {{"text", repeat("ф", 5000)}}, {{"text", repeat("ф", 4000)}}, ""},
      {{{"kind", "file"}}, Json::object(), {{"text", ""}}, ""},
      {{{"kind", "event"}}, {{"text", "x"}}, nullptr, "это сообщение не изменить"},
      {{{"kind", "location"}}, {{"text", "x"}}, nullptr, "это сообщение не изменить"},
      {{{"kind", "sticker"}}, {{"text", "x"}}, nullptr, "это сообщение не изменить"},
      {{{"kind", "contact"}}, {{"text", "x"}}, nullptr, "это сообщение не изменить"},
      {Json::object(), {{"text", "x"}}, nullptr, "это сообщение не изменить"},
  };
  for (const auto& c : cases) {
    auto got = chat_check_edit(c.stored, c.content);
    if (c.patch.is_null()) {
      // Asserted rather than expected, since reading the error below needs a result that really
      // failed.
      ASSERT_FALSE(got) << c.stored.dump();
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.patch);
    }
  }
  // A note's patch takes only "title" and "body"; the stray "text" must not get through, which the
  // exact comparison proves.
  auto note = chat_check_edit({{"kind", "note"}}, {{"title", "Т"}, {"body", "Б"}, {"text", "x"}});
  ASSERT_OK(note);
  EXPECT_EQ(*note, (Json{{"body", "Б"}, {"title", "Т"}}));
}

TEST(ChatReactionsUpdateTest, SetsReplacesAndClearsOneReactor) {
  Json m{{"id", "m1"}};
  chat_reactions_update(m, "me", "");
  EXPECT_EQ(m["reactions"], Json::object());  // made even by a clear
  chat_reactions_update(m, "me", "👍");
  chat_reactions_update(m, "them", "😀");
  // A second reaction from "me" replaces the first, so each side holds at most one emoji per
  // message.
  chat_reactions_update(m, "me", "🔥");
  EXPECT_EQ(m["reactions"], (Json{{"me", "🔥"}, {"them", "😀"}}));
  // Clearing erases the reactor's key instead of leaving an empty string under it.
  chat_reactions_update(m, "them", "");
  EXPECT_EQ(m["reactions"], (Json{{"me", "🔥"}}));
}

class ChatPeerTest : public testing::ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    seed();
  }
  // Two own messages, then three incoming ones, the last two unread.
  void seed() {
    // "o1" starts as pending so that a receipt can be seen turning it to sent. "i2" has no "out"
    // field at all, yet stands here as an incoming message.
    const Json list{Json{{"id", "o1"}, {"kind", "text"}, {"text", "мой"}, {"out", true}, {"state", "pending"}},
                    Json{{"id", "o2"}, {"kind", "text"}, {"text", "мой 2"}, {"out", true}},
                    Json{{"id", "i1"}, {"kind", "text"}, {"text", "его"}, {"out", false}},
                    Json{{"id", "i2"}, {"kind", "text"}, {"text", "его 2"}},
                    Json{{"id", "i3"}, {"kind", "text"}, {"text", "его 3"}, {"out", false}}};
    // Replaces the whole list and the unread count rather than appending, so a test can call
    // seed() again to undo its earlier changes.
    ASSERT_OK(chat_update(chat(), "boris", [&](Json& messages, uint64_t& unread, Json&) -> Status {
      messages = list;
      unread = 2;
      return {};
    }));
    (void)chat_view_event(chat(), "boris");  // drops the recorded change
    // Tests count events and writes exactly, so those made by seeding must be gone before they
    // start.
    clear_records();
  }
  // Gives JSON null when no message has the id, which is how the tests recognise a deleted one.
  Json by_id(std::string_view id) {
    for (const auto& m : messages("boris")) {
      if (m.value("id", "") == id) return m;
    }
    return nullptr;
  }
  Result<Json> apply(Json request) { return chat_apply_peer_request(chat(), "dev-boris", request); }
};

// Only deleting an unread message lowers the count: "i1" lies before the last two, so unread stays
// 2, while removing "i3" makes it 1. Naming an own message or an unknown id is still answered with
// ok, but changes nothing and sends no event.
TEST_F(ChatPeerTest, DeleteTouchesOnlyTheContactsMessagesAndCountsUnread) {
  struct Case {
    std::string id;
    bool removed;
    uint64_t unread;
  };
  // Each case starts from the same chat: unread 2 (i2 and i3).
  const Case cases[] = {{"o1", false, 2}, {"i1", true, 2}, {"i3", true, 1}, {"nope", false, 2}};
  for (const auto& c : cases) {
    seed();
    auto answer = apply({{"t", "del"}, {"id", c.id}});
    ASSERT_OK(answer);
    EXPECT_EQ(*answer, (Json{{"ok", true}}));
    // "nope" is null without ever having been removed, so it needs its own condition.
    EXPECT_EQ(by_id(c.id).is_null(), c.removed || c.id == "nope") << c.id;
    EXPECT_EQ(stored("boris")["unread"], c.unread) << c.id;
    EXPECT_EQ(events_of("comm_chat_upd").size(), c.removed ? 1u : 0u) << c.id;
  }
}

// The counter is unsigned, so taking one from zero would wrap to a huge number instead of going
// negative.
TEST_F(ChatPeerTest, DeleteWithNothingUnreadStaysAtZero) {
  ASSERT_OK(chat_update(chat(), "boris", [](Json&, uint64_t& unread, Json&) -> Status {
    unread = 0;
    return {};
  }));
  ASSERT_OK(apply({{"t", "del"}, {"id", "i3"}}));
  EXPECT_EQ(stored("boris")["unread"], 0);
}

TEST_F(ChatPeerTest, EditChangesAnIncomingMessageOnly) {
  // Moves time on after seeding, so "edited" has to carry the time of the edit itself.
  clock_->advance(std::chrono::seconds(5));
  ASSERT_OK(apply({{"t", "edit"}, {"id", "i1"}, {"text", "  исправлено  "}}));
  EXPECT_EQ(by_id("i1")["text"], "исправлено");
  EXPECT_EQ(by_id("i1")["edited"], now());

  // Editing a message the contact did not write is answered as a success and silently ignored, not
  // refused.
  ASSERT_OK(apply({{"t", "edit"}, {"id", "o1"}, {"text", "чужая правка"}}));
  EXPECT_EQ(by_id("o1")["text"], "мой");
  EXPECT_FALSE(by_id("o1").contains("edited"));

  // Compares the whole list, so a refused edit may not leave even a partial change behind.
  const Json before = messages("boris");
  auto refused = apply({{"t", "edit"}, {"id", "i2"}, {"text", "   "}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "пустое сообщение — удалите его");
  EXPECT_EQ(messages("boris"), before);
}

TEST_F(ChatPeerTest, ReceiptsKeepTheFirstTimeAndMarkSent) {
  const uint64_t first = now();
  // The incoming "i1" and the number 7 are skipped without failing the request, and the ids after
  // them are still handled.
  ASSERT_OK(apply({{"t", "rcpt"}, {"what", "seen"}, {"ids", {"o1", "i1", 7, "o2"}}}));
  EXPECT_EQ(by_id("o1")["rcpt"], (Json{{"seen", first}}));
  EXPECT_EQ(by_id("o1")["state"], "sent");
  EXPECT_EQ(by_id("o2")["rcpt"], (Json{{"seen", first}}));
  EXPECT_FALSE(by_id("i1").contains("rcpt"));  // an incoming message takes no receipt
  // Two messages changed, but one request gives one event.
  EXPECT_EQ(events_of("comm_chat_upd").size(), 1u);

  clear_records();
  clock_->advance(std::chrono::seconds(3));
  // A repeated receipt three seconds later keeps the first time, and with nothing changed there is
  // neither an event nor a write.
  ASSERT_OK(apply({{"t", "rcpt"}, {"what", "seen"}, {"ids", {"o1"}}}));
  EXPECT_EQ(by_id("o1")["rcpt"], (Json{{"seen", first}}));
  EXPECT_TRUE(events_of("comm_chat_upd").empty());
  EXPECT_EQ(puts.size(), 0u);

  auto refused = apply({{"t", "rcpt"}, {"what", "read"}, {"ids", {"o1"}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "неизвестная отметка «read»");
}

// 499 unknown ids plus "o1" make 500 strings, so "o1" is the last one looked at and "o2" falls
// outside. Unknown ids use up the limit too, but the number between them does not.
TEST_F(ChatPeerTest, ReceiptsLookAtTheFirstFiveHundredStrings) {
  Json ids = Json::array();
  for (int i = 0; i < 499; ++i) ids.push_back("x" + std::to_string(i));
  ids.push_back(1);  // not counted
  ids.push_back("o1");
  ids.push_back("o2");  // the 501st string
  ASSERT_OK(apply({{"t", "rcpt"}, {"what", "shown"}, {"ids", ids}}));
  EXPECT_TRUE(by_id("o1").contains("rcpt"));
  EXPECT_FALSE(by_id("o2").contains("rcpt"));
}

// Unlike edits and deletions, a contact's reaction is accepted on messages of both directions, and
// is stored under "them".
TEST_F(ChatPeerTest, ReactionsOnAnyMessageAsThem) {
  ASSERT_OK(apply({{"t", "react"}, {"id", "o1"}, {"emoji", "👍"}}));
  ASSERT_OK(apply({{"t", "react"}, {"id", "i1"}, {"emoji", "🔥"}}));
  EXPECT_EQ(by_id("o1")["reactions"], (Json{{"them", "👍"}}));
  EXPECT_EQ(by_id("i1")["reactions"], (Json{{"them", "🔥"}}));
  ASSERT_OK(apply({{"t", "react"}, {"id", "o1"}, {"emoji", ""}}));
  EXPECT_EQ(by_id("o1")["reactions"], Json::object());
  auto refused = apply({{"t", "react"}, {"id", "o1"}, {"emoji", "ok"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "реакция — одно эмодзи");
}

// With the device list empty the sender can't be matched to a contact, so the request is refused
// before it touches the message.
TEST_F(ChatPeerTest, AnUnknownDeviceIsNoContact) {
  devices.clear();  // removed from its contact between the server's check and this step
  auto refused = apply({{"t", "del"}, {"id", "i1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "вы не в контактах");
  EXPECT_FALSE(by_id("i1").is_null());
}

// The receipt comes from boris, but the line it marks is stored in vera's chat; the
// share_out_messages hook links the two by naming the chat for a given id and sender.
TEST_F(ChatPeerTest, SeenReceiptOfAShareRequestMarksTheSharingLine) {
  const std::string sid(32, 'a');
  ASSERT_OK(append("vera", Json{{"id", sid}, {"kind", "share"}, {"out", true}}));
  std::vector<std::string> asked;
  share_out_messages = [&](std::string_view s, std::string_view who) -> std::optional<std::string> {
    asked.push_back(std::string(s) + "|" + std::string(who));
    if (s == sid) return std::string("vera");
    return std::nullopt;
  };
  clear_records();
  ASSERT_OK(apply({{"t", "rcpt"}, {"what", "played"}, {"ids", {sid}}}));
  // A "played" receipt must not consult the hook; only "seen" does so here.
  EXPECT_TRUE(asked.empty());
  ASSERT_OK(apply({{"t", "rcpt"}, {"what", "seen"}, {"ids", {sid, "short"}}}));
  // The hook is asked once, for the 32-character id; "short" is passed over without a lookup.
  EXPECT_EQ(asked, std::vector<std::string>{sid + "|boris"});
  Json line = messages("vera")[0];
  EXPECT_EQ(line["state"], "sent");
  EXPECT_TRUE(line["rcpt"]["seen"].is_number_unsigned());
}

}  // namespace
}  // namespace korvel
