// The family's pure rules: the relation table, the profile checks and the canonical JSON
// that the relation proofs hash.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json.h"
#include "features/cloud/cloud_photo_facts.h"
#include "features/family/family_internal.h"
#include "platform/p2p/identity.h"
#include "platform/p2p/ticket.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel::family {
namespace {

// Checks functions that take values and return values, so no node, network or moving clock is
// needed. Most tests walk a table of inputs and expected results, under a trace or message that
// names the failing row. The relation tests hold the table to its own rules and to a few fixed
// meanings. The profile tests compare against one fixed day, so results do not change with the
// date of the run. The proof tests pin exact bytes, since two devices must compute the same MAC.
// The rest covers device lists, the photo stamp and the QR text.
constexpr Date kToday{2024, 6, 15};

// The table's rules rather than a copy of it: each relation names a relative of one gender,
// and each inverse that exists is a relation of the namer's gender that leads back to it.
TEST(RelationTableTest, EveryInverseIsOfTheNamersGenderAndLeadsBack) {
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(relation_table().empty());
  std::set<std::string_view> ids;
  for (const auto& r : relation_table()) {
    SCOPED_TRACE(std::string(r.id));
    EXPECT_TRUE(ids.insert(r.id).second) << "twice in the table";
    // Stops the test here, because the way back below passes this gender on as the namer's.
    ASSERT_TRUE(r.gender == "m" || r.gender == "f");
    EXPECT_EQ(relation_find(r.id), std::string(r.gender));
    // One side is enough: "wife" has an inverse when a man names her and none when a woman does.
    EXPECT_TRUE(relation_inverse(r.id, "m") || relation_inverse(r.id, "f")) << "no one can name it";
    for (const std::string_view namer : {"m", "f"}) {
      auto inv = relation_inverse(r.id, namer);
      // A missing inverse means this namer cannot use the relation, which is a valid answer and
      // not a failure.
      if (!inv) continue;
      SCOPED_TRACE("named by " + std::string(namer));
      EXPECT_EQ(relation_find(*inv), std::string(namer));
      // The way back swaps the roles, so the relative's gender is now the namer's. "father" named
      // by "m" gives "son", and "son" named by "m" must give "father" again.
      EXPECT_EQ(relation_inverse(*inv, r.gender), std::string(r.id));
    }
  }
}

// A few relations pinned by meaning, so that a table consistent with itself but turned around
// (a generation or a gender swapped throughout) still fails.
TEST(RelationTableTest, MeaningAnchors) {
  struct Case {
    const char* id;
    const char* namer;
    const char* inverse;  // empty: impossible
  };
  // The in-law rows also pin the side of the family: a woman who names a son-in-law is his wife's
  // mother, so the inverse is "wife_mother" and not "husband_mother".
  const std::vector<Case> cases = {
      {"father", "m", "son"},          {"mother", "f", "daughter"},       {"wife", "m", "husband"},
      {"wife", "f", ""},               {"husband", "m", ""},              {"grandfather", "f", "granddaughter"},
      {"aunt", "m", "nephew"},         {"son_in_law", "f", "wife_mother"}, {"husband_mother", "f", "daughter_in_law"},
      {"stepson", "m", "stepfather"},
  };
  for (const auto& c : cases) {
    // An absent inverse is turned into an empty text, so the impossible rows compare like the
    // others.
    EXPECT_EQ(relation_inverse(c.id, c.namer).value_or(""), c.inverse) << c.id << " named by " << c.namer;
  }
  // The order of the table is pinned at both ends, so sorting it or adding a relation before the
  // first or after the last fails here.
  EXPECT_EQ(relation_table().front().id, "father");
  EXPECT_EQ(relation_table().back().id, "stepdaughter");
}

// The arguments of relation_fits are the relation, the relative's gender and the namer's gender.
// "father" with "f" fails on the relative's gender; "husband" with "m", "m" has the right one but
// no inverse for a man.
TEST(RelationTableTest, LookupsAreExactAndFitsNeedsAllThree) {
  EXPECT_FALSE(relation_find("Father"));
  EXPECT_FALSE(relation_find("father "));
  EXPECT_FALSE(relation_inverse("son", "mm"));
  EXPECT_FALSE(relation_inverse("son", ""));
  EXPECT_TRUE(relation_fits("father", "m", "f"));
  EXPECT_FALSE(relation_fits("father", "f", "f"));
  EXPECT_FALSE(relation_fits("husband", "m", "m"));
  EXPECT_FALSE(relation_fits("nobody", "m", "m"));
}

// Both devices derive the key on their own and each may put its own fid first, so swapping the two
// fids must not change the result.
TEST(RelationTableTest, KeyIgnoresFidOrderAndFollowsTheMemberKey) {
  const std::string k = std::string(32, 'a');
  EXPECT_EQ(relation_key(k, "abc", "abd"), relation_key(k, "abd", "abc"));
  EXPECT_NE(relation_key(k, "abc", "abd"), relation_key(std::string(32, 'b'), "abc", "abd"));
  // The shorter of a text and its beginning is the lower one.
  EXPECT_EQ(relation_key(k, "ab", "abc"), relation_key(k, "abc", "ab"));
  // The shorter fid must really enter the key: a pair that differs from the other just in that fid
  // gets another key.
  EXPECT_NE(relation_key(k, "ab", "abc"), relation_key(k, "abc", "abc"));
}

// Valid but deliberately untidy: the fid mixes cases and the birth date has blanks and no leading
// zeros. It must pass as it is, and the clean form test expects both normalised.
Json good_profile() {
  return Json{{"fid", "0123456789ABCDEF0123456789abcdef"}, {"surname", "Петрова"}, {"name", "Анна"},
              {"gender", "f"}, {"birth_date", " 1990-5-7 "}, {"birth_place", "Тверь"},
              {"photo", "data:image/jpeg;base64,AAAA"}};
}

TEST(ProfileCheckTest, CaseTable) {
  struct Case {
    const char* what;
    Json change;  // merged over good_profile()
    const char* error;  // empty: passes
  };
  // The limit counts the whole text with its prefix, so the filler is shorter by the prefix length
  // and a single further "A" goes over.
  const std::string photo_max = std::string(kPhotoPrefix) + std::string(kMaxPhotoBytes - kPhotoPrefix.size(), 'A');
  // Rows with two faults pin the order of the checks: gender comes before the date, and the photo
  // before the surname. The lower date limit goes by calendar year: with today in 2024 all of 1904
  // passes, while 1903-12-31 is refused although that person is still 120.
  const std::vector<Case> cases = {
      {"good", Json::object(), ""},
      {"short fid", {{"fid", std::string(31, 'a')}}, "семейный профиль: неверный ID"},
      {"fid not hex", {{"fid", std::string(31, 'a') + "g"}}, "семейный профиль: неверный ID"},
      {"upper gender", {{"gender", "M"}}, "укажите пол"},
      {"gender and date bad", {{"gender", " m"}, {"birth_date", "x"}}, "укажите пол"},
      {"dotted date", {{"birth_date", "17.05.1990"}}, "дата рождения — ГГГГ-ММ-ДД"},
      {"30 February", {{"birth_date", "1990-02-30"}}, "дата рождения — ГГГГ-ММ-ДД"},
      {"29 February of a common year", {{"birth_date", "2023-02-29"}}, "дата рождения — ГГГГ-ММ-ДД"},
      {"29 February of a leap year", {{"birth_date", "2004-02-29"}}, ""},
      {"tomorrow", {{"birth_date", "2024-06-16"}}, "дата рождения вне пределов"},
      {"today", {{"birth_date", "2024-06-15"}}, ""},
      {"120 years back, 31 December", {{"birth_date", "1904-12-31"}}, ""},
      {"120 years back, 1 January", {{"birth_date", "1904-01-01"}}, ""},
      {"121 years back", {{"birth_date", "1903-12-31"}}, "дата рождения вне пределов"},
      {"photo before text", {{"photo", "data:image/png;base64,AA"}, {"surname", ""}}, "нужно фото — снимок камерой"},
      {"photo of 23 bytes", {{"photo", std::string(kPhotoPrefix)}}, ""},
      {"photo at the limit", {{"photo", photo_max}}, ""},
      {"photo over the limit", {{"photo", photo_max + "A"}}, "нужно фото — снимок камерой"},
      {"surname of spaces", {{"surname", "   "}}, "укажите фамилию"},
      {"surname of one control character", {{"surname", " \x01 "}}, "укажите фамилию"},
      {"surname of a bidi override", {{"surname", "\u202e"}}, "укажите фамилию"},
      {"empty name", {{"name", ""}}, "укажите имя"},
      {"place not a text", {{"birth_place", 5}}, "укажите место рождения"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json p = good_profile();
    // The patch replaces the named keys and leaves the rest valid, so an error comes from the
    // row's own change.
    p.merge_patch(c.change);
    auto r = profile_clean(p, kToday);
    if (std::string(c.error).empty()) {
      EXPECT_OK(r);
    } else {
      // Must stop the row on an unexpected success, as there would be no error to read on the next
      // line.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ProfileCheckTest, CleanFormKeepsOnlyItsKeys) {
  Json p = good_profile();
  p["locked_at"] = 5;
  p["ts"] = 6;
  p["extra"] = "x";
  // An upper-case language code is dropped, not folded, unlike the fid and the country of
  // residence.
  p["lang"] = "RU";
  p["photo_ts"] = 7;
  p["surname"] = std::string(100, 'x');
  // Control characters are taken out wherever they stand, so the tab inside the name vanishes and
  // the two halves join.
  p["name"] = "Ан\tна\n";
  // Three rules at once: the country is trimmed and put in upper case, the address is cut from 250
  // to 200 characters, and a missing "ts" becomes 0.
  p["residence"] = {{"country", " de "}, {"address", std::string(250, 'a')}};
  Json langs = Json::object();
  for (int i = 0; i < 40; ++i) {
    // Builds 40 two-letter codes, "aa" to "az" and then "ba" to "bn". For i = 30 the letters are
    // 'a' + 1 and 'a' + 4, which gives "be".
    langs[std::string{char('a' + i / 26), char('a' + i % 26)}] = {{"surname", "S"}, {"name", "N"}, {"birth_place", "P"}};
  }
  langs["r1"] = {{"surname", "S"}, {"name", "N"}, {"birth_place", "P"}};
  p["langs"] = langs;
  auto r = profile_clean(p, kToday);
  ASSERT_OK(r);
  EXPECT_EQ((*r)["fid"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ((*r)["birth_date"], "1990-05-07");
  EXPECT_EQ((*r)["surname"], std::string(80, 'x'));
  EXPECT_EQ((*r)["name"], "Анна");
  EXPECT_FALSE(r->contains("lang"));
  EXPECT_FALSE(r->contains("locked_at"));
  EXPECT_FALSE(r->contains("ts"));
  EXPECT_FALSE(r->contains("extra"));
  EXPECT_EQ((*r)["photo_ts"], 7);
  EXPECT_EQ((*r)["residence"], (Json{{"country", "DE"}, {"address", std::string(200, 'a')}, {"ts", 0}}));
  // JSON object keys are kept sorted, so the cap keeps the lowest codes: "aa" stays, while "be",
  // the 31st, falls out.
  ASSERT_EQ((*r)["langs"].size(), kMaxLangs);
  EXPECT_TRUE((*r)["langs"].contains("aa"));
  EXPECT_FALSE((*r)["langs"].contains("be"));
}

TEST(ProfileCheckTest, AgeAcrossTheTwentyNinthOfFebruary) {
  const Date born{2004, 2, 29};
  struct Case {
    Date today;
    uint64_t age;
  };
  // In a common year the birthday falls on 1 March: still 20 on 28 February 2025, 21 a day later.
  // A day before the birth gives 0, where an unsigned subtraction would wrap to a huge age.
  for (const auto& c : std::vector<Case>{{{2024, 2, 28}, 19},
                                         {{2024, 2, 29}, 20},
                                         {{2025, 2, 28}, 20},
                                         {{2025, 3, 1}, 21},
                                         {{2003, 1, 1}, 0}}) {
    EXPECT_EQ(age_years(born, c.today), c.age) << c.today.year << "-" << c.today.month << "-" << c.today.day;
  }
}

TEST(ProfileCheckTest, CommunicatorAgeGrowsByMeanYears) {
  // A mean Gregorian year of 365.2425 days, in milliseconds.
  constexpr uint64_t year = 31'556'952'000;
  const uint64_t now = 100 * year;
  // One year and one day have passed since the age was entered, so one whole year is added: 30 + 1
  // = 31.
  EXPECT_EQ(comm_profile_age(Json{{"age", 30}, {"age_at", now - year - 86'400'000}}, now), 31u);
  EXPECT_EQ(comm_profile_age(Json{{"age", 30}}, now), 30u);
  // A zero stamp counts as no stamp. Taken as a time it would lie 100 years back and make the age
  // 130.
  EXPECT_EQ(comm_profile_age(Json{{"age", 30}, {"age_at", 0}}, now), 30u);
  // Without "age_at" the creation time is the start: exactly two years count in full, 40 + 2.
  EXPECT_EQ(comm_profile_age(Json{{"age", 40}, {"created", now - 2 * year}}, now), 42u);
}

TEST(ProfileCheckTest, NamesCompareInFullLowerCaseWithoutTrimming) {
  // Folding must cover Cyrillic; lowering ASCII letters alone would report a difference here.
  EXPECT_TRUE(identity_diff(Json{{"surname", "ПЕТРОВА"}}, Json{{"surname", "петрова"}}).empty());
  EXPECT_EQ(identity_diff(Json{{"surname", "Петрова "}}, Json{{"surname", "Петрова"}}),
            std::vector<std::string>{"surname"});
  Json profile{{"lang", "ru"}, {"langs", {{"en", {{"surname", "Petrova"}}}}}};
  EXPECT_EQ(profile_select(profile, "en")["surname"], "Petrova");
  EXPECT_FALSE(profile_variant(profile, "de"));
  // Asking for the profile's main language returns the whole profile, "langs" included, and not a
  // variant.
  EXPECT_EQ(profile_select(profile, "ru"), profile);
}

// The text that the proofs hash, and the MAC over it, pinned: another device must write
// the same bytes for the same parsed message.
TEST(CanonicalJsonTest, FixedVectors) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  // Keys are sorted by their bytes at every depth, so "Z" comes before "_", "_" before "a", and
  // "é" last. Numbers have one spelling each: 1.0 becomes 1, -0.0 becomes 0 and 1e-7 becomes
  // 1e-07, while the largest 64-bit integer keeps all its digits.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":[true,null,"x"],"c":{"z":1.5,"y":"é/\"\\"}})", R"({"a":[true,null,"x"],"b":1,"c":{"y":"é/\"\\","z":1.5}})"},
      {R"( { "k" : "\u0001\b\t\n\f\r\u001f" } )", R"({"k":"\u0001\b\t\n\f\r\u001f"})"},
      {R"({"n":[0.1,1e-7,1e21,-5,1.0,18446744073709551615,-0.0,2.5e-3]})", R"({"n":[0.1,1e-07,1e+21,-5,1,18446744073709551615,0,0.0025]})"},
      {R"({"Z":1,"a":2,"é":3,"_":4})", R"({"Z":1,"_":4,"a":2,"é":3})"},
      {R"({"deep":{"b":{"d":[{"y":1,"x":2}],"c":0}}})", R"({"deep":{"b":{"c":0,"d":[{"x":2,"y":1}]}}})"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.input);
    ASSERT_OK(v) << c.input;
    const std::string text = json::dump_canonical(*v);
    EXPECT_EQ(text, c.canonical) << c.input;
    // Canonical text must be a fixed point: a device that parses it and writes it again gets the
    // same bytes, hence the same MAC.
    auto again = json::parse(text);
    ASSERT_OK(again);
    EXPECT_EQ(json::dump_canonical(*again), text);
  }
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(rel_id(key), "e528e95798037df410543d9f31e396ec");
  // The message already carries a "mac". That field stays out of the hash, otherwise a message
  // could not be checked while holding its own proof.
  EXPECT_EQ(proof_mac(key, *json::parse(R"({"t":"stealth","on":true,"since":5,"mac":"old"})")),
            "94d334543f4dafab68406e041daa7a19652858a7b7e954cbe9813cefcaf635b4");
}

TEST(CanonicalJsonTest, ProofSurvivesReorderingAndFailsOnAnyChange) {
  std::array<uint8_t, 32> key{};
  key.fill(7);
  Json msg = *json::parse(R"({"t":"profile_update","profile":{"langs":{"en":{"name":"A"}},"photo_ts":3},"ts":9})");
  msg["mac"] = proof_mac(key, msg);
  ASSERT_TRUE(mac_matches(key, msg));
  // The same message as another writer could send it.
  auto reordered = json::parse(std::string(R"({ "ts" : 9, "mac" : ")") + msg["mac"].get<std::string>() +
                               R"(", "profile" : { "photo_ts" : 3, "langs" : { "en" : { "name" : "A" } } }, "t" : "profile_update" })");
  ASSERT_OK(reordered);
  EXPECT_TRUE(mac_matches(key, *reordered));
  for (const char* path : {"/ts", "/profile/photo_ts", "/profile/langs/en/name", "/t"}) {
    Json changed = msg;
    Json& v = changed[Json::json_pointer(path)];
    // The new value keeps the type and differs from the old one: the numbers 9 and 3 become 10,
    // the texts become "B". The paths reach from the top level down to a nested name.
    v = v.is_string() ? Json("B") : Json(10);
    EXPECT_FALSE(mac_matches(key, changed)) << path;
  }
  Json upper = msg;
  std::string mac = msg["mac"];
  for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["mac"] = mac;
  // The MAC is compared as text, so the same digits in upper case do not match.
  EXPECT_FALSE(mac_matches(key, upper));
  Json other_key = msg;
  // Changes the key for the check below, so it has to come after the checks that use the original
  // one.
  key[0] = 8;
  EXPECT_FALSE(mac_matches(key, other_key));
}

// A device: its id and its ticket.
struct Dev {
  std::string id, ticket;
};
// The key pair is random, so ids differ between runs and expectations must be built from the
// returned values. The port just goes into the ticket; nothing listens on it.
Dev new_dev(uint16_t port) {
  auto id = p2p::SecretKey::generate().public_key();
  p2p::NodeAddr addr{id, std::nullopt, {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), port)}};
  return Dev{id.to_hex(), p2p::Ticket::format(addr)};
}

TEST(MemberDevicesTest, NewEntriesGoFirstATicketReplacesABareIdNeverTheOtherWay) {
  const Dev a = new_dev(1), b = new_dev(2), c = new_dev(3), e = new_dev(4);
  struct Case {
    const char* what;
    std::vector<std::string> old, list;
    std::optional<std::vector<std::string>> result;  // nothing: unchanged
  };
  // Entries of the list are taken in order and put in front. In "mixed", the ticket of `a`
  // replaces its bare id and moves up, the bare id of `b` is ignored because its ticket is known,
  // and the new `c` lands first. The device already in "endpoint" is not listed a second time.
  const std::vector<Case> cases = {
      {"mixed", {a.id, b.ticket}, {a.ticket, b.id, c.id}, std::vector<std::string>{c.id, a.ticket, b.ticket}},
      {"known bare ids", {c.id, a.ticket}, {c.id, a.id}, std::nullopt},
      {"a ticket moves to the front", {c.id, a.ticket}, {a.ticket, c.id}, std::vector<std::string>{a.ticket, c.id}},
      {"the endpoint device", {}, {e.ticket, e.id}, std::nullopt},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Json record{{"endpoint", e.id}, {"endpoints", t.old}};
    auto got = endpoints_with(record, t.list);
    if (!t.result) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, Json(*t.result));
    }
  }
  // More devices than the cap allows: the last one given ends up first, and the earliest ones are
  // cut off.
  std::vector<std::string> many;
  for (uint16_t i = 0; i < 20; ++i) many.push_back(new_dev(100 + i).id);
  auto cut = endpoints_with(Json::object(), many);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), kMaxDevices);
  EXPECT_EQ((*cut)[0], many.back());
  EXPECT_EQ(device_addr_id(a.ticket), a.id);
  // Text that is no ticket comes back unchanged, so this result is no proof of a valid id;
  // parse_device_addr is the call that refuses it.
  EXPECT_EQ(device_addr_id("nonsense"), "nonsense");
  EXPECT_FALSE(parse_device_addr("nonsense"));
  EXPECT_EQ(parse_device_addr(a.id)->id.to_hex(), a.id);
  // An entry that is not a text is skipped, and "ticket" appears just where the entry was one.
  EXPECT_EQ(member_devices(Json::array({a.ticket, 5, b.id})),
            (Json::array({Json{{"id", a.id}, {"app", ""}, {"kind", ""}, {"ticket", a.ticket}},
                          Json{{"id", b.id}, {"app", ""}, {"kind", ""}}})));
}

