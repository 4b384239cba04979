// Small stand-ins for home routers on 127.0.0.1, shared by the port-mapping tests: a
// gateway answering PCP and NAT-PMP, and a UPnP Internet gateway device over HTTP (on a
// small HTTP server that other tests use too).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <fmt/format.h>

namespace korvel::p2p::testing {

// An address from a block reserved for documentation. Both responders report it, so tests can
// compare against this one constant.
inline const auto kExternal = asio::ip::make_address_v4("203.0.113.5");

// These four work byte by byte in network order, so the offset in a packet needs no alignment: the
// bytes 04 d2 read as 1234.
inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
inline void wr16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// A gateway on a loopback address (127.0.0.1 unless told) answering NAT-PMP and (when
// `pcp`) PCP MAP requests; the mapped port is the internal port + 1000. Records the
// lifetimes it was asked for.
class GatewayResponder {
 public:
  // With port 0 the kernel picks the port. A failed bind does not throw: ok() turns false and no
  // thread starts, so check ok() before relying on any answer.
  GatewayResponder(uint16_t port, bool pcp, asio::ip::address_v4 addr = asio::ip::address_v4::loopback())
      : pcp_(pcp) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr.to_uint());
    sa.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // Reads back the port really bound, which matters when 0 was asked for.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~GatewayResponder() {
    // run() looks at stop_ at least every 50 ms while idle, so the join is short. The socket is
    // closed only after the thread using it has ended.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::vector<uint32_t> lifetimes() {
    // Hands out a copy made under the lock, so a test may poll this while run() is appending.
    std::lock_guard lock(mu_);
    return lifetimes_;
  }

 private:
  void run() {
    uint8_t buf[1100];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout and a poll error both lead back to the stop_ check. An unlimited wait would
      // leave the destructor hanging on a quiet socket.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Version and opcode fill the first two bytes; a shorter datagram or a failed receive (-1)
      // is dropped.
      if (n < 2) continue;
      // Zeroed for each request, so bytes a branch does not write go out as 0, among them the
      // NAT-PMP result code for success.
      uint8_t out[1100] = {};
      std::size_t olen = 0;
      if (buf[0] == 0 && buf[1] == 0) {  // NAT-PMP public address
        // A NAT-PMP answer carries the request's opcode plus 128: 128 here, 129 for the mapping
        // below.
        out[1] = 128;
        wr32(out + 4, 1);
        auto b = kExternal.to_bytes();
        std::copy(b.begin(), b.end(), out + 8);
        olen = 12;
      } else if (buf[0] == 0 && buf[1] == 1 && n >= 12) {  // NAT-PMP UDP mapping
        uint32_t life = rd32(buf + 8);
        record(life);
        out[1] = 129;
        wr32(out + 4, 1);
        // The internal port is copied as raw bytes, already in network order.
        std::memcpy(out + 8, buf + 4, 2);
        // Lifetime 0 asks for removal and is answered with port 0. Otherwise internal port 41641
        // gives 42641.
        wr16(out + 10, life ? uint16_t(rd16(buf + 4) + 1000) : 0);
        wr32(out + 12, life);
        olen = 16;
      } else if (buf[0] == 2 && pcp_ && n >= 60 && buf[1] == 1) {  // PCP MAP
        uint32_t life = rd32(buf + 4);
        record(life);
        // Starting from the request returns its nonce, protocol and internal port unchanged, which
        // a PCP client needs to match the answer. The fields that differ in a response are
        // overwritten below.
        std::memcpy(out, buf, 60);
        // The response bit 0x80 with the MAP opcode 1.
        out[1] = 0x81;
        out[2] = 0;
        out[3] = 0;  // success
        wr32(out + 8, 1);  // epoch
        // In the request, bytes 8 to 23 held the client's address; in the response they are the
        // epoch and these 12 reserved bytes.
        std::memset(out + 12, 0, 12);
        wr16(out + 42, life ? uint16_t(rd16(buf + 40) + 1000) : 0);
        // PCP carries addresses in 16 bytes, so the IPv4 one goes out in mapped form: ten zero
        // bytes, two of 0xff, then the four address bytes, as in ::ffff:203.0.113.5.
        std::memset(out + 44, 0, 10);
        out[54] = out[55] = 0xff;
        auto b = kExternal.to_bytes();
        std::copy(b.begin(), b.end(), out + 56);
        olen = 60;
      } else if (buf[0] == 2) {  // a NAT-PMP-only gateway: unsupported version
        // Version 0 with result 1 tells a PCP client that this gateway speaks only NAT-PMP. With
        // pcp_ set, version 2 requests that are not a full MAP end up here too.
        out[0] = 0;
        out[1] = uint8_t(0x80 | (buf[1] & 0x7f));
        wr16(out + 2, 1);
        olen = 8;
      } else {
        // No answer at all: the client sees silence and has to run into its own timeout.
        continue;
      }
      ::sendto(fd_, out, olen, 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  // Called before the answer is sent, so a test that has seen a mapping also finds its lifetime in
  // the list.
  void record(uint32_t life) {
    std::lock_guard lock(mu_);
    lifetimes_.push_back(life);
  }

  bool pcp_;
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint32_t> lifetimes_;
};

// One HTTP/1.1 request per connection on 127.0.0.1, served on a thread of its own:
// `answer` gets the request (head and Content-Length body) and returns the status line's
// code and text, the content type and the body.
class LoopbackHttpServer {
 public:
  // The fields go into the response as they are, so `status` needs both code and text. An empty
  // body is sent with Content-Length 0.
  struct Reply {
    std::string status = "200 OK";
    std::string type = "text/plain";
    std::string body;
  };
  using Answer = std::function<Reply(const std::string& request)>;

  // The thread starts last, once fd_ and port_ are set. `answer` runs on that thread, so whatever
  // it captures must outlive the server and be guarded if the test reads it too.
  explicit LoopbackHttpServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackHttpServer() {
    stop_ = true;
    // This may wait for the connection in hand, where each read can stay silent for up to 2 s.
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve(int c) {
    std::string req;
    char buf[4096];
    // npos means the end of the head has not been seen yet. After that it holds the full request
    // size: a head ending at offset 180 with a body of 300 bytes gives 180 + 4 + 300 = 484.
    std::size_t need = std::string::npos;
    while (req.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      // A client silent for 2 s gets no answer, just the close in run(). One that ends its sending
      // side leaves the loop below and is answered on what has arrived.
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, std::size_t(n));
      std::size_t head = req.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        std::size_t cl = 0;
        // The search is case-sensitive, hence the two spellings. `pos < head` keeps the same text
        // inside a body from being taken for the header. The name with its colon is 15 characters,
        // and stoul skips the space after it.
        if (auto pos = req.find("Content-Length:"); pos != std::string::npos && pos < head) {
          cl = std::stoul(req.substr(pos + 15));
        } else if (auto pos2 = req.find("CONTENT-LENGTH:"); pos2 != std::string::npos && pos2 < head) {
          cl = std::stoul(req.substr(pos2 + 15));
        }
        need = head + 4 + cl;
      }
      if (need != std::string::npos && req.size() >= need) break;
    }
    Reply r = answer_(req);
    std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                                  "Connection: close\r\n\r\n{}",
                                  r.status, r.type, r.body.size(), r.body);
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  void run() {
    // Connections are served one after another on this thread, so answer_ never runs twice at
    // once; further clients wait in the listen queue meanwhile.
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An Internet gateway device over HTTP on 127.0.0.1: its root description and the SOAP
// actions of WANIPConnection. The first AddPortMapping with a lease is refused with 725
// (permanent leases only), as some routers do.
class UpnpResponder {
 public:
  UpnpResponder() : http_([this](const std::string& req) { return serve(req); }) {}
  std::string desc_url() const { return fmt::format("http://127.0.0.1:{}/desc.xml", http_.port()); }
  std::vector<std::string> actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }

 private:
  static constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

  // The port is known only at run time, so URLBase is filled in for each request; the relative
  // /ctl then resolves to this server. The service sits two device lists deep, as in a real
  // gateway's description.
  std::string description() const {
    return fmt::format(
        R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<URLBase>http://127.0.0.1:{}/</URLBase>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>test gateway</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>)",
        http_.port(), kService);
  }

  std::string soap(const std::string& action, const std::string& body) {
    {
      // Recorded before the action is judged, so a refused AddPortMapping appears in actions() as
      // well. The lock covers just the append.
      std::lock_guard lock(mu_);
      actions_.push_back(action);
    }
    if (action == "GetExternalIPAddress") {
      return fmt::format("<u:GetExternalIPAddressResponse xmlns:u=\"{}\"><NewExternalIPAddress>{}"
                         "</NewExternalIPAddress></u:GetExternalIPAddressResponse>",
                         kService, kExternal.to_string());
    }
    // Each request with a lease other than 0 is refused, not just the first, and so is one without
    // the field. A lease of 120 fails; the closing `<` in the pattern makes sure that 0 is the
    // whole value.
    if (action == "AddPortMapping" && body.find("<NewLeaseDuration>0<") == std::string::npos) {
      // A marker for serve(), which swaps it for a SOAP fault; it is not sent to the client.
      return "FAULT725";
    }
    // Any other action, DeletePortMapping included, succeeds with an empty response element.
    return fmt::format("<u:{}Response xmlns:u=\"{}\"></u:{}Response>", action, kService, action);
  }

  LoopbackHttpServer::Reply serve(const std::string& req) {
    LoopbackHttpServer::Reply r;
    r.type = "text/xml";
    std::string& status = r.status;
    std::string& body = r.body;
    if (req.starts_with("GET /desc.xml")) {
      body = description();
    } else if (req.starts_with("POST /ctl")) {
      // The action name stands between the first # and the next quote: a SOAPAction header ending
      // in `WANIPConnection:1#AddPortMapping"` gives AddPortMapping. Without a # the action is
      // empty.
      std::size_t hash = req.find('#');
      std::size_t end = req.find('"', hash);
      std::string action = hash == std::string::npos ? "" : req.substr(hash + 1, end - hash - 1);
      std::string inner = soap(action, req);
      if (inner == "FAULT725") {
        // UPnP reports a refused action as HTTP 500 with the error code inside the fault, so the
        // client has to read the body of a failed request.
        status = "500 Internal Server Error";
        inner = "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>725</errorCode>"
                "<errorDescription>OnlyPermanentLeasesSupported</errorDescription></UPnPError>"
                "</detail></s:Fault>";
      }
      body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
             inner + "</s:Body></s:Envelope>";
    } else {
      status = "404 Not Found";
    }
    return r;
  }

  std::mutex mu_;
  std::vector<std::string> actions_;
  LoopbackHttpServer http_;  // last: it calls serve() until it is gone
};

}  // namespace korvel::p2p::testing
