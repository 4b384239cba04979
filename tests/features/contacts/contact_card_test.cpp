/*
 * Feeds hand-made JSON cards, device lists and QR texts to the contact functions and compares the
 * cleaned result or the exact Russian error message. Nearly every case starts from one valid card
 * and changes a few fields, so a refusal can be traced to the change. Keys are generated afresh in
 * each test that needs them, and time is passed in as a number, so the age checks don't depend on
 * the real clock. The last test chains the parts: a ticket text becomes a picture, is read back
 * and is parsed again.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/devices.h"
#include "core/qr_read.h"
#include "features/contacts/contacts.h"
#include "platform/p2p/identity.h"
#include "platform/p2p/ticket.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Returns a new object on each call, so a test can change its card without touching another's. It
// has no status, photo or devices: a card is accepted without them.
Json good_card() { return Json{{"id", "abc123"}, {"nick", "Аня"}, {"gender", "f"}, {"age", 30}}; }

// An empty string means the card was accepted; otherwise it is the message of the refusal.
std::string clean_error(const Json& card) {
  auto r = contact_card_clean(card);
  return r ? "" : r.error().message();
}

TEST(ContactCardTest, CleaningTable) {
  struct Case {
    std::string what;
    Json patch;
    std::string error;
  };
  // The prefix is 23 bytes long, so the whole data URL comes to exactly 98304.
  const std::string photo_ok = "data:image/jpeg;base64," + std::string(98304 - 23, 'A');
  std::vector<Case> cases = {
      {"blanks around the id", {{"id", "  abc123 "}}, ""},
      {"hyphen in the id", {{"id", "abc-123"}}, "карточка: неверный ID"},
      {"id of 65 characters", {{"id", std::string(65, 'a')}}, "карточка: неверный ID"},
      {"id of 64 characters", {{"id", std::string(64, 'a')}}, ""},
      {"id not a text", {{"id", 5}}, "карточка: неверный ID"},
      {"nick of controls only", {{"nick", "\x01\x02\u0085"}}, "карточка: нет ника"},
      {"upper-case gender", {{"gender", "F"}}, "карточка: не указан пол"},
      {"age 4", {{"age", 4}}, "карточка: не указан возраст"},
      {"age 121", {{"age", 121}}, "карточка: не указан возраст"},
      {"age 5", {{"age", 5}}, ""},
      {"age 120", {{"age", 120}}, ""},
      {"fractional age", {{"age", 30.5}}, "карточка: не указан возраст"},
      {"age as text", {{"age", "30"}}, "карточка: не указан возраст"},
      {"photo of 98304 bytes", {{"photo", photo_ok}}, ""},
  };
  for (const Case& c : cases) {
    Json card = good_card();
    // update replaces top-level keys only, so the other fields stay valid and the message must
    // come from the patched one.
    card.update(c.patch);
    EXPECT_EQ(clean_error(card), c.error) << c.what;
  }
  // A value that is not an object is refused with the ID message instead of throwing.
  EXPECT_EQ(clean_error(Json::array()), "карточка: неверный ID");
}

TEST(ContactCardTest, CleanFormKeepsOnlyCardKeysAndCleansTexts) {
  Json card = good_card();
  card["id"] = " abc123 ";
  card["nick"] = "  " + std::string("\x1b[31m") + std::string(50, 'x') + " ";
  card["status"] = "Verified";
  card["photo"] = "data:image/png;base64,AAAA";
  card["extra"] = "dropped";
  card["age_at"] = 5;
  auto r = contact_card_clean(card);
  ASSERT_OK(r);
  EXPECT_EQ((*r)["id"], "abc123");
  // The escape character goes; the rest counts towards the 40 characters.
  EXPECT_EQ((*r)["nick"], "[31m" + std::string(36, 'x'));
  // The match is case-sensitive: "Verified" falls back to anonymous, while " verified " further
  // down passes because blanks are trimmed.
  EXPECT_EQ((*r)["status"], "anonymous");
  EXPECT_TRUE((*r)["photo"].is_null());
  EXPECT_FALSE(r->contains("extra"));
  EXPECT_FALSE(r->contains("age_at"));
  EXPECT_FALSE(r->contains("devices"));

  card = good_card();
  // 23 + 98304 - 22 = 98305 bytes, one over the limit. A bad photo becomes null and the card is
  // still accepted, unlike a bad id, nick, gender or age.
  card["photo"] = "data:image/jpeg;base64," + std::string(98304 - 22, 'A');
  EXPECT_TRUE((*contact_card_clean(card))["photo"].is_null());
  card["status"] = " verified ";
  EXPECT_EQ((*contact_card_clean(card))["status"], "verified");
  card["nick"] = std::string(50, 'z');
  EXPECT_EQ((*contact_card_clean(card))["nick"], std::string(40, 'z'));
}

TEST(ContactCardTest, DeviceEntriesAreCleanedAndBounded) {
  auto a = p2p::SecretKey::generate().public_key();
  auto b = p2p::SecretKey::generate().public_key();
  // The ticket names b, so it survives only in b's entry; the same ticket in a's entry is dropped.
  const std::string ticket_b = p2p::Ticket::format(p2p::NodeAddr{b, std::nullopt, {}});
  Json devices = Json::array({
      Json{{"id", "not-a-key"}},
      Json{{"id", a.to_hex()}, {"app", "Mirel"}, {"kind", "Phone-12x"}, {"wake", {{"id", std::string(32, 'a')}, {"key", std::string(64, 'b')}}},
           {"ticket", ticket_b}},
      Json{{"id", a.to_hex()}, {"app", "mirel"}},
      Json{{"id", b.to_hex()}, {"app", "mirel"}, {"kind", std::string(20, 'q')}, {"ticket", ticket_b},
           {"wake", {{"id", std::string(32, 'a')}, {"key", std::string(64, 'b')}}}},
  });
  Json out = contact_card_devices(devices);
  ASSERT_EQ(out.size(), 2u);
  // "Phone-12x" keeps only its lower-case letters, which gives "honex". The second entry for a is
  // dropped as a duplicate although its app is valid: the first one wins.
  EXPECT_EQ(out[0], (Json{{"id", a.to_hex()}, {"app", "veko"}, {"kind", "honex"}}));
  EXPECT_EQ(out[1]["app"], "mirel");
  EXPECT_EQ(out[1]["kind"], std::string(16, 'q'));
  EXPECT_EQ(out[1]["ticket"], ticket_b);
  EXPECT_EQ(out[1]["wake"]["key"], std::string(64, 'b'));

  // Only the first 16 elements count, even when some of them are dropped.
  Json many = Json::array();
  for (int i = 0; i < 15; ++i) many.push_back(Json{{"id", "bad"}});
  // This is element 16 and still counts; b's entry after it is element 17 and is ignored, which
  // leaves one.
  many.push_back(Json{{"id", a.to_hex()}});
  many.push_back(Json{{"id", b.to_hex()}});
  EXPECT_EQ(contact_card_devices(many).size(), 1u);

  Json card = good_card();
  card["devices"] = Json::array({Json{{"id", "bad"}}});
  // When no device survives cleaning, the key is left out rather than kept as an empty array.
  EXPECT_FALSE(contact_card_clean(card)->contains("devices"));
}

TEST(ContactCardTest, QrParseTable) {
  auto id = p2p::SecretKey::generate().public_key();
  const std::string ticket = p2p::Ticket::format(p2p::NodeAddr{id, std::nullopt, {}});
  struct Case {
    std::string text;
    std::string error;
  };
  // The code must have exactly 32 characters and keeps its case. Another parameter name gives a
  // different message from a damaged ticket or code.
  for (const Case& c : std::vector<Case>{
           {" " + ticket + "?contact=" + std::string(32, 'A') + " ", ""},
           {ticket + "?contact=" + std::string(31, 'a'), "QR контакта повреждён"},
           {ticket + "?contact=" + std::string(33, 'a'), "QR контакта повреждён"},
           {ticket + "x?contact=" + std::string(32, 'a'), "QR контакта повреждён"},
           {ticket + "?pair=" + std::string(32, 'a'), "это не QR контакта"},
       }) {
    auto r = contact_qr_parse(c.text);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.text;
    if (r) {
      EXPECT_EQ(r->addr.id, id);
      EXPECT_EQ(r->code, std::string(32, 'A'));
    }
  }
}

TEST(ContactCardTest, GenderRuleAndProfileMatch) {
  Json m{{"gender", "m"}, {"status", "verified"}}, f{{"gender", "f"}, {"status", "verified"}};
  EXPECT_OK(contact_check_gender_rule(m, m));
  // Two cards without a gender count as equal, so the rule lets them through.
  EXPECT_OK(contact_check_gender_rule(Json::object(), Json::object()));
  EXPECT_EQ(contact_check_gender_rule(m, f).error().message(),
            "пользователя другого пола можно добавить только махраму — подтверждение через Семью появится позже");
  // Both refusals carry the code a page tells this version's rule by.
  EXPECT_EQ(contact_check_gender_rule(m, f).error().code(), kCodeSexRule);
  // One anonymous side is enough to change the message, although m is still verified.
  f["status"] = "anonymous";
  EXPECT_EQ(contact_check_gender_rule(m, f).error().message(),
            "анонимные пользователи добавляют только пользователей своего пола");
  EXPECT_EQ(contact_check_gender_rule(m, f).error().code(), kCodeSexRule);

  const uint64_t now = 100'000'000'000'000ULL;
  // Milliseconds in a year of 365.2425 days.
  const uint64_t year = 31556952000ULL;
  Json a{{"nick", " Анна"}, {"gender", "f"}, {"age", 31}, {"age_at", now - 1000}};
  // 366 days are 31622400000 ms, just over one year, so 30 has grown to 31 and equals a's age.
  // Nicks are compared without outer blanks or case, Cyrillic included.
  Json b{{"nick", "анна "}, {"gender", "f"}, {"age", 30}, {"age_at", now - 366 * 86400000ULL}};
  EXPECT_TRUE(comm_profiles_match(a, b, now));
  b["age"] = 31;
  EXPECT_FALSE(comm_profiles_match(a, b, now));
  EXPECT_EQ(age_now(30, now - 2 * year - 86400000ULL, now), 32u);
  // Age 0 means unknown and stays 0, however old its stamp is.
  EXPECT_EQ(age_now(0, 1, now), 0u);
  EXPECT_EQ(age_now(Json(), Json(), now), 0u);
  // Age 1 is enough for a complete profile, though card cleaning refuses ages below 5.
  EXPECT_TRUE(comm_profile_complete(Json{{"id", "x"}, {"nick", "n"}, {"gender", "f"}, {"age", 1}}));
  EXPECT_FALSE(comm_profile_complete(Json{{"id", "x"}, {"nick", "  "}, {"gender", "f"}, {"age", 1}}));
  EXPECT_FALSE(comm_profile_complete(Json{{"id", "x"}, {"nick", "n"}, {"gender", "f"}, {"age", 0}}));
}

// The picture of a contact QR reads back, through the real QR reader, as its text.
TEST(ContactCardTest, QrSvgDecodesBackToItsText) {
  auto id = p2p::SecretKey::generate().public_key();
  p2p::NodeAddr addr{id, std::nullopt, {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 4242)}};
  const std::string text = p2p::Ticket::format(addr) + "?contact=" + std::string(32, 'c');
  auto svg = qr_svg(text);
  ASSERT_OK(svg);
  auto codes = qr_read_picture(*svg);
  ASSERT_OK(codes);
  ASSERT_EQ(codes->size(), 1u);
  EXPECT_EQ((*codes)[0], text);
  EXPECT_OK(contact_qr_parse((*codes)[0]));
}

}  // namespace
}  // namespace korvel
