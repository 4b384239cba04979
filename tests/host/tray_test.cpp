/*
 * Checks the tray from its menu to the icon. A TrayState gives a menu, a tooltip and a list of
 * identifiers with their actions; a chosen action becomes a counted request, a started launcher or
 * a console in a terminal. The menu tests work on values alone, while the file and process tests
 * use a temporary folder and small shell scripts that log the arguments they are started with.
 * Tests that change environment variables use a fixture that puts them back. The icon is tried in
 * memory and, where a display and a bus can be started, for real.
 */
#include "host/tray.h"
#include "platform/os/indicator.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/tray_state.h"
#include "tests/support/desktop_session.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::TempDir;
using E = TrayEntryKind;

// The menu as (kind, text, action) rows, identifiers left out.
struct Row {
  TrayEntryKind kind;
  std::string text;
  std::optional<TrayAction> action;
  bool operator==(const Row&) const = default;
};

// Leaving out the identifiers lets the expected menus be written without their numbering; that
// identifiers lead to the right actions is checked separately.
std::vector<Row> rows(const TrayMenu& m) {
  std::vector<Row> out;
  for (const auto& e : m.entries) out.push_back({e.kind, e.text, e.action});
  return out;
}

// The second member is the key that goes with kOpen. These four kinds leave it empty, so one
// constant for each will do.
const TrayAction kShow{TrayActionKind::kShow, {}};
const TrayAction kHide{TrayActionKind::kHide, {}};
const TrayAction kQuit{TrayActionKind::kQuit, {}};
const TrayAction kConsole{TrayActionKind::kConsole, {}};

// The texts spell out version 1.0.9, so these expectations must move with the version the menu
// shows. Without a window there is no quit item.
TEST(TrayMenu, NoWindow) {
  TrayMenu m = build_tray_menu(TrayState{});
  EXPECT_EQ(rows(m), (std::vector<Row>{
                         {E::kLabel, "Ядро Korvel 1.0.9 — работает", {}},
                         {E::kLabel, "Korvel Veko — закрыт", {}},
                         {E::kSeparator, "", {}},
                         {E::kItem, "Открыть Korvel Veko", kShow},
                         {E::kItem, "Консоль ядра", kConsole},
                     }));
  EXPECT_EQ(tray_tooltip(TrayState{}), "Ядро 1.0.9 — работает\nKorvel Veko — закрыт");
}

TEST(TrayMenu, WindowOpenOrHidden) {
  TrayMenu open = build_tray_menu(TrayState{.windows = 1});
  EXPECT_EQ(rows(open)[1].text, "Korvel Veko — открыт");
  EXPECT_EQ(rows(open)[3], (Row{E::kItem, "Скрыть окно Korvel Veko", kHide}));
  TrayMenu hidden = build_tray_menu(TrayState{.windows = 2, .hidden = true});
  auto r = rows(hidden);
  EXPECT_EQ(r[1].text, "Korvel Veko — свёрнут в трей");
  // Stops here on another size, since the lines below index up to r[6]. The two rows beyond the
  // five of the closed state are the second separator and the quit item.
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[3], (Row{E::kItem, "Показать окно Korvel Veko", kShow}));
  EXPECT_EQ(r[4], (Row{E::kItem, "Консоль ядра", kConsole}));
  EXPECT_EQ(r[5].kind, E::kSeparator);
  EXPECT_EQ(r[6], (Row{E::kItem, "Закрыть Korvel Veko полностью", kQuit}));
}

