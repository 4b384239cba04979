// The tray icon of korvel-server: the snapshot it shows, its tooltip and menu, the actions
// of its menu, and the tray thread.
//
// The icon is a platform/os Indicator (a StatusNotifierItem) and exists only for
// the default data directory, outside headless mode, and when a graphical session (DISPLAY
// or WAYLAND_DISPLAY) and a session bus answer. Otherwise the thread writes
// "korvel-server: значок в трее не поставлен: {}" to standard error, deletes
// link_tray.json and ends; the server runs on without a tray.
//
// The tray never talks to the browser: it counts requests in link_tray.json
// (host/tray_state.h) and reads link_window.json ("hidden") and link_lock.json ("stealth").
//
// Thread safety: the model functions (tray_read_*, tray_badge_lines, tray_tooltip,
// build_tray_menu, tray_find_action) may be called from any thread. Only the tray thread
// touches the icon and its menu.
#pragma once

#include <memory>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/tray_state.h"

namespace korvel {

class Indicator;

inline constexpr std::string_view kTrayIconId = "korvel-core";
inline constexpr std::string_view kWindowStateFile = "link_window.json";
inline constexpr std::string_view kLockStateFile = "link_lock.json";

// The number of connected browser windows (the local API sessions). Called from the tray
// thread; must not block for long.
using WindowCountFn = std::function<uint64_t()>;

// What the icon shows. Equal when all five fields are equal.
struct TrayState {
  std::string update_version;  // empty: no new version on offer
  uint64_t windows = 0;
  uint64_t comm = 0;
  uint64_t gw_pending = 0;
  bool hidden = false;  // "hidden" of link_window.json, read only while windows > 0

  bool operator==(const TrayState&) const = default;
};

enum class TrayActionKind { kShow, kHide, kQuit, kConsole, kOpen };

struct TrayAction {
  TrayActionKind kind = TrayActionKind::kShow;
  std::string section;  // kOpen only: "communicator", "updates" or "gateways"

  bool operator==(const TrayAction&) const = default;
};

struct TrayBadgeLine {
  std::string text;
  std::string key;  // the section the line opens
};

enum class TrayEntryKind { kLabel, kSeparator, kItem };

// One menu entry. Labels are disabled; items carry their action and an identifier
// (1, 2, ... in menu order) that menu events name.
struct TrayMenuEntry {
  TrayEntryKind kind = TrayEntryKind::kLabel;
  std::string text;
  uint32_t id = 0;  // kItem only
  std::optional<TrayAction> action;

  bool operator==(const TrayMenuEntry&) const = default;
};

struct TrayActionEntry {
  uint32_t id = 0;
  TrayAction action;
};

struct TrayMenu {
  std::vector<TrayMenuEntry> entries;    // top to bottom
  std::vector<TrayActionEntry> actions;  // one per enabled item, in menu order
};

// windows from `windows`; hidden from link_window.json when windows > 0; the badge
// summary of the record.
TrayState tray_read_window_state(const TrayRecord& record, const WindowCountFn& windows);

// "stealth" of link_lock.json; false when the file is missing, unreadable, not JSON, or
// the key is not a boolean.
bool tray_read_stealth(const std::filesystem::path& data_dir);

std::vector<TrayBadgeLine> tray_badge_lines(const TrayState& s);
std::string tray_tooltip(const TrayState& s);
TrayMenu build_tray_menu(const TrayState& s);
std::optional<TrayAction> tray_find_action(const std::vector<TrayActionEntry>& actions, uint32_t id);

// The programs the actions start. tray_programs() gives the real ones: the launcher
// `korvel` beside the running program (the bare name, searched on PATH, when the own path
// is unknown) and the running program itself for the console.
struct TrayPrograms {
  std::filesystem::path launcher;
  std::optional<std::filesystem::path> self;  // none: the console item does nothing
};
TrayPrograms tray_programs();

// The argv that opens the core console in a terminal window: the first terminal found on
// PATH (x-terminal-emulator, then common ones) running `self console --data-dir <dir>`.
// Each value is one argv element, so no character of the paths is interpreted. Fails
// with «не найдена программа терминала» when none is found.
Result<std::vector<std::string>> tray_console_argv(const std::filesystem::path& self,
                                                   const std::filesystem::path& data_dir);

// Performs `action` and returns the snapshot to show next: show and open request the
// window (and start the launcher when no window is connected; hidden = false), hide
// requests hiding (hidden = true), quit requests closing the browser, console opens the
// console window. Failures to start a program are written to standard error.
TrayState handle_tray_action(const TrayAction& action, TrayRecord& record, TrayState state,
                             const TrayPrograms& programs = tray_programs());

// True when this run gets a tray: `data_dir` is the default data directory
// (browser_data_dir), compared as canonical paths when both resolve, otherwise component
// by component.
bool tray_is_default_dir(const std::filesystem::path& data_dir);

// Called once by the server start. Does nothing in headless mode or for a data directory
// other than the default. Otherwise starts the tray thread (detached) with the record,
// then returns at once. Fails only when the thread cannot be started; the server then
// stops.
Status spawn_tray(std::shared_ptr<TrayRecord> record, WindowCountFn windows);

// Puts the menu and the tooltip of `s` on the icon; the actions of its items.
std::vector<TrayActionEntry> tray_show(Indicator& indicator, const TrayState& s);

// The tray thread's body: does not return while the icon exists. Returns after the
// failure line when the icon cannot be made (no graphical session, no session bus).
void run_tray(std::shared_ptr<TrayRecord> record, WindowCountFn windows);

}  // namespace korvel
