// Contact requests and answers between real nodes in one process over the endpoint on
// 127.0.0.1, on a clock the test moves.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/environment.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/pairing.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "tests/features/delivery/chat_peer.h"
#include "tests/support/link_harness.h"
#include "tests/support/profiles.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::TestDevice;

Json profile(std::string id, std::string nick) { return testing::profile_of(std::move(id), std::move(nick), "f", 30); }

class ContactFlowTest : public testing::LinkHarness {
 protected:
  // Own devices answer "comm_sync" as their request servers do.
  static void serve_comm_sync(testing::OwnRequestDouble& own) {
    own.serve_kind("comm_sync", [](LinkNode& target, const std::string& sender, const Json& req) -> Result<Json> {
      return comm_sync_serve(target, sender, req);
    });
  }

  TestDevice& person(const std::string& name, const std::string& id) {
    TestDevice& d = device(name);
    EXPECT_OK(comm_profile_put(*d.node, profile(id, name)));
    return d;
  }
  // A new contact QR of `d`: its text.
  std::string show_qr(TestDevice& d) {
    d.events->clear();
    drive(comm_qr_task(d.node));
    auto qr = d.events->of("comm_qr");
    EXPECT_EQ(qr.size(), 1u);
    if (qr.empty()) return "";
    EXPECT_EQ(qr[0]["ttl"], 300);
    return qr[0]["code"].get<std::string>();
  }
  static std::string code_of(const std::string& text) { return text.substr(text.find("?contact=") + 9); }
  // The refusals `a`'s first outbox item has met, -1 once the outbox is empty.
  int misses(TestDevice& a) {
    auto items = kv_get(*a.node, "comm_outbox")->value("items", Json::array());
    return items.empty() ? -1 : items[0].value("miss", 0);
  }
  // Anna answers Berta's request after Berta forgot it, and waits for the first refusal.
  void answer_a_forgotten_request(TestDevice& a, TestDevice& b) {
    const std::string qr = show_qr(a);
    ASSERT_EQ(scan(b, qr)["ok"], true);
    ASSERT_OK(contacts_retire_key(*b.node, code_of(qr)));
    ASSERT_OK(contact_answer_request(a.node, code_of(qr), true));
    ASSERT_TRUE(testing::eventually([&] { return misses(a) >= 1; }, std::chrono::seconds(30),
                                    [&] { clock_->advance(std::chrono::seconds(1)); }));
  }
  ContactList list(TestDevice& d) {
    auto l = contacts_load(*d.node);
    EXPECT_OK(l);
    return l ? *l : ContactList{};
  }
  static std::vector<Json> with_id(const ContactList& l, const std::string& id) {
    std::vector<Json> out;
    for (const auto& r : l) {
      if (r.value("id", "") == id) out.push_back(r);
    }
    return out;
  }
  Json last_adding(TestDevice& d) {
    auto all = d.events->of("comm_adding");
    return all.empty() ? Json() : all.back();
  }
  // B scans A's QR; the adding's final event.
  Json scan(TestDevice& b, const std::string& text) {
    drive(contact_send_request(b.node, text));
    return last_adding(b);
  }
};

