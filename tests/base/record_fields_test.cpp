// One field description per record: the reader keeps the strict rules and texts of
// json_record.h, the JSON form follows the same fields in order with their write rules,
// and local documents read the same description by the typed accessors of json.h.
#include "base/record_fields.h"

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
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

// A local document read by the typed accessors: a nested record, a kept JSON value, an
// optional list that null empties and a map that must be an object when present.
struct Part {
  uint64_t ver = 0;
  bool operator==(const Part&) const = default;
};
constexpr auto part_fields() { return std::tuple{field("ver", &Part::ver, Presence::kRequired)}; }
Status read_at(const json::OrderedJson& v, const std::string& path, Part& out) {
  return jrec::read_fields_at(v, path, out, part_fields());
}
nlohmann::ordered_json to_json(const Part& v) { return jrec::write_fields(v, part_fields()); }

struct Doc {
  std::string id;
  uint16_t port = 7;
  std::optional<std::string> only;
  std::vector<std::string> done;
  std::map<std::string, Part> parts;
  json::OrderedJson extra;
  bool operator==(const Doc&) const = default;
};
constexpr auto doc_fields() {
  return std::tuple{field("id", &Doc::id, Presence::kRequired),      field("port", &Doc::port),
                    field("only", &Doc::only, Presence::kOptional),  field("done", &Doc::done, Presence::kOptional),
                    field("parts", &Doc::parts),                     field("extra", &Doc::extra)};
}

Result<Doc> doc_read(std::string_view text, const std::string& path = {}) {
  auto v = json::parse_ordered(text);
  if (!v) return std::unexpected(v.error());
  Doc d;
  TRY(jrec::read_fields_at(*v, path, d, doc_fields()));
  return d;
}

