// What a person does with contacts and conversations in the Communicator of the real
// browser, each person korvel's browser on a home of its own with its own korvel-server,
// all on 127.0.0.1, driven only through the pages: a request the rules stop, a request
// cancelled, blocking, the archive, the list's folds and removing a contact on both of the
// person's devices; typing, read marks, events sent and sent on, a cleared conversation
// after a restart, and a message that waited sent again; the boxes' setting; a call that
// fails tells the caller why; while a contact is off line, a call, the delivery check and
// a device that holds a message for him say what is so, and a file left with that device
// comes to him from it, its download going on his page. Each state is photographed into
// <build>/screens.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/comm_log.h"
#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pages::clear_notices;
using pages::contact_in;
using pages::Device;
using pages::lit;
using pages::msg_with;
using pages::Person;
using pages::restart_server;
using pages::show_actions;
using pages::shows_text;

const Person kAlik{"alik", "Алик"};
const Person kBoris{"boris", "Борис"};

// The file Alik leaves for Boris: large enough that taking it from the holder over
// loopback lasts well over the 400 ms pace of the progress events, so that its share shows
// on the way (a copy comes here at 700 to 900 MB/s: about a second). No larger: the
// devices keep some six copies of it in all, and the holder takes no more than half of
// the free space. Its bytes are xorshift32 words from one seed, so that a piece lost or
// put in the wrong place shows; the test writes them and compares with them piece by piece.
constexpr size_t kHeldFileBytes = 768u << 20;
class HeldFileBytes {
 public:
  // The next `n` bytes (a multiple of 4).
  const std::string& next(size_t n) {
    piece_.resize(n);
    for (size_t at = 0; at < n; at += 4) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 17;
      x_ ^= x_ << 5;
      std::memcpy(piece_.data() + at, &x_, 4);
    }
    return piece_;
  }

 private:
  uint32_t x_ = 2463534242u;
  std::string piece_;
};
constexpr size_t kHeldPiece = 1u << 20;
void write_held_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  HeldFileBytes bytes;
  for (size_t at = 0; at < kHeldFileBytes; at += kHeldPiece) out.write(bytes.next(kHeldPiece).data(), kHeldPiece);
  ASSERT_TRUE(out.good()) << path;
}
bool is_held_file(const fs::path& path) {
  std::error_code ec;
  if (fs::file_size(path, ec) != kHeldFileBytes || ec) return false;
  std::ifstream in(path, std::ios::binary);
  HeldFileBytes bytes;
  std::string got(kHeldPiece, '\0');
  for (size_t at = 0; at < kHeldFileBytes; at += kHeldPiece) {
    if (!in.read(got.data(), kHeldPiece) || got != bytes.next(kHeldPiece)) return false;
  }
  return true;
}
// The page's expression: the message of the open conversation (of `side`) whose file is `name`.
std::string file_msg(const std::string& side, const std::string& name) {
  return "[...document.querySelectorAll('#messages .msg" + side + "')].find((m) => m.querySelector('.file[data-name=" + lit(name) +
         "]'))";
}

class CommManagePages : public pages::PagesTest {
 protected:
  // Alik's two paired devices (0 and 1, his profile written on the first) and Boris's (2),
  // photographed as <prefix>-a, -a2 and -b.
  void start_alik_twice_and_boris(const std::string& prefix) {
    ASSERT_NO_FATAL_FAILURE(start({prefix + "-a", prefix + "-a2", prefix + "-b"}));
    ASSERT_NO_FATAL_FAILURE(pages::pair_devices(device(0), device(1)));
    ASSERT_NO_FATAL_FAILURE(pages::write_profile(device(0), kAlik));
  }
  // Alik's two devices and Boris, contacts; Alik's second computer shows Boris among its
  // contacts and holds nothing yet.
  void start_with_a_holder(const std::string& prefix) {
    ASSERT_NO_FATAL_FAILURE(start_alik_twice_and_boris(prefix));
    ASSERT_NO_FATAL_FAILURE(pages::write_profile(device(2), kBoris));
    ASSERT_NO_FATAL_FAILURE(pages::make_contacts(device(0), kAlik, device(2), kBoris));
    Device& a2 = device(1);
    a2.open("communicator.html");
    ASSERT_TRUE(a2.until(contact_in("#contacts", "boris"), 90s)) << a2.text();
    ASSERT_TRUE(a2.until(std::string(kHeld) + ".startsWith('Хранится сообщений: 0,')", 60s)) << a2.text();
  }
  // The page's expression: what «Хранение для друзей» says is held.
  static constexpr std::string_view kHeld = "(document.querySelector('#box-used') || {textContent: ''}).textContent";
  // Takes the device off line the way the README stops a server: the browser is closed
  // first, then the README's own command ends the server, and nothing starts it again.
  static void go_off_line(Device& d) {
    ASSERT_NO_FATAL_FAILURE(d.close_browser());
    const std::string stop = testing::readme_stop_command();
    ASSERT_FALSE(stop.empty()) << "the README gives no stop";
    auto r = testing::run_with_env({"/bin/sh", "-c", stop}, testing::isolated_env(d.home().home()));
    ASSERT_EQ(r.status, 0) << stop << ": " << r.err;
    EXPECT_TRUE(testing::eventually([&] { return testing::programs_started_for(d.home().home(), d.home().data()).empty(); },
                                    60s))
        << stop << " left a program of the device running";
    EXPECT_FALSE(core_lock_holder(d.home().data()));
  }
  // The device's communication log, for a failure to show.
  static std::string comm_log_of(const Device& d) {
    const fs::path log = d.home().data() / std::string(kCommLogName);
    return fs::exists(log) ? testing::read_file(log) : std::string();
  }
  // Opens the device's browser again, which starts its server, and shows the Communicator.
  static void back_on_line(Device& d) {
    ASSERT_OK(d.start());
    d.open("communicator.html");
    ASSERT_TRUE(d.until("document.querySelector('#me')", 120s)) << d.text();
  }
};

