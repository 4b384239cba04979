// The binary encoding's size prefixes and the decoders' refusals of hostile input.
#include <gtest/gtest.h>

#include "platform/mls/messages.h"
#include "platform/mls/ratchet_tree.h"

namespace korvel::mls {
namespace {

TEST(CodecTest, SizePrefixesAreShortestAndChecked) {
  struct Case {
    Bytes input;
    bool ok;
    uint64_t size;
  } cases[] = {
      {{0x25}, true, 0x25},
      {{0x40, 0x40}, true, 64},
      {{0x40, 0x3f}, false, 0},             // two bytes for what one holds
      {{0x80, 0x00, 0x3f, 0xff}, false, 0},  // four bytes for what two hold
      {{0xc0, 0, 0, 0, 0, 0, 0, 1}, false, 0},  // 0b11 is no width
      {{0x41}, false, 0},                   // cut
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    auto r = decode_size_prefix(c.input);
    EXPECT_EQ(r.has_value(), c.ok) << hex_encode(c.input);
    if (r) {
      EXPECT_EQ(*r, c.size);
    }
  }
  for (uint64_t n : {uint64_t(0), uint64_t(63), uint64_t(64), uint64_t(16383), uint64_t(16384), kMaxVectorSize}) {
    Writer w;
    w.size_prefix(n);
    EXPECT_EQ(*decode_size_prefix(w.bytes()), n);
  }
}

TEST(CodecTest, HostileLengthsAndSelectorsAreRefusedWithoutAllocating) {
  // A vector that claims a gigabyte, inside a message of a few bytes.
  Bytes huge = {0x00, 0x01, 0x00, 0x02, 0xbf, 0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(decode_exact<MlsMessage>(huge, "m"));
  Bytes unknown_wire = {0x00, 0x01, 0x00, 0x09};
  EXPECT_FALSE(decode_exact<MlsMessage>(unknown_wire, "m"));
  Bytes bad_optional = {0x02, 0x02};  // tree of one node whose presence byte is 2
  EXPECT_FALSE(RatchetTree::decode(bad_optional));
  // More nodes than the largest tree has.
  Writer w;
  size_t mark = w.open();
  for (uint32_t i = 0; i < 2 * kMaxLeaves; ++i) w.u8(0);
  w.close(mark);
  EXPECT_FALSE(RatchetTree::decode(w.bytes()));
  // A blank last node and an even node count are not a tree.
  EXPECT_FALSE(RatchetTree::decode(Bytes{0x01, 0x00}));
}

}  // namespace
}  // namespace korvel::mls