// A real JPEG of `w`×`h` pixels made by the image tool.
std::string real_jpeg(int w, int h) {
  const testing::TempDir dir;
  const auto path = dir.path() / "p.jpg";
  // EXPECT and not ASSERT, which returns without a value and so cannot be used in a function that
  // returns a string. The file is read before `dir` goes out of scope.
  EXPECT_TRUE(testing::run_program({"vips", "black", path.string(), std::to_string(w), std::to_string(h)}));
  return testing::read_file(path);
}

TEST(ProfilePhotoStampTest, FrameSizeAndExifReadBackByThePhotoFacts) {
  const std::string jpeg = real_jpeg(48, 32);
  ASSERT_EQ(jpeg_frame_size(jpeg), (std::pair<uint32_t, uint32_t>{48, 32}));
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so these fields mean 3 February 2025,
  // 04:05:06.
  local.tm_year = 2025 - 1900;
  local.tm_mon = 1;
  local.tm_mday = 3;
  local.tm_hour = 4;
  local.tm_min = 5;
  local.tm_sec = 6;
  const std::string stamped = exif_stamp(jpeg, local);
  ASSERT_GT(stamped.size(), jpeg.size());
  const nlohmann::json facts = cloud_image_info(stamped);
  // The model is found in the main directory; its text is UTF-8 in the ASCII field.
  EXPECT_FALSE(facts.value("camera", "").empty());
  EXPECT_NE(stamped.find(std::string("Камера устройства") + '\0'), std::string::npos);
  EXPECT_NE(stamped.find(std::string("Korvel Veko") + '\0'), std::string::npos);
  // The text must directly follow eight zero bytes, the prefix by which an Exif user comment
  // leaves its character code undefined.
  EXPECT_NE(stamped.find(std::string(8, '\0') + "Фото профиля Семьи, 48×32"), std::string::npos);
  EXPECT_EQ(facts.value("taken", ""), "2025-02-03 04:05");
  EXPECT_EQ(facts.value("pixels", ""), "48×32");
  // The picture itself is untouched: the stamp is one segment more and nothing else.
  const size_t app1 = stamped.find("\xFF\xE1");
  ASSERT_NE(app1, std::string::npos);
  // The segment length is big-endian and counts its own two bytes but not the marker's two, so the
  // whole segment takes 2 + len bytes.
  const size_t len = static_cast<uint8_t>(stamped[app1 + 2]) << 8 | static_cast<uint8_t>(stamped[app1 + 3]);
  EXPECT_EQ(stamped.substr(0, app1) + stamped.substr(app1 + 2 + len), jpeg);
  // The length is given because the literal holds zero bytes, at which the plain constructor would
  // stop.
  EXPECT_EQ(stamped.substr(app1 + 4, 6), std::string("Exif\0\0", 6));

  // Not a JPEG: kept as it is; a JPEG without a frame header: 0×0.
  EXPECT_EQ(exif_stamp("abc", local), "abc");
  // Just the start and end markers: a valid beginning with no frame in between, so it is still
  // stamped but has no size to report.
  const std::string bare("\xFF\xD8\xFF\xD9", 4);
  EXPECT_FALSE(jpeg_frame_size(bare));
  EXPECT_EQ(cloud_image_info(exif_stamp(bare, local)).value("pixels", ""), "0×0");
  // Data that ends early, or a frame header whose declared length of 3 leaves no room for the
  // dimensions, must give no size and not be read past its end.
  for (std::string cut : {jpeg.substr(0, 3), jpeg.substr(0, 25), std::string("\xFF\xD8\xFF\xC0\x00\x03", 6)}) {
    EXPECT_FALSE(jpeg_frame_size(cut)) << cut.size();
  }
}

