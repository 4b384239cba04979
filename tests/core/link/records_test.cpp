/*
 * Fixes the JSON form of device records in both directions: what is read, what is refused and with
 * which message, and what is written. Records come in either from text, where errors carry a
 * position and a repeated member is seen, or from an already parsed value, where neither holds.
 * The small builders make the inputs for the refusal and default tests, while two sample records
 * feed the golden files and the round trips. The last test covers the version stamp, which must
 * grow even when the clock does not.
 */
#include "core/link/records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/core/link/link_test_util.h"

namespace korvel {
namespace {

using testing::error_of;
using testing::expect_golden;
using testing::value_of;
using testing::without_position;

const std::string kId(64, 'a');

// A record text with the three required members and `extra` members after them.
std::string rec(std::string_view extra = "") {
  // The brace stays open here so that the extra members land after "ver"; they are pasted in as
  // raw JSON, which lets a case hold duplicates or wrong types.
  std::string s = R"({"id":")" + kId + R"(","name":"n","ver":1)";
  if (!extra.empty()) s += std::string(",") + std::string(extra);
  return s + "}";
}

// An array form of n elements, each at its field's default (id, name and ver filled).
std::string rec_array(size_t n) {
  // The order is that of the record's fields, so a new field needs its default at the same place.
  // There are 29 entries for 28 fields: the 7 is "ver", and the 8 after it is the surplus element
  // for the too-long case. An n above 29 would read past the table.
  static const char* kDefaults[] = {"\"i\"", "\"n\"", "\"\"", "\"\"", "false", "false", "\"\"", "false",
                                    "0",     "0",     "false", "\"\"", "\"\"", "false", "false", "\"\"",
                                    "\"\"",  "[]",    "false", "false", "null", "0",     "null", "null",
                                    "0",     "null",  "false", "7",     "8"};
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(kDefaults[i]);
  return s + "]";
}

// One input text with the outcome expected of it; the name is only for the failure message.
struct Case {
  const char* name;
  std::string text;
  std::string error;  // "" = reads; otherwise the message without its position
};

TEST(DevRecTest, ReadsOrRefusesText) {
  // "Invalid value" means an integer outside the field's range, as 256 or -1 for a u8; "invalid
  // type" means another kind of value, and 7.0 is a float even though it is whole. An integer past
  // 64 bits also turns into a float, hence its rounded text. In short arrays the length named is
  // the index of the first required element that is missing: one element lacks the name at index
  // 1, while two elements let indexes 2 to 26 take defaults and fail at "ver", index 27.
  const std::vector<Case> cases = {
      {"required only", rec(), ""},
      {"empty object", "{}", "missing field `id`"},
      {"no name", R"({"id":"x","ver":1})", "missing field `name`"},
      {"no ver", R"({"id":"x","name":"n"})", "missing field `ver`"},
      {"unknown member skipped whatever it holds", rec(R"("x":{"a":[1,-2.5,{"b":null,"b":1}]})"), ""},
      {"unknown member twice", rec(R"("x":1,"x":2)"), ""},
      {"id twice", R"({"id":"a","name":"n","id":"b","ver":1})", "duplicate field `id`"},
      {"retention_days above 32 bits", rec(R"("retention_days":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"retention_days at 32 bits", rec(R"("retention_days":4294967295)"), ""},
      {"negative auto_lock_min", rec(R"("auto_lock_min":-1)"), "invalid value: integer `-1`, expected u32"},
      {"bays 255", rec(R"("bays":255)"), ""},
      {"bays 256", rec(R"("bays":256)"), "invalid value: integer `256`, expected u8"},
      {"bays -1", rec(R"("bays":-1)"), "invalid value: integer `-1`, expected u8"},
      {"bays 7.0", rec(R"("bays":7.0)"), "invalid type: floating point `7.0`, expected u8"},
      {"sync 1e3", rec(R"("sync":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
      {"ver beyond 64 bits", R"({"id":"a","name":"n","ver":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"ver at 64 bits", R"({"id":"a","name":"n","ver":18446744073709551615})", ""},
      {"ver as text", R"({"id":"a","name":"n","ver":"1"})", "invalid type: string \"1\", expected u64"},
      {"nested records null", rec(R"("lan":null,"hw":null,"state":null,"term":null)"), ""},
      {"defaulted flag null", rec(R"("active":null)"), "invalid type: null, expected a boolean"},
      {"flag given 1", rec(R"("zone":1)"), "invalid type: integer `1`, expected a boolean"},
      {"text given null", rec(R"("platform":null)"), "invalid type: null, expected a string"},
      {"sites null", rec(R"("sites":null)"), "invalid type: null, expected a sequence"},
      {"sites holding a number", rec(R"("sites":["a",1])"), "invalid type: integer `1`, expected a string"},
      {"hw a number", rec(R"("hw":5)"), "invalid type: integer `5`, expected struct Hw"},
      {"hw a text", rec(R"("hw":"x")"), "invalid type: string \"x\", expected struct Hw"},
      {"hw camera null", rec(R"("hw":{"camera":null})"), "invalid type: null, expected a boolean"},
      {"hw model null", rec(R"("hw":{"model":null})"), ""},
      {"state battery 101", rec(R"("state":{"battery":101})"), ""},
      {"state battery 256", rec(R"("state":{"battery":256})"), "invalid value: integer `256`, expected u8"},
      {"state free 1.0", rec(R"("state":{"free":1.0})"), "invalid type: floating point `1.0`, expected u64"},
      {"state as five values", rec(R"("state":[50,true,1,2,3])"), ""},
      {"state as six values", rec(R"("state":[50,true,1,2,3,4])"), "trailing characters"},
      {"term session without since", rec(R"("term":{"sessions":[{"sid":"a","proto":"ssh","peer":"p"}]})"),
       "missing field `since`"},
      {"term sessions null", rec(R"("term":{"sessions":null})"), "invalid type: null, expected a sequence"},
      {"array of 28", rec_array(28), ""},
      {"array of 27", rec_array(27), "invalid length 27, expected struct DevRec with 28 elements"},
      {"array of 2", rec_array(2), "invalid length 27, expected struct DevRec with 28 elements"},
      {"array of 1", rec_array(1), "invalid length 1, expected struct DevRec with 28 elements"},
      {"array of 29", rec_array(29), "trailing characters"},
      {"null", "null", "invalid type: null, expected struct DevRec"},
      {"a number", "3", "invalid type: integer `3`, expected struct DevRec"},
  };
  for (const Case& c : cases) {
    auto r = de_dev_rec(c.text);
    // For a record that reads, error_of gives an empty text, so this one comparison serves both
    // outcomes.
    EXPECT_EQ(without_position(error_of(r)), c.error) << c.name << ": " << c.text;
    // The position was cut off for the comparison above, so its presence is checked separately;
    // each case is a single line of text.
    if (!c.error.empty()) {
      EXPECT_NE(error_of(r).find(" at line 1 column "), std::string::npos) << c.name;
    }
  }
}

TEST(DevRecTest, TextAfterTheValueIsRefused) {
  auto r = de_dev_rec(rec() + " x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kParse);
  // Whitespace after the value is no trailing text.
  EXPECT_TRUE(de_dev_rec(rec() + " \n\t ").has_value());
  // The cut falls inside the id: 7 characters lead up to it, so 13 of its 64 letters remain and
  // the string is never closed.
  EXPECT_FALSE(de_dev_rec(rec().substr(0, 20)).has_value());
}

TEST(DevRecTest, ErrorsFromTextCarryThePositionWhereReadingStopped) {
  // A missing member is known only at the closing brace, which is column 2 here.
  EXPECT_EQ(error_of(de_dev_rec("{}")), "missing field `id` at line 1 column 2");
  // The line break starts the column count again; column 21 is the last letter of true, so the
  // position is the end of the wrong value, not its start.
  EXPECT_EQ(error_of(de_dev_rec("{\"id\":\"a\",\n\"name\":\"n\",\"ver\":true}")),
            "invalid type: boolean `true`, expected u64 at line 2 column 21");
  // Column 14 is the closing quote of the second key: the duplicate is refused before its value is
  // read.
  EXPECT_EQ(error_of(de_dev_rec(R"({"id":"a","id":"b"})")), "duplicate field `id` at line 1 column 14");
}

TEST(DevRecTest, ParsedValuesDifferWhereTheyMust) {
  // The parsed value keeps the later of two members, so no duplicate is seen.
  auto dup = jrec::from_value<DevRec>(value_of(R"({"id":"a","name":"n","id":"b","ver":1})"));
  ASSERT_OK(dup);
  EXPECT_EQ(dup->id, "b");
  // Too many elements, and no position.
  EXPECT_EQ(error_of(jrec::from_value<DevRec>(value_of(rec_array(29)))),
            "invalid length 29, expected fewer elements in array");
  // Too few elements give the same message as from text, only without the position.
  EXPECT_EQ(error_of(jrec::from_value<DevRec>(value_of(rec_array(27)))),
            "invalid length 27, expected struct DevRec with 28 elements");
  // Members are read in byte order of their names: "id" comes before "name".
  const std::string two_wrong = R"({"name":2,"id":1,"ver":1})";
  // Text is read in the order it is written, so the wrong name, 2, is met before the wrong id.
  EXPECT_EQ(without_position(error_of(de_dev_rec(two_wrong))), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(error_of(jrec::from_value<DevRec>(value_of(two_wrong))),
            "invalid type: integer `1`, expected a string");
}

TEST(DevRecTest, ListFailsAsAWhole) {
  const std::string good = rec();
  // The fault lies deep inside, in a terminal session without its peer, to show that it rises
  // through the record to the list.
  const std::string bad = rec(R"("term":{"sessions":[{"sid":"a","proto":"ssh","since":1}]})");
  // The good record in front is not kept: one bad element fails the list on both routes, with the
  // same message.
  EXPECT_EQ(without_position(error_of(topo_from_text("[" + good + "," + bad + "]"))), "missing field `peer`");
  EXPECT_EQ(error_of(devrecs_from_value(value_of("[" + good + "," + bad + "]"))), "missing field `peer`");
  // A lone record is not taken for a list of one.
  EXPECT_EQ(error_of(devrecs_from_value(value_of(good))), "invalid type: map, expected a sequence");
  auto two = devrecs_from_value(value_of("[" + good + "," + good + "]"));
  ASSERT_OK(two);
  EXPECT_EQ(two->size(), 2u);
  auto empty = topo_from_text("[]");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(topo_to_text({}), "[]");
}

TEST(DevRecTest, MissingMembersTakeTheirDefaults) {
  // Null for a nested record means the same as leaving it out, and the unknown "extra" leaves no
  // trace in the result.
  auto r = de_dev_rec(rec(R"("lan":null,"hw":null,"state":null,"term":null,"extra":[1])"));
  ASSERT_OK(r);
  // Only the required members are set, so the comparison also holds the struct's own initial
  // values to the defaults the reader fills in.
  DevRec want;
  want.id = kId;
  want.name = "n";
  want.ver = 1;
  EXPECT_EQ(*r, want);
  // Written back: the 15 fixed members and "ver", nothing for the absent ones.
  EXPECT_EQ(json::dump_compact(devrec_to_value(*r)),
            R"({"id":")" + kId +
                R"(","name":"n","platform":"","parent":"","active":false,"locked":false,"locked_by":"",)"
                R"("pin":false,"retention_days":0,"auto_lock_min":0,"exit":false,"via":"","kind":"",)"
                R"("kind_fixed":false,"removed":false,"ver":1})");
}

TEST(DevRecTest, ArrayFormFillsFieldsInOrder) {
  auto r = de_dev_rec(rec_array(28));
  ASSERT_OK(r);
  EXPECT_EQ(r->id, "i");
  EXPECT_EQ(r->name, "n");
  // The element just before "ver"; together with the 7 below it shows that the end of the array
  // has not slipped by a place.
  EXPECT_EQ(r->stealth, false);
  EXPECT_EQ(r->ver, 7u);
  // A nested record takes the array form too, inside a record in object form.
  auto s = de_dev_rec(rec(R"("state":[50,true,1,2,3])"));
  ASSERT_OK(s);
  EXPECT_EQ(s->state, (DevState{50, true, 1, 2, 3}));
}

// Whether the browser waits for its PIN stands beside the record's keys: after "ver" in the
// object form, only when true, read back from text and from values, and skipped where it is
// not a boolean; the array form keeps its 28 elements and leaves it out.
TEST(DevRecTest, PinWaitStandsBesideTheRecordsKeys) {
  DevRec r = *de_dev_rec(rec());
  EXPECT_FALSE(r.pin_wait);
  EXPECT_EQ(json::dump_compact(devrec_to_value(r)).find("pin_wait"), std::string::npos);
  r.pin_wait = true;
  const std::string text = json::dump_compact(devrec_to_value(r));
  // The whole tail is compared because the place matters as well as the value: the member must
  // come after "ver".
  EXPECT_TRUE(text.ends_with(R"("ver":1,"pin_wait":true})")) << text;
  auto back = de_dev_rec(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, r);
  // The same member again by the other route, as a parsed value inside a list.
  auto listed = devrecs_from_value(json::Json::parse("[" + text + "]"));
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->at(0).pin_wait);
  // An odd value here is ignored and reads as false, unlike the record's other flags, where 1 or
  // null refuses the whole record.
  for (const char* odd : {R"("pin_wait":1)", R"("pin_wait":null)", R"("pin_wait":"yes")", R"("pin_wait":false)"}) {
    auto read = de_dev_rec(rec(odd));
    ASSERT_OK(read) << odd;
    EXPECT_FALSE(read->pin_wait) << odd;
  }
  auto array = de_dev_rec(rec_array(28));
  ASSERT_OK(array);
  EXPECT_FALSE(array->pin_wait);
}

// Fills every optional part, so that each member appears in the written form. The name carries
// quotes, a tab and Cyrillic to exercise escaping, and the time stamps differ from one another so
// that two swapped fields would show. Only "removed" and pin_wait stay false.
DevRec full_record() {
  DevRec r;
  r.id = std::string(64, 'b');
  r.name = "Ноутбук \"Мой\"\t1";
  r.platform = "Linux";
  // This is the id of minimal_record(), so the two records form a small tree.
  r.parent = kId;
  r.active = true;
  r.locked = true;
  r.locked_by = "Телефон";
  r.pin = true;
  r.retention_days = 30;
  r.auto_lock_min = 15;
  r.exit = true;
  r.via = "c";
  r.kind = "laptop";
  r.kind_fixed = true;
  r.removed = false;
  r.wake_id = "w1";
  r.wake_key = "k1";
  r.sites = {"alpha.dht", "beta.dht"};
  r.headless = true;
  r.zone = true;
  r.lan = Lan{"router", "0123456789abcdef"};
  r.bays = 4;
  r.hw = Hw{"laptop", true, "wifi", "X1 Carbon"};
  r.state = DevState{87, true, 1000, 2000, 1700000000000};
  r.sync = 1700000000001;
  r.term = TermRec{{TermSess{"s1", "ssh", "p1", 1700000000002}, TermSess{"s2", "ssh", "p2", 3}}};
  r.stealth = true;
  r.ver = 1700000000003;
  return r;
}

// The counterpart with the optional parts left out; it shows which members are written even at
// their defaults.
DevRec minimal_record() {
  DevRec r;
  r.id = kId;
  r.name = "desk";
  r.platform = "Linux";
  r.kind = "desktop";
  r.kind_fixed = true;
  r.ver = 5;
  return r;
}

TEST(DevRecTest, WrittenFormsMatchTheCommittedFiles) {
  // Both writers get the same list, each with its own golden file, so a change to either sample
  // record changes both files.
  const std::vector<DevRec> tree = {full_record(), minimal_record()};
  expect_golden("link_topo.json", topo_to_text(tree));
  expect_golden("topo_recs.compact.json", json::dump_compact(devrecs_to_value(tree)));
}

TEST(DevRecTest, WrittenRecordsReadBackEqual) {
  // Nested records that are present but hold nothing inside: no hardware model, no battery, an
  // empty lan text and a term without sessions. Each must come back as it was, not as an absent
  // record.
  DevRec no_term = minimal_record();
  no_term.hw = Hw{"desktop", false, "wired", std::nullopt};
  no_term.state = DevState{std::nullopt, false, 1, 2, 3};
  no_term.lan = Lan{"unknown", ""};
  no_term.term = TermRec{};
  const std::vector<DevRec> tree = {full_record(), minimal_record(), no_term};
  auto back = topo_from_text(topo_to_text(tree));
  ASSERT_OK(back);
  EXPECT_EQ(*back, tree);
  // This route goes through values alone, with no text in between.
  auto from_value = devrecs_from_value(json::Json(devrecs_to_value(tree)));
  ASSERT_OK(from_value);
  EXPECT_EQ(*from_value, tree);
}

TEST(DevRecTest, InvalidUtf8IsReplacedOnTheWayOut) {
  DevRec r = minimal_record();
  // The byte 0xff never occurs in valid UTF-8.
  r.name = "a\xff";
  const std::string text = topo_to_text({r});
  // These three bytes are U+FFFD, the replacement character. The change is lossy, so the name read
  // back differs from the one in memory, but the text stays readable.
  EXPECT_NE(text.find("a\xEF\xBF\xBD"), std::string::npos);
  EXPECT_TRUE(topo_from_text(text).has_value());
}

TEST(DevRecTest, NextVerGrowsAndSaturates) {
  // The result is the larger of the clock and the old stamp plus one: here 1000 against 1.
  EXPECT_EQ(next_ver(0, 1000), 1000u);
  EXPECT_EQ(next_ver(5000, 1000), 5001u);  // a clock behind the stamp still moves it on
  // Even with a clock at zero the stamp moves on, 0 to 1.
  EXPECT_EQ(next_ver(0, 0), 1u);
  // At the top the stamp stays where it is; wrapping round to 0 would make the newest record look
  // the oldest.
  EXPECT_EQ(next_ver(UINT64_MAX, 1000), UINT64_MAX);
  EXPECT_EQ(next_ver(UINT64_MAX - 1, 0), UINT64_MAX);
}

}  // namespace
}  // namespace korvel