TEST_F(ContactFlowTest, RequestAnswerAndTheEventShapes) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("Берта", "bertaid");
  const std::string qr = show_qr(a);
  Json done = scan(b, qr);
  EXPECT_EQ(done, (Json{{"type", "comm_adding"}, {"done", true}, {"ok", true}, {"nick", "Анна"}}));
  EXPECT_EQ(b.events->of("comm_adding").front(), (Json{{"type", "comm_adding"}, {"left", 300}}));

  auto req = a.events->of("comm_request");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["key"], code_of(qr));
  EXPECT_EQ(req[0]["card"]["id"], "bertaid");
  auto on_a = with_id(list(a), "bertaid");
  ASSERT_EQ(on_a.size(), 1u);
  EXPECT_EQ(on_a[0]["state"], "incoming");
  EXPECT_EQ(on_a[0]["endpoint"], own_id(*b.node));
  auto on_b = with_id(list(b), "annaid");
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0]["state"], "pending");
  EXPECT_EQ(on_b[0]["key"], code_of(qr));

  // The list event of A shows the request.
  Json ev = comm_contacts_event(*a.node);
  ASSERT_EQ(ev["items"].size(), 1u);
  EXPECT_EQ(ev["items"][0]["state"], "incoming");
  EXPECT_EQ(ev["items"][0]["last"], nullptr);
  EXPECT_EQ(ev["groups"], Json::array());

  // A accepts; the outbox carries the answer to B.
  ASSERT_OK(contact_answer_request(a.node, code_of(qr), true));
  EXPECT_EQ(contact_answer_request(a.node, code_of(qr), true).error().message(), "заявки уже нет");
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto r = with_id(list(b), "annaid");
        return r.size() == 1 && r[0]["state"] == "active";
      },
      std::chrono::seconds(30), [&] { clock_->advance(std::chrono::seconds(1)); }));
  EXPECT_EQ(with_id(list(a), "bertaid")[0]["state"], "active");
  ASSERT_TRUE(testing::eventually([&] { return kv_get(*a.node, "comm_outbox")->value("items", Json::array()).empty(); },
                                  std::chrono::seconds(20)));
  EXPECT_EQ(comm_contacts_event(*b.node)["items"][0]["state"], "active");

  // What the postman reads before it delivers to the contact.
  auto ctx = postman_contact_context(*b.node, "annaid");
  ASSERT_OK(ctx);
  EXPECT_EQ(ctx->my_id, "bertaid");
  EXPECT_EQ(ctx->own_devices[0]["id"], own_id(*b.node));
  EXPECT_EQ(postman_contact_context(*b.node, "nobody").error().message(), "такого контакта нет");
  ASSERT_OK(contact_block_archive(*b.node, "annaid", Json{{"blocked", true}, {"archived", "yes"}}));
  EXPECT_EQ(postman_contact_context(*b.node, "annaid").error().message(),
            "контакт заблокирован — разблокируйте его в профиле, чтобы написать");
  EXPECT_OK(comm_diag_context(*b.node, "annaid"));
  EXPECT_EQ(comm_contacts_event(*b.node)["items"][0]["archived"], false);
}

TEST_F(ContactFlowTest, DeclineRemovesBothRecords) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("Берта", "bertaid");
  const std::string qr = show_qr(a);
  ASSERT_EQ(scan(b, qr)["ok"], true);
  ASSERT_OK(contact_answer_request(a.node, code_of(qr), false));
  EXPECT_EQ(with_id(list(a), "bertaid")[0]["state"], "declined");
  ASSERT_TRUE(testing::eventually(
      [&] {
        return with_id(list(b), "annaid")[0]["state"] == "removed" && with_id(list(a), "bertaid")[0]["state"] == "removed";
      },
      std::chrono::seconds(30), [&] { clock_->advance(std::chrono::seconds(1)); }));
  EXPECT_TRUE(comm_contacts_event(*a.node)["items"].empty());
  EXPECT_TRUE(comm_contacts_event(*b.node)["items"].empty());
  // The words about Анна agree with her sex.
  std::vector<std::string> toasts;
  for (const Json& t : b.events->of("toast")) toasts.push_back(t.value("text", ""));
  for (const char* want : {"Заявка отправлена — «Анна» должна подтвердить", "«Анна» отклонила заявку"}) {
    EXPECT_NE(std::find(toasts.begin(), toasts.end(), want), toasts.end()) << want;
  }
  // The refusal's toast says by its fields, beside the text, whose request was declined.
  std::vector<Json> declined;
  for (const Json& t : b.events->of("toast")) {
    if (t.contains("declined")) declined.push_back(t);
  }
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0], (Json{{"type", "toast"},
                               {"about", "contact_answer"},
                               {"declined", true},
                               {"id", "annaid"},
                               {"nick", "Анна"},
                               {"gender", "f"},
                               {"text", "«Анна» отклонила заявку"}}));
  // The side that declined hears no such toast.
  for (const Json& t : a.events->of("toast")) EXPECT_FALSE(t.contains("declined")) << t.dump();
}

