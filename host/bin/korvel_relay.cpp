// korvel-relay: the relay server that endpoints use when they cannot reach each other
// directly. Meant for a public machine; it forwards only already-encrypted QUIC packets.
//
//   korvel-relay [--listen ADDR:PORT] (--cert FILE --key FILE | --self-signed NAME...)
//                [--cert-out FILE] [--max-clients N] [--max-pending N]
//                [--max-pending-per-source N] [--queue-bytes N] [--no-udp-echo]
//                [--discovery PATH]
//   korvel-relay --version | --help
//
// Without --cert/--key it makes a self-signed certificate for the given names (default:
// the listen address); --cert-out writes the certificate it presents, for clients that
// take it as their trust anchor. --max-clients bounds logged-in clients; --max-pending and
// --max-pending-per-source bound connections that have not logged in yet (per source: an
// IPv4 address or an IPv6 /64). --discovery also serves the discovery service (signed
// address records) on the same listener under the base path PATH (e.g. /disc). Once
// listening it prints one line "url=<url> tcp=<port> udp=<port>" (with discovery, then
// " discovery=<url>") on stdout, then runs until SIGINT or SIGTERM. A wrong command line
// is one Russian line on standard error and exit code 2.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "core/version.h"
#include "platform/p2p/relay_server.h"

