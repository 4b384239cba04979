/*
 * Checks how TermSess, TermRec and Access are read from JSON and written back. Each case pairs an
 * input with the exact error text, where an empty string means the input is accepted.
 */
#include "core/link/term_records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/core/link/link_test_util.h"

namespace korvel {
namespace {

using testing::expect_golden;
using testing::run_text_cases;
using testing::run_value_cases;

// With several fields missing, the first in declaration order is named: `since` and `peer` alone
// report `sid`, not `proto`. An array is read by position, and an unknown key such as `dir` is
// skipped with its nested value.
TEST(TermRecordsTest, TermSessRequiresAllFour) {
  run_text_cases<TermSess>({
      {"{}", "missing field `sid`"},
      {R"({"sid":"a1","proto":"ssh","peer":"p"})", "missing field `since`"},
      {R"({"since":1,"peer":"p"})", "missing field `sid`"},
      {R"(["a1","ssh","p"])", "invalid length 3, expected struct TermSess with 4 elements"},
      {R"(["a1"])", "invalid length 1, expected struct TermSess with 4 elements"},
      {R"([])", "invalid length 0, expected struct TermSess with 4 elements"},
      {R"(["a1","ssh","p",5,6])", "trailing characters"},
      {R"({"sid":"a","proto":"ssh","peer":"p","since":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"sid":"a","proto":"ssh","peer":"p","since":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"sid":"a","proto":"ssh","peer":"p","since":1,"dir":{"x":[]}})", ""},
      {R"({"sid":"a","sid":"b","proto":"ssh","peer":"p","since":1})", "duplicate field `sid`"},
  });
  // The same two inputs, read from a parsed value, end differently: the surplus element becomes a
  // length error, and the repeated `sid` passes because parsing has already merged the keys.
  run_value_cases<TermSess>({{R"(["a1","ssh","p",5,6])", "invalid length 5, expected fewer elements in array"},
                             {R"({"sid":"a","sid":"b","proto":"ssh","peer":"p","since":1})", ""}});
}

TEST(TermRecordsTest, TermRecAndAccess) {
  // Unlike TermSess, an empty object or array is enough here. In `[[]]` the outer array is the
  // record and the inner one its sessions.
  run_text_cases<TermRec>({
      {"{}", ""},
      {"[]", ""},
      {R"([[]])", ""},
      {R"({"sessions":null})", "invalid type: null, expected a sequence"},
      {R"({"sessions":[{"sid":"a","proto":"ssh","since":1}]})", "missing field `peer`"},
  });
  EXPECT_EQ(json::dump_compact(to_json(*jrec::from_text<TermRec>("{}"))), R"({"sessions":[]})");

  run_text_cases<Access>({{"{}", ""}, {R"({"web":1})", "invalid type: integer `1`, expected a boolean"}});
  auto a = access_from_text(R"({"ssh":true})");
  ASSERT_OK(a);
  // The positions are ssh, rdp, vnc, web; absent flags read as false.
  EXPECT_EQ(*a, (Access{true, false, false, false}));
  EXPECT_EQ(json::dump_compact(to_json(*a)), R"({"ssh":true,"rdp":false,"vnc":false,"web":false})");
  expect_golden("link_term.json", access_to_text(Access{true, false, true, false}));
  auto back = access_from_text(access_to_text(Access{false, true, false, true}));
  ASSERT_OK(back);
  EXPECT_EQ(*back, (Access{false, true, false, true}));
}

}  // namespace
}  // namespace korvel
