// Our devices and an independent implementation (ts-mls, in node) in one group:
// Welcome both ways, messages both ways, removals both ways, and the same epoch
// authenticator on every member after each commit.
#include <gtest/gtest.h>

#include "tests/platform/mls/test_device.h"
#include "tests/platform/mls/ts_peer.h"

namespace korvel::mls {
namespace {

using korvel::testing::is_ok;
using testing::Device;
using testing::kGroupId;
using testing::roster;
using testing::TsPeer;

// Reads one field of a peer answer. After a failed command that field is null, and
// get<std::string>() then throws instead of handing on an empty message.
MlsMessage from_hex(const nlohmann::json& v) {
  auto bytes = hex_decode(v.get<std::string>());
  EXPECT_TRUE(bytes);
  auto m = decode_exact<MlsMessage>(*bytes, "сообщение");
  EXPECT_TRUE(is_ok(m));
  return *m;
}

std::string to_hex(const MlsMessage& m) { return hex_encode(encode(m)); }

// Owns the node child process for one test. A start that fails is recorded as a test failure here,
// and later calls report the missing peer instead of reading an empty optional.
struct Peer {
  Peer() {
    auto p = TsPeer::start();
    EXPECT_TRUE(is_ok(p));
    if (p) peer.emplace(std::move(*p));
  }
  nlohmann::json call(nlohmann::json cmd) {
    if (!peer) {
      ADD_FAILURE() << "no ts-mls peer";
      return {};
    }
    // An error answer fails the test and comes back as null JSON, so a field read from it is null
    // too. The command is cut to 200 characters in the report because it may carry a whole Welcome
    // in hex.
    auto r = peer->call(cmd);
    EXPECT_TRUE(is_ok(r)) << cmd.dump().substr(0, 200);
    return r ? *r : nlohmann::json{};
  }
  std::optional<TsPeer> peer;
};

// The peer takes group extensions as JSON, so the type number here must equal kRosterExtension or
// the two sides would compare different extensions. For "{}" the result is an array of one object
// whose data is the hex of bytes 7B 7D.
nlohmann::json roster_json(std::string_view text) {
  return nlohmann::json::array({{{"type", 0xF0A1}, {"data", hex_encode(text)}}});
}

TEST(InteropTest, TsMlsJoinsOurGroupTalksAndRemovesBothWays) {
  Device a("a", 101), b("b", 102);
  Peer t;
  testing::create(a, "{\"name\":\"g\"}");
  // Device::commit has already merged on a's side, so a and b share an epoch as soon as b has
  // joined.
  b.join(*a.commit({b.key_package()}, {}).welcome);

  auto kp = from_hex(t.call({{"op", "key_package"}, {"identity", "t"}})["key_package"]);
  auto add = a.commit({std::get<KeyPackage>(kp.body)}, {});
  // b is already a member and follows the commit; ts-mls is the one being added and gets the
  // Welcome instead.
  ASSERT_TRUE(is_ok(b.receive(add.commit)));
  auto joined = t.call({{"op", "join"}, {"welcome", to_hex(*add.welcome)}});
  // The group starts at epoch 0, the commit adding b makes it 1, and the commit adding ts-mls
  // makes it 2.
  EXPECT_EQ(joined["epoch"], 2);
  EXPECT_EQ(joined["authenticator"], hex_encode(a.authenticator()));
  EXPECT_EQ(a.authenticator(), b.authenticator());

  auto got = t.call({{"op", "process"}, {"message", to_hex(a.send("от нас"))}});
  EXPECT_EQ(got["text"], "от нас");
  auto sent = from_hex(t.call({{"op", "send"}, {"text", "от ts-mls"}})["message"]);
  // The same message goes to both devices, since each has its own copy of the sender's ratchet.
  // The name checked last comes from the credential in the group's tree, not from the text.
  for (Device* d : {&a, &b}) {
    auto r = d->receive(sent);
    ASSERT_TRUE(is_ok(r));
    EXPECT_EQ(as_text(r->application_data), "от ts-mls");
    EXPECT_EQ(as_text(r->sender_credential.identity), "t");
  }

  // ts-mls proposes b's removal in the open and commits it by reference; a follows,
  // b learns it was removed.
  auto proposal = from_hex(t.call({{"op", "propose_remove"}, {"leaf", b.leaf()}, {"public", true}})["message"]);
  EXPECT_EQ(proposal.wire_format, WireFormat::kPublic);
  // Both devices must take the proposal first and keep it: the commit that follows carries a
  // reference to it, which cannot be resolved without it.
  for (Device* d : {&a, &b}) {
    auto r = d->receive(proposal);
    ASSERT_TRUE(is_ok(r));
    EXPECT_EQ(r->kind, Received::Kind::kProposal);
  }
  auto removal = t.call({{"op", "commit"}});
  auto commit = from_hex(removal["commit"]);
  // The content type stands in the clear in a PrivateMessage, so the test can tell a commit from
  // other messages without keys.
  ASSERT_TRUE(std::get<PrivateMessage>(commit.body).content_type == ContentType::kCommit);
  auto ra = a.receive(commit);
  ASSERT_TRUE(is_ok(ra));
  EXPECT_FALSE(ra->removed);
  // For the removed member the commit is still processed without an error; the removal is told by
  // the flag in the result.
  auto rb = b.receive(commit);
  ASSERT_TRUE(is_ok(rb));
  EXPECT_TRUE(rb->removed);
  EXPECT_EQ(removal["authenticator"], hex_encode(a.authenticator()));

  // A context change of ours that ts-mls follows.
  auto change = a.commit({}, {}, roster("{\"name\":\"h\"}"));
  // The new roster is part of the group context, which feeds the key schedule. Equal
  // authenticators therefore show that both sides took the same extension bytes.
  auto followed = t.call({{"op", "process"}, {"message", to_hex(change.commit)}});
  EXPECT_EQ(followed["authenticator"], hex_encode(a.authenticator()));

  // We remove ts-mls; it sees itself removed.
  uint32_t t_leaf = t.call({{"op", "leaf_of"}, {"identity", "t"}})["leaf"].get<uint32_t>();
  auto gone = a.commit({}, {t_leaf});
  auto seen = t.call({{"op", "process"}, {"message", to_hex(gone.commit)}});
  EXPECT_EQ(seen["removed"], true);
  // b left by the proposal of ts-mls and ts-mls by the last commit, so a remains alone.
  EXPECT_EQ(a.load().members().size(), 1u);
}

// The reverse of the test above: ts-mls creates the group and our devices enter through its
// Welcome and then through our own.
TEST(InteropTest, WeJoinTsMlsGroupTalkAndRemoveBothWays) {
  Device a("a", 111), b("b", 112);
  Peer t;
  t.call({{"op", "create"}, {"identity", "t"}, {"group_id", hex_encode(kGroupId)}, {"extensions", roster_json("{}")}});
  // The inner braces of "adds" make a one-element JSON array. The private half of the key package
  // stays with a.client, where the join below needs it.
  auto add = t.call({{"op", "commit"}, {"adds", {to_hex(*make_key_package(a.client))}}});
  a.join(from_hex(add["welcome"]));
  EXPECT_EQ(add["authenticator"], hex_encode(a.authenticator()));
  EXPECT_EQ(a.load().context().extensions, roster("{}"));

  // Our commit adding b, followed by ts-mls.
  auto add_b = a.commit({b.key_package()}, {});
  b.join(*add_b.welcome);
  auto followed = t.call({{"op", "process"}, {"message", to_hex(add_b.commit)}});
  EXPECT_EQ(followed["authenticator"], hex_encode(a.authenticator()));
  EXPECT_EQ(b.authenticator(), a.authenticator());

  auto sent = from_hex(t.call({{"op", "send"}, {"text", "привет от ts-mls"}})["message"]);
  auto r = b.receive(sent);
  ASSERT_TRUE(is_ok(r));
  EXPECT_EQ(as_text(r->application_data), "привет от ts-mls");
  EXPECT_EQ(t.call({{"op", "process"}, {"message", to_hex(b.send("ответ"))}})["text"], "ответ");

  // b proposes an Update of its leaf; ts-mls commits it by reference and everyone,
  // b included, follows.
  Group bg = b.load();
  auto update = bg.test_propose_update(b.client);
  ASSERT_TRUE(is_ok(update));
  // The save must come before the commit is received: receive() loads the group anew, and the
  // private key of the proposed leaf has to be in what it loads.
  bg.save(b.client);
  t.call({{"op", "process"}, {"message", to_hex(*update)}});
  // ts-mls and a both need the proposal, as its commit names it by reference. b made it and has it
  // in its saved state.
  auto kept = a.receive(*update);
  ASSERT_TRUE(is_ok(kept));
  EXPECT_EQ(kept->kind, Received::Kind::kProposal);
  auto by_ref = t.call({{"op", "commit"}});
  auto by_ref_commit = from_hex(by_ref["commit"]);
  ASSERT_TRUE(is_ok(a.receive(by_ref_commit)));
  ASSERT_TRUE(is_ok(b.receive(by_ref_commit)));
  EXPECT_EQ(by_ref["authenticator"], hex_encode(a.authenticator()));
  EXPECT_EQ(b.authenticator(), a.authenticator());
  // One more message from b shows that its renewed leaf still sends under keys that a can derive.
  EXPECT_EQ(as_text(a.receive(b.send("после обновления"))->application_data), "после обновления");

  // ts-mls removes a in an open commit; b follows.
  auto removal = t.call({{"op", "commit"}, {"removes", {a.leaf()}}, {"public", true}});
  auto commit = from_hex(removal["commit"]);
  EXPECT_EQ(commit.wire_format, WireFormat::kPublic);
  auto ra = a.receive(commit);
  ASSERT_TRUE(is_ok(ra));
  EXPECT_TRUE(ra->removed);
  // a is out of the group now, so b is the member to compare with ts-mls.
  ASSERT_TRUE(is_ok(b.receive(commit)));
  EXPECT_EQ(removal["authenticator"], hex_encode(b.authenticator()));

  // b removes ts-mls.
  uint32_t t_leaf = t.call({{"op", "leaf_of"}, {"identity", "t"}})["leaf"].get<uint32_t>();
  auto gone = b.commit({}, {t_leaf});
  EXPECT_EQ(t.call({{"op", "process"}, {"message", to_hex(gone.commit)}})["removed"], true);
}

}  // namespace
}  // namespace korvel::mls