TEST_F(ContactFlowTest, CodeIsRefusedAfterItsTimeAndAfterUseAndARepeatGetsTheCardAgain) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("Берта", "bertaid");
  const std::string stale = "QR устарел или уже использован — попросите показать новый";

  // 300 s after it was shown the code is refused, and stays in its slot.
  std::string qr = show_qr(a);
  clock_->advance(std::chrono::seconds(300));
  Json done = scan(b, qr);
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["error"], stale);
  EXPECT_TRUE(with_id(list(b), "annaid").empty());
  // A code refused as stale was not spent: the page that shows it hears nothing.
  EXPECT_TRUE(a.events->of("comm_qr_used").empty());

  // A fresh code at 299 s passes; a second device presenting it afterwards is refused.
  qr = show_qr(a);
  clock_->advance(std::chrono::seconds(299));
  Json own_b = *comm_my_card(*b.node);
  Json request{{"t", "request"},
               {"key", code_of(qr)},
               {"card", own_b},
               {"ticket", p2p::Ticket::format(b.node->endpoint.node_addr())}};
  auto first = contact_serve_request(*a.node, own_id(*b.node), request);
  ASSERT_OK(first);
  EXPECT_EQ((*first)["card"]["id"], "annaid");
  const auto spent = [&] {
    std::vector<std::string> keys;
    for (const Json& e : a.events->of("comm_qr_used")) keys.push_back(e.value("key", ""));
    return keys;
  };
  EXPECT_EQ(spent(), std::vector<std::string>{code_of(qr)});

  // The same device repeating its request within 300 s gets the card again, nothing more.
  const size_t requests = a.events->of("comm_request").size();
  auto repeat = contact_serve_request(*a.node, own_id(*b.node), request);
  ASSERT_OK(repeat);
  EXPECT_EQ((*repeat)["card"]["id"], "annaid");
  EXPECT_EQ(with_id(list(a), "bertaid").size(), 1u);
  EXPECT_EQ(a.events->of("comm_request").size(), requests);
  EXPECT_EQ(spent(), std::vector<std::string>{code_of(qr)});

  TestDevice& c = person("Вера", "veraid");
  Json own_c = *comm_my_card(*c.node);
  Json other{{"t", "request"},
             {"key", code_of(qr)},
             {"card", own_c},
             {"ticket", p2p::Ticket::format(c.node->endpoint.node_addr())}};
  EXPECT_EQ(contact_serve_request(*a.node, own_id(*c.node), other).error().message(), stale);
  // A ticket of another device than the sender's is refused (and uses the code up).
  qr = show_qr(a);
  other["key"] = code_of(qr);
  EXPECT_EQ(contact_serve_request(*a.node, own_id(*b.node), other).error().message(),
            "адрес для ответа не совпадает с устройством");
  // Refused, the code is spent all the same, and the page that shows it is told so.
  EXPECT_EQ(spent(), std::vector<std::string>{code_of(qr)});
  EXPECT_EQ(contact_serve_request(*a.node, own_id(*c.node), other).error().message(), stale);
  EXPECT_EQ(spent(), std::vector<std::string>{code_of(qr)});
}

