// One field description per record: the reader keeps the strict rules and texts of
// json_record.h, and the JSON form follows the same fields in order with their write
// rules.
#include "base/record_fields.h"

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

using jrec::field;
using jrec::Presence;
using jrec::Write;

struct Inner {
  std::string name;
  uint8_t level = 0;
  bool operator==(const Inner&) const = default;
};
constexpr auto inner_fields() { return std::tuple{field("name", &Inner::name), field("level", &Inner::level)}; }
Status decode(jrec::In in, Inner& out) { return jrec::read_fields(in, "Inner", out, inner_fields()); }
nlohmann::ordered_json to_json(const Inner& v) { return jrec::write_fields(v, inner_fields()); }

struct Outer {
  std::string id;
  std::optional<uint32_t> size;
  std::optional<std::string> note;
  bool on = false;
  std::vector<Inner> items;
  std::map<std::string, uint64_t> counts;
  bool operator==(const Outer&) const = default;
};
constexpr auto outer_fields() {
  return std::tuple{field("id", &Outer::id, Presence::kRequired),
                    field("size", &Outer::size, Presence::kOptional),
                    field("note", &Outer::note, Presence::kOptional, Write::kUnlessEmpty),
                    field("on", &Outer::on, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("items", &Outer::items),
                    field("counts", &Outer::counts, Presence::kDefaulted, Write::kUnlessEmpty)};
}
Status decode(jrec::In in, Outer& out) { return jrec::read_fields(in, "Outer", out, outer_fields()); }
nlohmann::ordered_json to_json(const Outer& v) { return jrec::write_fields(v, outer_fields()); }

std::string err(const Result<Outer>& r) { return r ? "" : r.error().message(); }

TEST(RecordFieldsTest, WritesTheFieldsInOrderWithTheirRules) {
  Outer full{"a", 7, "n", true, {{"x", 1}, {"y", 2}}, {{"k", 3}}};
  EXPECT_EQ(to_json(full).dump(),
            R"({"id":"a","size":7,"note":"n","on":true,"items":[{"name":"x","level":1},{"name":"y","level":2}],)"
            R"("counts":{"k":3}})");
  // Empty values of kUnlessEmpty fields are left out; an absent optional otherwise is null.
  EXPECT_EQ(to_json(Outer{"b"}).dump(), R"({"id":"b","size":null,"items":[]})");
  for (const Outer& o : {full, Outer{"b"}}) {
    auto back = jrec::from_text<Outer>(to_json(o).dump());
    ASSERT_OK(back);
    EXPECT_EQ(*back, o);
  }
}

TEST(RecordFieldsTest, ReadsByTheStrictRules) {
  EXPECT_EQ(err(jrec::from_text<Outer>(R"({"size":1})")), "missing field `id` at line 1 column 10");
  EXPECT_EQ(err(jrec::from_text<Outer>(R"({"id":"a","id":"b"})")), "duplicate field `id` at line 1 column 14");
  EXPECT_EQ(err(jrec::from_text<Outer>(R"({"id":"a","items":[{"name":"x","level":256}]})")),
            "invalid value: integer `256`, expected u8 at line 1 column 42");
  EXPECT_EQ(err(jrec::from_text<Outer>(R"({"id":"a","on":null})")), "invalid type: null, expected a boolean at line 1 column 19");
  auto array_form = jrec::from_text<Outer>(R"(["a",null,"n"])");
  ASSERT_OK(array_form);
  EXPECT_EQ(array_form->note, "n");
  EXPECT_EQ(err(jrec::from_value<Outer>(nlohmann::json{{"id", 1}})), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace korvel
