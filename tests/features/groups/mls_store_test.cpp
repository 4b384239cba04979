/*
 * Checks the key-value store that holds MLS state in memory and its conversion to and from the
 * persisted JSON document. Group state lies under "g/", past epochs under "e/", key packages under
 * "k/" and the signature keys under "sig/", with ids written in hex. Changes raise a flag, and
 * take_dirty hands over a full copy and lowers it. The helpers below read keys back by prefix, so
 * the tests see exactly what pruning and deletion leave.
 */
#include "features/groups/mls_store.h"

#include <gtest/gtest.h>

#include "base/codec.h"

namespace korvel {
namespace {

using mls::Bytes;
using Json = nlohmann::json;

const Bytes kA = {0xaa, 0x01};
const Bytes kB = {0xaa, 0x01, 0x02};  // its hex begins with A's

std::vector<std::string> keys(MlsStore& s, std::string_view prefix = "") {
  std::vector<std::string> out;
  for (auto& [k, v] : s.with_prefix(prefix)) out.push_back(k);
  return out;
}

// The value is the number cut to one byte; the epochs used here are at most 30, so it fits.
std::vector<std::pair<uint64_t, Bytes>> epochs(std::initializer_list<uint64_t> list) {
  std::vector<std::pair<uint64_t, Bytes>> out;
  for (uint64_t n : list) out.emplace_back(n, Bytes{uint8_t(n)});
  return out;
}

// Strips the group's prefix and skips keys whose rest is no number. Zero-padded keys sort as text
// in numeric order, so the result is ascending.
std::vector<uint64_t> stored_epochs(MlsStore& s, const Bytes& gid) {
  std::vector<uint64_t> out;
  const std::string prefix = mls_epoch_prefix(gid);
  for (auto& k : keys(s, prefix))
    if (auto n = mls_epoch_number(std::string_view(k).substr(prefix.size()))) out.push_back(*n);
  return out;
}

// The cut-off follows the largest epoch in the write itself: with 10, epochs 0 and 1 go and 2 to
// 10 stay. A write without epochs prunes nothing, even with 0, 1 and 20 stored.
TEST(MlsStoreTest, WritePrunesToTheNineNewestEpochs) {
  struct Case {
    const char* what;
    std::vector<uint64_t> before;
    std::vector<std::pair<uint64_t, Bytes>> inserted, updated;
    std::vector<uint64_t> after;
  } cases[] = {
      {"3 and 10 over 0-9", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, epochs({3}), epochs({10}), {2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"largest 8 prunes nothing", {0, 1, 2, 3, 4, 5, 6, 7}, epochs({8}), {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"largest 9 prunes 0", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {}, epochs({9}), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"no epochs prunes nothing", {0, 1, 20}, {}, {}, {0, 1, 20}},
  };
  for (auto& c : cases) {
    MlsStore s;
    for (uint64_t n : c.before) s.put(mls_epoch_key(kA, n), Bytes{1});
    s.write(kA, Bytes{7}, c.inserted, c.updated);
    EXPECT_EQ(stored_epochs(s, kA), c.after) << c.what;
    EXPECT_EQ(s.state(kA), Bytes{7}) << c.what;
  }
}

TEST(MlsStoreTest, EpochKeysReadBackAsNumbersAndOthersAreLeftAlone) {
  MlsStore s;
  // Twenty digits are the width of the largest uint64_t, so text order equals numeric order for
  // every epoch.
  EXPECT_EQ(mls_epoch_key(kA, 10), "e/aa01/00000000000000000010");
  struct Rest {
    const char* rest;
    std::optional<uint64_t> n;
  } rests[] = {{"7", 7},        {"007", 7},     {"+7", 7},    {"x1", std::nullopt}, {"", std::nullopt},
               {"+", std::nullopt}, {"-1", std::nullopt}, {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt}};
  for (auto& r : rests) EXPECT_EQ(mls_epoch_number(r.rest), r.n) << r.rest;

  // An unpadded "7" still counts as epoch 7, while "x1" is ignored.
  for (const char* rest : {"x1", "", "7"}) s.put(mls_epoch_prefix(kA) + rest, Bytes{1});
  EXPECT_EQ(s.max_epoch(kA), 7u);
  // Writing 30 drops 7 although few epochs are stored: distance from the largest decides, not the
  // count. Keys without a number survive.
  s.write(kA, Bytes{1}, epochs({30}), {});
  EXPECT_EQ(keys(s, mls_epoch_prefix(kA)),
            (std::vector<std::string>{"e/aa01/", "e/aa01/00000000000000000030", "e/aa01/x1"}));
  EXPECT_EQ(s.max_epoch(kA), 30u);
  EXPECT_EQ(s.max_epoch(kB), std::nullopt);
  s.put(mls_epoch_key(kB, 9), Bytes{1});
  s.put(mls_epoch_key(kB, 10), Bytes{1});
  EXPECT_EQ(s.max_epoch(kB), 10u);
}

TEST(MlsStoreTest, ChangedFlagFollowsRealChangesAndTakeDirtyCopiesAll) {
  MlsStore s;
  EXPECT_EQ(s.take_dirty(), std::nullopt);
  s.remove("missing");
  EXPECT_EQ(s.take_dirty(), std::nullopt);
  s.put("k/01", Bytes{1});
  ASSERT_TRUE(s.take_dirty());
  s.put("k/01", Bytes{1});  // the same value still counts
  auto copy = s.take_dirty();
  ASSERT_TRUE(copy);
  // The copy holds the whole store, not only what changed.
  EXPECT_EQ(copy->size(), 1u);
  EXPECT_EQ(s.take_dirty(), std::nullopt);
  s.remove("k/01");
  copy = s.take_dirty();
  ASSERT_TRUE(copy);
  // An emptied store yields an empty copy, not nullopt, so the removal reaches the document too.
  EXPECT_TRUE(copy->empty());
  EXPECT_EQ(MlsStore::to_document(*copy), Json::parse(R"({"kv":{}})"));
  s.mark_changed();
  EXPECT_TRUE(s.take_dirty());
}

TEST(MlsStoreTest, PersistedFormLoadsHexValuesAndSkipsTheRest) {
  auto s = MlsStore::from_document(Json::parse(
      R"({"kv":{"a":"ABCD","b":"abc","c":"zz","d":7,"e":"","sig/public":"0a0b"}})"));
  // Upper-case hex is accepted; odd length, other characters and non-text values are dropped.
  EXPECT_EQ(s->get("a"), (Bytes{0xab, 0xcd}));
  EXPECT_EQ(s->get("b"), std::nullopt);
  EXPECT_EQ(s->get("c"), std::nullopt);
  EXPECT_EQ(s->get("d"), std::nullopt);
  EXPECT_EQ(s->get("e"), Bytes{});
  EXPECT_EQ(s->take_dirty(), std::nullopt);  // loading is no change
  s->put("a", Bytes{0x01});
  EXPECT_EQ(MlsStore::to_document(*s->take_dirty()).dump(), R"({"kv":{"a":"01","e":"","sig/public":"0a0b"}})");
  for (const char* doc : {"null", "[]", R"({"kv":[]})", R"({"x":{}})"})
    EXPECT_EQ(MlsStore::from_document(Json::parse(doc))->with_prefix("").size(), 0u) << doc;
}

TEST(MlsStoreTest, DeletingAGroupKeepsAGroupWhoseIdItBegins) {
  MlsStore s;
  for (const Bytes* g : {&kA, &kB}) s.write(*g, Bytes{1}, epochs({0, 1}), {});
  s.put("k/00", Bytes{1});
  s.put("sig/secret", Bytes{1});
  s.put("sig/public", Bytes{1});
  (void)s.take_dirty();
  // The two groups' hex ids share a beginning, so a match on "g/aa01" without its end would delete
  // both.
  s.delete_group(kA);
  EXPECT_FALSE(s.has_group(kA));
  EXPECT_TRUE(s.has_group(kB));
  EXPECT_EQ(keys(s), (std::vector<std::string>{"e/aa0102/00000000000000000000", "e/aa0102/00000000000000000001",
                                               "g/aa0102", "k/00", "sig/public", "sig/secret"}));
  EXPECT_TRUE(s.take_dirty());
  s.delete_group(kA);
  EXPECT_EQ(s.take_dirty(), std::nullopt);
}

TEST(MlsStoreTest, KeyPackageStorageLivesUnderK) {
  MlsStore s;
  auto& kp = s.key_packages();
  ASSERT_TRUE(kp.insert(Bytes{0xab}, Bytes{1, 2}));
  EXPECT_EQ(s.get("k/ab"), (Bytes{1, 2}));
  auto got = kp.get(Bytes{0xab});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{1, 2}));
  // An unknown id is a success holding nullopt, not an error.
  auto none = kp.get(Bytes{0xcd});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  kp.remove(Bytes{0xab});
  // Removing an absent package does nothing.
  kp.remove(Bytes{0xab});
  EXPECT_EQ(s.get("k/ab"), std::nullopt);
}

}  // namespace
}  // namespace korvel
