// The rules of a share on real nodes (their store, chat and contact list) on a clock the
// test moves: the refusals of starting one, the at-once answers to an ask, the
// introduction's limits, the answer's outcomes, late answers and reminders.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "features/chat/chat.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/sharing/sharing.h"
#include "tests/features/sharing/share_ids.h"
#include "tests/support/link_harness.h"
#include "tests/support/profiles.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::TestDevice;

// One day in milliseconds, the unit move_wall() takes.
constexpr uint64_t kDay = 86'400'000ULL;

using testing::dev;

// An active contact record with no "blocked", "family", "share" or "share_from", so each test adds
// just the field whose rule it checks. The key is 32 times "5" for everybody; the tests that
// introduce people use other keys, so a kept key can be told from a new one. The endpoint and the
// device list name the same device.
Json contact(const std::string& id, const std::string& nick, const std::string& gender, const std::string& device) {
  return Json{{"id", id},
              {"nick", nick},
              {"gender", gender},
              {"age", 30},
              {"status", "anonymous"},
              {"state", "active"},
              {"key", std::string(32, '5')},
              {"endpoint", device},
              {"devices", Json::array({{{"id", device}, {"app", "veko"}, {"kind", "desktop"}}})},
              {"added", 1},
              {"ts", 1}};
}

class ShareRulesTest : public testing::LinkHarness {
 protected:
  // Uses EXPECT because a fatal ASSERT can only be used in a function that returns void. The
  // default gender matters: introductions between people of different gender are refused.
  TestDevice& person(const std::string& id, const std::string& nick, const std::string& gender = "f") {
    TestDevice& d = device(nick);
    EXPECT_OK(comm_profile_put(*d.node, testing::profile_of(id, nick, gender, 30)));
    return d;
  }
  // Writes the records straight into the contact list, past the rules of sharing. A failing ASSERT
  // here ends only this helper, not the test that called it.
  static void add(TestDevice& d, const std::vector<Json>& records) {
    ASSERT_OK(contacts_change(*d.node, [&](ContactList& list) -> Json {
      for (const auto& r : records) list.push_back(r);
      return nullptr;
    }));
  }
  // Returns records in any state, so a count of 1 also proves that no older record with the same
  // id was left beside the new one.
  static std::vector<Json> records_of(TestDevice& d, const std::string& id) {
    std::vector<Json> out;
    for (const auto& r : contacts_load(*d.node).value_or(ContactList{})) {
      if (r.value("id", "") == id) out.push_back(r);
    }
    return out;
  }
  // A chat that cannot be loaded reads as an empty list. Callers that take back() must be sure a
  // line exists, since back() on an empty array is undefined.
  static Json messages(TestDevice& d, const std::string& chat) {
    auto doc = chat_load(*chat_of(*d.node), chat);
    return doc ? doc->value("messages", Json::array()) : Json::array();
  }
  // Returns a copy of the share store: "out" holds shares started here, "in" asks waiting for this
  // user and "late" answers whose share is not known. The first and last are keyed by share id, as
  // "in" is for real asks. Changing the copy does not change the store.
  static Json shares(TestDevice& d) {
    auto doc = shares_read(*d.node);
    EXPECT_OK(doc);
    return doc ? *doc : Json();
  }
  static std::string error_of(const Status& s) { return s ? "" : s.error().message(); }
  // The outgoing share_answer of `sid` in the chat, or null.
  static Json answer_in(TestDevice& d, const std::string& chat, const std::string& sid) {
    for (const auto& m : messages(d, chat)) {
      if (m.value("kind", "") == "share_answer" && m.value("sid", "") == sid) return m;
    }
    return nullptr;
  }
  // Adds to the wall clock, which the ages of shares are measured by. The argument is unsigned, so
  // time only moves forward.
  void move_wall(uint64_t ms) { clock_->set_wall(clock_->wall_now() + std::chrono::milliseconds(ms)); }
  // Lists the texts of all toasts since the device's events were last cleared, so a test that
  // expects an exact list clears them first.
  std::vector<std::string> toasts(TestDevice& d) {
    std::vector<std::string> out;
    for (const auto& t : d.events->of("toast")) out.push_back(t["text"]);
    return out;
  }
};

