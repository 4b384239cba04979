// The message validator and the previews, as tables of inputs and exact stored forms or
// refusal texts, and a fuzz over arbitrary JSON values.
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "features/chat/chat.h"
#include "tests/features/chat/chat_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

using testing::repeat;

// 32 hexadecimal digits whose second half repeats the first in capitals, so a lowered copy reads
// "0123456789abcdef" twice. Tests take substr(1) to get a 31-digit value that fails on length
// alone.
const std::string kHex32 = "0123456789abcdef0123456789ABCDEF";

// A row expects either success or refusal, never both: a non-empty refusal means that stored is
// ignored, which is why the refusal rows leave it as {}.
struct Case {
  const char* name;
  Json input;
  Json stored;        // expected stored form (when `refusal` is empty)
  std::string refusal;
};

// Without links, the kinds that need another feature's parser are refused. The ASSERT lines return
// from this function alone, so a row with the wrong outcome skips the rest of its table while the
// calling test goes on to its next statement.
void check(const std::vector<Case>& cases, const ChatLinks& links = {}) {
  for (const auto& c : cases) {
    auto got = chat_clean_message(links, c.input);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      // json_same is used because the library's own == calls 1 and 1.0 equal, while the tables
      // also pin the stored number type, such as a latitude of 1 stored as 1.0.
      EXPECT_TRUE(json_same(*got, c.stored)) << c.name << ": " << got->dump() << " != " << c.stored.dump();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": " << got->dump();
      EXPECT_EQ(got.error().message(), c.refusal) << c.name;
    }
  }
}

// Rules that hold whatever the kind: a missing, negative or fractional ts becomes 0, a kind that
// is missing or not a string makes a text, and fields the kind does not know are left out of the
// stored form.
TEST(ChatCleanTest, CommonRulesAndTexts) {
  // Each of these letters takes two bytes in UTF-8, so the string is 8000 bytes long. It passes,
  // which shows that the limit of 4000 counts characters and not bytes.
  const std::string cyr4000 = repeat("ж", 4000);
  // The row with a numeric id and a bad kind gets the id refusal, so the id is judged before the
  // kind. 3998 letters and two spaces make exactly 4000 characters and are stored untrimmed;
  // spaces matter only when the text has nothing else. Ids take no hyphen and no underscore. An
  // unknown kind is quoted in its refusal as it came, even when empty.
  check({
      {"text kept with its spaces", {{"id", "m1"}, {"text", "  hi  "}},
       {{"id", "m1"}, {"ts", 0}, {"kind", "text"}, {"text", "  hi  "}}, ""},
      {"4000 Cyrillic letters pass", {{"id", "m1"}, {"text", cyr4000}},
       {{"id", "m1"}, {"ts", 0}, {"kind", "text"}, {"text", cyr4000}}, ""},
      {"4001 characters refused", {{"id", "m1"}, {"text", cyr4000 + "ж"}}, {}, "сообщение длиннее 4000 символов"},
      {"3998 with a space at each end",
       {{"id", "m1"}, {"text", " " + repeat("a", 3998) + " "}},
       {{"id", "m1"}, {"ts", 0}, {"kind", "text"}, {"text", " " + repeat("a", 3998) + " "}}, ""},
      {"spaces only", {{"id", "m1"}, {"text", "   "}}, {}, "пустое сообщение"},
      {"text a number", {{"id", "m1"}, {"text", 5}}, {}, "пустое сообщение"},
      {"id of 65", {{"id", repeat("a", 65)}, {"text", "x"}}, {}, "сообщение без id"},
      {"id with hyphen", {{"id", "a-b"}, {"text", "x"}}, {}, "сообщение без id"},
      {"id with underscore", {{"id", "a_b"}, {"text", "x"}}, {}, "сообщение без id"},
      {"id a number, bad kind too", {{"id", 5}, {"kind", "call"}}, {}, "сообщение без id"},
      {"kind TEXT", {{"id", "m1"}, {"kind", "TEXT"}, {"text", "x"}}, {}, "неизвестный вид сообщения «TEXT»"},
      {"kind call", {{"id", "m1"}, {"kind", "call"}}, {}, "неизвестный вид сообщения «call»"},
      {"kind empty", {{"id", "m1"}, {"kind", ""}}, {}, "неизвестный вид сообщения «»"},
      {"kind number makes a text", {{"id", "m1"}, {"kind", 7}, {"text", "x"}},
       {{"id", "m1"}, {"ts", 0}, {"kind", "text"}, {"text", "x"}}, ""},
      {"ts negative", {{"id", "m1"}, {"ts", -5}, {"text", "x"}},
       {{"id", "m1"}, {"ts", 0}, {"kind", "text"}, {"text", "x"}}, ""},
      {"ts fraction", {{"id", "m1"}, {"ts", 1.5}, {"text", "x"}},
       {{"id", "m1"}, {"ts", 0}, {"kind", "text"}, {"text", "x"}}, ""},
      {"foreign keys dropped",
       {{"id", "m1"}, {"ts", 9}, {"text", "x"}, {"out", true}, {"state", "sent"}, {"reactions", {{"me", "👍"}}}, {"zz", 1}},
       {{"id", "m1"}, {"ts", 9}, {"kind", "text"}, {"text", "x"}}, ""},
  });
}

