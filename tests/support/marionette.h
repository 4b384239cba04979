// A small client of the browser's remote protocol (Marionette) for tests and benches:
// TCP on 127.0.0.1, frames "<decimal length>:<JSON>", commands [0, id, name, params]
// answered by [1, id, error, result]. Every read is bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/os/fd.h"

namespace korvel::testing {

class Marionette {
 public:
  // Connects and reads the server's greeting.
  static Result<Marionette> connect(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Sends one command and waits for its answer: the result, or the answer's error as an
  // error with the remote message.
  Result<nlohmann::json> command(const std::string& name, const nlohmann::json& params = nlohmann::json::object(),
                                 std::chrono::milliseconds limit = std::chrono::seconds(60));

  // WebDriver:NewSession, then the chrome context for privileged scripts.
  Status start_chrome_session();
  // Runs `body` (the inside of an async function) in the current context; its value.
  Result<nlohmann::json> run_script(const std::string& body);

 private:
  explicit Marionette(OwnedFd fd) : fd_(std::move(fd)) {}
  Result<nlohmann::json> read_frame(std::chrono::steady_clock::time_point deadline);
  OwnedFd fd_;
  std::string buf_;
  uint64_t next_id_ = 1;
};

// The port the browser wrote into <profile>/MarionetteActivePort, once it is there.
std::optional<uint16_t> marionette_port(const std::filesystem::path& profile,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// A TCP port of 127.0.0.1 nobody listens on now (bound once and closed).
uint16_t closed_tcp_port();

// A program run to its end with the given environment: exit status (-1 after a
// signal) and its standard output and error.
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};
ProgramResult run_with_env(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           std::chrono::milliseconds limit = std::chrono::seconds(120));

// The environment of a launcher run: the current one without the variables that pick
// the user's folders and display, plus HOME and no relay or discovery service.
std::vector<std::string> isolated_env(const std::filesystem::path& home);

// Ends the process that holds core.lock of `data_dir` (core_lock_holder) and waits until
// it is gone; nothing when no server of the directory runs.
void stop_server_of(const std::filesystem::path& data_dir);

// The processes of a launcher run on `home` (every one started with HOME=home: the
// browser, its native host, a server either started) and every korvel-server running with
// `--data-dir data_dir`.
std::vector<int> programs_started_for(const std::filesystem::path& home, const std::filesystem::path& data_dir);

// Ends every program of a launcher run on `home` (its environment has HOME=home: the
// browser, its native host, a server either started) and every korvel-server running with
// `--data-dir data_dir`, and waits until they are gone, so that nothing outlives its test or
// writes into a removed folder. The launcher and the host start a server and leave it running.
void stop_programs_started_for(const std::filesystem::path& home, const std::filesystem::path& data_dir);

}  // namespace korvel::testing