TEST(FamilyQrTest, ParseTrimsFoldsAndRefuses) {
  const Dev a = new_dev(7);
  const std::string code(32, 'A');
  auto ok = qr_parse(" \n" + a.ticket + "?family=" + code + " \n");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->code, std::string(32, 'a'));
  EXPECT_EQ(ok->addr.id.to_hex(), a.id);
  // Around the required 32 hex digits: one too few, one too many, a wrong letter, a second code
  // appended, and a ticket that does not parse. All give the same message.
  for (const std::string& bad : {a.ticket + "?family=" + std::string(31, 'a'), a.ticket + "?family=" + std::string(33, 'a'),
                                 a.ticket + "?family=" + std::string(31, 'a') + "g",
                                 a.ticket + "?family=" + code + "?family=" + code, "endpointzz?family=" + code}) {
    EXPECT_EQ(qr_parse(bad).error().message(), "семейный QR повреждён") << bad;
  }
  // Without the "?family=" marker the text is another kind of QR, not a damaged one, even when the
  // rest is well formed; empty text falls under the same answer.
  EXPECT_EQ(qr_parse(a.ticket + "?pair=" + code).error().message(), "это не семейный QR");
  EXPECT_EQ(qr_parse("").error().message(), "это не семейный QR");
}

}  // namespace
}  // namespace korvel::family
