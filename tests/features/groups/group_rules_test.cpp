// The change rules of a group, each case once as a commit this device builds and once
// as a commit it receives from a member whose own rules were switched off.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "base/codec.h"
#include "features/groups/group_mls.h"
#include "tests/features/groups/group_device.h"

namespace korvel::testing {
namespace {

using Json = nlohmann::json;
using mls::Bytes;

// The roster that each row of kCases edits. It already lists the devices of all five leaves, with
// "mem" owning two, so that removing one device and removing a whole member are different cases.
// The single invitation and the empty ban list give rows something to drop or fill.
Json base_roster() {
  return Json::parse(R"({
    "name": "Группа", "admin": "adm", "mods": ["mod"], "home": {"id": "A", "ticket": "t-A"},
    "members": {
      "adm": {"nick": "a", "devs": [{"id": "A"}]}, "mod": {"nick": "m", "devs": [{"id": "M"}]},
      "mem": {"nick": "o", "devs": [{"id": "O"}, {"id": "O2"}]}, "oth": {"nick": "x", "devs": [{"id": "X"}]}},
    "invites": [{"h": "h1", "to": "q", "ts": 1}], "banned": []})");
}

// Admin A (the home), moderator M, member "mem" on O and O2, member "oth" on X.
struct Group5 {
  Group5() {
    // devices.size() is read before the insertion, so the third argument runs from 100 to 104, and
    // the joiners made later start at 900.
    for (auto [id, dev] : std::initializer_list<std::pair<const char*, const char*>>{
             {"adm", "A"}, {"mod", "M"}, {"mem", "O"}, {"mem", "O2"}, {"oth", "X"}})
      devices.emplace(dev, std::make_unique<GroupDevice>(id, dev, devices.size() + 100));
    EXPECT_TRUE(is_ok(group_mls_create(at("A").ctx, kGid, base_roster())));
    std::vector<Bytes> kps;
    for (const char* d : {"M", "O", "O2", "X"}) kps.push_back(at(d).key_package());
    // One commit adds the four other devices and brings the group from epoch 0 to epoch 1. It
    // carries no roster, because the one given at creation already names these devices.
    GroupCommit c = at("A").commit(kps, {}, std::nullopt);
    for (const char* d : {"M", "O", "O2", "X"}) at(d).join(c);
  }
  GroupDevice& at(const std::string& dev) { return *devices.at(dev); }
  std::map<std::string, std::unique_ptr<GroupDevice>> devices;
};

// A commit made with the engine alone, as a member without our rules would make it.
Result<Bytes> unchecked_commit(GroupDevice& d, const std::vector<Bytes>& adds, const std::vector<std::string>& ids,
                               const std::vector<std::string>& devs, const std::optional<Json>& roster) {
  MlsClient client = TRY(mls_signer_load(d.ctx));
  // Without the filter the engine commits changes that the rules would refuse, which lets the
  // receiving side be tested on its own.
  client.client.filter = nullptr;
  mls::Group g = TRY(group_mls_load(d.ctx, kGid, client));
  std::vector<mls::KeyPackage> kps;
  for (const auto& b : adds) kps.push_back(std::get<mls::KeyPackage>(mls::decode_exact<mls::MlsMessage>(b, "kp")->body));
  // A set, because an id and a device may select the same leaf, which must be removed once. The id
  // "mem" selects the leaves of both O and O2, while the device "O2" selects just one.
  std::set<uint32_t> leaves;
  for (uint32_t l : mls_leaves_matching(g.members(), ids)) leaves.insert(l);
  for (const auto& m : g.members()) {
    Json id = mls_credential_identity(m.leaf_node->credential);
    if (id.is_object() && std::find(devs.begin(), devs.end(), id.value("dev", "")) != devs.end()) leaves.insert(m.leaf);
  }
  std::optional<mls::Extensions> ext;
  // With no roster ext stays empty, and the commit proposes no change of the group's extensions.
  if (roster) ext = TRY(roster_ext_make(*roster));
  auto c = TRY(g.commit(client.client, kps, std::vector<uint32_t>(leaves.begin(), leaves.end()), ext));
  return mls::encode(c.commit);
}

struct RuleCase {
  const char* what;
  const char* actor;                  // the committing device
  std::vector<const char*> adds;      // identity texts of added devices
  std::vector<std::string> remove_ids, remove_devs;
  std::function<void(Json&)> edit;    // the roster change, if any
  // Holds the reason without the prefix that the building or receiving side puts before it. It is
  // dereferenced to tell the outcomes apart, so it must not be null.
  const char* refusal;                // empty: accepted
  const char* actor_identity = nullptr;  // the identity the actor's new leaf claims
};

void add_dev(Json& r, const char* member, const char* dev) { r["members"][member]["devs"].push_back({{"id", dev}}); }
void add_member(Json& r, const char* member, const char* dev) {
  // The brace depth matters: {{"id", dev}} alone would become an object, and one more pair makes
  // it the array [{"id":"Z"}] that "devs" holds elsewhere in the roster.
  r["members"][member] = {{"nick", member}, {"devs", {{{"id", dev}}}}};
}

const char* kAdds = "добавлять участников могут администратор и модераторы";
const char* kRemoves = "исключать участников могут администратор и модераторы";
const char* kNoIdentity = "устройство без удостоверения";
const char* kModerators = "администратора и модераторов модератор не исключает";
const char* kFixed = "администратор и «дом» группы не меняются";
const char* kAdminOnly = "роли, название и фото меняет только администратор";
const char* kMembers = "менять группу могут администратор и модераторы";
const char* kSameLeaf = "участник не меняет своё удостоверение";

// Most refused additions also bring a fitting roster edit, so that the missing right or identity
// is the reason for the refusal and not a roster that disagrees. A row that breaks two rules fixes
// their order: "additions decide before removals" expects kAdds although the removal is forbidden
// too.
const RuleCase kCases[] = {
    {"member adds its own device", "O", {R"({"dev":"O3","id":"mem"})"}, {}, {},
     [](Json& r) { add_dev(r, "mem", "O3"); }, ""},
    {"member adds another person", "O", {R"({"dev":"Z","id":"zed"})"}, {}, {},
     [](Json& r) { add_member(r, "zed", "Z"); }, kAdds},
    {"identity without dev", "A", {R"({"id":"zed"})"}, {}, {}, [](Json& r) { add_member(r, "zed", "Z"); }, kNoIdentity},
    {"identity with an empty id", "A", {R"({"dev":"Z","id":""})"}, {}, {}, [](Json& r) { add_member(r, "zed", "Z"); },
     kNoIdentity},
    {"identity not JSON", "A", {"zed@Z"}, {}, {}, [](Json& r) { add_member(r, "zed", "Z"); }, kNoIdentity},
    {"moderator adds a device of the administrator", "M", {R"({"dev":"A2","id":"adm"})"}, {}, {},
     [](Json& r) { add_dev(r, "adm", "A2"); }, "устройства администратора добавляет только администратор"},
    {"administrator adds its own device", "A", {R"({"dev":"A2","id":"adm"})"}, {}, {},
     [](Json& r) { add_dev(r, "adm", "A2"); }, ""},
    {"added device missing from the roster", "A", {R"({"dev":"Z","id":"zed"})"}, {}, {}, nullptr,
     "добавленного устройства нет в составе группы"},
    {"moderator excludes a member", "M", {}, {"mem"}, {},
     [](Json& r) {
       r["members"].erase("mem");
       r["banned"] = {"mem"};
     },
     ""},
    {"moderator removes the administrator", "M", {}, {"adm"}, {}, nullptr, kModerators},
    {"administrator removes the moderator", "A", {}, {"mod"}, {},
     [](Json& r) {
       // Json::array() keeps "mods" an empty array; assigning {} would make it null.
       r["mods"] = Json::array();
       r["members"].erase("mod");
     },
     ""},
    {"member removes its own other device", "O", {}, {}, {"O2"},
     [](Json& r) { r["members"]["mem"]["devs"] = {{{"id", "O"}}}; }, ""},
    {"member removes another member's device", "O", {}, {}, {"X"}, nullptr, kRemoves},
    {"member edits its own entry", "O", {}, {}, {}, [](Json& r) { r["members"]["mem"]["nick"] = "новый"; }, ""},
    {"member edits its entry and drops an invitation", "O", {}, {}, {},
     [](Json& r) {
       // This edit alone is accepted in the row above. Together with the dropped invitation the
       // whole commit is refused, so a permitted part does not carry a forbidden one.
       r["members"]["mem"]["nick"] = "новый";
       r["invites"] = Json::array();
     },
     kMembers},
    {"member drops its own entry", "O", {}, {}, {}, [](Json& r) { r["members"].erase("mem"); }, kMembers},
    {"member renames", "O", {}, {}, {}, [](Json& r) { r["name"] = "другое"; }, kMembers},
    {"moderator renames", "M", {}, {}, {}, [](Json& r) { r["name"] = "другое"; }, kAdminOnly},
    {"moderator changes invitations and bans", "M", {}, {}, {},
     [](Json& r) {
       r["invites"] = Json::array();
       r["banned"] = {"q"};
     },
     ""},
    {"administrator moves the home", "A", {}, {}, {}, [](Json& r) { r["home"]["id"] = "M"; }, kFixed},
    {"administrator names another administrator", "A", {}, {}, {}, [](Json& r) { r["admin"] = "mod"; }, kFixed},
    {"roster that is no object", "A", {}, {}, {}, [](Json& r) { r = Json::array({1}); }, kFixed},
    {"administrator renames and appoints", "A", {}, {}, {},
     [](Json& r) {
       r["name"] = "другое";
       // Two plain strings become a JSON array; the library builds an object only from a list of
       // key and value pairs.
       r["mods"] = {"mod", "oth"};
     },
     ""},
    {"additions decide before removals", "O", {R"({"dev":"Z","id":"zed"})"}, {"oth"}, {},
     [](Json& r) { add_member(r, "zed", "Z"); }, kAdds},
    {"member's path takes the administrator's id", "O", {}, {}, {}, nullptr, kSameLeaf, R"({"dev":"O","id":"adm"})"},
    {"member's path takes another device", "O", {}, {}, {}, nullptr, kSameLeaf, R"({"dev":"X","id":"mem"})"},
};

TEST(GroupRulesTest, EveryCaseHoldsWhenBuiltAndWhenReceived) {
  for (const RuleCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each row gets a new group, since an accepted commit moves the receiver to the next epoch and
    // some rows change the actor's identity.
    Group5 g;
    GroupDevice& actor = g.at(c.actor);
    // The receiver must differ from the committer and remain a member in accepted rows. A removes
    // nobody but "mod", so X can receive its commits; A receives the others, and the row removing
    // "adm" is a refused one.
    GroupDevice& receiver = g.at(std::string(c.actor) == "A" ? "X" : "A");
    // Set after the group was formed: the actor's leaf in the tree keeps the old identity, and
    // only the new leaf in the commit claims this one.
    if (c.actor_identity) actor.ctx.identity = Bytes(c.actor_identity, c.actor_identity + strlen(c.actor_identity));
    std::vector<Bytes> adds;
    for (size_t i = 0; i < c.adds.size(); ++i) {
      GroupDevice joiner("", "", 900 + i);
      // The identity is replaced as raw text before the key package is made, because some rows
      // need one that is not JSON or lacks a field.
      joiner.ctx.identity = Bytes(c.adds[i], c.adds[i] + strlen(c.adds[i]));
      adds.push_back(joiner.key_package());
    }
    std::optional<Json> roster;
    if (c.edit) {
      // The edit works on a full copy, as a commit carries the entire roster and not a difference.
      roster = base_roster();
      c.edit(*roster);
    }
    const auto stored = actor.ctx.store->with_prefix("g/");
    auto built = group_mls_commit(actor.ctx, kGid, adds, c.remove_ids, c.remove_devs, roster);
    auto sent = unchecked_commit(actor, adds, c.remove_ids, c.remove_devs, roster);
    // This must succeed in refused rows too: it shows that the engine permits the change, so the
    // receiver's refusal comes from the group rules.
    ASSERT_TRUE(is_ok(sent));
    auto received = receiver.receive(*sent);
    if (*c.refusal == 0) {
      EXPECT_TRUE(is_ok(built));
      ASSERT_TRUE(is_ok(received));
      EXPECT_EQ(received->kind, MlsIncoming::Kind::kCommit);
      // Creation is epoch 0, the joining commit made it 1, and this commit makes it 2.
      EXPECT_EQ(receiver.epoch(), 2u);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), std::string("изменение группы: ") + c.refusal);
      // A refused build must leave the stored group records exactly as they were.
      EXPECT_EQ(actor.ctx.store->with_prefix("g/"), stored);
      ASSERT_FALSE(received);
      EXPECT_EQ(received.error().message(), std::string("сообщение группы: ") + c.refusal);
      EXPECT_EQ(receiver.epoch(), 1u);
    }
  }
}