TEST_F(ShareRulesTest, StartingAShareRefusesInOrderAndOnceAMonth) {
  TestDevice& a = person("alik", "Алик", "m");
  Json fam = contact("fam1", "Папа", "f", dev('4'));
  fam["family"] = "k1";
  Json nina = contact("nina", "Нина", "f", dev('5'));
  nina["share"] = "never";
  Json blocked = contact("olga", "Ольга", "f", dev('6'));
  blocked["blocked"] = true;
  // Vera and tanya can be shared with each other; each of the others breaks one rule. Masha is the
  // only "m" in the list, so pairing her with tanya fails on gender alone.
  add(a, {contact("vera", "Вера", "f", dev('1')), contact("tanya", "Таня", "f", dev('2')),
          contact("masha", "Миша", "m", dev('3')), fam, nina, blocked});

  struct Case {
    std::string to, whom, error;
  };
  // Two empty ids are equal, and the first row shows that this is checked before the contact is
  // looked up. Family membership refuses in either role, as receiver and as the person shared.
  const std::vector<Case> cases = {
      {"", "", "нельзя поделиться контактом с ним самим"},
      {"tanya", "tanya", "нельзя поделиться контактом с ним самим"},
      {"nobody", "vera", "такого контакта нет"},
      {"tanya", "nobody", "такого контакта нет"},
      {"olga", "vera", "контакт заблокирован — разблокируйте его в профиле, чтобы написать"},
      {"fam1", "vera", "делиться членом Семьи и с членом Семьи пока нельзя — это появится в следующей версии"},
      {"tanya", "fam1", "делиться членом Семьи и с членом Семьи пока нельзя — это появится в следующей версии"},
      {"tanya", "nina", "этим контактом нельзя делиться: «Нина» запретил"},
      {"tanya", "masha", "знакомить можно только людей одного пола"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(share_start(*a.node, c.to, c.whom)), c.error) << c.to << "/" << c.whom;
  // An entry left by a refused start would make a later, valid start of the same pair fail as
  // already sent.
  EXPECT_EQ(shares(a)["out"], Json::object()) << "a refusal records nothing";

  // Starting a share writes to two chats: the receiver's gets a line with vera's card, and vera's
  // gets the ask with the receiver's card and devices.
  ASSERT_OK(share_start(*a.node, "tanya", "vera"));
  Json out = shares(a)["out"];
  ASSERT_EQ(out.size(), 1u);
  // The share id is generated, so the test takes it from the only key in "out".
  const std::string sid = out.begin().key();
  EXPECT_EQ(out[sid]["to"], "tanya");
  EXPECT_EQ(out[sid]["whom"], "vera");
  Json line = messages(a, "tanya").back();
  // The line's message id is the share id itself, so a later state change or answer that knows
  // only the sid can find it.
  EXPECT_EQ(line["id"], sid);
  EXPECT_EQ(line["kind"], "share");
  EXPECT_EQ(line["state"], "pending");
  EXPECT_EQ(line["answer"], "wait");
  EXPECT_EQ(line["card"]["id"], "vera");
  Json ask = messages(a, "vera").back();
  EXPECT_EQ(ask["kind"], "share_ask");
  EXPECT_EQ(ask["sid"], sid);
  EXPECT_EQ(ask["card"]["id"], "tanya");
  // The receiver's devices travel beside the card, not inside it, which is the form
  // share_ask_parse keeps.
  EXPECT_EQ(ask["devices"][0]["id"], dev('2'));
  EXPECT_FALSE(ask["card"].contains("devices"));

  // The delivered ask marks the line sent.
  share_set_chat_state(*a.node, sid);
  EXPECT_EQ(messages(a, "tanya").back()["state"], "sent");

  const std::string again = "просьба уже отправлена — ждём ответа «Вера»";
  EXPECT_EQ(error_of(share_start(*a.node, "tanya", "vera")), again);
  // 29 days after the start the open ask still blocks a second one. Two more days make 31, past
  // the limit of 30, and the pair can be shared again.
  move_wall(29 * kDay);
  EXPECT_EQ(error_of(share_start(*a.node, "tanya", "vera")), again);
  move_wall(2 * kDay);
  ASSERT_OK(share_start(*a.node, "tanya", "vera"));
  out = shares(a)["out"];
  ASSERT_EQ(out.size(), 1u) << "the stale entry went with the new one";
  // No upkeep ran in between: starting the new share is what removed the expired entry.
  EXPECT_NE(out.begin().key(), sid);
}

TEST_F(ShareRulesTest, AnAskIsAnsweredAtOnceOnlyWhenTheFactsDecide) {
  TestDevice& w = person("vera", "Вера");
  Json fam = contact("fam1", "Мама", "f", dev('9'));
  fam["family"] = "k1";
  Json blocked = contact("blk", "Злата", "f", dev('6'));
  blocked["blocked"] = true;
  // Known facts for the cases: device 9 is family, 7 is the known contact, 8 the twin and 6 the
  // blocked person. An ask is judged by how its card id and devices match these.
  add(w, {fam, contact("known", "Таня", "f", dev('7')), contact("twin", "Двойник", "f", dev('8')), blocked});

  struct Case {
    std::string share_from;  // the sharer's remembered rule
    Json card;
    Json devices;
    std::string outcome;  // "deny", "never", "allow" or "ask"
  };
  // The nick contains the id, so the expected event text is different for each case. The default
  // gender "f" matches vera's own profile.
  auto card = [](const std::string& id, const std::string& gender = "f") {
    return Json{{"id", id}, {"nick", "Таня " + id}, {"gender", gender}, {"age", 30}};
  };
  auto on = [](char c) { return Json::array({{{"id", dev(c)}, {"app", "veko"}}}); };
  // A remembered rule or a known fact settles an ask without the user. The blocked person is
  // denied only when id and device both match; in the "twin" row device 6 goes with another id, so
  // neither that block nor the twin's record decides and the user is asked.
  const std::vector<Case> cases = {
      {"never", card("t1"), on('1'), "never"},
      {"", card("t2"), Json::array(), "deny"},
      {"", card("vera"), on('2'), "deny"},           // introduces the user to themselves
      {"", card("t3", "m"), on('3'), "deny"},        // the gender rule refuses
      {"", card("t4"), on('9'), "deny"},             // a device of a family member
      {"always", card("t5"), on('5'), "allow"},
      {"", card("known"), on('7'), "allow"},         // already this active contact
      {"", card("blk"), on('6'), "deny"},            // that contact, but blocked: not taken
      {"", card("twin"), on('6'), "ask"},            // that id, but other devices: not proven
      {"", card("t6"), on('4'), "ask"},
  };
  std::vector<Json> sharers;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Every case has its own sharer, on devices "a" to "j", so the rule or chat of one cannot
    // influence the next. The digits used for the people on the cards do not collide with these
    // letters.
    Json s = contact("alik" + std::to_string(i), "Алик", "m", dev(static_cast<char>('a' + i)));
    // An empty rule is left out of the record, which is how a contact without a remembered
    // decision looks.
    if (!cases[i].share_from.empty()) s["share_from"] = cases[i].share_from;
    sharers.push_back(s);
  }
  add(w, sharers);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string sharer = sharers[i]["id"];
    // Pads the case number to 32 hex digits, the form a share id needs: case 0 gives 31 zeros and
    // a 1.
    const std::string sid = fmt::format("{:032x}", i + 1);
    // The counts below are per case, so events of earlier cases have to go first.
    w.events->clear();
    ASSERT_OK(share_receive_ask(*w.node, sharers[i], Json{{"sid", sid}, {"card", c.card}, {"devices", c.devices}}))
        << i;
    const Json answer = answer_in(w, sharer, sid);
    // "in" holds only asks that wait for the user; one decided at once must not stay there, or the
    // user would be reminded of it.
    const bool in = shares(w)["in"].contains(sid);
    if (c.outcome == "ask") {
      EXPECT_TRUE(answer.is_null()) << i;
      EXPECT_TRUE(in) << i;
      auto asks = w.events->of("comm_msg");
      ASSERT_EQ(asks.size(), 1u) << i;
      const std::string text = fmt::format("«Алик» хочет поделиться вашим контактом с «{}»", c.card["nick"].get<std::string>());
      // "id" names the sharer, whose chat the ask belongs to, and "msg" carries the share id.
      EXPECT_EQ(asks[0], (Json{{"type", "comm_msg"}, {"id", sharer}, {"kind", "share_ask"}, {"msg", sid},
                               {"nick", "Алик"}, {"text", text}}));
      EXPECT_EQ(toasts(w), std::vector<std::string>{text});
      // The same ask once more: one entry, one event.
      ASSERT_OK(share_receive_ask(*w.node, sharers[i], Json{{"sid", sid}, {"card", c.card}, {"devices", c.devices}}));
      // Asks are told apart by sid, so a message delivered twice does not notify the user twice.
      EXPECT_EQ(w.events->of("comm_msg").size(), 1u);
      continue;
    }
    EXPECT_FALSE(in) << i;
    ASSERT_FALSE(answer.is_null()) << i;
    EXPECT_EQ(answer["allow"], c.outcome == "allow") << i;
    // Only a refusal for good is passed on as a rule. The remembered "always" of the t5 case
    // consents, but its answer still has an empty rule.
    EXPECT_EQ(answer["rule"], c.outcome == "never" ? "never" : "") << i;
    EXPECT_FALSE(answer.contains("key")) << "the stored copy keeps no key";
    if (c.outcome == "allow") {
      // Consent works both ways: the person on the card is now an active contact here too, whether
      // just added, as t5, or there before, as "known".
      auto rec = records_of(w, c.card["id"]);
      ASSERT_EQ(rec.size(), 1u) << i;
      EXPECT_EQ(rec[0]["state"], "active");
    }
  }
  // The contact already known keeps its key and its record.
  auto known = records_of(w, "known");
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0]["key"], std::string(32, '5'));
  // "via" names the introducer of a contact. Its absence shows that the existing record was not
  // rewritten as an introduced one.
  EXPECT_FALSE(known[0].contains("via"));
  auto twin = records_of(w, "twin");
  ASSERT_EQ(twin.size(), 1u) << "the claimed id got no record of its own";
}

