// Own devices in the real browser, driven only through the Devices page: B pairs with A by
// pointing its camera at A's code, each opens the other's settings right after the pairing,
// names are changed and seen on the other device, the settings of a device refuse in the
// core's words, the other device's browser is locked and unlocked from here, the
// diagnostics report the other device, and A removes B after a confirmation, which B
// then shows too.
#include <gtest/gtest.h>

#include "core/link/settings.h"
#include "tests/launcher/camera_code.h"
#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"
#include "tests/support/qr_maker.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pages::Device;
using pages::lit;

class DevicesPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
    if (!maker_.ready()) GTEST_SKIP() << "libqrencode is not installed";
    a_ = std::make_unique<Device>("devices-a");
    b_ = std::make_unique<Device>("devices-b");
    ASSERT_OK(a_->start());
    // B's camera is turned to A's code once A shows it.
    ASSERT_OK(pages::start_with_pipe_camera(*b_, camera_));
    pages::allow_local_sites(*b_);
  }

  testing::QrMaker maker_;
  // Declared first, so that it ends after the devices whose capture reads it.
  std::unique_ptr<pages::PipeCamera> camera_;
  std::unique_ptr<Device> a_, b_;
};

// The page's expression for the name shown in the row of the device list: this device's
// ("me") or the other one's.
std::string row_name(bool me) {
  return std::string("(document.querySelector('#devices li[data-me=\"") + (me ? "1" : "") +
         "\"] .name') || {}).textContent";
}

// The status line of the System button in `d`'s title bar.
std::string system_line(Device& d) {
  const json t = d.chrome("const s = document.querySelector('.as-btn[data-section=\"switch\"] .as-sub'); return s ? s.textContent : '';");
  return t.is_string() ? t.get<std::string>() : "";
}

