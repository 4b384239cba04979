// Groups between several devices of ours, each with its own storage, through the
// messages they would send each other.
#include <gtest/gtest.h>

#include "tests/platform/mls/test_device.h"

namespace korvel::mls {
namespace {

using testing::create;
using testing::Device;
using testing::kGroupId;
using testing::roster;
using korvel::testing::is_ok;

TEST(GroupTest, TwoMembersShareAnEpochAndTalkBothWays) {
  Device a("a", 1), b("b", 2);
  create(a);
  // The device's commit also moves a itself forward. The result names the epoch the commit was
  // made in, 0, while both members end up in epoch 1.
  auto c = a.commit({b.key_package()}, {});
  ASSERT_TRUE(c.welcome);
  EXPECT_EQ(c.epoch, 0u);
  b.join(Device::encode_roundtrip(*c.welcome));
  // Joining uses up the key package, so its private keys are not kept for a second Welcome.
  EXPECT_EQ(b.key_packages.size(), 0u);
  // The authenticator derives from the epoch's secrets, so equal values mean that both sides
  // computed the same key schedule.
  EXPECT_EQ(a.authenticator(), b.authenticator());
  EXPECT_EQ(b.load().epoch(), 1u);
  EXPECT_EQ(b.load().context().extensions, roster("{}"));

  auto r = b.receive(a.send("привет"));
  ASSERT_TRUE(is_ok(r));
  EXPECT_EQ(r->kind, Received::Kind::kApplication);
  EXPECT_EQ(as_text(r->application_data), "привет");
  EXPECT_EQ(r->sender_credential.identity, Bytes({'a'}));
  r = a.receive(b.send("и тебе"));
  ASSERT_TRUE(is_ok(r));
  EXPECT_EQ(as_text(r->application_data), "и тебе");
  EXPECT_EQ(r->sender, b.leaf());
}

TEST(GroupTest, ThreeMembersFollowASeededRunOfChanges) {
  Device a("a", 11), b("b", 12), c("c", 13);
  std::vector<Device*> all = {&a, &b, &c};
  create(a);
  auto add_b = a.commit({b.key_package()}, {});
  b.join(*add_b.welcome);
  korvel::SeededRandom pick(99);
  std::vector<Device*> in = {&a, &b};
  std::vector<Device*> out = {&c};
  for (int step = 0; step < 12; ++step) {
    Device* committer = in[pick.range(0, in.size() - 1)];
    uint64_t what = pick.range(0, 2);
    CommitResult result;
    Device* joined = nullptr;
    Device* removed = nullptr;
    // An add needs somebody outside and a removal needs more than two members; when the drawn
    // action is not possible, the step falls through to a roster change. So every step makes a
    // commit and the group never falls below two.
    if (what == 0 && !out.empty()) {
      joined = out.back();
      result = committer->commit({joined->key_package()}, {});
    } else if (what == 1 && in.size() > 2) {
      // Takes the first member who is not the committer, since a member cannot commit its own
      // removal.
      removed = in[0] == committer ? in[1] : in[0];
      result = committer->commit({}, {removed->leaf()});
    } else {
      result = committer->commit({}, {}, roster(fmt::format("{{\"step\":{}}}", step)));
    }
    // The list still holds the members from before the commit. The removed device therefore gets
    // it too and must see removed, while a newcomer is not in it yet and enters by the Welcome
    // instead.
    for (Device* d : in) {
      if (d == committer) continue;
      auto r = d->receive(result.commit);
      ASSERT_TRUE(is_ok(r)) << "step " << step;
      EXPECT_EQ(r->removed, d == removed);
    }
    if (joined) {
      joined->join(*result.welcome);
      in.push_back(joined);
      std::erase(out, joined);
    }
    if (removed) {
      std::erase(in, removed);
      out.push_back(removed);
      // A device that left starts again with fresh state.
      removed->groups = MemoryGroupStorage();
    }
    // Checked after every step, so a divergence is reported at the step that caused it.
    for (Device* d : in) EXPECT_EQ(d->authenticator(), in[0]->authenticator()) << "step " << step;
  }
  ASSERT_GE(in.size(), 2u);
  auto r = in[1]->receive(in[0]->send("в конце"));
  ASSERT_TRUE(is_ok(r));
  EXPECT_EQ(as_text(r->application_data), "в конце");
  (void)all;
}

TEST(GroupTest, RemovedMemberLearnsItAndCannotSend) {
  Device a("a", 21), b("b", 22);
  create(a);
  b.join(*a.commit({b.key_package()}, {}).welcome);
  // Creation is epoch 0, adding b makes 1 and this removal makes 2, the number b sees although it
  // is no longer a member.
  auto c = a.commit({}, {b.leaf()});
  auto r = b.receive(c.commit);
  ASSERT_TRUE(is_ok(r));
  EXPECT_TRUE(r->removed);
  EXPECT_EQ(r->epoch, 2u);
  // The state of a removed member still loads, so the removal is remembered across a restart; it
  // just refuses to encrypt.
  Group g = b.load();
  EXPECT_TRUE(g.removed());
  EXPECT_FALSE(g.encrypt(b.client, as_bytes("x")));
}

TEST(GroupTest, MessageOfThePreviousEpochOpensOnceAfterACommit) {
  Device a("a", 31), b("b", 32), c("c", 33);
  create(a);
  b.join(*a.commit({b.key_package()}, {}).welcome);
  // Encrypted in epoch 1 but delivered to a only after a has moved to epoch 2, so a must still
  // hold the receiving keys of the epoch before.
  MlsMessage late = b.send("до изменения");
  auto commit = a.commit({c.key_package()}, {});
  ASSERT_TRUE(is_ok(b.receive(commit.commit)));
  auto r = a.receive(late);
  ASSERT_TRUE(is_ok(r));
  EXPECT_EQ(as_text(r->application_data), "до изменения");
  // The epoch reported is the receiver's current one, 2, not the epoch 1 in which the message was
  // sent.
  EXPECT_EQ(r->epoch, 2u);
  EXPECT_FALSE(a.receive(late));  // its key was deleted when used
}

TEST(GroupTest, PendingCommitIsKeptUntilMergedOrDiscarded) {
  Device a("a", 41), b("b", 42), c("c", 43);
  create(a);
  b.join(*a.commit({b.key_package()}, {}).welcome);
  Group g = a.load();
  // Nothing is pending yet, so there is nothing to merge and the call fails.
  EXPECT_FALSE(g.merge_pending_commit());
  // Called on the group itself, not through the device's helper, so the commit stays pending and
  // the epoch does not move.
  auto first = g.commit(a.client, {}, {}, roster("{\"x\":1}"));
  ASSERT_TRUE(first);
  g.save(a.client);
  // Loading again stands for a restart: the pending commit has to come back from storage, still on
  // top of epoch 1.
  g = a.load();
  EXPECT_TRUE(g.has_pending_commit());
  EXPECT_EQ(g.epoch(), 1u);
  g.discard_pending_commit();
  EXPECT_FALSE(g.has_pending_commit());
  EXPECT_FALSE(g.merge_pending_commit());
  // A second commit replaces the first; only the second is merged.
  ASSERT_TRUE(g.commit(a.client, {}, {}, roster("{\"x\":1}")));
  auto second = g.commit(a.client, {}, {}, roster("{\"x\":2}"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(is_ok(g.merge_pending_commit()));
  g.save(a.client);
  EXPECT_EQ(a.load().context().extensions, roster("{\"x\":2}"));
  // b never saw the replaced commit. It applies the second one from epoch 1 and reaches the same
  // epoch 2 as a.
  ASSERT_TRUE(is_ok(b.receive(second->commit)));
  EXPECT_EQ(a.authenticator(), b.authenticator());
  // An application message or a proposal keeps a pending commit; a commit of another
  // member drops it.
  g = b.load();
  ASSERT_TRUE(g.commit(b.client, {}, {}, roster("{\"x\":3}")));
  g.save(b.client);
  g = b.load();
  ASSERT_TRUE(g.has_pending_commit());
  ASSERT_TRUE(is_ok(g.process(b.client, a.send("hi"))));
  Group ag = a.load();
  auto update = ag.test_propose_update(a.client);
  ASSERT_TRUE(is_ok(update));
  // The group that made the proposal is stored, so a's next commit starts from this state and not
  // from an older one.
  ag.save(a.client);
  ASSERT_TRUE(is_ok(g.process(b.client, *update)));
  EXPECT_TRUE(g.has_pending_commit());
  // Stores b with its commit still pending, so the commit from a that arrives next meets it there.
  g.save(b.client);
  ASSERT_TRUE(is_ok(b.receive(a.commit({}, {}, roster("{\"x\":4}")).commit)));
  g = b.load();
  EXPECT_FALSE(g.has_pending_commit());
  EXPECT_FALSE(g.merge_pending_commit());

  // Our own pending commit fed back, after a restart, is merged; any other bytes are not.
  auto own = g.commit(b.client, {c.key_package()}, {}, roster("{\"x\":5}"));
  ASSERT_TRUE(is_ok(own));
  g.save(b.client);
  g = b.load();
  MlsMessage other = own->commit;
  // One changed bit makes it a different message from the pending one, so it is refused, and the
  // pending commit must survive that for the next call to work.
  std::get<PrivateMessage>(other.body).ciphertext[0] ^= 1;
  EXPECT_FALSE(g.process(b.client, other));
  // Passing through bytes makes this a separately decoded message, as it would come back from a
  // server; the match cannot depend on it being the same object.
  auto back = g.process(b.client, Device::encode_roundtrip(own->commit));
  ASSERT_TRUE(is_ok(back));
  EXPECT_EQ(back->kind, Received::Kind::kCommit);
  EXPECT_EQ(back->epoch, 4u);
  EXPECT_EQ(back->sender, g.own_leaf());
  EXPECT_EQ(back->sender_credential.identity, Bytes{'b'});
  g.save(b.client);
  // The others take the same commit in their own ways, a by processing it and c by the Welcome,
  // and all three must agree.
  ASSERT_TRUE(is_ok(a.receive(own->commit)));
  c.join(*own->welcome);
  EXPECT_EQ(b.authenticator(), a.authenticator());
  EXPECT_EQ(c.authenticator(), a.authenticator());
}

TEST(GroupTest, FilterRefusalComesBackUnchangedOnBuildAndReceipt) {
  Device a("a", 51), b("b", 52);
  create(a);
  b.join(*a.commit({b.key_package()}, {}).welcome);
  const std::string refusal = "менять группу могут администратор и модераторы";
  b.client.filter = [&](const CommitView& v) -> Status {
    // Refuses just a received commit whose single proposal changes the group context. Setting it
    // after the join keeps it out of the setup.
    if (v.direction == Direction::kReceive && v.proposals.size() == 1 &&
        v.proposals[0].proposal->type == ProposalType::kGroupContextExtensions)
      return fail(Error(ErrorKind::kDenied, refusal));
    return {};
  };
  auto before = b.groups.snapshot();
  // The commit is refused by b alone; a has already moved on, so from here the two are in
  // different epochs.
  auto r = b.receive(a.commit({}, {}, roster("{\"y\":1}")).commit);
  ASSERT_FALSE(r);
  // The filter's text must arrive word for word, with nothing added around it, since it is meant
  // to be shown.
  EXPECT_EQ(r.error().message(), refusal);
  EXPECT_EQ(b.groups.snapshot(), before);

  // When building, the filter sees the committer's leaf both before and after the change. It runs
  // before the commit is kept, so a refusal leaves nothing pending.
  a.client.filter = [&](const CommitView& v) -> Status {
    EXPECT_EQ(v.direction, Direction::kBuild);
    EXPECT_TRUE(v.committer_new_leaf);
    EXPECT_EQ(v.committer_old_leaf->signature_key, a.client.signature_pub);
    return fail(Error(ErrorKind::kDenied, refusal));
  };
  Group g = a.load();
  auto c = g.commit(a.client, {}, {}, roster("{\"y\":2}"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), refusal);
  EXPECT_FALSE(g.has_pending_commit());
}

// Every broken form of a received message is refused and leaves the stored state as it was.
TEST(GroupTest, BrokenMessagesAreRefusedWithStateUnchanged) {
  Device a("a", 61), b("b", 62), stranger("s", 63);
  create(a);
  b.join(*a.commit({b.key_package()}, {}).welcome);
  // Made in epoch 1, like the commit below, and b receives neither of them until the end. So b
  // stays in the epoch where the intact forms would be accepted, and a refusal is due to the
  // damage.
  MlsMessage app = a.send("текст");
  Bytes app_bytes = encode(app);
  MlsMessage commit = a.commit({}, {}, roster("{\"z\":1}")).commit;
  Bytes commit_bytes = encode(commit);

  // Takes the bytes by value, so the intact encoding stays usable for the next case.
  auto flip = [](Bytes b, size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  struct Case {
    std::string name;
    Bytes bytes;
  };
  // Gives the ciphertext's length for finding the sender data. The ciphertext comes last, behind a
  // two-byte size prefix when it is 64 to 16383 bytes long, so the byte at size - ciphertext - 3
  // is the last one of the encrypted sender data.
  const auto& pm = std::get<PrivateMessage>(commit.body);
  // These three are changed as values and encoded again, so they decode well and have to be
  // refused by process, not by the decoder.
  MlsMessage other_group = commit;
  std::get<PrivateMessage>(other_group.body).group_id[0] ^= 1;
  MlsMessage other_epoch = commit;
  std::get<PrivateMessage>(other_epoch.body).epoch += 1;
  MlsMessage other_type = commit;
  std::get<PrivateMessage>(other_type.body).content_type = ContentType::kProposal;
  std::vector<Case> cases = {
      {"cut commit", cut(commit_bytes, 1)},
      {"cut header", Bytes(commit_bytes.begin(), commit_bytes.begin() + 6)},
      {"commit ciphertext", flip(commit_bytes, commit_bytes.size() - 1)},
      {"commit sender data", flip(commit_bytes, commit_bytes.size() - pm.ciphertext.size() - 3)},
      {"other group", encode(other_group)},
      {"future epoch", encode(other_epoch)},
      {"content type", encode(other_type)},
      {"app tag", flip(app_bytes, app_bytes.size() - 2)},
      {"garbage", Bytes(40, 0xff)},
  };
  for (const auto& c : cases) {
    auto before = b.groups.snapshot();
    auto m = decode_exact<MlsMessage>(c.bytes, "сообщение");
    // A failed decode is already a refusal. What does decode goes to a freshly loaded group that
    // is never saved, so the snapshot also shows that a failed process writes nothing.
    if (m) {
      Group g = b.load();
      auto r = g.process(b.client, *m);
      EXPECT_FALSE(r) << c.name;
      if (!r) {
        EXPECT_FALSE(r.error().message().empty());
      }
    }
    EXPECT_EQ(b.groups.snapshot(), before) << c.name;
  }
  // A Welcome for a key package this device does not hold.
  Device c("c", 64);
  auto add = a.commit({c.key_package()}, {});
  auto g = Group::join(stranger.client, std::get<Welcome>(add.welcome->body));
  EXPECT_FALSE(g);
  // The intact messages still work after all that.
  ASSERT_TRUE(is_ok(b.receive(commit)));
  ASSERT_TRUE(is_ok(b.receive(add.commit)));
  EXPECT_EQ(a.authenticator(), b.authenticator());
}

TEST(GroupTest, JoinRefusesOtherSuitesPsksAndDamagedWelcomes) {
  Device a("a", 91), p("p", 92);
  create(a);
  // A key package whose private keys the test holds, so that it can open a Welcome and seal it
  // again. The client takes over its signature keys, which must match the ones in the package.
  auto known = testing::known_key_package(p.client.capabilities, p.now, 93);
  p.client.signature_priv = known.sig.priv;
  p.client.signature_pub = known.sig.pub;
  ASSERT_TRUE(is_ok(store_key_package(p.client, known.kp, known.init.priv, known.enc.priv)));
  Welcome good = std::get<Welcome>(a.commit({known.kp}, {}).welcome->body);

  // Opens the group secrets, changes them and seals them again under the same label and context.
  // Decryption then succeeds, so a refusal comes from the changed content and not from a broken
  // seal.
  auto with_group_secrets = [&](auto change) {
    Welcome w = good;
    auto& egs = w.secrets[0].encrypted_group_secrets;
    Bytes plain = *decrypt_with_label(known.init.priv, "Welcome", w.encrypted_group_info, egs);
    GroupSecrets gs = *decode_exact<GroupSecrets>(plain, "gs");
    change(gs);
    egs = *encrypt_with_label(known.init.pub, "Welcome", w.encrypted_group_info, encode(gs), p.random);
    return w;
  };
  Welcome other_suite = good;
  other_suite.cipher_suite = 1;
  Welcome damaged_info = good;
  damaged_info.encrypted_group_info[3] ^= 1;
  Welcome damaged_secrets = good;
  damaged_secrets.secrets[0].encrypted_group_secrets.ciphertext[0] ^= 1;
  Welcome unknown = good;
  // Alters the reference that tells which key package an entry is for, so no entry matches the one
  // stored here.
  unknown.secrets[0].new_member[0] ^= 1;
  struct Case {
    std::string name;
    Welcome welcome;
  } cases[] = {
      {"other suite", other_suite},
      {"psk", with_group_secrets([](GroupSecrets& gs) { gs.psks.push_back({PskType::kExternal, {1}, 0, {}, 0, {2}}); })},
      {"joiner secret", with_group_secrets([](GroupSecrets& gs) { gs.joiner_secret[0] ^= 1; })},
      {"group info", damaged_info},
      {"group secrets", damaged_secrets},
      {"unknown key package", unknown},
  };
  for (const auto& c : cases) {
    auto g = Group::join(p.client, c.welcome);
    ASSERT_FALSE(g) << c.name;
    if (c.name == "psk") {
      EXPECT_EQ(g.error().message(), kPskRefusal);
      EXPECT_TRUE(g.error().is(ErrorKind::kUnsupported));
    }
    // A failed join must not use up the key package, otherwise the good Welcome after the loop
    // could not be opened.
    EXPECT_EQ(p.key_packages.size(), 1u) << c.name;
  }
  auto g = Group::join(p.client, good);
  ASSERT_TRUE(is_ok(g));
  g->save(p.client);
  EXPECT_EQ(p.key_packages.size(), 0u);
  EXPECT_EQ(p.authenticator(), a.authenticator());
}

TEST(GroupTest, StateBytesRoundTripAndRefuseDamage) {
  Device a("a", 71), b("b", 72);
  create(a);
  b.join(*a.commit({b.key_package()}, {}).welcome);
  Bytes state = *a.groups.state(kGroupId);
  Group g = a.load();
  // Loading and encoding again gives back the very same bytes, so nothing is lost or reordered on
  // the way.
  EXPECT_EQ(g.encode_state(), state);
  // Cuts at nothing, one byte, half and all but the last byte; the last one shows that even a
  // single byte short is noticed.
  for (size_t n : {size_t(0), size_t(1), state.size() / 2, state.size() - 1}) {
    MemoryGroupStorage broken;
    broken.write(kGroupId, Bytes(state.begin(), state.begin() + ptrdiff_t(n)), {}, {});
    Client cl = a.client;
    cl.groups = &broken;
    EXPECT_FALSE(Group::load(cl, kGroupId)) << n;
  }
  Bytes versioned = state;
  // The rest of the state stays intact, so the refusal rests on the first byte alone.
  versioned[0] = 9;
  MemoryGroupStorage other;
  other.write(kGroupId, versioned, {}, {});
  Client cl = a.client;
  cl.groups = &other;
  EXPECT_FALSE(Group::load(cl, kGroupId));
}

TEST(GroupTest, KeyPackagesOfOtherSuitesAndExpiredOnesAreRefused) {
  Device a("a", 81), b("b", 82);
  create(a);
  KeyPackage kp = b.key_package();
  KeyPackage other_suite = kp;
  other_suite.cipher_suite = 1;
  KeyPackage bad_sig = kp;
  bad_sig.signature[5] ^= 1;
  // One group serves all four attempts, so a refused commit must also leave it fit for the next.
  Group g = a.load();
  EXPECT_FALSE(g.commit(a.client, {other_suite}, {}, std::nullopt));
  EXPECT_FALSE(g.commit(a.client, {bad_sig}, {}, std::nullopt));
  // 63'072'000 seconds, two years of 365 days, puts the device's clock past the package's
  // lifetime.
  a.now += 2 * 31'536'000;
  EXPECT_FALSE(g.commit(a.client, {kp}, {}, std::nullopt));
  // With the clock back, the same package is accepted, which shows that the time alone caused the
  // refusal.
  a.now -= 2 * 31'536'000;
  EXPECT_TRUE(g.commit(a.client, {kp}, {}, std::nullopt));
}

}  // namespace
}  // namespace korvel::mls