TEST_F(ContactFlowTest, StrangerClaimingAContactsIdLeavesTheContactAlone) {
  testing::JournalLog journal;
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("Берта", "bertaid");
  std::string qr = show_qr(a);
  ASSERT_EQ(scan(b, qr)["ok"], true);
  ASSERT_OK(contact_answer_request(a.node, code_of(qr), true));
  const Json before = with_id(list(a), "bertaid").at(0);
  ASSERT_EQ(before["state"], "active");

  // A stranger with a fresh QR of A and a profile that names B's id.
  TestDevice& s = person("Берта", "bertaid");
  qr = show_qr(a);
  Json done = scan(s, qr);
  EXPECT_EQ(done["ok"], true);
  auto records = with_id(list(a), "bertaid");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], before);
  EXPECT_EQ(records[1]["state"], "incoming");
  EXPECT_EQ(records[1]["endpoint"], own_id(*s.node));
  bool journaled = false;
  for (const auto& e : journal.items()) {
    journaled = journaled || (e["kind"] == "security" && e["text"].get<std::string>().find("чужого устройства") !=
                                                             std::string::npos);
  }
  EXPECT_TRUE(journaled);
  // The stranger's request is never accepted over the contact, and its key never
  // answers for the contact.
  EXPECT_NE(contact_answer_request(a.node, code_of(qr), true).error().message().find("только отклонить"),
            std::string::npos);
  auto stranger_answer = contact_serve_answer(*a.node, own_id(*s.node), Json{{"key", before["key"]}, {"accept", false}});
  ASSERT_FALSE(stranger_answer);
  EXPECT_EQ(stranger_answer.error().message(), "такой заявки нет");
  EXPECT_EQ(stranger_answer.error().code(), "no_request");
  EXPECT_EQ(with_id(list(a), "bertaid").at(0), before);
  ASSERT_OK(contact_answer_request(a.node, code_of(qr), false));
  EXPECT_EQ(with_id(list(a), "bertaid").at(0), before);
}

TEST_F(ContactFlowTest, ProfileWithoutDataIsRefusedAndKept) {
  TestDevice& a = person("Анна", "annaid");
  EXPECT_EQ(comm_profile_put(*a.node, Json()).error().message(), "нет данных профиля");
  EXPECT_EQ(comm_profile_put(*a.node, Json::array()).error().message(), "нет данных профиля");
  Json ev = comm_get_event(*a.node);
  EXPECT_EQ(ev["data"]["nick"], "Анна");
  EXPECT_EQ(ev["none"], false);
  EXPECT_EQ(ev["choice"], nullptr);
  // Folds carry their own stamp and survive a later save without them.
  ASSERT_OK(comm_folds_save(*a.node, Json{{"family", true}, {"groups", "yes"}}));
  ASSERT_OK(comm_profile_put(*a.node, profile("annaid", "Аня")));
  ev = comm_get_event(*a.node);
  EXPECT_EQ(ev["data"]["folds"]["family"], true);
  EXPECT_FALSE(ev["data"]["folds"].contains("groups"));
}

TEST_F(ContactFlowTest, OwnDevicesShareListAndProfileByStamps) {
  TestDevice& a1 = person("Анна", "annaid");
  TestDevice& a2 = device("Анна-2");
  TestDevice& b = person("Берта", "bertaid");
  testing::pair_in_memory(a1, a2);
  testing::OwnRequestDouble own;
  serve_comm_sync(own);
  own.add(a1.node);

  // A contact made while the second device is away.
  std::string qr = show_qr(b);
  ASSERT_EQ(scan(a1, qr)["ok"], true);
  EXPECT_FALSE(drive(comm_sync_push(a1.node, own_id(*a2.node), false)).has_value());

  // Back: the next pass brings it level, profile included (the new device had none).
  own.add(a2.node);
  drive(comm_sync_push_all(a1.node, std::nullopt));
  EXPECT_EQ(with_id(list(a2), "bertaid").size(), 1u);
  EXPECT_EQ(comm_get_event(*a2.node)["data"]["nick"], "Анна");

  // The newer profile wins on both sides; folds changed alone on the other survive.
  clock_->advance(std::chrono::seconds(5));
  ASSERT_OK(comm_profile_put(*a2.node, profile("annaid", "Аня")));
  clock_->advance(std::chrono::seconds(5));
  ASSERT_OK(comm_folds_save(*a1.node, Json{{"groups", true}}));
  ASSERT_OK(drive(comm_sync_push(a1.node, own_id(*a2.node), false)));
  for (TestDevice* d : {&a1, &a2}) {
    Json p = comm_get_event(*d->node)["data"];
    EXPECT_EQ(p["nick"], "Аня");
    EXPECT_EQ(p["folds"]["groups"], true);
  }

  // Different ids: nothing is merged, not even the contacts.
  ASSERT_OK(comm_profile_put(*a2.node, profile("otherid", "Аня")));
  ASSERT_OK(contacts_save(*a2.node, {}));
  ASSERT_OK(drive(comm_sync_push(a1.node, own_id(*a2.node), false)));
  EXPECT_TRUE(list(a2).empty());
  EXPECT_EQ(comm_get_event(*a1.node)["data"]["id"], "annaid");
}