// Kinds the engine itself never lets through still meet the rule, and so does a commit
// from outside the group.
TEST(GroupRulesTest, ForeignCommitsAndUnsupportedKindsAreRefused) {
  Group5 g;
  MlsClient client = *mls_signer_load(g.at("A").ctx);
  mls::Group group = *group_mls_load(g.at("A").ctx, kGid, client);
  mls::Proposal psk;
  psk.type = mls::ProposalType::kPsk;
  mls::CommitView v;
  // The committer is the administrator, so the first refusal below is due to the kind of proposal
  // and not to a missing right.
  v.committer = group.own_leaf();
  v.tree = &group.tree();
  v.context = &group.context();
  v.committer_old_leaf = group.tree().leaf(group.own_leaf());
  v.proposals.push_back({&psk, group.own_leaf(), nullptr});
  auto r = group_check_proposals(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "такое изменение группы не поддерживается");
  // The unsupported proposal is still in the view, yet the reason changes: membership is checked
  // before the kinds of proposals.
  v.committer_is_member = false;
  r = group_check_proposals(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "изменение группы не от участника");
}

TEST(GroupRulesTest, RosterExtensionIsCanonicalAndReadStrictly) {
  auto ext = roster_ext_make(Json::parse(R"({"name":"Г","admin":"a","mods":[]})"));
  ASSERT_TRUE(is_ok(ext));
  ASSERT_EQ(ext->size(), 1u);
  EXPECT_EQ((*ext)[0].type, 0xF0A1);
  // The keys went in as name, admin, mods and come out sorted, with the Cyrillic letter as plain
  // UTF-8 and no spaces, so equal rosters give equal bytes.
  EXPECT_EQ(as_text((*ext)[0].data), R"({"admin":"a","mods":[],"name":"Г"})");
  EXPECT_EQ(roster_ext_read(*ext)["admin"], "a");
  auto with = [](std::string_view text) {
    // An unrelated extension stands before the roster and a second roster after it. Getting
    // {"a":1} back shows that the type selects the entry and that the first match wins.
    return mls::Extensions{{7, {}}, {kRosterExtension, Bytes(text.begin(), text.end())}, {kRosterExtension, {'1'}}};
  };
  EXPECT_EQ(roster_ext_read(with(" {\"a\":1} \n")), Json::parse(R"({"a":1})"));
  // Trailing text, a repeated key, a cut-off object and empty data all read as null. The repeated
  // key needs a check of its own, since the JSON library by default keeps the last value without
  // an error.
  for (const char* bad : {R"({"a":1} x)", R"({"a":1,"a":2})", "{", ""})
    EXPECT_TRUE(roster_ext_read(with(bad)).is_null()) << bad;
  EXPECT_TRUE(roster_ext_read({}).is_null());
}

}  // namespace
}  // namespace korvel::testing
