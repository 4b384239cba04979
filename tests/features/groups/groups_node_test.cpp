// The group section on real link nodes with real local Clouds: the MLS client bound to
// the profile, the storage persisted as `comm_group_mls` and brought back on a rebuilt
// node, and the jobs that finish a change, with the group records' services recorded.
#include <gtest/gtest.h>

#include <mutex>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/fs.h"
#include "core/link/device_names.h"
#include "features/cloud/cloud.h"
#include "features/groups/groups.h"
#include "tests/features/groups/group_device.h"
#include "tests/support/link_harness.h"

namespace korvel::testing {
namespace {

using Json = nlohmann::json;
using mls::Bytes;

// Jobs, service calls and the log take the group id as this hex text, while the MLS functions take
// the raw bytes of kGid. The stored group state sits under "g/" plus the same text.
const std::string kGidText = hex_encode(kGid);

class GroupsNodeTest : public LinkHarness {
 protected:
  // Writes the profile document that group_mls_client asks for; on a node without it, the client
  // call is refused. The profile id becomes the member id inside the MLS identity.
  TestDevice& member(const std::string& name, const std::string& profile_id) {
    TestDevice& d = device(name);
    EXPECT_OK(kv_put(*d.node, "communicator", Json{{"id", profile_id}, {"nick", name}}));
    return d;
  }
  // The returned context points at the node's own store, so a change made through it is what
  // group_mls_persist and the jobs later write.
  static MlsContext client(TestDevice& d) {
    auto c = group_mls_client(*d.node);
    EXPECT_TRUE(is_ok(c));
    return *c;
  }
  // The "id" is what the recorded outbox calls are compared by; the ticket is only filler.
  static Json entry(TestDevice& d) { return Json{{"app", "veko"}, {"id", own_id(*d.node)}, {"ticket", "t"}}; }
  // Builds a roster with "ann" as admin. Naming the same member id twice would append a second
  // device to that member's "devs", since push_back turns the missing array into a new one and
  // then extends it.
  static Json roster(std::initializer_list<std::pair<const char*, TestDevice*>> members, TestDevice& home) {
    Json r = Json::parse(R"({"name":"Г","admin":"ann","mods":[],"invites":[],"banned":[]})");
    r["home"] = {{"id", own_id(*home.node)}, {"ticket", "t"}};
    r["members"] = Json::object();
    for (auto [id, d] : members) {
      r["members"][id]["nick"] = id;
      r["members"][id]["devs"].push_back(entry(*d));
    }
    return r;
  }
  // A log that cannot be read counts as empty text, so a search in it simply finds nothing.
  static std::string comm_log_text(TestDevice& d) { return korvel::read_file(d.data() / "comm.log").value_or(""); }
  // The inner scope releases sec_mu before close() runs, so the mutex covers only the flag.
  // Passing false just clears the flag and opens nothing; the tests rely on the next access
  // opening the Cloud again.
  static void close_cloud(TestDevice& d, bool locked) {
    {
      std::lock_guard lock(d.node->sec_mu);
      d.node->sec.locked = locked;
    }
    if (locked) cloud_api(*d.node).close(*d.node);
  }

