// `korvel-server console`: a live view of the running core for a terminal.
//
// It connects to the server of a data directory like any other local API client (so it
// counts as a window), asks for the log stream ({"type":"logs_open"}) and every
// status_period for {"type":"core_status"}, prints the log lines and a summary plus one
// line per own device for each status, warns while no status has come for more than
// silence_limit, and reconnects after retry_pause when the connection ends. It never ends
// by itself. Everything goes to standard output, one whole line per write.
//
// Threads: the main thread connects, asks and watches the silence; one reader thread per
// connection prints what arrives (and probes the browser proxy); readers are never joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

struct ConsoleOptions {
  std::chrono::milliseconds status_period{5000};
  std::chrono::milliseconds retry_pause{2000};
  std::chrono::milliseconds silence_limit{8000};
};

[[noreturn]] void run_console(const std::filesystem::path& data_dir, const ConsoleOptions& options = {});

// What the "служба не отвечает" line tells the user to do: the command that starts the
// server of `data_dir` ("--data-dir" only when it is not the default directory).
std::string console_start_hint(const std::filesystem::path& data_dir);

// "HH:MM:SS" of a Unix time in UTC; before 1970: "00:00:00".
std::string console_time_stamp(int64_t unix_seconds);

// Sends {"type": name} as one frame. False when the whole frame was not written.
bool console_send_request(int fd, std::string_view name);

// The lines a "logs" event prints: the last 30 elements of "lines", oldest first, a
// non-text element as an empty line.
std::vector<std::string> console_log_lines(const nlohmann::json& event);

// Whether a SOCKS5 proxy on 127.0.0.1:port answers a greeting offering user name and
// password with 05 02, within 2 s for the connect and 2 s for the answer.
bool console_proxy_answers(uint16_t port);

// The summary line and the device lines of one status object. `proxy_answers` is asked
// only when "socks_port" is not 0.
std::vector<std::string> console_status_lines(const nlohmann::json& status, std::string_view stamp,
                                              const std::function<bool(uint16_t)>& proxy_answers);

}  // namespace korvel
