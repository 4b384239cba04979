// Adding, answering, updating and syncing relatives between real nodes in one process
// over the endpoint on 127.0.0.1, on a clock the test moves.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "core/link/device_names.h"
#include "core/link/device_requests.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/chat/chat.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud/cloud_photo_facts.h"
#include "features/contacts/contacts.h"
#include "features/family/family_internal.h"
#include "features/security/pin.h"
#include "features/stealth/stealth_internal.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::TestDevice;
using namespace family;
namespace fs = std::filesystem;

constexpr std::string_view kPhoto = "data:image/jpeg;base64,AAAA";

struct Person {
  std::string surname, name, gender, birth, place;
};
const Person kMother{"Петрова", "Анна", "f", "1960-03-10", "Тверь"};
const Person kSon{"Петров", "Иван", "m", "1990-05-07", "Москва"};

Json entered_of(const Person& p) {
  return Json{{"surname", p.surname}, {"name", p.name}, {"birth_date", p.birth}, {"birth_place", p.place}};
}

class FamilyFlowTest : public testing::LinkHarness {
 protected:
  // A device whose user filled in and confirmed the family profile of `p`.
  TestDevice& person(const std::string& tag, const Person& p) {
    TestDevice& d = device(tag);
    confirm(d, p, tag);
    return d;
  }
  void confirm(TestDevice& d, const Person& p, const std::string& id) {
    const uint64_t age = age_years(*date_parse(p.birth), node_today(*d.node));
    ASSERT_OK(comm_profile_put(*d.node, Json{{"id", id}, {"nick", p.name}, {"gender", p.gender}, {"age", age},
                                             {"age_at", link_now_ms(*d.node)}}));
    Json data = entered_of(p);
    data["gender"] = p.gender;
    data["photo"] = kPhoto;
    ASSERT_OK(profile_fill(*d.node, data));
  }
  std::string show_qr(TestDevice& d) {
    d.events->clear();
    drive(qr_task(d.node));
    auto qr = d.events->of("family_qr");
    EXPECT_EQ(qr.size(), 1u);
    if (qr.empty()) return "";
    EXPECT_EQ(qr[0]["ttl"], 300);
    return qr[0]["code"].get<std::string>();
  }
  static std::string code_of(const std::string& text) { return text.substr(text.find("?family=") + 8); }
  Json add(TestDevice& b, const std::string& qr, const std::string& relation, const Json& entered) {
    auto r = drive(add_run(b.node, qr, relation, entered, ""));
    if (!r) return Json{{"failed", r.error().long_text()}};
    return *r;
  }
  static Json member(TestDevice& d, const std::string& key) {
    for (const auto& m : members_load(*d.node)) {
      if (m.value("key", "") == key) return m;
    }
    return nullptr;
  }
  Json profile_of(TestDevice& d) { return *kv_get(*d.node, kProfileDoc); }
  bool wait_for(const std::function<bool()>& done) {
    return testing::eventually(done, std::chrono::seconds(60), [&] { clock_->advance(std::chrono::seconds(1)); });
  }
  testing::JournalLog journal_;
};

// The journal names a relative as the record stores it: an answer by name and surname
// joined by one blank, a removal by that name trimmed.
TEST_F(FamilyFlowTest, JournalNamesTheRelativeAsStored) {
  TestDevice& a = device("a");
  struct Case {
    Json profile;
    std::string answered, removed;
  };
  const std::vector<Case> cases = {
      {Json{{"name", "Иван"}, {"surname", "Петров"}}, "Отклонено родство: Иван Петров",
       "Иван Петров удалён из Семьи (временное удаление)"},
      {Json::object(), "Отклонено родство:  ", " удалён из Семьи (временное удаление)"},
      {Json{{"name", "Анна"}}, "Отклонено родство: Анна ", "Анна удалён из Семьи (временное удаление)"},
      {Json{{"name", "Олег\x07"}, {"surname", 5}}, "Отклонено родство: Олег ",
       "Олег удалён из Семьи (временное удаление)"},
  };
  std::vector<Json> items;
  for (size_t i = 0; i < cases.size(); ++i) {
    items.push_back(Json{{"key", "i" + std::to_string(i)}, {"state", "incoming"}, {"profile", cases[i].profile}});
    items.push_back(Json{{"key", "r" + std::to_string(i)}, {"state", "active"}, {"profile", cases[i].profile}});
  }
  ASSERT_OK(kv_put(*a.node, kMembersDoc, items_doc(items)));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_OK(answer_request(*a.node, "i" + std::to_string(i), false));
    EXPECT_EQ(journal_.count(cases[i].answered), 1);
    ASSERT_OK(remove_member(*a.node, "r" + std::to_string(i)));
    EXPECT_EQ(journal_.count(cases[i].removed), 1);
  }
}