  // What the group records' services were asked, in order.
  struct Calls {
    // Guards list and record, which the services touch from inside a job. The tests set fail_log
    // only while no job is running.
    std::mutex mu;
    std::vector<Json> list;
    std::optional<Json> record;
    bool fail_log = false;
    void add(Json j) {
      std::lock_guard lock(mu);
      list.push_back(std::move(j));
    }
  };
  // Replaces the services of the node's group state, so it has to run before the job under test.
  // The lambdas share ownership of the returned object, which stays valid for as long as the node
  // can still call them.
  static std::shared_ptr<Calls> record_services(TestDevice& d) {
    auto calls = std::make_shared<Calls>();
    GroupServices& s = groups_state(*d.node).services;
    s.get = [calls](LinkNode&, const std::string& gid) {
      calls->add({{"get", gid}});
      // add() has already released mu here. Calling it with this lock held would deadlock, because
      // std::mutex is not recursive.
      std::lock_guard lock(calls->mu);
      return calls->record;
    };
    s.log_commit = [calls](LinkNode&, const std::string& gid, const Bytes& commit, uint64_t epoch,
                           const std::string& id) -> Status {
      calls->add({{"log", gid}, {"size", commit.size()}, {"epoch", epoch}, {"id", id}});
      // The call is recorded before it fails, so a refused log still counts as one entry in the
      // list.
      if (calls->fail_log) return fail(Error(ErrorKind::kIo, "запись не удалась"));
      return {};
    };
    s.update_epoch = [calls](LinkNode&, const std::string& gid) { calls->add({{"update", gid}}); };
    s.outbox_add = [calls](LinkNode&, const std::string& gid, const std::string& kind, const Bytes& payload,
                           const std::vector<Json>& devices) {
      Json ids = Json::array();
      // Only the ids are kept, so the expected lists need not repeat the tickets.
      for (const auto& d : devices) ids.push_back(d["id"]);
      calls->add({{"out", kind}, {"gid", gid}, {"size", payload.size()}, {"to", ids}});
    };
    return calls;
  }
};

TEST_F(GroupsNodeTest, ClientNeedsAProfileAndAReadableCloud) {
  TestDevice& a = device("A");
  auto none = group_mls_client(*a.node);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "сначала заполните профиль: ник, пол и возраст");
  ASSERT_OK(kv_put(*a.node, "communicator", Json{{"id", "ann"}}));
  close_cloud(a, true);
  auto closed = group_mls_client(*a.node);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), kClosedLockedText);
  // A refused call must leave no store behind; otherwise the next call could work on an empty one
  // instead of loading what is persisted.
  EXPECT_FALSE(groups_state(*a.node).store);
  close_cloud(a, false);
  MlsContext ctx = client(a);
  // The keys come out in sorted order, "dev" before "id", so the identity text is the same for the
  // same device and profile.
  EXPECT_EQ(as_text(ctx.identity), fmt::format(R"({{"dev":"{}","id":"ann"}})", own_id(*a.node)));
  // A persist before any change writes nothing.
  group_mls_persist(*a.node);
  EXPECT_TRUE(kv_get(*a.node, kMlsDoc)->is_null());
}

// A rebuilt node keeps its key and every group at its epoch, and opens the next message;
// a persist that failed while the Cloud was closed is made good by the next one.
TEST_F(GroupsNodeTest, RebuiltNodeKeepsItsKeyAndGroupsAndAFailedPersistIsRedone) {
  TestDevice& a = member("A", "ann");
  TestDevice& b = member("B", "bob");
  MlsContext ca = client(a), cb = client(b);
  // The roster already names Bob, but his device joins the MLS group only through the commit and
  // the Welcome below.
  ASSERT_OK(group_mls_create(ca, kGid, roster({{"ann", &a}, {"bob", &b}}, a)));
  auto kp = group_make_key_package(cb);
  ASSERT_OK(kp);
  // The commit is only pending after this call; group_mls_finish_commit applies it and takes the
  // group from epoch 0 to 1.
  auto add = group_mls_commit(ca, kGid, {*kp}, {}, {}, std::nullopt);
  ASSERT_OK(add);
  ASSERT_OK(group_mls_finish_commit(ca, kGid, true));
  ASSERT_OK(group_join_welcome(cb, *add->welcome));
  group_mls_persist(*b.node);

  // The Cloud is closed when A persists: the write fails, is logged, and the next
  // persist (with no further change) writes it.
  close_cloud(a, true);
  group_mls_persist(*a.node);
  EXPECT_NE(comm_log_text(a).find("группы: слой MLS не записан в Облако: "), std::string::npos);
  close_cloud(a, false);
  group_mls_persist(*a.node);
  Json doc = *kv_get(*a.node, kMlsDoc);
  EXPECT_EQ(doc["kv"]["g/" + kGidText], hex_encode(*ca.store->get("g/" + kGidText)));
  // Taken as a copy before the restart, to compare with the key that the rebuilt node reads back.
  const Bytes sig = *ca.store->get("sig/public");

  stop(a);
  start(a);
  // The rebuilt node has no store in memory yet, so everything checked from here on comes from the
  // persisted document.
  EXPECT_FALSE(groups_state(*a.node).store);
  MlsContext again = client(a);
  EXPECT_EQ(again.store->get("sig/public"), sig);
  EXPECT_EQ(group_mls_epoch(again, kGid).value_or(0), 1u);
  // Bob sends at epoch 1, so the rebuilt node can open this only if its group state for that epoch
  // came back whole.
  auto m = group_mls_encrypt(cb, kGid, as_bytes("после перезапуска"));
  ASSERT_OK(m);
  auto got = group_mls_decrypt(again, kGid, *m);
  ASSERT_OK(got);
  EXPECT_EQ(as_text(got->payload), "после перезапуска");
  EXPECT_EQ(got->sender["id"], "bob");
  EXPECT_EQ(got->sender["dev"], own_id(*b.node));
}

