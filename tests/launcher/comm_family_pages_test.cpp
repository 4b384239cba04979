// The Family in the Communicator of two real browsers, each started by korvel with its own
// korvel-server on 127.0.0.1: a mother and her daughter fill in their family profiles (the
// daughter's anonymous age is mended by the page's question first), the daughter sends a
// family request by the mother's pasted code, the mother accepts it, and each lists the
// other with the relation seen from her side. The machine has no camera: the cores take
// the profile photos from ffmpeg's test picture, as their own tests do.
#include <string>

#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using pages::Device;
using pages::Kin;
using pages::lit;

class CommFamilyPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
    a_ = std::make_unique<Device>("comm-family-a");
    b_ = std::make_unique<Device>("comm-family-b");
    // Each core takes the camera from its environment, which it has from its browser.
    ::setenv("KORVEL_CAMERA_INPUT", pages::kCameraPicture, 1);
    ASSERT_OK(a_->start());
    ASSERT_OK(b_->start());
    ::unsetenv("KORVEL_CAMERA_INPUT");
    for (Device* d : {a_.get(), b_.get()}) pages::allow_local_sites(*d);
  }
  std::unique_ptr<Device> a_, b_;
};

const Kin kMother{"Петрова", "Анна", "1960-03-10", "Тверь"};
const Kin kDaughter{"Петрова", "Ольга", "1988-11-02", "Москва"};

// The relation shown for the relative named `name` in the Family of `d`, once she is active.
std::string relation_of(Device& d, const std::string& name) {
  const std::string li = "[...document.querySelectorAll('#fam-members li[data-state=\"active\"]')].find((l) => "
                         "l.querySelector('.nick').textContent === " + lit(name) + ")";
  if (!d.until(li, 60s)) return "";
  return d.js("return " + li + ".querySelector('.fam-relation').textContent;");
}