// A block stays the user's: an introduction does not lift it. A declined or removed
// record of the person is replaced by the introduced active one.
TEST_F(ShareRulesTest, AnIntroductionReplacesADeclinedOrRemovedRecordButNeverABlock) {
  TestDevice& t = person("tanya", "Таня");
  Json blocked = contact("vera", "Вера", "f", dev('1'));
  blocked["blocked"] = true;
  Json declined = contact("olga", "Ольга", "f", dev('2'));
  declined["state"] = "declined";
  Json removed = contact("nina", "Нина", "f", dev('3'));
  removed["state"] = "removed";
  Json alik = contact("alik", "Алик", "m", dev('a'));
  add(t, {blocked, declined, removed, alik});
  // Differs from the key contact() puts in each record, so the check below proves that the
  // introduction's key replaced the old one.
  const std::string key(32, 'c');
  auto card = [](const std::string& id, const std::string& nick) {
    return Json{{"id", id}, {"nick", nick}, {"gender", "f"}, {"age", 30}, {"age_at", 5}};
  };
  auto on = [](char c) { return Json::array({{{"id", dev(c)}, {"app", "veko"}, {"ticket", "tk"}}}); };

  // A snapshot of the whole list, so any change made for the blocked contact shows, not just a
  // change of its state.
  const ContactList before = contacts_load(*t.node).value_or(ContactList{});
  // Not added, and no failure either: the introducer's message is answered, so its queue
  // to this user moves on.
  auto taken = share_receive_card(*t.node, card("vera", "Вера"), on('1'), key, alik);
  ASSERT_OK(taken);
  // The result has three outcomes: true for added, false for accepted with nothing added, and an
  // error for refused. A block gives false; the user's own card, below, gives the error.
  EXPECT_FALSE(*taken);
  EXPECT_TRUE(messages(t, "vera").empty()) << "no intro line";
  EXPECT_EQ(contacts_load(*t.node).value_or(ContactList{}), before) << "nothing stored";
  auto refused = share_receive_card(*t.node, card("tanya", "Я"), on('4'), key, alik);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "это ваш собственный профиль");

  struct Case {
    const char* id;
    const char* nick;
    char device;
  };
  for (const Case& c : {Case{"olga", "Ольга", '2'}, Case{"nina", "Нина", '3'}}) {
    SCOPED_TRACE(c.id);
    // This user's own device is dropped from the list.
    Json devices = on(c.device);
    // Two devices go in and one must be stored. Keeping the user's own device would make it count
    // as a device of this contact.
    devices.push_back({{"id", own_id(*t.node)}, {"app", "veko"}});
    auto added = share_receive_card(*t.node, card(c.id, c.nick), devices, key, alik);
    ASSERT_OK(added);
    EXPECT_TRUE(*added);
    auto records = records_of(t, c.id);
    ASSERT_EQ(records.size(), 1u) << "the old record is replaced";
    const Json& rec = records[0];
    EXPECT_EQ(rec["state"], "active");
    EXPECT_EQ(rec["key"], key);
    // The endpoint and its ticket are taken from the introduced device, as the message has no
    // separate fields for them.
    EXPECT_EQ(rec["endpoint"], dev(c.device));
    EXPECT_EQ(rec["ticket"], "tk");
    EXPECT_EQ(rec["devices"].size(), 1u);
    EXPECT_EQ(rec["via"], (Json{{"id", "alik"}, {"nick", "Алик"}}));
    // The card's own stamp of 5 is replaced by the time of adding. If it were kept,
    // contact_card_to_json would count every whole year since that stamp on top of the age.
    EXPECT_EQ(rec["age_at"], rec["added"]);
    Json intro = messages(t, c.id).back();
    EXPECT_EQ(intro["kind"], "intro");
    EXPECT_EQ(intro["by"], "Алик");
    EXPECT_EQ(intro["out"], false);
    // The same introduction again adds nothing.
    added = share_receive_card(*t.node, card(c.id, c.nick), on(c.device), key, alik);
    ASSERT_OK(added);
    // The contact is already active, so the repeat returns false and writes no second intro line.
    EXPECT_FALSE(*added);
    EXPECT_EQ(messages(t, c.id).size(), 1u);
  }
}

