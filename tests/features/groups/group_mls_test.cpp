/*
 * Drives the group functions with GroupDevice objects that stand for separate devices, each with
 * its own context, store and clock, passing commits, Welcomes and messages between them by hand.
 * Group state persists in a device's store between calls, so the tests check results both through
 * the returned values and through the stored entries. Making a commit is separate from merging it:
 * group_mls_commit leaves it pending, and group_mls_finish_commit or the arrival of the same
 * commit settles it. Order therefore matters, since a device must join or receive a commit before
 * it can follow messages of the next epoch.
 */
#include <gtest/gtest.h>

#include "base/codec.h"
#include "features/groups/group_mls.h"
#include "tests/features/groups/group_device.h"

namespace korvel::testing {
namespace {

using Json = nlohmann::json;
using mls::Bytes;

// Builds a roster with fixed group fields and a member entry per id. Devices that share an id land
// in one member's devs array, with the last nick winning. The admin is always "ann", whoever is
// passed in.
Json roster_of(std::initializer_list<std::pair<const GroupDevice*, const char*>> devs) {
  Json r = Json::parse(R"({"name":"Г","admin":"ann","mods":[],"invites":[],"banned":[]})");
  r["home"] = {{"id", "A"}, {"ticket", "t-A"}};
  r["members"] = Json::object();
  for (auto [d, nick] : devs) {
    Json& m = r["members"][d->id];
    m["nick"] = nick;
    // push_back turns the missing devs value into an array on first use, so a new member needs no
    // setup.
    m["devs"].push_back(device_entry(*d));
  }
  return r;
}

// The outcome without its value, for one table of failures.
template <typename T>
Status outcome(Result<T> r) {
  // Dropping the value gives calls with different result types one signature, which the failure
  // table needs.
  if (!r) return fail(r.error());
  return {};
}

// Counts stored entries by key prefix; the tests use it with "k/", where key packages are kept.
size_t count(const MlsContext& ctx, std::string_view prefix) { return ctx.store->with_prefix(prefix).size(); }

TEST(GroupMlsTest, SignerIsMadeOnceAndAHalfPairIsReplaced) {
  GroupDevice d("abc", "D", 1);
  EXPECT_EQ(d.ctx.identity.size(), 22u);
  // The identity is compact JSON with sorted keys, so its bytes are the same whenever it is built
  // from the same id and device.
  EXPECT_EQ(as_text(d.ctx.identity), R"({"dev":"D","id":"abc"})");
  ASSERT_TRUE(is_ok(mls_signer_load(d.ctx)));
  // Taking the dirty snapshot also resets the mark, which lets the second take below show that a
  // repeated load wrote nothing.
  auto first = d.ctx.store->take_dirty();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->contains("sig/secret") && first->contains("sig/public"));
  auto again = mls_signer_load(d.ctx);
  ASSERT_TRUE(is_ok(again));
  EXPECT_EQ(again->client.signature_pub, first->at("sig/public"));
  EXPECT_EQ(d.ctx.store->take_dirty(), std::nullopt);
  // With only the secret left the pair is unusable, so the next load has to make both halves
  // again; keeping the old secret would pair it with a foreign public key.
  d.ctx.store->remove("sig/public");
  auto fresh = mls_signer_load(d.ctx);
  ASSERT_TRUE(is_ok(fresh));
  EXPECT_NE(d.ctx.store->get("sig/secret"), first->at("sig/secret"));
  EXPECT_EQ(d.ctx.store->get("sig/public"), fresh->client.signature_pub);
}

TEST(GroupMlsTest, GroupWithoutTheRosterExtensionReadsAsNull) {
  GroupDevice d("ann", "A", 1);
  MlsClient c = *mls_signer_load(d.ctx);
  // Creating the group directly through the mls layer, with no extensions, skips the roster that
  // group_mls_create would put in.
  auto g = mls::Group::create(c.client, kGid, {});
  ASSERT_TRUE(is_ok(g));
  g->save(c.client);
  auto roster = group_mls_roster(d.ctx, kGid);
  ASSERT_TRUE(is_ok(roster));
  EXPECT_TRUE(roster->is_null());
  // A missing group is an error, whereas a group without a roster is a success holding null;
  // callers can tell the two apart.
  EXPECT_EQ(group_mls_roster(d.ctx, mls::Bytes(16, 9)).error().message(), "этой группы на устройстве нет");
}

// A creates the group, B and C join from one Welcome, messages go every way, and
// removing a member id takes every device of that member.
TEST(GroupMlsTest, ThreeDevicesJoinTalkAndLoseAMemberWithAllItsDevices) {
  GroupDevice a("ann", "A", 1), b("bob", "B", 2), c("cat", "C", 3);
  ASSERT_TRUE(is_ok(group_mls_create(a.ctx, kGid, roster_of({{&a, "Аня"}}))));
  EXPECT_TRUE(a.ctx.store->get("g/" + hex_encode(kGid)));
  EXPECT_TRUE(group_mls_has_state(a.ctx, kGid));
  EXPECT_EQ(a.epoch(), 0u);
  EXPECT_EQ(group_mls_roster(a.ctx, kGid)->at("members").size(), 1u);

  Bytes kb1 = b.key_package(), kb2 = b.key_package(), kc = c.key_package();
  EXPECT_NE(kb1, kb2);
  EXPECT_EQ(count(b.ctx, "k/"), 2u);
  EXPECT_EQ(*group_parse_key_package(kb1), b.identity());

  const Json roster = roster_of({{&a, "Аня"}, {&b, "Боб"}, {&c, "Кот"}});
  // The commit uses kb2 and not kb1, so Bob must find the matching entry among two stored key
  // packages.
  GroupCommit add = a.commit({kb2, kc}, {}, roster);
  // A commit carries the epoch it was made in, here 0, while the devices stand at epoch 1 once it
  // is merged.
  EXPECT_EQ(add.epoch, 0u);
  b.join(add);
  c.join(add);
  EXPECT_EQ(count(b.ctx, "k/"), 1u);  // only the key package the Welcome used is gone
  EXPECT_EQ(count(c.ctx, "k/"), 0u);
  for (GroupDevice* d : {&a, &b, &c}) {
    EXPECT_EQ(d->epoch(), 1u);
    EXPECT_EQ(*group_mls_roster(d->ctx, kGid), roster);
  }

  for (GroupDevice* from : {&a, &b, &c}) {
    auto m = group_mls_encrypt(from->ctx, kGid, as_bytes("от " + from->id));
    ASSERT_TRUE(is_ok(m));
    for (GroupDevice* to : {&a, &b, &c}) {
      if (to == from) continue;
      // A sender is skipped as a receiver, and the other two must each decrypt the same bytes and
      // read the sender's identity from them.
      auto got = to->receive(*m);
      ASSERT_TRUE(is_ok(got));
      EXPECT_EQ(got->kind, MlsIncoming::Kind::kApplication);
      EXPECT_EQ(as_text(got->payload), "от " + from->id);
      EXPECT_EQ(got->sender, from->identity());
    }
  }

  // Bob on three devices; one commit removes all three, and each learns it.
  GroupDevice b2("bob", "B2", 4), b3("bob", "B3", 5);
  Json more = roster;
  more["members"]["bob"]["devs"].push_back(device_entry(b2));
  more["members"]["bob"]["devs"].push_back(device_entry(b3));
  // This commit moves the group from epoch 1 to 2. The existing members b and c must receive it,
  // while b2 and b3 enter through its Welcome, or the removal that follows would not reach them.
  GroupCommit devs = a.commit({b2.key_package(), b3.key_package()}, {}, more);
  ASSERT_TRUE(is_ok(b.receive(devs.commit)));
  ASSERT_TRUE(is_ok(c.receive(devs.commit)));
  b2.join(devs);
  b3.join(devs);
  Json without = more;
  without["members"].erase("bob");
  // Removal goes by member id, and an id that matches no member, such as "nobody", does not make
  // the commit fail.
  GroupCommit removal = a.commit({}, {"bob", "nobody"}, without);
  EXPECT_FALSE(removal.welcome);
  for (GroupDevice* d : {&b, &b2, &b3}) {
    auto got = d->receive(removal.commit);
    ASSERT_TRUE(is_ok(got));
    EXPECT_EQ(got->kind, MlsIncoming::Kind::kCommit);
    EXPECT_TRUE(got->removed);
    // A received commit reports the epoch after it: the removal was made in epoch 2 and yields 3.
    EXPECT_EQ(got->epoch, 3u);
    EXPECT_TRUE(group_mls_has_state(d->ctx, kGid));  // kept until the group is forgotten
  }
  auto seen = c.receive(removal.commit);
  ASSERT_TRUE(is_ok(seen));
  EXPECT_FALSE(seen->removed);
  EXPECT_EQ(seen->sender, a.identity());
  // Five devices less Bob's three leaves a and c.
  EXPECT_EQ(group_mls_load(c.ctx, kGid)->members().size(), 2u);
}

TEST(GroupMlsTest, EachFailureGivesItsStageAndLeavesTheGroupAsItWas) {
  GroupDevice a("ann", "A", 1), b("bob", "B", 2);
  ASSERT_TRUE(is_ok(group_mls_create(a.ctx, kGid, roster_of({{&a, "Аня"}, {&b, "Боб"}}))));
  Bytes kb = b.key_package();
  GroupCommit add = a.commit({kb}, {}, std::nullopt);
  b.join(add);
  const Bytes junk = {0xff, 0x00, 0x13};
  const Bytes other_gid(16, 0x77);

  GroupDevice old("bob", "B", 9);
  // With the clock 400 days back, a key package with a one-year lifetime ended about 35 days ago.
  old.clock->set_wall(std::chrono::system_clock::now() - std::chrono::hours(24 * 400));
  Bytes expired = old.key_package();
  // A Welcome for a key package this device no longer holds.
  GroupDevice stranger("sam", "S", 3);
  Json with_sam = roster_of({{&a, "Аня"}, {&b, "Боб"}, {&stranger, "Сэм"}});
  auto for_sam = group_mls_commit(a.ctx, kGid, {stranger.key_package()}, {}, {}, with_sam);
  ASSERT_TRUE(is_ok(for_sam));
  // Passing false discards the pending commit, so a stays in its epoch while the Welcome bytes
  // remain for the row that needs them.
  ASSERT_TRUE(is_ok(group_mls_finish_commit(a.ctx, kGid, false)));
  stranger.ctx.store->delete_group(kGid);
  for (auto& [k, v] : stranger.ctx.store->with_prefix("k/")) stranger.ctx.store->remove(k);

  const Bytes broken_gid(16, 0x66);
  // Puts undecodable bytes where a group state belongs; loading reports it just like an absent
  // group.
  a.ctx.store->put("g/" + hex_encode(broken_gid), junk);

  // The lambdas capture by reference and run only in the loop below, against shared devices, so a
  // row that changed state could spoil the rows after it.
  struct Row {
    const char* what;
    std::function<Status()> run;
    std::string starts;
  } rows[] = {
      {"key package of junk", [&] { return outcome(group_parse_key_package(junk)); }, "пакет ключей: "},
      {"key package that is a Welcome",
       [&] { return outcome(group_parse_key_package(*add.welcome)); }, "это не пакет ключей"},
      {"welcome of junk", [&] { return outcome(group_join_welcome(b.ctx, junk)); }, "welcome: "},
      {"welcome that is a key package", [&] { return outcome(group_join_welcome(b.ctx, kb)); },
       "вход в группу: "},
      {"welcome without our key package",
       [&] { return outcome(group_join_welcome(stranger.ctx, *for_sam->welcome)); },
       "вход в группу: "},
      {"load of an unknown group", [&] { return outcome(group_mls_load(a.ctx, other_gid)); },
       "этой группы на устройстве нет"},
      {"load of a state that does not decode", [&] { return outcome(group_mls_load(a.ctx, broken_gid)); },
       "этой группы на устройстве нет"},
      {"decrypt for an unknown group", [&] { return outcome(group_mls_decrypt(a.ctx, other_gid, junk)); },
       "этой группы на устройстве нет"},
      {"decrypt of junk", [&] { return outcome(group_mls_decrypt(a.ctx, kGid, junk)); },
       "сообщение группы: "},
      {"encrypt for an unknown group", [&] { return outcome(group_mls_encrypt(a.ctx, other_gid, junk)); },
       "этой группы на устройстве нет"},
      {"commit with a junk key package",
       [&] { return outcome(group_mls_commit(a.ctx, kGid, {junk}, {}, {}, std::nullopt)); },
       "пакет ключей: "},
      {"commit adding a Welcome",
       [&] { return outcome(group_mls_commit(a.ctx, kGid, {*add.welcome}, {}, {}, std::nullopt)); },
       "добавление: "},
      {"commit adding an expired key package",
       [&] { return outcome(group_mls_commit(a.ctx, kGid, {expired}, {}, {}, std::nullopt)); },
       "добавление: "},
      {"commit removing itself",
       [&] { return outcome(group_mls_commit(a.ctx, kGid, {}, {"ann"}, {}, std::nullopt)); },
       "исключение: "},
      {"commit of an unknown group",
       [&] { return outcome(group_mls_commit(a.ctx, other_gid, {}, {}, {}, std::nullopt)); },
       "этой группы на устройстве нет"},
      {"apply without a pending commit", [&] { return group_mls_finish_commit(a.ctx, kGid, true); },
       "применение изменения: "},
  };
  for (const Row& r : rows) {
    // The snapshot is taken before the call and covers a's group states and the whole store of
    // stranger, so a failing Welcome must not leave partial entries there.
    const auto before = std::make_pair(a.ctx.store->with_prefix("g/"), stranger.ctx.store->with_prefix(""));
    Status s = r.run();
    ASSERT_FALSE(s) << r.what;
    // Only the start of the message is compared, because it names the stage and the rest may carry
    // detail.
    EXPECT_TRUE(s.error().message().starts_with(r.starts)) << r.what << ": " << s.error().message();
    EXPECT_EQ(std::make_pair(a.ctx.store->with_prefix("g/"), stranger.ctx.store->with_prefix("")), before) << r.what;
  }
  // A key package whose identity is not JSON reads as null.
  GroupDevice odd("", "", 11);
  odd.ctx.identity = {'x', 'y'};
  auto id = group_parse_key_package(odd.key_package());
  ASSERT_TRUE(is_ok(id));
  EXPECT_TRUE(id->is_null());
  // Discarding succeeds with nothing pending, unlike applying, which fails in the last row of the
  // table.
  EXPECT_TRUE(is_ok(group_mls_finish_commit(a.ctx, kGid, false)));
}

// The pending commit stays through messages, is replaced by a newer commit, survives a
// restart and merges when its own bytes come back.
TEST(GroupMlsTest, PendingCommitSurvivesMessagesAndMergesWhenItComesBack) {
  GroupDevice a("ann", "A", 1), b("bob", "B", 2);
  Json roster = roster_of({{&a, "Аня"}, {&b, "Боб"}});
  ASSERT_TRUE(is_ok(group_mls_create(a.ctx, kGid, roster)));
  b.join(a.commit({b.key_package()}, {}, std::nullopt));

  Json renamed = roster;
  renamed["name"] = "первое";
  auto first = group_mls_commit(a.ctx, kGid, {}, {}, {}, renamed);
  ASSERT_TRUE(is_ok(first));
  EXPECT_EQ(first->epoch, 1u);
  EXPECT_FALSE(first->welcome);
  // Bob has not seen the pending commit, so his message belongs to epoch 1, and a can still read
  // it because its own commit is not merged yet.
  ASSERT_TRUE(is_ok(a.receive(*group_mls_encrypt(b.ctx, kGid, as_bytes("между")))));
  EXPECT_FALSE(group_mls_commit(a.ctx, kGid, {Bytes{1}}, {}, {}, std::nullopt));  // a failed one keeps it

  // The program stops while the commit is on its way: the storage comes back from its
  // persisted form and the commit is still pending.
  a.ctx.store = MlsStore::from_document(MlsStore::to_document(*a.ctx.store->take_dirty()));
  // The returning bytes are a's own commit, so receiving them merges the pending one and takes a
  // from epoch 1 to 2.
  auto back = a.receive(first->commit);
  ASSERT_TRUE(is_ok(back));
  EXPECT_EQ(back->kind, MlsIncoming::Kind::kCommit);
  EXPECT_EQ(back->epoch, 2u);
  EXPECT_EQ(back->sender, a.identity());
  ASSERT_TRUE(is_ok(b.receive(first->commit)));
  EXPECT_EQ(group_mls_roster(b.ctx, kGid)->at("name"), "первое");

  // A newer commit replaces the older; only the newer merges.
  renamed["name"] = "второе";
  // Both commits are built in epoch 2, and the second takes the pending place of the first. Bob is
  // given only the newer one, so both devices reach epoch 3 with the same name.
  auto older = group_mls_commit(a.ctx, kGid, {}, {}, {}, renamed);
  renamed["name"] = "третье";
  auto newer = group_mls_commit(a.ctx, kGid, {}, {}, {}, renamed);
  ASSERT_TRUE(is_ok(older) && is_ok(newer));
  ASSERT_TRUE(is_ok(group_mls_finish_commit(a.ctx, kGid, true)));
  EXPECT_EQ(group_mls_roster(a.ctx, kGid)->at("name"), "третье");
  ASSERT_TRUE(is_ok(b.receive(newer->commit)));
  EXPECT_EQ(a.epoch(), 3u);
  EXPECT_EQ(b.epoch(), 3u);

  // A commit of another member drops ours; applying it then fails.
  ASSERT_TRUE(is_ok(group_mls_commit(a.ctx, kGid, {}, {}, {}, std::nullopt)));
  // Bob's commit is also made in epoch 3, so merging it takes a to 4 and leaves a's own commit
  // tied to a past epoch.
  ASSERT_TRUE(is_ok(a.receive(b.commit({}, {}, std::nullopt).commit)));
  auto late = group_mls_finish_commit(a.ctx, kGid, true);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().starts_with("применение изменения: "));
  EXPECT_EQ(a.epoch(), 4u);
}

TEST(GroupMlsTest, KeyPackagesPastTheirYearGoAndAtMostAHundredStay) {
  GroupDevice d("ann", "A", 1);
  // Later times are offsets from this start, so the ages do not depend on when the test runs.
  const auto start = d.clock->wall_now();
  Bytes oldest = d.key_package();
  d.clock->set_wall(start + std::chrono::hours(24 * 300));
  for (int i = 0; i < 5; ++i) (void)d.key_package();
  EXPECT_EQ(count(d.ctx, "k/"), 6u);
  d.clock->set_wall(start + std::chrono::hours(24 * 366));
  (void)d.key_package();
  // One package from day 0 and five from day 300 make six. Making another on day 366 drops the
  // first and adds one, so the count stays at six, the five being 66 days old.
  EXPECT_EQ(count(d.ctx, "k/"), 6u);  // the first one is past its year
  for (int i = 0; i < 120; ++i) (void)d.key_package();
  // Six and 120 more would be 126, all within their year, so it is the cap and not age that trims
  // them here.
  EXPECT_EQ(count(d.ctx, "k/"), kKeyPackagesKept);
}

}  // namespace
}  // namespace korvel::testing
