#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "tests/features/notify/notify_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::NotifyHarness;
using testing::TestDevice;

std::string reg_bytes(const std::string& token, const std::string& id, const std::string& key, bool registered,
                      const std::string& old) {
  return "{\"token\":\"" + token + "\",\"id\":\"" + id + "\",\"key\":\"" + key + "\",\"registered\":" +
         (registered ? "true" : "false") + ",\"old\":" + old + ",\"tree\":[],\"contacts\":{},\"contacts_old\":[]}";
}

using WakeTest = NotifyHarness;

// The token's way through set, repeat, refusal, change and removal, as the file holds it.
TEST_F(WakeTest, TokenTableGivesExactFileBytes) {
  auto& d = device("Компьютер");
  auto file = [&] { return file_text(d, "link_wake.json"); };

  wake_set_token(d.node, "  tokA\n");
  ASSERT_TRUE(wait_for([&] { return st(d).wake.registered; }));
  const std::string id = st(d).wake.id, key = st(d).wake.key;
  ASSERT_EQ(id.size(), 32u);
  ASSERT_EQ(key.size(), 64u);
  ASSERT_TRUE(wait_for([&] { return file() == reg_bytes("tokA", id, key, true, "null"); })) << file();
  auto sent = service_->requests_of("wake_register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"id", id}, {"key", key}, {"t", "wake_register"}, {"token", "tokA"}}));

  struct Step {
    const char* token;
    std::string bytes;  // the file once the step has settled
    size_t registers;   // requests the service has seen by then
  };
  const Step steps[] = {
      {"tokA", reg_bytes("tokA", id, key, true, "null"), 1},             // the same token: nothing
      {"tok A", reg_bytes("tokA", id, key, true, "null"), 1},            // a space inside: refused
      {"tokБ", reg_bytes("tokA", id, key, true, "null"), 1},             // not ASCII: refused
      {"tokB", reg_bytes("tokB", id, key, true, "null"), 2},             // a new token keeps the pair
      {"", reg_bytes("", "", "", false, "null"), 3},                     // removed: the pair is withdrawn
  };
  for (const Step& s : steps) {
    // A start while a run goes changes nothing: each token goes in once the run before it ended.
    ASSERT_TRUE(wait_for([&] { return !st(d).wake_register_running.load(); }));
    wake_set_token(d.node, s.token);
    EXPECT_TRUE(wait_for([&] { return file() == s.bytes && service_->requests().size() == s.registers; }))
        << s.token << ": " << file();
  }
  auto last = service_->requests().back();
  EXPECT_EQ(last, (Json{{"id", id}, {"key", key}, {"t", "wake_register"}, {"token", ""}}));
  EXPECT_EQ(std::filesystem::status(d.data() / "link_wake.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A device that leaves the tree takes the own pair with it: a new pair is registered and
// the old one cancelled.
TEST_F(WakeTest, RemovingADeviceListedInTreeRotatesTheOwnPair) {
  auto& a = device("Компьютер");
  auto& b = device("Ноутбук");
  register_token(a, "tokA");
  const std::string first = st(a).wake.id;
  const std::string other = own_id(*b.node);
  {
    std::lock_guard lock(a.node->topo_mu);
    DevRec rec;
    rec.id = other;
    rec.kind = "laptop";
    rec.ver = 1;
    a.node->topo[other] = rec;
  }
  topo_save(*a.node);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(st(a).wake_mu);
    return st(a).wake.tree == std::vector<std::string>{other};
  }));
  // A start while a run goes changes nothing: the rotation's registration comes once the
  // run before it has ended.
  ASSERT_TRUE(wait_for([&] { return !st(a).wake_register_running.load(); }));
  {
    std::lock_guard lock(a.node->topo_mu);
    a.node->topo[other].removed = true;
  }
  topo_save(*a.node);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(st(a).wake_mu);
    return st(a).wake.registered && st(a).wake.id != first && !st(a).wake.old;
  }));
  bool cancelled = false;
  for (const auto& r : service_->requests_of("wake_register")) cancelled |= r["id"] == first && r["token"] == "";
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(wake_own_pair(*a.node).id, st(a).wake.id);
  EXPECT_TRUE(st(a).wake.tree.empty());
}

