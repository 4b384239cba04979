// A member of another implementation (ts-mls) in one of our groups: admitted with its
// {"dev","id"} credential and the roster extension, its removal of its own second
// device accepted, its rename of the group refused by our rules.
#include <gtest/gtest.h>

#include "base/codec.h"
#include "features/groups/group_mls.h"
#include "tests/features/groups/group_device.h"
#include "tests/platform/mls/ts_peer.h"

namespace korvel::testing {
namespace {

using Json = nlohmann::json;
using mls::Bytes;

// Uses EXPECT because ASSERT needs a void function. After a failed call the caller gets an empty
// object, so a lookup such as ["key_package"] yields null and unhex throws on it.
Json ask(mls::testing::TsPeer& peer, const Json& command) {
  auto r = peer.call(command);
  EXPECT_TRUE(is_ok(r)) << command.dump().substr(0, 200);
  return r ? *r : Json::object();
}
// Bad hex becomes empty Bytes, so the failure surfaces at the step that consumes them.
Bytes unhex(const Json& v) { return hex_decode(v.get<std::string>()).value_or(Bytes{}); }

TEST(GroupForeignTest, TsMlsMemberIsAdmittedRemovesItsOwnDeviceAndCannotRename) {
  auto started = mls::testing::TsPeer::start();
  ASSERT_TRUE(is_ok(started));
  mls::testing::TsPeer& ts = *started;
  GroupDevice a("ann", "A", 1), t2("tom", "T2", 2);
  const Json tom = {{"dev", "T1"}, {"id", "tom"}};
  // Both of tom's devices are listed before either has joined, so the commit that adds them needs
  // no new roster. With "mods" empty, tom is a plain member, which the refusal at the end relies
  // on.
  Json roster = Json::parse(R"({"name":"Г","admin":"ann","mods":[],"invites":[],"banned":[],
    "home":{"id":"A","ticket":"t-A"},"members":{"ann":{"nick":"a","devs":[{"id":"A"}]},
    "tom":{"nick":"t","devs":[{"id":"T1"},{"id":"T2"}]}}})");
  ASSERT_TRUE(is_ok(group_mls_create(a.ctx, kGid, roster)));

  Bytes kp = unhex(ask(ts, {{"op", "key_package"}, {"identity", tom.dump()}})["key_package"]);
  EXPECT_EQ(*group_parse_key_package(kp), tom);
  // One commit adds both devices and its single Welcome serves both joins. It is merged at once,
  // so a moves from epoch 0 to 1 along with them.
  GroupCommit add = a.commit({kp, t2.key_package()}, {}, std::nullopt);
  Json joined = ask(ts, {{"op", "join"}, {"welcome", hex_encode(*add.welcome)}});
  EXPECT_EQ(joined["epoch"], 1);
  t2.join(add);

  auto said = a.receive(unhex(ask(ts, {{"op", "send"}, {"text", "привет"}})["message"]));
  ASSERT_TRUE(is_ok(said));
  EXPECT_EQ(as_text(said->payload), "привет");
  EXPECT_EQ(said->sender, tom);
  EXPECT_EQ(ask(ts, {{"op", "process"}, {"message", hex_encode(*group_mls_encrypt(a.ctx, kGid, as_bytes("ответ")))}})["text"],
            "ответ");

  // Its own second device it may remove.
  const uint32_t leaf = ask(ts, {{"op", "leaf_of"}, {"identity", t2.identity().dump()}})["leaf"].get<uint32_t>();
  // The same bytes go to a, which moves from epoch 1 to 2, and to t2, which learns from them that
  // it is out.
  Bytes removal = unhex(ask(ts, {{"op", "commit"}, {"removes", {leaf}}})["commit"]);
  auto accepted = a.receive(removal);
  ASSERT_TRUE(is_ok(accepted));
  EXPECT_EQ(accepted->sender, tom);
  EXPECT_EQ(a.epoch(), 2u);
  auto gone = t2.receive(removal);
  ASSERT_TRUE(is_ok(gone));
  EXPECT_TRUE(gone->removed);

  // A rename is the administrator's.
  Json renamed = roster;
  // The removal sent no extensions, so the roster still lists T2 and the name is the only
  // difference here.
  renamed["name"] = "чужое";
  auto ext = *roster_ext_make(renamed);
  Json list = Json::array({{{"type", ext[0].type}, {"data", hex_encode(ext[0].data)}}});
  Bytes rename = unhex(ask(ts, {{"op", "commit"}, {"extensions", list}})["commit"]);
  auto refused = a.receive(rename);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "сообщение группы: менять группу могут администратор и модераторы");
  // A commit merged before the rule check would show here as epoch 3.
  EXPECT_EQ(a.epoch(), 2u);
  EXPECT_EQ(group_mls_roster(a.ctx, kGid)->at("name"), "Г");
}

}  // namespace
}  // namespace korvel::testing
