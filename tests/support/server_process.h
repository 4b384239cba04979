// The real korvel-server program on a temporary data directory, for tests that run
// devices as separate processes on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "host/service_conn.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// The built server program.
std::filesystem::path server_program_path();

// The environment of a device with a home folder that does not exist, so that its Cloud
// folder is <data dir>/cloud. (Its link keeps its port across restarts by itself.)
std::vector<std::string> device_env(const TempDir& tmp, const std::string& tag);
// That Cloud folder of the device `tag` on `tmp`.
std::filesystem::path device_cloud(const TempDir& tmp, const std::string& tag);

// One run of the program with its standard output and error in files under `tmp`
// (<tag>.out, <tag>.err); killed when it goes. No relay or discovery service, no
// desktop, a home folder of its own; `env` adds or overrides variables.
class ServerProgram {
 public:
  ServerProgram(const TempDir& tmp, std::vector<std::string> args, const std::string& tag,
                std::vector<std::string> env = {});
  // Another program of the build (korvel-host, korvel-relay) run the same way.
  ServerProgram(const std::filesystem::path& program, const TempDir& tmp, std::vector<std::string> args,
                const std::string& tag, std::vector<std::string> env = {});
  ~ServerProgram();
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

  // The exit code once it ended by itself within `limit`; nothing otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Ends it with SIGKILL now (a crash as the device sees it).
  void kill();
  bool stderr_has(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool stdout_has(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::string err() const;
  std::string out() const;
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A device: the server on <tmp>/<tag> as its data directory, headless unless asked
// otherwise (a server with its window side has a communicator and a local Cloud).
class ServerDevice {
 public:
  ServerDevice(const TempDir& tmp, const std::string& tag, std::vector<std::string> env = {}, bool headless = true);

  const std::filesystem::path& dir() const { return dir_; }
  ServerProgram& program() { return *program_; }
  // Waits until the link is up («link: в сети»); false after `limit`.
  bool wait_online(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The device's id (64 lower-case hex) from its log; empty before the link started.
  std::string id() const;
  // The text of its journal ("" before it has one).
  std::string journal() const;
  // Kills the process and starts it again on the same data directory (the log files
  // get a new tag so the old ones stay readable).
  void restart();
  void kill() { program_->kill(); }

 private:
  const TempDir& tmp_;
  std::string tag_;
  std::vector<std::string> env_;
  bool headless_ = true;
  std::filesystem::path dir_;
  int runs_ = 0;
  std::unique_ptr<ServerProgram> program_;
};

// One window's connection to a server's local API (after the hello).
class ApiClient {
 public:
  static Result<ApiClient> connect(const std::filesystem::path& data_dir);

  Status send(const nlohmann::json& command);
  // The next frame whose "type" is `type` (and that `accept` takes, when given) within
  // `limit`; frames before it are kept in seen(). Nothing on time-out or close.
  std::optional<nlohmann::json> wait_event(std::string_view type,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20),
                                           const std::function<bool(const nlohmann::json&)>& accept = {});
  // Sends `command` and waits for the event of `type`.
  std::optional<nlohmann::json> call(const nlohmann::json& command, std::string_view type,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::vector<nlohmann::json>& seen() const { return seen_; }
  int fd() const { return fd_.get(); }

 private:
  explicit ApiClient(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
  std::vector<nlohmann::json> seen_;
};

// A window's connection to `d` once its link is up (within `limit`); fails saying what did
// not happen in time, with the device's standard error.
Result<ApiClient> connect_online(ServerDevice& d, std::chrono::milliseconds limit = std::chrono::seconds(30));

// True once the "comm_contacts" list of `api` shows the entry of `id` in `state` (or, for
// an empty `state`, no entry of `id`), within `limit`.
bool contact_listed_as(ApiClient& api, const std::string& id, const std::string& state,
                       std::chrono::seconds limit = std::chrono::seconds(60));

// The text messages of the chat `chat` as "comm_chat" shows them (automatic lines left
// out); empty when it cannot be read. The second form polls until `cond` holds for them
// (within `limit`) and gives the last reading.
nlohmann::json chat_texts(ApiClient& api, const std::string& chat);
nlohmann::json chat_texts_until(ApiClient& api, const std::string& chat,
                                const std::function<bool(const nlohmann::json&)>& cond,
                                std::chrono::seconds limit = std::chrono::seconds(90));

// Pairs two running devices as own devices through their local APIs: the pairing text
// of A's "link_qr" is used as a code on B, then both list each other in
// link_peers.json. Fails with what went wrong.
Status pair_devices(ServerDevice& a, ServerDevice& b);

// Starts a laptop and a desktop (in that order) on `tmp` with device_env, both on line
// and paired; then makes the desktop the laptop's default storage device, which holds
// once the desktop's record has reached the laptop (within `limit`). The desktop is
// headless; the laptop too unless `laptop_headless` is false (then it has a local Cloud).
Status start_laptop_and_desktop(const TempDir& tmp, std::unique_ptr<ServerDevice>& laptop,
                                std::unique_ptr<ServerDevice>& desktop, bool laptop_headless = true,
                                std::chrono::milliseconds limit = std::chrono::seconds(60));

// The README's command that stops a server, as the README writes it; with `data_dir` it
// names that directory's core.lock in place of the default one. Empty when the README
// gives none.
std::string readme_stop_command(const std::filesystem::path& data_dir = {});

}  // namespace korvel::testing
