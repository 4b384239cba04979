// A headless home node and the owner's laptop that manages it, as real server programs:
// the pairing of the two by the home's printed pairing text, and management requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// Pairs `owner` (its local API `api`) with the fresh `home` by the text in the home's
// pair.txt and opens the owner's watch of the home: the home's id.
inline Result<std::string> pair_owner_with_home(ServerDevice& home, ServerDevice& owner, ApiClient& api) {
  using namespace std::chrono_literals;
  std::string link;
  if (!eventually([&] {
        link = std::filesystem::exists(home.dir() / "pair.txt") ? read_file(home.dir() / "pair.txt") : "";
        return link.ends_with("\n");
      }, 60s)) {
    return fail(ErrorKind::kTimeout, "no pairing text: {}", home.program().err());
  }
  link.pop_back();
  if (!owner.wait_online()) return fail(ErrorKind::kTimeout, "owner not online: {}", owner.program().err());
  TRY(api.send({{"type", "use_code"}, {"text", link}}));
  if (!api.wait_event("toast", 60s, [](const nlohmann::json& e) {
        return e.value("text", "").find("добавлено") != std::string::npos;
      })) {
    return fail(ErrorKind::kTimeout, "pairing failed: {}", owner.program().err());
  }
  const std::string home_id = home.id();
  if (!eventually([&] {
        return std::filesystem::exists(home.dir() / "link_peers.json") &&
               read_file(home.dir() / "link_peers.json").find(owner.id()) != std::string::npos;
      }, 60s)) {
    return fail(ErrorKind::kTimeout, "the home does not list the owner: {}", owner.program().err());
  }
  TRY(api.send({{"type", "home_watch"}, {"node", home_id}}));
  if (!api.wait_event("home", 60s, [](const nlohmann::json& e) { return e.value("kind", "") == "open"; })) {
    return fail(ErrorKind::kTimeout, "no watch of the home");
  }
  return home_id;
}

// The answer to the management request `cmd` of the owner (an event of `kind`, told apart
// from the watched events) or the error.
inline nlohmann::json home_cmd(ApiClient& api, const std::string& home_id, const nlohmann::json& cmd,
                               const std::string& kind) {
  using namespace std::chrono_literals;
  if (!api.send({{"type", "home_cmd"}, {"node", home_id}, {"cmd", cmd}})) return {{"error", "not sent"}};
  auto answer = api.wait_event("home", 60s, [&](const nlohmann::json& e) {
    const nlohmann::json ev = e.value("ev", nlohmann::json());
    return e.contains("error") || (ev.is_object() && ev.value("kind", "") == kind);
  });
  if (!answer) return {{"error", "no answer"}};
  return answer->contains("ev") ? (*answer)["ev"] : *answer;
}

}  // namespace korvel::testing