// The clock stands still here, so the answer is stamped in the millisecond of the request
// the other own device already holds: it must still take the answer.
TEST_F(ContactFlowTest, AnAnswerInTheMillisecondOfItsRequestReachesTheOtherOwnDevice) {
  TestDevice& a1 = person("Анна", "annaid");
  TestDevice& a2 = device("Анна-2");
  TestDevice& b = person("Берта", "bertaid");
  testing::pair_in_memory(a1, a2);
  testing::OwnRequestDouble own;
  serve_comm_sync(own);
  own.add(a1.node);
  own.add(a2.node);

  const std::string qr = show_qr(a1);
  ASSERT_EQ(scan(b, qr)["ok"], true);
  ASSERT_OK(drive(comm_sync_push(a1.node, own_id(*a2.node), false)));
  ASSERT_EQ(with_id(list(a2), "bertaid").size(), 1u);
  EXPECT_EQ(with_id(list(a2), "bertaid")[0]["state"], "incoming");

  ASSERT_OK(contact_answer_request(a1.node, code_of(qr), true));
  ASSERT_OK(drive(comm_sync_push(a1.node, own_id(*a2.node), false)));
  for (TestDevice* d : {&a1, &a2}) {
    auto r = with_id(list(*d), "bertaid");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["state"], "active");
  }
  EXPECT_EQ(with_id(list(a2), "bertaid")[0]["ts"], with_id(list(a1), "bertaid")[0]["ts"]);

  // A second change in that millisecond, through the usual change of the list, goes too.
  ASSERT_OK(contact_block_archive(*a1.node, "bertaid", Json{{"archived", true}}));
  ASSERT_OK(drive(comm_sync_push(a1.node, own_id(*a2.node), false)));
  EXPECT_EQ(with_id(list(a2), "bertaid")[0]["archived"], true);
}

TEST_F(ContactFlowTest, PairingWithDifferentProfilesAsksOrRefuses) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person(" анна", "otherid");
  const Json theirs = contacts::communicator_summary(*b.node);
  EXPECT_EQ(theirs["contacts"], 0);
  auto check = contacts::communicator_pair_check(*a.node, theirs);
  ASSERT_OK(check);
  EXPECT_TRUE(*check);
  contacts::communicator_ask_choice(*a.node, own_id(*b.node), "Второе", theirs);
  auto choice = a.events->of("comm_choice");
  ASSERT_EQ(choice.size(), 1u);
  EXPECT_EQ(choice[0]["choice"]["theirs"]["id"], "otherid");
  EXPECT_EQ(comm_get_event(*a.node)["choice"]["peer"], own_id(*b.node));

  ASSERT_OK(comm_profile_put(*b.node, Json{{"id", "otherid"}, {"nick", "Анна"}, {"gender", "f"}, {"age", 31}}));
  EXPECT_NE(contacts::communicator_pair_check(*a.node, contacts::communicator_summary(*b.node)).error().message().find(
                "разные профили"),
            std::string::npos);
  ASSERT_OK(comm_profile_put(*b.node, profile("annaid", "X")));
  EXPECT_FALSE(*contacts::communicator_pair_check(*a.node, contacts::communicator_summary(*b.node)));
  EXPECT_FALSE(*contacts::communicator_pair_check(*a.node, Json()));
}


