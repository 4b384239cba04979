// The diagnosis of one contact against scripted contact devices: its lines in order with
// their sections and verdicts for the answers a device can give, each line the template's
// own text with the ids a page names things by beside it, an unknown contact, an
// unreachable device, and the reader of the last lines of comm.log.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "tests/features/presence/presence_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class CommDiagTest : public testing::PresenceFixture {
 protected:
  std::vector<Json> run(const std::string& id) {
    a_->events->clear();
    drive(comm_diag_run(a_->node, id));
    return a_->events->of("comm_diag");
  }
  static std::vector<std::string> texts(const std::vector<Json>& lines) {
    std::vector<std::string> out;
    for (const Json& l : lines) out.push_back(l.value("text", l.contains("done") ? "<done>" : ""));
    return out;
  }
  static std::optional<Json> with_text(const std::vector<Json>& lines, std::string_view start) {
    for (const Json& l : lines) {
      if (l.value("text", "").starts_with(start)) return l;
    }
    return std::nullopt;
  }
  // The device label "{kind} {short id}{suffix}" of the scripted device.
  std::string label() const { return "Veko " + short_id(peer_->id()); }
};

TEST_F(CommDiagTest, ReachableDeviceLinesInOrder) {
  peer_->set([](const Json& r) -> std::optional<Json> {
    if (r.value("t", "") == "here") return Json{{"ok", true}, {"st", {{"pri", 3}, {"v", "1.0.9"}}}};
    return Json{{"ok", true}};
  });
  presence_on_status(node(), add_contact(), peer_->id(), Json{{"pri", 3}}, true);
  const auto lines = run("boris");
  ASSERT_FALSE(lines.empty());
  for (const Json& l : lines) {
    if (l.contains("done")) continue;
    EXPECT_EQ(l["id"], "boris");
    EXPECT_EQ(l["type"], "comm_diag");
  }
  EXPECT_EQ(lines.back(), (Json{{"done", true}, {"id", "boris"}, {"type", "comm_diag"}}));
  const auto t = texts(lines);
  ASSERT_GE(t.size(), 8u) << Json(t).dump();
  const std::string me = own_id(node());
  EXPECT_EQ(lines[0], (Json{{"id", "boris"}, {"ok", true}, {"sec", "Видимость"},
                            {"text", fmt::format("Это устройство: {} ({}, Veko 1.0.9), «Почтальон» работает",
                                                 device_name_of(node(), me), short_id(me))},
                            {"type", "comm_diag"}}));
  EXPECT_EQ(t[1], "Устройств собеседника известно: 1 (из его списка)");
  EXPECT_TRUE(lines[1]["ok"].is_null());
  EXPECT_TRUE(t[2].starts_with(label() + ": видно — соединение за ")) << t[2];
  EXPECT_TRUE(t[2].ends_with(" мс, напрямую")) << t[2];
  EXPECT_EQ(lines[2]["ok"], true);
  EXPECT_EQ(t[3], label() + ": версия 0.60 или новее — мои устройства приняты");
  EXPECT_TRUE(t[4].starts_with(label() + ": признаёт это устройство, ответ за ")) << t[4];
  EXPECT_EQ(lines[4]["ok"], true);
  // Each line of the device says which device it is about, beside its text.
  for (size_t i = 2; i <= 5; ++i) EXPECT_EQ(lines[i]["device"], peer_->id()) << t[i];
  EXPECT_TRUE(t[5].starts_with("статус " + short_id(peer_->id()) + " (veko): на связи, приоритет 3, последний пинг "))
      << t[5];
  EXPECT_TRUE(t[5].ends_with(" с назад")) << t[5];
  EXPECT_EQ(lines[5]["sec"], "Видимость");
  EXPECT_EQ(lines[5]["pri"], 3);
  // The log section carries the run's own line; there is no notification line.
  EXPECT_EQ(lines[lines.size() - 2], (Json{{"id", "boris"}, {"ok", nullptr}, {"sec", "Уведомления"},
                                           {"text", "Записей об уведомлениях нет"}, {"type", "comm_diag"}}));
  bool found = false;
  for (const Json& l : lines) {
    found = found ||
            (l["sec"] == "Сообщения" && l.value("text", "").ends_with(" boris…: проверка связи (журнал переписки)"));
  }
  EXPECT_TRUE(found) << Json(t).dump();
  // The memo of the list sent is cleared: a second run sends it again.
  auto lists = [&] {
    const auto kinds = peer_->kinds();
    return std::count(kinds.begin(), kinds.end(), "devices");
  };
  const auto first = lists();
  EXPECT_GE(first, 1);
  (void)run("boris");
  EXPECT_GT(lists(), first);
}

