// Relatives, each on a korvel-server of their own on 127.0.0.1, driven through the local
// APIs as a window would drive them.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/profiles.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::ServerDevice;

struct Person {
  std::string id, surname, name, gender, birth, place;
  int age;  // the full years the birth date gives in the years these tests run
};

int years_since(const std::string& birth) {
  const std::time_t t = std::time(nullptr);
  std::tm now{};
  localtime_r(&t, &now);
  const int y = std::stoi(birth.substr(0, 4)), m = std::stoi(birth.substr(5, 2)), d = std::stoi(birth.substr(8, 2));
  int age = now.tm_year + 1900 - y;
  if (std::make_pair(now.tm_mon + 1, now.tm_mday) < std::make_pair(m, d)) --age;
  return age;
}

Person mother() { return {"anna", "Петрова", "Анна", "f", "1960-03-10", "Тверь", years_since("1960-03-10")}; }
Person son() { return {"ivan", "Петров", "Иван", "m", "1990-05-07", "Москва", years_since("1990-05-07")}; }

Json entered_of(const Person& p) {
  return Json{{"surname", p.surname}, {"name", p.name}, {"birth_date", p.birth}, {"birth_place", p.place}};
}

// The communicator profile and the confirmed family profile of `p`.
void confirm(ApiClient& api, const Person& p) {
  ASSERT_TRUE(api.call(testing::profile_put(p.id, p.name, p.gender, p.age), "comm_saved"));
  Json data = entered_of(p);
  data["gender"] = p.gender;
  data["photo"] = "data:image/jpeg;base64,AAAA";
  auto saved = api.call({{"type", "family_profile_put"}, {"data", data}}, "family_saved", 30s);
  ASSERT_TRUE(saved) << Json(api.seen()).dump();
}

// A running device with its API.
struct Device {
  Device(const testing::TempDir& tmp, const std::string& tag) : server(tmp, tag, {}, false) {}
  bool start() {
    if (!server.wait_online()) return false;
    auto c = ApiClient::connect(server.dir());
    if (!c) return false;
    api.emplace(std::move(*c));
    return true;
  }
  ServerDevice server;
  std::optional<ApiClient> api;
};

std::string show_qr(ApiClient& api) {
  auto qr = api.call({{"type", "family_qr"}}, "family_qr", 30s);
  if (!qr) return "";
  EXPECT_EQ((*qr)["ttl"], 300);
  return (*qr)["code"];
}

Json add(ApiClient& api, const std::string& qr, const Json& entered) {
  EXPECT_OK(api.send({{"type", "family_add"}, {"code", qr}, {"relation", "mother"}, {"entered", entered}}));
  auto r = api.wait_event("family_result", 90s);
  return r ? *r : Json();
}

// The member of `key` in the "family" event once `accept` takes it, within a minute.
Json member_when(ApiClient& api, const std::string& key, const std::function<bool(const Json&)>& accept) {
  const auto end = std::chrono::steady_clock::now() + testing::scaled(90s);
  Json last;
  while (std::chrono::steady_clock::now() < end) {
    auto ev = api.call({{"type", "family_get"}}, "family", 10s);
    if (ev && (*ev)["members"].is_array()) {
      for (const auto& m : (*ev)["members"]) {
        if (m.value("key", "") != key) continue;
        last = m;
        if (accept(m)) return m;
      }
    }
    std::this_thread::sleep_for(300ms);
  }
  return last;
}

// The member of `key` has left the view (declined or removed), within a minute.
bool member_gone(ApiClient& api, const std::string& key) {
  return testing::eventually(
      [&] {
        auto ev = api.call({{"type", "family_get"}}, "family", 10s);
        if (!ev || !(*ev)["members"].is_array()) return false;
        for (const auto& m : (*ev)["members"]) {
          if (m.value("key", "") == key) return false;
        }
        return true;
      },
      90s);
}

Json own_profile(ApiClient& api) {
  auto ev = api.call({{"type", "family_get"}}, "family", 10s);
  return ev ? (*ev)["profile"] : Json();
}

