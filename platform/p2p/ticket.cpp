#include "platform/p2p/ticket.h"

#include <atomic>
#include <charconv>

#include "base/codec.h"

namespace korvel::p2p {

namespace {

std::atomic<bool> g_allow_loopback_http{false};

constexpr uint8_t kTicketVersion = 0;

// Reads the binary payload front to back; every read checks the remaining length.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool take(std::size_t n, std::span<const uint8_t>* out) {
    if (data_.size() - pos_ < n) return false;
    *out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(uint8_t* v) {
    std::span<const uint8_t> b;
    if (!take(1, &b)) return false;
    *v = b[0];
    return true;
  }
  bool u16(uint16_t* v) {
    std::span<const uint8_t> b;
    if (!take(2, &b)) return false;
    *v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
  }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

std::unexpected<Error> truncated() { return fail(ErrorKind::kParse, "данные обрываются"); }

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

void test_allow_loopback_http(bool allow) { g_allow_loopback_http = allow; }

Status check_relay_url(std::string_view url) {
  if (url.size() > kRelayUrlMaxBytes) {
    return fail(ErrorKind::kParse, "адрес relay длиннее {} байт", kRelayUrlMaxBytes);
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      return fail(ErrorKind::kParse, "в адресе relay пробел или управляющий знак");
    }
  }
  std::string_view rest;
  bool plain = false;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
    plain = true;
  } else {
    return fail(ErrorKind::kParse, "адрес relay не https");
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return fail(ErrorKind::kParse, "в адресе relay нет узла");
  if (plain) {
    std::string_view name = host;
    if (!name.starts_with('[')) {
      name = name.substr(0, name.rfind(':'));
    } else if (auto end = name.find(']'); end != std::string_view::npos) {
      name = name.substr(0, end + 1);
    }
    if (!g_allow_loopback_http || !is_loopback_host(name)) {
      return fail(ErrorKind::kParse, "адрес relay не https");
    }
  }
  return {};
}

Result<ServiceUrl> parse_service_url(std::string_view text) {
  TRY(check_relay_url(text));
  ServiceUrl u;
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else {
    u.tls = false;
    u.port = 80;
    rest = text.substr(7);
  }
  if (rest.find_first_of("?#@") != std::string_view::npos) {
    return fail(ErrorKind::kParse, "в адресе запрос, метка или имя пользователя");
  }
  std::size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  u.path = std::string(path);
  std::string_view port_text;
  if (hostport.starts_with('[')) {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail(ErrorKind::kParse, "в адресе неверный узел IPv6");
    u.host = std::string(hostport.substr(1, end - 1));
    std::string_view after = hostport.substr(end + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail(ErrorKind::kParse, "в адресе неверный узел IPv6");
      port_text = after.substr(1);
    }
  } else {
    std::size_t colon = hostport.rfind(':');
    u.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
  }
  if (u.host.empty()) return fail(ErrorKind::kParse, "в адресе нет узла");
  if (!port_text.empty() || hostport.ends_with(':')) {
    unsigned v = 0;
    auto [p, e] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    if (e != std::errc() || p != port_text.data() + port_text.size() || v == 0 || v > 65535) {
      return fail(ErrorKind::kParse, "неверный порт в адресе");
    }
    u.port = static_cast<std::uint16_t>(v);
  }
  return u;
}

std::string socket_addr_text(const SocketAddr& addr) {
  if (addr.address().is_v6()) {
    return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  }
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::string NodeAddr::to_string() const {
  std::string out = id.to_hex();
  for (const auto& a : direct) {
    out += ' ';
    out += socket_addr_text(a);
  }
  if (relay_url) {
    out += " relay ";
    out += *relay_url;
  }
  return out;
}

Result<NodeAddr> Ticket::parse(std::string_view text) {
  if (text.size() > kTicketMaxChars) {
    return fail(ErrorKind::kParse, "тикет длиннее {} знаков", kTicketMaxChars);
  }
  if (!text.starts_with(kTicketPrefix)) {
    return fail(ErrorKind::kParse, "тикет не начинается с «{}»", kTicketPrefix);
  }
  auto payload = base32_decode(text.substr(kTicketPrefix.size()));
  if (!payload) return fail(ErrorKind::kParse, "тикет не в base32");

  Reader r(*payload);
  uint8_t version;
  if (!r.u8(&version)) return truncated();
  if (version != kTicketVersion) {
    return fail(ErrorKind::kParse, "неизвестная версия тикета {}", version);
  }
  NodeAddr addr;
  std::span<const uint8_t> id_bytes;
  if (!r.take(kKeyLen, &id_bytes)) return truncated();
  auto id = NodeId::from_bytes(id_bytes);
  if (!id) return fail(ErrorKind::kParse, "ключ узла в тикете: {}", id.error());
  addr.id = *id;

  uint16_t url_len;
  if (!r.u16(&url_len)) return truncated();
  if (url_len > kRelayUrlMaxBytes) {
    return fail(ErrorKind::kParse, "адрес relay длиннее {} байт", kRelayUrlMaxBytes);
  }
  if (url_len > 0) {
    std::span<const uint8_t> url;
    if (!r.take(url_len, &url)) return truncated();
    std::string text_url(as_text(url));
    if (auto ok = check_relay_url(text_url); !ok) return fail(ok.error());
    addr.relay_url = std::move(text_url);
  }

  uint8_t count;
  if (!r.u8(&count)) return truncated();
  if (count > kTicketMaxAddrs) {
    return fail(ErrorKind::kParse, "в тикете больше {} адресов", kTicketMaxAddrs);
  }
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t family;
    if (!r.u8(&family)) return truncated();
    asio::ip::address ip;
    std::span<const uint8_t> raw;
    if (family == 4) {
      if (!r.take(4, &raw)) return truncated();
      asio::ip::address_v4::bytes_type b;
      std::copy(raw.begin(), raw.end(), b.begin());
      ip = asio::ip::address_v4(b);
    } else if (family == 6) {
      if (!r.take(16, &raw)) return truncated();
      asio::ip::address_v6::bytes_type b;
      std::copy(raw.begin(), raw.end(), b.begin());
      ip = asio::ip::address_v6(b);
    } else {
      return fail(ErrorKind::kParse, "неизвестное семейство адреса {}", family);
    }
    uint16_t port;
    if (!r.u16(&port)) return truncated();
    if (port == 0) return fail(ErrorKind::kParse, "адрес с портом 0");
    addr.direct.emplace_back(ip, port);
  }
  if (!r.at_end()) return fail(ErrorKind::kParse, "лишние байты в конце тикета");
  return addr;
}

std::string Ticket::format(const NodeAddr& addr) {
  Bytes out;
  out.push_back(kTicketVersion);
  out.insert(out.end(), addr.id.bytes().begin(), addr.id.bytes().end());
  std::string_view url = addr.relay_url ? std::string_view(*addr.relay_url) : "";
  put_u16(out, static_cast<uint16_t>(url.size()));
  out.insert(out.end(), url.begin(), url.end());
  std::size_t count = std::min(addr.direct.size(), kTicketMaxAddrs);
  out.push_back(static_cast<uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& a = addr.direct[i];
    if (a.address().is_v4()) {
      out.push_back(4);
      auto b = a.address().to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(6);
      auto b = a.address().to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    put_u16(out, a.port());
  }
  return std::string(kTicketPrefix) + base32_encode(out);
}

}  // namespace korvel::p2p