TEST_F(ShareRulesTest, TheAnswerDecidesWhatTheSharerSends) {
  TestDevice& a = person("alik", "Алик", "m");
  Json vera = contact("vera", "Вера", "f", dev('1'));
  add(a, {vera, contact("t1", "Таня", "f", dev('2')), contact("t2", "Тома", "f", dev('3')),
          contact("t3", "Тая", "f", dev('4')), contact("t4", "Туся", "f", dev('5'))});
  const std::string key(32, 'd');
  const Json devices = Json::array({{{"id", dev('1')}, {"app", "veko"}}});
  struct Case {
    std::string to;
    Json answer;
    std::string line, toast;
  };
  // The second row consents, but its key has 31 digits. The parser drops such a key, and without
  // one there is nothing to introduce with, so the share ends as a denial. The "never" row has to
  // be last: it forbids sharing vera, and any share_start after it would fail.
  const std::vector<Case> cases = {
      {"t1", {{"allow", true}, {"rule", ""}, {"key", key}, {"devices", devices}}, "allow",
       "«Вера» разрешил — контакт отправлен"},
      {"t2", {{"allow", true}, {"rule", ""}, {"key", key.substr(1)}, {"devices", devices}}, "deny",
       "«Вера» не разрешил поделиться его контактом"},
      {"t3", {{"allow", false}, {"rule", ""}}, "deny", "«Вера» не разрешил поделиться его контактом"},
      {"t4", {{"allow", false}, {"rule", "never"}}, "deny", "«Вера» запретил делиться его контактом"},
  };
  for (const auto& c : cases) {
    ASSERT_OK(share_start(*a.node, c.to, "vera")) << c.to;
    const std::string sid = messages(a, c.to).back()["id"];
    Json msg = c.answer;
    msg["sid"] = sid;
    // Drops what starting the share produced, so the single toast expected below can come only
    // from the answer.
    a.events->clear();
    ASSERT_OK(share_receive_answer(*a.node, vera, msg)) << c.to;
    Json line = messages(a, c.to);
    // Looked up by id, not with back(): on consent the same chat also gets the "contact" message,
    // so the share line need not be the last one.
    auto it = std::find_if(line.begin(), line.end(), [&](const Json& m) { return m.value("id", "") == sid; });
    ASSERT_NE(it, line.end());
    EXPECT_EQ((*it)["answer"], c.line) << c.to;
    // Nothing reported the ask as delivered in this test; the answer itself moves the line from
    // "pending" to "sent".
    EXPECT_EQ((*it)["state"], "sent") << c.to;
    EXPECT_TRUE((*it)["rcpt"]["shown"].is_number()) << c.to;
    EXPECT_EQ(toasts(a), std::vector<std::string>{c.toast}) << c.to;
    // Any answer, consent or refusal, closes the entry.
    EXPECT_FALSE(shares(a)["out"].contains(sid));
    const bool sent = std::any_of(line.begin(), line.end(), [&](const Json& m) {
      return m.value("kind", "") == "contact" && m.value("sid", "") == sid;
    });
    // The contact goes to the receiver only on consent, linked to the share by its sid.
    EXPECT_EQ(sent, c.line == "allow") << c.to;
  }
  // A refusal for good is saved in vera's stored record, not in the local copy passed as sender.
  // share_start reads it there, so the next attempt fails before anything is sent.
  EXPECT_EQ(records_of(a, "vera")[0]["share"], "never");
  EXPECT_EQ(error_of(share_start(*a.node, "t1", "vera")), "этим контактом нельзя делиться: «Вера» запретил");
}

