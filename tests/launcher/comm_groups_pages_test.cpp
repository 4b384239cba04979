// Groups in the Communicator of the real browser: three people, each with korvel's browser
// started by the real korvel with its own korvel-server on 127.0.0.1, build a group from
// the pages alone: invitations from the group's page, answered from the card in the chat,
// messages, a moderator, a report, a removal, a new name, a picture and the deletion. The pages are
// photographed into <build>/screens as comm-groups-*.
#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pages::Device;
using pages::lit;
using pages::Person;

const Person kAlik{"alik", "Алик"}, kBoris{"boris", "Борис"}, kChen{"chen", "Чен"};

class CommGroupsPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  }
  // The browsers of a test, photographed as comm-groups-a, -b…
  void start(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      devices_.push_back(std::make_unique<Device>("comm-groups-" + std::string(1, static_cast<char>('a' + i))));
      ASSERT_OK(devices_.back()->start());
    }
  }
  std::vector<std::unique_ptr<Device>> devices_;
};

// The open conversation's message whose text is `text`.
std::string message(const std::string& text) {
  return "[...document.querySelectorAll('.msg')].find((m) => (m.querySelector('.text') || {}).textContent === " +
         lit(text) + ")";
}
// The group's line in the list.
std::string group_line(const std::string& chat) { return "#groups li[data-id=" + lit(chat) + "]"; }
std::string query(const std::string& css) { return "document.querySelector(" + lit(css) + ")"; }

constexpr std::string_view kCard = ".msg[data-kind=\"group_invite\"]";

// Invites `who` from the group's page that `a` shows; the page then counts `invited`.
void invite(Device& a, const Person& who, int invited) {
  ASSERT_TRUE(a.until(query("#group-invite-contact option[value=" + lit(who.id) + "]"))) << a.text();
  a.js(query("#group-invite-contact") + ".value = " + lit(who.id) + ";");
  a.click("#group-invite");
  ASSERT_TRUE(a.until(query("#group-invited") + " && " + query("#group-invited") + ".textContent.endsWith(': " +
                      std::to_string(invited) + "')", 60s))
      << a.text();
}

// A person answers the invitation card in the chat with Алик.
void open_card(Device& d) {
  d.click("#contacts li[data-id=\"alik\"]");
  ASSERT_TRUE(d.until(query(std::string(kCard)), 120s)) << d.text();
  EXPECT_NE(d.js("return " + query(std::string(kCard)) + ".textContent;").get<std::string>().find(
                "«Алик» приглашает вас в группу «Дача»"),
            std::string::npos)
      << d.text();
}

