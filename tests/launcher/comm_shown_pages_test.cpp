// What the Communicator shows stays true while a person works with it, each person korvel's
// browser on a home of its own with its own korvel-server, all on 127.0.0.1, driven only
// through the pages: after «Ответить» the keys go into the message box; deleting one's own
// message asks whether it goes only here or for everyone, and asks again before everyone;
// a received one says that it goes only here; «Ждут отправки» follows the messages that
// wait while the contact is away, as they are sent and deleted; and a contact request
// being sent counts its seconds down. Each state is photographed into <build>/screens.
#include <gtest/gtest.h>

#include "core/link/comm_log.h"
#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pages::Device;
using pages::lit;
using pages::msg_with;
using pages::shows_text;

class CommShownPages : public pages::PagesTest {
 protected:
  // Takes the device off line: its browser closes, then its server ends, and nothing
  // starts it again.
  static void go_off_line(Device& d) {
    ASSERT_NO_FATAL_FAILURE(d.close_browser());
    testing::stop_server_of(d.home().data());
    EXPECT_FALSE(core_lock_holder(d.home().data()));
  }
  // The pointer rests on the message with `text` and clicks its control `css` (the
  // controls show only under the pointer).
  static void act_on(Device& d, const std::string& text, const std::string& css) {
    const std::string over = "#messages .msg[data-id=\"" + message_id(d, text) + "\"]";
    ASSERT_NO_FATAL_FAILURE(d.mouse_click(over + " " + css, over));
  }
  static std::string message_id(Device& d, const std::string& text) {
    EXPECT_TRUE(d.until(msg_with(text), 60s)) << text << "\n" << d.text();
    const auto id = d.js("return (" + msg_with(text) + " || {dataset: {}}).dataset.id || '';");
    return id.is_string() ? id.get<std::string>() : "";
  }
  static std::string outbox_says(const std::string& n) {
    return "(document.querySelector('#outbox') || {}).textContent === " + lit("Ждут отправки: " + n);
  }
};

