/*
 * Choosing a file or folder turns into a command line for whichever dialog program is found, a
 * captured run of it, and a reading of its exit code and output as a path, a cancel or an error.
 * Opening a path starts a detached process instead, whose exit code is looked at later in a
 * callback. The in-memory desktop starts nothing and keeps its answer and its record under one
 * mutex.
 */
#include "platform/os/desktop.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "platform/os/spawn.h"

namespace korvel {
namespace {

constexpr std::string_view kPictureFilterName = "Картинки";
constexpr std::string_view kPicturePatterns = "*.png *.jpg *.jpeg *.webp *.gif";

// The dialog's argv for the first dialog program on PATH.
std::optional<std::vector<std::string>> dialog_argv(bool folder, bool pictures_only) {
  // zenity wins when both are installed. Each program has its own option syntax and filter order:
  // zenity takes name then patterns, kdialog patterns then name.
  if (find_program("zenity")) {
    std::vector<std::string> a{"zenity", "--file-selection"};
    if (folder) a.push_back("--directory");
    if (pictures_only) a.push_back(fmt::format("--file-filter={} | {}", kPictureFilterName, kPicturePatterns));
    return a;
  }
  if (find_program("kdialog")) {
    if (folder) return std::vector<std::string>{"kdialog", "--getexistingdirectory"};
    std::vector<std::string> a{"kdialog", "--getopenfilename"};
    if (pictures_only) {
      // kdialog reads the filter as its second positional argument, after the start directory, so
      // that first place must be filled.
      a.push_back("");
      a.push_back(fmt::format("{}|{}", kPicturePatterns, kPictureFilterName));
    }
    return a;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> run_dialog(bool folder, bool pictures_only) {
  auto argv = dialog_argv(folder, pictures_only);
  if (!argv) return fail(ErrorKind::kUnsupported, "нет программы для диалога выбора: нужен zenity или kdialog");
  auto r = run_capture(*argv,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kDialogTimeout));
  if (!r) return fail(std::move(r).error());
  // Both dialog programs exit with 1 on Cancel. This test comes before the general non-zero one,
  // which would turn a cancel into an error.
  if (r->timed_out || r->exit_code == 1) return std::optional<std::string>();
  if (r->exit_code != 0) {
    return fail(ErrorKind::kOther, "диалог выбора завершился с ошибкой (код {})", r->exit_code);
  }
  std::string out = std::move(r->out);
  // Drops just the newline printed after the path: "/home/a b\n" gives "/home/a b", with inner
  // spaces kept.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(utf8_sanitize(out));
}

}  // namespace

Result<std::optional<std::string>> pick_folder() { return run_dialog(true, false); }

Result<std::optional<std::string>> pick_image_file(bool pictures_only) { return run_dialog(false, pictures_only); }

// The callback can run after this function has returned, so it owns its copy of the text and of
// `failed` rather than holding the caller's view. Messages show the path as the caller gave it,
// not the absolute form.
void host_open_path(std::string_view path, std::function<void(int exit_code)> failed) {
  if (path.empty()) {
    std::fputs("не открыть : путь пуст\n", stderr);
    return;
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  // If the absolute form can't be worked out, the path is passed on as given.
  if (ec) abs = std::filesystem::path(path);
  // The opener says with its exit code that it could not start the action: 2 the file is
  // missing, 3 no program or method for it. Here that is what a refused start is elsewhere;
  // any other end is the program's own (4: it ran and failed), which is not ours to report.
  auto r = spawn_detached_then({"xdg-open", abs.string()}, [shown = utf8_sanitize(path), failed = std::move(failed)](int code) {
    if (code != 2 && code != 3) return;
    std::string line = fmt::format("не открыть {}: {}\n", shown, code == 2 ? "файла нет на месте" : "нет программы, которая его открывает");
    std::fputs(line.c_str(), stderr);
    // `failed` is empty by default, and calling an empty std::function would throw.
    if (failed) failed(code);
  });
  // Here the opener itself did not start, so there is no exit code: the reason is printed and
  // `failed` is not called.
  if (!r) {
    const Error& e = r.error();
    std::string why = e.sys_errno() ? errno_text(e.sys_errno()) : e.long_text();
    std::string line = fmt::format("не открыть {}: {}\n", utf8_sanitize(path), why);
    std::fputs(line.c_str(), stderr);
  }
}

// The answer is not used up: each call returns it again until set_picked changes it.
Result<std::optional<std::string>> MemoryDesktop::pick_folder() {
  std::lock_guard lock(mu_);
  return picked_;
}

Result<std::optional<std::string>> MemoryDesktop::pick_image_file(bool) {
  std::lock_guard lock(mu_);
  return picked_;
}

// Records the text as given, without making it absolute, and an empty path is recorded too.
void MemoryDesktop::open_path(std::string_view path) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(path);
}

void MemoryDesktop::set_picked(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  picked_ = std::move(path);
}

std::vector<std::string> MemoryDesktop::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace korvel