namespace {

using namespace korvel;

constexpr std::string_view kUsage =
    "Использование:\n"
    "  korvel-relay [--listen АДРЕС:ПОРТ] (--cert ФАЙЛ --key ФАЙЛ | --self-signed ИМЯ…)\n"
    "               [--cert-out ФАЙЛ] [--max-clients N] [--max-pending N]\n"
    "               [--max-pending-per-source N] [--queue-bytes N] [--no-udp-echo]\n"
    "               [--discovery ПУТЬ]\n"
    "  korvel-relay --version | --help\n"
    "\n"
    "Ретранслятор Korvel для устройств, которые не достают друг друга напрямую; пересылает\n"
    "только уже зашифрованные пакеты QUIC.\n"
    "  --listen АДРЕС:ПОРТ        где слушать (TCP и UDP; порт по умолчанию 443)\n"
    "  --cert ФАЙЛ --key ФАЙЛ     сертификат TLS и его ключ (PEM)\n"
    "  --self-signed ИМЯ          без --cert: самоподписанный сертификат на это имя\n"
    "                             (можно несколько раз; по умолчанию адрес --listen)\n"
    "  --cert-out ФАЙЛ            записать предъявляемый сертификат (для клиентов,\n"
    "                             которые доверяют ему напрямую)\n"
    "  --max-clients N            сколько вошедших клиентов одновременно\n"
    "  --max-pending N            сколько ещё не вошедших соединений\n"
    "  --max-pending-per-source N сколько не вошедших с одного адреса IPv4 или сети IPv6 /64\n"
    "  --queue-bytes N            очередь одного клиента в байтах\n"
    "  --no-udp-echo              не отвечать на UDP-эхо\n"
    "  --discovery ПУТЬ           также служба поиска адресов под этим путём (например /disc)\n"
    "Запустившись, пишет строку «url=… tcp=… udp=…» (и « discovery=…») и работает до\n"
    "SIGINT или SIGTERM.\n";

constexpr std::string_view kHelpHint = "; справка: korvel-relay --help\n";

Result<asio::ip::tcp::endpoint> parse_listen(std::string_view text) {
  std::string_view host = text, port = "443";
  if (text.starts_with('[')) {
    auto end = text.find(']');
    if (end == std::string_view::npos) return fail(ErrorKind::kParse, "адрес «{}» не разобран", text);
    host = text.substr(1, end - 1);
    if (end + 1 < text.size()) {
      if (text[end + 1] != ':') return fail(ErrorKind::kParse, "адрес «{}» не разобран", text);
      port = text.substr(end + 2);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  asio::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return fail(ErrorKind::kParse, "адрес «{}» не разобран", host);
  unsigned long p = 0;
  try {
    std::size_t used = 0;
    p = std::stoul(std::string(port), &used);
    if (used != port.size() || p > 65535) return fail(ErrorKind::kParse, "порт «{}» не разобран", port);
  } catch (...) {
    return fail(ErrorKind::kParse, "порт «{}» не разобран", port);
  }
  return asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(p));
}

Result<std::size_t> parse_count(std::string_view text) {
  try {
    std::size_t used = 0;
    unsigned long long v = std::stoull(std::string(text), &used);
    if (used == text.size() && v > 0) return static_cast<std::size_t>(v);
  } catch (...) {
    // Not a number or out of range: refused below like any other bad text.
  }
  return fail(ErrorKind::kParse, "число «{}» не разобрано", text);
}

int relay_main(const std::vector<std::string_view>& args) {
  p2p::RelayServerConfig cfg;
  std::string cert_out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (a == "-V" || a == "--version") {
      fmt::print("korvel-relay {}\n", kCoreVersion);
      return 0;
    }
    if (a == "--no-udp-echo") {
      cfg.udp_echo = false;
      continue;
    }
    static constexpr std::string_view kValueFlags[] = {
        "--listen",      "--cert",        "--key",           "--self-signed",           "--discovery",
        "--cert-out",    "--max-clients", "--max-pending",   "--max-pending-per-source", "--queue-bytes"};
    if (std::find(std::begin(kValueFlags), std::end(kValueFlags), a) == std::end(kValueFlags)) {
      fmt::print(stderr, "korvel-relay: неизвестный ключ «{}»{}", a, kHelpHint);
      return 2;
    }
    auto v = value();
    if (!v) {
      fmt::print(stderr, "korvel-relay: после {} нужно значение{}", a, kHelpHint);
      return 2;
    }
    Status ok;
    if (a == "--listen") {
      auto ep = parse_listen(*v);
      if (ep) cfg.listen = *ep;
      else ok = fail(ep.error());
    } else if (a == "--cert") {
      cfg.cert_file = std::string(*v);
    } else if (a == "--key") {
      cfg.key_file = std::string(*v);
    } else if (a == "--self-signed") {
      cfg.self_signed_names.emplace_back(*v);
    } else if (a == "--discovery") {
      if (!v->empty() && !v->starts_with('/')) {
        ok = fail(ErrorKind::kParse, "путь поиска «{}» должен начинаться с «/»", *v);
      } else {
        cfg.discovery_path = std::string(*v);
      }
    } else if (a == "--cert-out") {
      cert_out = std::string(*v);
    } else if (a == "--max-clients" || a == "--max-pending" || a == "--max-pending-per-source" ||
               a == "--queue-bytes") {
      auto n = parse_count(*v);
      if (!n) ok = fail(n.error());
      else if (a == "--max-clients") cfg.max_clients = *n;
      else if (a == "--max-pending") cfg.max_pending = *n;
      else if (a == "--max-pending-per-source") cfg.max_pending_per_source = *n;
      else cfg.client_queue_bytes = *n;
    }
    if (!ok) {
      fmt::print(stderr, "korvel-relay: {:#}{}", ok.error(), kHelpHint);
      return 2;
    }
  }

  // Signals are taken by sigwait below, so they are blocked before any thread starts.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Every client holds a descriptor: the usual soft limit of 1024 is far below the caps.
  if (rlimit lim; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  auto server = p2p::RelayServer::start(cfg);
  if (!server) {
    fmt::print(stderr, "korvel-relay: {:#}\n", server.error());
    return 1;
  }
  if (!cert_out.empty()) {
    if (auto ok = write_file_atomic(cert_out, (*server)->cert_pem()); !ok) {
      fmt::print(stderr, "korvel-relay: {:#}\n", ok.error());
      return 1;
    }
  }
  std::string line =
      fmt::format("url={} tcp={} udp={}", (*server)->url(), (*server)->tcp_endpoint().port(), (*server)->udp_port());
  if (cfg.discovery_path) line += fmt::format(" discovery={}", (*server)->discovery_url());
  fmt::print("{}\n", line);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_set, &sig);
  (*server)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever this program creates is for this user only.
  ::umask(077);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return relay_main(args);
}