TEST_F(CommFamilyPages, ADaughterAddsHerMotherByCodeAndBothListTheRelation) {
  Device& a = *a_;
  Device& b = *b_;
  const Kin& mother = kMother;
  const Kin& daughter = kDaughter;
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(a, "anna", "Анна", "f", std::to_string(pages::years_since(mother.birth))));
  // The daughter's anonymous profile says 30.
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(b, "olga", "Ольга", "f", "30"));

  // The mother's profile as the helper fills it in.
  ASSERT_NO_FATAL_FAILURE(pages::family_profile(a, mother));
  EXPECT_TRUE(a.until("document.querySelector('#fam-me .nick').textContent === 'Анна Петрова'")) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#fam-none')")) << a.text();

  // The daughter's, step by step: what the form refuses, the camera, the age question.
  ASSERT_TRUE(b.until("document.querySelector('#fam-profile-form')", 60s)) << b.text();
  EXPECT_NE(b.text().find("Пол: женский — как в анонимном профиле"), std::string::npos) << b.text();
  pages::type_kin(b, "#fam-my-", daughter);
  b.click("#fam-profile-save");
  EXPECT_TRUE(b.until("(document.querySelector('#fam-profile-error') || {}).textContent === 'нужно фото — снимок камерой'")) << b.text();
  b.click("#fam-photo-take");
  ASSERT_TRUE(b.until("document.querySelector('#fam-snap') && !document.querySelector('#fam-snap').disabled", 60s)) << b.text();
  EXPECT_TRUE(b.until("Number(document.querySelector('#cam-canvas').dataset.frames) > 0", 60s)) << b.text();
  b.js("document.querySelector('#fam-snap').scrollIntoView({block: 'center'});");
  // The preview stays inside the card's column.
  EXPECT_EQ(b.js("const c = document.querySelector('#cam-canvas'); const r = c.getBoundingClientRect();"
                 " return r.width > 0 && r.right <= c.closest('.card').getBoundingClientRect().right + 0.5;"),
            true)
      << b.js("return JSON.stringify(document.querySelector('#cam-canvas').getBoundingClientRect());").dump();
  b.shot("camera");
  b.click("#fam-snap");
  ASSERT_TRUE(b.until("document.querySelector('#fam-photo')", 60s)) << b.text();
  b.click("#fam-profile-save");
  const std::string want = std::to_string(pages::years_since(daughter.birth));
  ASSERT_TRUE(b.until("document.querySelector('#fam-age')")) << b.text();
  EXPECT_NE(b.text().find("указан возраст 30, а по дате рождения вам " + want), std::string::npos) << b.text();
  b.js("document.querySelector('#fam-age').scrollIntoView({block: 'center'});");
  b.shot("age");
  b.click("#fam-fix-age");
  // The core mends the anonymous profile, which the side shows; then the profile confirms.
  ASSERT_TRUE(b.until("document.querySelector('#me-more').textContent.includes(" + lit(want) + ")", 30s)) << b.text();
  b.click("#fam-profile-save");
  ASSERT_TRUE(b.until("document.querySelector('#fam-me')", 30s)) << b.text();
  EXPECT_TRUE(b.until("document.querySelector('#fam-me .nick').textContent === 'Ольга Петрова'")) << b.text();

  // Adding: a text that is no family code and a missing relation are told on the page; the
  // own code is refused by the core in its words.
  b.click("#fam-add-open");
  b.type("#fam-code", "не код");
  b.click("#fam-add");
  EXPECT_TRUE(b.until("(document.querySelector('#fam-add-error') || {}).textContent === 'это не семейный QR'")) << b.text();
  b.click("#fam-code-show");
  ASSERT_TRUE(b.until("document.querySelector('#fam-code-text') && document.querySelector('#fam-code-text').value.includes('?family=')", 60s))
      << b.text();
  b.type("#fam-code", b.js("return document.querySelector('#fam-code-text').value;"));
  pages::type_kin(b, "#fam-", mother);
  b.click("#fam-add");
  EXPECT_TRUE(b.until("(document.querySelector('#fam-add-error') || {}).textContent === 'выберите, кем приходится'")) << b.text();
  b.type("#fam-relation", "mother");
  b.click("#fam-add");
  EXPECT_TRUE(b.until("(document.querySelector('#fam-result') || {}).textContent === 'это ваш собственный QR'", 60s)) << b.text();

  // The daughter knows another birth place: the request goes all the same, and the mother
  // sees what differs. She declines; the daughter's waiting request goes away.
  Kin known = mother;
  known.place = "Калинин";
  pages::watch_notices(b);
  const std::string first = pages::family_request(a, known, b, "mother", true);
  ASSERT_FALSE(first.empty());
  // The progress notice shows while the facts are checked and goes with the result.
  EXPECT_TRUE(b.js("return " + pages::seen_notice("Проверяю данные…") + ";").get<bool>()) << b.text();
  EXPECT_FALSE(b.js("return " + b.has_notice("Проверяю данные…") + ";").get<bool>()) << b.text();
  EXPECT_NE(b.text().find("не всё совпало"), std::string::npos) << b.text();
  EXPECT_TRUE(a.until("document.querySelector(" + lit(first + " .fam-mismatch") + ").textContent === 'Не совпало с вашим профилем: место рождения'"))
      << a.text();
  EXPECT_TRUE(a.until("document.querySelector(" + lit(first + " .fam-relation") + ").textContent === 'приходится вам: Дочь'")) << a.text();
  const std::string pending = "document.querySelector('#fam-members li[data-state=\"pending\"] .fam-state')";
  ASSERT_TRUE(b.until(pending + " && " + pending + ".textContent === 'ждёт подтверждения родственника'")) << b.text();
  b.js("document.querySelector('#fam-members').scrollIntoView({block: 'center'});");
  b.shot("pending");
  a.click(first + " .fam-decline");
  EXPECT_TRUE(a.until("!document.querySelector(" + lit(first) + ")")) << a.text();
  EXPECT_TRUE(b.until("!" + pending + " && document.querySelector('#fam-none')", 90s)) << b.text();
  EXPECT_TRUE(b.until(b.has_notice("не подтвердил(а) родство"), 30s)) << b.text();

  // Asked again with what the mother's profile says, and accepted.
  ASSERT_NO_FATAL_FAILURE(pages::make_relatives(a, mother, b, "mother"));
  EXPECT_EQ(b.text().find("не всё совпало"), std::string::npos) << b.text();

  // Each lists the other, seen from her own side.
  EXPECT_EQ(relation_of(a, "Ольга Петрова"), "Дочь") << a.text();
  EXPECT_EQ(relation_of(b, "Анна Петрова"), "Мать") << b.text();
  EXPECT_TRUE(a.until("!document.querySelector('#fam-requests')")) << a.text();
  // A confirmed profile keeps its facts; its photo can be taken anew.
  b.js("document.querySelectorAll('#notices .x').forEach((x) => x.click());");
  const std::string old_photo = b.js("return document.querySelector('#fam-me img').src;");
  b.click("#fam-photo-new");
  ASSERT_TRUE(b.until("document.querySelector('#fam-snap') && !document.querySelector('#fam-snap').disabled", 60s)) << b.text();
  // The test picture starts again with each capture, so a snap as early as the first one
  // would be the same picture: this one waits 2 s of frames (15 a second) past the first.
  const std::string frames = "Number(document.querySelector('#cam-canvas').dataset.frames)";
  ASSERT_TRUE(b.until(frames + " > 0", 60s)) << b.text();
  const int seen = b.js("return " + frames + ";").get<int>();
  ASSERT_TRUE(b.until(frames + " >= " + std::to_string(seen + 30), 60s)) << b.text();
  b.click("#fam-snap");
  EXPECT_TRUE(b.until(b.has_notice("Профиль Семьи сохранён"), 30s)) << b.text();
  EXPECT_TRUE(b.until("document.querySelector('#fam-me img') && document.querySelector('#fam-me img').src !== " + lit(old_photo), 30s))
      << b.text();
  for (Device* d : {&a, &b}) {
    d->js("document.querySelectorAll('#notices .x').forEach((x) => x.click());");
    d->js("document.querySelector('#fam-members').scrollIntoView({block: 'center'});");
    d->shot("members");
  }
}

