// The accepted forms of the three share messages, the card and device list an ask
// carries, and the lookups of active contacts: pure functions, tables of cases.
#include <string>

#include <gtest/gtest.h>

#include "features/sharing/sharing.h"
#include "tests/features/sharing/share_ids.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Thirty-two hex digits, the length the share parsers take as an id. The refused ids below are cut
// or extended from it by one digit, so changing its length would change what those cases prove.
const std::string kSid = "0123456789abcdef0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";
// dev() makes the key on first use and then returns the same text for that letter. The ids differ
// between runs, so tests compare with these constants and not with literals.
const std::string kDev1 = testing::dev('1');
const std::string kDev2 = testing::dev('2');

// Builds a new object on each call, so a test can add or replace fields without touching another's
// card. It has no "devices": a message carries those beside the card.
Json card() { return Json{{"id", "tanya"}, {"nick", "Таня"}, {"gender", "f"}, {"age", 30}}; }
Json devices() { return Json::array({{{"id", kDev1}, {"app", "veko"}}}); }

// Gives success a text of its own, so one string comparison covers both outcomes and a wrong
// acceptance shows up in the failure output.
std::string error_of(const Result<Json>& r) { return r ? std::string("<accepted>") : r.error().message(); }

// One message goes through all three parsers. It holds every field any of them needs in a valid
// form, so only the share id can cause a refusal.
TEST(ShareParseTest, ShareIdsOfEachKind) {
  struct Case {
    std::string sid;
    bool ok;
  };
  // Both letter cases pass at 32 digits. 31 and 33 digits fail, and so does an id of the right
  // length that ends in "g", which is not a hex digit.
  const std::vector<Case> cases = {{kSid, true},
                                   {"0123456789ABCDEF0123456789ABCDEF", true},
                                   {kSid.substr(1), false},
                                   {kSid + "0", false},
                                   {kSid.substr(1) + "g", false}};
  for (const auto& c : cases) {
    Json msg{{"sid", c.sid}, {"card", card()}, {"devices", devices()}, {"key", kKey}, {"allow", true}};
    auto ask = share_ask_parse("m1", 5, msg);
    auto answer = share_answer_parse("m1", 5, msg);
    auto intro = share_card_parse("m1", 5, msg);
    EXPECT_EQ(error_of(ask), c.ok ? "<accepted>" : "просьба повреждена") << c.sid;
    EXPECT_EQ(error_of(answer), c.ok ? "<accepted>" : "ответ на просьбу повреждён") << c.sid;
    EXPECT_EQ(error_of(intro), c.ok ? "<accepted>" : "карточка контакта повреждена") << c.sid;
    if (c.ok) {
      // The upper-case id is not folded to lower case. A sid is the key by which an answer finds
      // its share, so a changed spelling would miss the entry.
      EXPECT_EQ((*ask)["sid"], c.sid) << "taken as it came";
    }
  }
}

TEST(ShareParseTest, TheAskDropsTheCardsDevicesAndCleansItsOwn) {
  Json c = card();
  c["devices"] = devices();
  c["age_at"] = 1;
  // The card lists kDev1 and the message lists kDev2, so the surviving device shows which list was
  // used. Of the message's two entries, "short" is no device id and is dropped, which leaves one.
  Json msg{{"sid", kSid}, {"card", c}, {"devices", Json::array({{{"id", "short"}}, {{"id", kDev2}, {"app", "mirel"}}})}};
  auto ask = share_ask_parse("m1", 7, msg);
  ASSERT_OK(ask);
  EXPECT_EQ((*ask)["id"], "m1");
  EXPECT_EQ((*ask)["ts"], 7);
  EXPECT_EQ((*ask)["kind"], "share_ask");
  EXPECT_FALSE((*ask)["card"].contains("devices"));
  EXPECT_FALSE((*ask)["card"].contains("age_at"));
  ASSERT_EQ((*ask)["devices"].size(), 1u);
  EXPECT_EQ((*ask)["devices"][0]["id"], kDev2);
  // A card the card rules refuse refuses the ask with their text.
  msg["card"] = Json{{"id", "tanya"}};
  EXPECT_EQ(error_of(share_ask_parse("m1", 7, msg)), "карточка: нет ника");
}

