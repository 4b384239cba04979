// Desktop actions of korvel-host: folder and file dialogs (zenity, else kdialog, run as
// child processes), reading a QR code from a picture (gdk-pixbuf decodes, zbar reads),
// and opening a path with the desktop's default program (xdg-open, one argv element).
//
// Thread safety: every function may be called from any thread; each blocks only its
// caller, and several may run at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The text of the first QR code in the picture that decodes to valid UTF-8. The format is
// chosen by the file name's extension; a missing, unreadable or undecodable file gives the
// decoder's error; no readable code gives «QR-код на картинке не найден».
Result<std::string> qr_from_image(const std::filesystem::path& path);

// Opens `path` with xdg-open, the path as one argv element (made absolute first, so that
// no path reads as an option or a URL), and returns at once. Failures to start are
// written to standard error as «не открыть {}: {}».
void host_open_path(std::string_view path);

}  // namespace korvel