TEST_F(GroupsNodeTest, ApplyJobMergesLogsAndQueuesForBothRosters) {
  TestDevice& a = member("A", "ann");
  TestDevice& b = member("B", "bob");
  TestDevice& c = member("C", "cat");
  auto calls = record_services(a);
  MlsContext ca = client(a), cb = client(b), cc = client(c);
  const Json before = roster({{"ann", &a}, {"bob", &b}}, a);
  ASSERT_OK(group_mls_create(ca, kGid, before));
  auto first = group_mls_commit(ca, kGid, {*group_make_key_package(cb)}, {}, {}, std::nullopt);
  ASSERT_OK(first);
  ASSERT_OK(group_mls_finish_commit(ca, kGid, true));
  ASSERT_OK(group_join_welcome(cb, *first->welcome));

  // One change removes Bob and adds Cat.
  const Json after = roster({{"ann", &a}, {"cat", &c}}, a);
  auto change = group_mls_commit(ca, kGid, {*group_make_key_package(cc)}, {"bob"}, {}, after);
  ASSERT_OK(change);
  // Persists the state with the commit still pending, as it stands when the job starts.
  group_mls_persist(*a.node);
  {
    std::lock_guard lock(calls->mu);
    // This is what the job's "get" receives: the roster after the change, next to the earlier one
    // passed in the job as before.
    calls->record = Json{{"state", after}, {"epoch", 1}};
  }
  // change->epoch is the epoch the commit was made in, not the one it leads to: the log shows 1,
  // while the group stands at 2 after the job.
  ApplyCommit job{kGidText, change->commit, {entry(c)}, change->welcome, before, change->epoch, true};
  ASSERT_OK(drive(group_apply_commit_job(a.node, job)));
  EXPECT_EQ(group_mls_epoch(ca, kGid).value_or(0), 2u);
  EXPECT_EQ(Json::parse(kv_get(*a.node, kMlsDoc)->dump())["kv"]["g/" + kGidText],
            hex_encode(*ca.store->get("g/" + kGidText)));
  // The commit id is the first 20 hex digits of the BLAKE3 hash of the commit bytes, so it can be
  // recomputed from the commit alone.
  const std::string id = blake3_hex(as_text(change->commit)).substr(0, 20);
  EXPECT_EQ(group_commit_id(change->commit), id);
  const Json ann = own_id(*a.node), bob = own_id(*b.node), cat = own_id(*c.node);
  // The order matters: log, then record update, then queueing. The rosters together hold Ann, Bob
  // and Cat. The commit goes to Ann and Bob, since Bob must still learn that he was removed; Cat,
  // newly added, gets only the Welcome.
  EXPECT_EQ(calls->list, (std::vector<Json>{
                             {{"log", kGidText}, {"size", change->commit.size()}, {"epoch", 1}, {"id", id}},
                             {{"update", kGidText}},
                             {{"get", kGidText}},
                             {{"out", "mls"}, {"gid", kGidText}, {"size", change->commit.size()}, {"to", Json::array({ann, bob})}},
                             {{"out", "welcome"}, {"gid", kGidText}, {"size", change->welcome->size()}, {"to", Json::array({cat})}},
                         }));
  auto removed = group_mls_decrypt(cb, kGid, change->commit);
  ASSERT_OK(removed);
  EXPECT_TRUE(removed->removed);
  ASSERT_OK(group_join_welcome(cc, *change->welcome));

  // Not distributing (the home took it): only the Welcome is queued here.
  calls->list.clear();
  GroupDevice phone("cat", "C2", 7);
  // MLS key packages carry a validity period, so the phone has to share the harness's time before
  // it makes one.
  phone.clock->set_wall(clock_->wall_now());
  Json renamed = after;
  renamed["name"] = "новое";
  renamed["members"]["cat"]["devs"].push_back(Json{{"id", "C2"}});
  auto rename = group_mls_commit(ca, kGid, {phone.key_package()}, {}, {}, renamed);
  ASSERT_OK(rename);
  ApplyCommit quiet{kGidText, rename->commit, {Json{{"id", "C2"}}}, rename->welcome, after, rename->epoch, false};
  ASSERT_OK(drive(group_apply_commit_job(a.node, quiet)));
  // Log, update and Welcome make three; the record is not fetched, because no commit has to be
  // addressed.
  ASSERT_EQ(calls->list.size(), 3u);
  EXPECT_EQ(calls->list[0]["log"], kGidText);
  EXPECT_EQ(calls->list[0]["epoch"], 2);
  EXPECT_EQ(calls->list[1], (Json{{"update", kGidText}}));
  EXPECT_EQ(calls->list[2]["out"], "welcome");
  EXPECT_EQ(calls->list[2]["to"], Json::array({"C2"}));
  // The commit is handed to Cat's first device directly, and processing it also replaces the
  // roster that device holds.
  auto seen = group_mls_decrypt(cc, kGid, rename->commit);
  ASSERT_OK(seen);
  EXPECT_EQ(*group_mls_roster(cc, kGid), renamed);
  ASSERT_OK(group_join_welcome(phone.ctx, *rename->welcome));
}

