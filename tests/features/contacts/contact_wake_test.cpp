// A contact that is removed, blocked or removed from the family loses its wake pair at
// once: the registered pair moves to the withdrawn ones, the record is saved, comm.log
// says so and the wake service is asked to cancel it. Real nodes on 127.0.0.1 with the
// wake service's stand-in; without the postman, whose announce would also withdraw the
// pair of a contact no longer active and so hide a missing withdrawal.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "tests/features/notify/notify_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::TestDevice;

class ContactWakeTest : public testing::NotifyHarness {
 protected:
  // `d` with a registered token and the contact `id` holding a registered pair.
  WakePairText contact_with_pair(TestDevice& d, const std::string& id) {
    register_token(d, "tok");
    EXPECT_FALSE(wake_pair_for(d.node, id).has_value());
    std::optional<WakePairText> pair;
    EXPECT_TRUE(wait_for([&] { return (pair = wake_pair_for(d.node, id)).has_value(); }));
    EXPECT_TRUE(wait_for([&] { return !st(d).wake_register_running.load(); }));
    service_->clear();
    return pair.value_or(WakePairText{});
  }
  static void add_contacts(TestDevice& d, std::vector<Json> records) {
    auto list = contacts_load(*d.node);
    ASSERT_OK(list);
    for (Json& r : records) list->push_back(std::move(r));
    ASSERT_OK(contacts_save(*d.node, *list));
  }
  static bool cancelled(const std::vector<Json>& sent, const std::string& pair_id) {
    for (const Json& r : sent) {
      if (r.value("id", "") == pair_id && r.value("token", "x").empty()) return true;
    }
    return false;
  }
};

TEST_F(ContactWakeTest, RemovedBlockedOrFamilyRemovedContactLosesItsPair) {
  const std::string member_key(32, 'c');
  const Json contact{{"nick", "Берта"}, {"state", "active"}, {"ts", 1}};
  Json relative = contact;
  relative["family"] = "mother";
  relative["key"] = member_key;
  struct Case {
    const char* what;
    std::string id;
    Json record;
    std::function<Status(LinkNode&)> act;
  };
  const Case cases[] = {
      {"blocked", "bertaid-blocked", contact,
       [](LinkNode& n) { return contact_block_archive(n, "bertaid-blocked", Json{{"blocked", true}}); }},
      {"removed", "bertaid-removed", contact, [](LinkNode& n) { return contact_remove(n, "bertaid-removed"); }},
      {"family member removed", "famfid0001", relative, [](LinkNode& n) { return contact_remove(n, "famfid0001"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    TestDevice& d = device_without_announce("Компьютер " + std::to_string(++n));
    Json record = c.record;
    record["id"] = c.id;
    add_contacts(d, {record});
    if (record.contains("family")) {
      Json member{{"key", member_key},
                  {"state", "active"},
                  {"profile", Json{{"fid", "fid0001"}, {"name", "Анна"}, {"surname", "Петрова"}}}};
      ASSERT_OK(kv_put(*d.node, "family_members", Json{{"items", Json::array({member})}}));
    }
    const WakePairText pair = contact_with_pair(d, c.id);
    ASSERT_FALSE(pair.first.empty()) << c.what;

    // The service holds its answer, so the withdrawn pair stays until the test lets go.
    service_->hold_answers(true);
    ASSERT_OK(c.act(*d.node)) << c.what;
    {
      std::lock_guard lock(st(d).wake_mu);
      EXPECT_FALSE(st(d).wake.contacts.contains(c.id)) << c.what;
      EXPECT_EQ(st(d).wake.contacts_old, std::vector<WakePairText>{pair}) << c.what;
    }
    const std::string saved = "\"contacts\":{},\"contacts_old\":[[\"" + pair.first + "\",\"" + pair.second + "\"]]}";
    EXPECT_TRUE(wait_for([&] { return file_text(d, "link_wake.json").ends_with(saved); }))
        << c.what << ": " << file_text(d, "link_wake.json");
    EXPECT_NE(file_text(d, "comm.log")
                  .find(c.id.substr(0, 10) + "…: пара пробуждения убрана — контакт больше не может будить этот телефон"),
              std::string::npos)
        << c.what;
    EXPECT_TRUE(wait_for([&] { return cancelled(service_->requests_of("wake_register"), pair.first); })) << c.what;
    service_->hold_answers(false);
    EXPECT_TRUE(wait_for([&] { return file_text(d, "link_wake.json").ends_with("\"contacts\":{},\"contacts_old\":[]}"); }))
        << c.what << ": " << file_text(d, "link_wake.json");
  }
}

// Archiving keeps the contact among those this device announces itself to, so it keeps
// its pair; unblocking withdraws nothing.
TEST_F(ContactWakeTest, ArchivedOrUnblockedContactKeepsItsPair) {
  TestDevice& d = device_without_announce("Компьютер");
  add_contacts(d, {Json{{"id", "bertaid"}, {"nick", "Берта"}, {"state", "active"}, {"ts", 1}}});
  const WakePairText pair = contact_with_pair(d, "bertaid");
  ASSERT_OK(contact_block_archive(*d.node, "bertaid", Json{{"archived", true}}));
  ASSERT_OK(contact_block_archive(*d.node, "bertaid", Json{{"blocked", false}}));
  EXPECT_EQ(wake_pair_for(d.node, "bertaid"), pair);
  {
    std::lock_guard lock(st(d).wake_mu);
    EXPECT_TRUE(st(d).wake.contacts_old.empty());
  }
  EXPECT_EQ(file_text(d, "comm.log").find("пара пробуждения убрана"), std::string::npos);
  EXPECT_TRUE(service_->requests_of("wake_register").empty());
}

}  // namespace
}  // namespace korvel