// Two contacts who then become relatives: each lists the other once, in the family; the
// conversation they had as contacts is opened from the relative's conversation, and the
// relative is not offered for a group.
TEST_F(CommFamilyPages, ContactsWhoBecomeRelativesKeepTheirEarlierConversation) {
  Device& a = *a_;
  Device& b = *b_;
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(a, "anna", "Анна", "f", std::to_string(pages::years_since(kMother.birth))));
  ASSERT_NO_FATAL_FAILURE(pages::save_profile(b, "olga", "Ольга", "f", std::to_string(pages::years_since(kDaughter.birth))));
  // The request's toast goes after a while: it is looked for among all the page showed.
  pages::watch_notices(b);
  ASSERT_NO_FATAL_FAILURE(pages::make_contacts(a, {"anna", "Анна"}, b, {"olga", "Ольга"}));
  // Words that agree with her sex; a used code is no longer shown; the line the system
  // wrote is nobody's message.
  EXPECT_TRUE(b.until(pages::seen_notice("Заявка отправлена — «Анна» должна подтвердить"), 10s)) << b.text();
  EXPECT_TRUE(a.until("!document.querySelector('#my-code-text')")) << a.text();
  for (auto [d, who] : {std::pair{&a, "olga"}, std::pair{&b, "anna"}}) {
    const std::string line = "(document.querySelector('#contacts li[data-id=" + lit(who) + "] .muted') || {}).textContent";
    EXPECT_TRUE(d->until(line + " === " + lit(std::string("📅 Вы и «") + (d == &a ? "Ольга" : "Анна") + "» добавили друг друга в контакты")))
        << d->js("return " + line + ";");
  }
  b.click("#contacts li[data-id=\"anna\"]");
  b.type("#msg-text", "Мама, это я");
  b.click("#msg-send");
  const std::string earlier_msg =
      "[...document.querySelectorAll('.msg .text')].some((t) => t.textContent === 'Мама, это я')";
  ASSERT_TRUE(a.until("document.querySelector('#contacts li[data-id=\"olga\"] .muted').textContent === 'Мама, это я'", 60s))
      << a.text();

  // The profile asks for a camera shot before the form is filled in.
  ASSERT_TRUE(a.until("document.querySelector('#fam-profile-form')", 60s)) << a.text();
  EXPECT_TRUE(a.until("(document.querySelector('#fam-photo-need') || {}).textContent === " +
                      lit("Для профиля Семьи нужен снимок камерой этого компьютера — без него профиль не сохранится")))
      << a.text();
  ASSERT_NO_FATAL_FAILURE(pages::family_profile(a, kMother));
  ASSERT_NO_FATAL_FAILURE(pages::family_profile(b, kDaughter));
  ASSERT_NO_FATAL_FAILURE(pages::make_relatives(a, kMother, b, "mother"));

  // Listed once, as the relative; her conversation says where the earlier one is.
  const std::string kin = "#contacts-family li";
  ASSERT_TRUE(a.until("document.querySelector(" + lit(kin) + ") && !document.querySelector('#contacts li[data-id=\"olga\"]')", 60s))
      << a.text();
  a.click(kin);
  ASSERT_TRUE(a.until("document.querySelector('#earlier-open')", 30s)) << a.text();
  EXPECT_NE(a.text().find("Переписка, которую вы вели до того, как стали родственниками, сохранена"), std::string::npos)
      << a.text();
  a.shot("earlier-note");
  a.click("#earlier-open");
  ASSERT_TRUE(a.until(earlier_msg, 30s)) << a.text();
  ASSERT_TRUE(a.until("document.querySelector('#earlier-back')")) << a.text();
  EXPECT_NE(a.text().find("Теперь «Ольга Петрова» в вашей Семье"), std::string::npos) << a.text();
  a.shot("earlier");
  // Her earlier contact's questions speak of her as a woman.
  a.click("#manage-show");
  ASSERT_TRUE(a.until("document.querySelector('#contact-remove')", 10s)) << a.text();
  a.click("#contact-remove");
  EXPECT_TRUE(a.until("(document.querySelector('#manage-confirm') || {}).textContent?.includes('Снова добавить её можно будет только по новому коду.')"))
      << a.text();
  a.click("#manage-show");
  ASSERT_TRUE(a.until("!document.querySelector('#manage-confirm')", 10s)) << a.text();
  a.click("#manage-show");
  a.click("#chat-clear");
  EXPECT_TRUE(a.until("(document.querySelector('#manage-confirm') || {}).textContent?.includes('У неё останется своя копия.')"))
      << a.text();
  a.click("#earlier-back");
  ASSERT_TRUE(a.until("document.querySelector('#earlier-open') && !(" + earlier_msg + ")", 30s)) << a.text();

  // A group's page does not offer the relative and says why.
  a.type("#group-name", "Дача");
  a.click("#group-create");
  ASSERT_TRUE(a.until("document.querySelector('#groups li.on[data-role=\"admin\"]')", 60s)) << a.text();
  a.click("#group-page-open");
  ASSERT_TRUE(a.until("document.querySelector('#group-invite-kin')", 60s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#group-invite-kin').textContent;"),
            "Родственников в группу не приглашают — для них есть «Семья»: «Ольга Петрова»");
  EXPECT_EQ(a.js("return document.querySelectorAll('#group-invite-contact option').length;"), 0) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#group-invite-none').textContent;"),
            "Пригласить пока некого: в группу приглашают ваших контактов");
}

}  // namespace
}  // namespace korvel