// Alik has two devices. Boris, still a woman by mistake, is stopped by the rule of
// anonymous profiles and told why on his page, and the request never reaches Alik; a
// request to a code that answers nobody is cancelled. As a man he becomes Alik's contact;
// Alik blocks and unblocks him, puts him in the archive and back, is refused opening an
// unconfirmed family profile, offers him a gateway pass, folds his groups on one device and
// sees them folded on the other, and removes Boris: he leaves the list on both of Alik's
// devices.
TEST_F(CommManagePages, AContactIsRefusedCancelledBlockedArchivedAndRemovedOnBothDevices) {
  ASSERT_NO_FATAL_FAILURE(start_alik_twice_and_boris("comm-contacts"));
  Device& a = device(0);
  Device& a2 = device(1);
  Device& b = device(2);
  a2.open("communicator.html");
  ASSERT_TRUE(a2.until("(document.querySelector('#me') || {}).textContent === 'Алик'", 90s)) << a2.text();

  // The new profile's fields show their hints whole in the side's column.
  b.open("communicator.html");
  ASSERT_TRUE(b.until("document.querySelector('#profile-age')")) << b.text();
  EXPECT_EQ(b.js("const c = document.createElement('canvas').getContext('2d');"
                 " return ['#profile-id', '#profile-nick', '#profile-age'].filter((s) => {"
                 " const e = document.querySelector(s); const st = getComputedStyle(e); c.font = st.font;"
                 " return c.measureText(e.placeholder).width > e.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);"
                 " }).join(' ');"),
            "");
  b.shot("profile-form");

  // The rule stops the request on its way: the reason stays beside the code field.
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(b, kBoris.id, kBoris.nick, "f", "35"));
  ASSERT_NO_FATAL_FAILURE(pages::paste_code_of(a, b));
  ASSERT_TRUE(b.until("(document.querySelector('#add-error') || {}).textContent === "
                      "'Контакт не добавлен: анонимные пользователи добавляют только пользователей своего пола'", 90s))
      << b.text();
  // Beside the rule's own words, the page and its notice say that it is this version's
  // rule for everyone, which a confirmed profile does not change.
  const std::string rule = "правило этой версии для всех: мужчина и женщина не могут стать контактами, и профиль, "
                           "подтверждённый Семьёй, этого пока не меняет";
  EXPECT_TRUE(b.until("(document.querySelector('#add-error-why') || {}).textContent?.includes(" + lit(rule) + ")", 10s))
      << b.text();
  EXPECT_TRUE(b.until("[...document.querySelectorAll('#notices .notice.error')].some((n) =>"
                      " n.querySelector('.text').textContent.endsWith('только пользователей своего пола')"
                      " && (n.querySelector('.why') || {}).textContent?.includes(" + lit(rule) + "))", 10s))
      << b.text();
  EXPECT_FALSE(b.js("return !!document.querySelector('#adding');").get<bool>());
  EXPECT_EQ(a.js("return document.querySelectorAll('#requests li').length;"), 0) << a.text();
  EXPECT_EQ(b.js("return document.querySelectorAll('#contacts li').length;"), 0) << b.text();
  b.shot("add-refused");
  // The refusal says what became of the code in the field: another code takes it away,
  // with its notice.
  b.type("#add-code", "endpoint");
  EXPECT_TRUE(b.until("!document.querySelector('#add-error') && !document.querySelector('#add-error-why')", 10s)) << b.text();
  EXPECT_TRUE(b.until("![...document.querySelectorAll('#notices .text')].some((n) => n.textContent.startsWith('Контакт не добавлен'))",
                      10s))
      << b.text();
  clear_notices(b);

  // A code of a device that went off line reaches nobody: the page waits, and cancels.
  a2.click("#my-code");
  ASSERT_TRUE(a2.until("(document.querySelector('#my-code-text') || {}).value")) << a2.text();
  const std::string code = a2.js("return document.querySelector('#my-code-text').value;");
  ASSERT_NO_FATAL_FAILURE(go_off_line(a2));
  b.type("#add-code", code);
  b.click("#add-contact");
  ASSERT_TRUE(b.until("document.querySelector('#adding') && document.querySelector('#add-cancel')", 30s)) << b.text();
  EXPECT_FALSE(b.js("return !!document.querySelector('#add-error');").get<bool>());
  b.shot("add-waiting");
  b.click("#add-cancel");
  ASSERT_TRUE(b.until("!document.querySelector('#adding') && !document.querySelector('#add-error')", 30s)) << b.text();
  // The cancelled code stays in its field to be used again.
  EXPECT_EQ(b.js("return document.querySelector('#add-code').value;"), code);
  ASSERT_NO_FATAL_FAILURE(back_on_line(a2));

  // As a man Boris becomes Alik's contact, on both of Alik's devices.
  b.click("#profile-edit");
  b.type("#profile-gender", "m");
  b.click("#profile-save");
  ASSERT_TRUE(b.until("(document.querySelector('#me-more') || {}).textContent === 'мужской, 35 лет'")) << b.text();
  ASSERT_NO_FATAL_FAILURE(pages::make_contacts(a, kAlik, b, kBoris));
  ASSERT_TRUE(a2.until(contact_in("#contacts", "boris"), 90s)) << a2.text();

  // Blocked, the line says so and the button undoes it.
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_NO_FATAL_FAILURE(show_actions(a));
  EXPECT_EQ(a.js("return document.querySelector('#contact-block').textContent;"), "Заблокировать");
  a.shot("contact-actions");
  a.click("#contact-block");
  ASSERT_TRUE(a.until(contact_in("#contacts", "boris") + ".textContent.includes('заблокирован')"
                      " && document.querySelector('#contact-block').textContent === 'Разблокировать'", 30s))
      << a.text();
  a.shot("contact-blocked");
  a.click("#contact-block");
  ASSERT_TRUE(a.until("!" + contact_in("#contacts", "boris") + ".textContent.includes('заблокирован')"
                      " && document.querySelector('#contact-block').textContent === 'Заблокировать'", 30s))
      << a.text();

  // The archive keeps him under a heading of its own until he is taken back.
  a.click("#contact-archive");
  ASSERT_TRUE(a.until(contact_in("#contacts-archived", "boris") + " && !" + contact_in("#contacts", "boris"), 30s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#contact-archive').textContent;"), "Вернуть из архива");
  a.click("#contact-archive");
  ASSERT_TRUE(a.until(contact_in("#contacts", "boris") + " && !document.querySelector('#contacts-archived')", 30s)) << a.text();

  // An unconfirmed family profile is not opened, and the page says why.
  a.click("#family-show");
  EXPECT_TRUE(a.until(a.has_notice("ваш профиль не подтверждён Семьёй"), 30s)) << a.text();
  clear_notices(a);

  // Without a pass there is none to offer; with one, the offer lands in both conversations.
  EXPECT_TRUE(a.until("document.querySelector('#gw-offer-none')", 30s)) << a.text();
  a.open("my_devices.html#gateways");
  ASSERT_TRUE(a.until("document.querySelector('#gw-on')", 60s)) << a.text();
  a.click("#gw-on");
  ASSERT_TRUE(a.until("document.querySelector('#gw-owner-state').textContent === 'Шлюз включён'", 60s)) << a.text();
  a.type("#gw-pass-name", "Для Бориса");
  a.click("#gw-pass-save");
  ASSERT_TRUE(a.until("document.querySelector('#gw-passes li.gw-pass')", 60s)) << a.text();
  a.open("communicator.html");
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_NO_FATAL_FAILURE(show_actions(a));
  ASSERT_TRUE(a.until("(document.querySelector('#gw-offer-pick option') || {}).textContent === 'Для Бориса'", 30s)) << a.text();
  a.shot("gateway-offer");
  a.click("#gw-offer-send");
  ASSERT_TRUE(a.until(a.has_notice("Пропуск отправлен в Коммуникатор"), 60s)) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#messages .msg.out[data-kind=\"gateway_offer\"]')", 30s)) << a.text();
  b.click("#contacts li[data-id=\"alik\"]");
  EXPECT_TRUE(b.until("document.querySelector('#messages .msg[data-kind=\"gateway_offer\"] button.offer-use')", 60s)) << b.text();

  // A fold of the list follows the person to the other device.
  a.type("#group-name", "Дом");
  a.click("#group-create");
  ASSERT_TRUE(a.until("document.querySelector('#groups li')", 60s)) << a.text();
  a.click("#fold-groups");
  ASSERT_TRUE(a.until("!document.querySelector('#groups') && document.querySelector('.fold[data-part=\"groups\"]')"
                      ".textContent.includes('свёрнуто: 1')", 30s))
      << a.text();
  a.shot("groups-folded");
  a2.open("communicator.html");
  EXPECT_TRUE(a2.until("document.querySelector('.fold[data-part=\"groups\"][data-folded=\"1\"]')", 90s)) << a2.text();
  a.click("#fold-groups");
  ASSERT_TRUE(a.until("document.querySelector('#groups li')", 30s)) << a.text();

  // Removing asks first; then Boris leaves both of Alik's lists.
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_NO_FATAL_FAILURE(show_actions(a));
  a.click("#contact-remove");
  ASSERT_TRUE(a.until("document.querySelector('#manage-confirm[data-what=\"remove\"]')")) << a.text();
  EXPECT_NE(a.text().find("Удалить «Борис» из контактов вместе с перепиской?"), std::string::npos) << a.text();
  a.shot("contact-remove-ask");
  a.click("#contact-remove-yes");
  ASSERT_TRUE(a.until("!" + contact_in("#contacts", "boris"), 30s)) << a.text();
  EXPECT_TRUE(a.until("!document.querySelector('#manage-panel') && !document.querySelector('#msg-send')", 10s)) << a.text();
  ASSERT_TRUE(a2.until("document.querySelector('#contacts, .card') && !" + contact_in("#contacts", "boris"), 90s))
      << a2.text();
  a.shot("contact-removed");
}

// Alik and Boris write to each other: the line of their new contact belongs to neither
// side; a message that came while Alik looked elsewhere is counted, and opening it clears
// the count and marks it read for Boris; Boris's typing shows on Alik's page. Alik
// sends an event, sees it in the list of events and sends it on into his group; he
// clears the conversation, which stays empty after his server restarts. Boris goes off
// line; a message Alik types while his own link has not started stays in its box, then
// goes and waits with a second one, counted, in no box, sent again with a word of what
// happens; once Boris is back both are delivered, then read. The boxes' setting refuses
// a share out of bounds and keeps one within.
TEST_F(CommManagePages, AConversationIsReadClearedAndAWaitingMessageIsSentAgain) {
  ASSERT_NO_FATAL_FAILURE(start({"comm-chat-a", "comm-chat-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ASSERT_NO_FATAL_FAILURE(pages::become_contacts(a, b));
  a.click("#contacts li[data-id=\"boris\"]");
  const std::string added = "Вы и «Борис» добавили друг друга в контакты";
  ASSERT_TRUE(a.until("[...document.querySelectorAll('#messages .msg.system')].some((m) => m.textContent.includes(" +
                      lit(added) + "))", 60s))
      << a.text();
  EXPECT_EQ(a.js("return document.querySelectorAll('#messages .msg.out').length;"), 0) << a.text();
  a.shot("chat-added-line");

  // Read while the conversation is shown: the count goes, and Boris sees «прочитано».
  b.click("#contacts li[data-id=\"alik\"]");
  a.click("#group-name");
  a.type("#group-name", "Дом");
  a.click("#group-create");
  ASSERT_TRUE(a.until("document.querySelector('#groups li.on')", 60s)) << a.text();
  b.type("#msg-text", "Привет, Алик");
  b.click("#msg-send");
  const std::string badge = contact_in("#contacts", "boris") + ".querySelector('.badge')";
  ASSERT_TRUE(a.until(badge + " && " + badge + ".textContent === '1'", 60s)) << a.text();
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until(shows_text("Привет, Алик"), 30s)) << a.text();
  ASSERT_TRUE(a.until("!" + badge, 30s)) << a.text();
  ASSERT_TRUE(b.until(msg_with("Привет, Алик") + "?.querySelector('.state').textContent === 'прочитано'", 60s)) << b.text();
  a.open("communicator.html");
  ASSERT_TRUE(a.until(contact_in("#contacts", "boris"), 60s)) << a.text();
  EXPECT_FALSE(a.js("return !!" + badge + ";").get<bool>()) << "the count came back after a reload";

  // Boris types; Alik sees it while it lasts.
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until(shows_text("Привет, Алик"), 30s)) << a.text();
  b.js("const t = document.querySelector('#msg-text'); t.value = 'Прив'; t.dispatchEvent(new window.Event('input'));");
  ASSERT_TRUE(a.until("(document.querySelector('#peer-act') || {}).textContent === 'печатает…'", 30s)) << a.text();
  a.shot("chat-typing");
  ASSERT_TRUE(a.until("!document.querySelector('#peer-act')", 30s)) << a.text();

  // An event: refused without a name, sent with one, listed, and sent on into the group.
  a.click("#events-show");
  ASSERT_TRUE(a.until("document.querySelector('#events-panel #events-none')", 30s)) << a.text();
  a.click("#event-send");
  ASSERT_TRUE(a.until("(document.querySelector('#event-error') || {}).textContent === 'Укажите название события'")) << a.text();
  a.type("#event-name", "Встреча");
  a.type("#event-start", "2031-05-04T18:30");
  a.type("#event-place", "У фонтана");
  a.shot("event-new");
  a.click("#event-send");
  ASSERT_TRUE(a.until("document.querySelector('#messages .msg[data-kind=\"event\"]')", 30s)) << a.text();
  ASSERT_TRUE(a.until("(document.querySelector('#events-list li') || {}).textContent?.includes('Встреча')", 30s)) << a.text();
  EXPECT_NE(a.js("return document.querySelector('#events-list li').textContent;").get<std::string>().find("У фонтана"),
            std::string::npos);
  ASSERT_TRUE(b.until("document.querySelector('#messages .msg[data-kind=\"event\"]')", 60s)) << b.text();
  // The message says where, on both sides.
  for (Device* d : {&a, &b}) {
    EXPECT_TRUE(d->until("(document.querySelector('#messages .msg[data-kind=\"event\"] .event-place') || {}).textContent === "
                         "' · место: У фонтана'"))
        << d->text();
  }
  a.shot("events-list");
  a.click("#events-show");
  a.click("#messages .msg[data-kind=\"event\"] button.forward");
  ASSERT_TRUE(a.until("document.querySelector('#forward-pick option')")) << a.text();
  a.shot("event-forward");
  a.click("#forward-send");
  a.click("#groups li");
  ASSERT_TRUE(a.until("[...document.querySelectorAll('.msg[data-kind=\"event\"] .text')].some((t) => t.textContent.includes('Встреча'))",
                      60s))
      << a.text();

  // Cleared, the conversation stays empty after the server's restart.
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until(shows_text("Привет, Алик"), 30s)) << a.text();
  ASSERT_NO_FATAL_FAILURE(show_actions(a));
  a.click("#chat-clear");
  ASSERT_TRUE(a.until("document.querySelector('#manage-confirm[data-what=\"clear\"]')")) << a.text();
  a.shot("chat-clear-ask");
  a.click("#chat-clear-yes");
  ASSERT_TRUE(a.until("document.querySelectorAll('#messages .msg').length === 0", 30s)) << a.text();
  ASSERT_NO_FATAL_FAILURE(restart_server(a));
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until("document.querySelector('#messages-none')", 30s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelectorAll('#messages .msg').length;"), 0) << a.text();
  EXPECT_TRUE(b.until(shows_text("Привет, Алик"), 10s)) << "Boris keeps his copy";

  // Boris goes off line. Alik's link has not started when he sends (its key is out of
  // reach for a while): the core refuses, and the box keeps his text; once the link is up
  // the same text goes, waits, and leaves the box.
  ASSERT_NO_FATAL_FAILURE(go_off_line(b));
  const fs::path key = a.home().data() / "link.key";
  fs::rename(key, a.home().data() / "link.key.kept");
  fs::create_directory(key);
  clear_notices(a);
  testing::stop_server_of(a.home().data());
  ASSERT_TRUE(a.until(a.has_notice("нет связи с ядром"), 60s)) << a.text();
  clear_notices(a);
  a.type("#msg-text", "Ты тут?");
  a.click("#msg-send");
  // The refusal says the link is starting, or, once its start failed, why it did.
  ASSERT_TRUE(a.until(a.has_notice("связь ещё запускается") + " || " + a.has_notice("Связь не запустилась"), 60s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#msg-text').value;"), "Ты тут?");
  a.shot("chat-link-starting");
  fs::remove(key);
  fs::rename(a.home().data() / "link.key.kept", key);
  ASSERT_TRUE(a.until("document.querySelector('#me')", 120s)) << a.text();
  // What the core tells the page about the conversation, as the page hears it.
  a.js("window.held = []; const p = window.browser.runtime.connect({name: 'korvel'});"
       " p.onMessage.addListener((e) => { if (e.type === 'comm_chat_upd' && e.id === 'boris')"
       " for (const m of e.msgs || []) if (m.held) window.held.push(m.text); });");
  a.click("#msg-send");
  ASSERT_TRUE(a.until(msg_with("Ты тут?") + "?.dataset.state === 'pending'", 60s)) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#msg-text').value === ''", 10s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelectorAll('#messages .msg.out').length;"), 1) << a.text();
  EXPECT_TRUE(a.until("(document.querySelector('#outbox') || {}).textContent === 'Ждут отправки: 1'", 60s)) << a.text();

  // No box holds a copy (no always-on device is there to take one); a second message waits
  // beside it and is counted; sending again while Boris is off line says what happens.
  ASSERT_TRUE(a.until("window.held.includes('Ты тут?')", 120s)) << a.text();
  a.type("#msg-text", "Ответь, как сможешь");
  a.click("#msg-send");
  ASSERT_TRUE(a.until(msg_with("Ответь, как сможешь"), 30s)) << a.text();
  EXPECT_TRUE(a.until("(document.querySelector('#outbox') || {}).textContent === 'Ждут отправки: 2'", 60s)) << a.text();
  for (const std::string text : {"Ты тут?", "Ответь, как сможешь"}) {
    EXPECT_EQ(a.js("return " + msg_with(text) + ".querySelector('.state').textContent;"), "ждёт отправки") << text;
  }
  a.shot("chat-waiting");
  a.click("#messages .msg[data-state=\"pending\"] button.resend");
  EXPECT_TRUE(a.until(a.has_notice("сообщение подождёт его и уйдёт само"), 30s)) << a.text();

  // Up again, Boris's device gets both once it is seen, and Alik's page says they were
  // delivered before Boris reads them.
  ASSERT_NO_FATAL_FAILURE(back_on_line(b));
  for (const std::string text : {"Ты тут?", "Ответь, как сможешь"}) {
    EXPECT_TRUE(a.until(msg_with(text) + "?.querySelector('.state').textContent === 'доставлено'", 120s)) << text << "\n" << a.text();
  }
  EXPECT_TRUE(a.until("!document.querySelector('#outbox')", 60s)) << a.text();
  b.click("#contacts li[data-id=\"alik\"]");
  ASSERT_TRUE(b.until(shows_text("Ты тут?") + " && " + shows_text("Ответь, как сможешь"), 60s)) << b.text();
  EXPECT_TRUE(a.until(msg_with("Ты тут?") + "?.querySelector('.state').textContent === 'прочитано'", 60s)) << a.text();

  // The boxes' setting.
  ASSERT_TRUE(a.until("document.querySelector('#boxes #box-pct')", 30s)) << a.text();
  a.type("#box-pct", "70");
  a.click("#box-save");
  ASSERT_TRUE(a.until("(document.querySelector('#box-error') || {}).textContent === 'Доля места — целое число от 1 до 50'")) << a.text();
  a.js("document.querySelector('#box-on').checked = false;");
  a.type("#box-pct", "20");
  a.click("#box-save");
  ASSERT_TRUE(a.until(a.has_notice("Настройка хранения сохранена"), 30s)) << a.text();
  a.js("document.querySelector('#boxes').scrollIntoView();");
  a.shot("boxes");
  a.open("communicator.html");
  ASSERT_TRUE(a.until("document.querySelector('#box-pct') && document.querySelector('#box-pct').value === '20'"
                      " && !document.querySelector('#box-on').checked", 60s))
      << a.text();
}

// Boris goes off line. Alik's call says that it waits for Boris's device until it fails;
// the check of why messages do not arrive says when it was taken, says that it no longer
// holds once Boris is back, and closes when Alik opens another conversation; Alik's
// message waits on his second computer, whose «Хранение для друзей» counts it while it is
// held there and no more once it was delivered.
TEST_F(CommManagePages, WhileAContactIsOffLineTheCallTheCheckAndTheHeldCountSayWhatIs) {
  ASSERT_NO_FATAL_FAILURE(start_with_a_holder("comm-away"));
  Device& a = device(0);
  Device& a2 = device(1);
  Device& b = device(2);
  const std::string held(kHeld);

  ASSERT_NO_FATAL_FAILURE(go_off_line(b));
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until("!" + contact_in("#contacts", "boris") + ".querySelector('.dot.on')", 120s)) << a.text();

  // The call: every state its bar showed, until the failure says why.
  a.js("window.callStates = []; const look = () => { const s = document.querySelector('#call-state');"
       " if (s && !window.callStates.includes(s.textContent)) window.callStates.push(s.textContent); };"
       " new window.MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});"
       " look(); return true;");
  clear_notices(a);
  a.click("#call-start");
  ASSERT_TRUE(a.until("[...document.querySelectorAll('#notices .notice.error .text')].some((n) => n.textContent.startsWith('Звонок не удался: '))",
                      90s))
      << a.text();
  const json states = a.js("return window.callStates;");
  EXPECT_EQ(states, json::array({"Вызов… ждём, когда отзовётся устройство «Борис» (если оно не на связи, звонок не состоится)"}))
      << states.dump();

  // The check, taken while Boris is away.
  a.click("#diag-show");
  ASSERT_TRUE(a.until("document.querySelector('#diag-panel[data-done=\"1\"]')", 120s)) << a.text();
  const std::string taken = a.js("return (document.querySelector('#diag-when') || {}).textContent || '';");
  EXPECT_TRUE(std::regex_match(taken, std::regex("результат на [0-9]{2}:[0-9]{2}:[0-9]{2} — с тех пор могло измениться"))) << taken;
  EXPECT_FALSE(a.js("return !!document.querySelector('#diag-changed');").get<bool>()) << a.text();

  // The message waits, and Alik's second computer holds it for Boris; a share being typed
  // there meanwhile stays as typed.
  a2.type("#box-pct", "30");
  a.type("#msg-text", "Ты где?");
  a.click("#msg-send");
  ASSERT_TRUE(a.until(msg_with("Ты где?"), 30s)) << a.text();
  EXPECT_TRUE(a2.until(held + ".startsWith('Хранится сообщений: 1,')", 240s)) << a2.text() << a2.server_log();
  EXPECT_EQ(a2.js("return document.querySelector('#box-pct').value;"), "30");
  a2.js("document.querySelector('#boxes').scrollIntoView();");
  a2.shot("boxes-held");

  // Boris is back: he gets it, the copy goes, and the check says it no longer holds.
  ASSERT_NO_FATAL_FAILURE(back_on_line(b));
  b.click("#contacts li[data-id=\"alik\"]");
  EXPECT_TRUE(b.until(shows_text("Ты где?"), 180s)) << b.text();
  EXPECT_TRUE(a2.until(held + ".startsWith('Хранится сообщений: 0,')", 240s)) << a2.text();
  ASSERT_TRUE(a.until("(document.querySelector('#diag-changed') || {textContent: ''}).textContent.startsWith("
                      "'После проверки «Борис» — на связи')",
                      120s))
      << a.text();
  a.shot("diag-changed");
  a.click("#diag-again");
  EXPECT_TRUE(a.until("document.querySelector('#diag-panel[data-done=\"1\"]') && !document.querySelector('#diag-changed')", 120s))
      << a.text();

  // Another conversation closes the check.
  a.type("#group-name", "Дом");
  a.click("#group-create");
  ASSERT_TRUE(a.until("document.querySelector('#groups li.on')", 60s)) << a.text();
  EXPECT_FALSE(a.js("return !!document.querySelector('#diag-panel');").get<bool>()) << a.text();
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until("document.querySelector('#diag-show')", 30s)) << a.text();
  EXPECT_FALSE(a.js("return !!document.querySelector('#diag-panel');").get<bool>()) << a.text();
}

// While Boris is away Alik sends him a file of his Cloud from his page. Alik's second
// computer keeps the sealed copy; Alik's first one goes off line, so that nothing but the
// holder can bring it, and the holder is away too while Boris comes back, so that his page
// shows the whole way. Once the holder is on line again Boris's page shows the file
// coming, its share on the way, then got; the file he opens has Alik's bytes, his
// communication log says that the holder gave it, and the holder drops its copy.
TEST_F(CommManagePages, AFileLeftWithAHolderWhileAContactIsOffLineComesToHimFromTheHolder) {
  // The desktop's file dialog for Alik's Cloud and its opener for Boris.
  testing::TempDir desktop_dir;
  pages::DesktopStandIn desktop(desktop_dir.path());
  ASSERT_NO_FATAL_FAILURE(start_with_a_holder("comm-boxfile"));
  Device& a = device(0);
  Device& a2 = device(1);
  Device& b = device(2);
  const std::string held(kHeld);
  a2.open("my_devices.html#switch");
  ASSERT_TRUE(a2.until("document.querySelector('#devices li[data-me=\"1\"]')", 60s)) << a2.text();
  const std::string holder = a2.js("return document.querySelector('#devices li[data-me=\"1\"]').dataset.id;");
  a2.open("communicator.html");
  ASSERT_TRUE(a2.until("document.querySelector('#box-pct')", 60s)) << a2.text();
  // The holder gives the most it may, so that a shared machine's free space takes the file.
  a2.type("#box-pct", "50");
  a2.click("#box-save");
  ASSERT_TRUE(a2.until(a2.has_notice("Настройка хранения сохранена"), 30s)) << a2.text();

  // The file comes into Alik's Cloud from his disk through the system's dialog.
  const std::string name = "Фото с дачи.bin";
  const fs::path source = a.home().home() / name;
  ASSERT_NO_FATAL_FAILURE(write_held_file(source));
  desktop.answer_file(source);
  a.open("my_devices.html#storage");
  a.click("button[data-cat='other']");
  a.click("#import-file");
  ASSERT_TRUE(a.until("document.querySelector(" + lit("#cloud-list li[data-name=" + lit(name) + "]") + ")", 120s)) << a.text();
  fs::remove(source);

  ASSERT_NO_FATAL_FAILURE(go_off_line(b));
  a.open("communicator.html");
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until("!" + contact_in("#contacts", "boris") + ".querySelector('.dot.on')", 120s)) << a.text();

  // Alik sends it while Boris is away; it waits for him, and Alik's second computer
  // takes its copy.
  a.click("#cloud-file");
  const std::string offered = "#cloud-pick li[data-name=" + lit(name) + "] button.send-cloud";
  ASSERT_TRUE(a.until("document.querySelector(" + lit(offered) + ")", 60s)) << a.text();
  a.click(offered);
  ASSERT_TRUE(a.until(file_msg(".out", name), 120s)) << a.text();
  const std::string sent_state =
      "((" + file_msg(".out", name) + " || {querySelector: () => null}).querySelector('.state') || {}).textContent || ''";
  ASSERT_TRUE(a.until("(" + sent_state + ").startsWith('оставлено в ящике')", 300s))
      << a.js("return " + sent_state + ";") << "\nAlik's log:\n" << comm_log_of(a) << "\nthe holder's log:\n" << comm_log_of(a2);
  EXPECT_TRUE(a2.until(held + ".startsWith('Хранится сообщений: 1,')", 60s)) << a2.text();
  const std::string id = a.js("return " + file_msg(".out", name) + ".dataset.id;");
  a.shot("file-held");

  ASSERT_NO_FATAL_FAILURE(go_off_line(a));
  ASSERT_NO_FATAL_FAILURE(go_off_line(a2));

  // Boris is back, his conversation with Alik open, every state of the file noted as it
  // shows: the share is there only while the file comes.
  ASSERT_NO_FATAL_FAILURE(back_on_line(b));
  desktop.done();
  ASSERT_TRUE(b.until(contact_in("#contacts", "alik"), 60s)) << b.text();
  b.click("#contacts li[data-id=\"alik\"]");
  b.js("window.fileStates = []; const look = () => { const s = document.querySelector("
       "'#messages .msg:not(.out) .file[data-name=' + " + lit(lit(name)) + " + '] .file-state');"
       " const last = window.fileStates[window.fileStates.length - 1];"
       " if (s && s.textContent !== last) window.fileStates.push(s.textContent); };"
       " new window.MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});"
       " look(); return true;");

  ASSERT_NO_FATAL_FAILURE(back_on_line(a2));
  const std::string got_state =
      "((" + file_msg(":not(.out)", name) + " || {querySelector: () => null}).querySelector('.file-state') || {}).textContent || ''";
  ASSERT_TRUE(b.until("(" + got_state + ") === 'получен'", 300s))
      << b.js("return window.fileStates;").dump() << "\nBoris's log:\n" << comm_log_of(b) << "\nthe holder's log:\n" << comm_log_of(a2);
  b.shot("file-from-holder");
  const json states = b.js("return window.fileStates;");
  ASSERT_TRUE(states.is_array() && !states.empty()) << states.dump();
  EXPECT_EQ(states.back(), "получен") << states.dump();
  std::vector<int> shares;
  for (const json& s : states) {
    std::smatch m;
    const std::string text = s.get<std::string>();
    if (std::regex_match(text, m, std::regex("скачивается: ([0-9]+)%"))) shares.push_back(std::stoi(m[1]));
  }
  EXPECT_FALSE(shares.empty()) << states.dump();
  for (size_t i = 1; i < shares.size(); ++i) EXPECT_LT(shares[i - 1], shares[i]) << states.dump();
  for (int share : shares) EXPECT_LE(share, 100) << states.dump();

  // What Boris opens is what Alik sent.
  b.js(file_msg(":not(.out)", name) + ".querySelector('button.open').click();");
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::istringstream lines(desktop.opened());
        for (std::string line; std::getline(lines, line);) {
          if (fs::path(line).filename() == name && is_held_file(line)) return true;
        }
        return false;
      },
      120s))
      << desktop.opened();

  // The holder gave it, not Alik, and dropped its copy once it was taken.
  const std::string comm = comm_log_of(b);
  EXPECT_NE(comm.find("alik…: файл " + id.substr(0, 10) + "… — получен от Veko-держателя " + holder.substr(0, 10) + "…"),
            std::string::npos)
      << comm;
  EXPECT_EQ(comm.find("у держателя не взять"), std::string::npos) << comm;
  EXPECT_TRUE(a2.until(held + ".startsWith('Хранится сообщений: 0,')", 120s)) << a2.text();
}