bool journal_has(const ServerDevice& d, const std::string& text) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(d.dir())) {
    if (e.path().filename() != "journal.jsonl") continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

std::string key_of(const std::string& qr) { return qr.substr(qr.find("?family=") + 8); }

TEST(FamilyServersTest, AddMismatchAnswerAndBar) {
  testing::TempDir tmp;
  Device a(tmp, "a"), b(tmp, "b"), c(tmp, "c");
  ASSERT_TRUE(a.start() && b.start() && c.start());
  confirm(*a.api, mother());
  confirm(*b.api, son());
  confirm(*c.api, son());

  // A wrong surname: the request goes out, with its mismatch list on the QR side.
  Json wrong = entered_of(mother());
  wrong["surname"] = "Сидорова";
  std::string qr = show_qr(*a.api);
  ASSERT_FALSE(qr.empty());
  Json r = add(*b.api, qr, wrong);
  EXPECT_EQ(r, (Json{{"type", "family_result"}, {"ok", true}, {"matched", false}, {"name", "Анна Сидорова"}}));
  Json m = member_when(*a.api, key_of(qr), [](const Json& x) { return x["state"] == "incoming"; });
  EXPECT_EQ(m["mismatch"], Json::array({"surname"}));
  ASSERT_TRUE(a.api->call({{"type", "family_answer"}, {"key", key_of(qr)}, {"accept", false}}, "family", 20s));
  // The refusal reaches B, whose pending record then no longer counts.
  ASSERT_TRUE(member_gone(*b.api, key_of(qr)));

  // The right facts: matched, answered, both active with each other's profile.
  qr = show_qr(*a.api);
  r = add(*b.api, qr, entered_of(mother()));
  EXPECT_EQ(r, (Json{{"type", "family_result"}, {"ok", true}, {"matched", true}, {"name", "Анна Петрова"}}));
  ASSERT_TRUE(a.api->wait_event("family_request", 30s));
  ASSERT_OK(a.api->send({{"type", "family_answer"}, {"key", key_of(qr)}, {"accept", true}}));
  Json on_b = member_when(*b.api, key_of(qr), [](const Json& x) { return x["state"] == "active"; });
  EXPECT_EQ(on_b["state"], "active") << b.server.program().err();
  EXPECT_EQ(on_b["profile"]["fid"], own_profile(*a.api)["fid"]);
  Json on_a = member_when(*a.api, key_of(qr), [](const Json& x) { return x["state"] == "active"; });
  EXPECT_EQ(on_a["profile"]["fid"], own_profile(*b.api)["fid"]);

  // A profile addition reaches the relative.
  ASSERT_TRUE(a.api->call({{"type", "family_profile_set"}, {"data", {{"lang", "ru"}}}}, "family_saved"));
  Json updated = member_when(*b.api, key_of(qr), [](const Json& x) { return x["profile"].value("lang", "") == "ru"; });
  EXPECT_EQ(updated["profile"]["lang"], "ru");

  // A wrong birth date bars the scanner for an hour.
  Json bad = entered_of(mother());
  bad["birth_date"] = "1960-03-11";
  qr = show_qr(*a.api);
  r = add(*c.api, qr, bad);
  EXPECT_EQ(r["refused"], true);
  EXPECT_EQ(r["step"], 2);
  EXPECT_EQ(r["error"], "дата рождения не совпала");
  EXPECT_TRUE(journal_has(c.server, "Член семьи не добавлен: дата рождения не совпала"));
  EXPECT_TRUE(journal_has(a.server, "Отклонена попытка добавить вас в Семью"));
  r = add(*c.api, show_qr(*a.api), entered_of(mother()));
  EXPECT_EQ(r["error"], "следующая попытка — позже");
}

// The badge record, and the title bar's file, once `accept` takes them, within a minute.
Json badges_when(ApiClient& api, const std::function<bool(const Json&)>& accept) {
  Json last;
  (void)testing::eventually(
      [&] {
        auto ev = api.call({{"type", "badges_state"}}, "badges", 10s);
        if (ev) last = *ev;
        return ev && accept(*ev);
      },
      60s);
  return last;
}

Json titlebar_of(const ServerDevice& d) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(d.dir())) {
    if (e.path().filename() != "link_titlebar.json") continue;
    auto parsed = Json::parse(testing::read_file(e.path()), nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  return Json();
}

// A contact request and a family request waiting on A count on its communicator badge;
// the title bar carries the Cloud part of the transfer summary.
TEST(FamilyServersTest, BadgesCountAContactRequestAndAFamilyRequest) {
  testing::TempDir tmp;
  Device a(tmp, "a"), b(tmp, "b");
  ASSERT_TRUE(a.start() && b.start());
  // Two women: a contact request between strangers goes only to the same gender.
  Person daughter = son();
  daughter.id = "dasha";
  daughter.name = "Дарья";
  daughter.gender = "f";
  confirm(*a.api, mother());
  confirm(*b.api, daughter);
  EXPECT_EQ(badges_when(*a.api, [](const Json& e) { return e["comm"] == 0; })["comm"], 0);

  auto contact_qr = a.api->call({{"type", "comm_qr"}}, "comm_qr", 30s);
  ASSERT_TRUE(contact_qr);
  ASSERT_OK(b.api->send({{"type", "comm_add"}, {"code", (*contact_qr)["code"]}}));
  auto done = b.api->wait_event("comm_adding", 60s, [](const Json& e) { return e.contains("done"); });
  ASSERT_TRUE(done);
  ASSERT_EQ((*done)["ok"], true) << done->dump();
  Json badges = badges_when(*a.api, [](const Json& e) { return e["comm"] == 1; });
  EXPECT_EQ(badges["comm"], 1) << badges.dump();

  const std::string qr = show_qr(*a.api);
  ASSERT_FALSE(qr.empty());
  Json r = add(*b.api, qr, entered_of(mother()));
  ASSERT_EQ(r["matched"], true) << r.dump();
  ASSERT_TRUE(a.api->wait_event("family_request", 30s));
  badges = badges_when(*a.api, [](const Json& e) { return e["comm"] == 2; });
  EXPECT_EQ(badges["comm"], 2) << badges.dump();
  EXPECT_EQ(badges["devices"], 0);

  // Answered, the family request no longer waits (the relative may take the contact
  // request's place as an active contact too).
  ASSERT_OK(a.api->send({{"type", "family_answer"}, {"key", key_of(qr)}, {"accept", true}}));
  badges = badges_when(*a.api, [](const Json& e) { return e["comm"].is_number() && e["comm"].get<int>() < 2; });
  EXPECT_LT(badges["comm"].get<int>(), 2) << badges.dump();

  Json bar;
  ASSERT_TRUE(testing::eventually([&] {
    bar = titlebar_of(a.server);
    // The file follows the events: its writer is a thread of its own.
    return bar.is_object() && bar["cloud"].contains("mode") && bar["comm"]["unread"] == 0;
  })) << bar.dump();
  EXPECT_TRUE(bar["cloud"]["nodes"].is_array());
}

TEST(FamilyServersTest, AnswerSurvivesARestartAndAnotherOwnDeviceCanAnswer) {
  testing::TempDir tmp;
  Device a(tmp, "a"), a2(tmp, "a2"), b(tmp, "b"), d(tmp, "d");
  ASSERT_TRUE(a.start() && a2.start() && b.start() && d.start());
  ASSERT_OK(testing::pair_devices(a.server, a2.server));
  confirm(*a.api, mother());
  confirm(*b.api, son());
  // The second own device gets the family profile through the sync.
  ASSERT_TRUE(testing::eventually([&] { return own_profile(*a2.api) == own_profile(*a.api); }, 60s));

  // A request shown on A's first device, answered on the second.
  Person daughter = son();
  daughter.id = "dasha";
  daughter.gender = "f";
  daughter.name = "Дарья";
  confirm(*d.api, daughter);
  std::string qr = show_qr(*a.api);
  ASSERT_EQ(add(*d.api, qr, entered_of(mother()))["ok"], true);
  Json incoming = member_when(*a2.api, key_of(qr), [](const Json& x) { return x["state"] == "incoming"; });
  ASSERT_EQ(incoming["state"], "incoming") << a.server.program().err() << "\n----\n" << a2.server.program().err();
  ASSERT_OK(a2.api->send({{"type", "family_answer"}, {"key", key_of(qr)}, {"accept", true}}));
  Json on_d = member_when(*d.api, key_of(qr), [](const Json& x) { return x["state"] == "active"; });
  EXPECT_EQ(on_d["state"], "active") << a2.server.program().err() << d.server.program().err();
  EXPECT_EQ(on_d["profile"]["fid"], own_profile(*a.api)["fid"]);

  // B is away while A answers; A restarts; the answer arrives once B is back. (After the
  // restart A's own devices cannot find each other here: there is no discovery.)
  qr = show_qr(*a.api);
  ASSERT_EQ(add(*b.api, qr, entered_of(mother()))["ok"], true);
  ASSERT_EQ(::kill(b.server.program().pid(), SIGSTOP), 0);
  ASSERT_OK(a.api->send({{"type", "family_answer"}, {"key", key_of(qr)}, {"accept", true}}));
  EXPECT_TRUE(a.server.program().stderr_has("family: ответ не доставлен", 60s));
  a.server.restart();
  ASSERT_EQ(::kill(b.server.program().pid(), SIGCONT), 0);
  ASSERT_TRUE(a.start());
  Json on_b = member_when(*b.api, key_of(qr), [](const Json& x) { return x["state"] == "active"; });
  EXPECT_EQ(on_b["state"], "active") << a.server.program().err();
}

TEST(FamilyServersTest, OwnDevicesWithTwoProfilesKeepTheEarlierOne) {
  testing::TempDir tmp;
  Device x1(tmp, "x1"), x2(tmp, "x2");
  ASSERT_TRUE(x1.start() && x2.start());
  confirm(*x1.api, son());
  std::this_thread::sleep_for(20ms);
  confirm(*x2.api, son());
  const Json first = own_profile(*x1.api);
  ASSERT_NE(first["fid"], own_profile(*x2.api)["fid"]);
  ASSERT_OK(testing::pair_devices(x1.server, x2.server));
  // A change of the communicator profile on the later device sends its sync.
  Person p = son();
  ASSERT_TRUE(x2.api->call(testing::profile_put(p.id, p.name, p.gender, p.age), "comm_saved"));
  EXPECT_TRUE(testing::eventually([&] { return own_profile(*x2.api) == first; }, 60s));
  EXPECT_EQ(own_profile(*x1.api), first);
}

}  // namespace
}  // namespace korvel
