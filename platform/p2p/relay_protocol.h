// Wire format of our relay service, shared by the relay server and the endpoint's relay
// client, and of the small UDP packets that travel beside QUIC on the endpoint's sockets.
//
// Relay connection: TLS over TCP to the relay URL's host and port (443 by default). The
// client sends
//   GET /korvel-relay HTTP/1.1 / Host: <host> / Connection: Upgrade / Upgrade: korvel-relay/1
// and the server answers "HTTP/1.1 101 Switching Protocols" with the same Upgrade token
// (anything else ends the connection). From then on both sides speak frames:
//   u8 type | u32 BE payload length (at most kMaxFramePayload) | payload
// Types:
//   1 challenge    server → client: u8 version (1) | 32 random bytes
//   2 auth         client → server: 32 node id | 64 Ed25519 signature of auth_message()
//   3 server-info  server → client, once the signature holds: observed address of the
//                  client's TCP connection (addr encoding below) | u16 BE UDP echo port
//                  (0 = none)
//   4 send-packet  client → server: 32 destination node id | packet bytes
//   5 recv-packet  server → client: 32 source node id | packet bytes
//   6 keep-alive   either way, empty
//   7 peer-gone    server → client: 32 node id that is not connected here
//   8 close        server → client: UTF-8 reason; the server then ends the connection
// The signature covers the challenge and a TLS exporter value of the session, so an
// answer cannot be replayed to another relay or through another TLS session. The relay
// sees only node ids and already-encrypted QUIC packets.
//
// Address encoding: u8 family (4 or 6) | 4 or 16 address bytes | u16 BE port.
//
// UDP side packets start with kMagic (its first byte has the QUIC fixed bit clear, so no
// QUIC packet looks like one), then a u8 kind:
//   0x10 echo request  client → relay UDP echo port: 12-byte transaction id
//   0x11 echo answer   relay → client: 12-byte transaction id | the request's source
//                      address as the relay saw it (addr encoding)
//   0x20 sealed        peer → peer, over UDP or inside relay packets: 32 sender node id |
//                      24-byte nonce | crypto_box of a probe message (see path.h)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/p2p/identity.h"
#include "platform/p2p/ticket.h"

namespace korvel::p2p::relay {

inline constexpr std::string_view kUpgradeToken = "korvel-relay/1";
inline constexpr std::string_view kHttpPath = "/korvel-relay";
inline constexpr std::size_t kMaxHttpHead = 8192;
inline constexpr std::size_t kFrameHeader = 5;
inline constexpr std::size_t kMaxFramePayload = 65536 + 64;
inline constexpr std::size_t kMaxPacket = 65536;  // the largest packet a frame carries
inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kChallengeLen = 32;
inline constexpr std::string_view kExporterLabel = "EXPORTER-korvel-relay-auth";

enum class FrameType : uint8_t {
  kChallenge = 1,
  kAuth = 2,
  kServerInfo = 3,
  kSendPacket = 4,
  kRecvPacket = 5,
  kKeepAlive = 6,
  kPeerGone = 7,
  kClose = 8,
};

// Appends one frame whose payload is `a` followed by `b`.
void append_frame(std::vector<uint8_t>& out, FrameType type, std::span<const uint8_t> a,
                  std::span<const uint8_t> b = {});
// Type and payload length of a frame header; an error for an unknown type or an
// oversized payload.
Result<std::pair<FrameType, std::size_t>> parse_frame_header(std::span<const uint8_t, kFrameHeader> h);

// The bytes a client signs: a fixed label, the challenge and the TLS exporter value.
std::vector<uint8_t> auth_message(std::span<const uint8_t> challenge, std::span<const uint8_t> exporter);

void append_addr(std::vector<uint8_t>& out, const SocketAddr& addr);
// Reads one address at `pos`, advancing it.
std::optional<SocketAddr> read_addr(std::span<const uint8_t> in, std::size_t& pos);

// UDP side packets.
inline constexpr std::array<uint8_t, 8> kMagic = {0x00, 'k', 'o', 'r', 'v', 'e', 'l', 0x01};
inline constexpr uint8_t kEchoRequest = 0x10;
inline constexpr uint8_t kEchoAnswer = 0x11;
inline constexpr uint8_t kSealed = 0x20;
inline constexpr std::size_t kTxIdLen = 12;
using TxId = std::array<uint8_t, kTxIdLen>;

bool is_side_packet(std::span<const uint8_t> data);

// The request/answer of the UDP echo.
std::vector<uint8_t> echo_request(const TxId& tx);
std::vector<uint8_t> echo_answer(const TxId& tx, const SocketAddr& seen);
struct EchoAnswer {
  TxId tx;
  SocketAddr seen;
};
std::optional<TxId> parse_echo_request(std::span<const uint8_t> data);
std::optional<EchoAnswer> parse_echo_answer(std::span<const uint8_t> data);

// A relay URL taken apart: https://host[:port][/...]. Brackets around an IPv6 host are
// removed.
struct RelayUrl {
  std::string host;
  uint16_t port = 443;
};
Result<RelayUrl> parse_relay_url(std::string_view url);

}  // namespace korvel::p2p::relay
