// What the pages and the window say about themselves stays true while it holds and goes
// once it no longer does: the notice that the core is gone, and the window's log line about
// the focus that a tab under a screen took.
#include <gtest/gtest.h>

#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using pages::Device;

class NoticesPages : public pages::PagesTest {};

// How many times `text` stands in `log`.
size_t count_of(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// The core ends while the Communicator is open: the page says so, and once the next core
// has read the profile again the notice is gone with it, not left for its time in sight.
TEST_F(NoticesPages, TheNoticeThatTheCoreIsGoneGoesOnceTheCoreIsBack) {
  ASSERT_NO_FATAL_FAILURE(start({"notices-core"}));
  Device& d = device(0);
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(d, {"alik", "Алик"}));
  ASSERT_NO_FATAL_FAILURE(pages::restart_server(d));
  EXPECT_TRUE(d.until("!" + d.has_notice("нет связи с ядром"), 3s)) << d.text();
  EXPECT_TRUE(d.until("document.querySelector('#me') && document.querySelector('#me').textContent === 'Алик'", 10s))
      << d.text();
}

// A tab under a screen that takes the focus again and again gives it back to the screen each
// time, and the window's log tells of it once while that screen shows, whatever the person
// focused in between; a screen shown anew is told of anew.
TEST_F(NoticesPages, TheFocusGivenBackToAScreenIsLoggedOncePerScreenShown) {
  ASSERT_NO_FATAL_FAILURE(start({"notices-focus"}));
  Device& d = device(0);
  d.open("my_devices.html#switch");
  const std::string line = "фокус ушёл во вкладку под экраном — возвращаю экрану";
  const std::string view = "document.querySelector('#korvel-screen .asc-browser[korvel-active]')";
  const std::string on_screen = "return !!" + view + " && document.activeElement === " + view + ";";
  ASSERT_TRUE(testing::eventually([&] { return d.chrome(on_screen) == true; }, 30s)) << d.log();
  // The person puts the focus on a button of the title bar.
  const auto to_bar = [&] {
    const std::string button = "document.querySelector('.as-btn[data-section=\"communicator\"]')";
    d.chrome(button + ".focus(); return true;");
    ASSERT_TRUE(testing::eventually([&] { return d.chrome("return document.activeElement === " + button + ";") == true; }, 30s))
        << d.chrome("return String(document.activeElement && document.activeElement.outerHTML).slice(0, 200);");
  };
  ASSERT_NO_FATAL_FAILURE(to_bar());
  const size_t before = count_of(d.log(), line);
  for (int i = 0; i < 3; ++i) {
    d.chrome("gBrowser.selectedBrowser.focus(); return true;");
    ASSERT_TRUE(testing::eventually([&] { return d.chrome(on_screen) == true; }, 30s)) << i << "\n" << d.log();
  }
  // The log is written as it comes: the first return shows in it, and no second one.
  ASSERT_TRUE(testing::eventually([&] { return count_of(d.log(), line) > before; }, 30s)) << d.log();
  EXPECT_EQ(count_of(d.log(), line), before + 1) << d.log();

  // The person puts the focus on the title bar, and the tab takes it again: the same story,
  // not told again.
  ASSERT_NO_FATAL_FAILURE(to_bar());
  d.chrome("gBrowser.selectedBrowser.focus(); return true;");
  ASSERT_TRUE(testing::eventually([&] { return d.chrome(on_screen) == true; }, 30s)) << d.log();
  // The Communicator's screen shows in its place and the tab takes the focus from it: told of
  // once more. The log has the line before the Devices screen is shown again.
  d.mouse_click_window(".as-btn[data-section=\"communicator\"]");
  ASSERT_TRUE(testing::eventually(
      [&] { return d.chrome("return document.documentElement.getAttribute('korvel-screen');") == "communicator" &&
                   d.chrome(on_screen) == true; }, 30s)) << d.log();
  d.chrome("gBrowser.selectedBrowser.focus(); return true;");
  ASSERT_TRUE(testing::eventually([&] { return d.chrome(on_screen) == true; }, 30s)) << d.log();
  // Its line comes after any the title bar's move would have written.
  ASSERT_TRUE(testing::eventually([&] { return count_of(d.log(), line) > before + 1; }, 30s)) << d.log();
  EXPECT_EQ(count_of(d.log(), line), before + 2) << d.log();
}

}  // namespace
}  // namespace korvel
