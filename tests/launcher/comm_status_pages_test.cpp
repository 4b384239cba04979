// What the Communicator of real browsers tells a person about a contact, each person
// korvel's browser on a home of its own with its own korvel-server, all on 127.0.0.1,
// driven only through the pages: a message to the conversation on screen is read at once;
// a contact is seen on line after a restart and its typing shows from the first moment;
// failures say their real reason once and in words; the delivery check speaks of devices
// and priorities in words; the family facts reach a contact who confirmed her profile
// after the two met; a Cloud file that is no picture says so, and a document opens.
#include <regex>

#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pages::contact_in;
using pages::Device;
using pages::Kin;
using pages::lit;
using pages::msg_with;
using pages::restart_server;
using pages::show_actions;

class CommStatusPages : public pages::PagesTest {
 protected:
  // From now on the page remembers every notice it shows and whether a count ever stood
  // on the line of contact `id`: a count or a notice that goes by is still caught.
  static void watch(Device& d, const std::string& id) {
    pages::watch_notices(d);
    d.js("window.korvelBadge = false;"
         " const look = () => {"
         "  if (document.querySelector('#contacts li[data-id=" + lit(id) + "] .badge')) window.korvelBadge = true; };"
         " new window.MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});"
         " look(); return true;");
  }
  // Alik and Boris become contacts and each opens the other's conversation.
  static void talking(Device& a, Device& b) {
    ASSERT_NO_FATAL_FAILURE(pages::become_contacts(a, b));
    a.click("#contacts li[data-id=\"boris\"]");
    b.click("#contacts li[data-id=\"alik\"]");
    ASSERT_TRUE(a.until("document.querySelector('#msg-send')")) << a.text();
    ASSERT_TRUE(b.until("document.querySelector('#msg-send')")) << b.text();
  }
  // From now on the page keeps the status the core's contact list gives each contact, as
  // the page hears it (window.korvelStatus[id]): a status changes nothing a person sees.
  static void hear_status(Device& d) {
    d.js("window.korvelStatus = {}; const p = window.browser.runtime.connect({name: 'korvel'});"
         " p.onMessage.addListener((e) => { if (e.type === 'comm_contacts')"
         " for (const c of e.items || []) window.korvelStatus[c.id] = c.status; });"
         " p.postMessage({type: 'comm_contacts'}); return true;");
  }
  // The page's expression: what the line of the contact that `line` selects and its open
  // conversation show of a status told again (none of it is expected).
  static std::string status_lines(const std::string& line) {
    return "[(document.querySelector(" + lit(line) + ") || {}).textContent || '',"
           " ...[...document.querySelectorAll('#messages .msg[data-kind=\"avatar\"]')].map((m) => m.textContent)]"
           ".filter((t) => t.includes('Профиль обновлён') || t.includes('миниатюр'))";
  }
  // Opens the conversation that `line` selects and waits for its messages.
  static void open_chat(Device& d, const std::string& line) {
    d.click(line);
    ASSERT_TRUE(d.until("document.querySelector('#msg-text') && document.querySelector('#messages')", 30s)) << d.text();
  }
  // The number on the Communicator's button of the window's title bar; "" without one.
  static std::string title_bar_count(Device& d) {
    const json r = d.chrome("const b = document.querySelector('.as-btn[data-section=\"communicator\"] .as-badge');"
                            " return b && !b.hidden ? b.textContent : '';");
    return r.is_string() ? r.get<std::string>() : "?";
  }
};

