/*
 * Checks that the roster and invitation filters drop what matches one member and keep unrecognised
 * entries, and that only valid key text is accepted.
 */
#include "core/link/selectors.h"

#include <gtest/gtest.h>

#include "platform/p2p/identity.h"

namespace korvel {
namespace {

using nlohmann::json;

TEST(SelectorsTest, RosterAndInvitationsKeepOtherMembers) {
  json members = json::array({"a", "b", 7});
  std::vector<json> kept;
  for (const auto& m : members)
    if (roster_keep_other(m, "a")) kept.push_back(m);
  EXPECT_EQ(kept, (std::vector<json>{"b", 7}));
  json invites = json::array({json{{"to", "a"}}, json{{"to", "b"}}, json{{"x", 1}}, json("a")});
  kept.clear();
  for (const auto& i : invites)
    if (invite_keep_other(i, "a")) kept.push_back(i);
  // Of four entries only {"to":"a"} goes: an object without "to" and the bare string "a" are not
  // matches, so both stay.
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["to"], "b");
}

TEST(SelectorsTest, DeviceKeysMustBeValidKeys) {
  const std::string good = p2p::SecretKey::generate().public_key().to_hex();
  EXPECT_EQ(valid_device_key_text(json(good)), good);
  // 'z' is not a hex digit, so this text cannot decode to a key.
  EXPECT_FALSE(valid_device_key_text(json(std::string(64, 'z'))));
  EXPECT_FALSE(valid_device_key_text(json(5)));
}

}  // namespace
}  // namespace korvel