TEST_F(FamilyFlowTest, AddAnswerUpdateAndRemove) {
  TestDevice& a = person("a", kMother);
  TestDevice& b = person("b", kSon);
  const std::string qr = show_qr(a);
  const std::string key = code_of(qr);
  Json done = add(b, qr, "mother", entered_of(kMother));
  EXPECT_EQ(done, (Json{{"type", "family_result"}, {"ok", true}, {"matched", true}, {"name", "Анна Петрова"}}));

  Json on_a = member(a, key);
  EXPECT_EQ(on_a["state"], "incoming");
  EXPECT_EQ(on_a["relation"], "son");
  EXPECT_EQ(on_a["mismatch"], Json::array());
  EXPECT_EQ(on_a["endpoint"], own_id(*b.node));
  EXPECT_EQ(on_a["profile"]["fid"], profile_of(b)["fid"]);
  EXPECT_EQ(a.events->of("family_request").at(0)["key"], key);
  Json on_b = member(b, key);
  EXPECT_EQ(on_b["state"], "pending");
  EXPECT_EQ(on_b["profile"]["gender"], "f");
  EXPECT_EQ(journal_.count("Иван Петров просит подтвердить родство"), 1);
  // The QR is used up.
  EXPECT_EQ(add(b, qr, "mother", entered_of(kMother))["failed"], "такой член семьи уже добавлен");

  ASSERT_OK(answer_request(*a.node, key, true));
  EXPECT_EQ(answer_request(*a.node, key, true).error().message(), "запроса уже нет");
  ASSERT_TRUE(wait_for([&] { return member(b, key)["state"] == "active"; }));
  EXPECT_EQ(member(b, key)["profile"]["fid"], profile_of(a)["fid"]);
  EXPECT_EQ(member(a, key)["state"], "active");
  ASSERT_TRUE(wait_for([&] { return items_of(*kv_get(*a.node, kOutboxDoc)).empty(); }));
  // Both sides now list each other as family contacts.
  ASSERT_TRUE(wait_for([&] {
    auto list = contacts_load(*b.node);
    return list && std::any_of(list->begin(), list->end(), [&](const Json& c) {
             return c.value("id", "") == "fam" + profile_of(a)["fid"].get<std::string>() && c.value("state", "") == "active";
           });
  }));

  // A profile addition reaches the relative, also when it comes in the millisecond of the
  // version already delivered (or after the clock went back to it): once A has recorded
  // the confirmed profile as sent, its clock is put back to the moment that was stamped.
  const auto sent_is_current = [&] {
    auto ps = kv_get(*a.node, kPsentDoc);
    return ps && uint_or_zero((*ps)[key], "ts") == uint_or_zero(profile_of(a), "ts");
  };
  ASSERT_TRUE(wait_for(sent_is_current));
  const uint64_t delivered = uint_or_zero(profile_of(a), "ts");
  clock_->set_wall(WallTime(std::chrono::milliseconds(delivered)));
  ASSERT_OK(profile_complete(*a.node, Json{{"lang", "ru"}}));
  EXPECT_GT(uint_or_zero(profile_of(a), "ts"), delivered);
  // A failure says what A believes it sent and still has to send, and what B holds.
  ASSERT_TRUE(wait_for([&] { return member(b, key)["profile"].value("lang", "") == "ru"; }))
      << "A's profile ts " << uint_or_zero(profile_of(a), "ts") << ", sent " << kv_get(*a.node, kPsentDoc).value_or(Json()).dump()
      << ", outbox " << kv_get(*a.node, kOutboxDoc).value_or(Json()).dump() << "; B holds " << member(b, key).dump();
  ASSERT_TRUE(wait_for(sent_is_current));

  // A changed frozen fact is refused, whatever it adds.
  auto addrs = family_member_addrs(*a.node);
  ASSERT_EQ(addrs.size(), 1u);
  Json changed = *profile_clean(profile_of(a), node_today(*a.node));
  changed["surname"] = "Иванова";
  changed["lang"] = "ru";
  Json req = signed_devices(*a.node, addrs[0], Json{{"t", "profile_update"}, {"profile", changed}, {"ts", 1}});
  auto refused = serve_profile_update(*b.node, own_id(*a.node), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "запертые данные профиля не меняются");
  // A proof from a stranger's device is checked, not trusted by the device id.
  Json forged = req;
  forged["ts"] = 2;
  EXPECT_EQ(serve_profile_update(*b.node, own_id(*a.node), forged).error().message(), "подпись члена Семьи не сходится");

  ASSERT_OK(remove_member(*b.node, key));
  EXPECT_EQ(member(b, key)["state"], "removed");
  EXPECT_TRUE(members_view(members_load(*b.node)).empty());
  EXPECT_EQ(remove_member(*b.node, key).error().message(), "такого члена Семьи нет");
}

