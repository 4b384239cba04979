#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/gateway/gateway_internal.h"
#include "tests/support/test_util.h"

namespace korvel::gw {
namespace {

using Json = nlohmann::json;

Json good_form() {
  return Json{{"name", "Гость"}, {"devices", {{"max", 2}, {"kinds", {"phone"}}}}};
}

TEST(PassFormTest, FormTable) {
  struct Case {
    std::string what;
    Json patch;
    std::string error;
  };
  std::string cyr64;
  for (int i = 0; i < 64; ++i) cyr64 += "я";
  std::vector<Case> cases = {
      {"no name", {{"name", "  "}}, "укажите, кому пропуск"},
      {"name of 64 Cyrillic letters", {{"name", cyr64}}, ""},
      {"name of 65 letters", {{"name", cyr64 + "я"}}, "имя длиннее 64 символов"},
      // The stored passes' reader, in its own words.
      {"wrong type", {{"traffic", 5}}, "пропуск не разобран: invalid type: integer `5`, expected struct Traffic"},
      {"text of a number", {{"tz", 5}}, "пропуск не разобран: invalid type: integer `5`, expected a string"},
      {"max 256", {{"devices", {{"max", 256}, {"kinds", {"phone"}}}}},
       "пропуск не разобран: invalid value: integer `256`, expected u8"},
      {"a Traffic as an array", {{"traffic", {1000, "day"}}}, ""},
      {"an unknown key", {{"schedule", {{{"days", {1}}, {"from", "10:00"}, {"to", "11:00"}, {"note", 1}}}}}, ""},
      {"max 0", {{"devices", {{"max", 0}, {"kinds", {"phone"}}}}}, "устройств — от 1 до 5"},
      {"max 6", {{"devices", {{"max", 6}, {"kinds", {"phone"}}}}}, "устройств — от 1 до 5"},
      {"no known kind", {{"devices", {{"max", 1}, {"kinds", {"tv"}}}}}, "выберите, какие устройства можно подключать"},
      {"capital period", {{"traffic", {{"period", "Day"}}}}, "неизвестный период лимита"},
      {"limit 0", {{"traffic", {{"limit_bytes", 0}}}}, "лимит трафика — больше нуля"},
      {"speed 0", {{"speed", {{"up_kbps", 0}}}}, "потолок скорости — больше нуля"},
      {"to equal to from", {{"valid", {{"from", 10}, {"to", 10}}}}, "срок: «по» раньше «с»"},
      {"to one later", {{"valid", {{"from", 10}, {"to", 11}}}}, ""},
      {"days 0 and 8", {{"schedule", {{{"days", {0, 8}}, {"from", "10:00"}, {"to", "11:00"}}}}}, "в расписании выберите дни"},
      {"22 to 6", {{"schedule", {{{"days", {1}}, {"from", "22:00"}, {"to", "06:00"}}}}}, ""},
      {"24:00 to 00:00", {{"schedule", {{{"days", {1}}, {"from", "24:00"}, {"to", "00:00"}}}}}, ""},
      {"25:00", {{"schedule", {{{"days", {1}}, {"from", "25:00"}, {"to", "06:00"}}}}}, "время в расписании — ЧЧ:ММ"},
      {"12:60", {{"schedule", {{{"days", {1}}, {"from", "12:60"}, {"to", "06:00"}}}}}, "время в расписании — ЧЧ:ММ"},
      {"same minute", {{"schedule", {{{"days", {1}}, {"from", "7:00"}, {"to", "07:00"}}}}},
       "в расписании начало и конец совпадают"},
  };
  for (const Case& c : cases) {
    Json form = good_form();
    form.update(c.patch);
    auto r = gw_pass_from_json(form);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.what;
  }
}

TEST(PassFormTest, NormalisesKindsPeriodDaysAndTexts) {
  Json form = good_form();
  form["id"] = "given";
  form["devices"]["kinds"] = {"phone", "phone", "toaster", "computer"};
  form["schedule"] = {{{"days", {7, 1, 1, 9}}, {"from", "08:00"}, {"to", "09:30"}}};
  form["tz"] = std::string(70, 'z');
  form["contact"] = nullptr;
  auto r = gw_pass_from_json(form);
  ASSERT_OK(r);
  EXPECT_EQ(r->id, "");
  EXPECT_EQ(r->devices.kinds, (std::vector<std::string>{"computer", "phone"}));
  EXPECT_EQ(r->traffic.period, "total");
  EXPECT_EQ(r->schedule[0].days, (std::vector<uint8_t>{1, 7}));
  EXPECT_EQ(r->tz, std::string(64, 'z'));
  EXPECT_EQ(r->contact, "");
}

}  // namespace
}  // namespace korvel::gw