TEST_F(ContactFlowTest, StealthedDeviceClosesWithItsCodeAndStealthRefusesAtOnce) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("Берта", "bertaid");
  const std::string qr = show_qr(a);
  {
    std::lock_guard lock(a.node->sec_mu);
    a.node->sec.stealth = Stealth{.since = 1};
  }
  auto parsed = contact_qr_parse(qr);
  ASSERT_OK(parsed);
  auto tried = drive(contact_connect(b.node, parsed->addr, Json{{"t", "request"}}));
  ASSERT_FALSE(tried.has_value());
  EXPECT_NE(tried.error().long_text().find("код 1: stealth"), std::string::npos) << tried.error().long_text();
  {
    std::lock_guard lock(b.node->sec_mu);
    b.node->sec.stealth = Stealth{.since = 1};
  }
  tried = drive(contact_connect(b.node, parsed->addr, Json{{"t", "request"}}));
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error().message(), "режим невидимки — связи с устройствами нет");
}

TEST_F(ContactFlowTest, OwnDevicesNeverEnterAContactsCard) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& a2 = device("Анна-2");
  TestDevice& b = person("Берта", "bertaid");
  testing::pair_in_memory(a, a2);
  const std::string qr = show_qr(a);
  Json card = *comm_my_card(*b.node);
  card["devices"].push_back(Json{{"id", own_id(*a2.node)}, {"app", "veko"}});
  card["devices"].push_back(Json{{"id", own_id(*a.node)}, {"app", "veko"}});
  Json request{{"t", "request"},
               {"key", code_of(qr)},
               {"card", card},
               {"ticket", p2p::Ticket::format(b.node->endpoint.node_addr())}};
  ASSERT_OK(contact_serve_request(*a.node, own_id(*b.node), request));
  auto rec = with_id(list(a), "bertaid");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_FALSE(contact_owns_device(rec[0], own_id(*a2.node)));
  EXPECT_FALSE(contact_owns_device(rec[0], own_id(*a.node)));
  EXPECT_TRUE(contact_owns_device(rec[0], own_id(*b.node)));
}

TEST_F(ContactFlowTest, BlockedContactIsNeverRenewedByItsRequest) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("Берта", "bertaid");
  std::string qr = show_qr(a);
  ASSERT_EQ(scan(b, qr)["ok"], true);
  ASSERT_OK(contact_answer_request(a.node, code_of(qr), true));
  ASSERT_TRUE(testing::eventually([&] { return kv_get(*a.node, "comm_outbox")->value("items", Json::array()).empty(); },
                                  std::chrono::seconds(30), [&] { clock_->advance(std::chrono::seconds(1)); }));
  ASSERT_OK(contact_block_archive(*a.node, "bertaid", Json{{"blocked", true}}));
  const Json before = with_id(list(a), "bertaid").at(0);
  qr = show_qr(a);
  Json done = scan(b, qr);
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["error"], "заявка не принята");
  EXPECT_EQ(with_id(list(a), "bertaid").at(0), before);
  EXPECT_TRUE(kv_get(*a.node, "comm_outbox")->value("items", Json::array()).empty());
}


// The pairing protocol itself carries the summaries: matching profiles of two ids ask for
// the choice on the scanning device; different people are refused on both sides.
TEST_F(ContactFlowTest, PairingAsksForTheChoiceThroughTheHello) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("АННА ", "otherid");
  auto pair_text = [&](TestDevice& d) {
    d.events->clear();
    drive(pair_qr_task(d.node));
    auto t = d.events->of("link", "ticket");
    return t.empty() ? std::string() : t.back().value("ticket", "");
  };
  drive(pair_by_ticket(b.node, pair_text(a)));
  auto choice = b.events->of("comm_choice");
  ASSERT_EQ(choice.size(), 1u);
  EXPECT_EQ(choice[0]["choice"]["peer"], own_id(*a.node));
  EXPECT_EQ(choice[0]["choice"]["theirs"]["id"], "annaid");
  EXPECT_TRUE(is_own_device(*b.node, own_id(*a.node)));

  // The user keeps this device's profile: the other device takes it over.
  testing::OwnRequestDouble own;
  serve_comm_sync(own);
  own.add(a.node);
  own.add(b.node);
  drive(comm_profile_pick_task(b.node, ""));
  EXPECT_TRUE(b.events->of("error").empty());
  EXPECT_EQ(comm_get_event(*a.node)["data"]["id"], "otherid");
  EXPECT_EQ(comm_get_event(*b.node)["choice"], nullptr);
  drive(comm_profile_pick_task(b.node, "theirs"));
  ASSERT_FALSE(b.events->of("error").empty());
  EXPECT_EQ(b.events->of("error").back()["text"], "Профиль не выбран: выбирать нечего");

  TestDevice& c = person("Вера", "veraid");
  drive(pair_by_ticket(c.node, pair_text(a)));
  EXPECT_FALSE(is_own_device(*c.node, own_id(*a.node)));
  EXPECT_FALSE(is_own_device(*a.node, own_id(*c.node)));
}


