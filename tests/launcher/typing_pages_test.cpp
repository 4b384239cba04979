// What a person types and what the core answers reach the right place, in real browsers
// started by korvel: keys typed slowly stay in the field they were typed in, whatever the
// pages and the window redraw meanwhile; a message box follows the message its text became
// and «Изменить» gives it the keys; a send ends only with its own answer; a reply names
// what it quotes and can be cancelled; a notice goes to the page in front; a button redrawn
// while it is pressed takes the click.

#include <functional>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

class TypingPages : public pages::PagesTest {};

using namespace std::chrono_literals;
using pages::Device, pages::lit, pages::json;
namespace fs = std::filesystem;

// What has the focus now: the window's element and, inside the page, its own.
std::string focus_of(Device& d) {
  const json w = d.chrome("const e = document.commandDispatcher.focusedElement || document.activeElement;"
                          " return e ? (e.id || e.localName) : '';");
  const json p = d.js("const e = document.activeElement; return e ? e.localName + '#' + e.id : '';");
  return "window: " + w.dump() + ", page: " + p.dump();
}

// What happens in the window while a person pauses between two keys, besides the pages' own
// refreshes: the tab under the screen loads its start page again (as after a page handed
// over), another window comes and goes (a dialog, a second window), the window puts the
// focus into its tab (as its tab handling does after a switch), or nothing.
const std::vector<std::string> kMeanwhile = {
    "gBrowser.selectedBrowser.reload(); return true;",
    "const w = OpenBrowserWindow(); await new Promise((r) => w.addEventListener('load', r, {once: true}));"
    " w.close(); return true;",
    "gBrowser.selectedBrowser.focus(); return true;",
    "return true;",
};

// Types `text` into the page's field `css` as a person does: a click into it, then one key
// every `pause`; after each key the field shows what was typed so far.
void type_slowly(Device& d, const std::string& css, const std::string& text, std::chrono::milliseconds pause) {
  // A page still being drawn may move the field under the pointer: clicked again then.
  const std::string focused = "document.activeElement === document.querySelector(" + lit(css) + ")";
  ASSERT_TRUE(testing::eventually(
      [&] {
        d.mouse_click(css);
        return d.until(focused, 3s);
      },
      30s))
      << css << " took no focus from the click; " << focus_of(d) << "; under the pointer: "
      << d.js("const r = document.querySelector(" + lit(css) + ").getBoundingClientRect();"
              " const e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
              " return e ? e.localName + '#' + e.id + '.' + e.className : '';").dump();
  std::string typed;
  for (const char ch : text) {
    // The pause between two keys is what the test is about: the pages' refreshes and the
    // window's tab handling run meanwhile.
    d.chrome(kMeanwhile[typed.size() % kMeanwhile.size()]);
    std::this_thread::sleep_for(pause);
    typed += ch;
    d.keys(std::string(1, ch));
    ASSERT_TRUE(d.until("document.querySelector(" + lit(css) + ").value === " + lit(typed), 10s))
        << css << " shows " << d.js("return document.querySelector(" + lit(css) + ").value;").dump() << ", not "
        << lit(typed) << "; " << focus_of(d);
  }
}

// A field of the screens and what shows it.
struct Field {
  std::string page, css;
  std::function<void(Device&)> ready;  // brings the field on screen
};

