// A bounded, seeded fuzz over decoding and processing: mutations of real messages,
// trees, key packages and states never crash, leak or change what is stored.
#include <gtest/gtest.h>

#include "tests/platform/mls/test_device.h"

namespace korvel::mls {
namespace {

using testing::Device;
using testing::kGroupId;
using korvel::testing::is_ok;

// Both ends of range are inclusive, so 0 to 4 covers the five cases. The empty checks matter
// because size() - 1 would wrap around on an empty input.
Bytes mutate(const Bytes& in, korvel::Random& r) {
  Bytes b = in;
  switch (r.range(0, 4)) {
    case 0:  // flip bytes
      // The mask is never 0, so a single flip always changes its byte.
      for (uint64_t i = 0, n = r.range(1, 4); i < n && !b.empty(); ++i) b[r.range(0, b.size() - 1)] ^= uint8_t(r.range(1, 255));
      break;
    case 1:  // cut
      b.resize(r.range(0, b.size()));
      break;
    case 2:  // insert
      b.insert(b.begin() + ptrdiff_t(r.range(0, b.size())), uint8_t(r.range(0, 255)));
      break;
    case 3:  // a large size prefix somewhere
      if (!b.empty()) {
        size_t at = r.range(0, b.size() - 1);
        // Top bits 10 announce a four-byte size, so the next three bytes are read as part of a
        // length: 0xbf in front of ff ff ff claims about a gigabyte.
        b[at] = uint8_t(0x80 | r.range(0, 0x3f));
      }
      break;
    default:  // duplicate a slice
      if (b.size() > 4) {
        size_t from = r.range(0, b.size() - 2), len = r.range(1, std::min<size_t>(64, b.size() - from));
        b.insert(b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(from + len));
      }
  }
  return b;
}

TEST(FuzzTest, DecodeAndProcessSurviveMutatedInput) {
  Device a("a", 201), b("b", 202), c("c", 203);
  testing::create(a, "{}");
  auto add = a.commit({b.key_package()}, {});
  b.join(*add.welcome);
  // Six kinds of input, in a fixed order: application message, commit, key package, Welcome, tree
  // and stored state. Index 1 must stay the commit, since b takes it next.
  std::vector<Bytes> seeds = {
      encode(a.send("один")), encode(a.commit({}, {}, testing::roster("{\"k\":1}")).commit),
      encode(*make_key_package(c.client)), encode(*add.welcome), a.load().tree().encode(),
      *a.groups.state(kGroupId),
  };
  ASSERT_TRUE(is_ok(b.receive(*decode_exact<MlsMessage>(seeds[1], "m"))));
  auto before = b.groups.snapshot();
  // The fixed seed makes every run try the same 4000 inputs.
  korvel::SeededRandom r(7);
  int decoded = 0;
  for (int i = 0; i < 4000; ++i) {
    Bytes input = mutate(seeds[i % seeds.size()], r);
    if (auto m = decode_exact<MlsMessage>(input, "m")) {
      ++decoded;
      // Loaded anew for every message and never saved, so one mutation cannot affect the next, and
      // the final snapshot shows that process by itself stores nothing.
      Group g = b.load();
      (void)g.process(b.client, *m);
      if (auto* w = std::get_if<Welcome>(&m->body)) (void)Group::join(c.client, *w);
    }
    (void)RatchetTree::decode(input);
    (void)decode_exact<KeyPackage>(input, "kp");
    (void)decode_exact<GroupInfo>(input, "gi");
    // The mutated bytes pose as a stored group. Only the copied client points at this storage, so
    // b's own is left alone.
    MemoryGroupStorage broken;
    broken.write(kGroupId, input, {}, {});
    Client cl = b.client;
    cl.groups = &broken;
    (void)Group::load(cl, kGroupId);
  }
  // Without this the test could pass with every input stopped at the decoder and process never
  // reached.
  EXPECT_GT(decoded, 0);
  EXPECT_EQ(b.groups.snapshot(), before);
}

}  // namespace
}  // namespace korvel::mls