// A faulty reply never refuses the message around it: either the faulty part is cut or replaced,
// or the whole reply is left out and the text is stored without it.
TEST(ChatCleanTest, Replies) {
  auto with_reply = [](Json reply) { return Json{{"id", "m1"}, {"text", "x"}, {"reply", std::move(reply)}}; };
  auto stored = [](Json reply) { return Json{{"id", "m1"}, {"ts", 0}, {"kind", "text"}, {"text", "x"}, {"reply", reply}}; };
  // Too long means cut here, unlike the message text: a kind of 30 letters keeps 24, a text of 250
  // keeps 200, a nick of 70 keeps 64. Characters that do not belong in a kind are taken out, so
  // "vid-eo note" becomes "videonote" and "-+." becomes an empty kind, while a kind that is not a
  // string becomes "text". A nick is kept only beside a valid from, so "a b" loses both fields.
  check({
      {"kind filtered", with_reply({{"id", "q1"}, {"kind", "vid-eo note"}}),
       stored({{"id", "q1"}, {"out", false}, {"kind", "videonote"}, {"text", ""}}), ""},
      {"kind cut to 24", with_reply({{"id", "q1"}, {"kind", repeat("k", 30)}, {"out", true}}),
       stored({{"id", "q1"}, {"out", true}, {"kind", repeat("k", 24)}, {"text", ""}}), ""},
      {"kind punctuation only", with_reply({{"id", "q1"}, {"kind", "-+."}}),
       stored({{"id", "q1"}, {"out", false}, {"kind", ""}, {"text", ""}}), ""},
      {"kind not a string", with_reply({{"id", "q1"}, {"kind", 3}, {"text", repeat("т", 250)}}),
       stored({{"id", "q1"}, {"out", false}, {"kind", "text"}, {"text", repeat("т", 200)}}), ""},
      {"from with a space drops from and nick",
       with_reply({{"id", "q1"}, {"from", "a b"}, {"nick", "N"}, {"text", "t"}}),
       stored({{"id", "q1"}, {"out", false}, {"kind", "text"}, {"text", "t"}}), ""},
      {"from and nick", with_reply({{"id", "q1"}, {"from", "u1"}, {"nick", repeat("n", 70)}}),
       stored({{"id", "q1"}, {"out", false}, {"kind", "text"}, {"text", ""}, {"from", "u1"}, {"nick", repeat("n", 64)}}),
       ""},
      {"reply without a valid id disappears", with_reply({{"id", "q-1"}}),
       {{"id", "m1"}, {"ts", 0}, {"kind", "text"}, {"text", "x"}}, ""},
      {"reply not an object", with_reply("q1"), {{"id", "m1"}, {"ts", 0}, {"kind", "text"}, {"text", "x"}}, ""},
  });
}