// Contacts who become relatives are listed once, as the family contact; their earlier
// conversation stays reachable from that entry.
TEST_F(FamilyFlowTest, ContactsWhoBecomeRelativesKeepTheirEarlierConversation) {
  TestDevice& a = person("a", kMother);
  TestDevice& b = person("b", kSon);
  // A knows B as an ordinary contact, with a conversation.
  ASSERT_OK(contacts_save(*a.node, ContactList{Json{{"id", "b"}, {"nick", "Ваня"}, {"gender", "m"}, {"state", "active"}, {"key", "k-ab"},
                                                    {"devices", Json::array({Json{{"id", own_id(*b.node)}}})}}}));
  ASSERT_OK(chat_send_text(*chat_of(*a.node), "b", "до Семьи", ""));
  auto listed = [&](const std::string& id) -> Json {
    const Json event = comm_contacts_event(*a.node);
    for (const Json& item : event.value("items", Json::array()))
      if (item.value("id", "") == id) return item;
    return nullptr;
  };
  ASSERT_TRUE(listed("b").is_object());
  EXPECT_EQ(listed("b")["earlier"], nullptr);

  const std::string qr = show_qr(a);
  const std::string key = code_of(qr);
  ASSERT_EQ(add(b, qr, "mother", entered_of(kMother)).value("ok", false), true);
  ASSERT_OK(answer_request(*a.node, key, true));
  const std::string fam = "fam" + profile_of(b)["fid"].get<std::string>();
  ASSERT_TRUE(wait_for([&] { return listed(fam).is_object(); }));
  EXPECT_TRUE(listed("b").is_null());
  const Json earlier = listed(fam)["earlier"];
  ASSERT_TRUE(earlier.is_object()) << listed(fam).dump();
  EXPECT_EQ(earlier["id"], "b");
  EXPECT_EQ(earlier["nick"], "Ваня");
  EXPECT_EQ(earlier["gender"], "m");
  // Its last line may be the profile's new Family status, which went to every contact.
  EXPECT_TRUE(earlier["last"].is_object()) << earlier.dump();
  // The conversation itself is where it was.
  auto doc = chat_load(*chat_of(*a.node), "b");
  ASSERT_OK(doc);
  const Json& messages = (*doc)["messages"];
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const Json& m) { return m.value("text", "") == "до Семьи"; }))
      << messages.dump();
}

TEST_F(FamilyFlowTest, WrongSurnameIsAMismatchNotAStop) {
  TestDevice& a = person("a", kMother);
  TestDevice& b = person("b", kSon);
  const std::string qr = show_qr(a);
  Json entered = entered_of(kMother);
  entered["surname"] = "Сидорова";
  Json done = add(b, qr, "mother", entered);
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["matched"], false);
  EXPECT_EQ(member(a, code_of(qr))["mismatch"], Json::array({"surname"}));
}

