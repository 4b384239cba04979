// Made for a headless run, the hook does nothing at all.
#include <gtest/gtest.h>

#include "host/notify.h"
#include "host/tray_state.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

TEST(DesktopNotifyHeadless, IgnoresEveryEvent) {
  testing::TempDir dir;
  auto tray = std::make_shared<TrayRecord>(dir.path());
  bool sunk = false;
  auto notifier = std::make_shared<MemoryNotifier>();
  // The flag is true here and false in notify_test.cpp, where events like these raise toasts and
  // change the tray's record.
  DesktopNotifications notes(notifier, true);
  notes.set_tray(tray);
  ::testing::internal::CaptureStderr();
  notes.hook(R"({"type":"badges","comm":3,"gw_pending":1,"update_version":"2.0"})", 0, {});
  // With force set to true, this event is shown and confirmed despite two open windows when the
  // flag is false, so an untouched sink and an empty notifier prove that the flag alone stops it.
  notes.hook(R"({"type":"desktop_notify","title":"t","body":"b","nid":"n","force":true})", 2,
                      [&](std::string) { sunk = true; });
  notes.hook(R"({"type":"update_quit_windows"})", 0, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(tray->badges(), BadgeSummary{});
  EXPECT_FALSE(std::filesystem::exists(dir / "link_tray.json"));
  EXPECT_FALSE(sunk);
  EXPECT_TRUE(notifier->shown().empty());
}

}  // namespace
}  // namespace korvel
