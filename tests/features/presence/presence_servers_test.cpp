// Two people, each on a korvel-server of their own on 127.0.0.1, made contacts by the QR
// flow: A hears B's status in B's "here", A's view of B follows B's battery and link as
// the "device_state" command reports them, and A's diagnosis of B checks B's device
// while it runs and after it stopped.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/features/chat/chat_people.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::TwoPeople;

// The communication log of a device, wherever in its data directory the link keeps it.
std::vector<std::string> comm_log_of(const std::filesystem::path& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    if (it->path().filename() == "comm.log") return testing::comm_log_texts(it->path());
  }
  return {};
}

std::optional<Json> view_with(ApiClient& api, const std::function<bool(const Json&)>& cond,
                              std::chrono::seconds limit = 40s) {
  return api.wait_event("comm_devices", limit, [&](const Json& v) {
    return v.value("id", "") == "boris" && v["list"].is_array() && v["list"].size() == 1 && cond(v["list"][0]);
  });
}

std::vector<Json> diag_of(ApiClient& api, std::chrono::seconds limit = 60s) {
  std::vector<Json> lines;
  EXPECT_OK(api.send({{"type", "comm_diag"}, {"id", "boris"}}));
  while (auto l = api.wait_event("comm_diag", limit)) {
    lines.push_back(*l);
    if (l->contains("done")) break;
  }
  return lines;
}

std::string texts(const std::vector<Json>& lines) {
  std::string out;
  for (const Json& l : lines) out += l.dump() + "\n";
  return out;
}

TEST(PresenceServersTest, StatusViewsAndDiagnosisBetweenTwoServers) {
  testing::TempDir tmp;
  TwoPeople people(tmp);
  people.make_contacts();
  if (::testing::Test::HasFatalFailure()) return;
  auto& api_a = *people.api_a;
  auto& api_b = *people.api_b;
  const std::string b_id = people.b.id();
  ASSERT_EQ(b_id.size(), 64u);
  const std::string b_short = b_id.substr(0, 10) + "…";

  // A asked B's status as soon as the two became contacts: B is heard once, with the
  // priority of its status then.
  const std::string heard = "boris…: устройство " + b_short + " на связи";
  const auto heard_lines = [&] {
    auto lines = comm_log_of(people.a.dir());
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(heard); });
  };
  ASSERT_TRUE(testing::eventually([&] { return heard_lines() == 1; }, 30s)) << Json(comm_log_of(people.a.dir())).dump();

  // B reports its battery and link, and announces itself at once (as after a wake-up).
  ASSERT_OK(api_b.send({{"type", "device_state"}, {"battery", 80}, {"charging", true}, {"link", "wifi"}}));
  ASSERT_OK(api_b.send({{"type", "notify_pull"}}));

  ASSERT_OK(api_a.send({{"type", "comm_devices"}, {"id", "boris"}}));
  auto view = view_with(api_a, [](const Json& d) { return d["pri"] == 3; });
  ASSERT_TRUE(view);
  const Json& dev = (*view)["list"][0];
  EXPECT_EQ(*view, (Json{{"family", false},
                         {"id", "boris"},
                         {"list", {{{"app", "veko"}, {"id", b_id}, {"kind", dev["kind"]}, {"online", true}, {"pri", 3},
                                    {"reach", false}, {"seen", dev["seen"]}, {"v", "1.0.9"}}}},
                         {"summary", "always"},
                         {"type", "comm_devices"}}));
  EXPECT_GT(dev["seen"].get<uint64_t>(), 0u);

  // Low battery off mains: the view that A pushes by itself shows priority 1.
  ASSERT_OK(api_b.send({{"type", "device_state"}, {"battery", 15}, {"charging", false}}));
  ASSERT_OK(api_b.send({{"type", "notify_pull"}}));
  ASSERT_TRUE(view_with(api_a, [](const Json& d) { return d["pri"] == 1 && d["online"] == true; }));

  // The diagnosis with B on line.
  auto lines = diag_of(api_a);
  ASSERT_GE(lines.size(), 8u) << texts(lines);
  EXPECT_EQ(lines.back(), (Json{{"done", true}, {"id", "boris"}, {"type", "comm_diag"}}));
  std::vector<std::string> order;
  for (const Json& l : lines) {
    const std::string t = l.value("text", "");
    if (t.starts_with("Это устройство: ")) order.push_back("L2");
    if (t.starts_with("Устройств собеседника известно: ") || t.starts_with("Списка устройств собеседника нет")) {
      order.push_back("L8/L9");
    }
    if (t.starts_with("Veko " + b_short + ", из QR: видно — соединение за ") && t.ends_with(" мс, напрямую")) {
      order.push_back("L12");
      EXPECT_EQ(l["device"], b_id) << l.dump();
    }
    if (t.ends_with(": версия 0.60 или новее — мои устройства приняты")) order.push_back("L14");
    if (t.find(": признаёт это устройство, ответ за ") != std::string::npos) order.push_back("L16");
    if (t.starts_with("статус " + b_short + " (veko): на связи, приоритет 1, последний пинг ")) {
      order.push_back("status");
      EXPECT_EQ(l["device"], b_id) << l.dump();
      EXPECT_EQ(l["pri"], 1) << l.dump();
    }
    if (l.value("sec", "") == "Сообщения" && t.ends_with(" boris…: проверка связи (журнал переписки)")) {
      order.push_back("log");
    }
    if (l.value("sec", "") == "Уведомления") order.push_back("notices");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"L2", "L8/L9", "L12", "L14", "L16", "status", "log", "notices"}))
      << texts(lines);
  for (const Json& l : lines) {
    if (!l.contains("done") && l.value("sec", "") == "Видимость" && !l.value("text", "").starts_with("статус ")) {
      EXPECT_TRUE(l["ok"].is_boolean() || l["ok"].is_null()) << l.dump();
    }
  }

  // B stopped: its device cannot be reached.
  people.b.kill();
  lines = diag_of(api_a);
  bool unreachable = false;
  for (const Json& l : lines) {
    const std::string t = l.value("text", "");
    if (t.starts_with("Veko " + b_short + ", из QR: не видно — ") && l["ok"] == false) unreachable = true;
  }
  EXPECT_TRUE(unreachable) << texts(lines);
}

}  // namespace
}  // namespace korvel
