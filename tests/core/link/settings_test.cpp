#include "core/link/settings.h"

#include <algorithm>
#include <array>
#include <deque>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/diag.h"
#include "tests/core/link/link_test_util.h"

namespace korvel {
namespace {

using testing::error_of;
using testing::expect_golden;
using testing::run_text_cases;
using testing::run_value_cases;
using testing::value_of;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// A record merge whose clamp report is not looked at.
bool merge(TarniSettings& ours, const TarniSettings& theirs, uint64_t now) {
  std::string clamp_line;
  return tarni_settings_merge_record(ours, theirs, now, clamp_line);
}

TEST(TarniSettingsTest, ReadsOrRefuses) {
  run_text_cases<TarniSettings>({
      {"{}", ""},
      {"[]", ""},
      {R"({"storage":{"value":{"mode":"mirror"}}})", ""},
      {R"({"storage":null})", "invalid type: null, expected struct Lww"},
      {R"({"storage":{"value":null}})", "invalid type: null, expected struct StorageSetting"},
      {R"({"storage":{"value":"auto"}})", "invalid type: string \"auto\", expected struct StorageSetting"},
      {R"({"storage":{},"storage":{}})", "duplicate field `storage`"},
      {R"({"notify_files":{"ver":1,"ver":2}})", "duplicate field `ver`"},
      {R"({"lans":{"k":{"value":{"kind":"a","kind":"b"}}}})", "duplicate field `kind`"},
      {R"({"lans":[]})", "invalid type: sequence, expected a map"},
      {R"({"lans":{"k":{"value":["router","home"]}}})", ""},
      {R"({"lans":{"k":{"value":["router","home","x"]}}})", "trailing characters"},
      {R"({"sites":{"a.dht":null}})", "invalid type: null, expected struct Lww"},
      {R"({"sites":{"a.dht":true}})", "invalid type: boolean `true`, expected struct Lww"},
      {R"({"notify_files":{"value":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"notify_files":[true]})", ""},
      {R"({"notify_files":[true,0,"",4]})", "trailing characters"},
      {R"({"lan_salt":{"ver":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"lan_salt":{"ver":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"lan_salt":{"ver":18446744073709551615}})", ""},
      {R"({"lan_salt":{"ver":18446744073709551616}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"lan_salt":{"value":null}})", "invalid type: null, expected a string"},
      {R"({"names":{"x":{"by":null}}})", "invalid type: null, expected a string"},
      {R"({"names":{"x":{"value":"a","ver":1,"by":"b","note":{"deep":[null]}}}})", ""},
      {R"({"places":{"d":{"value":["de"]}}})", ""},
      {R"({"places":{"d":{"value":{"country":5}}}})", "invalid type: integer `5`, expected a string"},
      {R"({"unknown":[1,2],"storage":{"other":null}})", ""},
      {R"([{},{},{},{},{},{},{}])", ""},
      {R"([{},{},{},{},{},{},{},{}])", "trailing characters"},
      {"null", "invalid type: null, expected struct TarniSettings"},
  });
  run_value_cases<TarniSettings>({
      {R"({"notify_files":[true,0,"",4]})", "invalid length 4, expected fewer elements in array"},
      {R"([{},{},{},{},{},{},{},{}])", "invalid length 8, expected fewer elements in array"},
      {R"({"storage":{},"storage":{}})", ""},
  });
  EXPECT_FALSE(tarni_settings_read("{} x").has_value());
  EXPECT_TRUE(tarni_settings_read("{}\n \t").has_value());
}

TEST(TarniSettingsTest, MissingPartsTakeTheirInitialState) {
  auto s = tarni_settings_read(R"({"storage":{"value":{"mode":"mirror"}},"names":{"x":{"value":"a"},"x":{"value":"b"}}})");
  ASSERT_OK(s);
  EXPECT_EQ(s->storage, (Lww<StorageSetting>{{"mirror", ""}, 0, ""}));
  ASSERT_EQ(s->names.size(), 1u);
  EXPECT_EQ(s->names.at("x").value, "b");  // the later of two equal map keys
  EXPECT_TRUE(s->notify_files.initial());
  EXPECT_TRUE(s->sites.empty());

  auto arr = tarni_settings_read(R"([[["default","n"],5,"z"],{"s.dht":[true]}])");
  ASSERT_OK(arr);
  EXPECT_EQ(arr->storage, (Lww<StorageSetting>{{"default", "n"}, 5, "z"}));
  EXPECT_EQ(arr->sites.at("s.dht"), (Lww<bool>{true, 0, ""}));

  auto lan = tarni_settings_read(R"({"lans":{"0123456789abcdef":{"value":["router","Дом"],"ver":3,"by":"a"}}})");
  ASSERT_OK(lan);
  EXPECT_EQ(lan->lans.at("0123456789abcdef").value, (LanInfo{"router", "Дом"}));
  // A mode outside the known three is kept as it is.
  EXPECT_EQ(tarni_settings_read(R"({"storage":{"value":{"mode":"weird"}}})")->storage.value.mode, "weird");
}

TarniSettings full_settings() {
  TarniSettings s;
  s.storage = {{"default", kB}, 1700000000000, kA};
  s.sites["b.dht"] = {true, 1700000000001, kA};
  s.sites["a.dht"] = {false, 1700000000002, kB};
  s.notify_files = {false, 1700000000003, kC};
  s.lan_salt = {"00112233445566778899aabbccddeeff", 1, kA};
  s.lans["0123456789abcdef"] = {{"router", "Дом"}, 1700000000004, kB};
  s.places[kA] = {{"DE"}, 1700000000005, kA};
  s.names[kB] = {"Ноутбук", 1700000000006, kC};
  s.names[""] = {"empty key", 1700000000007, kC};
  return s;
}

TEST(TarniSettingsTest, WrittenFormsMatchTheCommittedFiles) {
  expect_golden("link_tarni.json", tarni_settings_to_text(full_settings()));
  expect_golden("link_tarni.default.json", tarni_settings_to_text(TarniSettings{}));
  expect_golden("tarni_settings.compact.json", json::dump_compact(storage_settings_to_json(full_settings())));
  auto back = tarni_settings_read(tarni_settings_to_text(full_settings()));
  ASSERT_OK(back);
  EXPECT_EQ(*back, full_settings());
  auto from_value = tarni_settings_read_value(storage_settings_to_json(full_settings()));
  ASSERT_OK(from_value);
  EXPECT_EQ(*from_value, full_settings());
}

TEST(TarniSettingsTest, LeavesOutOnlyInitialRegistersAndEmptyMaps) {
  TarniSettings s;
  EXPECT_EQ(json::dump_compact(to_json(s)), R"({"storage":{"value":{"mode":"","node":""},"ver":0,"by":""}})");
  s.notify_files.ver = 9;  // false, but changed once: written
  s.sites["x.dht"] = {};   // an entry in its initial state is still an entry
  EXPECT_EQ(json::dump_compact(to_json(s)),
            R"({"storage":{"value":{"mode":"","node":""},"ver":0,"by":""},)"
            R"("sites":{"x.dht":{"value":false,"ver":0,"by":""}},"notify_files":{"value":false,"ver":9,"by":""}})");
  s.lan_salt.by = "a";  // any part that differs from the initial state writes the register
  EXPECT_TRUE(to_json(s).contains("lan_salt"));
}

TEST(LwwTest, SetRule) {
  Lww<bool> r;
  EXPECT_FALSE(lww_set(r, false, kA, 1000));  // the value it already holds
  EXPECT_TRUE(r.initial());
  EXPECT_TRUE(lww_set(r, true, kA, 1000));
  EXPECT_EQ(r, (Lww<bool>{true, 1000, kA}));
  // A change right after one stamped ahead of our clock still moves the stamp on.
  r.ver = 5000;
  EXPECT_TRUE(lww_set(r, false, kB, 1000));
  EXPECT_EQ(r, (Lww<bool>{false, 5001, kB}));
  // A clock before 1970 reads 0: the stamp still grows by one.
  EXPECT_TRUE(lww_set(r, true, kB, 0));
  EXPECT_EQ(r.ver, 5002u);
  // The stamp never wraps.
  r.ver = UINT64_MAX;
  EXPECT_TRUE(lww_set(r, false, kA, 1000));
  EXPECT_EQ(r.ver, UINT64_MAX);

  std::map<std::string, Lww<bool>> sites;
  EXPECT_FALSE(lww_set_in(sites, "new.dht", false, kA, 1000));  // created, no change
  EXPECT_EQ(sites.size(), 1u);
  EXPECT_TRUE(sites.at("new.dht").initial());
}

TEST(LwwTest, MergeRule) {
  struct Case {
    uint64_t our_ver;
    std::string our_by;
    uint64_t their_ver;
    std::string their_by;
    bool theirs_wins;
  };
  const std::vector<Case> cases = {
      {1, "a", 2, "a", true},  {2, "a", 1, "z", false}, {5, "a", 5, "b", true},
      {5, "b", 5, "a", false}, {5, "ab", 5, "a", false}, {5, "a", 5, "ab", true},
      {5, "a", 5, "a", false},  // equal stamps and authors: no change even if the values differ
      {0, "", 0, "", false},   {0, "", 0, "x", true},   {UINT64_MAX, "a", 1, "z", false},
      {1, "\x7f", 1, "\x80", true},  // bytes compare unsigned
  };
  for (const Case& c : cases) {
    Lww<std::string> ours{"ours", c.our_ver, c.our_by};
    Lww<std::string> theirs{"theirs", c.their_ver, c.their_by};
    EXPECT_EQ(lww_merge(ours, theirs), c.theirs_wins) << c.our_ver << c.our_by << " vs " << c.their_ver << c.their_by;
    EXPECT_EQ(ours == theirs, c.theirs_wins);
  }
}

TEST(LwwTest, RecordMergeRules) {
  const uint64_t now = 1700000000000;
  // Same millisecond on two devices: the greater id wins on both.
  TarniSettings a, b;
  ASSERT_TRUE(lww_set(a.notify_files, true, kA, now));
  ASSERT_TRUE(lww_set(b.notify_files, true, kB, now));
  ASSERT_TRUE(lww_set(b.notify_files, false, kB, now - 1));  // now again: the same stamp as on a
  b.notify_files.ver = now;
  TarniSettings a_copy = a;
  EXPECT_TRUE(merge(a, b, now));
  EXPECT_FALSE(merge(b, a_copy, now));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.notify_files, (Lww<bool>{false, now, kB}));

