#include "core/zone.h"

#include <limits>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

zone::Rec rec(std::string name, std::uint64_t n, std::string sig) {
  zone::Rec r;
  r.name = std::move(name);
  r.n = n;
  r.sig = std::move(sig);
  return r;
}

void put(zone::Table& t, zone::Rec r) { t.names[r.name] = std::move(r); }

TEST(ZoneNodesBytesTest, PrefixThenCompactArray) {
  const struct {
    zone::Nodes nodes;
    std::string_view bytes;
  } cases[] = {
      {{{"aa", "bb"}, "ff", 3}, "korvel-zone-nodes-1\n[3,[\"aa\",\"bb\"]]"},
      {{{}, "", 0}, "korvel-zone-nodes-1\n[0,[]]"},
      {{{"bb", "aa"}, "", 18446744073709551615u}, "korvel-zone-nodes-1\n[18446744073709551615,[\"bb\",\"aa\"]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_text(zone_nodes_signed_bytes(c.nodes)), c.bytes);
  }
  // The signature is not part of what it signs.
  EXPECT_EQ(zone_nodes_signed_bytes({{"aa"}, "01", 1}), zone_nodes_signed_bytes({{"aa"}, "02", 1}));
}

// Expected digests: b3sum over the byte sequence laid out by hand, first 32 hex digits.
TEST(ZoneTableDigestTest, FixedVectors) {
  zone::Table t;
  t.key = "ab12";
  t.nodes = {{"n1", "n2"}, "5151", 3};
  // key ‖ 00 00 00 00 00 00 00 03 ‖ "5151"
  EXPECT_EQ(zone_table_digest(t), "7969bd696b72bdfc9018b45f9df4581d");

  // Records in byte order of the name: "Zed" (0x5A) before "alpha" before "été" (0xC3…),
  // whatever the order they were added in.
  put(t, rec("été", 258, "s2"));
  put(t, rec("alpha", 2, "s1"));
  put(t, rec("Zed", 0, "s0"));
  EXPECT_EQ(zone_table_digest(t), "12307f7f96f05b8f0507549019ec0cf8");
}

TEST(ZoneTableDigestTest, OnlyNamesVersionsAndSignaturesCount) {
  zone::Table base;
  base.key = "k";
  base.nodes = {{"a"}, "sig", 1};
  put(base, rec("one", 1, "x"));
  put(base, rec("two", 5, "y"));
  const std::string d = zone_table_digest(base);
  EXPECT_EQ(d.size(), 32u);

  auto same = base;
  auto& r = same.names["one"];
  r.title = "другое";
  r.host = "h";
  r.until = 99;
  r.at = 7;
  r.paid = "p";
  r.by = "b";
  r.removed = true;
  same.nodes.nodes = {"b", "c"};  // the node ids are covered by the signature, not the digest
  EXPECT_EQ(zone_table_digest(same), d);

  const auto changed = [&](auto edit) {
    auto t = base;
    edit(t);
    return zone_table_digest(t);
  };
  EXPECT_NE(changed([](zone::Table& t) { t.key = "K"; }), d);
  EXPECT_NE(changed([](zone::Table& t) { t.nodes.n = 2; }), d);
  EXPECT_NE(changed([](zone::Table& t) { t.nodes.sig = "sih"; }), d);
  EXPECT_NE(changed([](zone::Table& t) { t.names["one"].n = 2; }), d);
  EXPECT_NE(changed([](zone::Table& t) { t.names["two"].sig = "z"; }), d);
  EXPECT_NE(changed([](zone::Table& t) { put(t, rec("three", 0, "")); }), d);
  EXPECT_NE(changed([](zone::Table& t) { t.names.erase("two"); }), d);
}

TEST(ZoneNameFreeTest, Rule) {
  constexpr std::uint64_t kNow = 1'800'000'000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  zone::Table t;
  const auto with = [&](std::uint64_t until, bool removed) {
    zone::Rec r = rec("site", 1, "s");
    r.until = until;
    r.removed = removed;
    put(t, r);
  };
  EXPECT_TRUE(zone_name_free(t, "site", kNow));  // not present
  const struct {
    std::uint64_t until;
    bool removed;
    std::uint64_t now;
    bool free;
  } cases[] = {
      {0, false, kNow, false},                     // no end of term
      {0, true, kNow, true},                       // removed
      {kNow + 10, true, kNow, true},               // removed, term running
      {kNow + 10, false, kNow, false},             // term running
      {kNow - 1, false, kNow, false},              // just ended: grace
      {kNow - 2'592'000, false, kNow, false},      // exactly 30 days ago
      {kNow - 2'592'001, false, kNow, true},       // more than 30 days ago
      {kMax, false, kMax, false},                  // the sum saturates instead of wrapping
      {kMax - 2'591'999, false, kMax, false},      // would wrap to a small number
      {kMax - 2'592'000, false, kMax, false},      // exactly the largest sum
      {kMax - 2'592'001, false, kMax, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "until " << c.until << ", now " << c.now);
    with(c.until, c.removed);
    EXPECT_EQ(zone_name_free(t, "site", c.now), c.free);
  }
  // Exact byte comparison of the name.
  with(0, false);
  EXPECT_FALSE(zone_name_free(t, "site", kNow));
  EXPECT_TRUE(zone_name_free(t, "Site", kNow));
  EXPECT_TRUE(zone_name_free(t, "site ", kNow));
}

}  // namespace
}  // namespace korvel