// A field in the wrong form is left out or weakened, while the answer as a whole is still
// accepted. Only a bad sid, tested above, refuses it.
TEST(ShareParseTest, AnswerFieldsAreTakenOnlyInTheirForm) {
  struct Case {
    Json allow, rule, key, card;
    Json want_allow;
    std::string want_rule;
    bool has_key, has_card, has_devices;
  };
  // Without consent the key, card and devices are dropped even when valid, but the rule stays. The
  // last row therefore keeps "always" beside a refusal; cmd_share_answer is what blanks that pair
  // on the answering side.
  const std::vector<Case> cases = {
      {true, "always", kKey, card(), true, "always", true, true, true},
      {"true", "never", kKey, card(), false, "never", false, false, false},  // a string allows nothing
      {true, "sometimes", kKey.substr(2), card(), true, "", false, true, true},  // a key of 30 digits is left out
      {true, "", kKey, Json{{"id", "x"}}, true, "", true, false, true},       // a refused card is dropped
      {false, "always", kKey, card(), false, "always", false, false, false},
  };
  for (const auto& c : cases) {
    Json msg{{"sid", kSid}, {"allow", c.allow}, {"rule", c.rule}, {"key", c.key}, {"card", c.card}, {"devices", devices()}};
    auto a = share_answer_parse("m2", 0, msg);
    ASSERT_OK(a);
    EXPECT_EQ((*a)["allow"], c.want_allow) << msg.dump();
    EXPECT_EQ((*a)["rule"], c.want_rule) << msg.dump();
    // Checks presence and not value: a dropped field is absent, not null, so readers can test it
    // with contains().
    EXPECT_EQ(a->contains("key"), c.has_key) << msg.dump();
    EXPECT_EQ(a->contains("card"), c.has_card) << msg.dump();
    EXPECT_EQ(a->contains("devices"), c.has_devices) << msg.dump();
    if (c.has_card) {
      EXPECT_FALSE((*a)["card"].contains("devices"));
    }
  }
}

TEST(ShareParseTest, AnIntroductionNeedsAKeyAndADevice) {
  Json msg{{"sid", kSid}, {"key", kKey}, {"card", card()}, {"devices", devices()}};
  auto ok = share_card_parse("m3", 1, msg);
  ASSERT_OK(ok);
  EXPECT_EQ((*ok)["key"], kKey);
  // The only entry has no valid id, so the cleaned list is empty. That has its own error text,
  // apart from the one for a damaged message.
  msg["devices"] = Json::array({{{"id", "not a device"}}});
  EXPECT_EQ(error_of(share_card_parse("m3", 1, msg)), "карточка контакта без устройств");
  msg["devices"] = devices();
  // The same 30-digit key is merely left out of an answer, but here it refuses the whole message,
  // because an introduction cannot do without a key.
  msg["key"] = kKey.substr(2);
  EXPECT_EQ(error_of(share_card_parse("m3", 1, msg)), "карточка контакта повреждена");
}

TEST(ShareCardTest, TheCardOfARecordGrowsItsAge) {
  // Milliseconds in a mean year of 365.2425 days: 365.2425 × 86,400,000 = 31,556,952,000.
  constexpr uint64_t kYear = 31'556'952'000ULL;
  // Far enough from zero that the largest step back, ten years, cannot wrap the unsigned
  // subtraction.
  const uint64_t now = 100 * kYear;
  struct Case {
    Json age, age_at;
    uint64_t want;
  };
  // Growth is the elapsed time divided by a year and rounded down. One millisecond short of a year
  // adds 0, so the second row stays at 30.
  const std::vector<Case> cases = {
      {30, now - 5 * kYear / 2, 32},  // two and a half years on: two whole years
      {30, now - kYear + 1, 30},
      {0, now - 10 * kYear, 0},       // an age of 0 never grows
      {30, nullptr, 30},
      {30, now + kYear, 30},          // a stamp ahead adds nothing
      {"30", now - 3 * kYear, 0},     // an age that is no number counts as 0
  };
  for (const auto& c : cases) {
    Json rec{{"id", "vera"}, {"age", c.age}, {"age_at", c.age_at}, {"devices", devices()}, {"state", "active"}};
    Json got = contact_card_to_json(rec, now);
    EXPECT_EQ(got["age"], c.want) << rec.dump();
    // Compares the whole object: "devices", "state" and "age_at" must not leak into the card, and
    // fields the record lacks must be present as null.
    EXPECT_EQ(got, (Json{{"id", "vera"}, {"nick", nullptr}, {"gender", nullptr}, {"status", nullptr},
                         {"photo", nullptr}, {"age", c.want}}));
  }
}