// These kinds differ in what a bad field does: a bad sticker name or coordinate refuses the
// message, whereas a bad photo or accuracy is merely left out of it.
TEST(ChatCleanTest, NotesAvatarsStickersLocations) {
  const std::string jpeg = "data:image/jpeg;base64,AAAA";
  // A note's trailing spaces go before its length is counted: 20000 letters and two spaces pass as
  // 20000. Leading spaces of the body stay. A title alone makes a note, but a blank body with no
  // title is refused. Latitude and longitude limits are inclusive (-90 and 180 pass) and the
  // numbers are stored as floating point. An accuracy of 12.5 becomes 13.0, while -1 and 100001
  // are dropped.
  check({
      {"note title of spaces", {{"id", "n"}, {"kind", "note"}, {"title", "  "}, {"body", "  x"}},
       {{"id", "n"}, {"ts", 0}, {"kind", "note"}, {"title", ""}, {"body", "  x"}}, ""},
      {"note empty", {{"id", "n"}, {"kind", "note"}, {"body", " \n "}}, {}, "пустая заметка"},
      {"note title 200", {{"id", "n"}, {"kind", "note"}, {"title", repeat("з", 200)}},
       {{"id", "n"}, {"ts", 0}, {"kind", "note"}, {"title", repeat("з", 200)}, {"body", ""}}, ""},
      {"note title 201", {{"id", "n"}, {"kind", "note"}, {"title", repeat("з", 201)}}, {},
       "заголовок заметки длиннее 200 символов"},
      {"note body 20000", {{"id", "n"}, {"kind", "note"}, {"body", repeat("б", 20000) + "  "}},
       {{"id", "n"}, {"ts", 0}, {"kind", "note"}, {"title", ""}, {"body", repeat("б", 20000)}}, ""},
      {"note body 20001", {{"id", "n"}, {"kind", "note"}, {"body", repeat("б", 20001)}}, {},
       "заметка длиннее 20000 символов"},
      {"avatar png dropped", {{"id", "a"}, {"kind", "avatar"}, {"photo", "data:image/png;base64,AAAA"}, {"set", true}},
       {{"id", "a"}, {"ts", 0}, {"kind", "avatar"}, {"set", true}}, ""},
      {"avatar jpeg kept", {{"id", "a"}, {"kind", "avatar"}, {"photo", jpeg}, {"status", "verified"}},
       {{"id", "a"}, {"ts", 0}, {"kind", "avatar"}, {"photo", jpeg}, {"status", "verified"}}, ""},
      {"sticker capital", {{"id", "s"}, {"kind", "sticker"}, {"sticker", "Cat"}}, {}, "стикер без id"},
      {"sticker ok", {{"id", "s"}, {"kind", "sticker"}, {"sticker", "cat_2"}},
       {{"id", "s"}, {"ts", 0}, {"kind", "sticker"}, {"sticker", "cat_2"}}, ""},
      {"sticker 33", {{"id", "s"}, {"kind", "sticker"}, {"sticker", repeat("a", 33)}}, {}, "стикер без id"},
      {"location lat string", {{"id", "l"}, {"kind", "location"}, {"lat", "55"}, {"lon", 37}}, {}, "неверные координаты"},
      {"location edges, acc rounded", {{"id", "l"}, {"kind", "location"}, {"lat", -90}, {"lon", 180}, {"acc", 12.5}},
       {{"id", "l"}, {"ts", 0}, {"kind", "location"}, {"lat", -90.0}, {"lon", 180.0}, {"acc", 13.0}}, ""},
      {"location acc out of range", {{"id", "l"}, {"kind", "location"}, {"lat", 1.5}, {"lon", 2}, {"acc", 100001}},
       {{"id", "l"}, {"ts", 0}, {"kind", "location"}, {"lat", 1.5}, {"lon", 2.0}}, ""},
      {"location acc negative", {{"id", "l"}, {"kind", "location"}, {"lat", 1}, {"lon", 2}, {"acc", -1}},
       {{"id", "l"}, {"ts", 0}, {"kind", "location"}, {"lat", 1.0}, {"lon", 2.0}}, ""},
      {"location lon 181", {{"id", "l"}, {"kind", "location"}, {"lat", 1}, {"lon", 181}}, {}, "неверные координаты"},
  });
  Json avatar{{"id", "a"}, {"kind", "avatar"}, {"photo", jpeg}, {"status", "verified"}};
  // Changes the object in place. The photo and the status both go, and set becomes true in their
  // place, so a conversation need not hold the image itself.
  chat_status_fields(avatar);
  EXPECT_EQ(avatar, (Json{{"id", "a"}, {"kind", "avatar"}, {"set", true}}));
  Json bare{{"id", "a"}, {"set", "yes"}};
  chat_status_fields(bare);
  // A set that is not a boolean counts for nothing, and with no photo either the result is false
  // and not a missing field.
  EXPECT_EQ(bare["set"], false);
}