// An answer whose requester no longer knows the key is refused; the fifth refusal gives
// the item up and retires the record.
TEST_F(ContactFlowTest, AnswerRefusedForGoodIsGivenUpAfterFiveRefusals) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("Берта", "bertaid");
  answer_a_forgotten_request(a, b);
  // Each pass counts one more refusal (the worker may add a pass of its own).
  int passes = 0;
  for (int last = misses(a); last != -1 && passes < 6; ++passes) {
    EXPECT_LE(last, 4);
    drive(contact_outbox_deliver(a.node));
    const int now = misses(a);
    EXPECT_TRUE(now == -1 || now > last) << now << " after " << last;
    last = now;
  }
  EXPECT_LE(passes, 4);
  EXPECT_EQ(misses(a), -1);
  EXPECT_EQ(with_id(list(a), "bertaid").at(0)["state"], "removed");
  auto errors = a.events->of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"], "Контакт «Берта» не добавлен: у него заявка не сохранилась. Покажите ему QR ещё раз");
}

// A refusal comes back with its code: the answer's own, else the one the text of a device
// that predates the codes stands for; the words beside a code do not count.
TEST_F(ContactFlowTest, RefusalsCarryTheirCodeWhateverTheirWords) {
  TestDevice& a = person("Анна", "annaid");
  testing::ChatPeer old(*rt_, std::string(kContactAlpn));
  struct Row {
    Json answer;
    std::string code;
  };
  const Row rows[] = {
      {Json{{"error", "такой заявки нет"}}, "no_request"},
      {Json{{"error", "отказ: такой заявки нет"}}, "no_request"},
      {Json{{"error", "заявка не найдена"}, {"code", "no_request"}}, "no_request"},
      {Json{{"error", "такой заявки нет"}, {"code", "later"}}, "later"},
      {Json{{"error", "неверный запрос"}}, ""},
      {Json{{"error", "анонимные пользователи добавляют только пользователей своего пола"}}, "sex_rule"},
      {Json{{"error", "пользователя другого пола можно добавить только махраму — подтверждение через Семью появится позже"}},
       "sex_rule"},
  };
  for (const Row& row : rows) {
    old.set([&](const Json&) -> std::optional<Json> { return row.answer; });
    auto reply = drive(contact_connect(a.node, old.addr(), Json{{"t", "answer"}, {"key", "k"}, {"accept", true}}));
    ASSERT_OK(reply) << row.answer;
    ASSERT_TRUE(reply->refusal) << row.answer;
    EXPECT_EQ(*reply->refusal, row.answer["error"]) << row.answer;
    EXPECT_EQ(reply->refusal_code, row.code) << row.answer;
  }
  old.close(*rt_);
}

