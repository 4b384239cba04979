/*
 * Builds and parses the byte layouts that the relay connection and the UDP echo share, working on
 * memory only and doing no I/O. Writers append to or return byte vectors, with integers
 * big-endian. Readers take untrusted spans, check lengths before touching bytes, and report bad
 * input as an error or nullopt. The echo functions build on the address functions, and each writer
 * must stay in step with its reader, since both ends of the wire depend on the same layout.
 */
#include "platform/p2p/relay_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace korvel::p2p::relay {

namespace {

constexpr std::string_view kAuthLabel = "korvel-relay auth v1";

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

// REQUIRES: a.size() + b.size() is at most kMaxFramePayload; it is not checked here, and
// parse_frame_header refuses more. A payload of 300 bytes gets the length bytes 00 00 01 2C.
void append_frame(std::vector<uint8_t>& out, FrameType type, std::span<const uint8_t> a,
                  std::span<const uint8_t> b) {
  std::size_t len = a.size() + b.size();
  out.push_back(static_cast<uint8_t>(type));
  out.push_back(uint8_t(len >> 24));
  out.push_back(uint8_t(len >> 16));
  out.push_back(uint8_t(len >> 8));
  out.push_back(uint8_t(len));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
}

// Judges the header alone, so an oversized length is refused before its payload is buffered: 65600
// passes, 65601 fails.
Result<std::pair<FrameType, std::size_t>> parse_frame_header(std::span<const uint8_t, kFrameHeader> h) {
  uint8_t t = h[0];
  if (t < 1 || t > 8) return fail(ErrorKind::kParse, "неизвестный кадр relay {}", t);
  std::size_t len = std::size_t(h[1]) << 24 | std::size_t(h[2]) << 16 | std::size_t(h[3]) << 8 | h[4];
  if (len > kMaxFramePayload) return fail(ErrorKind::kLimit, "кадр relay больше {} байт", kMaxFramePayload);
  return std::pair{static_cast<FrameType>(t), len};
}

// The parts are joined without lengths, so signer and verifier must agree on the label, the order
// and the size of each part.
std::vector<uint8_t> auth_message(std::span<const uint8_t> challenge, std::span<const uint8_t> exporter) {
  std::vector<uint8_t> m(kAuthLabel.begin(), kAuthLabel.end());
  m.insert(m.end(), challenge.begin(), challenge.end());
  m.insert(m.end(), exporter.begin(), exporter.end());
  return m;
}

void append_addr(std::vector<uint8_t>& out, const SocketAddr& addr) {
  auto ip = addr.address();
  // An IPv4 address in IPv6-mapped form is written as family 4, so one address has one encoding.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  if (ip.is_v4()) {
    out.push_back(4);
    auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  put_u16(out, addr.port());
}

// On failure `pos` stays where it was.
std::optional<SocketAddr> read_addr(std::span<const uint8_t> in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  uint8_t family = in[pos];
  std::size_t alen = family == 4 ? 4 : family == 6 ? 16 : 0;
  // An unknown family leaves alen 0. The check above keeps the subtraction from wrapping; IPv4
  // needs 7 bytes in all, IPv6 19.
  if (alen == 0 || in.size() - pos < 1 + alen + 2) return std::nullopt;
  const uint8_t* p = in.data() + pos + 1;
  asio::ip::address ip;
  if (family == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p, 4);
    ip = asio::ip::address_v4(b);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p, 16);
    ip = asio::ip::address_v6(b);
  }
  uint16_t port = uint16_t(p[alen] << 8 | p[alen + 1]);
  pos += 1 + alen + 2;
  return SocketAddr(ip, port);
}

bool is_side_packet(std::span<const uint8_t> data) {
  // Strictly longer than the magic, so callers may read the kind byte right after it.
  return data.size() > kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), data.begin());
}

std::vector<uint8_t> echo_request(const TxId& tx) {
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(kEchoRequest);
  out.insert(out.end(), tx.begin(), tx.end());
  return out;
}

std::vector<uint8_t> echo_answer(const TxId& tx, const SocketAddr& seen) {
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(kEchoAnswer);
  out.insert(out.end(), tx.begin(), tx.end());
  append_addr(out, seen);
  return out;
}

std::optional<TxId> parse_echo_request(std::span<const uint8_t> data) {
  if (!is_side_packet(data) || data[kMagic.size()] != kEchoRequest) return std::nullopt;
  // Exactly 8 + 1 + 12 = 21 bytes; trailing data is refused.
  if (data.size() != kMagic.size() + 1 + kTxIdLen) return std::nullopt;
  TxId tx;
  std::memcpy(tx.data(), data.data() + kMagic.size() + 1, kTxIdLen);
  return tx;
}

std::optional<EchoAnswer> parse_echo_answer(std::span<const uint8_t> data) {
  if (!is_side_packet(data) || data[kMagic.size()] != kEchoAnswer) return std::nullopt;
  std::size_t pos = kMagic.size() + 1;
  if (data.size() < pos + kTxIdLen) return std::nullopt;
  EchoAnswer a;
  std::memcpy(a.tx.data(), data.data() + pos, kTxIdLen);
  pos += kTxIdLen;
  auto seen = read_addr(data, pos);
  // The address must end the packet, so a valid answer has 28 bytes with IPv4 or 40 with IPv6.
  if (!seen || pos != data.size()) return std::nullopt;
  a.seen = *seen;
  return a;
}

Result<RelayUrl> parse_relay_url(std::string_view url) {
  auto u = parse_service_url(url);
  if (!u) return fail(u.error());
  // The relay protocol always runs over TLS, also in tests.
  if (!u->tls) return fail(ErrorKind::kParse, "адрес relay не https");
  return RelayUrl{std::move(u->host), u->port};
}

}  // namespace korvel::p2p::relay