TEST(RecordFieldsTest, LocalDocumentsReadTheSameFieldsWithPathTexts) {
  const Doc full{"a", 80, "n", {"x", "y"}, {{"p", Part{3}}}, json::OrderedJson::parse(R"({"k":[1]})")};
  const auto text = json::dump_compact(jrec::write_fields(full, doc_fields()));
  EXPECT_EQ(text, R"({"id":"a","port":80,"only":"n","done":["x","y"],"parts":{"p":{"ver":3}},"extra":{"k":[1]}})");
  auto back = doc_read(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, full);

  auto least = doc_read(R"({"id":"b","only":null,"done":null,"other":[1]})");
  ASSERT_OK(least);
  EXPECT_EQ(*least, Doc{.id = "b"});

  struct Case {
    std::string_view text;
    std::string path;
    std::string_view error;
  };
  const Case cases[] = {
      {"[]", "", "ожидался объект JSON"},
      {"[]", "docs[2]", "поле «docs[2]»: ожидался объект"},
      {R"({"port":1})", "", "нет поля «id»"},
      {R"({"port":1})", "docs[2]", "нет поля «docs[2].id»"},
      {R"({"id":null})", "", "поле «id»: ожидался текст"},
      {R"({"id":"a","port":null})", "", "поле «port»: ожидалось целое число без знака"},
      {R"({"id":"a","port":1.0})", "", "поле «port»: ожидалось целое число без знака"},
      {R"({"id":"a","port":70000})", "", "поле «port»: ожидалось целое число без знака не больше 65535"},
      {R"({"id":"a","only":5})", "", "поле «only»: ожидался текст"},
      {R"({"id":"a","done":{}})", "", "поле «done»: ожидался массив"},
      {R"({"id":"a","done":["x",2]})", "r", "поле «r.done[1]»: ожидался текст"},
      {R"({"id":"a","parts":null})", "", "поле «parts»: ожидался объект"},
      {R"({"id":"a","parts":{"p":{}}})", "", "нет поля «parts.p.ver»"},
      {R"({"id":"a","parts":{"p":{"ver":-1}}})", "", "поле «parts.p.ver»: ожидалось целое число без знака"},
      // The first failing field in the description's order is the one reported.
      {R"({"done":[1],"id":2})", "", "поле «id»: ожидался текст"},
  };
  for (const Case& c : cases) {
    auto r = doc_read(c.text, c.path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

Status read_lenient(const nlohmann::json& v, Outer& out) { return jrec::read_fields_lenient(v, "Outer", out, outer_fields()); }

// A list of records that are kept leniently.
struct Shelf {
  std::vector<Outer> outers;
  std::vector<Inner> inners;
  bool operator==(const Shelf&) const = default;
};
constexpr auto shelf_fields() { return std::tuple{field("outers", &Shelf::outers), field("inners", &Shelf::inners)}; }

// Records kept with their broken members at their defaults read the same description:
// a member that does not read counts as missing, only a required one drops the record.
TEST(RecordFieldsTest, LenientReadingKeepsTheRecordWithItsBrokenMembersAtTheirDefaults) {
  auto lenient = [](std::string_view text, Outer start = {}) -> Result<Outer> {
    TRY(read_lenient(nlohmann::json::parse(text), start));
    return start;
  };
  const Outer full{"a", 7, "n", true, {{"x", 1}}, {{"k", 3}}};
  auto back = lenient(to_json(full).dump());
  ASSERT_OK(back);
  EXPECT_EQ(*back, full);

  struct Case {
    std::string_view text;
    Outer expected;
  };
  const Outer kept{"a", 9, "n", true, {{"x", 1}}, {{"k", 3}}};
  const Case cases[] = {
      // Each broken member keeps what the record held; the others are read.
      {R"({"id":"b","size":-1,"note":5,"on":"yes","items":[{"name":"y","level":300}],"counts":[1]})",
       Outer{"b", 9, "n", true, {{"x", 1}}, {{"k", 3}}}},
      {R"({"id":"b","size":1.5,"on":false,"counts":{"k":"3","j":4}})",
       Outer{"b", 9, "n", false, {{"x", 1}}, {{"k", 3}}}},
      // Null reads for an optional member, and is broken for any other.
      {R"({"id":"b","size":null,"on":null,"items":null})", Outer{"b", std::nullopt, "n", true, {{"x", 1}}, {{"k", 3}}}},
      {R"({"id":"b","other":{"x":1}})", Outer{"b", 9, "n", true, {{"x", 1}}, {{"k", 3}}}},
  };
  for (const Case& c : cases) {
    auto r = lenient(c.text, kept);
    ASSERT_OK(r) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }

  // The required member must be there and read; a value that is no object is no record.
  struct Refusal {
    std::string_view text;
    std::string_view error;
  };
  const Refusal refusals[] = {
      {R"({"size":1})", "missing field `id`"},
      {R"({"id":5,"size":1})", "invalid type: integer `5`, expected a string"},
      {R"(["a"])", "invalid type: sequence, expected struct Outer"},
  };
  for (const Refusal& c : refusals) {
    auto r = lenient(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }

  // A list of lenient records keeps the ones that read; a list of strict ones is read
  // whole or not at all.
  Shelf shelf{{}, {{"kept", 1}}};
  ASSERT_OK(jrec::read_fields_lenient(nlohmann::json::parse(R"({
      "outers": [{"id":"a","on":3}, {"size":1}, 5, {"id":"b","size":"x"}],
      "inners": [{"name":"x"}, {"name":2}]})"), "Shelf", shelf, shelf_fields()));
  EXPECT_EQ(shelf, (Shelf{{Outer{.id = "a"}, Outer{.id = "b"}}, {{"kept", 1}}}));
  ASSERT_OK(jrec::read_fields_lenient(nlohmann::json::parse(R"({"outers": {"id":"a"}})"), "Shelf", shelf, shelf_fields()));
  EXPECT_EQ(shelf.outers.size(), 2u);
}

}  // namespace
}  // namespace korvel
