/*
 * Checks readers that take loosely shaped JSON and never refuse it: a wrong type, a missing member
 * or another letter case gives an empty result or false. The tests share no state, and the
 * table-driven ones print the failing record through dump().
 */
#include "core/link/record_readers.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using Json = nlohmann::json;

TEST(RecordReadersTest, MobileDevicesInListOrder) {
  // Elements 0 and 3 match; the bare 7, "Mirel" and the numeric app must be passed over without an
  // error.
  const std::vector<Json> devices{Json{{"app", "mirel"}, {"n", 1}}, Json{{"app", "veko"}}, Json(7),
                                  Json{{"app", "mirel"}, {"n", 4}}, Json{{"app", "Mirel"}}, Json{{"app", 1}}};
  auto found = devices_by_app(devices);
  ASSERT_EQ(found.size(), 2u);
  // Addresses are compared, not contents: the result refers to the caller's own elements, so the
  // list must outlive it.
  EXPECT_EQ(&found[0].get(), &devices[0]);
  EXPECT_EQ(&found[1].get(), &devices[3]);
  EXPECT_TRUE(devices_by_app({}).empty());
}

TEST(RecordReadersTest, IdAndOutgoingShare) {
  // An empty id is still an id, distinct from none at all.
  struct IdCase {
    Json value;
    std::optional<std::string> id;
  } ids[] = {
      {Json{{"id", "abc"}}, "abc"}, {Json{{"id", ""}}, ""}, {Json{{"id", 12}}, std::nullopt},
      {Json::array({"id"}), std::nullopt}, {Json("id"), std::nullopt}, {Json::object(), std::nullopt},
  };
  for (const auto& c : ids) EXPECT_EQ(json_id_string(c.value), c.id) << c.value.dump();

  // Only a boolean true counts as outgoing; the number 1 does not.
  struct ShareCase {
    Json record;
    bool outgoing;
  } shares[] = {
      {Json{{"kind", "share"}, {"out", true}}, true},  {Json{{"kind", "share"}, {"out", false}}, false},
      {Json{{"kind", "share"}, {"out", 1}}, false},    {Json{{"kind", "share"}}, false},
      {Json{{"kind", "Share"}, {"out", true}}, false}, {Json{{"kind", "chat"}, {"out", true}}, false},
      {Json::array(), false},
  };
  for (const auto& c : shares) EXPECT_EQ(is_outgoing_share(c.record), c.outgoing) << c.record.dump();
}

TEST(RecordReadersTest, ComputerAppAndUnresolvedEventEdits) {
  EXPECT_TRUE(device_is_computer_app(Json{{"app", "veko"}}));
  for (const Json& d : {Json{{"app", "mirel"}}, Json{{"app", "Veko"}}, Json::object(), Json("veko")}) {
    EXPECT_FALSE(device_is_computer_app(d)) << d.dump();
  }
  // A null result counts as unresolved, just like an absent one.
  struct Case {
    Json message;
    bool unresolved;
  } cases[] = {
      {Json{{"kind", "event_edit"}}, true},
      {Json{{"kind", "event_edit"}, {"result", nullptr}}, true},
      {Json{{"kind", "event_edit"}, {"result", "ok"}}, false},
      {Json{{"kind", "text"}}, false},
      {Json::array({"event_edit"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(event_edit_unresolved(c.message), c.unresolved) << c.message.dump();
}

}  // namespace
}  // namespace korvel