TEST_F(TypingPages, KeysTypedWithPausesStayInTheFieldOfEveryScreen) {
  ASSERT_NO_FATAL_FAILURE(start({"typing"}));
  Device& d = device(0);
  const fs::path notes = d.home().home() / "Заметки.txt";
  testing::write_file(notes, "список\n");
  const auto picked_file = [&](Device& d) {
    // The file field speaks the page's language: the browser's own stays hidden.
    ASSERT_TRUE(d.until("document.querySelector('#upload-file')", 30s)) << d.text();
    EXPECT_EQ(d.js("const p = document.querySelector('#upload-file').closest('.file-pick');"
                   " return [!document.querySelector('#upload-file').offsetParent, p.querySelector('.file-choose').textContent,"
                   " p.querySelector('.file-chosen').textContent];"),
              json::array({true, "Выбрать файл…", "файл не выбран"}));
    d.js("const dt = new window.DataTransfer(); dt.items.add(new window.File(['список'], 'Заметки.txt'));"
         " const e = document.querySelector('#upload-file'); e.files = dt.files;"
         " e.dispatchEvent(new window.Event('change', {bubbles: true}));");
    EXPECT_TRUE(d.until("document.querySelector('#upload-file').closest('.file-pick').querySelector('.file-chosen')"
                        ".textContent === 'Заметки.txt'", 10s)) << d.text();
    d.click("#upload");
    ASSERT_TRUE(d.until("document.querySelector('#cloud-list li[data-name=\"Заметки.txt\"] input.pick')", 90s)) << d.text();
    d.click("#cloud-list li[data-name=\"Заметки.txt\"] input.pick");
  };
  const std::vector<Field> fields = {
      {"my_devices.html#storage", "#set-name", picked_file},
      {"my_devices.html#switch", "#pair-input", nullptr},
      {"communicator.html", "#profile-nick", nullptr},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.css);
    d.open(f.page);
    // Nothing of the hidden toolbar shows over a screen (the address bar's marks).
    EXPECT_EQ(d.chrome("const b = document.querySelector('#remote-control-box');"
                       " return !b || b.getBoundingClientRect().width === 0 || getComputedStyle(b).visibility !== 'visible';"),
              true);
    if (f.ready) {
      ASSERT_NO_FATAL_FAILURE(f.ready(d));
    }
    ASSERT_NO_FATAL_FAILURE(type_slowly(d, f.css, "abcdef", 2500ms));
  }
  // With a profile the side offers the contact code's field.
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(d, "olga", "Ольга", "f", "30"));
  ASSERT_NO_FATAL_FAILURE(type_slowly(d, "#add-code", "abcdef", 2500ms));
}

// Ctrl with `key` on the keyboard, wherever the focus is.
void ctrl_key(Device& d, const std::string& key, const std::string& code, int key_code) {
  d.chrome("const tip = Cc['@mozilla.org/text-input-processor;1'].createInstance(Ci.nsITextInputProcessor);"
           " tip.beginInputTransaction(window, () => true);"
           " const ctrl = new KeyboardEvent('', {key: 'Control', code: 'ControlLeft', keyCode: 17});"
           " const k = new KeyboardEvent('', {key: " + lit(key) + ", code: " + lit(code) + ", keyCode: " +
           std::to_string(key_code) + "});"
           " tip.keydown(ctrl); tip.keydown(k); tip.keyup(k); tip.keyup(ctrl); return true;");
}

