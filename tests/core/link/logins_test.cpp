/*
 * Pins the text form of the saved logins: which inputs read, the exact message for those refused,
 * the bytes written, and removal by guid. Records are accepted both as objects with named members
 * and as arrays in field order, but are written only as objects. The tables run through the shared
 * case helpers, where an empty message means that the input reads.
 */
#include "core/link/logins.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/core/link/link_test_util.h"

namespace korvel {
namespace {

using testing::error_of;
using testing::expect_golden;
using testing::run_text_cases;
using testing::run_value_cases;
using testing::without_position;

// A short array leaves the remaining fields at their defaults, while an eleventh element exceeds
// the ten fields of a login and is refused. Unknown members are ignored, but null, a negative
// count and a repeated member are errors.
TEST(LoginsTest, ReadsOrRefuses) {
  run_text_cases<Logins>({
      {"{}", ""},
      {"[]", ""},
      {R"({"items":[],"other":{"x":1}})", ""},
      {R"([[]])", ""},
      {R"([[],1])", "trailing characters"},
      {R"({"items":null})", "invalid type: null, expected a sequence"},
      {R"({"items":{}})", "invalid type: map, expected a sequence"},
      {R"({"items":["x"]})", "invalid type: string \"x\", expected struct Login"},
      {R"({"items":[{"guid":"x"}]})", ""},
      {R"({"items":[[]]})", ""},
      {R"({"items":[["g","o"]]})", ""},
      {R"({"items":[["a","b","c","d","e","f",1,2,3,4]]})", ""},
      {R"({"items":[["a","b","c","d","e","f",1,2,3,4,5]]})", "trailing characters"},
      {R"({"items":[{"times_used":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"items":[{"used":2.5}]})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"items":[{"password":null}]})", "invalid type: null, expected a string"},
      {R"({"items":[{"guid":"a","guid":"b"}]})", "duplicate field `guid`"},
      {"5", "invalid type: integer `5`, expected struct Logins"},
  });
  // The text reader reports this same input as trailing characters; the value reader already knows
  // the array's length and names it instead.
  run_value_cases<Logins>({{R"([[],1])", "invalid length 2, expected fewer elements in array"}});
  EXPECT_FALSE(logins_from_text(R"({"items":[]}x)").has_value());
}

TEST(LoginsTest, MissingMembersAreEmptyAndAllTenAreWritten) {
  // One login by name with an unknown member, one by position: "g" lands in guid and "o" in
  // origin.
  auto l = logins_from_text(R"({"items":[{"guid":"x","note":"dropped"},["g","o"]]})");
  ASSERT_OK(l);
  ASSERT_EQ(l->items.size(), 2u);
  EXPECT_EQ(l->items[0], (Login{.guid = "x"}));
  EXPECT_EQ(l->items[1], (Login{.guid = "g", .origin = "o"}));
  EXPECT_EQ(logins_to_text(Logins{{Login{.guid = "x"}}}),
            R"({"items":[{"guid":"x","origin":"","form_action_origin":"","http_realm":"","username":"",)"
            R"("password":"","created":0,"changed":0,"used":0,"times_used":0}]})");
}

TEST(LoginsTest, WrittenFormMatchesTheCommittedFileAndReadsBack) {
  // The large number is the maximum of an unsigned 64-bit integer, so a detour through a signed or
  // floating type would show up. The quoted password checks escaping.
  Logins l{{Login{"{1b2c}", "https://example.org", "https://example.org", "", "user", "пароль \"x\"", 1, 2, 3, 4},
            Login{"{9f}", "https://a.test", "", "Realm", "u2", "", 18446744073709551615u, 0, 0, 7}}};
  expect_golden("logins.compact.json", logins_to_text(l));
  auto back = logins_from_text(logins_to_text(l));
  ASSERT_OK(back);
  EXPECT_EQ(*back, l);
  EXPECT_EQ(logins_to_text(Logins{}), R"({"items":[]})");
}

TEST(LoginsTest, RemoveKeepsTheOthersInOrder) {
  // The guid "a" appears twice and one call removes both, taking the list from four to two; an
  // unknown guid returns false and changes nothing.
  Logins l{{Login{.guid = "a"}, Login{.guid = "b"}, Login{.guid = "a"}, Login{.guid = "c"}}};
  EXPECT_FALSE(logins_remove(l, "zz"));
  EXPECT_EQ(l.items.size(), 4u);
  EXPECT_TRUE(logins_remove(l, "a"));
  ASSERT_EQ(l.items.size(), 2u);
  EXPECT_EQ(l.items[0].guid, "b");
  EXPECT_EQ(l.items[1].guid, "c");
}

}  // namespace
}  // namespace korvel
