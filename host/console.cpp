/*
 * Runs an endless loop that connects to the server, asks for data and watches for silence, while a
 * detached reader thread per connection turns incoming frames into printed lines. The two threads
 * hold separate descriptors of one socket: the loop writes requests through its own, the reader
 * reads from a duplicate and closes it. They share nothing else but a small state object, through
 * which the reader reports the time of the last status and its own end. The line builders take
 * parsed JSON and return strings, and wrong or absent fields turn into defaults instead of errors.
 */
#include "host/console.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/config.h"
#include "host/local_frames.h"
#include "host/service_conn.h"
#include "host/sessions.h"

namespace korvel {

namespace {

constexpr size_t kLogTail = 30;
constexpr size_t kMaxLineChars = 4000;
constexpr size_t kMaxNameChars = 200;
// Bounds both the poll of the connect and the receive timeout. The timeout is built from whole
// seconds, so keep this a multiple of 1000: 500 would become a zero timeval, which means no
// timeout at all.
constexpr int kProxyLimitMs = 2000;

using SteadyClock = std::chrono::steady_clock;

// Both threads print. Line and newline go out in one fwrite, which locks the stream, so lines of
// different threads cannot mix.
void print_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string stamp_now() {
  return console_time_stamp(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
}

// Texts that came from other devices or the log reach the terminal without control
// characters (no escape sequences) and bounded.
std::string shown(std::string_view text, size_t max_chars) { return clean_peer_text(utf8_sanitize(text), max_chars); }

using json::member_ptr;

// A negative, fractional or text value reads as 0. The JSON parser marks non-negative integers as
// unsigned, but a status built in code from a signed int also gives 0 here.
uint64_t unsigned_or_zero(const nlohmann::json& obj, const char* key) {
  const auto* v = member_ptr(obj, key);
  return v && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
}

bool bool_or_false(const nlohmann::json& obj, const char* key) {
  const auto* v = member_ptr(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t ms_since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Created anew for each connection and held by shared pointer, because a detached reader may
// outlive the loop pass that started it. Its late writes then reach only its own connection's
// state.
struct ConnectionState {
  std::atomic<int64_t> last_status_ms{0};
  std::atomic<bool> reader_done{false};
};

// Owns fd and closes it at the end. A read error or an empty result ends the thread; a frame that
// is not a JSON object is only skipped.
void console_reader(int fd, std::shared_ptr<ConnectionState> state, SteadyClock::time_point start) {
  for (;;) {
    auto frame = host_read_frame(fd);
    if (!frame || !*frame) break;
    auto doc = json::parse(**frame);
    if (!doc || !doc->is_object()) continue;
    const std::string type = json::text_or_empty(*doc, "type");
    if (type == "logs") {
      for (const auto& line : console_log_lines(*doc)) print_line(line);
    } else if (type == "log") {
      print_line(shown(json::text_or_empty(*doc, "line"), kMaxLineChars));
    } else if (type == "core_status") {
      // Stored before the lines are built, because building them probes the proxy and can block
      // for seconds; that wait must not make this status look later than it was.
      state->last_status_ms.store(ms_since(start));
      for (const auto& line : console_status_lines(*doc, stamp_now(), console_proxy_answers)) print_line(line);
    }
  }
  ::close(fd);
  state->reader_done.store(true);
}

}  // namespace

// The remainder of a day gives the time: 90061 % 86400 = 3661, which prints as 01:01:01.
std::string console_time_stamp(int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const int64_t day = unix_seconds % 86400;
  return fmt::format("{:02}:{:02}:{:02}", day / 3600, day / 60 % 60, day % 60);
}

bool console_send_request(int fd, std::string_view name) {
  nlohmann::json req = {{"type", std::string(name)}};
  return host_write_frame(fd, json::dump_compact(req)).has_value();
}

std::vector<std::string> console_log_lines(const nlohmann::json& event) {
  std::vector<std::string> out;
  const auto* lines = member_ptr(event, "lines");
  if (!lines || !lines->is_array()) return out;
  // With 45 elements the loop starts at 15 and prints 15 to 44; with 30 or fewer it starts at 0,
  // so the unsigned subtraction never wraps.
  const size_t from = lines->size() > kLogTail ? lines->size() - kLogTail : 0;
  for (size_t i = from; i < lines->size(); ++i) {
    const auto& v = (*lines)[i];
    out.push_back(v.is_string() ? shown(v.get_ref<const std::string&>(), kMaxLineChars) : std::string());
  }
  return out;
}

bool console_proxy_answers(uint16_t port) {
  // Non-blocking at first, so that poll can bound the connect. The flag is cleared afterwards,
  // because the receive timeout works only on blocking calls.
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, kProxyLimitMs) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connect also makes poll report the descriptor, so only SO_ERROR tells success from
    // failure.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval limit{kProxyLimitMs / 1000, 0};
  // Without the limit the answer's read below could wait for ever.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
  const unsigned char greeting[3] = {0x05, 0x01, 0x02};
  if (::send(fd.get(), greeting, sizeof greeting, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof greeting)) return false;
  unsigned char answer[2];
  size_t got = 0;
  // TCP may deliver the two bytes separately. A closed connection (0) or an expired timeout ends
  // in false; only an interrupted call is repeated.
  while (got < 2) {
    const ssize_t r = ::recv(fd.get(), answer + got, 2 - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return answer[0] == 0x05 && answer[1] == 0x02;
}

std::vector<std::string> console_status_lines(const nlohmann::json& status, std::string_view stamp,
                                              const std::function<bool(uint16_t)>& proxy_answers) {
  // Stands in for a missing link or device. The references below bind to it without a copy, so it
  // must live until the function returns.
  const nlohmann::json kNoObject = nlohmann::json::object();
  const uint64_t quiet_ms = unsigned_or_zero(status, "quiet_ms");
  const std::string threads =
      quiet_ms <= 5000 ? std::string("потоки в порядке") : fmt::format("⚠ рабочие потоки молчат {} с", quiet_ms / 1000);

  const auto* link_v = member_ptr(status, "link");
  const nlohmann::json& link = link_v && link_v->is_object() ? *link_v : kNoObject;
  const uint64_t socks = unsigned_or_zero(link, "socks_port");
  std::string proxy;
  // Checked before the narrowing cast: 65537 would otherwise become port 1.
  if (socks == 0 || socks > 65535) {
    proxy = "прокси не запущен";
  } else {
    // Runs on the caller's thread and may block it. An empty function counts as a proxy that does
    // not answer.
    const bool ok = proxy_answers && proxy_answers(static_cast<uint16_t>(socks));
    proxy = fmt::format("прокси 127.0.0.1:{} {}", socks, ok ? "отвечает" : "⚠ НЕ ОТВЕЧАЕТ");
  }

  std::string relay;
  if (const auto* r = member_ptr(link, "relay"); r && r->is_array()) {
    for (const auto& e : *r) {
      if (!e.is_string()) continue;
      if (!relay.empty()) relay += ", ";
      relay += shown(e.get_ref<const std::string&>(), kMaxNameChars);
    }
  }
  if (relay.empty()) relay = "нет";

  const uint64_t uptime = unsigned_or_zero(status, "uptime_s");
  std::vector<std::string> out;
  const std::string version = json::member_as<std::string>(status, "version").value_or("?");
  const std::string route = json::member_as<std::string>(link, "route").value_or("?");
  // Hours are not folded into days: an uptime of 93784 s prints as 26ч03м.
  out.push_back(fmt::format("── {} ядро {} · работает {}ч{:02}м · {} · {} · интернет {} · relay: {}", stamp,
                            shown(version, kMaxNameChars), uptime / 3600, uptime / 60 % 60, threads, proxy,
                            shown(route, kMaxNameChars), relay));

  if (const auto* devices = member_ptr(link, "devices"); devices && devices->is_array()) {
    for (const auto& d : *devices) {
      // An element that is not an object still gets its line, with "?" as name and the state of a
      // device reached through another one.
      const nlohmann::json& dev = d.is_object() ? d : kNoObject;
      const std::string name = shown(json::member_as<std::string>(dev, "name").value_or("?"), kMaxNameChars);
      const std::string kind = shown(json::text_or_empty(dev, "kind"), kMaxNameChars);
      std::string mark = "○", state;
      if (bool_or_false(dev, "ok")) {
        const auto* rtt = member_ptr(dev, "rtt_ms");
        const double ms = rtt && rtt->is_number() ? rtt->get<double>() : 0.0;
        // The result of llround is unspecified for NaN or infinity, so those become 0 first; 12.6
        // prints as 13.
        mark = "●";
        state = fmt::format("на связи, {} мс, {}", static_cast<int64_t>(std::llround(std::isfinite(ms) ? ms : 0.0)),
                            shown(json::text_or_empty(dev, "path"), kMaxNameChars));
      } else if (bool_or_false(dev, "direct")) {
        const std::string err = shown(json::text_or_empty(dev, "error"), kMaxLineChars);
        state = fmt::format("нет связи: {}", err.empty() ? std::string("ещё не проверено") : err);
      } else {
        state = "через другое устройство";
      }
      out.push_back(fmt::format("   {} {} ({}) — {}", mark, name, kind, state));
    }
  }
  return out;
}

std::string console_start_hint(const std::filesystem::path& data_dir) {
  // No service manager unit is installed; the server is started as a program (at login
  // by the launcher's autostart entry, when it was set up).
  if (data_dir == browser_data_dir()) return "запустите службу: korvel-server";
  return fmt::format("запустите службу: korvel-server --data-dir {}", path_to_text(data_dir));
}

void run_console(const std::filesystem::path& data_dir, const ConsoleOptions& options) {
  print_line(fmt::format("Консоль ядра Korvel — {} (Ctrl+C — выход)", path_to_text(data_dir)));
  const std::string hint = console_start_hint(data_dir);
  // The one time origin for all connections, also handed to the readers, so that times stored by
  // one thread can be subtracted in the other.
  const auto start = SteadyClock::now();
  for (;;) {
    auto conn = connect_service(data_dir);
    if (!conn) {
      // The long form: our errors keep the system's own text ("No such file or directory",
      // "Connection refused") as a cause, and that is what the user needs to see.
      print_line(fmt::format("{} служба не отвечает на сокете: {:#} — {}", stamp_now(), conn.error(), hint));
      std::this_thread::sleep_for(options.retry_pause);
      continue;
    }
    OwnedFd fd = std::move(*conn);
    const int read_fd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (read_fd < 0) continue;
    print_line(fmt::format("{} подключено к службе", stamp_now()));
    auto state = std::make_shared<ConnectionState>();
    // Silence counts from the moment of connecting. Left at 0, it would count from the console's
    // start and could bring a warning right after a reconnect.
    state->last_status_ms.store(ms_since(start));
    try {
      std::thread([read_fd, state, start] { console_reader(read_fd, state, start); }).detach();
    } catch (const std::system_error& e) {
      // No thread exists to close the duplicate, so it is closed here.
      print_line(fmt::format("{} не запустить поток чтения: {}", stamp_now(), e.what()));
      ::close(read_fd);
      std::this_thread::sleep_for(options.retry_pause);
      continue;
    }
    if (!console_send_request(fd.get(), "logs_open")) {
      ::shutdown(fd.get(), SHUT_RDWR);  // ends the reader too
      continue;
    }

    bool warned = false;
    for (;;) {
      // The flag is needed besides the failed send, since a write can still succeed after the peer
      // has closed its side.
      if (state->reader_done.load() || !console_send_request(fd.get(), "core_status")) break;
      std::this_thread::sleep_for(options.status_period);
      // The reader may store a newer time between the two reads, which would make the difference
      // negative.
      const int64_t silence = std::max<int64_t>(0, ms_since(start) - state->last_status_ms.load());
      // Checked once per status_period: with the defaults, silence of about 5 s passes and about
      // 10 s warns. The warning repeats on each pass while silence lasts; the recovery line comes
      // once.
      if (silence > options.silence_limit.count()) {
        print_line(fmt::format("{} ⚠ служба не отвечает {} с (ядро зависло?)", stamp_now(), silence / 1000));
        warned = true;
      } else if (warned) {
        print_line(fmt::format("{} служба снова отвечает", stamp_now()));
        warned = false;
      }
    }
    // The shutdown below wakes a reader still waiting on its duplicate. Closing fd alone would
    // not, because the duplicate keeps the socket open.
    print_line(fmt::format("{} соединение со службой разорвано — переподключаюсь", stamp_now()));
    ::shutdown(fd.get(), SHUT_RDWR);
    std::this_thread::sleep_for(options.retry_pause);
  }
}

}  // namespace korvel
