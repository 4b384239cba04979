// The local API of korvel-server: its port file, its token and the hello that admits a
// connection.
//
// The server listens on 127.0.0.1 with a port the system picks at each start, and
// announces it with a fresh token in the port file of the data directory:
//   korvel-server.port  compact JSON {"port":<1..65535>,"token":"<64 lower-case hex>"},
//                       mode 0600, replaced atomically at every start, never deleted.
// Readers take "port" only as a JSON integer 1..65535 («порт службы» otherwise) and
// "token" when it is a string (else the empty text); other keys are ignored.
//
// A client's first frame is the hello {"token":…,"type":"server_hello"}; the server
// answers nothing, neither on admission nor on refusal (it closes the connection).
// Anything that can read the data directory can use the core, and nothing else can.
//
// Thread safety: every function may be called from any thread; none keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/service_conn.h"

namespace korvel {

class SocketOwners;

inline constexpr std::string_view kPortFileName = "korvel-server.port";
inline constexpr std::string_view kHelloType = "server_hello";

// What a hello may cost before its token is checked: a small frame, soon.
inline constexpr uint32_t kHelloMaxLen = 64 * 1024;
inline constexpr std::chrono::milliseconds kHelloDeadline{10000};

// "port" and "token" of a port file.
struct ServicePortInfo {
  uint16_t port = 0;
  std::string token;
};

// 64 lower-case hexadecimal digits from two independent 16-byte draws of the system's
// cryptographic random source.
std::string make_local_api_token();

// {"port":…,"token":…}, compact, keys sorted.
std::string service_port_file_text(uint16_t port, std::string_view token);
// The reader rules above on a text / on the file of a data directory (a missing or
// unreadable file gives the system's message, a text that is not JSON the reader's).
Result<ServicePortInfo> parse_service_port_file(std::string_view text);
Result<ServicePortInfo> read_service_port_file(const std::filesystem::path& data_dir);

// The hello frame's text, compact with sorted keys.
std::string server_hello_text(std::string_view token);

// The bound listener of one server run with its token.
struct LocalApiListener {
  OwnedFd fd;  // listening, close-on-exec, blocking
  uint16_t port = 0;
  std::string token;
};

// Binds 127.0.0.1 port 0 (backlog 128), makes the token and writes the port file. A
// failure to bind, to read the bound address or to write the file closes the listener and
// is returned.
Result<LocalApiListener> server_port_file(const std::filesystem::path& data_dir);

// The checks of a hello payload in order: JSON (the reader's message), "type" exactly
// "server_hello" («первый кадр — не server_hello»), "token" a string equal to a non-empty
// expected token, compared in constant time («неверный токен»).
Status check_server_hello(std::string_view payload, std::string_view expected_token);

// Admission of one accepted connection: reads the first frame, at most kHelloMaxLen bytes
// within `deadline`, and checks it. A connection that ends before the length arrived
// gives «нет приветствия»; one that sends no whole hello in time «нет приветствия за {} с».
// Writes nothing to the connection.
Status admit_connection(int fd, std::string_view expected_token,
                        std::chrono::milliseconds deadline = kHelloDeadline);

// Client side, before the token is sent: the socket at the other end of the connected
// loopback stream `fd` must belong to this process's user (platform/os/socket_owner.h;
// the system's owners unless `owners` is given). Another user may have bound the port
// after our server ended; it must never see our token.
Status local_api_check_peer_owner(int fd);
Status local_api_check_peer_owner(int fd, const SocketOwners& owners);

}  // namespace korvel
