// The people of the Communicator in the real browser: each person is korvel's browser on
// a home of its own, started by the real korvel with its own korvel-server, all on
// 127.0.0.1. The tests use only the pages: the own profile checked, saved and edited, an
// introduction asked and allowed, a contact's devices and the delivery check, and every
// state they pass through shown in words. Each state is photographed into <build>/screens.
#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pages::Device;
using pages::lit;

// Internal words of the core that a page must never show as they are.
const std::string kRawWords =
    "/\\b(pending|done|sent|delivered|failed|active|incoming|declined|removed|wait|loading|allow|deny|share_ask|"
    "share_answer|gateway_offer|famcloud_offer|intro|avatar|undefined|null)\\b|\\[object/";

class CommPeoplePages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  }
  // Starts the browsers of people "a", "b", … in turn.
  void start(int people) {
    for (int i = 0; i < people; ++i) {
      devices_.push_back(std::make_unique<Device>("comm-people-" + std::string(1, static_cast<char>('a' + i))));
      ASSERT_OK(devices_.back()->start());
    }
  }
  // The raw words that `d` shows now (empty when none).
  static std::string raw_words(Device& d) {
    auto r = d.js("return (document.body.innerText.match(" + kRawWords + "g) || []).join(' ');");
    return r.is_string() ? r.get<std::string>() : std::string("?");
  }
  std::vector<std::unique_ptr<Device>> devices_;
};

const std::string kNoticeOverInput =
    "(() => { const n = [...document.querySelectorAll('#notices .notice')]; if (!n.length) return 'none';"
    " const hit = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;"
    " const parts = ['#msg-text', '#msg-send'].map((s) => document.querySelector(s)).filter((e) => e);"
    " return n.some((x) => parts.some((p) => hit(x.getBoundingClientRect(), p.getBoundingClientRect()))) ? 'covers' : 'clear'; })()";

std::string contact_nick(const std::string& id) {
  return "(document.querySelector('#contacts li[data-id=" + lit(id) + "] .nick') || {}).textContent";
}

// A profile is refused by the form until it is whole; saved, it is edited later (nick,
// gender, age), and the contact sees the new nick and gender once the two exchange a code
// again. A toast that comes while a conversation is open leaves its message box free.
TEST_F(CommPeoplePages, AProfileIsCheckedEditedAndSeenByTheContact) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  Device& a = *devices_[0];
  Device& b = *devices_[1];

  // The form says what is missing or wrong and sends nothing.
  a.open("communicator.html");
  struct FormCase {
    std::string id, nick, gender, age, error;
  };
  for (const FormCase& f : {FormCase{"alik", "Алик", "", "40", "Укажите пол"},
                            FormCase{"alik", "Алик", "f", "4", "Возраст — целое число от 5 до 120"},
                            FormCase{"алик", "Алик", "f", "40", "Имя для входа: от 1 до 64 латинских букв и цифр, без пробелов"},
                            FormCase{"alik", "  ", "f", "40", "Укажите ник — имя, которое видят контакты"}}) {
    a.type("#profile-id", f.id);
    a.type("#profile-nick", f.nick);
    a.type("#profile-gender", f.gender);
    a.type("#profile-age", f.age);
    a.click("#profile-save");
    ASSERT_TRUE(a.until("(document.querySelector('#profile-error') || {}).textContent === " + lit(f.error))) << a.text();
  }
  a.shot("profile-check");
  EXPECT_FALSE(a.js("return !!document.querySelector('#me');").get<bool>());
  a.type("#profile-nick", "Алик");
  a.click("#profile-save");
  ASSERT_TRUE(a.until("(document.querySelector('#me') || {}).textContent === 'Алик'")) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#me-more').textContent === 'женский, 40 лет'")) << a.text();

  // Both were women by mistake; they become contacts.
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(b, "boris", "Борис", "f", "30"));
  ASSERT_NO_FATAL_FAILURE(pages::contacts_by_code(a, "alik", b, "boris"));
  EXPECT_EQ(raw_words(a), "");
  EXPECT_EQ(raw_words(b), "");

  // A mends the profile with the conversation open; the toast keeps off the message box.
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until("document.querySelector('#msg-send')")) << a.text();
  a.click("#profile-edit");
  ASSERT_TRUE(a.until("document.querySelector('#profile-nick').value === 'Алик'")) << a.text();
  EXPECT_TRUE(a.js("return document.querySelector('#profile-id').disabled;").get<bool>());
  a.type("#profile-nick", "Алик Петров");
  a.type("#profile-gender", "m");
  a.type("#profile-age", "41");
  a.shot("profile-edit");
  a.click("#profile-save");
  ASSERT_TRUE(a.until("(document.querySelector('#me') || {}).textContent === 'Алик Петров'")) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#me-more').textContent === 'мужской, 41 год'")) << a.text();
  ASSERT_TRUE(a.until(a.has_notice("Профиль сохранён"), 30s)) << a.text();
  EXPECT_EQ(a.js("return " + kNoticeOverInput + ";"), "clear");
  a.shot("profile-saved");

  // B mends its own; then A pastes B's code again and B's record of A is renewed.
  b.click("#profile-edit");
  b.type("#profile-gender", "m");
  b.click("#profile-save");
  ASSERT_TRUE(b.until("document.querySelector('#me-more') && document.querySelector('#me-more').textContent === "
                      "'мужской, 30 лет'"))
      << b.text();
  ASSERT_NO_FATAL_FAILURE(pages::paste_code_of(b, a));
  // A contact already: no request to accept, the record is renewed at once.
  ASSERT_TRUE(b.until(contact_nick("alik") + " === 'Алик Петров'", 90s)) << b.text();
  EXPECT_EQ(b.js("return document.querySelectorAll('#requests li').length;"), 0);
  b.click("#contacts li[data-id=\"alik\"]");
  ASSERT_TRUE(b.until("(document.querySelector('#peer-more') || {}).textContent === 'мужской, 41 год'")) << b.text();
  EXPECT_EQ(raw_words(b), "");
  b.shot("profile-seen");
}