TEST(ShareCardTest, DevicesOfARecordListEachIdOnce) {
  // For a repeated id the first entry wins, so kDev1 stays a "mirel" phone. The empty and the
  // numeric id are skipped. The endpoint kDev2 is already listed, so it adds no entry and its
  // "t-end" does not replace "t2".
  Json rec{{"devices", Json::array({{{"id", kDev1}, {"app", "mirel"}, {"kind", "phone"}},
                                    {{"id", kDev1}, {"app", "veko"}},
                                    {{"id", kDev2}, {"app", "veko"}, {"ticket", "t2"}},
                                    {{"id", ""}},
                                    {{"id", 5}}})},
           {"endpoint", kDev2},
           {"ticket", "t-end"}};
  Json want = Json::array({{{"id", kDev1}, {"app", "mirel"}, {"kind", "phone"}, {"ticket", nullptr}},
                           {{"id", kDev2}, {"app", "veko"}, {"kind", nullptr}, {"ticket", "t2"}}});
  EXPECT_EQ(share_devices_of(rec), want);
  // An endpoint of its own comes last, as the phone app's.
  const std::string other = testing::dev('3');
  rec["endpoint"] = other;
  want.push_back({{"id", other}, {"app", "mirel"}, {"kind", nullptr}, {"ticket", "t-end"}});
  EXPECT_EQ(share_devices_of(rec), want);
  // A record that is not an object gives an empty list and does not throw.
  EXPECT_EQ(share_devices_of(Json("no record")), Json::array());
}

TEST(ShareCardTest, StrippingTouchesOnlyObjects) {
  Json m{{"kind", "share_answer"}, {"card", card()}, {"devices", devices()}, {"key", kKey}, {"sid", kSid}};
  share_strip_card_fields(m);
  EXPECT_EQ(m, (Json{{"kind", "share_answer"}, {"sid", kSid}}));
  Json text = "card";
  share_strip_card_fields(text);
  EXPECT_EQ(text, "card");
}

TEST(ShareLookupTest, AnActiveContactCountsOnlyOnItsOwnDevices) {
  // The same person twice, on different devices: a removed record first and an active one second,
  // so a lookup that stops at the first matching id would pick the wrong one.
  std::vector<Json> list = {
      {{"id", "tanya"}, {"state", "removed"}, {"endpoint", kDev1}},
      {{"id", "tanya"}, {"state", "active"}, {"endpoint", kDev2}, {"key", kKey}},
  };
  // kDev1 belongs only to the removed record, so the active one is not matched although the id
  // agrees.
  EXPECT_EQ(contacts_have_active(list, card(), Json::array({{{"id", kDev1}}})), nullptr)
      << "the id alone proves nothing";
  const Json* known = contacts_have_active(list, card(), Json::array({{{"id", kDev1}}, {{"id", kDev2}}}));
  ASSERT_NE(known, nullptr);
  EXPECT_EQ((*known)["key"], kKey);

  // This lookup goes by id alone and moves the record out of the list: the size drops from 2 to 1.
  // The removed record stays behind, and a second call does not return it.
  auto taken = contact_find_active_by_id(list, "tanya");
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["endpoint"], kDev2);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_FALSE(contact_find_active_by_id(list, "tanya"));
}

TEST(LwwStringTest, TextRegistersNeverGoBack) {
  Lww<std::string> reg;
  EXPECT_TRUE(lww_set_string(reg, "Кухня", "b", 1000));
  EXPECT_EQ(reg.ver, 1000u);
  // Writing the text already held is no change: version 1000 and writer "b" stay, so repeating a
  // value cannot outrank a real edit made elsewhere.
  EXPECT_FALSE(lww_set_string(reg, "Кухня", "c", 2000));
  EXPECT_EQ(reg.by, "b");
  reg.ver = 5000;  // set on a device whose clock runs ahead
  // The new version is the later of the clock and the old version plus one: max(2000, 5000 + 1) =
  // 5001. Taking the clock alone would make this edit lose to the value it replaces.
  EXPECT_TRUE(lww_set_string(reg, "Зал", "c", 2000));
  EXPECT_EQ(reg.ver, 5001u);
  EXPECT_EQ(reg.value, "Зал");
}

TEST(LwwStringTest, EqualStampsLetTheLargerDeviceIdWin) {
  Lww<std::string> a{"Кухня", 7000, "aaaa"}, b{"Зал", 7000, "bbbb"};
  Lww<std::string> on_a = a, on_b = b;
  // Merging in both directions must end in the same register. Versions tie at 7000, so "bbbb"
  // beats "aaaa": one side takes the other's value and the other side reports no change.
  EXPECT_TRUE(lww_merge(on_a, b));
  EXPECT_FALSE(lww_merge(on_b, a));
  EXPECT_EQ(on_a, on_b);
  EXPECT_EQ(on_a.value, "Зал");
}

}  // namespace
}  // namespace korvel