// Alik has Boris's conversation on screen when Boris writes: Alik's page reads it at once,
// so neither the contact's line nor the title bar counts it, no notice comes, and Boris
// sees «прочитано».
TEST_F(CommStatusPages, AMessageToTheConversationOnScreenIsReadAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start({"status-read-a", "status-read-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ASSERT_NO_FATAL_FAILURE(talking(a, b));
  pages::clear_notices(a);
  watch(a, "boris");

  b.type("#msg-text", "Ты дома?");
  b.click("#msg-send");
  ASSERT_TRUE(a.until(msg_with("Ты дома?"), 60s)) << a.text();
  ASSERT_TRUE(b.until(msg_with("Ты дома?") + "?.querySelector('.state').textContent === 'прочитано'", 60s)) << b.text();
  // The core counts what is unread; the count it shows, in the window's title bar, is the
  // last word.
  EXPECT_TRUE(testing::eventually([&] { return title_bar_count(a).empty(); }, 30s)) << title_bar_count(a);
  EXPECT_EQ(a.js("return window.korvelBadge;"), false) << a.text();
  const json notices = a.js("return window.korvelNotices;");
  EXPECT_EQ(notices, json::array()) << notices.dump();
  a.shot("read-at-once");

  // Looking at another conversation, the next message is counted as before.
  a.type("#group-name", "Дом");
  a.click("#group-create");
  ASSERT_TRUE(a.until("document.querySelector('#groups li.on')", 60s)) << a.text();
  b.type("#msg-text", "Позвони");
  b.click("#msg-send");
  const std::string badge = contact_in("#contacts", "boris") + "?.querySelector('.badge')";
  EXPECT_TRUE(a.until(badge + "?.textContent === '1'", 60s)) << a.text();
  EXPECT_TRUE(testing::eventually([&] { return title_bar_count(a) == "1"; }, 30s)) << title_bar_count(a);
}

// Boris types to Alik right after the two became contacts, and Alik sees it; Alik types
// back and Boris sees it. After Alik's server restarts, the Communicator opened afresh
// shows Boris on line by itself, and so do Boris's devices when Alik opens them.
TEST_F(CommStatusPages, AContactTypesFromTheFirstMomentAndIsOnLineAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(start({"status-online-a", "status-online-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ASSERT_NO_FATAL_FAILURE(talking(a, b));
  struct Typing {
    Device& typist;
    Device& reader;
  };
  for (const Typing& t : {Typing{b, a}, Typing{a, b}}) {
    t.typist.js("const x = document.querySelector('#msg-text'); x.value = 'Прив'; x.dispatchEvent(new window.Event('input'));");
    EXPECT_TRUE(t.reader.until("(document.querySelector('#peer-act') || {}).textContent === 'печатает…'", 30s))
        << t.reader.text();
    t.typist.js("const x = document.querySelector('#msg-text'); x.value = ''; x.dispatchEvent(new window.Event('input'));");
  }

  // The server starts again and the Communicator is opened afresh, as after logging in.
  ASSERT_NO_FATAL_FAILURE(restart_server(a));
  a.js("window.korvelOld = true; location.reload(); return true;");
  ASSERT_TRUE(a.until("!window.korvelOld && document.querySelector('#me')", 60s)) << a.text();
  const std::string dot = contact_in("#contacts", "boris") + "?.querySelector('.dot.on')";
  EXPECT_TRUE(a.until(dot, 90s)) << a.text();
  a.click("#contacts li[data-id=\"boris\"]");
  a.click("#devices-show");
  EXPECT_TRUE(a.until("document.querySelector('#devices-list li[data-online=\"1\"]')", 30s)) << a.text();
  a.shot("online-after-restart");
}

// Anna and Vera meet while neither has relatives; afterwards each is confirmed by her
// daughter. A status told again changes the record and nothing a person sees: no line in
// the relatives' conversation nor in Anna's and Vera's, on neither side and in no list
// line; nothing is counted unread and no notice comes. Anna's family facts then reach
// Vera, whose new status Anna's record holds, and Vera sees the facts in words.
TEST_F(CommStatusPages, FamilyFactsReachAContactConfirmedAfterTheyMet) {
  ::setenv("KORVEL_CAMERA_INPUT", pages::kCameraPicture, 1);
  ASSERT_NO_FATAL_FAILURE(start({"status-fam-anna", "status-fam-olga", "status-fam-vera", "status-fam-nina"}));
  Device& a = device(0);
  Device& o = device(1);
  Device& v = device(2);
  Device& n = device(3);
  ::unsetenv("KORVEL_CAMERA_INPUT");
  for (Device* d : {&a, &o, &v, &n}) pages::allow_local_sites(*d);
  const Kin anna{"Петрова", "Анна", "1960-03-10", "Тверь"};
  const Kin olga{"Петрова", "Ольга", "1988-11-02", "Тверь"};
  const Kin vera{"Смирнова", "Вера", "1962-07-21", "Псков"};
  const Kin nina{"Смирнова", "Нина", "1990-01-15", "Псков"};
  const auto years = [](const Kin& k) { return std::to_string(pages::years_since(k.birth)); };
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(a, "anna", "Анна", "f", years(anna)));
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(v, "vera", "Вера", "f", years(vera)));
  ASSERT_NO_FATAL_FAILURE(pages::make_contacts(a, {"anna", "Анна"}, v, {"vera", "Вера"}));

  ASSERT_NO_FATAL_FAILURE(pages::family_profile(a, anna));
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(o, "olga", "Ольга", "f", years(olga)));
  ASSERT_NO_FATAL_FAILURE(pages::make_contacts(a, {"anna", "Анна"}, o, {"olga", "Ольга"}));
  ASSERT_NO_FATAL_FAILURE(pages::family_profile(o, olga));
  const std::string anna_line = "#contacts li[data-id=\"anna\"]", vera_line = "#contacts li[data-id=\"vera\"]";
  const std::string kin_line = "#contacts-family li";
  ASSERT_NO_FATAL_FAILURE(open_chat(v, anna_line));
  const json before = v.js("return document.querySelector(" + lit(anna_line + " .grow .muted") + ").textContent;");
  pages::clear_notices(v);
  watch(v, "anna");
  hear_status(v);
  ASSERT_NO_FATAL_FAILURE(pages::make_relatives(a, anna, o, "mother"));

  // Vera's record of Anna says «verified» now; her page shows nothing of it.
  ASSERT_TRUE(v.until("window.korvelStatus.anna === 'verified'", 120s)) << v.js("return window.korvelStatus;").dump();
  ASSERT_NO_FATAL_FAILURE(open_chat(a, vera_line));
  EXPECT_EQ(v.js("return " + status_lines(anna_line) + ";"), json::array()) << v.text();
  EXPECT_EQ(v.js("return document.querySelector(" + lit(anna_line + " .grow .muted") + ").textContent;"), before) << v.text();
  EXPECT_EQ(v.js("return window.korvelBadge;"), false) << v.text();
  EXPECT_EQ(v.js("return window.korvelNotices;"), json::array()) << v.text();
  EXPECT_TRUE(testing::eventually([&] { return title_bar_count(v).empty(); }, 10s)) << title_bar_count(v);
  EXPECT_EQ(a.js("return " + status_lines(vera_line) + ";"), json::array()) << a.text();

  hear_status(a);
  ASSERT_NO_FATAL_FAILURE(pages::family_profile(v, vera));
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(n, "nina", "Нина", "f", years(nina)));
  ASSERT_NO_FATAL_FAILURE(pages::family_profile(n, nina));
  ASSERT_NO_FATAL_FAILURE(pages::make_relatives(v, vera, n, "mother"));

  ASSERT_TRUE(a.until("window.korvelStatus.vera === 'verified'", 120s)) << a.js("return window.korvelStatus;").dump();
  ASSERT_NO_FATAL_FAILURE(open_chat(a, vera_line));
  EXPECT_EQ(a.js("return " + status_lines(vera_line) + ";"), json::array()) << a.text();
  pages::clear_notices(a);
  ASSERT_NO_FATAL_FAILURE(show_actions(a));
  a.click("#family-show");
  ASSERT_TRUE(a.until("document.querySelector('#family-showing') || document.querySelector('#notices .notice.error')", 60s))
      << a.text();
  EXPECT_TRUE(a.js("return !!document.querySelector('#family-showing');").get<bool>()) << a.text();
  a.shot("family-facts-open");

  const std::string facts = "Анна Петрова, " + years(anna);
  v.click("#contacts li[data-id=\"anna\"]");
  EXPECT_TRUE(v.until("[...document.querySelectorAll('#messages .msg[data-kind=\"family_show\"] .text')]"
                      ".some((t) => t.textContent === " + lit("Собеседник открыл вам данные профиля Семьи: " + facts) + ")", 90s))
      << v.text();
  EXPECT_TRUE(v.until("(document.querySelector('#family-shown') || {}).textContent === " +
                      lit("Профиль Семьи собеседника: " + facts), 30s))
      << v.text();
  v.shot("family-facts-seen");

  // Anna and Olga, contacts before they became relatives, have no line of it either, in
  // the family's conversation nor in the one before.
  for (Device* d : {&a, &o}) {
    ASSERT_NO_FATAL_FAILURE(open_chat(*d, kin_line));
    EXPECT_EQ(d->js("return " + status_lines(kin_line) + ";"), json::array()) << d->text();
    ASSERT_TRUE(d->until("document.querySelector('#earlier-open')", 30s)) << d->text();
    d->click("#earlier-open");
    ASSERT_TRUE(d->until("document.querySelector('#earlier-back') && document.querySelector('#messages')", 30s)) << d->text();
    EXPECT_EQ(d->js("return " + status_lines(kin_line) + ";"), json::array()) << d->text();
  }
}

// A text in the Cloud has no picture, so «Просмотр» is not offered for it, and «Смотреть»
// among the documents shows it in a tab of its own, in its own letters.
TEST_F(CommStatusPages, ACloudTextIsNoPictureAndOpensInItsOwnLetters) {
  ASSERT_NO_FATAL_FAILURE(start({"status-cloud-a"}));
  Device& a = device(0);
  pages::allow_local_sites(a);
  const fs::path text = a.home().tmp() / "Список покупок.txt";
  testing::write_file(text, "хлеб, молоко\n");
  a.open("my_devices.html#storage");
  a.pick("#upload-file", text);
  a.click("#upload");
  ASSERT_TRUE(a.until(a.has_notice("«" + text.filename().string() + "» — в Облаке"), 60s)) << a.text();
  a.click(".chips button[data-cat=\"doc\"]");
  const std::string row = "#cloud-list li[data-name=" + lit(text.filename().string()) + "]";
  ASSERT_TRUE(a.until("document.querySelector(" + lit(row) + ")", 60s)) << a.text();

  // A text has no picture: «Просмотр» is not offered for it, «Смотреть» and «Открыть» are.
  EXPECT_TRUE(a.until("document.querySelector(" + lit(row + " button.watch") + ") && !document.querySelector(" +
                      lit(row + " button.preview") + ")", 30s))
      << a.text();
  a.shot("cloud-text-preview");

  a.click(row + " button.watch");
  ASSERT_TRUE(testing::eventually([&] { return a.window_shows("http://127.0.0.1:", "/m/"); }, 60s)) << a.text();
  ASSERT_TRUE(a.switch_to("http://127.0.0.1:")) << a.text();
  EXPECT_TRUE(a.until("document.readyState === 'complete' && document.body && document.body.innerText.includes('хлеб, молоко')", 30s))
      << a.js("return document.contentType + ' ' + (document.body ? document.body.innerText : '');").dump();
}

// With no contact yet, Alik's device report cannot be sent and the Diagnostics page says
// why; with one it can. The delivery check names Boris's devices and their state in
// words. Once Boris has blocked him, Alik's message says once that it was not delivered
// and why; with Boris's device off, a call says that Boris cannot be reached.
TEST_F(CommStatusPages, FailuresAndTheDeliveryCheckSpeakInWords) {
  ASSERT_NO_FATAL_FAILURE(start({"status-words-a", "status-words-b"}));
  Device& a = device(0);
  Device& b = device(1);
  a.open("my_devices.html#diag");
  ASSERT_TRUE(a.until("document.querySelector('#report-send')", 60s)) << a.text();
  EXPECT_TRUE(a.js("return document.querySelector('#report-send').disabled;").get<bool>());
  EXPECT_TRUE(a.until("(document.querySelector('#report-nobody') || {}).textContent === "
                      "'Отправить некому: контактов в Коммуникаторе пока нет — добавьте того, кому нужен отчёт'", 30s))
      << a.text();
  a.shot("report-nobody");

  ASSERT_NO_FATAL_FAILURE(pages::become_contacts(a, b));
  a.click("#contacts li[data-id=\"boris\"]");

  // The delivery check: each line as the core wrote it, with the device's ids, and beside
  // it the page's words for the device and its priority.
  a.click("#diag-show");
  ASSERT_TRUE(a.until("document.querySelector('#diag-panel[data-done=\"1\"]')", 120s)) << a.text();
  const json report_lines = a.js("return [...document.querySelectorAll('#diag-panel li')].map((li) => ({"
                                 " text: li.querySelector('.text').textContent,"
                                 " beside: (li.querySelector('.beside') || {}).textContent || '' }));");
  const auto line_of = [&](const std::string& pattern) -> std::optional<json> {
    const std::regex re(pattern);
    for (const json& l : report_lines) {
      if (std::regex_match(l.value("text", ""), re)) return l;
    }
    return std::nullopt;
  };
  const std::string dev = "[0-9a-f]{10}…";
  const auto seen = line_of("Veko " + dev + ", из QR: видно — соединение за [0-9]+ мс, .*");
  ASSERT_TRUE(seen) << report_lines.dump();
  EXPECT_EQ((*seen)["beside"], " — компьютер собеседника") << report_lines.dump();
  const auto status = line_of("статус " + dev + " \\(veko\\): на связи, приоритет 4, последний пинг [0-9]+ с назад");
  ASSERT_TRUE(status) << report_lines.dump();
  EXPECT_EQ((*status)["beside"], " — компьютер собеседника, работает от сети") << report_lines.dump();
  const auto heard = line_of(".* boris…: устройство " + dev + " на связи \\(приоритет [0-9]+\\)");
  ASSERT_TRUE(heard) << report_lines.dump();
  EXPECT_EQ((*heard)["beside"], " — компьютер собеседника") << report_lines.dump();
  a.shot("diag-words");

  // The device report now has someone to go to.
  a.open("my_devices.html#diag");
  ASSERT_TRUE(a.until("document.querySelector('#report-contact option[value=\"boris\"]')", 60s)) << a.text();
  EXPECT_FALSE(a.js("return document.querySelector('#report-send').disabled;").get<bool>());
  EXPECT_FALSE(a.js("return !!document.querySelector('#report-nobody');").get<bool>());

  // A refusal that comes while the next message is on its way still lets that one's box
  // clear once it shows: too long a text is refused, the one sent right after it goes.
  a.open("communicator.html");
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until("document.querySelector('#msg-text')")) << a.text();
  a.js("const box = document.querySelector('#msg-text');"
       " for (const text of ['я'.repeat(4001), 'Сейчас приду']) {"
       "  box.value = text; box.dispatchEvent(new window.Event('input')); document.querySelector('#msg-send').click(); }"
       " return true;");
  ASSERT_TRUE(a.until(a.has_notice("сообщение длиннее 4000 символов"), 60s)) << a.text();
  ASSERT_TRUE(a.until(msg_with("Сейчас приду"), 60s)) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#msg-text').value === ''", 30s)) << a.text();

  // Boris blocks Alik: what Alik writes then says once why it did not arrive.
  b.click("#contacts li[data-id=\"alik\"]");
  ASSERT_NO_FATAL_FAILURE(show_actions(b));
  b.click("#contact-block");
  ASSERT_TRUE(b.until("(document.querySelector('#contact-block') || {}).textContent === 'Разблокировать'", 30s)) << b.text();
  a.open("communicator.html");
  a.click("#contacts li[data-id=\"boris\"]");
  a.type("#msg-text", "Ты где?");
  a.click("#msg-send");
  const std::string meta = msg_with("Ты где?") + "?.querySelector('.meta')?.textContent";
  ASSERT_TRUE(a.until(msg_with("Ты где?") + "?.dataset.state === 'failed'", 120s)) << a.text();
  const std::string shown = a.js("return " + meta + ";");
  EXPECT_NE(shown.find("не доставлено: вы не в контактах у собеседника"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("не доставлено"), shown.rfind("не доставлено")) << shown;
  a.shot("blocked-reason");

  // Boris's device goes off altogether: the call's limit passes before it is reached, and
  // beside the core's text the page says that it cannot be reached.
  devices_[1].reset();
  pages::clear_notices(a);
  a.click("#call-start");
  ASSERT_TRUE(a.until("[...document.querySelectorAll('#notices .notice.error .text')].some((n) => n.textContent.startsWith('Звонок не удался: '))",
                      90s))
      << a.text();
  EXPECT_TRUE(a.until("[...document.querySelectorAll('#notices .notice.error')].some((n) =>"
                      " n.querySelector('.text').textContent === 'Звонок не удался: собеседник не ответил за 15 с' &&"
                      " (n.querySelector('.why') || {}).textContent ==="
                      " 'собеседник не на связи — его устройство недоступно')",
                      5s))
      << a.text();
  a.shot("call-unreachable");
}

// Boris writes and then his browser and server stop: Alik's page shows him off line once
// he was not heard for 75 s, not a tick of the core's later, with nothing reloaded.
TEST_F(CommStatusPages, AContactWhoStoppedShowsOffLineOnce75sPassed) {
  ASSERT_NO_FATAL_FAILURE(start({"status-gone-a", "status-gone-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ASSERT_NO_FATAL_FAILURE(talking(a, b));
  const std::string dot = contact_in("#contacts", "boris") + "?.querySelector('.dot.on')";
  ASSERT_TRUE(a.until(dot, 90s)) << a.text();
  b.type("#msg-text", "Ухожу");
  b.click("#msg-send");
  ASSERT_TRUE(a.until(msg_with("Ухожу"), 60s)) << a.text();
  const auto heard = std::chrono::steady_clock::now();
  b.close_browser();
  testing::stop_server_of(b.home().data());
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.until("!" + dot, 150s)) << a.text();
  const auto off = std::chrono::steady_clock::now();
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  EXPECT_GE(duration_cast<seconds>(off - heard).count(), 74) << "off line before 75 s of silence";
  // The views follow the presence ticks, 30 s apart: off line at the first tick past 75 s.
  EXPECT_LE(off - stopped, testing::scaled(108s)) << "off line only " << duration_cast<seconds>(off - stopped).count()
                                                 << " s after the contact stopped";
  EXPECT_EQ(a.js("return " + contact_in("#contacts", "boris") + ".querySelector('.dot').title;"), "не на связи");
}

}  // namespace
}  // namespace korvel
