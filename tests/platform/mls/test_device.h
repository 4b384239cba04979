// A device of ours for the group tests: its own client, storages, clock and seeded
// random source, and short forms of the group operations.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>

#include "platform/mls/group.h"
#include "platform/mls/memory_storage.h"
#include "tests/support/test_util.h"

namespace korvel::mls::testing {

using korvel::testing::is_ok;

constexpr uint16_t kRosterExtension = 0xF0A1;
// One fixed id for the tests, so load() needs no argument and a Device works with a single group.
inline const Bytes kGroupId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Device {
  // Different seeds give devices different keys, and the same seed gives the same signature key
  // again. The client is filled with pointers to members of this object, so a Device must stay
  // where it was built.
  explicit Device(std::string name, uint64_t seed) : random(seed) {
    KeyPair sig = signature_key_pair(random);
    client.signature_priv = sig.priv;
    client.signature_pub = sig.pub;
    client.credential.identity.assign(name.begin(), name.end());
    client.capabilities.versions = {kVersion10};
    client.capabilities.cipher_suites = {2, 7, 1, 3};
    // A group context extension has to be supported by the members, so without this entry a device
    // could not be in a group that carries the roster.
    client.capabilities.extensions = {kRosterExtension};
    client.capabilities.credentials = {kCredentialBasic};
    client.groups = &groups;
    client.key_packages = &key_packages;
    // Reads the field at the time of the call, so a test can move the device's clock by setting
    // now.
    client.now_seconds = [this] { return now; };
    client.random = &random;
  }
  // Unwraps the MlsMessage, because commit() takes bare key packages.
  KeyPackage key_package() {
    auto m = make_key_package(client);
    EXPECT_TRUE(m);
    return std::get<KeyPackage>(m->body);
  }
  // Gives a separate copy of the stored group. A change made to it is lost unless the caller saves
  // it, as the methods below do.
  Group load() {
    auto g = Group::load(client, kGroupId);
    EXPECT_TRUE(is_ok(g));
    return std::move(*g);
  }
  // Commits and merges at once, as after the home accepted it.
  CommitResult commit(const std::vector<KeyPackage>& adds, const std::vector<uint32_t>& removes,
                      std::optional<Extensions> ext = std::nullopt) {
    Group g = load();
    auto c = g.commit(client, adds, removes, std::move(ext));
    EXPECT_TRUE(is_ok(c));
    // Without the merge the device would stay in the old epoch while the receivers of the commit
    // move on.
    EXPECT_TRUE(is_ok(g.merge_pending_commit()));
    g.save(client);
    return std::move(*c);
  }
  void join(const MlsMessage& welcome) {
    auto g = Group::join(client, std::get<Welcome>(welcome.body));
    ASSERT_TRUE(is_ok(g));
    g->save(client);
  }
  Result<Received> receive(const MlsMessage& m) {
    Group g = load();
    auto r = g.process(client, encode_roundtrip(m));
    // A refused message leaves the stored group as it was.
    if (r) g.save(client);
    return r;
  }
  // Passing a message through its bytes makes the receiver work from what would travel on the
  // wire, not from the sender's structures.
  static MlsMessage encode_roundtrip(const MlsMessage& m) {
    return *decode_exact<MlsMessage>(encode(m), "сообщение");
  }
  MlsMessage send(std::string_view text) {
    Group g = load();
    auto m = g.encrypt(client, as_bytes(text));
    EXPECT_TRUE(is_ok(m));
    // Encrypting moves the sender's ratchet. Without the save the next send would load the old
    // state and use the same message key again.
    g.save(client);
    return *m;
  }
  uint32_t leaf() { return load().own_leaf(); }
  Bytes authenticator() { return load().epoch_authenticator(); }

  SeededRandom random;
  MemoryGroupStorage groups;
  MemoryKeyPackageStorage key_packages;
  // Real time, read once at construction; it then stands still until a test changes it.
  uint64_t now = uint64_t(std::time(nullptr));
  Client client;
};

inline Extensions roster(std::string_view text) { return {{kRosterExtension, Bytes(text.begin(), text.end())}}; }

inline void create(Device& d, std::string_view roster_text = "{}") {
  auto g = Group::create(d.client, kGroupId, roster(roster_text));
  ASSERT_TRUE(is_ok(g));
  g->save(d.client);
}

// A key package whose private keys the test holds (the vector format needs them).
struct KnownKeyPackage {
  KeyPackage kp;
  KeyPair sig, init, enc;
};

// Builds and signs a key package by hand instead of through a client, so the private keys stay in
// the result.
inline KnownKeyPackage known_key_package(const Capabilities& caps, uint64_t now, uint64_t seed) {
  korvel::SeededRandom random(seed);
  // A braced list is evaluated left to right, so the signature, init and encryption keys draw from
  // the random source in that order. Changing the order changes the keys a seed gives.
  KnownKeyPackage k{{}, signature_key_pair(random), hpke_derive_key_pair(random.bytes(32)),
                    hpke_derive_key_pair(random.bytes(32))};
  k.kp.cipher_suite = kSuite;
  k.kp.init_key = k.init.pub;
  LeafNode& leaf = k.kp.leaf_node;
  leaf.encryption_key = k.enc.pub;
  leaf.signature_key = k.sig.pub;
  leaf.credential.identity = {'p'};
  leaf.capabilities = caps;
  // The package is valid for 1000 seconds: with now at 5000 it runs from 5000 to 6000.
  leaf.lifetime = {now, now + 1000};
  // The leaf is signed before the package, since the package's signature covers the leaf with its
  // signature. A leaf in a key package belongs to no group yet, hence the empty group id and index
  // 0.
  leaf.signature = *sign_with_label(k.sig.priv, "LeafNodeTBS", leaf_node_tbs(leaf, {}, 0));
  k.kp.signature = *sign_with_label(k.sig.priv, "KeyPackageTBS", key_package_tbs(k.kp));
  return k;
}

}  // namespace korvel::mls::testing