// Alik and Boris write to each other. «Ответить» leaves the keys in the box, so Alik's
// answer goes with Enter alone. A received message says it goes only here and stays with
// Boris; Alik's own one asks: «Только у себя» leaves Boris his copy, «У всех» asks once more,
// its «Отмена» keeps the message, and its yes takes it from Boris too.
TEST_F(CommShownPages, ReplyTakesTheKeysAndDeletingSaysWhereTheMessageGoes) {
  ASSERT_NO_FATAL_FAILURE(start({"comm-shown-a", "comm-shown-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ASSERT_NO_FATAL_FAILURE(pages::become_contacts(a, b));
  a.click("#contacts li[data-id=\"boris\"]");
  b.click("#contacts li[data-id=\"alik\"]");
  b.type("#msg-text", "Привет, как дела?");
  b.click("#msg-send");
  ASSERT_TRUE(a.until(shows_text("Привет, как дела?"), 60s)) << a.text();

  ASSERT_NO_FATAL_FAILURE(act_on(a, "Привет, как дела?", "button.reply"));
  ASSERT_TRUE(a.until("document.querySelector('#compose-hint')", 10s)) << a.text();
  EXPECT_TRUE(a.until("document.activeElement === document.querySelector('#msg-text')", 10s))
      << "the focus is on " << a.js("const e = document.activeElement; return e ? e.localName + '.' + e.className : '';");
  a.keys("Хорошо!\n");
  ASSERT_TRUE(b.until(shows_text("Хорошо!"), 60s)) << b.text();
  EXPECT_TRUE(b.until(msg_with("Хорошо!") + "?.querySelector('.quote')?.textContent.includes('Привет, как дела?')", 10s))
      << b.text();

  // A received message: its one deletion says where, and Boris keeps his.
  ASSERT_TRUE(a.until(msg_with("Привет, как дела?") + "?.querySelector('button.delete')")) << a.text();
  EXPECT_EQ(a.js("const d = " + msg_with("Привет, как дела?") + ".querySelector('button.delete');"
                 " return [d.textContent, d.title];"),
            nlohmann::json::array({"Удалить у себя", "Сообщение исчезнет только на ваших устройствах; у собеседника оно останется"}));
  ASSERT_NO_FATAL_FAILURE(act_on(a, "Привет, как дела?", "button.delete"));
  ASSERT_TRUE(a.until("!(" + shows_text("Привет, как дела?") + ")", 30s)) << a.text();

  // One's own message: only here.
  a.type("#msg-text", "Это останется у Бориса");
  a.click("#msg-send");
  ASSERT_TRUE(b.until(shows_text("Это останется у Бориса"), 60s)) << b.text();
  ASSERT_NO_FATAL_FAILURE(act_on(a, "Это останется у Бориса", "button.delete"));
  ASSERT_TRUE(a.until("document.querySelector('.delete-ask[data-what=\"choose\"]')", 10s)) << a.text();
  EXPECT_EQ(a.js("return [...document.querySelectorAll('.delete-ask button')].map((x) => x.textContent);"),
            nlohmann::json::array({"Только у себя", "У всех", "Отмена"}));
  a.shot("delete-choose");
  a.click(".delete-ask button.delete-here");
  ASSERT_TRUE(a.until("!(" + shows_text("Это останется у Бориса") + ")", 30s)) << a.text();

  // For everyone: asked again; «Отмена» keeps it.
  a.type("#msg-text", "Это уйдёт у всех");
  a.click("#msg-send");
  ASSERT_TRUE(b.until(shows_text("Это уйдёт у всех"), 60s)) << b.text();
  ASSERT_NO_FATAL_FAILURE(act_on(a, "Это уйдёт у всех", "button.delete"));
  a.click(".delete-ask button.delete-all");
  ASSERT_TRUE(a.until("document.querySelector('.delete-ask[data-what=\"all\"]')", 10s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('.delete-ask p').textContent;"),
            "Удалить это сообщение у всех? Собеседник его больше не увидит. Это нельзя отменить.");
  a.shot("delete-all-ask");
  a.click(".delete-ask button.delete-cancel");
  ASSERT_TRUE(a.until("!document.querySelector('.delete-ask')", 10s)) << a.text();
  EXPECT_TRUE(a.until(shows_text("Это уйдёт у всех"), 10s)) << a.text();
  ASSERT_NO_FATAL_FAILURE(act_on(a, "Это уйдёт у всех", "button.delete"));
  a.click(".delete-ask button.delete-all");
  a.click(".delete-ask button.delete-all-yes");
  ASSERT_TRUE(a.until("!(" + shows_text("Это уйдёт у всех") + ")", 30s)) << a.text();
  ASSERT_TRUE(b.until("!(" + shows_text("Это уйдёт у всех") + ")", 60s)) << b.text();
  // What was deleted only here, before, is still with Boris, and so is his own message.
  EXPECT_TRUE(b.until(shows_text("Это останется у Бориса") + " && " + shows_text("Привет, как дела?"), 10s)) << b.text();
}

// Boris is away. Alik's three messages wait and are counted; the delivery then waits long
// between its tries, and a deletion, only here or for everyone, counts at once all the same.
TEST_F(CommShownPages, TheWaitingCountFollowsWhatIsSentAndDeletedWhileTheContactIsAway) {
  ASSERT_NO_FATAL_FAILURE(start({"comm-wait-a", "comm-wait-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ASSERT_NO_FATAL_FAILURE(pages::become_contacts(a, b));
  ASSERT_NO_FATAL_FAILURE(go_off_line(b));
  a.click("#contacts li[data-id=\"boris\"]");
  for (const std::string text : {"Первое", "Второе", "Третье"}) {
    a.type("#msg-text", text);
    a.click("#msg-send");
    ASSERT_TRUE(a.until(msg_with(text) + "?.dataset.state === 'pending'", 30s)) << a.text();
  }
  EXPECT_TRUE(a.until(outbox_says("3"), 20s)) << a.text();
  a.shot("waiting-three");

  // The next try is half a minute or more away: a count that only a try made again would
  // stand that long.
  const fs::path log = a.home().data() / std::string(kCommLogName);
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string text = fs::exists(log) ? testing::read_file(log) : "";
        return text.find("повтор через 32 с") != std::string::npos || text.find("повтор через 60 с") != std::string::npos;
      },
      180s))
      << (fs::exists(log) ? testing::read_file(log) : "no comm.log");
  ASSERT_NO_FATAL_FAILURE(act_on(a, "Второе", "button.delete"));
  a.click(".delete-ask button.delete-here");
  ASSERT_TRUE(a.until("!(" + shows_text("Второе") + ")", 10s)) << a.text();
  EXPECT_TRUE(a.until(outbox_says("2"), 10s)) << a.text();
  ASSERT_NO_FATAL_FAILURE(act_on(a, "Третье", "button.delete"));
  a.click(".delete-ask button.delete-all");
  a.click(".delete-ask button.delete-all-yes");
  ASSERT_TRUE(a.until("!(" + shows_text("Третье") + ")", 10s)) << a.text();
  EXPECT_TRUE(a.until(outbox_says("1"), 10s)) << a.text();
  a.shot("waiting-one");
}

// Boris shows his code and goes away before Alik's request reaches him: Alik's page counts
// the request's seconds down, one after the other, while its tries fail.
TEST_F(CommShownPages, ARequestBeingSentCountsItsSecondsDown) {
  ASSERT_NO_FATAL_FAILURE(start({"comm-adding-a", "comm-adding-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(a, {"alik", "Алик"}));
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(b, {"boris", "Борис"}));
  b.click("#my-code");
  ASSERT_TRUE(b.until("document.querySelector('#my-code-text') && document.querySelector('#my-code-text').value")) << b.text();
  const std::string code = b.js("return document.querySelector('#my-code-text').value;").get<std::string>();
  ASSERT_NO_FATAL_FAILURE(go_off_line(b));

  a.js("window.counted = []; const look = () => { const s = document.querySelector('#adding');"
       " if (s && window.counted[window.counted.length - 1] !== s.textContent) window.counted.push(s.textContent); };"
       " new window.MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});"
       " return true;");
  a.type("#add-code", code);
  a.click("#add-contact");
  const auto left = [](int n) { return lit("Добавляю… осталось " + std::to_string(n) + " с"); };
  ASSERT_TRUE(a.until("window.counted.includes(" + left(293) + ")", 60s)) << a.js("return window.counted;").dump();
  a.shot("adding");
  // Every second from the first to that one, each once and in order.
  const auto counted = a.js("return window.counted;");
  std::vector<std::string> expected;
  for (int n = 300; n >= 293; --n) expected.push_back("Добавляю… осталось " + std::to_string(n) + " с");
  std::vector<std::string> seen;
  for (const auto& t : counted) {
    if (seen.empty() || seen.back() != t.get<std::string>()) seen.push_back(t.get<std::string>());
  }
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected) << counted.dump();
  a.click("#add-cancel");
  EXPECT_TRUE(a.until("!document.querySelector('#adding')", 10s)) << a.text();
}

}  // namespace
}  // namespace korvel