// A withdrawal waits through a service that is gone and is settled by the next run once it
// is back; a refusal of the service settles it too.
TEST_F(WakeTest, WithdrawnPairStaysUntilTheServiceAnswers) {
  auto& d = device_without_announce("Компьютер");
  register_token(d, "tokA");
  ASSERT_FALSE(wake_pair_for(d.node, "party-1").has_value());
  ASSERT_TRUE(wait_for([&] { return wake_pair_for(d.node, "party-1").has_value(); }));
  const std::string pair_id = wake_pair_for(d.node, "party-1")->first;
  ASSERT_TRUE(wait_for([&] { return !st(d).wake_register_running.load(); }));

  service_->stop();
  wake_revoke_contact(d.node, "party-1");
  auto withdrawn = [&] {
    std::lock_guard lock(st(d).wake_mu);
    return st(d).wake.contacts_old;
  };
  ASSERT_EQ(withdrawn().size(), 1u);
  ASSERT_TRUE(wait_for([&] { return !st(d).wake_register_running.load(); }));
  drive(wake_register_task(d.node));
  EXPECT_EQ(withdrawn().size(), 1u);
  EXPECT_NE(file_text(d, "link_wake.json").find(pair_id), std::string::npos);

  // Back again: a later run settles it (the first may still meet the connection that
  // died with the old service and run out its time).
  service_->start();
  EXPECT_TRUE(wait_for([&] {
    if (!st(d).wake_register_running.load()) spawn(rt_->executor(), wake_register_task(d.node), "test run");
    return withdrawn().empty();
  }, std::chrono::seconds(300)));
  bool cancelled = false;
  for (const auto& r : service_->requests_of("wake_register")) cancelled |= r["id"] == pair_id && r["token"] == "";
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(wait_for([&] { return file_text(d, "link_wake.json").find(pair_id) == std::string::npos; }));

  // A refusal is an answer: the pair is forgotten.
  ASSERT_FALSE(wake_pair_for(d.node, "party-2").has_value());
  ASSERT_TRUE(wait_for([&] { return wake_pair_for(d.node, "party-2").has_value(); }));
  ASSERT_TRUE(wait_for([&] { return !st(d).wake_register_running.load(); }));
  service_->set_answer(testing::WakeServiceStandIn::Answer::kRefuse);
  wake_revoke_contact(d.node, "party-2");
  ASSERT_TRUE(wait_for([&] { return withdrawn().empty(); }));
}