// A refusal of a contact request goes once a request went after all. The box empties once
// the message it sent shows, also when the core trims the text in its own way (a NEXT LINE
// at the end); a second Enter sends nothing again. «Изменить» puts the cursor into the box:
// Ctrl+A there takes the box's text, and the keys replace it.
TEST_F(TypingPages, TheMessageBoxFollowsTheMessageItsTextBecame) {
  ASSERT_NO_FATAL_FAILURE(start({"box-a", "box-b"}));
  Device& a = device(0);
  Device& b = device(1);
  const pages::Person alik{"alik", "Алик"}, boris{"boris", "Борис"};
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(a, alik));
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(b, boris.id, boris.nick, "f", "40"));
  ASSERT_NO_FATAL_FAILURE(pages::paste_code_of(a, b));
  const std::string refused = b.has_notice("Контакт не добавлен: ");
  ASSERT_TRUE(b.until(refused, 90s)) << b.text();
  b.click("#profile-edit");
  b.type("#profile-gender", "m");
  b.click("#profile-save");
  ASSERT_TRUE(b.until("(document.querySelector('#me-more') || {}).textContent === 'мужской, 40 лет'", 60s)) << b.text();
  ASSERT_NO_FATAL_FAILURE(pages::paste_code_of(a, b));
  ASSERT_TRUE(a.until("document.querySelector('#requests li button.accept')", 60s)) << a.text();
  EXPECT_TRUE(b.until("!(" + refused + ")", 5s)) << "the refusal still shows after the request went\n" << b.text();
  a.click("#requests li button.accept");
  ASSERT_TRUE(a.until(pages::contact_in("#contacts", "boris") + "?.dataset.state === 'active'", 60s)) << a.text();
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until("document.querySelector('#msg-text')", 30s)) << a.text();

  // The head's buttons stand in one line, and an open panel under all of them.
  const std::string buttons = "['#call-start', '#devices-show', '#diag-show', '#manage-show', '#events-show']"
                              ".map((s) => document.querySelector(s))";
  ASSERT_TRUE(a.until(buttons + ".every((b) => b)", 30s)) << a.text();
  EXPECT_EQ(a.js("return new Set(" + buttons + ".map((b) => Math.round(b.getBoundingClientRect().top))).size;"), 1)
      << a.js("return " + buttons + ".map((b) => b.id + ' ' + b.getBoundingClientRect().top).join(', ');").dump();
  a.click("#diag-show");
  a.click("#events-show");
  ASSERT_TRUE(a.until("document.querySelector('#diag-panel') && document.querySelector('#events-panel')", 30s)) << a.text();
  EXPECT_EQ(a.js("const low = Math.max(..." + buttons + ".map((b) => b.getBoundingClientRect().bottom));"
                 " return ['#diag-panel', '#events-panel'].every((s) => document.querySelector(s).getBoundingClientRect().top >= low);"),
            true);
  a.shot("head");
  a.click("#diag-panel .x");
  a.click("#events-panel .x");
  ASSERT_TRUE(a.until("!document.querySelector('#diag-panel') && !document.querySelector('#events-panel')", 30s)) << a.text();
  const std::string box = "document.querySelector('#msg-text')";

  a.type("#msg-text", "Привет\u0085");
  ASSERT_NO_FATAL_FAILURE(a.mouse_click("#msg-text"));
  ASSERT_TRUE(a.until("document.activeElement === " + box, 10s)) << focus_of(a);
  a.keys("\n");
  ASSERT_TRUE(a.until(pages::shows_text("Привет"), 60s)) << a.text();
  EXPECT_TRUE(a.until(box + ".value === ''", 30s)) << "the box kept " << a.js("return " + box + ".value;").dump();
  a.keys("\n");
  a.type("#msg-text", "Второе");
  a.keys("\n");
  ASSERT_TRUE(a.until(pages::shows_text("Второе"), 60s)) << a.text();
  EXPECT_EQ(a.js("return [...document.querySelectorAll('#messages .msg .text')].filter((t) => t.textContent === 'Привет').length;"),
            1)
      << a.text();
  b.click("#contacts li[data-id=\"alik\"]");
  ASSERT_TRUE(b.until(pages::shows_text("Второе"), 90s)) << b.text();
  EXPECT_EQ(b.js("return [...document.querySelectorAll('#messages .msg .text')].filter((t) => t.textContent === 'Привет').length;"),
            1)
      << b.text();

  // «Изменить» by the mouse; the keys then go on into the box.
  const std::string hello = "#messages .msg.out[data-id=\"" +
                            a.js("return " + pages::msg_with("Привет") + ".dataset.id;").get<std::string>() + "\"]";
  ASSERT_NO_FATAL_FAILURE(a.mouse_click(hello + " button.edit", hello));
  ASSERT_TRUE(a.until(box + ".value === 'Привет' && document.activeElement === " + box, 10s))
      << focus_of(a) << "; the box holds " << a.js("return " + box + ".value;").dump();
  ctrl_key(a, "a", "KeyA", 65);
  EXPECT_TRUE(a.until(box + ".selectionStart === 0 && " + box + ".selectionEnd === 6", 10s)) << focus_of(a);
  a.keys("Пока\n");
  ASSERT_TRUE(a.until(pages::shows_text("Пока") + " && !(" + pages::shows_text("Привет") + ")", 60s)) << a.text();
  EXPECT_TRUE(a.until(box + ".value === ''", 30s)) << a.js("return " + box + ".value;").dump();
}

