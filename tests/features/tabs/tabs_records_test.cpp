#include "features/tabs/tabs_records.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace korvel::tabs {
namespace {

using Json = nlohmann::json;

template <typename T>
std::string error_of(std::string_view text) {
  auto r = jrec::from_text<T>(text);
  return r ? std::string("ok") : r.error().message();
}

template <typename T>
std::string value_error_of(const Json& v) {
  auto r = jrec::from_value<T>(v);
  return r ? std::string("ok") : r.error().message();
}

Result<Op> op_of(std::string_view text) { return jrec::from_value<Op>(Json::parse(text)); }

const std::string kHash(64, 'a');

TEST(TabsRecordsTest, PictureRecordsReadByKeyOrPosition) {
  EXPECT_EQ(jrec::from_text<Icon>(R"({"hash":"h"})").value(), (Icon{"h", 0}));
  EXPECT_EQ(jrec::from_text<Icon>(R"(["h"])").value(), (Icon{"h", 0}));
  EXPECT_EQ(jrec::from_text<Icon>(R"({"size":3,"x":{"a":[1,{"b":null}]},"hash":"h"})").value(), (Icon{"h", 3}));
  EXPECT_EQ(jrec::from_text<Snapshot>(R"({"hash":"h"})").value(), (Snapshot{"", "h", 0}));

  struct Case {
    std::string text;
    std::string starts;  // the error's beginning
  };
  const Case icon_cases[] = {
      {"[]", "invalid length 0, expected struct Icon with 2 elements"},
      {R"({"size":1})", "missing field `hash`"},
      {R"({"hash":"h","size":null})", "invalid type: null, expected u32"},
      {R"({"hash":"h","size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"hash":"h","size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"hash":"h","size":16.0})", "invalid type: floating point `16.0`, expected u32"},
      {R"(["h",1,2])", "trailing characters"},
      {R"("h")", "invalid type: string \"h\", expected struct Icon"},
  };
  for (const auto& c : icon_cases) EXPECT_TRUE(error_of<Icon>(c.text).starts_with(c.starts)) << c.text << " → " << error_of<Icon>(c.text);
  EXPECT_TRUE(error_of<Snap>(R"({"hash":"x","hash":"x"})").starts_with("duplicate field `hash`"));
  EXPECT_TRUE(error_of<Snapshot>(R"(["dev"])").starts_with("invalid length 1, expected struct Snapshot with 3 elements"));
  EXPECT_EQ(value_error_of<Icon>(Json::parse(R"(["h",1,2])")), "invalid length 3, expected fewer elements in array");
}

TEST(TabsRecordsTest, SettingsAndLocalDefaults) {
  EXPECT_EQ(jrec::from_text<Settings>("{}").value(), Settings{});
  EXPECT_EQ(jrec::from_text<Settings>("[]").value(), Settings{});
  EXPECT_TRUE(Settings{}.ask_open_active);
  EXPECT_EQ(jrec::from_text<Settings>("[false]").value(), (Settings{false, 0}));
  EXPECT_TRUE(error_of<Settings>(R"({"ts":"1"})").starts_with("invalid type: string \"1\", expected u64"));
  EXPECT_TRUE(error_of<Settings>(R"({"ts":null})").starts_with("invalid type: null"));
  EXPECT_TRUE(error_of<Settings>(R"({"ask_open_active":1})").starts_with("invalid type: integer `1`, expected a boolean"));

  const Local local = jrec::from_text<Local>("{}").value();
  EXPECT_EQ(local, Local{});
  EXPECT_TRUE(local.ask_here);
  EXPECT_EQ(json::dump_compact(to_json(local)),
            R"({"set":{"tabs":[],"ts":0},"offline":false,"pending":[],"ask_here":true,)"
            R"("settings":{"ask_open_active":true,"ts":0}})");
}

TEST(TabsRecordsTest, NodeStoreKeepsTheLaterSetAndWritesInIdOrder) {
  auto store = jrec::from_text<NodeStore>(
      R"({"sets":{"b":{"ts":2},"a":{"ts":1},"b":{"ts":3}}})");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->sets.at("b").ts, 3u);
  EXPECT_EQ(json::dump_compact(to_json(*store)),
            R"({"sets":{"a":{"tabs":[],"ts":1},"b":{"tabs":[],"ts":3}},"settings":{"ask_open_active":true,"ts":0}})");
}

