#include "base/json_record.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

// A record with one field of each kind.
struct Toy {
  std::string req;
  std::optional<uint32_t> opt;
  std::map<std::string, bool> flags;
  json::Json any;
};

Status decode(jrec::In in, Toy& out) {
  static constexpr jrec::Field kFields[] = {
      {"req", jrec::Presence::kRequired}, {"opt", jrec::Presence::kOptional}, {"flags"}, {"any"}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    switch (i) {
      case 0: return decode(v, out.req);
      case 1: return decode(v, out.opt);
      case 2: return decode(v, out.flags);
      default: return decode(v, out.any);
    }
  };
  return jrec::read_record(in, "Toy", kFields, set);
}

std::string err(const Result<Toy>& r) { return r ? "" : r.error().message(); }

TEST(JsonRecordTest, FieldKinds) {
  auto t = jrec::from_text<Toy>(R"({"req":"r","opt":null,"flags":{"a":true,"a":false,"b":true},"any":{"k":1,"k":[2]}})");
  ASSERT_OK(t);
  EXPECT_FALSE(t->opt.has_value());
  EXPECT_EQ(t->flags, (std::map<std::string, bool>{{"a", false}, {"b", true}}));  // later map entry wins
  EXPECT_EQ(t->any, json::Json::parse(R"({"k":[2]})"));                            // so does a later member of a value
  EXPECT_EQ(jrec::from_text<Toy>(R"(["r",7])")->opt, 7u);
  EXPECT_EQ(err(jrec::from_text<Toy>(R"([])")), "invalid length 0, expected struct Toy with 4 elements at line 1 column 2");
  EXPECT_EQ(err(jrec::from_text<Toy>(R"({"req":"r","flags":[]})")),
            "invalid type: sequence, expected a map at line 1 column 20");
  EXPECT_EQ(err(jrec::from_value<Toy>(json::Json::parse(R"({"req":"r","flags":{"a":"x"}})"))),
            "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(err(jrec::from_value<Toy>(json::Json::parse(R"({"req":"r","opt":-0})"))), "");
  EXPECT_EQ(jrec::from_value<Toy>(json::Json{{"req", "r"}, {"opt", 5}})->opt, 5u);  // a signed 5 built in code
  EXPECT_EQ(err(jrec::from_value<Toy>(json::Json{{"req", "r"}, {"opt", -5}})),
            "invalid value: integer `-5`, expected u32");
}

TEST(JsonRecordTest, NotJsonGivesTheReadersMessage) {
  for (const char* text : {"", "{", R"({"req":"r"} 1)", R"({"req":"r",})", "nul"}) {
    auto r = jrec::from_text<Toy>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::kParse) << text;
  }
}

}  // namespace
}  // namespace korvel