// A send is over only by its own answer. Another command's refusal that shows while the
// first Enter's message is on its way lets no second Enter send it again; a change of the
// message being edited (a reaction) is no confirmation of the edit, so a refused edit keeps
// its text in the box, and the edit that goes then empties it once it shows.
TEST_F(TypingPages, ASendEndsOnlyWithItsOwnAnswer) {
  ASSERT_NO_FATAL_FAILURE(start({"own-a", "own-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ASSERT_NO_FATAL_FAILURE(pages::become_contacts(a, b));
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until("document.querySelector('#msg-text')", 30s)) << a.text();
  const std::string box = "document.querySelector('#msg-text')";
  const std::string enter = ".dispatchEvent(new window.KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));";
  // The script that puts `text` into the box as typed and then presses Enter there.
  const auto typed_and_sent = [&](const std::string& text) {
    return "const x = " + box + "; x.value = " + text + "; x.dispatchEvent(new window.Event('input')); x" + enter;
  };
  const auto own_count = [](Device& d, const std::string& text) {
    return d.js("return [...document.querySelectorAll('#messages .msg .text')].filter((t) => t.textContent === " + lit(text) +
                ").length;");
  };

  // Commands of another page are refused just before Alik's Enter reaches the core, which
  // serves them first: a refusal shows here while his message is on its way, and he presses
  // Enter again then.
  a.js("window.korvelPort = window.browser.runtime.connect({name: 'korvel'}); window.korvelHeard = false;"
       " window.korvelPort.onMessage.addListener(() => { window.korvelHeard = true; });"
       " window.korvelPort.postMessage({type: 'comm_contacts'}); return true;");
  ASSERT_TRUE(a.until("window.korvelHeard", 30s)) << "the other page's link to the core never answered";
  pages::clear_notices(a);
  a.js("const p = window.korvelPort;"
       " for (let i = 0; i < 100; ++i) p.postMessage({type: 'comm_send', id: 'boris', text: ' '});"
       " " + typed_and_sent("'Один раз'") +
       " const again = new window.MutationObserver(() => {"
       "  if (!document.querySelector('#notices .notice.error')) return;"
       "  again.disconnect(); window.korvelAgain = x.value; x" + enter + " });"
       " again.observe(document.body, {subtree: true, childList: true}); return true;");
  ASSERT_TRUE(a.until(a.has_notice("пустое сообщение"), 30s)) << a.text();
  ASSERT_TRUE(a.until(pages::shows_text("Один раз"), 60s)) << a.text();
  EXPECT_EQ(a.js("return window.korvelAgain;"), "Один раз") << "the second Enter came after the message showed";
  a.js(typed_and_sent("'Потом'") + " return true;");
  ASSERT_TRUE(a.until(pages::shows_text("Потом"), 60s)) << a.text();
  EXPECT_EQ(own_count(a, "Один раз"), 1) << a.text();
  b.click("#contacts li[data-id=\"alik\"]");
  ASSERT_TRUE(b.until(pages::shows_text("Потом"), 90s)) << b.text();
  EXPECT_EQ(own_count(b, "Один раз"), 1) << b.text();

  // Alik edits it into a text too long for a message and reacts to it in the same moment:
  // the reaction shows, the core refuses the edit, and the box keeps what he typed.
  const std::string once = "#messages .msg.out[data-id=\"" +
                           a.js("return " + pages::msg_with("Один раз") + ".dataset.id;").get<std::string>() + "\"]";
  a.click(once + " button.edit");
  ASSERT_TRUE(a.until(box + ".value === 'Один раз' && (document.querySelector('.composer > span.muted') || {}).textContent === 'Изменить'",
                      10s))
      << a.text();
  pages::clear_notices(a);
  a.js("const x = " + box + "; x.value = 'я'.repeat(4001); x.dispatchEvent(new window.Event('input'));"
       " document.querySelector(" + lit(once + " button.react") + ").click(); x" + enter + " return true;");
  ASSERT_TRUE(a.until(a.has_notice("сообщение длиннее 4000 символов"), 30s)) << a.text();
  ASSERT_TRUE(a.until("(document.querySelector(" + lit(once + " .reactions") + ") || {}).textContent === '👍'", 30s)) << a.text();
  EXPECT_EQ(a.js("return " + box + ".value.length;"), 4001) << a.text();
  EXPECT_EQ(a.js("return (document.querySelector('.composer > span.muted') || {}).textContent;"), "Изменить") << a.text();

  // He shortens it: that edit goes, shows, and leaves the box.
  a.js(typed_and_sent("'Один раз, исправлено'") + " return true;");
  ASSERT_TRUE(a.until(pages::shows_text("Один раз, исправлено"), 60s)) << a.text();
  EXPECT_TRUE(a.until(box + ".value === '' && !document.querySelector('.composer > span.muted')", 30s))
      << a.js("return " + box + ".value;").dump();
}

// «Ответить» on an invitation card names the invitation over the box and in the quote of
// the message that went, on both sides; the hint has a control that cancels the reply, and
// the message typed then goes without a quote.
TEST_F(TypingPages, AReplyToAnInvitationNamesItAndCanBeCancelled) {
  ASSERT_NO_FATAL_FAILURE(start({"reply-a", "reply-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ASSERT_NO_FATAL_FAILURE(pages::become_contacts(a, b));
  a.type("#group-name", "Дача");
  a.click("#group-create");
  ASSERT_TRUE(a.until("document.querySelector('#groups li.on[data-role=\"admin\"]')", 60s)) << a.text();
  a.click("#group-page-open");
  ASSERT_TRUE(a.until("document.querySelector('#group-invite-contact option[value=\"boris\"]')", 60s)) << a.text();
  a.js("document.querySelector('#group-invite-contact').value = 'boris';");
  a.click("#group-invite");
  ASSERT_TRUE(a.until("(document.querySelector('#group-invited') || {}).textContent?.endsWith(': 1')", 60s)) << a.text();

  const std::string card = "#messages .msg[data-kind=\"group_invite\"]";
  const std::string quote = "Ответ на: приглашение в группу «Дача»";
  const std::string hint = "(document.querySelector('.composer > span.muted') || {}).textContent";
  b.click("#contacts li[data-id=\"alik\"]");
  ASSERT_TRUE(b.until("document.querySelector(" + lit(card) + ")", 120s)) << b.text();
  b.click(card + " button.reply");
  ASSERT_TRUE(b.until(hint + " === " + lit(quote) + " && document.querySelector('#compose-cancel')", 10s)) << b.text();
  b.shot("reply-invite");
  b.click("#compose-cancel");
  ASSERT_TRUE(b.until("!document.querySelector('.composer > span.muted') && !document.querySelector('#compose-cancel')", 10s))
      << b.text();
  b.type("#msg-text", "Без ответа");
  b.click("#msg-send");
  ASSERT_TRUE(b.until(pages::shows_text("Без ответа"), 60s)) << b.text();
  EXPECT_EQ(b.js("return !!" + pages::msg_with("Без ответа") + ".querySelector('.quote');"), false) << b.text();

  b.click(card + " button.reply");
  ASSERT_TRUE(b.until(hint + " === " + lit(quote), 10s)) << b.text();
  b.type("#msg-text", "Приеду в субботу");
  b.click("#msg-send");
  const std::string quoted = "(" + pages::msg_with("Приеду в субботу") + "?.querySelector('.quote') || {}).textContent";
  ASSERT_TRUE(b.until(quoted + " === " + lit(quote), 60s)) << b.text();
  EXPECT_TRUE(b.until("!document.querySelector('.composer > span.muted')", 10s)) << b.text();
  a.click("#contacts li[data-id=\"boris\"]");
  EXPECT_TRUE(a.until(quoted + " === " + lit(quote), 90s)) << a.text();
}

// The Cloud section with its overview in place: the overview comes a moment after the page
// and moves the import buttons down, so a person clicks them once it is there.
constexpr const char* kStorageDrawn = "document.querySelector('#cloud-overview h3') && document.querySelector('#import-file')";

// A refusal that comes after the person went to another screen with the mouse shows on the
// screen in front, not on the hidden one that asked.
TEST_F(TypingPages, ANoticeGoesToThePageInFront) {
  testing::TempDir tmp;
  pages::DesktopStandIn desktop(tmp.path() / "desktop");
  ASSERT_NO_FATAL_FAILURE(start({"front"}));
  desktop.done();
  Device& d = device(0);
  d.open("communicator.html");
  ASSERT_TRUE(d.until("document.querySelector('#profile-nick')", 60s)) << d.text();
  d.open("my_devices.html#storage");
  ASSERT_TRUE(d.until(kStorageDrawn, 60s)) << d.text();

  // The system's dialog stays open while the person goes to the Communicator.
  desktop.hold();
  desktop.answer_file(tmp.path() / "нет такого файла.txt");
  ASSERT_NO_FATAL_FAILURE(d.mouse_click("#import-file"));
  ASSERT_TRUE(testing::eventually([&] { return desktop.asked(); }, 30s)) << "no dialog was asked for\n" << d.log();
  d.mouse_click_window(".as-btn[data-section=\"communicator\"]");
  d.within("communicator.html");
  ASSERT_TRUE(testing::eventually(
      [&] { return d.chrome("return document.documentElement.getAttribute('korvel-screen') === 'communicator';") == true; }, 30s));
  pages::watch_notices(d);
  desktop.release();
  EXPECT_TRUE(d.until("document.querySelector('#notices .notice.error')", 60s))
      << "the Communicator in front shows no refusal\n" << d.text() << "\n" << d.log();
  d.shot("notice-in-front");
  d.within("my_devices.html");
  EXPECT_TRUE(d.until("!document.querySelector('#notices .notice.error')", 5s)) << "the hidden page showed it too";
}

// A person's press and release of the mouse button take a moment, and the core's events
// redraw the page meanwhile: the button pressed is the one that takes the click.
TEST_F(TypingPages, AButtonRedrawnWhileItIsPressedTakesTheClick) {
  testing::TempDir tmp;
  pages::DesktopStandIn desktop(tmp.path() / "desktop");
  ASSERT_NO_FATAL_FAILURE(start({"press"}));
  desktop.done();
  Device& d = device(0);
  d.open("my_devices.html#storage");
  ASSERT_TRUE(d.until(kStorageDrawn, 60s)) << d.text();
  desktop.answer_file(tmp.path() / "нет такого файла.txt");
  const json at = d.js("const e = document.querySelector('#import-file'); e.scrollIntoView({block: 'center'});"
                       " const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
  ASSERT_TRUE(at.is_array() && at.size() == 2);
  auto press = [&](const std::string& type) {
    return d.chrome("const b = gBrowser.selectedBrowser.getBoundingClientRect();"
                    " window.synthesizeMouseEvent(" + lit(type) + ", b.left + " + at[0].dump() + ", b.top + " +
                    at[1].dump() + ", {button: 0, buttons: " + (type == "mousedown" ? "1" : "0") +
                    ", clickCount: 1}, {isDOMEventSynthesized: false}); return true;");
  };
  ASSERT_EQ(press("mousedown"), true);
  // The core's answer to a question of the page's own redraws it while the button is down.
  ASSERT_EQ(d.js("const c = await import('/lib/client.js'); window.korvelRedrawn = false;"
                 " c.on('link:state', () => { window.korvelRedrawn = true; }); c.send({type: 'link_state'}); return true;"),
            true);
  ASSERT_TRUE(d.until("window.korvelRedrawn", 30s)) << d.text();
  ASSERT_EQ(press("mouseup"), true);
  EXPECT_TRUE(testing::eventually([&] { return desktop.asked(); }, 30s)) << "the click was lost\n" << d.log();
}

}  // namespace
}  // namespace korvel