// A mother's confirmed family profile gets its main language and residence once, then a
// variant in another language; her daughter writes the mother's facts in that language,
// says so in the request, and the request goes out with every fact matched. Once they are
// relatives, the mother folds the family part of her contact list and opens it again.
TEST_F(CommManagePages, TheFamilyProfileGetsItsLanguageResidenceAndAVariantThatARequestUses) {
  ::setenv("KORVEL_CAMERA_INPUT", pages::kCameraPicture, 1);
  ASSERT_NO_FATAL_FAILURE(start({"comm-famlang-a", "comm-famlang-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ::unsetenv("KORVEL_CAMERA_INPUT");
  for (Device* d : {&a, &b}) pages::allow_local_sites(*d);
  const pages::Kin mother{"Петрова", "Анна", "1960-03-10", "Тверь"};
  const pages::Kin daughter{"Петрова", "Ольга", "1988-11-02", "Москва"};
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(a, "anna", "Анна", "f", std::to_string(pages::years_since(mother.birth))));
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(b, "olga", "Ольга", "f", std::to_string(pages::years_since(daughter.birth))));
  ASSERT_NO_FATAL_FAILURE(pages::family_profile(a, mother));
  ASSERT_NO_FATAL_FAILURE(pages::family_profile(b, daughter));

  // Nothing chosen is refused on the page; a variant waits for the main language.
  ASSERT_TRUE(a.until("document.querySelector('#fam-more-save')")) << a.text();
  EXPECT_NE(a.text().find("Сначала укажите основной язык профиля"), std::string::npos) << a.text();
  a.click("#fam-more-save");
  EXPECT_TRUE(a.until("(document.querySelector('#fam-more-error') || {}).textContent === 'Выберите язык или страну'")) << a.text();
  a.type("#fam-lang", "ru");
  a.type("#fam-country", "RU");
  a.type("#fam-address", "Тверь, ул. Советская, 5");
  a.js("document.querySelector('#fam-more').scrollIntoView({block: 'center'});");
  EXPECT_EQ(pages::cut_fields(a), json::array()) << a.text();
  a.shot("family-more");
  a.click("#fam-more-save");
  ASSERT_TRUE(a.until("(document.querySelector('#fam-lang-set') || {}).textContent === 'Язык профиля: русский'"
                      " && document.querySelector('#fam-residence-set').textContent === "
                      "'Место жительства: Россия, Тверь, ул. Советская, 5'", 60s))
      << a.text();
  // Given once, neither can be chosen again.
  EXPECT_FALSE(a.js("return !!document.querySelector('#fam-more-save');").get<bool>());

  // The variant in English: refused without its facts, kept with them.
  a.type("#fam-variant-lang", "en");
  a.click("#fam-variant-add");
  EXPECT_TRUE(a.until("(document.querySelector('#fam-more-error') || {}).textContent === "
                      "'Заполните фамилию, имя и место рождения'"))
      << a.text();
  a.type("#fam-variant-surname", "Petrova");
  a.type("#fam-variant-name", "Anna");
  a.type("#fam-variant-place", "Tver");
  a.click("#fam-variant-add");
  ASSERT_TRUE(a.until("(document.querySelector('#fam-variant-list li[data-lang=\"en\"]') || {}).textContent === "
                      "'английский: Anna Petrova, Tver'", 60s))
      << a.text();
  a.js("document.querySelector('#fam-variants').scrollIntoView({block: 'center'});");
  a.shot("family-variant");

  // The daughter writes her mother's facts in English and says so.
  b.js("const o = document.querySelector('#fam-add-open'); if (o) o.click();");
  ASSERT_TRUE(b.until("document.querySelector('#fam-add-lang')")) << b.text();
  b.type("#fam-add-lang", "en");
  // The form's fields and lists stay whole inside the narrow column.
  b.js("document.querySelector('#fam-add-lang').value = ''; document.querySelector('#fam-add-lang').scrollIntoView({block: 'center'});");
  EXPECT_EQ(pages::cut_fields(b), json::array()) << b.text();
  b.shot("family-add-lang");
  b.type("#fam-add-lang", "en");
  const std::string request = pages::family_request(a, {"Petrova", "Anna", mother.birth, "Tver"}, b, "mother");
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(b.js("return document.querySelector('#fam-result').textContent;"),
            "Запрос отправлен: Anna Petrova — ждёт подтверждения родственника")
      << b.text();
  EXPECT_FALSE(a.js("return !!document.querySelector(" + lit(request + " .fam-mismatch") + ");").get<bool>()) << a.text();

  // Accepted, the daughter heads her mother's list under «Семья», which folds away.
  a.click(request + " .fam-accept");
  const std::string olga = "[...document.querySelectorAll('#contacts-family li')].some((l) => l.textContent.includes('Ольга Петрова'))";
  ASSERT_TRUE(a.until(olga, 90s)) << a.text();
  a.click("#fold-family");
  ASSERT_TRUE(a.until("!document.querySelector('#contacts-family') && document.querySelector('.fold[data-part=\"family\"]')"
                      ".textContent.includes('свёрнуто: 1')", 30s))
      << a.text();
  a.click("#fold-family");
  EXPECT_TRUE(a.until(olga, 30s)) << a.text();
}

// «Просмотр» stands only where there is a picture: a text file has none; a file that
// should be a picture but is broken offers it, and the page says why it cannot be shown.
TEST_F(CommManagePages, APreviewIsOfferedOnlyForAPictureAndABrokenOneSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(start({"comm-preview-a"}));
  Device& a = device(0);
  const fs::path text = a.home().tmp() / "Список покупок.txt";
  testing::write_file(text, "хлеб, молоко\n");
  a.open("my_devices.html#storage");
  a.pick("#upload-file", text);
  a.click("#upload");
  ASSERT_TRUE(a.until(a.has_notice("в Облаке"), 60s)) << a.text();
  const std::string text_row = "#cloud-list li[data-name=\"Список покупок.txt\"]";
  ASSERT_TRUE(a.until("document.querySelector(" + lit(text_row) + ")", 60s)) << a.text();
  EXPECT_FALSE(a.js("return !!document.querySelector(" + lit(text_row + " button.preview") + ");").get<bool>()) << a.text();

  const fs::path broken = a.home().tmp() / "Испорченная.png";
  testing::write_file(broken, "это не картинка\n");
  a.pick("#upload-file", broken);
  a.click("#upload");
  const std::string row = "#cloud-list li[data-name=\"Испорченная.png\"]";
  ASSERT_TRUE(a.until("document.querySelector(" + lit(row) + ")", 60s)) << a.text();
  a.click(row + " button.preview");
  ASSERT_TRUE(a.until("document.querySelector('#preview-error .form-error')", 60s))
      << a.text() << a.log() << a.server_log();
  const std::string why = a.js("return document.querySelector('#preview-error .form-error').textContent;");
  EXPECT_TRUE(why.starts_with("Просмотр невозможен: ") && why.size() > std::string("Просмотр невозможен: ").size()) << why;
  EXPECT_NE(a.js("return document.querySelector('#preview-error').textContent;").get<std::string>().find("Испорченная.png"),
            std::string::npos);
  a.shot("preview-text");
}

}  // namespace
}  // namespace korvel