TEST_F(GroupsNodeTest, ApplyFailuresAndTheDiscardAndReadJobs) {
  TestDevice& a = member("A", "ann");
  auto calls = record_services(a);
  MlsContext ca = client(a);
  const Json r = roster({{"ann", &a}}, a);
  ASSERT_OK(group_mls_create(ca, kGid, r));
  Json renamed = r;
  renamed["name"] = "новое";
  // No device is added or removed; the commit carries only the new roster, so there is no Welcome
  // to queue.
  auto change = group_mls_commit(ca, kGid, {}, {}, {}, renamed);
  ASSERT_OK(change);
  group_mls_persist(*a.node);

  // A gid that is no hexadecimal fails before any MLS step; the commit stays pending.
  for (const char* gid : {"0102030", "zz"}) {
    ApplyCommit job{gid, change->commit, {}, std::nullopt, r, change->epoch, true};
    Status s = drive(group_apply_commit_job(a.node, job));
    EXPECT_FALSE(s) << gid;
  }
  EXPECT_TRUE(calls->list.empty());
  EXPECT_TRUE(group_mls_load(ca, kGid)->has_pending_commit());

  // Logging fails: MLS has moved on and is persisted, nothing is refreshed or queued.
  calls->fail_log = true;
  ApplyCommit job{kGidText, change->commit, {}, std::nullopt, r, change->epoch, true};
  Status logged = drive(group_apply_commit_job(a.node, job));
  ASSERT_FALSE(logged);
  EXPECT_EQ(logged.error().message(), "запись не удалась");
  EXPECT_EQ(calls->list.size(), 1u);
  // The stored and in-memory states must match even after the failed log, or a restart would bring
  // back the epoch before the commit.
  EXPECT_EQ(MlsStore::from_document(*kv_get(*a.node, kMlsDoc))->get("g/" + kGidText), ca.store->get("g/" + kGidText));
  EXPECT_EQ(group_mls_epoch(ca, kGid).value_or(0), 1u);

  // Applying again finds nothing pending.
  Status twice = drive(group_apply_commit_job(a.node, job));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().starts_with("применение изменения: "));

  // A discard with a pending commit drops it; one without only persists.
  ASSERT_OK(group_mls_commit(ca, kGid, {}, {}, {}, r));
  ASSERT_OK(drive(group_drop_commit_job(a.node, kGidText)));
  EXPECT_FALSE(group_mls_load(ca, kGid)->has_pending_commit());
  // Nothing is left to write, so the job persisted the store after dropping the commit.
  EXPECT_EQ(ca.store->take_dirty(), std::nullopt);
  // Marks the store as changed without any pending commit; finding "01" in the document then
  // proves that the job persisted anyway.
  ca.store->put("x", Bytes{1});
  ASSERT_OK(drive(group_drop_commit_job(a.node, kGidText)));
  EXPECT_EQ(kv_get(*a.node, kMlsDoc)->at("kv").at("x"), "01");
  EXPECT_EQ(group_mls_epoch(ca, kGid).value_or(0), 1u);

  // The read jobs: no record gives none, null and 0.
  calls->record.reset();
  EXPECT_EQ(drive(group_get_job(a.node, kGidText)), std::nullopt);
  EXPECT_EQ(drive(group_roster_epoch_job(a.node, kGidText)), std::make_pair(Json(), uint64_t{0}));
  // A negative epoch is read as 0 and does not wrap round to a huge unsigned number; the roster is
  // still returned.
  calls->record = Json{{"state", r}, {"epoch", -1}};
  EXPECT_EQ(drive(group_roster_epoch_job(a.node, kGidText)), std::make_pair(r, uint64_t{0}));
  calls->record = Json{{"state", r}, {"epoch", 4}};
  EXPECT_EQ(drive(group_roster_epoch_job(a.node, kGidText)), std::make_pair(r, uint64_t{4}));
}

}  // namespace
}  // namespace korvel::testing