TEST_F(FamilyFlowTest, WrongBirthDateBarsTheScannerForAnHour) {
  TestDevice& a = person("a", kMother);
  TestDevice& b = person("b", kSon);
  Json entered = entered_of(kMother);
  entered["birth_date"] = "1961-03-10";
  const uint64_t before = link_now_ms(*b.node);
  Json done = add(b, show_qr(a), "mother", entered);
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["refused"], true);
  EXPECT_EQ(done["step"], 2);
  EXPECT_EQ(done["error"], "дата рождения не совпала");
  const uint64_t retry_at = done["retry_at"];
  EXPECT_GE(retry_at, before + kBarMs);
  EXPECT_LE(retry_at, link_now_ms(*b.node) + kBarMs);
  EXPECT_EQ(journal_.count("Член семьи не добавлен: дата рождения не совпала"), 1);
  EXPECT_EQ(journal_.find("Отклонена попытка добавить вас в Семью")["detail"], "дата рождения не совпала");
  EXPECT_TRUE(members_load(*b.node).empty());

  // Within the hour even the right facts on a fresh QR are barred on this side.
  Json again = add(b, show_qr(a), "mother", entered_of(kMother));
  EXPECT_EQ(again, (Json{{"type", "family_result"}, {"ok", false}, {"refused", true}, {"retry_at", retry_at},
                         {"error", "следующая попытка — позже"}}));
  clock_->advance(std::chrono::milliseconds(retry_at - link_now_ms(*b.node) + 1000));
  Json later = add(b, show_qr(a), "mother", entered_of(kMother));
  EXPECT_EQ(later["ok"], true) << later.dump();
}

// An answer that the requesting device refuses (its request not there yet, its Cloud
// closed) stays queued as it was, however often it is refused, and goes once it is taken.
TEST_F(FamilyFlowTest, AnAnswerRefusedAgainAndAgainStaysQueued) {
  TestDevice& a = person("a", kMother);
  TestDevice& b = person("b", kSon);
  const std::string key(32, 'c');
  Json record{{"key", key}, {"state", "incoming"}, {"relation", "son"}, {"profile", profile_of(b)},
              {"endpoint", own_id(*b.node)}, {"ticket", own_ticket(*b.node)}, {"added", 1}, {"ts", 1}};
  ASSERT_OK(kv_put(*a.node, kMembersDoc, items_doc({record})));
  ASSERT_OK(answer_request(*a.node, key, true));
  const std::vector<Json> queued = items_of(*kv_get(*a.node, kOutboxDoc));
  ASSERT_EQ(queued.size(), 1u);
  for (int i = 0; i < 12; ++i) drive(outbox_pass(a.node));
  EXPECT_EQ(items_of(*kv_get(*a.node, kOutboxDoc)), queued);

  Json pending{{"key", key}, {"state", "pending"}, {"relation", "mother"}, {"endpoint", own_id(*a.node)},
               {"added", 1}, {"ts", 1}};
  ASSERT_OK(kv_put(*b.node, kMembersDoc, items_doc({pending})));
  drive(outbox_pass(a.node));
  EXPECT_EQ(member(b, key)["state"], "active");
  EXPECT_TRUE(items_of(*kv_get(*a.node, kOutboxDoc)).empty());
}

TEST_F(FamilyFlowTest, OwnDevicesConvergeOnTheProfileConfirmedFirst) {
  TestDevice& first = person("x1", kSon);
  clock_->advance(std::chrono::seconds(5));
  TestDevice& second = person("x2", kSon);
  const Json p1 = profile_of(first), p2 = profile_of(second);
  ASSERT_NE(p1["fid"], p2["fid"]);
  // Whichever side sends first, both end with the earlier profile.
  EXPECT_FALSE(*sync_merge(*first.node, Json{{"family", p2}, {"members", Json::array()}}));
  EXPECT_TRUE(*sync_merge(*second.node, Json{{"family", p1}, {"members", Json::array()}}));
  EXPECT_EQ(profile_of(first), p1);
  EXPECT_EQ(profile_of(second), p1);
  EXPECT_FALSE(*sync_merge(*second.node, Json{{"family", p1}}));
  // An unconfirmed profile never replaces one.
  Json unconfirmed = p2;
  unconfirmed.erase("locked_at");
  EXPECT_FALSE(*sync_merge(*first.node, Json{{"family", unconfirmed}}));
  // Member records: the larger stamp wins.
  std::vector<Json> local{Json{{"key", "k1"}, {"ts", 5}, {"state", "removed"}}};
  EXPECT_FALSE(members_merge(local, Json::array({Json{{"key", "k1"}, {"ts", 5}, {"state", "active"}}})));
  EXPECT_TRUE(members_merge(local, Json::array({Json{{"key", "k1"}, {"ts", 6}, {"state", "active"}}, Json{{"ts", 9}}})));
  EXPECT_EQ(local, std::vector<Json>{(Json{{"key", "k1"}, {"ts", 6}, {"state", "active"}})});
}