TEST_F(DevicesPages, PairedByCameraRenamedSetUpLockedProbedAndRemoved) {
  Device& a = *a_;
  Device& b = *b_;

  // A shows its code; B reads it with the camera beside the field for a typed one.
  a.open("my_devices.html#switch");
  ASSERT_TRUE(a.until("document.querySelectorAll('#devices li').length === 1")) << a.text();
  a.click("#pair-show");
  ASSERT_TRUE(a.until("document.querySelector('#pair-code') && document.querySelector('#pair-code').value.length > 20"))
      << a.text();
  b.open("my_devices.html#switch");
  ASSERT_NO_FATAL_FAILURE(pages::read_by_camera(maker_, *camera_, b, a.js("return document.querySelector('#pair-code').value;").get<std::string>(),
                                                "#pair-scan", "#pair-scan-panel", "pair-scan"));
  ASSERT_TRUE(b.until(b.has_notice("добавлено"), 90s)) << b.text();
  // The pairing's progress went with its outcome.
  EXPECT_EQ(b.js("return " + b.has_notice("Соединяюсь с устройством") + ";"), false) << b.text();
  EXPECT_EQ(b.js("return !!document.querySelector('#pair-scan-panel');"), false);

  // Right after the pairing each side has the other's settings open, asking for a name.
  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(d->until("document.querySelectorAll('#devices li').length === 2 && document.querySelector('#dev-fresh')", 60s))
        << d->text();
    EXPECT_EQ(d->js("return document.querySelector('#device-card').dataset.id === "
                    "document.querySelector('#devices li[data-me=\"\"]').dataset.id;"),
              true);
  }
  a.js("document.querySelector('#device-card').scrollIntoView({block: 'center'});");
  a.shot("fresh");

  // Every field of A shows its hint and its text whole, the PIN's among them. B is on line and not in
  // stealth mode: its settings offer no way out of that mode.
  EXPECT_EQ(pages::cut_fields(a), json::array()) << a.text();
  EXPECT_EQ(a.js("return !!document.querySelector('#dev-lift-open, #dev-lift');"), false) << a.text();

  // A names B, and then itself; B shows both names. Named, B is asked for a name no more.
  a.type("#device-card .dev-name", "Ноутбук в поездки");
  a.click("#dev-rename");
  ASSERT_TRUE(b.until(row_name(true) + " === 'Ноутбук в поездки'", 60s)) << b.text();
  EXPECT_TRUE(a.until("document.querySelector('#device-card h3').textContent === 'Ноутбук в поездки' &&"
                      " !document.querySelector('#dev-fresh')", 30s))
      << a.text();
  ASSERT_NO_FATAL_FAILURE(pages::open_device_card(a, true));
  a.type("#device-card .dev-name", "Домашний");
  a.click("#dev-rename");
  ASSERT_TRUE(b.until(row_name(false) + " === 'Домашний'", 60s)) << b.text();
  ASSERT_TRUE(a.until(row_name(true) + " === 'Домашний'", 60s)) << a.text();
  // B still has A's settings open from the pairing: named on A, they show the new name in
  // the field too («Переименовать» there renames nothing back) and ask for a name no more.
  EXPECT_TRUE(b.until("(document.querySelector('#device-card') || {dataset: {}}).dataset.id ==="
                      " document.querySelector('#devices li[data-me=\"\"]').dataset.id &&"
                      " document.querySelector('#device-card h3').textContent === 'Домашний' &&"
                      " document.querySelector('#device-card .dev-name').value === 'Домашний' && !document.querySelector('#dev-fresh')",
                      30s))
      << b.text();
  b.shot("renamed");

  // Refusals of the core reach the page in its words.
  a.type("#device-card .dev-name", "   ");
  a.click("#dev-rename");
  EXPECT_TRUE(a.until("document.querySelector('#notices .notice.error')", 30s)) << a.text();
  ASSERT_NO_FATAL_FAILURE(pages::open_device_card(a, false));
  pages::clear_notices(a);
  // A device's kind is its own word: shown, with nothing offered that would only be refused.
  EXPECT_TRUE(a.until("/^Тип: (компьютер|ноутбук|сервер|NAS) — определяется автоматически$/.test("
                      "(document.querySelector('#device-card #dev-kind') || {}).textContent)"))
      << a.text();
  EXPECT_EQ(a.js("return !!document.querySelector('#device-card select.dev-kind, #dev-kind-set');"), false);
  a.type("#device-card .dev-country", "R1");
  a.click("#dev-place");
  EXPECT_TRUE(a.until(a.has_notice("код страны — две латинские буквы (ISO 3166)"), 30s)) << a.text();
  a.type("#device-card .dev-country", "RU");
  a.click("#dev-place");
  EXPECT_TRUE(a.until("document.querySelector('#dev-country-now').textContent === 'сейчас: RU'", 30s)) << a.text();
  // B's internet through A, set from A and shown in B's record.
  a.js("const s = document.querySelector('#device-card .dev-via'); s.value = s.options[1].value;");
  a.click("#dev-route");
  EXPECT_TRUE(a.until("document.querySelector('#dev-route-now').textContent === 'Интернет этого устройства: Через «Домашний»'", 60s))
      << a.text();
  // B's traffic, asked from A.
  a.click("#dev-stats");
  EXPECT_TRUE(a.until("document.querySelector('#dev-netstats tr[data-cat=\"internet\"]')", 60s)) << a.text();
  a.js("document.querySelector('#device-card').scrollIntoView({block: 'center'});");
  a.shot("device");

  // Where the Cloud is kept: a copy on each of the two computers.
  ASSERT_TRUE(a.until("document.querySelectorAll('#storage-nodes li').length === 2", 60s)) << a.text();
  a.js("document.querySelector('#storage-mode').value = 'mirror';");
  a.click("#storage-save");
  EXPECT_TRUE(a.until("document.querySelector('#storage-now').textContent === 'Сейчас: копия на каждом'", 30s)) << a.text();

  // The network A is on: this program does not find it out, and no device has named one yet,
  // so there is nothing to name.
  EXPECT_EQ(a.js("return document.querySelector('#lan-now').textContent;"), "Сеть ещё не определена");
  EXPECT_EQ(a.js("return document.querySelector('#lan-known').textContent;"),
            "Это устройство само сеть не определяет, а другие ваши устройства пока не сообщили ни одной сети.");
  EXPECT_EQ(a.js("return !!document.querySelector('#lan-save, #lan-net');"), false);

  // A folder of the home moved into the Cloud.
  const fs::path docs = a.home().home() / "Документы";
  fs::create_directories(docs);
  testing::write_file(docs / "расходы.csv", "дата;сумма\n");
  // A file written just now may still be being written: the scan leaves it alone.
  fs::last_write_time(docs / "расходы.csv", fs::file_time_type::clock::now() - 1h);
  a.click("#scan-find");
  const std::string row = "#scan-dirs li[data-path=" + lit(docs.string()) + "]";
  ASSERT_TRUE(a.until("document.querySelector(" + lit(row) + ")", 60s)) << a.text();
  a.js("document.querySelectorAll('#scan-dirs input').forEach((c) => { c.checked = c.dataset.path === " + lit(docs.string()) +
       "; });");
  a.js("document.querySelector('#folders').scrollIntoView({block: 'center'});");
  a.shot("folders");
  a.click("#scan-start");
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(docs / "расходы.csv"); }, 60s)) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#scan-note') && !document.querySelector('#scan-stop')", 60s)) << a.text();

  // B's browser locked from A: B shows its PIN login; A opens it again.
  ASSERT_NO_FATAL_FAILURE(pages::open_device_card(a, false));
  a.click("#dev-lock");
  ASSERT_TRUE(a.until(a.has_notice("браузер заблокирован"), 60s)) << a.text();
  ASSERT_TRUE(testing::eventually([&] { return b.switch_to(std::string(pages::kBase) + "panel.html#lock"); }, 60s)) << b.log();
  ASSERT_TRUE(b.until("document.querySelector('#lock-hard')", 30s)) << b.text();
  b.shot("locked-from-a");
  ASSERT_TRUE(a.until("document.querySelector('#dev-lock').textContent === 'Разблокировать его браузер'", 60s)) << a.text();
  a.click("#dev-lock");
  // The unlock closes B's login; its scripts go on in the tab left.
  ASSERT_TRUE(testing::eventually([&] { return !b.window_shows(std::string(pages::kBase), "panel.html"); }, 60s))
      << b.log();
  ASSERT_TRUE(testing::eventually([&] { return b.switch_to(std::string(pages::kBase) + "start.html"); }, 30s)) << b.log();

  // The diagnostics: B's live state, a probe of it, and A's report.
  a.open("my_devices.html#diag");
  ASSERT_TRUE(a.until("document.querySelectorAll('#live li').length === 2", 60s)) << a.text();
  // They are System's: the title bar marks its button.
  const std::string marked = "const s = document.querySelector('#korvel-sections .as-btn[selected]'); return s ? s.dataset.section : '';";
  EXPECT_TRUE(testing::eventually([&] { return a.chrome(marked) == "switch"; }, 30s)) << a.chrome(marked);
  a.click("#live li button.probe-go");
  EXPECT_TRUE(a.until("[...document.querySelectorAll('#live li')].some((li) => li.dataset.probe === 'ok')", 60s)) << a.text();
  a.click("#report-make");
  ASSERT_TRUE(a.until("document.querySelector('#report-text') && document.querySelector('#report-text').value.length > 100", 60s))
      << a.text();
  a.shot("diag");
  // With no contact there is nobody to send it to, and the page says so.
  EXPECT_TRUE(a.until("document.querySelector('#report-nobody') && document.querySelector('#report-send').disabled", 30s))
      << a.text();
  // Nor has the Communicator a contact on the left to choose: it says there is none yet.
  a.open("communicator.html");
  EXPECT_TRUE(a.until("(document.querySelector('#chat-none') || {}).textContent === "
                      "'Разговоров пока нет: здесь откроется разговор, когда слева появится первый контакт'", 60s))
      << a.text();

  // The removal waits for its confirmation; then B is gone from A, and B shows A gone.
  a.open("my_devices.html#switch");
  ASSERT_NO_FATAL_FAILURE(pages::open_device_card(a, false));
  a.click("#dev-remove");
  ASSERT_TRUE(a.until("document.querySelector('#dev-remove-confirm')")) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#dev-remove-confirm p').textContent.startsWith('Убрать «Ноутбук в поездки»');"),
            true);
  a.shot("remove-confirm");
  a.click("#dev-remove-no");
  ASSERT_TRUE(a.until("!document.querySelector('#dev-remove-confirm')")) << a.text();
  EXPECT_EQ(a.js("return document.querySelectorAll('#devices li').length;"), 2);
  // Both title bars (the window speaks the machine's English) count the other device, on
  // line, of the other devices; each notes when its line and its list first show the removal.
  for (Device* d : {&a, &b}) {
    EXPECT_TRUE(testing::eventually([&] { return system_line(*d).ends_with(" · 1 of 1 online"); }, 60s))
        << system_line(*d);
    d->chrome("window.korvelAlone = 0; const look = () => { const s = document.querySelector("
              "'.as-btn[data-section=\"switch\"] .as-sub');"
              " if (!window.korvelAlone && s && s.textContent.endsWith(' · this device only')) window.korvelAlone = Date.now(); };"
              " new MutationObserver(look).observe(document.documentElement, {subtree: true, childList: true, characterData: true});"
              " look(); return true;");
  }
  b.open("my_devices.html#switch");
  for (Device* d : {&a, &b}) {
    d->js("window.korvelAlone = 0; const look = () => {"
          " if (!window.korvelAlone && document.querySelectorAll('#devices li').length === 1) window.korvelAlone = Date.now(); };"
          " new window.MutationObserver(look).observe(document.body, {subtree: true, childList: true}); look(); return true;");
  }
  a.click("#dev-remove");
  a.click("#dev-remove-yes");
  ASSERT_TRUE(a.until("document.querySelectorAll('#devices li').length === 1", 60s)) << a.text();
  ASSERT_TRUE(b.until("document.querySelectorAll('#devices li').length === 1", 90s)) << b.text();
  b.shot("removed");
  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(testing::eventually([&] { return d->chrome("return window.korvelAlone > 0;") == true; }, 60s))
        << system_line(*d);
    const json list_at = d->js("return window.korvelAlone;");
    const json bar_at = d->chrome("return window.korvelAlone;");
    ASSERT_TRUE(list_at.is_number() && bar_at.is_number()) << list_at << " " << bar_at;
    EXPECT_LT(bar_at.get<double>() - list_at.get<double>(), 4000) << "the title bar showed the removal later than the list";
  }
}

