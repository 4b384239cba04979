// The group engine beside ts-mls (in a node child process it starts), one figure a
// line as name=value: for groups of 2, 16 and 128 members a commit adding one
// member, made by one member and processed by another, and protect and unprotect of
// a 1 KiB application message; each includes loading the state from its bytes and
// writing it back, on both sides. Times in milliseconds, best of three; `x=` lines
// give how many times faster ours is. Run by hand: bench_mls.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

#include "platform/mls/group.h"
#include "platform/mls/memory_storage.h"
#include "tests/platform/mls/ts_peer.h"

namespace {

using namespace korvel::mls;

// One group participant with its own keys and storages. The client keeps pointers to groups,
// key_packages and random of this same object, so a Member must stay where it was built; that is
// why ours() holds the extra ones by unique_ptr, which a growing vector doesn't move.
struct Member {
  explicit Member(uint64_t seed) : random(seed) {
    KeyPair sig = signature_key_pair(random);
    client.signature_priv = sig.priv;
    client.signature_pub = sig.pub;
    // The seed also makes the identity, low byte first: seed 227 gives 'm', 227, 0. The seeds in
    // ours() differ (1, 2, 9 and from 102 up), so no two members share an identity.
    client.credential.identity = {'m', uint8_t(seed), uint8_t(seed >> 8)};
    client.capabilities = {{kVersion10}, {kSuite}, {}, {}, {kCredentialBasic}};
    client.groups = &groups;
    client.key_packages = &key_packages;
    client.now_seconds = [] { return uint64_t(std::time(nullptr)); };
    client.random = &random;
  }
  korvel::SeededRandom random;
  MemoryGroupStorage groups;
  MemoryKeyPackageStorage key_packages;
  Client client;
};

// Keeps the smallest time, as other load on the machine can only lengthen a round. Whatever f does
// is timed, including the restoring of saved storage at the start of each round below.
double best_of_three(const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
    best = std::min(best, d.count());
  }
  return best;
}

[[noreturn]] void die(const korvel::Error& e) {
  std::fprintf(stderr, "bench_mls: %s\n", e.long_text().c_str());
  std::exit(1);
}

// Unwraps a result or ends the program through die(), so a failed step can't leave a figure
// behind.
template <typename T>
T must(korvel::Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}

struct Figures {
  double made, processed, protect, unprotect;
};

// Builds a group of `size` members, then times four operations that each start from the same saved
// state.
Figures ours(uint32_t size, size_t message_size) {
  const Bytes gid = {'b', uint8_t(size)};
  Member a(1), b(2);
  must(Group::create(a.client, gid, {})).save(a.client);
  std::vector<KeyPackage> adds = {std::get<KeyPackage>(must(make_key_package(b.client)).body)};
  std::vector<std::unique_ptr<Member>> others;
  // The creator and b are two of the members, so this adds size - 2 more: none for 2, 126 for 128.
  // They never join; only their key packages are needed to fill the group.
  for (uint32_t i = 2; i < size; ++i) {
    others.push_back(std::make_unique<Member>(100 + i));
    adds.push_back(std::get<KeyPackage>(must(make_key_package(others.back()->client)).body));
  }
  {
    // One commit adds everybody, and b enters through its welcome. Both states are saved at the
    // same epoch, which the rounds below depend on.
    Group g = must(Group::load(a.client, gid));
    auto c = must(g.commit(a.client, adds, {}, std::nullopt));
    if (auto st = g.merge_pending_commit(); !st) die(st.error());
    g.save(a.client);
    must(Group::join(b.client, std::get<Welcome>(c.welcome->body))).save(b.client);
  }
  Member joiner(9);
  KeyPackage kp = std::get<KeyPackage>(must(make_key_package(joiner.client)).body);
  // Later rounds assign these copies back into a.groups and b.groups in place, so the pointers in
  // the clients stay valid.
  MemoryGroupStorage a_saved = a.groups, b_saved = b.groups;

  Figures f{};
  MlsMessage commit;
  f.made = best_of_three([&] {
    a.groups = a_saved;
    Group g = must(Group::load(a.client, gid));
    commit = must(g.commit(a.client, {kp}, {}, std::nullopt)).commit;
    if (auto st = g.merge_pending_commit(); !st) die(st.error());
    g.save(a.client);
  });
  // Uses the commit of the last round above. Each of those rounds began at a_saved, so it fits the
  // epoch in b_saved.
  f.processed = best_of_three([&] {
    b.groups = b_saved;
    Group g = must(Group::load(b.client, gid));
    must(g.process(b.client, commit));
    g.save(b.client);
  });
  Bytes payload(message_size, 7);
  MlsMessage msg;
  f.protect = best_of_three([&] {
    // Goes back to before the timed commits. Without this a would be an epoch ahead of b_saved,
    // and b couldn't read the message.
    a.groups = a_saved;
    Group g = must(Group::load(a.client, gid));
    msg = must(g.encrypt(a.client, payload));
    g.save(a.client);
  });
  f.unprotect = best_of_three([&] {
    // Each round has to meet the message for the first time, as reading it uses up its key in the
    // group state.
    b.groups = b_saved;
    Group g = must(Group::load(b.client, gid));
    must(g.process(b.client, msg));
    g.save(b.client);
  });
  return f;
}

}  // namespace

int main() {
  auto peer = korvel::mls::testing::TsPeer::start();
  if (!peer) die(peer.error());
  constexpr size_t kMessage = 1024;
  for (uint32_t size : {2u, 16u, 128u}) {
    Figures o = ours(size, kMessage);
    auto t = must(peer->call({{"op", "bench"}, {"size", size}, {"message_size", kMessage}}, std::chrono::minutes(10)));
    // The order must follow the fields of Figures: made, processed, protect, unprotect.
    Figures ts{t["made"].get<double>(), t["processed"].get<double>(), t["protect"].get<double>(),
               t["unprotect"].get<double>()};
    auto line = [&](const char* what, double mine, double theirs) {
      // The ratio is theirs over ours: 12 ms against 3 ms prints 4.0.
      std::printf("mls_%s_%u_ours_ms=%.3f\nmls_%s_%u_tsmls_ms=%.3f\nmls_%s_%u_x=%.1f\n", what, size, mine, what, size,
                  theirs, what, size, theirs / mine);
    };
    line("commit_add_made", o.made, ts.made);
    line("commit_add_processed", o.processed, ts.processed);
    if (size == 2) {
      line("protect_1k", o.protect, ts.protect);
      line("unprotect_1k", o.unprotect, ts.unprotect);
    }
    // Shows the finished size at once even when the output is a pipe, since the next one may take
    // minutes.
    std::fflush(stdout);
  }
  return 0;
}