// Events, edits and votes are tied together by eid and rev. A new event with a valid eid starts at
// revision 1, so edits and votes are accepted from 2 upwards and refused at 1.
TEST(ChatCleanTest, EventsEditsAndVotes) {
  // Builds a valid event whose title is padded with spaces, then lays the row's fields over it.
  // update replaces fields already there, so a row can spoil the start by passing its own.
  auto ev = [](Json extra) {
    Json m{{"id", "e"}, {"kind", "event"}, {"title", " Встреча "}, {"start", 100}};
    // The {} that rows pass for "nothing extra" arrives as a null value and not as an empty
    // object, and update throws when it is given null.
    if (extra.is_object()) m.update(extra);
    return m;
  };
  // The expected counterpart of ev: the same event with its title trimmed and ts filled in. Rows
  // that expect a field to be dropped compare with stored({}).
  auto stored = [](Json extra) {
    Json m{{"id", "e"}, {"ts", 0}, {"kind", "event"}, {"title", "Встреча"}, {"start", 100}};
    if (extra.is_object()) m.update(extra);
    return m;
  };
  // The missing title is reported before the missing start, and an edit's revision before its
  // title. An end equal to the start is kept, an end of 0 means no end, and an end of 99 against a
  // start of 100 is refused. Without a valid eid the rev goes too. geo is rounded to six decimals,
  // 55.7558261 to 55.755826, and dropped whole when the latitude is 91. An edit does not keep who.
  // A vote without ok counts as a no.
  check({
      {"no title, no start", {{"id", "e"}, {"kind", "event"}}, {}, "событие без названия"},
      {"start 0", ev({{"start", 0}}), {}, "событие без даты"},
      {"end before start", ev({{"end", 99}}), {}, "событие кончается раньше, чем начинается"},
      {"end equal kept", ev({{"end", 100}}), stored({{"end", 100}}), ""},
      {"end 0 dropped", ev({{"end", 0}}), stored({}), ""},
      {"eid upper lowered, rev 1", ev({{"eid", kHex32}}), stored({{"eid", "0123456789abcdef0123456789abcdef"}, {"rev", 1}}), ""},
      {"eid of 31 dropped with rev", ev({{"eid", kHex32.substr(1)}, {"rev", 4}}), stored({}), ""},
      {"who filtered", ev({{"who", {"u1", "a b", "u2", 5}}}), stored({{"who", {"u1", "u2"}}}), ""},
      {"who empty not stored", ev({{"who", Json::array()}}), stored({}), ""},
      {"geo rounded", ev({{"geo", {{"lat", 55.7558261}, {"lon", 37.6173}}}}),
       stored({{"geo", {{"lat", 55.755826}, {"lon", 37.6173}}}}), ""},
      {"geo lat 91 dropped", ev({{"geo", {{"lat", 91}, {"lon", 1}}}}), stored({}), ""},
      {"place trimmed", ev({{"place", "  Дом "}}), stored({{"place", "Дом"}}), ""},
      {"edit rev 1", {{"id", "x"}, {"kind", "event_edit"}, {"eid", kHex32}, {"rev", 1}}, {}, "правка без номера редакции"},
      {"edit no eid", {{"id", "x"}, {"kind", "event_edit"}, {"rev", 2}}, {}, "правка без события"},
      {"edit empty title", {{"id", "x"}, {"kind", "event_edit"}, {"eid", kHex32}, {"rev", 2}, {"start", 5}}, {},
       "событие без названия"},
      {"edit stored",
       {{"id", "x"}, {"kind", "event_edit"}, {"eid", kHex32}, {"rev", 2}, {"title", "T"}, {"start", 5}, {"who", {"u1"}},
        {"place", "P"}},
       {{"id", "x"}, {"ts", 0}, {"kind", "event_edit"}, {"eid", "0123456789abcdef0123456789abcdef"}, {"rev", 2},
        {"title", "T"}, {"start", 5}, {"place", "P"}},
       ""},
      {"vote without ok", {{"id", "v"}, {"kind", "event_vote"}, {"eid", kHex32}, {"rev", 2}},
       {{"id", "v"}, {"ts", 0}, {"kind", "event_vote"}, {"eid", "0123456789abcdef0123456789abcdef"}, {"rev", 2},
        {"ok", false}},
       ""},
      {"vote no eid", {{"id", "v"}, {"kind", "event_vote"}, {"rev", 2}}, {}, "ответ без события"},
      {"vote rev 1", {{"id", "v"}, {"kind", "event_vote"}, {"eid", kHex32}, {"rev", 1}}, {}, "ответ без номера редакции"},
  });
}