TEST_F(FamilyFlowTest, FillIsRefusedOnceConfirmedAndChecksTheAnonymousProfile) {
  TestDevice& a = person("a", kMother);
  Json data = entered_of(kSon);
  data["gender"] = "m";
  data["photo"] = kPhoto;
  EXPECT_EQ(profile_fill(*a.node, data).error().message(), "профиль Семьи уже подтверждён — изменить его нельзя");
  TestDevice& b = device("b");
  ASSERT_OK(comm_profile_put(*b.node, Json{{"id", "b"}, {"nick", "B"}, {"gender", "f"}, {"age", 0}}));
  EXPECT_EQ(profile_fill(*b.node, data).error().message(), "пол в профиле Семьи должен совпадать с полом анонимного профиля");
  data["gender"] = "f";
  b.events->clear();
  auto r = profile_fill(*b.node, data);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("возраст в анонимном профиле (0) не совпадает с датой рождения"));
  EXPECT_EQ(b.events->of("family_age_mismatch").at(0)["have"], 0);
  ASSERT_OK(fix_comm_age(*b.node, kSon.birth));
  EXPECT_OK(profile_fill(*b.node, data));
  EXPECT_EQ(fix_comm_age(*b.node, kSon.birth).error().message(), "профиль Семьи уже подтверждён");
}

TEST_F(FamilyFlowTest, EveryProfilePhotoLandsStampedInTheCloudAlbum) {
  TestDevice& a = person("a", kMother);
  auto album = [&] {
    std::vector<Entry> out;
    for (Entry& e : vault_files_sorted(*a.node->vault)) {
      if (e.album == "Мои фото профиля") out.push_back(std::move(e));
    }
    return out;
  };
  // The photo of the fill is no JPEG: it is kept as it is.
  ASSERT_TRUE(wait_for([&] { return album().size() == 1; }));
  const Entry first = album()[0];
  EXPECT_TRUE(first.name.starts_with("Фото профиля ")) << first.name;
  EXPECT_TRUE(first.name.ends_with(".jpg")) << first.name;
  EXPECT_EQ(first.mime, "image/jpeg");
  EXPECT_EQ(first.size, 3u);

  const testing::TempDir dir;
  ASSERT_TRUE(testing::run_program({"vips", "black", (dir.path() / "p.jpg").string(), "40", "30"}));
  const std::string jpeg = testing::read_file(dir.path() / "p.jpg");
  ASSERT_OK(profile_set_photo(*a.node, std::string(kPhotoPrefix) + base64_encode(jpeg)));
  // A payload that does not decode is still the profile photo, but no copy is made.
  const std::string damaged = std::string(kPhotoPrefix) + "@@@@";
  ASSERT_OK(profile_set_photo(*a.node, damaged));
  EXPECT_EQ(profile_of(a)["photo"], damaged);
  ASSERT_OK(profile_set_photo(*a.node, std::string(kPhotoPrefix) + base64_encode(jpeg)));
  ASSERT_TRUE(wait_for([&] { return album().size() == 3; }));
  for (const Entry& e : album()) {
    if (e.id == first.id) continue;
    // A stationary device drains its local Cloud into its Cloud folder: the picture is
    // read where it is now.
    std::string picture;
    if (auto bytes = vault_file_load(*a.node->vault, e.id)) {
      picture.assign(bytes->begin(), bytes->end());
    } else {
      // The copy went after the list was read, and the record saved before it went says
      // under which name: photos of one second share a name, and the folder takes each
      // under a free one.
      const std::vector<Entry> now = album();
      const auto at = std::find_if(now.begin(), now.end(), [&](const Entry& n) { return n.id == e.id; });
      ASSERT_NE(at, now.end());
      const auto moved = at->remote.find(own_id(*a.node));
      const fs::path there = a.node->cloud_dir / (moved != at->remote.end() ? moved->second : at->name);
      ASSERT_TRUE(fs::exists(there)) << bytes.error().long_text();
      picture = testing::read_file(there);
    }
    const nlohmann::json facts = cloud_image_info(picture);
    EXPECT_FALSE(facts.value("camera", "").empty());
    EXPECT_EQ(facts.value("pixels", ""), "40×30");
  }
  // The plain copies under the data directory are gone once the Cloud holds them.
  EXPECT_TRUE(wait_for([&] {
    std::error_code ec;
    return fs::is_empty(a.node->data_dir / "cache" / "family-photo", ec) && !ec;
  }));
}