// A request the sex rule refuses, on the asked side or on the asking one: the end of the
// adding names the asked device, and it and the error carry the rule's code beside the text.
TEST_F(ContactFlowTest, ASexRuleRefusalCarriesItsCodeAndTheAskedDevice) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("Борис", "borisid");
  ASSERT_OK(comm_profile_put(*b.node, testing::profile_of("borisid", "Борис", "m", 30)));
  const std::string why = "анонимные пользователи добавляют только пользователей своего пола";
  EXPECT_EQ(scan(b, show_qr(a)), (Json{{"type", "comm_adding"},
                                       {"done", true},
                                       {"ok", false},
                                       {"error", why},
                                       {"code", "sex_rule"},
                                       {"device", own_id(*a.node)}}));
  const auto errors = b.events->of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (Json{{"type", "error"}, {"about", "contact_add"}, {"code", "sex_rule"},
                             {"text", "Контакт не добавлен: " + why}}));
}

// Two passes at once (the worker's beside one an answer started) each count their refusal,
// and the item is given up once, with one error.
TEST_F(ContactFlowTest, ConcurrentPassesGiveARefusedAnswerUpOnce) {
  TestDevice& a = person("Анна", "annaid");
  TestDevice& b = person("Берта", "bertaid");
  answer_a_forgotten_request(a, b);
  auto two_passes = [](Link node) -> asio::awaitable<void> {
    TaskSet passes;
    auto ex = co_await asio::this_coro::executor;
    passes.spawn(ex, contact_outbox_deliver(node), "pass one");
    passes.spawn(ex, contact_outbox_deliver(node), "pass two");
    co_await passes.join();
  };
  for (int round = 0; round < 4 && misses(a) != -1; ++round) drive(two_passes(a.node));
  EXPECT_EQ(misses(a), -1);
  EXPECT_EQ(a.events->of("error").size(), 1u);
}

// A stream to "korvel/contact/1" of `to` that ends before its request; the connection is
// kept, so the server sees the stream end rather than the connection go.
asio::awaitable<Result<p2p::Connection>> empty_request(p2p::Endpoint from, p2p::NodeAddr to) {
  auto conn = co_await from.connect(std::move(to), std::string(kContactAlpn));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto streams = co_await conn->open_bi();
  if (!streams) co_return std::unexpected(std::move(streams).error());
  if (Status sent = streams->first.finish(); !sent) co_return std::unexpected(std::move(sent).error());
  co_return std::move(*conn);
}

// Two nodes in one process, each in its own environment: the protocol server's
// «запрос от …» line reaches only the environment of the node that served the request,
// never the other node's nor the process's log.
TEST_F(ContactFlowTest, RequestLinesStayInTheEnvironmentOfTheServingNode) {
  auto env_a = std::make_shared<MemoryEnvironment>(clock_, 1);
  auto env_b = std::make_shared<MemoryEnvironment>(clock_, 2);
  TestDevice& a = device("Анна", TestDevice::loopback_options(env_a));
  TestDevice& b = device("Берта", TestDevice::loopback_options(env_b));
  ASSERT_EQ(a.node->env, env_a);
  const std::string from_a = "contact: запрос от " + short_id(own_id(*a.node)) + ": ";
  const std::string from_b = "contact: запрос от " + short_id(own_id(*b.node)) + ": ";
  auto count = [](const std::vector<std::string>& lines, const std::string& start) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  };

  auto to_b = testing::run_real_time(*rt_, empty_request(a.node->endpoint, b.node->endpoint.node_addr()));
  ASSERT_OK(to_b);
  ASSERT_TRUE(testing::eventually([&] { return count(env_b->log_lines(), from_a) == 1; }));
  auto to_a = testing::run_real_time(*rt_, empty_request(b.node->endpoint, a.node->endpoint.node_addr()));
  ASSERT_OK(to_a);
  ASSERT_TRUE(testing::eventually([&] { return count(env_a->log_lines(), from_b) == 1; }));

  EXPECT_EQ(count(env_a->log_lines(), from_a), 0);
  EXPECT_EQ(count(env_b->log_lines(), from_b), 0);
  EXPECT_EQ(count(env_b->log_lines(), from_a), 1);
  for (const std::string& line : diag_lines()) {
    EXPECT_EQ(line.find(from_a), std::string::npos) << line;
    EXPECT_EQ(line.find(from_b), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace korvel
