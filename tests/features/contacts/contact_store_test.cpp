/*
 * Checks the contact list functions on hand-written JSON records, without a node or a network. The
 * list functions edit in place, and the boolean returned by dedupe and the two merges tells
 * whether anything changed. A "key" ties versions of a record together and "ts" decides between
 * them: a received version replaces the local one when its stamp is higher, not when it is equal.
 * That is why a local edit has to be restamped before another own device will take it. Records
 * that lose or are dropped stay in the list with the state "removed" instead of being erased.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/contacts/contacts.h"
#include "platform/p2p/identity.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// The public half of a fresh key pair, so the id parses as a device key and differs from call to
// call; an arbitrary string would fail where an address is built from it.
std::string new_id() { return p2p::SecretKey::generate().public_key().to_hex(); }

// The first four records share an id and a device, so they count as one person. State weighs more
// than time: the incoming record loses although its 99 exceeds the 20 of the active one. Between
// the two active records, "paired" 20 beats "added" 10.
TEST(ContactStoreTest, DedupeKeepsTheBestRecordOfOnePerson) {
  const std::string dev = new_id();
  ContactList list = {
      Json{{"id", "x"}, {"state", "active"}, {"added", 10}, {"endpoint", dev}, {"blocked", false}, {"ts", 4}},
      Json{{"id", "x"}, {"state", "active"}, {"paired", 20}, {"endpoint", dev}, {"via", {{"id", "v"}}}},
      Json{{"id", "x"}, {"state", "incoming"}, {"added", 99}, {"endpoint", dev}, {"blocked", true}},
      Json{{"id", "x"}, {"state", "declined"}, {"endpoint", dev}},
      Json{{"id", "fam1"}, {"state", "active"}, {"family", "k"}},
      Json{{"id", "fam1"}, {"state", "active"}, {"family", "k"}},
  };
  EXPECT_TRUE(contacts_dedupe(list));
  EXPECT_EQ(list[0]["state"], "removed");
  // A losing record is stamped one above what it had, 4 to 5 here, so that the removal wins when
  // lists are merged.
  EXPECT_EQ(list[0]["ts"], 5);
  // The kept record has no "blocked" of its own. Record 0 supplies false before record 2 could
  // supply true.
  EXPECT_EQ(list[1]["state"], "active");
  // Gaps of the kept record are filled in list order; its own values stay.
  EXPECT_EQ(list[1]["blocked"], false);
  EXPECT_EQ(list[2]["state"], "removed");
  // A missing stamp counts as 0, so this loser gets 1.
  EXPECT_EQ(list[2]["ts"], 1);
  // A declined record is neither kept as the best nor turned into a removed one.
  EXPECT_EQ(list[3]["state"], "declined");
  // The two family records are identical and still both stay: dedupe leaves family records alone.
  EXPECT_EQ(list[4]["state"], "active");
  EXPECT_EQ(list[5]["state"], "active");
  // A second pass finds nothing to do, so repeated calls do not keep raising stamps.
  EXPECT_FALSE(contacts_dedupe(list));

  // Equal rank and stamp: the smaller key stays.
  ContactList keys = {Json{{"id", "y"}, {"state", "pending"}, {"key", "b"}, {"endpoint", dev}},
                      Json{{"id", "y"}, {"state", "pending"}, {"key", "a"}, {"endpoint", dev}}};
  // "a" sorts before "b", so the second record stays although it comes later in the list.
  EXPECT_TRUE(contacts_dedupe(keys));
  EXPECT_EQ(keys[0]["state"], "removed");
  EXPECT_EQ(keys[1]["state"], "pending");
}

// Sharing an id is not enough to be folded together; the records must have a device in common too.
TEST(ContactStoreTest, RecordsOfOneIdOnDisjointDevicesAreNotOnePerson) {
  ContactList list = {Json{{"id", "x"}, {"state", "active"}, {"endpoint", new_id()}},
                      Json{{"id", "x"}, {"state", "incoming"}, {"endpoint", new_id()}, {"added", 5}}};
  EXPECT_FALSE(contacts_dedupe(list));
  EXPECT_EQ(list[1]["state"], "incoming");
}

TEST(ContactStoreTest, MergeOfAReceivedListGoesByKeyAndStamp) {
  const std::string dev = new_id();
  ContactList local = {Json{{"id", "x"}, {"key", "k1"}, {"state", "pending"}, {"ts", 5}, {"endpoint", dev}}};
  // Stamp 5 against 5 is not newer, so the local "pending" stands.
  EXPECT_FALSE(contacts_merge(local, Json::array({Json{{"key", "k1"}, {"state", "active"}, {"ts", 5}}})));
  // Without a key the received record is ignored, however high its stamp.
  EXPECT_FALSE(contacts_merge(local, Json::array({Json{{"state", "active"}, {"ts", 50}}})));
  EXPECT_TRUE(contacts_merge(local, Json::array({Json{{"id", "x"}, {"key", "k1"}, {"state", "active"}, {"ts", 6},
                                                      {"endpoint", dev}}})));
  EXPECT_EQ(local[0]["state"], "active");
  // A key the local list does not hold is appended, even with a stamp as low as 1.
  EXPECT_TRUE(contacts_merge(local, Json::array({Json{{"id", "z"}, {"key", "k2"}, {"state", "active"}, {"ts", 1}}})));
  EXPECT_EQ(local.size(), 2u);
}

// A changed record gets the larger of its own stamp and one more than the highest stamp its key
// had before. With 100 before, a stamp of 40 becomes 101, while 250 stays 250. Records that are
// unchanged, have no key or carry a new key keep what they came with.
TEST(ContactStoreTest, AChangedRecordIsStampedAboveWhatItHad) {
  const ContactList before = {Json{{"id", "x"}, {"key", "k1"}, {"state", "incoming"}, {"ts", 100}},
                              Json{{"id", "y"}, {"key", "k2"}, {"state", "active"}, {"ts", 100}},
                              Json{{"id", "z"}, {"state", "active"}, {"ts", 100}},
                              Json{{"id", "w"}, {"key", "k4"}, {"state", "active"}},
                              Json{{"id", "v"}, {"key", "k5"}, {"state", "declined"}, {"ts", 3}},
                              Json{{"id", "u"}, {"key", "k5"}, {"state", "active"}, {"ts", 9}}};
  const struct {
    const char* what;
    Json record;
    Json ts;
  } cases[] = {
      {"changed in the same millisecond", Json{{"id", "x"}, {"key", "k1"}, {"state", "active"}, {"ts", 100}}, 101},
      {"changed by a clock behind the record", Json{{"id", "x"}, {"key", "k1"}, {"state", "active"}, {"ts", 40}}, 101},
      {"changed without a stamp", Json{{"id", "x"}, {"key", "k1"}, {"state", "active"}}, 101},
      {"changed later", Json{{"id", "x"}, {"key", "k1"}, {"state", "active"}, {"ts", 250}}, 250},
      {"unchanged", Json{{"id", "y"}, {"key", "k2"}, {"state", "active"}, {"ts", 100}}, 100},
      {"new key", Json{{"id", "x"}, {"key", "k9"}, {"state", "incoming"}, {"ts", 7}}, 7},
      {"no key", Json{{"id", "z"}, {"state", "removed"}, {"ts", 100}}, 100},
      {"had no stamp", Json{{"id", "w"}, {"key", "k4"}, {"state", "removed"}}, 1},
      // Two records of one key: one kept as it was is no change; a changed one goes above both.
      {"unchanged beside another of its key", Json{{"id", "v"}, {"key", "k5"}, {"state", "declined"}, {"ts", 3}}, 3},
      {"changed beside another of its key", Json{{"id", "v"}, {"key", "k5"}, {"state", "removed"}, {"ts", 3}}, 10},
  };
  // The record under test is alone in the new list, so the absence of the other old records must
  // not disturb its stamp.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ContactList after = {c.record};
    contacts_restamp(before, after);
    EXPECT_EQ(after[0]["ts"], c.ts);
  }
  // What the stamp lets through: the other own device takes the change.
  ContactList after = {before[0]};
  // The edit leaves the stamp at 100, which the merge below would refuse as no newer than the
  // other device's copy; restamping lifts it to 101.
  after[0]["state"] = "active";
  contacts_restamp(before, after);
  ContactList other = {before[0]};
  EXPECT_TRUE(contacts_merge(other, after));
  EXPECT_EQ(other[0]["state"], "active");
}

TEST(ContactStoreTest, DeviceOrderOwnerAndAddress) {
  const std::string a = new_id(), b = new_id(), c = new_id(), d = new_id();
  Json r{{"id", "x"},
         {"state", "active"},
         {"endpoint", b},
         {"devices", Json::array({Json{{"id", a}, {"app", "mirel"}}, Json{{"id", b}, {"app", "veko"}},
                                  Json{{"id", c}}, Json{{"id", d}, {"app", "other"}}})}};
  // The endpoint b leads and is not repeated, then the listed devices follow in order. A device
  // without an "app" is accepted, while d drops out because of its "other".
  EXPECT_EQ(contact_device_ids(r), (std::vector<std::string>{b, a, c}));

  // A device listed by two active contacts belongs to the one whose endpoint it is; a
  // family record comes first of all.
  Json lister{{"id", "l"}, {"state", "active"}, {"endpoint", d}, {"devices", Json::array({Json{{"id", c}}})}};
  Json owner{{"id", "o"}, {"state", "active"}, {"endpoint", c}};
  EXPECT_EQ((*contact_find_by_device({lister, owner}, c))["id"], "o");
  Json family{{"id", "famq"}, {"state", "active"}, {"family", "k"}, {"devices", Json::array({Json{{"id", c}}})}};
  EXPECT_EQ((*contact_find_by_device({lister, owner, family}, c))["id"], "famq");
  Json blocked = owner;
  blocked["blocked"] = true;
  // A blocked contact does not count as the owner, so the search falls back to the contact that
  // merely lists the device.
  EXPECT_EQ((*contact_find_by_device({lister, blocked}, c))["id"], "l");
  EXPECT_FALSE(contact_find_by_device({lister}, new_id()).has_value());

  // Device c appears in the device list but is not the endpoint, and still gets an address.
  auto addr = contact_device_addr(r, c);
  ASSERT_OK(addr);
  EXPECT_EQ(addr->id.to_hex(), c);
  EXPECT_EQ(contact_device_addr(r, "nope").error().message(), "неверный ключ устройства контакта");
}

TEST(ContactStoreTest, FamilyMergeAddsNewDevicesOfAMember) {
  const std::string a = new_id(), b = new_id();
  ContactList list = {Json{{"id", "famf"}, {"key", "pk"}, {"family", "pk"}, {"state", "active"}, {"nick", "Мама"},
                           {"devices", Json::array({Json{{"id", a}}})}}};
  Json member{{"id", "famf"}, {"key", "pk"}, {"family", "pk"}, {"nick", "Мама"},
              {"devices", Json::array({Json{{"id", a}}, Json{{"id", b}}})}};
  EXPECT_TRUE(contacts_merge_family(list, {member}, 1000));
  ASSERT_EQ(list[0]["devices"].size(), 2u);
  EXPECT_EQ(list[0]["devices"][1]["id"], b);
  // The same member again is no change, even though the last argument has moved on.
  EXPECT_FALSE(contacts_merge_family(list, {member}, 2000));
  // An active family record whose member is missing from the received list is marked removed, not
  // erased.
  EXPECT_TRUE(contacts_merge_family(list, {}, 3000));
  EXPECT_EQ(list[0]["state"], "removed");
}

}  // namespace
}  // namespace korvel
