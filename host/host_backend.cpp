#include "host/host_backend.h"

#include <unistd.h>

#include <cstdio>

#include "base/json.h"

namespace korvel {
namespace {

constexpr std::string_view kQuotedOpenPath = "\"open_path\"";

}  // namespace

void host_exit_process(int code) {
  std::fflush(stderr);
  ::_exit(code);
}

std::optional<std::string> open_path_request(std::string_view text) {
  if (text.find(kQuotedOpenPath) == std::string_view::npos) return std::nullopt;
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string() || type->get_ref<const std::string&>() != "open_path")
    return std::nullopt;
  auto path = doc->find("path");
  if (path != doc->end() && path->is_string()) return path->get<std::string>();
  return std::string();
}

}  // namespace korvel