TEST(ChatCleanTest, FamilyProfilesAndOffers) {
  // Valid for a gateway because of its "?gw=" part. The same string serves below as the wrong
  // ticket for the famcloud offer, which looks for "?fc=".
  const std::string ticket = "endpointABC?gw=code";
  Json pass_exact = Json::object();
  pass_exact["a"] = "";
  // Measures the object with an empty value and fills it up to the limit. {"a":""} is 8 bytes, so
  // 16376 letters are added; the letter p needs no escaping, so each adds one byte to the dump and
  // the total is 16384.
  pass_exact["a"] = repeat("p", 16384 - Json(pass_exact).dump().size());
  ASSERT_EQ(pass_exact.dump().size(), 16384u);
  Json pass_over = pass_exact;
  // One letter more gives 16385 bytes, the smallest size that must be refused.
  pass_over["a"] = pass_exact["a"].get<std::string>() + "p";
  // The off flag waives the name only when it is the boolean true, not "yes". Ages 3 and 130 pass,
  // 0 and 131 do not. A country must be two letters and is stored in capitals; any other value
  // drops the whole residence, not the profile. A ticket's leading spaces are accepted and stored,
  // but its prefix must be in small letters. The object that just fits as a gateway pass is too
  // large as a cloud.
  check({
      {"off without name", {{"id", "f"}, {"kind", "family_show"}, {"off", true}, {"name", 5}},
       {{"id", "f"}, {"ts", 0}, {"kind", "family_show"}, {"off", true}}, ""},
      {"off yes needs a name", {{"id", "f"}, {"kind", "family_show"}, {"off", "yes"}}, {},
       "данные профиля Семьи без имени или фамилии"},
      {"age 0", {{"id", "f"}, {"kind", "family_show"}, {"name", "А"}, {"surname", "Б"}, {"age", 0}}, {},
       "данные профиля Семьи без возраста"},
      {"age 131", {{"id", "f"}, {"kind", "family_show"}, {"name", "А"}, {"surname", "Б"}, {"age", 131}}, {},
       "данные профиля Семьи без возраста"},
      {"age 130, country upper",
       {{"id", "f"}, {"kind", "family_show"}, {"name", " А "}, {"surname", "Б"}, {"age", 130},
        {"residence", {{"country", "ru"}, {"address", " Москва "}}}},
       {{"id", "f"}, {"ts", 0}, {"kind", "family_show"}, {"name", "А"}, {"surname", "Б"}, {"age", 130},
        {"residence", {{"country", "RU"}, {"address", "Москва"}}}},
       ""},
      {"country of three letters drops residence",
       {{"id", "f"}, {"kind", "family_show"}, {"name", "А"}, {"surname", "Б"}, {"age", 3}, {"residence", {{"country", "rus"}}}},
       {{"id", "f"}, {"ts", 0}, {"kind", "family_show"}, {"name", "А"}, {"surname", "Б"}, {"age", 3}}, ""},
      {"country letter and digit",
       {{"id", "f"}, {"kind", "family_show"}, {"name", "А"}, {"surname", "Б"}, {"age", 3}, {"residence", {{"country", "r1"}}}},
       {{"id", "f"}, {"ts", 0}, {"kind", "family_show"}, {"name", "А"}, {"surname", "Б"}, {"age", 3}}, ""},
      {"gateway ticket with leading spaces", {{"id", "g"}, {"kind", "gateway_offer"}, {"ticket", "  " + ticket}, {"pass", pass_exact}},
       {{"id", "g"}, {"ts", 0}, {"kind", "gateway_offer"}, {"ticket", "  " + ticket}, {"pass", pass_exact}}, ""},
      {"gateway Endpoint in capitals", {{"id", "g"}, {"kind", "gateway_offer"}, {"ticket", "EndpointABC?gw=c"}, {"pass", Json::object()}},
       {}, "шлюз без кода пропуска"},
      {"gateway pass one byte over", {{"id", "g"}, {"kind", "gateway_offer"}, {"ticket", ticket}, {"pass", pass_over}}, {},
       "шлюз без условий пропуска"},
      {"famcloud cloud too large",
       {{"id", "c"}, {"kind", "famcloud_offer"}, {"ticket", "endpointX?fc=1"}, {"cloud", pass_exact}}, {}, "Облако без условий"},
      {"famcloud wrong marker", {{"id", "c"}, {"kind", "famcloud_offer"}, {"ticket", ticket}, {"cloud", Json::object()}}, {},
       "Облако без кода"},
  });
}