TEST_F(FamilyFlowTest, ARelativesSecondDeviceAllowsTheLiftOfStealthMode) {
  TestDevice& a = person("a", kMother);
  TestDevice& r1 = person("r1", kSon);
  const std::string qr = show_qr(a);
  const std::string key = code_of(qr);
  ASSERT_EQ(add(r1, qr, "mother", entered_of(kMother))["ok"], true);
  ASSERT_OK(answer_request(*a.node, key, true));
  ASSERT_TRUE(wait_for([&] { return member(r1, key)["state"] == "active"; }));
  // The relative's second device knows the family through the own devices' sync only.
  TestDevice& r2 = device("r2");
  testing::pair_in_memory(r1, r2, true);
  ASSERT_TRUE(*sync_merge(*r2.node, profile_load(*r1.node)));
  ASSERT_EQ(member(r2, key)["state"], "active");

  ASSERT_OK(security_apply(*a.node, {}, {}, "123456"));
  ASSERT_OK(stealth_enable(a.node, false));
  ASSERT_OK(stealth_enter_pin(a.node, "123456"));
  ASSERT_TRUE(stealth_is_on(*a.node));
  ASSERT_EQ(a.events->of("stealth_exit").back()["route"], "family");
  // While stealthed the family protocol serves nothing but answers to the lift request.
  EXPECT_EQ(serve_request_kind(*a.node, own_id(*r1.node), Json{{"t", "check"}}).error().message(), kStealthText);
  EXPECT_EQ(serve_request_kind(*a.node, own_id(*r1.node), Json{{"t", "unlock_ask"}}).error().message(), kStealthText);
  drive(stealth_ask_family(a.node, "family:" + key));
  ASSERT_EQ(a.events->of("stealth_asked").back()["ok"], true) << a.events->of("stealth_asked").back().dump();

  // The first device shows the ask and passes it on to the second, which shows it too.
  ASSERT_EQ(r1.events->of("stealth_ask").size(), 1u);
  ASSERT_TRUE(wait_for([&] { return !r2.events->of("stealth_ask").empty(); }));
  const Json ask = r2.events->of("stealth_ask").at(0);
  EXPECT_EQ(ask["nonce"], r1.events->of("stealth_ask").at(0)["nonce"]);
  EXPECT_EQ(ask["kind"], "family");
  EXPECT_EQ(ask["name"], "Анна Петрова");
  EXPECT_EQ(ask["relation"], "mother");

  drive(stealth_answer_ask(r2.node, ask["nonce"], true, std::nullopt));
  ASSERT_TRUE(wait_for([&] { return !stealth_is_on(*a.node); }));
  EXPECT_EQ(journal_.find("Режим невидимки снят")["detail"], "разрешил член Семьи");
  EXPECT_EQ(r2.events->of("toast").back()["text"], "Анна Петрова: режим невидимки снят");

  // An own device that passes an ask on writes the sender's id beside it, outside the MAC:
  // only ids the MAC covers join the relative's devices.
  TestDevice& other = device("x");
  const std::string forged = own_id(*other.node);
  const std::string relative = own_id(*a.node);
  auto endpoints = [&] { return member(r2, key)["endpoints"].dump(); };
  auto addrs = family_member_addrs(*a.node);
  ASSERT_EQ(addrs.size(), 1u);
  const Json req = family_signed_devices(*a.node, addrs[0], Json{{"t", "unlock_ask"}, {"nonce", std::string(32, 'b')}});
  Json relayed{{"t", "family_relay"}, {"from", forged}, {"req", req}};
  EXPECT_EQ(family_relay_serve(*r2.node, own_id(*r1.node), relayed), (Json{{"ok", true}}));
  EXPECT_EQ(endpoints().find(forged), std::string::npos) << endpoints();
  EXPECT_EQ(member(r2, key)["endpoint"], relative);
  // Without a proof the written id proves nothing at all.
  Json unproven = req;
  unproven["rel"] = 5;
  relayed["req"] = unproven;
  relayed["from"] = relative;
  EXPECT_EQ(family_relay_serve(*r2.node, own_id(*r1.node), relayed), (Json{{"error", "это устройство не из вашей Семьи"}}));
}

}  // namespace
}  // namespace korvel