TEST_F(CommGroupsPages, AGroupOfThreeIsBuiltWrittenToAndModeratedFromThePages) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  Device& a = *devices_[0];
  Device& b = *devices_[1];
  Device& c = *devices_[2];
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(a, kAlik));
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(b, kBoris));
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(c, kChen));
  ASSERT_NO_FATAL_FAILURE(pages::make_contacts(a, kAlik, b, kBoris));
  ASSERT_NO_FATAL_FAILURE(pages::make_contacts(a, kAlik, c, kChen));

  // A creates the group, opens its page from the head and invites both.
  a.type("#group-name", "Дача");
  a.click("#group-create");
  ASSERT_TRUE(a.until(query("#groups li.on[data-role=\"admin\"]"), 60s)) << a.text();
  const std::string chat = a.js("return document.querySelector('#groups li.on').dataset.id;");
  a.click("#group-page-open");
  ASSERT_TRUE(a.until(query("#group-members li[data-id=\"alik\"][data-role=\"admin\"]"), 60s)) << a.text();
  EXPECT_NE(a.text().find("Вы — администратор"), std::string::npos) << a.text();
  ASSERT_NO_FATAL_FAILURE(invite(a, kBoris, 1));
  ASSERT_NO_FATAL_FAILURE(invite(a, kChen, 2));

  // B joins from the card; C declines first and then joins after all.
  ASSERT_NO_FATAL_FAILURE(open_card(b));
  b.shot("invite");
  b.click(std::string(kCard) + " button.group-join");
  ASSERT_TRUE(b.until(query(std::string(kCard) + " button.group-open"), 120s)) << b.text();
  ASSERT_NO_FATAL_FAILURE(open_card(c));
  c.click(std::string(kCard) + " button.group-decline");
  ASSERT_TRUE(c.until(query(std::string(kCard) + " .group-invite[data-joined=\"declined\"]"), 60s)) << c.text();
  EXPECT_NE(c.text().find("Вы отклонили приглашение"), std::string::npos) << c.text();
  c.click(std::string(kCard) + " button.group-join");
  ASSERT_TRUE(c.until(query(std::string(kCard) + " button.group-open"), 120s)) << c.text();
  c.shot("joined");
  ASSERT_TRUE(a.until("document.querySelectorAll('#group-members li').length === 3", 120s)) << a.text();
  EXPECT_EQ(a.js("return !!" + query("#group-invited") + ";"), false) << "every invitation was spent\n" << a.text();
  a.shot("page");

  // A message from B reaches A and C.
  b.click(std::string(kCard) + " button.group-open");
  ASSERT_TRUE(b.until(query(group_line(chat) + ".on"))) << b.text();
  b.type("#msg-text", "Привет всем");
  b.click("#msg-send");
  a.click("#group-back");
  ASSERT_TRUE(a.until(message("Привет всем"), 120s)) << a.text();
  c.click(group_line(chat));
  ASSERT_TRUE(c.until(message("Привет всем"), 120s)) << c.text();
  b.shot("chat");

  // A makes B a moderator; B's page says so.
  a.click("#group-page-open");
  a.click("#group-members li[data-id=\"boris\"] button.mod");
  ASSERT_TRUE(a.until(query("#group-members li[data-id=\"boris\"][data-role=\"mod\"]"), 60s)) << a.text();
  b.click("#group-page-open");
  ASSERT_TRUE(b.until(query("#group-page[data-role=\"mod\"]"), 60s)) << b.text();
  b.click("#group-back");

  // C reports B's message: the administrator and the moderator see the mark, C does not.
  ASSERT_TRUE(c.until(message("Привет всем") + ".querySelector('button.report')")) << c.text();
  c.js(message("Привет всем") + ".querySelector('button.report').click();");
  a.click("#group-back");
  const std::string marked = message("Привет всем") + " && " + message("Привет всем") + ".querySelector('.reported')";
  EXPECT_TRUE(a.until(marked, 120s)) << a.text();
  EXPECT_TRUE(a.until(a.has_notice("Жалоба на сообщение в группе «Дача»"), 10s)) << a.text();
  EXPECT_TRUE(b.until(marked, 120s)) << b.text();
  a.shot("report");
  a.click("#group-page-open");
  ASSERT_TRUE(a.until(query("#group-reports li") + " && " + query("#group-reports li") +
                      ".textContent.includes('Борис: Привет всем')"))
      << a.text();
  a.shot("page-report");
  EXPECT_EQ(c.js("return !!" + message("Привет всем") + ".querySelector('.reported');"), false) << c.text();

  // A removes C after the question: C's group is gone, and what is written then no longer
  // reaches C.
  a.click("#group-members li[data-id=\"chen\"] button.remove");
  ASSERT_TRUE(a.until(query("#group-confirm") + " && " + query("#group-confirm") + ".textContent.includes('«Чен»')"))
      << a.text();
  a.click("#group-yes");
  ASSERT_TRUE(a.until("document.querySelectorAll('#group-members li').length === 2 && !" +
                      query("#group-members li[data-id=\"chen\"]"),
                      120s))
      << a.text();
  ASSERT_TRUE(c.until(query(group_line(chat)) + " && " + query(group_line(chat)) + ".textContent.includes('группы больше нет')",
                      120s))
      << c.text();
  EXPECT_TRUE(c.until(query(".group-state") + " && " + query(".group-state") + ".textContent === 'Группы больше нет'"))
      << c.text();
  c.shot("removed");
  a.click("#group-back");
  a.type("#msg-text", "Уже без Чена");
  a.click("#msg-send");
  ASSERT_TRUE(b.until(message("Уже без Чена"), 120s)) << b.text();
  ASSERT_TRUE(a.until(message("Уже без Чена") + ".dataset.state === 'sent'", 60s)) << a.text();
  EXPECT_EQ(c.js("return !!" + message("Уже без Чена") + ";"), false) << c.text();
  // C takes the group that is gone off the device: its line and conversation go.
  c.click("#group-page-open");
  ASSERT_TRUE(c.until(query("#group-leave") + " && " + query("#group-leave") + ".textContent === 'Убрать группу отсюда'"))
      << c.text();
  c.click("#group-leave");
  c.click("#group-yes");
  ASSERT_TRUE(c.until("!" + query(group_line(chat)) + " && !" + query("#group-page"), 60s)) << c.text();

  // A renames the group and then deletes it; B sees both.
  a.click("#group-page-open");
  a.type("#group-rename-name", "Дача у реки");
  a.click("#group-rename");
  ASSERT_TRUE(b.until(query(group_line(chat) + " .nick") + " && " + query(group_line(chat) + " .nick") +
                      ".textContent === 'Дача у реки'",
                      120s))
      << b.text();
  // A picture picked on the page reaches B as the group's thumbnail.
  a.js("const c = document.createElement('canvas'); c.width = 300; c.height = 200; const g = c.getContext('2d');"
       " g.fillStyle = '#2f6fde'; g.fillRect(0, 0, 300, 200); g.fillStyle = '#f5c542'; g.fillRect(100, 50, 100, 100);"
       " const blob = await new Promise((ok) => c.toBlob(ok, 'image/png'));"
       " const dt = new window.DataTransfer(); dt.items.add(new window.File([blob], 'дача.png', {type: 'image/png'}));"
       " const input = document.querySelector('#group-photo-file'); input.files = dt.files;"
       " input.dispatchEvent(new window.Event('change', {bubbles: true}));");
  ASSERT_TRUE(b.until(query(group_line(chat) + " img.thumb") + " && " + query(group_line(chat) + " img.thumb") +
                      ".src.startsWith('data:image/jpeg;base64,')",
                      120s))
      << b.text();
  EXPECT_TRUE(a.until(query("#group-photo-drop"), 60s)) << a.text();
  a.shot("page-manage");
  a.click("#group-delete");
  a.click("#group-yes");
  ASSERT_TRUE(b.until(query(group_line(chat)) + ".textContent.includes('группы больше нет')", 120s)) << b.text();
  ASSERT_TRUE(a.until(query("#group-status") + " && " + query("#group-status") + ".textContent === 'Группы больше нет'",
                      60s))
      << a.text();
  a.shot("deleted");
}