// A code is good for one request, whatever becomes of it. The page that shows it counts
// down as a person waits, and says the code is spent once a request took it: a request
// that the core refuses (a woman asking a man), one it accepts, and one from a contact
// already known, which renews the contact with no request to answer.
TEST_F(CommPeoplePages, ACodeCountsDownAndShowsAsUsedOnceARequestTookIt) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  Device& a = *devices_[0];
  Device& b = *devices_[1];
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(a, "alik", "Алик", "m", "40"));
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(b, "boris", "Борис", "f", "30"));
  const std::string left = "(() => { const h = document.querySelector('#my-code-hint');"
                           " const m = h && h.textContent.match(/действует ([0-9]+) с/); return m ? Number(m[1]) : -1; })()";
  const std::string used = "(document.querySelector('#my-code-used') || {}).textContent === " +
                           lit("Этот код уже использован: он годится для одной заявки. Для следующего человека нажмите «Мой код».");
  const std::string code_gone = "!document.querySelector('#my-code-text') && !document.querySelector('#my-code-hint')";

  struct Case {
    std::string what;
    std::string gender;  // Boris's gender for this request
    bool accept;         // Alik answers the request it makes
  };
  for (const Case& c : {Case{"refused by the gender rule", "f", false}, Case{"a new contact", "m", true},
                        Case{"a known contact renewed", "m", false}}) {
    SCOPED_TRACE(c.what);
    if (c.gender == "m" && b.js("return document.querySelector('#me-more').textContent.startsWith('женский');") == true) {
      b.click("#profile-edit");
      b.type("#profile-gender", "m");
      b.click("#profile-save");
      ASSERT_TRUE(b.until("(document.querySelector('#me-more') || {}).textContent === 'мужской, 30 лет'")) << b.text();
    }
    a.click("#my-code");
    ASSERT_TRUE(a.until("document.querySelector('#my-code-text') && " + left + " > 0", 60s)) << a.text();
    const int first = a.js("return " + left + ";").get<int>();
    EXPECT_LE(first, 300);
    ASSERT_TRUE(a.until(left + " > 0 && " + left + " < " + std::to_string(first), 10s))
        << "the countdown stands at " << first << "\n" << a.text();
    b.type("#add-code", a.js("return document.querySelector('#my-code-text').value;").get<std::string>());
    b.click("#add-contact");
    if (c.gender == "f") {
      ASSERT_TRUE(b.until("document.querySelector('#add-error')", 90s)) << b.text();
      // The refusal can no longer change: its × takes it away with the spent code.
      b.click("#add-error-close");
      EXPECT_TRUE(b.until("!document.querySelector('#add-error') && !document.querySelector('#add-error-why')", 10s))
          << b.text();
      EXPECT_EQ(b.js("return document.querySelector('#add-code').value;"), "");
    }
    if (c.accept) {
      ASSERT_TRUE(a.until("document.querySelector('#requests li button.accept')", 90s)) << a.text();
      a.click("#requests li button.accept");
      ASSERT_TRUE(b.until("document.querySelector('#contacts li[data-id=\"alik\"][data-state=\"active\"]')", 90s)) << b.text();
    }
    if (c.what == "a known contact renewed") {
      EXPECT_EQ(a.js("return document.querySelectorAll('#requests li').length;"), 0);
    }
    ASSERT_TRUE(a.until(used + " && " + code_gone, 90s)) << a.text();
    if (c.gender == "f") a.shot("code-used");
    // The spent code's line goes with its ×.
    a.click("#my-code-close");
    EXPECT_TRUE(a.until("!document.querySelector('#my-code-used')", 10s)) << a.text();
  }
}