// Contact sharing that knows only the "contact" message.
class ContactParser final : public ChatSharingApi {
 public:
  void set_chat_state(LinkNode&, std::string_view) const override {}
  // Puts the id and ts it is given straight into the result, so the expected stored form also
  // shows what chat_clean_message hands to a parser.
  Result<Json> parse(std::string_view kind, std::string_view id, uint64_t ts, const Json&) const override {
    // A message of another kind routed here by mistake would surface as this refusal text.
    if (kind != "contact") return fail(ErrorKind::kInvalid, "не тот вид");
    return Json{{"id", id}, {"ts", ts}, {"kind", "contact"}};
  }
  std::optional<std::string> out_messages(LinkNode&, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  Status receive_ask(LinkNode&, const Json&, const Json&) const override { return {}; }
  Status receive_answer(LinkNode&, const Json&, const Json&) const override { return {}; }
  Status receive_card(LinkNode&, const Json&, const Json&, std::string_view, const Json&) const override { return {}; }
};

// Kinds that belong to other features are known but have no parser while the links are empty.
// Their refusal says that the kind is not supported in this build, which differs from the text for
// an unknown kind.
TEST(ChatCleanTest, ParsersOfOtherFeaturesComeThroughTheirInterfaces) {
  check({{"file without its feature", {{"id", "f1"}, {"kind", "file"}}, {}, "вид сообщения «file» ещё не поддерживается в этой сборке"},
         {"group invite without groups", {{"id", "f1"}, {"kind", "group_invite"}}, {},
          "вид сообщения «group_invite» ещё не поддерживается в этой сборке"}});
  const ContactParser sharing;
  ChatLinks links;
  // The links hold a plain pointer, so the parser is declared first and outlives them.
  links.sharing = &sharing;
  // The parser stores ts as an unsigned number while the expected 4 is signed; json_same treats
  // the two as the same integer.
  check({{"contact through its parser", {{"id", "c1"}, {"ts", 4}, {"kind", "contact"}},
          {{"id", "c1"}, {"ts", 4}, {"kind", "contact"}}, ""}},
        links);
}

// Any JSON value: never a throw, and either a refusal or an object with id, ts and kind.
TEST(ChatCleanTest, NeverThrowsOnAnyJsonValue) {
  // The seed is a constant and all values come from this one generator, so adding or removing a
  // draw anywhere changes the inputs of every later round.
  SeededRandom rnd(42);
  // Field names the validator knows, so that random objects reach the rules for each field.
  // Invented names would be dropped as foreign and test little.
  const std::vector<std::string> keys = {"id", "ts", "kind", "text", "reply", "title", "body", "start", "end",
                                         "place", "eid", "rev", "who", "geo", "lat", "lon", "acc", "photo", "status",
                                         "set", "sticker", "off", "name", "surname", "age", "residence", "country",
                                         "address", "ticket", "pass", "cloud", "ok", "out", "from", "nick"};
  // Besides the kinds parsed without outside help, the list has "file", which needs a parser that
  // is not linked here, and "x", which no rule knows.
  const std::vector<std::string> kinds = {"text", "note", "avatar", "sticker", "location", "event", "event_edit",
                                          "event_vote", "family_show", "gateway_offer", "famcloud_offer", "file", "x"};
  // A std::function captured by reference, because a lambda held in an auto variable could not
  // name itself to recurse.
  std::function<Json(int)> value = [&](int depth) -> Json {
    // Cases 7 and 8 build containers and are open at depths 0 to 2. From depth 3 the draw stops at
    // 6, which leaves plain values, so at most three containers nest and the recursion ends.
    switch (rnd.range(0, depth > 2 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return rnd.range(0, 1) == 1;
      case 2: return static_cast<int64_t>(rnd.range(0, 400)) - 200;
      // Runs from -50 to about 92.86 in steps of a seventh, so as a latitude it falls on both
      // sides of the limit of 90.
      case 3: return static_cast<double>(rnd.range(0, 1000)) / 7.0 - 50.0;
      // NaN makes every ordered comparison false, so a range test that looks for values outside
      // the limits would let it through.
      case 4: return std::nan("");
      // Either a ticket-like text that carries both markers, or a string starting with bytes that
      // no valid UTF-8 contains.
      case 5: return std::string(rnd.range(0, 1) ? "endpoint?gw=?fc=" : "\xff\xfe bad") + kHex32;
      case 6: return kinds[rnd.range(0, kinds.size() - 1)];
      case 7: {
        Json a = Json::array();
        for (uint64_t i = 0, n = rnd.range(0, 4); i < n; ++i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // The same name may be drawn twice; the later value then replaces the earlier one, so an
        // object can end with fewer than n fields.
        for (uint64_t i = 0, n = rnd.range(0, 8); i < n; ++i) o[keys[rnd.range(0, keys.size() - 1)]] = value(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 20000; ++i) {
    Json m = value(0);
    // About two objects in three get a valid id. Without it nearly every round would end at the id
    // refusal and the rules for the kinds would hardly run.
    if (m.is_object() && rnd.range(0, 2) != 0) m["id"] = "m" + std::to_string(i);
    if (m.is_object() && rnd.range(0, 1) != 0) m["kind"] = kinds[rnd.range(0, kinds.size() - 1)];
    Result<Json> got = Json();
    // The result is assigned inside the macro because a variable declared there would be out of
    // scope afterwards. The failure message needs the replacing error handler: a plain dump throws
    // on invalid UTF-8.
    ASSERT_NO_THROW(got = chat_clean_message({}, m)) << m.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (got) {
      EXPECT_TRUE(got->is_object() && got->contains("id") && got->contains("ts") && got->contains("kind"));
    } else {
      EXPECT_FALSE(got.error().message().empty());
    }
    // The preview gets the raw value, not the cleaned one, so it has to cope with non-objects and
    // fields of the wrong type by itself.
    ASSERT_NO_THROW((void)chat_preview_text(m, 120));
  }
}

// Previews are built from messages that may lack any field, so many rows give a kind and nothing
// else to pin the fallback wording.
TEST(ChatPreviewTest, TextsByKind) {
  const std::string title300 = repeat("т", 300);
  struct P {
    Json m;
    std::string preview;
  };
  // The limit of 120 counts characters of the text and not the icon before it: a title of 300
  // gives the icon and 120 letters, and 130 emoji of four bytes each give 120 whole ones. A file
  // name is not cut. A missed call says so even when outgoing, and an out of "true" is not the
  // boolean, so that call reads as incoming. A name that is missing or of the wrong type leaves
  // empty quotes.
  const std::vector<P> cases = {
      {{{"kind", "note"}}, "📝 Заметка"},
      {{{"kind", "note"}, {"title", title300}}, "📝 " + repeat("т", 120)},
      {{{"text", repeat("ё", 150)}}, repeat("ё", 120)},
      {{{"kind", "text"}, {"text", repeat("😀", 130)}}, repeat("😀", 120)},
      {{{"kind", "file"}}, "📎 файл"},
      {{{"kind", "file"}, {"name", repeat("n", 300)}}, "📎 " + repeat("n", 300)},
      {{{"kind", "file"}, {"media", "voice"}}, "🎤 Голосовое сообщение"},
      {{{"kind", "file"}, {"media", "video_note"}}, "🎥 Видеосообщение"},
      {{{"kind", "call"}, {"result", "missed"}, {"out", true}}, "📞 Пропущенный звонок"},
      {{{"kind", "call"}, {"out", true}}, "📞 Исходящий звонок"},
      {{{"kind", "call"}, {"out", "true"}}, "📞 Входящий звонок"},
      {{{"kind", "event"}}, "📅 "},
      {{{"kind", "event_edit"}, {"title", "T"}}, "📅 Предложено изменение: T"},
      {{{"kind", "event_vote"}}, "📅 Не согласен с изменением события"},
      {{{"kind", "event_vote"}, {"ok", true}}, "📅 Согласен с изменением события"},
      {{{"kind", "share"}, {"card", {{"nick", "Вера"}}}}, "Знакомство с «Вера»"},
      {{{"kind", "intro"}, {"by", 5}}, "Вас познакомил «»"},
      {{{"kind", "contact"}, {"card", {{"nick", "Глеб"}}}}, "Контакт: Глеб"},
      {{{"kind", "share_ask"}, {"card", "x"}}, "Просьба поделиться вашим контактом с «»"},
      {{{"kind", "share_answer"}}, "Не разрешил поделиться контактом"},
      {{{"kind", "share_answer"}, {"allow", true}}, "Разрешил поделиться контактом"},
      {{{"kind", "avatar"}}, "Новая миниатюра профиля"},
      {{{"kind", "sticker"}}, "Стикер"},
      {{{"kind", "location"}}, "📍 Геолокация"},
      {{{"kind", "family_show"}}, "Профиль Семьи: данные открыты"},
      {{{"kind", "family_show"}, {"off", true}}, "Профиль Семьи: данные закрыты"},
      {{{"kind", "group_invite"}, {"name", "Дача"}}, "Приглашение в группу «Дача»"},
      {{{"kind", "gateway_offer"}}, "Шлюз: пропуск"},
      {{{"kind", "famcloud_offer"}}, "☁ Облако для вас"},
      {{{"kind", "weird"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_preview_text(c.m, 120), c.preview) << c.m.dump();
}

TEST(ChatIdsTest, GroupTestStoreKeyAndStrictEquality) {
  EXPECT_TRUE(chat_is_group_id("grp-" + kHex32));
  // Dropping one digit and adding "g" keeps the length at 32, so this fails on the character and
  // the next line, with 33 digits, on the length.
  EXPECT_FALSE(chat_is_group_id("grp-" + kHex32.substr(1) + "g"));
  EXPECT_FALSE(chat_is_group_id("grp-" + kHex32 + "0"));
  const std::string key = chat_store_key("boris");
  // 10 characters of prefix and 16 more derived from the contact id.
  EXPECT_EQ(key.size(), 26u);
  EXPECT_TRUE(key.starts_with("comm_chat_"));
  // The key has to come out the same on each call, since it is how a stored conversation is found
  // again. Ids that differ only in case must get different keys.
  EXPECT_EQ(key, chat_store_key("boris"));
  EXPECT_NE(key, chat_store_key("Boris"));
  // A whole number and a floating point number differ even when equal in value, but signed and
  // unsigned integers of the same value are the same. The rule holds at every level, as the nested
  // 2 and 2.0 show.
  EXPECT_FALSE(json_same(Json(1), Json(1.0)));
  EXPECT_TRUE(json_same(Json(1), Json(1u)));
  EXPECT_TRUE(json_same(Json::parse(R"({"a":[1,{"b":2}]})"), Json{{"a", {1, {{"b", 2u}}}}}));
  EXPECT_FALSE(json_same(Json::parse(R"({"a":[1,{"b":2}]})"), Json::parse(R"({"a":[1,{"b":2.0}]})")));
  // Both have the same 64 bits, and the library's own == converts the unsigned side to signed and
  // would call them equal.
  EXPECT_FALSE(json_same(Json(-1), Json(static_cast<uint64_t>(-1))));
}

}  // namespace
}  // namespace korvel
