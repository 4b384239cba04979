/*
 * Pins down how small device fact records are read from JSON and written back, down to the exact
 * refusal texts. In the case tables the left string is the input and the right one the expected
 * error, empty when the input is accepted. Reading is more lenient than writing is complete:
 * absent members take defaults, and some members are left out of the output.
 */
#include "core/link/facts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/core/link/link_test_util.h"

namespace korvel {
namespace {

using testing::run_text_cases;
using testing::run_value_cases;
using testing::value_of;

TEST(FactsTest, HwReadsOrRefuses) {
  // An array is read by position: the optional model may be missing, so three or four elements
  // pass and a fifth is refused. A null is fine for model but not for camera.
  run_text_cases<Hw>({
      {"{}", ""},
      {R"(["laptop",true,"wifi"])", ""},
      {R"(["laptop",true,"wifi","m"])", ""},
      {R"(["laptop",true,"wifi","m",1])", "trailing characters"},
      {R"({"camera":null})", "invalid type: null, expected a boolean"},
      {R"({"model":null})", ""},
      {R"({"form":"a","form":"b"})", "duplicate field `form`"},
      {"null", "invalid type: null, expected struct Hw"},
      {"1", "invalid type: integer `1`, expected struct Hw"},
      {R"("hw")", "invalid type: string \"hw\", expected struct Hw"},
  });
  auto hw = jrec::from_text<Hw>(R"(["laptop",true,"wifi"])");
  ASSERT_OK(hw);
  EXPECT_EQ(*hw, (Hw{"laptop", true, "wifi", std::nullopt}));
  auto empty = jrec::from_text<Hw>("{}");
  ASSERT_OK(empty);
  // Plain members are written even when empty or false; only the unset model is left out.
  EXPECT_EQ(json::dump_compact(to_json(*empty)), R"({"form":"","camera":false,"link":""})");
  EXPECT_EQ(json::dump_compact(hw_serialize(Hw{"phone", false, "cellular", "P"})),
            R"({"form":"phone","camera":false,"link":"cellular","model":"P"})");
}

TEST(FactsTest, PlaceAndLanReadOrRefuse) {
  run_text_cases<Place>({{"{}", ""}, {R"(["de"])", ""}, {R"({"country":null})", "invalid type: null, expected a string"}});
  EXPECT_EQ(jrec::from_text<Place>(R"(["de"])")->country, "de");  // only the setter checks the letters
  EXPECT_EQ(json::dump_compact(to_json(Place{})), R"({"country":""})");
  ASSERT_OK(place_from_value(value_of(R"({"country":"FR"})")));

  run_text_cases<Lan>({{"{}", ""}, {R"({"kind":"wifi"})", ""}, {R"(["a","b","c"])", "trailing characters"}});
  // The same array fails differently by reader: the text reader stops at the unexpected third
  // element, while the reader of a parsed value reports the length 3.
  run_value_cases<Lan>({{R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
                        {R"({"net":5})", "invalid type: integer `5`, expected a string"}});
  EXPECT_EQ(jrec::from_text<Lan>(R"({"kind":"wifi"})")->net, "");
  // An empty net is left out of the text, and reading such text gives the empty string back.
  EXPECT_EQ(json::dump_compact(to_json(Lan{"unknown", ""})), R"({"kind":"unknown"})");
  EXPECT_EQ(json::dump_compact(to_json(Lan{"router", "ab"})), R"({"kind":"router","net":"ab"})");
}

TEST(FactsTest, DevStateReadsOrRefuses) {
  // The battery is bounded by its u8 type and not by percent: 101 is read as it is, 256 and -1 are
  // refused. Whole numbers must also be written as integers, so 1.0 fails for free.
  run_text_cases<DevState>({
      {"{}", ""},
      {R"({"battery":101})", ""},
      {R"({"battery":256})", "invalid value: integer `256`, expected u8"},
      {R"({"battery":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"battery":null})", ""},
      {R"({"charging":null})", "invalid type: null, expected a boolean"},
      {R"({"free":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"ts":-3})", "invalid value: integer `-3`, expected u64"},
      {R"([null,false,1,2,3])", ""},
      {R"([null,false,1,2,3,4])", "trailing characters"},
  });
  EXPECT_EQ(jrec::from_text<DevState>(R"({"battery":101})")->battery, 101);
  EXPECT_EQ(json::dump_compact(to_json(DevState{std::nullopt, false, 1, 2, 3})), R"({"free":1,"total":2,"ts":3})");
  // A battery of 0 is still written, because being set is what counts, not the value; charging is
  // left out when false.
  EXPECT_EQ(json::dump_compact(to_json(DevState{0, true, 1, 2, 3})),
            R"({"battery":0,"charging":true,"free":1,"total":2,"ts":3})");
}

}  // namespace
}  // namespace korvel