// Invited twice, Борис accepts the older card: the newer one replaced it, so the page says
// the invitation is gone, tells why, offers nothing on it, and the newer card lets him in;
// the older one keeps saying it no longer holds. Renamed, the group is named so on Alik's
// cards; after Борис left it and his server restarted, neither card offers to join.
TEST_F(CommGroupsPages, AnInvitationReplacedByANewerOneSaysSoAndTheNewerOneLetsIn) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  Device& a = *devices_[0];
  Device& b = *devices_[1];
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(a, kAlik));
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(b, kBoris));
  ASSERT_NO_FATAL_FAILURE(pages::make_contacts(a, kAlik, b, kBoris));
  a.type("#group-name", "Дача");
  a.click("#group-create");
  ASSERT_TRUE(a.until(query("#groups li.on[data-role=\"admin\"]"), 60s)) << a.text();
  const std::string chat = a.js("return document.querySelector('#groups li.on').dataset.id;");
  a.click("#group-page-open");
  ASSERT_NO_FATAL_FAILURE(invite(a, kBoris, 1));
  b.click("#contacts li[data-id=\"alik\"]");
  ASSERT_TRUE(b.until("document.querySelectorAll(" + lit(std::string(kCard)) + ").length === 1", 120s)) << b.text();
  // The second invitation replaces the first: still one open.
  a.click("#group-invite");
  ASSERT_TRUE(b.until("document.querySelectorAll(" + lit(std::string(kCard)) + ").length === 2", 120s)) << b.text();
  EXPECT_TRUE(a.until(query("#group-invited") + ".textContent.endsWith(': 1')")) << a.text();

  const std::string older = "document.querySelectorAll(" + lit(std::string(kCard)) + ")[0]";
  const std::string newer = "document.querySelectorAll(" + lit(std::string(kCard)) + ")[1]";
  // Before anyone answers, the replaced card says so and offers nothing that cannot work.
  ASSERT_TRUE(b.until(older + ".querySelector('.invite-replaced')", 30s)) << b.text();
  EXPECT_NE(b.js("return " + older + ".textContent;").get<std::string>().find("Это приглашение больше не действует"),
            std::string::npos)
      << b.text();
  EXPECT_EQ(b.js("return " + older + ".querySelectorAll('.answer button').length;"), 0) << b.text();
  EXPECT_EQ(b.js("return " + newer + ".querySelectorAll('button.group-join').length;"), 1) << b.text();
  b.shot("invite-gone");
  b.js(newer + ".querySelector('button.group-join').click();");
  ASSERT_TRUE(b.until(newer + ".querySelector('button.group-open')", 120s)) << b.text();
  ASSERT_TRUE(a.until("document.querySelectorAll('#group-members li').length === 2", 120s)) << a.text();
  // In the group, the replaced card still says it no longer holds.
  EXPECT_NE(b.js("return " + older + ".textContent;").get<std::string>().find("Это приглашение больше не действует"),
            std::string::npos)
      << b.text();
  EXPECT_EQ(b.js("return " + older + ".textContent;").get<std::string>().find("Вы в группе"), std::string::npos) << b.text();

  // Renamed, the group is named as it is now on the inviter's cards, with its members of now.
  a.type("#group-rename-name", "Дача у реки");
  a.click("#group-rename");
  ASSERT_TRUE(b.until(query(group_line(chat) + " .nick") + "?.textContent === 'Дача у реки'", 120s)) << b.text();
  a.click("#group-back");
  a.click("#contacts li[data-id=\"boris\"]");
  const std::string inviter_cards = "[...document.querySelectorAll(" + lit(std::string(kCard)) + ")]";
  ASSERT_TRUE(a.until(inviter_cards + ".length === 2", 60s)) << a.text();
  EXPECT_TRUE(a.until(inviter_cards + ".every((m) => m.textContent.includes('Вы пригласили «Борис» в группу «Дача у реки»')"
                      " && m.textContent.includes('участников: 2'))", 60s))
      << a.text();
  a.shot("invites-renamed");

  // Борис leaves; neither card offers to join again, nor after his server's restart.
  b.click(group_line(chat));
  b.click("#group-page-open");
  b.click("#group-leave");
  b.click("#group-yes");
  ASSERT_TRUE(b.until("!" + query(group_line(chat)), 120s)) << b.text();
  b.click("#contacts li[data-id=\"alik\"]");
  ASSERT_TRUE(b.until(newer + "?.textContent.includes('По этому приглашению вы уже вступали в группу')", 60s)) << b.text();
  EXPECT_EQ(b.js("return document.querySelectorAll(" + lit(std::string(kCard) + " .answer button") + ").length;"), 0) << b.text();
  ASSERT_NO_FATAL_FAILURE(pages::restart_server(b));
  b.click("#contacts li[data-id=\"alik\"]");
  ASSERT_TRUE(b.until("document.querySelectorAll(" + lit(std::string(kCard)) + ").length === 2", 120s)) << b.text();
  EXPECT_TRUE(b.until(newer + ".textContent.includes('По этому приглашению вы уже вступали в группу')", 60s)) << b.text();
  EXPECT_EQ(b.js("return document.querySelectorAll(" + lit(std::string(kCard) + " .answer button") + ").length;"), 0) << b.text();
  EXPECT_NE(b.js("return " + older + ".textContent;").get<std::string>().find("Это приглашение больше не действует"),
            std::string::npos)
      << b.text();
  b.shot("invites-after-leaving");
}

}  // namespace
}  // namespace korvel
