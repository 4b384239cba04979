// Desktop actions of korvel-host: folder and file dialogs (zenity, else kdialog, run as
// child processes) and opening a path with the desktop's default program (xdg-open, one
// argv element). QR codes in pictures are read by the core.
//
// Thread safety: every function may be called from any thread; each blocks only its
// caller, and several may run at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

// The dialogs wait for a person, yet not forever: after this the dialog is closed and
// counts as cancelled.
inline constexpr std::chrono::minutes kDialogTimeout{30};

// The chosen folder; nothing when cancelled. Fails when no dialog program can be started
// («нет программы для диалога выбора: нужен zenity или kdialog») or it fails.
Result<std::optional<std::string>> pick_folder();

// The chosen file; with `pictures_only` the dialog offers only the filter «Картинки»
// (png, jpg, jpeg, webp, gif). Nothing when cancelled. Failures as pick_folder.
Result<std::optional<std::string>> pick_image_file(bool pictures_only);

// Opens `path` with xdg-open, the path as one argv element (made absolute first, so that
// no path reads as an option or a URL), and returns at once. Failures to start are
// written to standard error as «не открыть {}: {}». So is an opener that ends saying it could
// not start the action (exit code 2: the file is missing; 3: no program or method for it),
// and then `failed` is called with that code on a thread of its own; the opener itself is
// never waited for, and a program that ran and failed is not reported.
void host_open_path(std::string_view path, std::function<void(int exit_code)> failed = {});

// The same actions as an object: SystemDesktop does what the functions above do;
// MemoryDesktop is the stand-in for tests, which shows nothing, answers as it was told
// and records the paths it was asked to open.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Result<std::optional<std::string>> pick_folder() = 0;
  virtual Result<std::optional<std::string>> pick_image_file(bool pictures_only) = 0;
  virtual void open_path(std::string_view path) = 0;
};

class SystemDesktop final : public Desktop {
 public:
  Result<std::optional<std::string>> pick_folder() override { return ::korvel::pick_folder(); }
  Result<std::optional<std::string>> pick_image_file(bool pictures_only) override {
    return ::korvel::pick_image_file(pictures_only);
  }
  void open_path(std::string_view path) override { host_open_path(path); }
};

class MemoryDesktop final : public Desktop {
 public:
  Result<std::optional<std::string>> pick_folder() override;
  Result<std::optional<std::string>> pick_image_file(bool pictures_only) override;
  void open_path(std::string_view path) override;

  // The answer of the dialogs (nothing: cancelled).
  void set_picked(std::optional<std::string> path);
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> picked_;
  std::vector<std::string> opened_;
};

}  // namespace korvel
