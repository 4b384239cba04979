// korvel-server: the background program that owns the core of one data directory.
//
// Command line (arguments after the program name); any other argument is ignored:
//   -V, --version      anywhere: "korvel-server 1.0.9" on standard output, exit 0, first
//   -h, --help         anywhere (after the version): the usage on standard output, exit 0
//   --data-dir DIR     the first occurrence; the argument after it, whatever it is, is the
//                      directory; the default one when nothing (or an empty text) follows
//   console | pair     first argument only: the subcommands (see host/console.h)
//   --headless         anywhere: no tray, no idle watcher, platform name from the host
// Exit codes: 0 (version, help, directory already served, pair showed a code, stopped
// by SIGTERM, SIGINT or SIGHUP), 1 (start failure, or the core did not stop in time),
// 2 (pair: the node has an owner), 3 (pair: no code yet). A running server never exits
// by itself, nor because a connection could not be served.
//
// At start, with the lock held: temporary files of interrupted atomic writes are removed
// from the data directory, and the rights of the group and others are taken from the
// directory and its entries, one log line each. Every program runs with umask 077.
//
// Files of the data directory written at start, in this order:
//   core.lock           flock'd for the whole run, holds our pid (host/service_conn.h)
//   server.stamp        "<size>-<mtime seconds>.<9-digit nanoseconds>" of the executable,
//                       one line without a line break; empty when unreadable
//   korvel-server.port  the local API (host/local_api.h)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

inline constexpr std::string_view kServerStampFile = "server.stamp";

enum class ServerCommand { kVersion, kHelp, kServe, kConsole, kPair };

struct ServerArgs {
  ServerCommand command = ServerCommand::kServe;
  std::filesystem::path data_dir;  // browser_data_dir() unless given
  bool headless = false;           // never set for the subcommands
};

// The usage text of --help.
extern const std::string_view kServerUsage;

ServerArgs parse_server_args(const std::vector<std::string_view>& args);

// The program: parses, then runs the version line, a subcommand or the server. The exit
// code (the server itself returns only on a failed start or a busy directory).
int server_main(const std::vector<std::string_view>& args);

// The start, the local API on the host's runtime, and the orderly stop on SIGTERM or
// SIGINT: the windows are closed, then the core's loop ends. Success when another process
// holds the data directory (after the busy line) or after such a stop; an error when the
// start fails.
Status run_server(const std::filesystem::path& data_dir);

// The process id in core.lock: the text trimmed, an unsigned 32-bit decimal number, a
// leading '+' allowed; nothing otherwise.
std::optional<uint32_t> read_lock_pid(const std::filesystem::path& data_dir);
// "Some(123)", or "None" when the lock file names no process, as the busy line shows it.
std::string lock_pid_text(std::optional<uint32_t> pid);

// The stamp of the executable at `exe` (links followed); empty when it cannot be read.
std::string server_stamp_text(const std::filesystem::path& exe);

// The trimmed content of `hostname_file` when it is not empty, else «Сервер».
std::string headless_platform_name(const std::filesystem::path& hostname_file = "/etc/hostname");

// The pair subcommand: prints the pairing code of pair.txt (with a QR code for the
// terminal) while the node has no owner, or tells an owned node (whose code, if pair.txt
// is still there, is no longer accepted) from one whose code is not there yet. Reads two
// files and writes none. The exit code: 0 code shown, 2 already owned, 3 no code yet.
int run_pair(const std::filesystem::path& data_dir);


}  // namespace korvel