// A withdrawal asked for while a run waits on the service, after that run read the list,
// waits for the next run: the start it makes finds the run going and changes nothing. The
// clock stands still, so no timed run comes between.
TEST_F(WakeTest, WithdrawalAskedDuringARunWaitsForTheNextRun) {
  auto& d = device_without_announce("Компьютер");
  register_token(d, "tokA");
  std::vector<std::string> pairs;
  for (const char* party : {"party-1", "party-2"}) {
    ASSERT_FALSE(wake_pair_for(d.node, party).has_value());
    ASSERT_TRUE(wait_for([&] { return wake_pair_for(d.node, party).has_value(); }));
    pairs.push_back(wake_pair_for(d.node, party)->first);
  }
  ASSERT_TRUE(wait_for([&] { return !st(d).wake_register_running.load(); }));
  auto withdrawal_sent = [&](const std::string& id) {
    for (const auto& r : service_->requests_of("wake_register")) {
      if (r["id"] == id && r["token"] == "") return true;
    }
    return false;
  };
  auto withdrawn = [&] {
    std::lock_guard lock(st(d).wake_mu);
    return st(d).wake.contacts_old.size();
  };

  service_->hold_answers(true);
  wake_revoke_contact(d.node, "party-1");
  ASSERT_TRUE(testing::eventually([&] { return withdrawal_sent(pairs[0]); }, std::chrono::seconds(20)));
  wake_revoke_contact(d.node, "party-2");
  ASSERT_EQ(withdrawn(), 2u);
  service_->hold_answers(false);
  EXPECT_TRUE(testing::eventually([&] { return withdrawn() == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(testing::eventually([&] { return !st(d).wake_register_running.load(); }, std::chrono::seconds(20)));
  EXPECT_EQ(withdrawn(), 1u);
  EXPECT_FALSE(withdrawal_sent(pairs[1]));
  drive(wake_register_task(d.node));
  EXPECT_EQ(withdrawn(), 0u);
  EXPECT_TRUE(withdrawal_sent(pairs[1]));
}

// One push per device per 90 s; the line of a push held back gives the whole seconds
// since the last one and the gap left, rounded down once.
TEST_F(WakeTest, APushWithin90SecondsIsHeldBackWithTheGapLeft) {
  auto& d = device_without_announce("Компьютер");
  const std::string phone(64, 'f');
  EXPECT_TRUE(drive(wake_push(d.node, "boris…", phone, std::string(32, 'a'), std::string(64, 'b'))));
  clock_->advance(std::chrono::milliseconds(10500));
  EXPECT_FALSE(drive(wake_push(d.node, "boris…", phone, std::string(32, 'a'), std::string(64, 'b'))));
  EXPECT_NE(file_text(d, "comm.log")
                .find("boris…: push телефону ffffffffff… уже отправлен 10 с назад — следующий не раньше чем через 79 с"),
            std::string::npos)
      << file_text(d, "comm.log");
  EXPECT_EQ(service_->requests_of("wake").size(), 1u);
}

// Own devices are pushed at most once per 30 s; the urgent form goes at once.
TEST_F(WakeTest, OwnDeviceWakeIsThrottled) {
  auto& desktop = device("Компьютер");
  auto& phone = device("Телефон");
  register_token(phone, "tokP");
  mark_phone(desktop, phone);
  const std::string id = own_id(*phone.node);
  wake_own_device(desktop.node, id);
  ASSERT_TRUE(wait_still([&] { return service_->requests_of("wake").size() == 1; }));
  clock_->advance(std::chrono::seconds(10));
  wake_own_device(desktop.node, id);
  clock_->advance(std::chrono::seconds(21));
  wake_own_device(desktop.node, id);
  ASSERT_TRUE(wait_still([&] { return service_->requests_of("wake").size() == 2; }));
  wake_own_device_now(desktop.node, id);
  ASSERT_TRUE(wait_still([&] { return service_->requests_of("wake").size() == 3; }));
  EXPECT_EQ(service_->requests_of("wake")[0],
            (Json{{"id", st(phone).wake.id}, {"key", st(phone).wake.key}, {"t", "wake"}}));
}

// A record that does not read is kept aside, not taken as empty.
TEST(WakeFileTest, ReadingRules) {
  EXPECT_TRUE(wake_reg_from_text("{}").has_value());
  EXPECT_FALSE(wake_reg_from_text(R"({"contacts":{"p":{"id":"a"}}})").has_value());
  EXPECT_FALSE(wake_reg_from_text(R"({"token":"a","token":"b"})").has_value());
  EXPECT_FALSE(wake_reg_from_text(R"({"registered":1})").has_value());
  auto r = wake_reg_from_text(R"({"zzz":1,"old":["i","k"],"contacts":{"p":{"key":"k","id":"i"}}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->old, (WakePairText{"i", "k"}));
  EXPECT_EQ(r->contacts.at("p"), (ContactWake{"i", "k", false}));
  EXPECT_EQ(wake_reg_from_text(wake_reg_to_text(*r)), *r);
}

// While stealth mode is on the wake service is not contacted: neither a registration nor a
// wake goes out; once the mode is lifted the registration runs again.
TEST_F(WakeTest, StealthedDeviceDoesNotContactTheService) {
  auto& d = device("Компьютер");
  register_token(d, "tokA");
  ASSERT_TRUE(wait_for([&] { return !st(d).wake_register_running.load(); }));
  {
    std::lock_guard lock(d.node->sec_mu);
    d.node->sec.stealth = Stealth{.since = 1};
  }
  service_->clear();
  {
    std::lock_guard lock(st(d).wake_mu);
    st(d).wake.registered = false;
  }
  drive(wake_register_task(d.node));
  drive(wake_own_push(d.node, std::string(32, 'a'), std::string(64, 'b'), std::string(64, 'c')));
  EXPECT_TRUE(service_->requests().empty());
  {
    std::lock_guard lock(d.node->sec_mu);
    d.node->sec.stealth.reset();
  }
  drive(wake_register_task(d.node));
  EXPECT_EQ(service_->requests_of("wake_register").size(), 1u);
}

}  // namespace
}  // namespace korvel
