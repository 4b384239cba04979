/*
 * Recognises the core's open_path event, runs the desktop's opener for it and reports a failed
 * opening to the browser as an error frame.
 */
#include "host/host_backend.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/json.h"

namespace korvel {
namespace {

constexpr std::string_view kQuotedOpenPath = "\"open_path\"";

}  // namespace

void host_exit_process(int code) {
  std::fflush(stderr);
  ::_exit(code);
}

void host_open_for_browser(const HostDesktop& desktop, const std::string& path, const SharedSink& browser) {
  if (!desktop.open_path) return;
  // The callback holds its own copies of path and sink, so it stays valid if the opener reports
  // after this function has returned. Without a sink the failure is dropped.
  desktop.open_path(path, [path, browser](int code) {
    if (!browser) return;
    // The opener's exit codes: 2 the file is missing, 3 no program or method for it.
    const std::string why = code == 2 ? "файла нет на месте" : "на этом компьютере нет программы, которая его открывает";
    const std::string name = std::filesystem::path(path).filename().string();
    (*browser)(json::dump_compact(json::Json{{"about", "open_path"},
                                             {"code", code},
                                             {"path", path},
                                             {"text", fmt::format("не открыть «{}»: {}", name, why)},
                                             {"type", "error"}}));
  });
}

std::optional<std::string> open_path_request(std::string_view text) {
  // A cheap text search spares other events the parse. It may match inside unrelated data, so the
  // parsed type still decides.
  if (text.find(kQuotedOpenPath) == std::string_view::npos) return std::nullopt;
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string() || type->get_ref<const std::string&>() != "open_path")
    return std::nullopt;
  auto path = doc->find("path");
  if (path != doc->end() && path->is_string()) return path->get<std::string>();
  // Empty text, unlike nothing, still marks the event as an open_path request.
  return std::string();
}

}  // namespace korvel
