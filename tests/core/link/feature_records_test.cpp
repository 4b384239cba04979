/*
 * Checks the compact text of zone records and notifications, member order included, and that
 * reading it back gives an equal record. The case tables pair an input with its expected error,
 * empty when accepted.
 */
#include "core/link/feature_records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/core/link/link_test_util.h"

namespace korvel {
namespace {

using testing::expect_golden;
using testing::run_text_cases;

TEST(ZoneRecTest, WritesOptionalMembersOnlyWhenSet) {
  zone::Rec r{"site.dht", "h", "Сайт", 10, 20, 3, false, "", "key", "sig"};
  // Of ten members, removed is false and paid is empty, so eight are written; setting both below
  // brings the count to 10.
  EXPECT_EQ(to_json(r).size(), 8u);
  EXPECT_EQ(json::dump_compact(to_json(r)),
            R"({"name":"site.dht","host":"h","title":"Сайт","until":10,"at":20,"n":3,"by":"key","sig":"sig"})");
  r.removed = true;
  r.paid = "p";
  EXPECT_EQ(to_json(r).size(), 10u);
  expect_golden("zone_rec.json", zone::rec_to_text(r));
  auto back = zone::rec_from_text(zone::rec_to_text(r));
  ASSERT_OK(back);
  EXPECT_EQ(*back, r);
  // A bad value is reported before absent members: {"n":-1} fails on n although name is missing
  // too. The accepted case shows that title, until and at may be absent.
  run_text_cases<zone::Rec>({{"{}", "missing field `name`"},
                             {R"({"name":"a","host":"h","n":1,"by":"k","sig":"s"})", ""},
                             {R"({"n":-1})", "invalid value: integer `-1`, expected u64"},
                             {R"({"removed":"yes","extra":1})", "invalid type: string \"yes\", expected a boolean"},
                             {R"({"sig":"a","sig":"b"})", "duplicate field `sig`"}});
}

TEST(NotifTest, CompactFormAndReader) {
  Notif n{"00112233445566778899aabb", "Заголовок", "строка\nвторая", "my_devices", 1700000000000};
  EXPECT_EQ(json::dump_compact(to_json(n)),
            R"({"id":"00112233445566778899aabb","title":"Заголовок","body":"строка\nвторая","url":"my_devices","ts":1700000000000})");
  auto back = jrec::from_text<Notif>(json::dump_compact(to_json(n)));
  ASSERT_OK(back);
  EXPECT_EQ(*back, n);
  // Unlike a zone record, a notification has no required members.
  run_text_cases<Notif>({{"{}", ""}, {R"({"ts":1.5})", "invalid type: floating point `1.5`, expected u64"}});
}

}  // namespace
}  // namespace korvel