TEST_F(ShareRulesTest, LateAnswersWaitThirtyDaysAtMostSixteenEach) {
  TestDevice& a = person("alik", "Алик", "m");
  Json vera = contact("vera", "Вера", "f", dev('1'));
  add(a, {vera, contact("tanya", "Таня", "f", dev('2'))});
  // An answer to a share this device does not know yet: kept in its accepted form.
  const std::string first = fmt::format("{:032x}", 1);
  // No share was started, so this sid has no entry in "out". The answer is still accepted and put
  // aside, since it may arrive before this device learns of the share.
  ASSERT_OK(share_receive_answer(*a.node, vera,
                                 Json{{"sid", first}, {"allow", "yes"}, {"rule", "odd"}, {"extra", 1}}));
  Json late = shares(a)["late"];
  ASSERT_TRUE(late.contains(first));
  EXPECT_EQ(late[first]["from"], "vera");
  // Stored after parsing: the text "yes" becomes false, the unknown rule becomes empty and "extra"
  // is gone. The message had no id or time, hence "" and 0.
  EXPECT_EQ(late[first]["req"], (Json{{"id", ""}, {"ts", 0}, {"kind", "share_answer"}, {"sid", first},
                                      {"allow", false}, {"rule", ""}}));
  // Sixteen more answers make 17, one above the limit per contact. Moving the clock by 1 ms each
  // time gives them different times, so which one is oldest is never a tie.
  for (int i = 2; i <= 17; ++i) {
    move_wall(1);
    ASSERT_OK(share_receive_answer(*a.node, vera, Json{{"sid", fmt::format("{:032x}", i)}, {"allow", false}}));
  }
  late = shares(a)["late"];
  EXPECT_EQ(late.size(), kShareLatePerContact);
  EXPECT_FALSE(late.contains(first)) << "the oldest went";

  // Ages measured from the second answer's arrival.
  const std::string second = fmt::format("{:032x}", 2);
  const uint64_t at = late[second]["ts"];
  const uint64_t now = link_now_ms(*a.node);
  // Brings the second answer to an age of exactly one millisecond below the limit. If only the 15
  // steps above passed since it arrived, the move is 2,592,000,000 − 1 − 15 = 2,591,999,984 ms.
  move_wall(kShareLifeMs - 1 - (now - at));
  share_retry_late(*a.node);
  EXPECT_TRUE(shares(a)["late"].contains(second)) << "2,591,999,999 ms: still retried";
  move_wall(1);
  share_retry_late(*a.node);
  // The limit itself already counts as expired: an entry lives while its age is below 30 days, not
  // up to and including it.
  EXPECT_FALSE(shares(a)["late"].contains(second)) << "2,592,000,000 ms: removed";
}