  // A received entry in its initial state adds the key and is no change.
  TarniSettings ours, theirs;
  theirs.names["dev"] = {};
  EXPECT_FALSE(merge(ours, theirs, now));
  EXPECT_EQ(ours.names.count("dev"), 1u);
  // A names entry for a device unknown here is added.
  theirs.names["dev2"] = {"Планшет", 7, kB};
  EXPECT_TRUE(merge(ours, theirs, now));
  EXPECT_EQ(ours.names.at("dev2").value, "Планшет");
  // Same ver and by, another value: not taken.
  ours.storage = {{"mirror", ""}, 3, kA};
  theirs.storage = {{"auto", ""}, 3, kA};
  EXPECT_FALSE(merge(ours, theirs, now));
  EXPECT_EQ(ours.storage.value.mode, "mirror");

  // Two fresh devices whose security settings held a storage mode: the greater id wins.
  Sec sec;
  sec.storage_mode = "default";
  sec.storage_node = "n1";
  TarniSettings da = tarni_settings_default(sec, kA);
  sec.storage_node = "n2";
  TarniSettings db = tarni_settings_default(sec, kB);
  EXPECT_EQ(da.storage, (Lww<StorageSetting>{{"default", "n1"}, 0, kA}));
  EXPECT_TRUE(merge(da, db, now));
  EXPECT_FALSE(merge(db, da, now));
  EXPECT_EQ(da.storage.value.node, "n2");
  EXPECT_EQ(tarni_settings_default(Sec{}, kA), TarniSettings{});
}

// A device whose clock runs days ahead is not clamped: a change made here afterwards takes
// a stamp above its stamp and keeps winning when that device pushes its old register again.
TEST(LwwTest, ChangeHereBeatsADeviceWhoseClockRunsAhead) {
  const uint64_t now = 1700000000000;
  const uint64_t two_days = 2ull * 24 * 60 * 60 * 1000;
  TarniSettings ahead, here;
  EXPECT_TRUE(lww_set_in(ahead.names, "d", std::string("old"), kC, now + two_days));
  EXPECT_TRUE(merge(here, ahead, now));
  EXPECT_EQ(here.names.at("d"), ahead.names.at("d"));
  EXPECT_TRUE(lww_set_in(here.names, "d", std::string("new"), kA, now + 1));
  for (uint64_t later : {now + 2, now + 60000, now + two_days / 2}) {
    EXPECT_FALSE(merge(here, ahead, later));
    EXPECT_EQ(here.names.at("d").value, "new");
  }
  EXPECT_TRUE(merge(ahead, here, now + two_days));
  EXPECT_EQ(ahead.names.at("d").value, "new");
}

TEST(LwwTest, FarFutureStampsAreClampedAndLogged) {
  const uint64_t now = 1700000000000;
  const uint64_t bound = now + kMaxStampAheadMs;
  TarniSettings ours, theirs;
  theirs.names["d"] = {"far", now + 100 * kMaxStampAheadMs, kB};
  theirs.sites["ok.dht"] = {true, now + kMaxStampAheadMs, kB};  // at the bound: kept as it is
  std::string line;
  EXPECT_TRUE(tarni_settings_merge_record(ours, theirs, now, line));
  EXPECT_EQ(ours.names.at("d"), (Lww<std::string>{"far", bound, kB}));
  EXPECT_EQ(ours.sites.at("ok.dht").ver, bound);
  EXPECT_TRUE(line.starts_with("tarni: ")) << line;

  // The same register again later: only its stamp would move, so nothing changes.
  EXPECT_FALSE(merge(ours, theirs, now + 1000));
  EXPECT_EQ(ours.names.at("d").ver, bound);
  // A local change still wins over the clamped stamp.
  EXPECT_TRUE(lww_set_in(ours.names, "d", std::string("near"), kA, now));
  EXPECT_EQ(ours.names.at("d").ver, bound + 1);
  // A stamp at the top of the range from a device at the top of our clock: no overflow.
  TarniSettings top;
  top.lan_salt = {"s", UINT64_MAX, kC};
  TarniSettings mine;
  EXPECT_TRUE(merge(mine, top, UINT64_MAX - 5));
  EXPECT_EQ(mine.lan_salt.ver, UINT64_MAX);
}

// The merge runs under the record's lock, so the clamp report comes back to the caller
// instead of going to the log; a hostile record yields one clean line however many
// registers it clamps.
TEST(LwwTest, ClampReportIsOneCleanLineForTheCaller) {
  const uint64_t now = 1700000000000;
  diag_clear();
  TarniSettings ours, theirs;
  for (int i = 0; i < 500; ++i)
    theirs.names["d" + std::to_string(i)] = {"x", now + 2 * kMaxStampAheadMs, "evil\n12:00:00.000 подделка\x1b[2J"};
  std::string line;
  EXPECT_TRUE(tarni_settings_merge_record(ours, theirs, now, line));
  EXPECT_TRUE(diag_lines().empty());
  EXPECT_EQ(line, fmt::format("tarni: отметка времени {} от evil 12:00… позже часов этого устройства более чем на "
                              "100 лет — взята {} (всего таких регистров: 500)",
                              now + 2 * kMaxStampAheadMs, now + kMaxStampAheadMs));
  // Nothing clamped: the line is emptied.
  EXPECT_FALSE(tarni_settings_merge_record(ours, TarniSettings{}, now, line));
  EXPECT_EQ(line, "");
}

TEST(LwwTest, NewestStamp) {
  EXPECT_EQ(settings_max_ts(TarniSettings{}), 0u);
  EXPECT_EQ(settings_max_ts(full_settings()), 1700000000007u);
  TarniSettings s;
  s.places["p"] = {{"DE"}, 42, kA};
  s.lan_salt.ver = 1;
  EXPECT_EQ(settings_max_ts(s), 42u);
}

// Three devices change the shared settings and exchange their records in random order,
// through the message form, with messages delayed, duplicated and reordered. Once every
// pair has exchanged its latest record, all three hold the same settings, and every
// register holds the change with the greatest (ver, by) made to it.
TEST(LwwTest, RandomStreamsOfChangesConvergeOnThreeDevices) {
  const std::array<std::string, 3> ids = {kB, kA, kC};
  const std::array<int64_t, 3> clock_skew = {0, -3, 2};  // ms; equal stamps happen too
  const std::array<std::string, 3> keys = {"k1", "k2", ""};

  for (uint64_t seed = 1; seed <= 60; ++seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::array<TarniSettings, 3> dev;
    struct Msg {
      size_t to;
      json::Json settings;
    };
    std::deque<Msg> in_flight;
    // register name -> (ver, by) of the winning change made anywhere
    std::map<std::string, std::pair<uint64_t, std::string>> best;
    auto note = [&](const std::string& reg, uint64_t ver, const std::string& by) {
      auto& b = best[reg];
      if (lww_wins(ver, by, b.first, b.second)) b = {ver, by};
    };
    uint64_t t = 1700000000000;

    for (int step = 0; step < 200; ++step) {
      t += pick(3);
      const size_t d = pick(3);
      const uint64_t now = static_cast<uint64_t>(static_cast<int64_t>(t) + clock_skew[d]);
      const std::string& me = ids[d];
      const std::string key = keys[pick(keys.size())];
      switch (pick(10)) {
        case 0:
          if (lww_set(dev[d].storage, StorageSetting{pick(2) ? "mirror" : "auto", key}, me, now))
            note("storage", dev[d].storage.ver, me);
          break;
        case 1:
          if (lww_set_in(dev[d].sites, key, pick(2) == 1, me, now))
            note("sites/" + key, dev[d].sites[key].ver, me);
          break;
        case 2:
          if (lww_set(dev[d].notify_files, pick(2) == 1, me, now)) note("notify_files", dev[d].notify_files.ver, me);
          break;
        case 3:
          if (lww_set(dev[d].lan_salt, std::string(1, static_cast<char>('a' + pick(3))), me, now))
            note("lan_salt", dev[d].lan_salt.ver, me);
          break;
        case 4:
          if (lww_set_in(dev[d].lans, key, LanInfo{"router", std::to_string(pick(3))}, me, now))
            note("lans/" + key, dev[d].lans[key].ver, me);
          break;
        case 5:
          if (lww_set_in(dev[d].places, key, Place{pick(2) ? "DE" : "FR"}, me, now))
            note("places/" + key, dev[d].places[key].ver, me);
          break;
        case 6:
          if (lww_set_in(dev[d].names, key, std::to_string(pick(4)), me, now))
            note("names/" + key, dev[d].names[key].ver, me);
          break;
        case 7:
        case 8: {  // send the current record to another device; it arrives later
          const size_t to = (d + 1 + pick(2)) % 3;
          in_flight.push_back({to, storage_settings_to_json(dev[d])});
          break;
        }
        default:  // deliver one message in flight, not necessarily the oldest
          if (!in_flight.empty()) {
            const size_t i = pick(in_flight.size());
            auto got = tarni_settings_read_value(in_flight[i].settings);
            ASSERT_OK(got);
            merge(dev[in_flight[i].to], *got, t);
            if (pick(4) != 0) in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(i));
          }
      }
    }
    // Deliver what is left in random order, then let every pair exchange once more.
    std::shuffle(in_flight.begin(), in_flight.end(), rng);
    for (const Msg& m : in_flight) merge(dev[m.to], *tarni_settings_read_value(m.settings), t);
    for (int round = 0; round < 2; ++round)
      for (size_t from = 0; from < 3; ++from)
        for (size_t to = 0; to < 3; ++to)
          if (from != to) merge(dev[to], *tarni_settings_read(tarni_settings_to_text(dev[from])), t);

    ASSERT_EQ(dev[0], dev[1]) << "seed " << seed;
    ASSERT_EQ(dev[1], dev[2]) << "seed " << seed;
    for (const auto& [reg, stamp] : best) {
      const TarniSettings& s = dev[0];
      std::pair<uint64_t, std::string> got;
      auto at = [&](const auto& map, const std::string& k) {
        auto& r = map.at(k);
        return std::pair<uint64_t, std::string>{r.ver, r.by};
      };
      auto slash = reg.find('/');
      const std::string field = reg.substr(0, slash);
      const std::string k = slash == std::string::npos ? "" : reg.substr(slash + 1);
      if (field == "storage") got = {s.storage.ver, s.storage.by};
      else if (field == "notify_files") got = {s.notify_files.ver, s.notify_files.by};
      else if (field == "lan_salt") got = {s.lan_salt.ver, s.lan_salt.by};
      else if (field == "sites") got = at(s.sites, k);
      else if (field == "lans") got = at(s.lans, k);
      else if (field == "places") got = at(s.places, k);
      else got = at(s.names, k);
      ASSERT_EQ(got, stamp) << "seed " << seed << " register " << reg;
    }
  }
}

}  // namespace
}  // namespace korvel