// The networks that the shared settings know, named there by other devices, are the ones
// this device offers: one is picked, given a name and a kind, and saved into the settings.
TEST(DevicesNetworkPages, ANetworkTheOtherDevicesKnowIsNamedHere) {
  if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  const std::string work = "0a1b2c3d4e5f6789", flat = "fedcba9876543210";
  const std::string phone(64, 'c');
  Device a("devices-lan");
  TarniSettings known;
  known.lans[work] = Lww<LanInfo>{{"router", "Работа"}, 1'700'000'000'000, phone};
  known.lans[flat] = Lww<LanInfo>{{"modem", ""}, 1'700'000'000'001, phone};
  fs::create_directories(a.home().data());
  testing::write_file(a.home().data() / "link_tarni.json", tarni_settings_to_text(known));
  ASSERT_OK(a.start());

  a.open("my_devices.html#switch");
  const std::string options = "[...document.querySelectorAll('#lan-net option')].map((o) => o.textContent).join(' | ')";
  ASSERT_TRUE(a.until(options + " === 'Работа · роутер | без имени (fedcba…) · модем'", 60s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#lan-known').textContent;"),
            "Это устройство само сеть не определяет. Назвать можно сеть, которую знают ваши другие устройства:");
  // The fields show what is stored for the network picked.
  EXPECT_EQ(a.js("return [document.querySelector('#lan-kind').value, document.querySelector('#lan-name').value];"),
            json::array({"router", "Работа"}));
  a.js("const s = document.querySelector('#lan-net'); s.value = " + lit(flat) + "; s.dispatchEvent(new Event('change'));");
  ASSERT_TRUE(a.until("document.querySelector('#lan-kind').value === 'modem' && document.querySelector('#lan-name').value === ''"))
      << a.text();
  a.type("#lan-name", "Дача");
  a.js("document.querySelector('#lan-kind').value = 'ont';");
  a.js("document.querySelector('#lan').scrollIntoView({block: 'center'});");
  a.shot("network");
  a.click("#lan-save");
  EXPECT_TRUE(a.until(options + " === 'Работа · роутер | Дача · оптический терминал'", 30s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#lan-net').value;"), flat);
  auto saved = tarni_settings_read(testing::read_file(a.home().data() / "link_tarni.json"));
  ASSERT_OK(saved);
  EXPECT_EQ(saved->lans.at(flat).value, (LanInfo{"ont", "Дача"}));
  EXPECT_EQ(saved->lans.at(work), known.lans.at(work));
}

}  // namespace
}  // namespace korvel