TEST(TabsRecordsTest, TabReadsWithDefaultsAndWritesOnlyWhatItHolds) {
  const Tab t = jrec::from_text<Tab>(R"({"url":"u"})").value();
  EXPECT_EQ(t, (Tab{.url = "u"}));
  EXPECT_EQ(json::dump_compact(to_json(t)), R"({"id":0,"url":"u","status":"loaded","type":"normal","selected":false,"ts":0})");

  const Tab older = jrec::from_text<Tab>(R"({"url":"u","snapshot":null,"snapshots":[{"hash":"h","ts":5}]})").value();
  EXPECT_FALSE(older.snapshot);
  ASSERT_EQ(older.snapshots.size(), 1u);
  EXPECT_EQ(json::dump_compact(to_json(older)).find("snapshot"), std::string::npos);

  const Tab full = jrec::from_text<Tab>(
      R"([3,"u","unloaded","private",true,9,8,"t",[{"hash":"h","size":2}],7,{"hash":"s","ts":6},[]])").value();
  EXPECT_EQ(json::dump_compact(to_json(full)),
            R"({"id":3,"url":"u","status":"unloaded","type":"private","selected":true,"ts":9,"active_at":8,"title":"t",)"
            R"("favicons":[{"hash":"h","size":2}],"meta_updated_at":7,"snapshot":{"hash":"s","ts":6}})");
  EXPECT_FALSE(jrec::from_text<Tab>(R"([0,"u","loaded","normal",false,0,0,"",[],0,null,[]])").value().snapshot);

  struct Case {
    std::string text;
    std::string starts;
  };
  const Case cases[] = {
      {R"({"id":1})", "missing field `url`"},
      {"[0]", "invalid length 1, expected struct Tab with 12 elements"},
      {"[]", "invalid length 1, expected struct Tab with 12 elements"},
      {R"(["u"])", "invalid type: string \"u\", expected u64"},
      {R"([0,"u","loaded","normal",false,0,0,"",[],0,null,[],1])", "trailing characters"},
      {R"({"url":"u","snapshot":5})", "invalid type: integer `5`, expected struct Snap"},
      {R"({"url":"u","favicons":[{"hash":"h"},{"size":1}]})", "missing field `hash`"},
      {"true", "invalid type: boolean `true`, expected struct Tab"},
  };
  for (const auto& c : cases) EXPECT_TRUE(error_of<Tab>(c.text).starts_with(c.starts)) << c.text << " → " << error_of<Tab>(c.text);
}

TEST(TabsRecordsTest, OperationsReadTheTaggedForms) {
  EXPECT_EQ(op_of(R"({"op":"select","id":2})").value(), Op(OpSelect{2}));
  EXPECT_EQ(op_of(R"(["select",2])").value(), Op(OpSelect{2}));
  EXPECT_EQ(op_of(R"(["open",0,"a"])").value(), op_of(R"({"op":"open","id":0,"url":"a"})").value());
  EXPECT_EQ(op_of(R"({"op":"update","id":1,"url":null})").value(), Op(OpUpdate{.id = 1}));
  EXPECT_EQ(op_of(R"({"op":"close","id":4,"n":1,"data":{"x":[]}})").value(), Op(OpClose{4}));
  EXPECT_EQ(op_of(R"({"op":"open","id":0,"url":"a","title":null})").value(), Op(OpOpen{.id = 0, .url = "a"}));
  EXPECT_EQ(op_of(R"({"op":"active","id":1,"at":5})").value(), Op(OpActive{1, 5}));

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"op":"active","id":3})", "missing field `at`"},
      {R"({"op":"Open","id":0,"url":"a"})",
       "unknown variant `Open`, expected one of `open`, `update`, `snapshot`, `select`, `close`, `active`"},
      {R"({"id":1})", "missing field `op`"},
      {"[]", "missing field `op`"},
      {R"("open")", "invalid type: string \"open\", expected internally tagged enum Op"},
      {R"({"op":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"op":"close","id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"close","id":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"op":"close","id":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"op":"open","id":0,"url":"a","status":null})", "invalid type: null, expected a string"},
      {R"(["open",0])", "invalid length 1, expected struct variant Open with 7 elements"},
      {R"(["open"])", "invalid length 0, expected struct variant Open with 7 elements"},
      {R"(["select",1,2])", "invalid length 2, expected struct variant Select with 1 element"},
  };
  for (const auto& c : cases) {
    auto r = op_of(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(TabsRecordsTest, OperationsWriteTheirMembersInOrder) {
  EXPECT_EQ(json::dump_compact(to_json(op_of(R"({"op":"open","id":0,"url":"a"})").value())),
            R"({"op":"open","id":0,"url":"a","status":"loaded","type":"normal","selected":false})");
  EXPECT_EQ(json::dump_compact(to_json(op_of(R"({"op":"update","id":1,"title":"x"})").value())),
            R"({"op":"update","id":1,"url":null,"status":null,"type":null,"title":"x"})");
  const Op icons = op_of(R"({"op":"update","id":1,"favicons":[{"hash":"h","size":16}]})").value();
  EXPECT_EQ(json::dump_compact(to_json(icons)),
            R"({"op":"update","id":1,"url":null,"status":null,"type":null,"favicons":[{"hash":"h","size":16}]})");
  EXPECT_EQ(render(icons), R"(Update { id: 1, url: None, status: None, kind: None, title: None, )"
                           R"(favicons: Some([Icon { hash: "h", size: 16 }]) })");
  EXPECT_EQ(render(Op(OpSelect{2})), "Select { id: 2 }");
  // What goes out reads back as the same operation.
  for (const Op& op : {Op(OpOpen{1, "u", "unloaded", "private", true, "t", std::vector<Icon>{{kHash, 4}}}),
                       Op(OpSnapshot{2, kHash}), Op(OpActive{3, 9}), icons}) {
    EXPECT_EQ(jrec::from_value<Op>(Json::parse(to_json(op).dump())).value(), op) << render(op);
  }
}

}  // namespace
}  // namespace korvel::tabs