// What the device answers decides the verdicts of its list and notice lines.
TEST_F(CommDiagTest, AnswersOfOlderAndRefusingDevices) {
  struct Case {
    const char* name;
    std::optional<std::string> devices_error, here_error;
    std::vector<std::pair<std::string, Json>> expected;  // line start, verdict
    std::string here_code = "";                          // beside the notice's error
  } cases[] = {
      {"very old", std::nullopt, "неизвестный запрос «here»",
       {{": версия 0.60 или новее", true}, {": очень старая версия (не знает «я на связи»)", false}}},
      {"old, not a contact", "неизвестный запрос «devices»", "вы не в контактах у собеседника",
       {{": старая версия (до 0.60)", false},
        {": отказ — вы не в контактах у собеседника (старая версия знает только устройство из QR)", false}}},
      {"old, not a contact by its code", "неизвестный запрос «devices»", "отказано",
       {{": старая версия (до 0.60)", false}, {": отказ — отказано (старая версия знает только устройство из QR)", false}},
       "not_contact"},
      // Only a refusal of the sender is explained by the old version's one known device.
      {"old, refused otherwise", "неизвестный запрос «devices»", "Облако закрыто — введите PIN",
       {{": старая версия (до 0.60)", false}, {": отказ — Облако закрыто — введите PIN", false}}},
      {"new, not a contact", std::nullopt, "вы не в контактах у собеседника",
       {{": версия 0.60 или новее", true}, {": отказ — вы не в контактах у собеседника", false}}},
      {"list refused", "диск полон", std::nullopt, {{": список моих устройств не принят — диск полон", false}}},
  };
  add_contact();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->set([c](const Json& r) -> std::optional<Json> {
      const std::string t = r.value("t", "");
      if (t == "devices" && c.devices_error) return Json{{"error", *c.devices_error}};
      if (t == "here" && c.here_error) {
        Json refused{{"error", *c.here_error}};
        if (!c.here_code.empty()) refused["code"] = c.here_code;
        return refused;
      }
      return Json{{"ok", true}};
    });
    const auto lines = run("boris");
    for (const auto& [start, ok] : c.expected) {
      auto l = with_text(lines, label() + start);
      ASSERT_TRUE(l) << start << "\n" << Json(texts(lines)).dump();
      EXPECT_EQ((*l)["ok"], ok) << start;
      if (start.find("отказ") != std::string::npos) {
        EXPECT_EQ((*l)["text"], label() + start);
      }
    }
    if (c.devices_error && c.name == std::string("list refused")) {
      EXPECT_FALSE(with_text(lines, label() + ": признаёт")) << "no notice after a refused list";
    }
  }
}

TEST_F(CommDiagTest, UnknownContactGivesOneLineAndTheEnd) {
  add_contact();
  for (const std::string id : {"nobody", ""}) {
    const auto lines = run(id);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Json{{"id", id}, {"ok", false}, {"sec", "Видимость"}, {"text", "такого контакта нет"},
                              {"type", "comm_diag"}}));
    EXPECT_EQ(lines[1], (Json{{"done", true}, {"id", id}, {"type", "comm_diag"}}));
  }
  EXPECT_TRUE(lines_with("проверка связи").empty());
}

// A contact in state "incoming" known only by its QR device, which is not reachable:
// the state line, the list line for the QR device, its label and the dial failure.
TEST_F(CommDiagTest, UnconfirmedContactWithAnUnreachableQrDevice) {
  testing::ChatPeer& gone = another_peer();
  const std::string id = gone.id();
  const std::string ticket = p2p::Ticket::format(gone.addr());
  gone.close(*rt_);
  ASSERT_OK(contacts_save(node(), ContactList{Json{
                                      {"id", "boris"}, {"state", "incoming"}, {"endpoint", id}, {"ticket", ticket}}}));
  const auto lines = run("boris");
  const auto t = texts(lines);
  ASSERT_GE(t.size(), 5u) << Json(t).dump();
  EXPECT_EQ(t[1], "Контакт не подтверждён (состояние «incoming»)");
  EXPECT_EQ(lines[1]["ok"], false);
  EXPECT_EQ(lines[1]["state"], "incoming");
  EXPECT_EQ(t[2], "Списка устройств собеседника нет — известно только устройство, которым обменялись QR");
  const std::string l = "устройство " + short_id(id) + ", из QR: не видно — ";
  EXPECT_TRUE(t[3].starts_with(l)) << t[3];
  EXPECT_TRUE(t[3].ends_with(". Приложение у собеседника закрыто или телефон спит (push контакту ещё нет)")) << t[3];
  EXPECT_EQ(lines[3]["ok"], false);
  EXPECT_EQ(lines[3]["device"], id);
  EXPECT_EQ(t[4], "статус " + short_id(id) + " (): не на связи, статуса не было");
  EXPECT_EQ(lines[4]["device"], id);
}