TEST(TrayMenu, BadgeItemsAndTheirIdentifiers) {
  // A badge with a count adds one item between the first separator and a second one, so the counts
  // 3 and 1 give two items. With the open and console items that makes the four actions expected
  // below.
  TrayState s{.windows = 0, .comm = 3, .gw_pending = 1};
  TrayMenu m = build_tray_menu(s);
  EXPECT_EQ(rows(m), (std::vector<Row>{
                         {E::kLabel, "Ядро Korvel 1.0.9 — работает", {}},
                         {E::kLabel, "Korvel Veko — закрыт", {}},
                         {E::kSeparator, "", {}},
                         {E::kItem, "Коммуникатор: новых — 3", TrayAction{TrayActionKind::kOpen, "communicator"}},
                         {E::kItem, "Шлюз: гостей ждут подтверждения — 1", TrayAction{TrayActionKind::kOpen, "gateways"}},
                         {E::kSeparator, "", {}},
                         {E::kItem, "Открыть Korvel Veko", kShow},
                         {E::kItem, "Консоль ядра", kConsole},
                     }));
  EXPECT_EQ(tray_tooltip(s),
            "Ядро 1.0.9 — работает\nKorvel Veko — закрыт\nКоммуникатор: новых — 3\n"
            "Шлюз: гостей ждут подтверждения — 1");
  // The action list pairs each enabled item's identifier with its action, in menu order.
  ASSERT_EQ(m.actions.size(), 4u);
  for (const auto& e : m.entries) {
    if (e.kind == E::kItem) {
      EXPECT_EQ(tray_find_action(m.actions, e.id), e.action);
    }
  }
  EXPECT_EQ(tray_find_action(m.actions, 999), std::nullopt);
  auto lines = tray_badge_lines(TrayState{.update_version = "1.2.0"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Новая версия 1.2.0");
  EXPECT_EQ(lines[0].key, "updates");
}

// Folder and record for the tests that go through files. No manual clock is set here, so a test
// can expect a request time above zero but not an exact number.
class TrayFiles : public ::testing::Test {
 protected:
  TempDir dir_;
  TrayRecord tray_{dir_.path()};
};

// The same file saying hidden is read twice: with a window count of 0 the flag is dropped, with 1
// it holds. The badge numbers come from the record, 5 as comm and "2.0" as the update version.
TEST_F(TrayFiles, WindowStateReadsHiddenOnlyWithAWindow) {
  testing::write_file(dir_ / "link_window.json", R"({"hidden":true})");
  tray_.set_badges(5, 0, "2.0");
  EXPECT_EQ(tray_read_window_state(tray_, [] { return uint64_t{0}; }),
            (TrayState{.update_version = "2.0", .windows = 0, .comm = 5}));
  EXPECT_TRUE(tray_read_window_state(tray_, [] { return uint64_t{1}; }).hidden);
}

TEST_F(TrayFiles, FlagsAreFalseUnlessAPlainBoolean) {
  struct Case {
    const char* text;  // nullptr: no file
    bool want;
  };
  const Case cases[] = {
      {nullptr, false},
      {R"({"stealth":true})", true},
      {"{\"stealth\":true}\n  ", true},
      {R"({"stealth":true} x)", false},
      {R"({"stealth":1})", false},
      {R"({"stealth":"true"})", false},
      {R"({"stealth":false})", false},
      {R"([true])", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so that a row without text is tested with no file wherever
    // it stands in the table.
    std::filesystem::remove(dir_ / "link_lock.json");
    if (c.text) testing::write_file(dir_ / "link_lock.json", c.text);
    EXPECT_EQ(tray_read_stealth(dir_.path()), c.want) << (c.text ? c.text : "(none)");
  }
}

// A program that appends its arguments, one per line, to `log` and exits.
std::filesystem::path recorder(const std::filesystem::path& at, const std::filesystem::path& log) {
  // The log path is put between single quotes in the script, so it must hold none itself. The
  // script appends, so a second start adds to the log unless the test removes it first.
  testing::write_file(at, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() +
                              "'\necho end >> '" + log.string() + "'\n");
  std::filesystem::permissions(at, std::filesystem::perms::owner_all);
  return at;
}

// Until a recorder's log is complete: its last line "end" is written after the arguments.
bool wait_for(const std::filesystem::path& p) {
  return testing::eventually([&] {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && testing::read_file(p).ends_with("end\n");
  });
}

TEST_F(TrayFiles, ActionsCountRequestsAndStartTheLauncherOnlyWithoutAWindow) {
  TrayPrograms progs{recorder(dir_ / "korvel", dir_ / "launched"), std::nullopt};
  TrayState none{};
  TrayState one{.windows = 1};

  TrayState after = handle_tray_action({TrayActionKind::kOpen, "gateways"}, tray_, none, progs);
  EXPECT_FALSE(after.hidden);
  ASSERT_TRUE(wait_for(dir_ / "launched"));
  auto r = tray_state_parse(testing::read_file(dir_ / "link_tray.json"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->open_n, 1u);
  EXPECT_EQ(r->open_key, "gateways");
  EXPECT_GT(r->open_at, 0u);
  // Without this the wait for the second start would be satisfied at once by the log of the first.
  std::filesystem::remove(dir_ / "launched");

  // The returned state already has hidden changed, without waiting for a window to react: hide
  // sets it, show clears it, quit leaves it alone.
  EXPECT_EQ(handle_tray_action(kHide, tray_, one, progs), (TrayState{.windows = 1, .hidden = true}));
  EXPECT_EQ(handle_tray_action(kShow, tray_, TrayState{.windows = 1, .hidden = true}, progs), one);
  EXPECT_EQ(handle_tray_action(kQuit, tray_, one, progs), one);
  EXPECT_EQ(tray_.requests(), (TrayRequests{.show = 1, .hide = 1, .quit = 1, .open_n = 1, .open_key = "gateways",
                                           .open_at = r->open_at}));
  // The console needs the own path; without one nothing happens.
  EXPECT_EQ(handle_tray_action(kConsole, tray_, one, progs), one);

  handle_tray_action(kShow, tray_, none, progs);  // no window: the launcher starts
  EXPECT_TRUE(wait_for(dir_ / "launched"));
  EXPECT_EQ(tray_.requests().show, 2u);
  // A single end line also means that the show, hide and quit made with a window open had logged
  // no start of the launcher.
  EXPECT_EQ(testing::read_file(dir_ / "launched"), "end\n");  // no arguments
}

// The failure has to be on stderr by the time the call returns, since capturing stops right after
// it. The request is counted all the same.
TEST_F(TrayFiles, LauncherThatCannotStartIsReported) {
  TrayPrograms progs{dir_ / "no-such-korvel", std::nullopt};
  ::testing::internal::CaptureStderr();
  handle_tray_action(kShow, tray_, TrayState{}, progs);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "korvel-server: трей: не удалось запустить Korvel Veko: No such file or directory\n");
  EXPECT_EQ(tray_.requests().show, 1u);
}

// Saves the listed variables before each test and puts them back after it, because the environment
// belongs to the whole process and later tests would see the changes.
class TrayWithEnv : public TrayFiles {
 protected:
  void SetUp() override {
    TrayFiles::SetUp();
    for (const char* name : kVars) {
      const char* v = getenv(name);
      // The value is copied, as the pointer from getenv may not survive a later setenv. No value
      // marks a variable that was unset, which is not the same as empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name, v->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
    TrayFiles::TearDown();
  }
  // A variable that a test changes must be in this list, or its change stays for the tests after
  // it.
  static constexpr const char* kVars[] = {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                          "XDG_RUNTIME_DIR", "LOCALAPPDATA", "NO_AT_BRIDGE"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(TrayWithEnv, ConsoleOpensInATerminalWithTheExactDirectory) {
  auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  recorder(bin / "x-terminal-emulator", dir_ / "terminal");
  // PATH holds this one folder, so the recorder is the terminal that gets found. Its script can
  // still run, as /bin/sh is named in full and its commands are built into the shell.
  setenv("PATH", bin.c_str(), 1);
  // Spaces, quotes, $(x) and & would be split or expanded if the path went unquoted through a
  // shell; it has to arrive as one unchanged argument.
  auto data = dir_ / "it's a \"dir\" $(x) & more";
  TrayPrograms progs{dir_ / "korvel", std::filesystem::path("/opt/korvel/korvel-server")};
  TrayRecord record(data);
  handle_tray_action(kConsole, record, TrayState{}, progs);
  ASSERT_TRUE(wait_for(dir_ / "terminal"));
  for (int i = 0; i < 100 && testing::read_file(dir_ / "terminal").find("end") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::read_file(dir_ / "terminal"),
            "-e\n/opt/korvel/korvel-server\nconsole\n--data-dir\n" + data.string() + "\nend\n");

  setenv("PATH", (dir_ / "nothing").c_str(), 1);
  ::testing::internal::CaptureStderr();
  handle_tray_action(kConsole, record, TrayState{}, progs);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "korvel-server: трей: не удалось открыть консоль ядра: не найдена программа терминала\n");
}

TEST_F(TrayWithEnv, OnlyTheDefaultDirectoryGetsATray) {
  setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
  std::filesystem::create_directories(dir_ / "KorvelBrowser");
  EXPECT_TRUE(tray_is_default_dir(dir_ / "KorvelBrowser"));
  // x must exist for the path through x/.. to lead back to the default folder, and the link below
  // is a third name for it. All three have to match, so comparing the path texts would not do.
  std::filesystem::create_directories(dir_ / "x");
  EXPECT_TRUE(tray_is_default_dir(dir_ / "x" / ".." / "KorvelBrowser"));
  std::filesystem::create_directory_symlink(dir_ / "KorvelBrowser", dir_ / "link");
  EXPECT_TRUE(tray_is_default_dir(dir_ / "link"));
  EXPECT_FALSE(tray_is_default_dir(dir_ / "other"));
  EXPECT_FALSE(tray_is_default_dir(dir_.path()));

  // Another directory: no thread, no file.
  ASSERT_OK(spawn_tray(std::make_shared<TrayRecord>(dir_ / "other"), [] { return uint64_t{0}; }));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other" / "link_tray.json"));
}

TEST_F(TrayWithEnv, NoIconWithoutAGraphicalSessionOrSessionBus) {
  struct Case {
    const char* display;
    const char* bus;
    const char* runtime;
    std::string line;
  };
  // Each row gets one step further: no display, then a display without a bus, then a bus address
  // with nothing behind it. The last expected line stops before the reason, which is why just the
  // start of the output is compared.
  const Case cases[] = {
      {nullptr, nullptr, nullptr,
       "korvel-server: значок в трее не поставлен: нет графического сеанса (DISPLAY и WAYLAND_DISPLAY не заданы)\n"},
      {":97", nullptr, "/nonexistent-runtime",
       "korvel-server: значок в трее не поставлен: сессионная шина D-Bus не найдена\n"},
      {":97", "unix:path=/nonexistent/korvel-bus", nullptr,
       "korvel-server: значок в трее не поставлен: сессионная шина D-Bus не отвечает: "},
  };
  for (const auto& c : cases) {
    unsetenv("WAYLAND_DISPLAY");
    c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
    c.bus ? setenv("DBUS_SESSION_BUS_ADDRESS", c.bus, 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
    c.runtime ? setenv("XDG_RUNTIME_DIR", c.runtime, 1) : unsetenv("XDG_RUNTIME_DIR");
    auto record = std::make_shared<TrayRecord>(dir_.path());
    // Puts the file there first, so that its absence afterwards shows that run_tray removed it.
    record->write();
    ::testing::internal::CaptureStderr();
    run_tray(record, [] { return uint64_t{0}; });  // returns: no icon
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, c.line.size()), c.line);
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
    EXPECT_FALSE(std::filesystem::exists(dir_ / "link_tray.json"));
  }
}

// On a desktop (an X server and a session bus of its own) the libraries of the icon are
// opened when the tray starts, and the real icon takes its menu, title and state.
TEST_F(TrayWithEnv, RealIconStartsUnderADisplay) {
  // The display and the bus are declared before the icon, so both outlive it; TearDown puts the
  // environment back after they are gone.
  testing::Xvfb x;
  testing::SessionBus bus;
  if (x.display().empty() || bus.address().empty()) GTEST_SKIP() << "no Xvfb or dbus-daemon";
  unsetenv("WAYLAND_DISPLAY");
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // The test's own bus has no accessibility service; without one (a machine without
  // at-spi2-core) GTK's accessibility bridge leaks its failed lookup, which the leak
  // checker reports against this test.
  setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_EQ(desktop_session_missing(), std::nullopt);
  auto icon = make_app_indicator("korvel-test", dir_.path());
  ASSERT_NE(icon, nullptr);
  icon->set_menu({{IndicatorEntry::Kind::kLabel, "Korvel", 0},
                  {IndicatorEntry::Kind::kSeparator, "", 0},
                  {IndicatorEntry::Kind::kItem, "Выход", 7}});
  icon->set_title("Korvel");
  icon->set_active(true);
  EXPECT_TRUE(icon->take_chosen().empty());
  // The process's own memory map lists the libraries it has loaded, which shows that GTK 3 really
  // came in.
  EXPECT_NE(testing::read_file("/proc/self/maps").find("libgtk-3.so"), std::string::npos);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// The menu reaches the icon as it is built, labels and separators included, and an item
// chosen on the icon maps back to its action.
TEST(TrayIndicator, ShowsTheMenuAndMapsChosenItems) {
  MemoryIndicator icon;
  TrayState s;
  s.windows = 1;
  s.comm = 2;
  const auto actions = tray_show(icon, s);
  const TrayMenu m = build_tray_menu(s);
  ASSERT_EQ(icon.menu().size(), m.entries.size());
  for (size_t i = 0; i < m.entries.size(); ++i) {
    EXPECT_EQ(icon.menu()[i].text, m.entries[i].text);
    EXPECT_EQ(icon.menu()[i].id, m.entries[i].id);
    // The kinds are two different enumerations, so they are compared by whether each is an item.
    // Labels and separators are told apart here by their texts alone.
    EXPECT_EQ(icon.menu()[i].kind == IndicatorEntry::Kind::kItem, m.entries[i].kind == TrayEntryKind::kItem);
  }
  EXPECT_EQ(icon.title(), tray_tooltip(s));
  // Identifier 1 belongs to the first item of the menu, the badge that comm = 2 puts above the
  // window's own items.
  icon.choose(1);
  const auto chosen = icon.take_chosen();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(tray_find_action(actions, chosen[0]), (TrayAction{TrayActionKind::kOpen, "communicator"}));
  // Taking the chosen items empties the list, so one choice is not acted on twice.
  EXPECT_TRUE(icon.take_chosen().empty());
}

}  // namespace
}  // namespace korvel