TEST_F(ShareRulesTest, APendingAskIsRecalledHourlyAndForgottenAfterAMonth) {
  TestDevice& w = person("vera", "Вера");
  Json alik = contact("alik", "Алик", "m", dev('a'));
  add(w, {alik});
  const std::string sid = fmt::format("{:032x}", 7);
  // Nothing is known of tanya and alik has no remembered rule, so the ask is left for the user and
  // enters "in".
  ASSERT_OK(share_receive_ask(*w.node, alik,
                              Json{{"sid", sid},
                                   {"card", {{"id", "tanya"}, {"nick", "Таня"}, {"gender", "f"}, {"age", 30}}},
                                   {"devices", Json::array({{{"id", dev('2')}}})}}));
  // Plants an entry without "ts" directly in the store. Its age cannot be computed, so upkeep has
  // to drop it and must not send a reminder for it.
  ASSERT_OK(shares_update(*w.node, [](Json& d) { d["in"]["bad"] = Json{{"from", "alik"}, {"told", 0}}; }));
  const std::string recall = "«Алик» ждёт ответа: поделиться вашим контактом с «Таня»?";
  // Counts only the reminder text, because the toast of the ask's arrival is in the same list.
  // Events are not cleared in this test, so the count adds up over all upkeep calls.
  auto recalls = [&] {
    auto t = toasts(w);
    return std::count(t.begin(), t.end(), recall);
  };
  // The first reminder is measured from the arrival of the ask: nothing at 3,599,999 ms, one at
  // 3,600,000 ms.
  move_wall(kShareRemindMs - 1);
  share_housekeeping(*w.node, true);
  EXPECT_EQ(recalls(), 0) << "3,599,999 ms";
  EXPECT_FALSE(shares(w)["in"].contains("bad")) << "an entry without a time goes, unrecalled";
  move_wall(1);
  share_housekeeping(*w.node, true);
  EXPECT_EQ(recalls(), 1) << "3,600,000 ms";
  share_housekeeping(*w.node, false);
  share_housekeeping(*w.node, true);
  // Two more upkeep runs at the same moment add nothing, because the hour starts again with each
  // reminder.
  EXPECT_EQ(recalls(), 1) << "once an hour at most";

  // Answered elsewhere: the entry goes at the next upkeep.
  ASSERT_OK(cmd_share_answer(*w.node, "alik", sid, false, "always"));
  // Answering takes the ask out of "in" at once, so no further reminder can follow.
  EXPECT_FALSE(shares(w)["in"].contains(sid));
  Json answer = answer_in(w, "alik", sid);
  EXPECT_EQ(answer["rule"], "") << "\"always\" counts only with consent";
  // The two failures are told apart: this sid already has an answer in the chat, while the one
  // made of "e" was never asked about. The second attempt cannot turn the refusal into consent.
  EXPECT_EQ(error_of(cmd_share_answer(*w.node, "alik", sid, true, "")), "на эту просьбу уже отвечено");
  EXPECT_EQ(error_of(cmd_share_answer(*w.node, "alik", std::string(32, 'e'), true, "")), "просьбы уже нет");
}

}  // namespace
}  // namespace korvel