// The contact's lines of comm.log are passed on as they were logged; beside each, the
// devices it names by short id: the contact's by id, this user's own with their names.
TEST_F(CommDiagTest, LogLinesArePassedOnAsLoggedWithTheDevicesTheyName) {
  peer_->set([](const Json&) -> std::optional<Json> { return Json{{"ok", true}}; });
  add_contact();
  const std::string dev = short_id(peer_->id());
  const std::string me = own_id(node());
  const Json theirs{{"id", peer_->id()}};
  const Json mine{{"id", me}, {"name", device_name_of(node(), me)}, {"own", true}};
  struct Case {
    std::string logged, sec;
    Json devices;  // null: none beside the line
  } cases[] = {
      {"boris…: устройство " + dev + " на связи (приоритет 4)", "Сообщения", Json::array({theirs})},
      {"boris…: сообщение 0a1b2c3d4e… (text) — получено", "Сообщения", nullptr},
      {"boris…: запрос rcpt ffeeddccbb… — в очереди", "Сообщения", nullptr},
      {"boris…: уведомление о 0a1b2c3d4e… — отправлено сюда", "Уведомления", nullptr},
      {"boris…: сообщение 0a1b2c3d4e… (text) — доставлено на ffeeddccbb… за 5 мс", "Сообщения", nullptr},
      {"boris…: сообщение 0a1b2c3d4e… (text) — доставлено на " + dev + " за 5 мс", "Сообщения", Json::array({theirs})},
      {"boris…: мои устройства (1) — сообщены устройству " + dev + " с " + short_id(me), "Сообщения",
       Json::array({theirs, mine})},
  };
  for (const Case& c : cases) comm_log(node(), c.logged);
  const auto lines = run("boris");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    const auto l = std::find_if(lines.begin(), lines.end(), [&](const Json& x) {
      // A line as logged: its stamp, then the text.
      return x.value("text", "").ends_with(" " + c.logged);
    });
    ASSERT_NE(l, lines.end()) << Json(texts(lines)).dump();
    EXPECT_EQ((*l)["sec"], c.sec);
    EXPECT_TRUE((*l)["ok"].is_null());
    if (c.devices.is_null()) {
      EXPECT_FALSE(l->contains("devices")) << l->dump();
    } else {
      EXPECT_EQ((*l)["devices"], c.devices);
    }
  }
}

// The device label "{kind} {short id}{suffix}": Mirel for the app "mirel", Veko for any
// other app, "устройство" without one; ", из QR" for the device of the QR exchange.
TEST_F(CommDiagTest, DeviceLabelsFollowTheContactsRecord) {
  peer_->set([](const Json&) -> std::optional<Json> { return Json{{"ok", true}}; });
  const std::string s = short_id(peer_->id());
  Json bare = peer_device();
  bare.erase("app");
  Json other_app = peer_device();
  other_app["app"] = 7;
  struct Case {
    Json device;
    bool from_qr;
    std::string label;
  } cases[] = {
      {peer_device("mirel"), false, "Mirel " + s},
      {peer_device("veko"), false, "Veko " + s},
      {peer_device("что-то ещё"), true, "Veko " + s + ", из QR"},
      {bare, false, "устройство " + s},
      {other_app, true, "устройство " + s + ", из QR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.dump());
    add_contact(Json::array({c.device}), c.from_qr ? Json{{"endpoint", peer_->id()}} : Json::object());
    const auto t = texts(run("boris"));
    for (const std::string tail : {": видно — соединение за ", ": версия 0.60 или новее — мои устройства приняты",
                                    ": признаёт это устройство, ответ за "}) {
      EXPECT_TRUE(std::any_of(t.begin(), t.end(), [&](const std::string& l) { return l.starts_with(c.label + tail); }))
          << c.label + tail << "\n" << Json(t).dump();
    }
  }
}

TEST_F(CommDiagTest, LogTailDropsCarriageReturnsAndKeepsBadBytes) {
  const auto path = node().data_dir / "comm.log";
  struct Case {
    std::string file;
    size_t n;
    std::string tail;
  } cases[] = {
      {"one\r\ntwo\nthree\nfour\n", 3, "two\nthree\nfour"},
      {"one\r\ntwo\nthree\nfour", 3, "two\nthree\nfour"},
      {"one\r\ntwo\n", 10, "one\ntwo"},
      {"ok\nbad \xff byte\n", 2, "ok\nbad \xEF\xBF\xBD byte"},
      {"", 5, ""},
  };
  for (const Case& c : cases) {
    ASSERT_OK(write_file_atomic(path, c.file));
    EXPECT_EQ(comm_log_tail(node(), c.n), c.tail) << c.file;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(comm_log_tail(node(), 5), "");
}

}  // namespace
}  // namespace korvel