// Alik's request to a code Boris had replaced is refused while no page of the extension is
// in sight, so its notice waits for one; the refusal stays under the code field with that
// code in it, until Boris asks in turn and Alik accepts: then neither the refusal nor the
// old code is left, and the notice that waited does not come once the Communicator does.
TEST_F(CommPeoplePages, ARefusalGoesOnceThatPersonBecameAContactAllTheSame) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  Device& a = *devices_[0];
  Device& b = *devices_[1];
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(a, {"alik", "Алик"}));
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(b, {"boris", "Борис"}));
  b.click("#my-code");
  ASSERT_TRUE(b.until("(document.querySelector('#my-code-text') || {}).value", 60s)) << b.text();
  const std::string old_code = b.js("return document.querySelector('#my-code-text').value;");
  // A new code makes the one Alik has stale.
  b.click("#my-code");
  ASSERT_TRUE(b.until("document.querySelector('#my-code-text').value !== " + lit(old_code), 60s)) << b.text();

  // The window shows a plain site in a tab of its own; the Communicator and the start page
  // go on out of sight.
  a.mouse_click_window(".as-btn[data-section=\"browser\"]");
  ASSERT_TRUE(testing::eventually(
      [&] { return a.chrome("return !document.documentElement.hasAttribute('korvel-screen');") == true; }, 30s));
  a.new_tab("about:blank");
  ASSERT_TRUE(testing::eventually([&] { return a.tab_shows("about:blank"); }, 30s));
  a.within("communicator.html");
  ASSERT_TRUE(a.until("document.hidden", 30s)) << a.text();
  a.js("document.querySelector('#add-code').value = " + lit(old_code) + "; document.querySelector('#add-contact').click();");
  ASSERT_TRUE(a.until("(document.querySelector('#add-error') || {}).textContent?.startsWith('Контакт не добавлен: ')", 90s))
      << a.text();
  ASSERT_EQ(a.js("return document.querySelector('#add-code').value;"), old_code);

  // Boris asks with Alik's code, and Alik accepts.
  a.js("document.querySelector('#my-code').click();");
  ASSERT_TRUE(a.until("(document.querySelector('#my-code-text') || {}).value", 60s)) << a.text();
  b.type("#add-code", a.js("return document.querySelector('#my-code-text').value;").get<std::string>());
  b.click("#add-contact");
  ASSERT_TRUE(a.until("document.querySelector('#requests li button.accept')", 90s)) << a.text();
  a.js("document.querySelector('#requests li button.accept').click();");
  ASSERT_TRUE(a.until("document.querySelector('#contacts li[data-id=\"boris\"][data-state=\"active\"]')", 90s)) << a.text();
  EXPECT_TRUE(a.until("!document.querySelector('#add-error')", 10s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#add-code').value;"), "") << "the old code stays in the field";

  // Back in sight, the page is handed what waited (before its next command goes).
  pages::watch_notices(a);
  a.mouse_click_window(".as-btn[data-section=\"communicator\"]");
  a.within("communicator.html");
  ASSERT_TRUE(a.until("!document.hidden", 30s)) << a.text();
  // The code Boris used says so; a new one comes after what waited.
  ASSERT_TRUE(a.until("document.querySelector('#my-code-used')", 30s)) << a.text();
  a.click("#my-code");
  ASSERT_TRUE(a.until("document.querySelector('#my-code-text')", 60s)) << a.text();
  EXPECT_FALSE(a.js("return " + pages::seen_notice("Контакт не добавлен: ") + ";").get<bool>()) << a.text();
}

// Alik asks Boris and goes to the System screen; Boris declines on his page. Alik's notice
// comes where he is and goes after its while; the Communicator, back in front, no longer
// lists the request and has a line saying that Boris declined it. The line outlasts the
// page being opened afresh, until Alik closes it; then it stays closed.
TEST_F(CommPeoplePages, ADeclinedRequestSaysSoOnTheAskingSideUntilClosed) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  Device& a = *devices_[0];
  Device& b = *devices_[1];
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(a, {"alik", "Алик"}));
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(b, {"boris", "Борис"}));
  ASSERT_NO_FATAL_FAILURE(pages::paste_code_of(b, a));
  ASSERT_TRUE(a.until("document.querySelector('#contacts li[data-id=\"boris\"][data-state=\"pending\"]')", 90s))
      << a.text();
  a.mouse_click_window(".as-btn[data-section=\"switch\"]");
  a.within("my_devices.html");
  ASSERT_TRUE(a.until("!document.hidden", 30s)) << a.text();
  const std::string request = "[...document.querySelectorAll('#requests li')].find((l) => l.textContent.includes('Алик'))";
  ASSERT_TRUE(b.until(request, 90s)) << b.text();
  b.js(request + ".querySelector('button:not(.accept)').click();");
  ASSERT_TRUE(a.until(a.has_notice("«Борис» отклонил заявку"), 90s)) << a.text();
  ASSERT_TRUE(a.until("!" + a.has_notice("«Борис» отклонил заявку"), 60s)) << a.text();

  const std::string line = "document.querySelector('#declined li[data-id=\"boris\"]')";
  const std::string says = "(" + line + " || {}).textContent?.startsWith(" +
                           lit("«Борис» отклонил вашу заявку в контакты") + ")";
  // The background hands its lines to a page before any answer of the core to it.
  const std::string opened = "document.querySelector('#me')";
  a.mouse_click_window(".as-btn[data-section=\"communicator\"]");
  a.within("communicator.html");
  ASSERT_TRUE(a.until("!document.hidden && " + opened + " && " + says, 60s)) << a.text();
  EXPECT_FALSE(a.js("return !!document.querySelector('#contacts li[data-id=\"boris\"]');").get<bool>()) << a.text();
  EXPECT_EQ(raw_words(a), "");
  a.shot("declined");
  // Nothing of the kind on the side that declined.
  EXPECT_FALSE(b.js("return !!document.querySelector('#declined');").get<bool>()) << b.text();

  // Opened afresh, the page shows it again.
  const std::string reopened = "!window.korvelOld && " + opened;
  a.js("window.korvelOld = true; location.reload(); return true;");
  ASSERT_TRUE(a.until(reopened + " && " + says, 60s)) << a.text();

  // Closed, it goes, and stays gone when the page is opened again.
  a.click("#declined li[data-id=\"boris\"] button.x");
  ASSERT_TRUE(a.until("!document.querySelector('#declined')", 30s)) << a.text();
  a.js("window.korvelOld = true; location.reload(); return true;");
  ASSERT_TRUE(a.until(reopened, 60s)) << a.text();
  EXPECT_FALSE(a.js("return !!document.querySelector('#declined');").get<bool>()) << a.text();
}

