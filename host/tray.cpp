/*
 * Runs the tray icon from one polling thread and turns menu clicks into requests on a shared
 * TrayRecord or into started programs. run_tray takes a TrayState snapshot, tray_show turns it
 * into a menu and a tooltip, and the returned action list maps a chosen item id back to what it
 * does. handle_tray_action returns the snapshot expected after a click, while a slower periodic
 * read replaces it with the real state. The icon is redrawn only when the two snapshots differ.
 * The building blocks keep no state between calls: the snapshot and the actions live as locals of
 * the loop.
 */
#include "host/tray.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/diag.h"
#include "core/version.h"
#include "host/tray_state.h"
#include "platform/os/indicator.h"
#include "platform/os/spawn.h"

namespace korvel {
namespace {

constexpr size_t kMaxSmallFileBytes = 64 * 1024;
// The tick bounds how long a chosen menu item waits before it is handled; the refresh bounds how
// old the window count, badges and flag files may get. At these values roughly one tick in forty
// reads the files.
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kRefresh = std::chrono::seconds(2);

// The icon: 32 x 32, RGBA, PNG.
constexpr unsigned char kIconPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0x73, 0x7a, 0x7a,
    0xf4, 0x00, 0x00, 0x00, 0xce, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0x18, 0x05, 0x24,
    0x00, 0x91, 0xa6, 0x05, 0x2e, 0x40, 0xdc, 0x0b, 0xc4, 0x47, 0x80, 0xf8, 0x25, 0x10, 0xff, 0x81,
    0xe2, 0x97, 0x50, 0x31, 0x90, 0x9c, 0x0b, 0x2d, 0x2c, 0xce, 0x00, 0xe2, 0xeb, 0x40, 0xfc, 0x9f,
    0x48, 0x0c, 0x52, 0x9b, 0x41, 0x0d, 0x8b, 0x8d, 0xa0, 0x3e, 0xfb, 0x4f, 0x26, 0x06, 0xe9, 0x35,
    0x22, 0xd7, 0xf2, 0x30, 0x68, 0xf0, 0xfe, 0xa7, 0x10, 0x83, 0xcc, 0x08, 0x23, 0xc7, 0xf2, 0xff,
    0x54, 0xc6, 0x61, 0xa4, 0x04, 0xfb, 0x1f, 0x1a, 0x38, 0xe0, 0x0f, 0x51, 0xd1, 0x41, 0x61, 0x9c,
    0x13, 0x4c, 0x13, 0xc4, 0xa4, 0xf6, 0xff, 0x34, 0xc6, 0x19, 0xf8, 0x1c, 0x70, 0x9d, 0x0e, 0x0e,
    0xb8, 0x8e, 0xaf, 0x90, 0x21, 0xda, 0xa0, 0x0f, 0xbf, 0xfe, 0xa3, 0x60, 0x12, 0x1d, 0xe1, 0x82,
    0xcd, 0x01, 0xbd, 0xe4, 0x58, 0x4c, 0xa6, 0x43, 0x7a, 0xc9, 0x4e, 0x7c, 0x54, 0x72, 0xc0, 0x11,
    0x6c, 0x0e, 0x78, 0x49, 0xa9, 0xe5, 0x24, 0x38, 0xe2, 0x25, 0x36, 0x07, 0xfc, 0xa1, 0xa3, 0x03,
    0xfe, 0x0c, 0x4a, 0x07, 0x0c, 0x78, 0x14, 0x0c, 0x78, 0x22, 0x1c, 0xf0, 0x6c, 0x38, 0xb0, 0x05,
    0xd1, 0x80, 0x17, 0xc5, 0x83, 0xa2, 0x32, 0x1a, 0xf0, 0xea, 0x78, 0x50, 0x34, 0x48, 0x06, 0xbc,
    0x49, 0x36, 0x28, 0x1a, 0xa5, 0x83, 0xa2, 0x59, 0x3e, 0x28, 0x3a, 0x26, 0x83, 0xa6, 0x6b, 0x36,
    0xac, 0x01, 0x00, 0x84, 0xb9, 0xfe, 0xc4, 0x76, 0x6a, 0x01, 0x9b, 0x00, 0x00, 0x00, 0x00, 0x49,
    0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82
};

void print_err(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The boolean `key` of a small JSON file; false whenever anything is off.
bool read_flag(const std::filesystem::path& file, const char* key) {
  auto text = read_file(file, kMaxSmallFileBytes);
  if (!text) return false;
  auto doc = json::parse(*text, {.max_depth = 16});
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find(key);
  // The type is tested before the value is read, so the string "true" or the number 1 counts as
  // false, just like a missing key.
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

std::string state_line(const TrayState& s) {
  // The window count is tested first: with no window connected the hidden flag has no meaning.
  if (s.windows == 0) return "Korvel Veko — закрыт";
  return s.hidden ? "Korvel Veko — свёрнут в трей" : "Korvel Veko — открыт";
}

void start_launcher(const TrayPrograms& programs) {
  auto r = spawn_detached({programs.launcher.string()});
  if (!r) {
    const Error& e = r.error();
    print_err(fmt::format("korvel-server: трей: не удалось запустить Korvel Veko: {}\n",
                          e.sys_errno() ? errno_text(e.sys_errno()) : e.long_text()));
  }
}

void open_console(const TrayPrograms& programs, const std::filesystem::path& data_dir) {
  if (!programs.self) return;
  auto argv = tray_console_argv(*programs.self, data_dir);
  // A missing terminal and a failed start end up in the same Result, so both reach the single
  // message below. The explicit Result<pid_t> is needed because the two branches of the
  // conditional must have one type.
  Result<pid_t> r = argv ? spawn_detached(*argv) : Result<pid_t>(std::unexpected(argv.error()));
  if (!r) {
    const Error& e = r.error();
    print_err(fmt::format("korvel-server: трей: не удалось открыть консоль ядра: {}\n",
                          e.sys_errno() ? errno_text(e.sys_errno()) : e.long_text()));
  }
}

// Puts the picture where the indicator's host can find it by name.
std::filesystem::path write_icon(const std::filesystem::path& data_dir) {
  // The directory is returned even when it could not be prepared or the picture was not written,
  // so a failure here costs the picture but does not stop the tray from starting.
  std::filesystem::path dir = data_dir / "cache" / "tray";
  if (ensure_private_dir(dir)) {
    // The length is given explicitly because the picture contains zero bytes: built from the
    // pointer alone, the view would end at the first one, after 8 bytes.
    std::string_view png(reinterpret_cast<const char*>(kIconPng), sizeof kIconPng);
    // The base name is the same kTrayIconId that run_tray passes to make_app_indicator along with
    // this directory; the two have to stay equal for the icon to be found.
    if (Status s = write_file_atomic(dir / (std::string(kTrayIconId) + ".png"), png); !s) {
      diag_log(fmt::format("трей: значок не записан: {:#}", s.error()));
    }
  }
  return dir;
}

}  // namespace

TrayState tray_read_window_state(const TrayRecord& record, const WindowCountFn& windows) {
  TrayState s;
  s.windows = windows ? windows() : 0;
  // The flag file is not consulted without a window, so a "hidden" value left over from an earlier
  // one cannot show up. An empty `windows` function counts as zero windows.
  if (s.windows > 0) s.hidden = read_flag(record.data_dir() / kWindowStateFile, "hidden");
  BadgeSummary b = record.badges();
  s.comm = b.comm;
  s.gw_pending = b.gw_pending;
  s.update_version = std::move(b.update_version);
  return s;
}

bool tray_read_stealth(const std::filesystem::path& data_dir) {
  return read_flag(data_dir / kLockStateFile, "stealth");
}

// The order here is the order in both the tooltip and the menu, and a zero count or empty version
// adds no line. The key travels with the text and becomes the section of the kOpen action.
std::vector<TrayBadgeLine> tray_badge_lines(const TrayState& s) {
  std::vector<TrayBadgeLine> lines;
  if (s.comm > 0) lines.push_back({fmt::format("Коммуникатор: новых — {}", s.comm), "communicator"});
  if (!s.update_version.empty()) lines.push_back({fmt::format("Новая версия {}", s.update_version), "updates"});
  if (s.gw_pending > 0) {
    lines.push_back({fmt::format("Шлюз: гостей ждут подтверждения — {}", s.gw_pending), "gateways"});
  }
  return lines;
}

std::string tray_tooltip(const TrayState& s) {
  std::string out = fmt::format("Ядро {} — работает\n{}", kCoreVersion, state_line(s));
  for (const auto& l : tray_badge_lines(s)) {
    out += '\n';
    out += l.text;
  }
  return out;
}

// Ids are handed out from 1 in menu order on every build, so they shift with the badges. With one
// visible window and no badges, hide, console and quit get 1, 2 and 3; one unread message puts its
// badge at 1 and moves them to 2, 3 and 4. An id therefore means something only together with the
// actions of the same build.
TrayMenu build_tray_menu(const TrayState& s) {
  TrayMenu m;
  uint32_t next_id = 1;
  auto label = [&](std::string text) { m.entries.push_back({TrayEntryKind::kLabel, std::move(text), 0, {}}); };
  auto separator = [&] { m.entries.push_back({TrayEntryKind::kSeparator, {}, 0, {}}); };
  auto item = [&](std::string text, TrayAction a) {
    uint32_t id = next_id++;
    // The entry takes a copy of the action first; the move into the action list must come second,
    // or the entry would hold a moved-from section.
    m.entries.push_back({TrayEntryKind::kItem, std::move(text), id, a});
    m.actions.push_back({id, std::move(a)});
  };
  label(fmt::format("Ядро Korvel {} — работает", kCoreVersion));
  label(state_line(s));
  auto badges = tray_badge_lines(s);
  if (!badges.empty()) {
    separator();
    for (auto& b : badges) item(std::move(b.text), {TrayActionKind::kOpen, std::move(b.key)});
  }
  separator();
  if (s.windows == 0) {
    item("Открыть Korvel Veko", {TrayActionKind::kShow, {}});
  } else if (!s.hidden) {
    item("Скрыть окно Korvel Veko", {TrayActionKind::kHide, {}});
  } else {
    item("Показать окно Korvel Veko", {TrayActionKind::kShow, {}});
  }
  item("Консоль ядра", {TrayActionKind::kConsole, {}});
  // The quit item exists only while a window is connected, since it asks the browser to close, not
  // the server.
  if (s.windows > 0) {
    separator();
    item("Закрыть Korvel Veko полностью", {TrayActionKind::kQuit, {}});
  }
  return m;
}

// Labels and separators carry id 0, which no action has, so they resolve to nothing, as does an
// unknown id.
std::optional<TrayAction> tray_find_action(const std::vector<TrayActionEntry>& actions, uint32_t id) {
  for (const auto& a : actions) {
    if (a.id == id) return a.action;
  }
  return std::nullopt;
}

TrayPrograms tray_programs() {
  TrayPrograms p;
  p.self = self_exe_path();
  p.launcher = p.self ? p.self->parent_path() / "korvel" : std::filesystem::path("korvel");
  return p;
}

Result<std::vector<std::string>> tray_console_argv(const std::filesystem::path& self,
                                                   const std::filesystem::path& data_dir) {
  struct Terminal {
    const char* name;
    const char* run_flag;  // what precedes the program and its arguments
  };
  // Listed in order of preference; the flag differs because each terminal has its own way to mark
  // where the command starts. If only xterm is found, the result is its path, "-e", the program,
  // "console", "--data-dir" and the directory, six elements in all.
  static constexpr Terminal kTerminals[] = {
      {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"},
      {"xfce4-terminal", "-x"},      {"xterm", "-e"},
  };
  for (const auto& t : kTerminals) {
    if (auto path = find_program(t.name)) {
      return std::vector<std::string>{path->string(), t.run_flag, self.string(), "console", "--data-dir",
                                      data_dir.string()};
    }
  }
  return fail(ErrorKind::kNotFound, "не найдена программа терминала");
}

TrayState handle_tray_action(const TrayAction& action, TrayRecord& record, TrayState state,
                             const TrayPrograms& programs) {
  switch (action.kind) {
    case TrayActionKind::kShow:
      // The request is recorded before the launcher is started, so it already stands when the new
      // process comes up. With a window connected, the request alone has to do the work.
      record.request_show();
      if (state.windows == 0) start_launcher(programs);
      state.hidden = false;
      break;
    case TrayActionKind::kOpen:
      record.request_open(action.section);
      if (state.windows == 0) start_launcher(programs);
      state.hidden = false;
      break;
    case TrayActionKind::kHide:
      record.request_hide();
      // This is the expected outcome, set at once so the menu switches to the show item without
      // waiting; the next refresh takes the value from the window's own file again.
      state.hidden = true;
      break;
    case TrayActionKind::kQuit:
      record.request_quit();
      // The snapshot stays as it is: the menu changes once a refresh sees the window count drop.
      break;
    case TrayActionKind::kConsole:
      open_console(programs, record.data_dir());
      break;
  }
  return state;
}

bool tray_is_default_dir(const std::filesystem::path& data_dir) {
  std::filesystem::path def = browser_data_dir();
  // Two error codes are needed, because a successful second call would clear the failure of the
  // first. canonical fails for a path that does not exist, and then the paths are compared as
  // written, without resolving links or "..".
  std::error_code e1, e2;
  auto a = std::filesystem::canonical(def, e1);
  auto b = std::filesystem::canonical(data_dir, e2);
  if (!e1 && !e2) return a == b;
  return def == data_dir;
}

Status spawn_tray(std::shared_ptr<TrayRecord> record, WindowCountFn windows) {
  if (is_headless() || !tray_is_default_dir(record->data_dir())) return {};
  try {
    // The thread is detached and never joined, so it holds its own share of the record and its own
    // copy of the callback. std::thread reports a failed start by throwing, which is turned into a
    // Status below.
    std::thread(run_tray, std::move(record), std::move(windows)).detach();
  } catch (const std::exception& e) {
    return fail(ErrorKind::kOther, "не запустить поток трея: {}", e.what());
  }
  return {};
}

// The caller must replace its action list with the returned one each time, because the new menu
// numbers its items afresh.
std::vector<TrayActionEntry> tray_show(Indicator& indicator, const TrayState& s) {
  TrayMenu m = build_tray_menu(s);
  std::vector<IndicatorEntry> entries;
  for (const auto& e : m.entries) {
    const auto kind = e.kind == TrayEntryKind::kSeparator ? IndicatorEntry::Kind::kSeparator
                      : e.kind == TrayEntryKind::kLabel   ? IndicatorEntry::Kind::kLabel
                                                          : IndicatorEntry::Kind::kItem;
    entries.push_back({kind, e.text, e.id});
  }
  indicator.set_menu(entries);
  indicator.set_title(tray_tooltip(s));
  return m.actions;
}

void run_tray(std::shared_ptr<TrayRecord> record, WindowCountFn windows) {
  const std::filesystem::path& data_dir = record->data_dir();
  TrayState shown = tray_read_window_state(*record, windows);
  if (auto why = desktop_session_missing()) {
    print_err(fmt::format("korvel-server: значок в трее не поставлен: {}\n", *why));
    record->remove();
    return;
  }
  std::filesystem::path icon_dir = write_icon(data_dir);
  auto indicator = make_app_indicator(kTrayIconId, icon_dir);
  // The menu and tooltip are set before the icon is made active, so it does not appear empty.
  std::vector<TrayActionEntry> actions = tray_show(*indicator, shown);
  indicator->set_active(true);
  print_err("korvel-server: значок ядра в трее\n");
  record->write();

  bool stealth = false;
  auto refreshed = std::chrono::steady_clock::now();
  while (true) {
    // Clicks and the refresh work on a copy, so that comparing it with `shown` below tells whether
    // anything visible changed. Several clicks in one tick are applied in turn, each to the result
    // of the one before.
    TrayState work = shown;
    for (uint32_t item_id : indicator->take_chosen()) {
      if (auto a = tray_find_action(actions, item_id)) work = handle_tray_action(*a, *record, work);
    }
    // The indicator reports no left click of its own (it opens the menu), so there are
    // no icon events to look at here.
    auto now = std::chrono::steady_clock::now();
    if (now - refreshed >= kRefresh) {
      refreshed = now;
      // The fresh read replaces the whole copy, including what a click in this same tick had set.
      work = tray_read_window_state(*record, windows);
      bool s = tray_read_stealth(data_dir);
      // The icon is switched only when the flag changes, while the record is removed or written
      // again on every refresh. The menu is kept current while the icon is inactive, so it is up
      // to date when it returns.
      if (s != stealth) {
        indicator->set_active(!s);
        stealth = s;
      }
      if (s) {
        record->remove();
      } else {
        record->write();
      }
    }
    if (!(work == shown)) {
      shown = std::move(work);
      actions = tray_show(*indicator, shown);
    }
    std::this_thread::sleep_for(kTick);
  }
}

}  // namespace korvel
