/*
 * Exercises the functions that take a raw location point through cleaning, filing and display. A
 * point is first reduced to known, rounded fields or rejected, then merged into the list of its
 * UTC day, whose document name comes from the device id and day key. For display, a day's points
 * are split into parts at long gaps, with impossible jumps dropped, and each part becomes a route
 * or a stay. The tests pin the exact boundary of most steps, because stored documents and the view
 * depend on them.
 */
#include "features/track/track_points.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace korvel::track {
namespace {

using Json = nlohmann::json;

Json pt(uint64_t ts, double lat, double lon) { return Json{{"ts", ts}, {"lat", lat}, {"lon", lon}}; }

// A point `metres` north of (55, 37).
Json north(uint64_t ts, double metres) { return pt(ts, 55.0 + metres / 111'194.93, 37.0); }

TEST(TrackPointsTest, CleaningKeepsOnlyTheKnownKeysRounded) {
  auto p = track_point_clean(Json::parse(R"({"ts":1700000000000,"lat":55.12345678,"lon":37.5,"acc":12.4,"spd":1.26,"x":1})"));
  ASSERT_TRUE(p);
  // The dump lists keys alphabetically because nlohmann's default object is a sorted map. The
  // rounding differs by field: six decimals for lat, whole metres for acc (12.4 to 12.0), one
  // decimal for spd (1.26 to 1.3).
  EXPECT_EQ(json::dump_compact(*p), R"({"acc":12.0,"lat":55.123457,"lon":37.5,"spd":1.3,"ts":1700000000000})");
  // The coordinate limits are inclusive and integers come out as floating point. A zero acc is a
  // valid reading and stays, while a negative spd is left out.
  EXPECT_EQ(json::dump_compact(*track_point_clean(Json::parse(R"({"ts":5,"lat":-90,"lon":180,"acc":0,"spd":-1})"))),
            R"({"acc":0.0,"lat":-90.0,"lon":180.0,"ts":5})");
  // A bad optional field costs only that field; the point itself survives.
  EXPECT_FALSE(track_point_clean(Json::parse(R"({"ts":5,"lat":1,"lon":1,"acc":-1})"))->contains("acc"));
  EXPECT_FALSE(track_point_clean(Json::parse(R"({"ts":5,"lat":1,"lon":1,"acc":"3"})"))->contains("acc"));
  EXPECT_EQ(track_point_clean(Json::parse(R"({"ts":5,"lat":1,"lon":1,"acc":2.5})"))->at("acc"), 3.0);  // half away from zero

  // Here the point as a whole is refused. 1e12 is a whole number, but JSON parses it as floating
  // point, and ts must be an integer.
  for (const char* bad : {R"({"ts":0,"lat":1,"lon":1})", R"({"ts":-5,"lat":1,"lon":1})", R"({"ts":1.5,"lat":1,"lon":1})",
                          R"({"ts":1e12,"lat":1,"lon":1})", R"({"ts":"5","lat":1,"lon":1})", R"({"lat":1,"lon":1})",
                          R"({"ts":5,"lat":90.5,"lon":1})", R"({"ts":5,"lat":1,"lon":-180.000001})",
                          R"({"ts":5,"lat":"1","lon":1})", R"({"ts":5,"lon":1})", R"([5,1,1])", "null"})
    EXPECT_FALSE(track_point_clean(Json::parse(bad))) << bad;
}

TEST(TrackPointsTest, DayKeysAndDocumentNames) {
  EXPECT_EQ(utc_day_key(0), "19700101");
  EXPECT_EQ(utc_day_key(1'704'067'199'999), "20231231");  // 23:59:59.999
  EXPECT_EQ(utc_day_key(1'704'067'200'000), "20240101");  // 00:00:00.000
  // Division that truncates towards zero would put -1 on 1970-01-01, so times before the epoch
  // must round down.
  EXPECT_EQ(utc_day_key(-1), "19691231");
  EXPECT_EQ(utc_day_key(253'402'300'799'999), "99991231");
  // Year 10000 no longer fits the eight-digit key, so the result is empty.
  EXPECT_EQ(utc_day_key(253'402'300'800'000), "");
  EXPECT_EQ(utc_day_key(INT64_MIN), "");

  // The id is lowercased, stripped of separators and cut to its first 12 characters.
  EXPECT_EQ(track_doc_name("AB-CD:0123456789EF" + std::string(46, 'f'), "20240105"), "trk_abcd01234567_20240105");
  const std::string name = track_doc_name(std::string(64, 'a'), "20240105");
  // 4 for "trk_", 12 of the id, 1 underscore and 8 for the day.
  EXPECT_EQ(name.size(), 25u);
}

TEST(TrackPointsTest, Distance) {
  EXPECT_NEAR(geo_distance_m(pt(1, 0, 0), pt(1, 0, 1)), 111'195, 1);
  EXPECT_EQ(geo_distance_m(Json{{"lat", "x"}}, Json::object()), 0.0);
  EXPECT_NEAR(geo_distance_m(north(1, 0), north(1, 1000)), 1000, 0.5);
}

TEST(TrackPointsTest, DayMergeSkipsStoredTimesAndKeepsTheNewest) {
  std::vector<Json> stored{pt(10, 1, 1), pt(30, 1, 1)};
  // Only stored times block a new point: 10 is skipped, yet both points at 25 enter, giving 2 + 3
  // = 5.
  auto merged = track_day_merge(stored, {pt(20, 2, 2), pt(10, 9, 9), pt(25, 3, 3), pt(25, 4, 4)});
  ASSERT_EQ(merged.size(), 5u);
  std::vector<uint64_t> ts;
  for (const auto& p : merged) ts.push_back(point_ts(p));
  EXPECT_EQ(ts, (std::vector<uint64_t>{10, 20, 25, 25, 30}));
  EXPECT_EQ(merged[0]["lat"], 1);        // the stored point stays
  EXPECT_EQ(merged[2]["lat"], 3);        // equal times keep their order
  EXPECT_EQ(track_day_merge(merged, {pt(20, 2, 2)}).size(), 5u);  // uploaded twice, stored once

  std::vector<Json> full;
  for (uint64_t i = 1; i <= kDayMax; ++i) full.push_back(pt(i, 0, 0));
  auto trimmed = track_day_merge(full, {pt(kDayMax + 1, 0, 0), pt(kDayMax + 2, 0, 0), pt(kDayMax + 3, 0, 0),
                                        pt(kDayMax + 4, 0, 0), pt(kDayMax + 5, 0, 0)});
  ASSERT_EQ(trimmed.size(), kDayMax);
  // kDayMax + 5 points went in, so times 1 to 5 were cut from the front.
  EXPECT_EQ(point_ts(trimmed.front()), 6u);
  EXPECT_EQ(point_ts(trimmed.back()), kDayMax + 5);
}

TEST(TrackPointsTest, SplittingAtGapsAndDroppingJumps) {
  struct Case {
    const char* what;
    std::vector<Json> points;
    std::vector<size_t> sizes;  // of the parts
  };
  // In the jump case, 10,000 m in 60 s is dropped. The next point is then 20 m in 61 s from the
  // first one; measured from the dropped point it would be 9,980 m in 1 s and be lost too.
  const Case cases[] = {
      {"a gap of exactly 5 minutes stays", {north(1000, 0), north(301'000, 10)}, {2}},
      {"one ms more starts a part", {north(1000, 0), north(301'001, 10)}, {1, 1}},
      {"16.7 m/s stays", {north(1000, 0), north(61'000, 1000)}, {2}},
      {"166.7 m/s is a jump; the next is measured from before it",
       {north(1000, 0), north(61'000, 10'000), north(62'000, 20)}, {2}},
      {"the same time twice keeps the first", {north(1000, 0), north(1000, 5), north(2000, 5)}, {2}},
      {"sorted by time first", {north(301'002, 0), north(1000, 0)}, {1, 1}},
  };
  for (const auto& c : cases) {
    auto parts = track_split_parts(c.points);
    std::vector<size_t> sizes;
    for (const auto& p : parts) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.sizes) << c.what;
  }
  // The count of 2 would also fit if the later point had been lost instead of the duplicate.
  auto parts = track_split_parts({north(1000, 0), north(1000, 5), north(2000, 5)});
  EXPECT_EQ(parts[0][1], north(2000, 5));
}

TEST(TrackPointsTest, RoutesAndStays) {
  // 149 m over three points is a stay at the last one; 150 m a route.
  auto stay = track_day_items({{north(1000, 0), north(61'000, 70), north(121'000, 149)}});
  ASSERT_EQ(stay.size(), 1u);
  EXPECT_EQ(stay[0]["kind"], "point");
  EXPECT_EQ(stay[0]["from"], 1000);
  EXPECT_EQ(stay[0]["to"], 121'000);
  EXPECT_EQ(stay[0]["lat"], north(121'000, 149)["lat"]);
  // The last point has no acc. Non-const operator[] gives null for an absent key too, so this
  // accepts either form.
  EXPECT_TRUE(stay[0]["acc"].is_null());

  Json last = north(121'000, 150.8);
  last["acc"] = 7.0;
  auto route = track_day_items({{north(1000, 0), north(61'000, 70), last}});
  ASSERT_EQ(route.size(), 1u);
  EXPECT_EQ(route[0]["kind"], "route");
  EXPECT_EQ(json::dump_compact(route[0]["m"]), "151.0");
  ASSERT_EQ(route[0]["pts"].size(), 3u);
  // Route points are compact [lat, lon, ts] arrays; acc is not carried over.
  EXPECT_EQ(route[0]["pts"][2], Json::array({last["lat"], last["lon"], 121'000}));

  // Two points are too few for a route, even 1,000 m apart.
  auto two = track_day_items({{north(1000, 0), north(61'000, 1000)}});
  EXPECT_EQ(two[0]["kind"], "point");
  EXPECT_EQ(track_day_items({}), Json::array());
}

}  // namespace
}  // namespace korvel::track