// Alik knows Boris and Vova; he introduces Vova to Boris, Vova allows it and the two
// become contacts. Boris then sees which of Alik's devices are on line and runs the check
// of why messages would not arrive. No state on the way shows as the core's word.
TEST_F(CommPeoplePages, AnIntroductionIsAllowedAndAContactsDevicesAreChecked) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  Device& a = *devices_[0];
  Device& b = *devices_[1];
  Device& c = *devices_[2];
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(a, "alik", "Алик", "m", "40"));
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(b, "boris", "Борис", "m", "35"));
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(c, "vova", "Вова", "m", "30"));
  ASSERT_NO_FATAL_FAILURE(pages::contacts_by_code(a, "alik", b, "boris"));
  ASSERT_NO_FATAL_FAILURE(pages::contacts_by_code(a, "alik", c, "vova"));

  // A asks Vova's consent in the conversation with Boris.
  a.click("#contacts li[data-id=\"boris\"]");
  a.click("#share-show");
  ASSERT_TRUE(a.until("document.querySelector('#share-pick option[value=\"vova\"]')")) << a.text();
  EXPECT_EQ(a.js("return document.querySelectorAll('#share-pick option').length;"), 1);
  // Who becomes whose contact: the one picked and Boris, each other's.
  EXPECT_NE(a.js("return document.querySelector('#share-panel').textContent;").get<std::string>().find(
                "Выбранный контакт получит просьбу и решит сам; с его согласия он и «Борис» станут контактами друг друга."),
            std::string::npos)
      << a.text();
  a.shot("share-pick");
  a.js("document.querySelector('#share-pick').value = 'vova';");
  a.click("#share-send");
  const std::string share_on_a = "document.querySelector('.msg[data-kind=\"share\"] .share-state')";
  ASSERT_TRUE(a.until(share_on_a, 60s)) << a.text();
  EXPECT_EQ(a.js("return " + share_on_a + ".textContent;"), "ждём согласия «Вова»");
  EXPECT_EQ(raw_words(a), "");
  a.shot("share-wait");

  // Vova is asked in his conversation with Alik and allows.
  c.click("#contacts li[data-id=\"alik\"]");
  ASSERT_TRUE(c.until("document.querySelector('.msg[data-kind=\"share_ask\"] button.share-allow')", 120s)) << c.text();
  EXPECT_NE(c.text().find("«Алик» хочет познакомить вас с «Борис»"), std::string::npos) << c.text();
  EXPECT_EQ(raw_words(c), "");
  c.shot("share-ask");
  c.click(".msg[data-kind=\"share_ask\"] button.share-allow");
  ASSERT_TRUE(c.until("document.querySelector('.msg[data-kind=\"share_ask\"] .share-state[data-answer=\"allow\"]')", 60s))
      << c.text();

  // Both new sides list each other; Alik's line shows the outcome.
  const auto active = [](const std::string& id) {
    return "document.querySelector('#contacts li[data-id=" + lit(id) + "][data-state=\"active\"]')";
  };
  ASSERT_TRUE(c.until(active("boris"), 60s)) << c.text();
  ASSERT_TRUE(b.until(active("vova"), 120s)) << b.text();
  ASSERT_TRUE(a.until(share_on_a + ".dataset.answer === 'allow'", 120s)) << a.text();
  EXPECT_EQ(a.js("return " + share_on_a + ".textContent;"), "«Вова» согласился — контакт отправлен");
  EXPECT_EQ(raw_words(a), "");
  a.shot("share-allowed");
  b.click("#contacts li[data-id=\"vova\"]");
  ASSERT_TRUE(b.until("[...document.querySelectorAll('.msg .text')].some(t => t.textContent === 'Вас познакомил «Алик»')"))
      << b.text();
  EXPECT_NE(b.js("return document.querySelector('#peer-more').textContent;").get<std::string>().find("познакомил «Алик»"),
            std::string::npos);
  EXPECT_EQ(raw_words(b), "");
  EXPECT_EQ(raw_words(c), "");
  b.shot("share-intro");

  // Boris opens Alik's devices: Alik's computer is on line.
  b.click("#contacts li[data-id=\"alik\"]");
  b.click("#devices-show");
  ASSERT_TRUE(b.until("document.querySelector('#devices-list li[data-online=\"1\"]')", 120s)) << b.text();
  EXPECT_TRUE(b.until("document.querySelector('#devices-summary').dataset.summary === 'always'")) << b.text();
  EXPECT_EQ(b.js("return document.querySelector('#devices-summary').textContent;"), "на связи с компьютера");
  EXPECT_EQ(raw_words(b), "");
  b.shot("devices");

  // And the delivery check: every step to Alik's computer works.
  b.click("#diag-show");
  ASSERT_TRUE(b.until("document.querySelector('#diag-panel[data-done=\"1\"]')", 120s)) << b.text();
  const std::string report = b.js("return document.querySelector('#diag-panel').innerText;");
  EXPECT_NE(report.find("«Почтальон» работает"), std::string::npos) << report;
  EXPECT_NE(report.find("видно — соединение"), std::string::npos) << report;
  EXPECT_NE(report.find("сообщения отсюда принимаются"), std::string::npos) << report;
  EXPECT_EQ(b.js("return document.querySelectorAll('#diag-panel li.bad').length;"), 0) << report;
  EXPECT_EQ(b.js("return document.querySelector('#diag-state').textContent;"), "проверка закончена");
  b.shot("diag");

  // Boris's device report, made on his Diagnostics page and sent to Alik, who gets it in
  // their conversation as a file.
  b.open("my_devices.html#diag");
  b.click("#report-make");
  ASSERT_TRUE(b.until("document.querySelector('#report-text') && document.querySelector('#report-text').value.length > 0", 60s))
      << b.text();
  ASSERT_TRUE(b.until("document.querySelector('#report-contact option[value=\"alik\"]')", 60s)) << b.text();
  b.js("document.querySelector('#report-contact').value = 'alik';");
  b.click("#report-send");
  ASSERT_TRUE(b.until("(document.querySelector('#report-sent') || {}).textContent === 'Отчёт отправлен: Алик'", 120s))
      << b.text();
  b.shot("report-sent");
  a.open("communicator.html");
  a.click("#contacts li[data-id=\"boris\"]");
  EXPECT_TRUE(a.until("[...document.querySelectorAll('.msg:not(.out) .file')].some((f) => f.dataset.name.startsWith('korvel-log-'))",
                      120s))
      << a.text();
}

}  // namespace
}  // namespace korvel
