// Chat on 127.0.0.1: two korvel-server programs whose people are contacts; N texts from A
// to B, first one at a time for the latency (A's "comm_send" until B's "comm_msg"), then
// back to back for the rate, into conversations that already hold 0, 1,000 and 4,000
// messages; then the same into a group of the two (A its home) holding 0 and 4,000. The
// anchor: N framed JSON round trips over a plain TCP socket on loopback in this program.
// Prints chat_msgs_per_s, chat_latency_p50_ms and chat_latency_p99_ms per conversation
// size (group_… for the group), and where one message's latency goes: path_post_ms (A's
// command until A's window shows the message), path_answered_ms (from then until A's window
// shows it sent: the link there and back, B's write, A's mark) and path_shown_b_ms (from
// then until B's window has it; path_samples counts the messages they are the medians of,
// and without one they are not printed), whose anchors in the same run are store_put_ms{size=0}
// (one sealed, synced write) and anchor_rtt_p50_ms (one round trip on loopback);
// grow_4000_over_empty and group_grow_4000_over_empty (how many times slower the batch into
// 4,000 messages is than the one into the empty conversation of the same run),
// anchor_rtt_p50_ms and anchor_per_s.
//
// The stored form writes the whole conversation, sealed and synced, on each change, so the
// same run also times that write on the servers' disk for an empty conversation and for one
// of the size of the direct conversation as A reads it after the runs (store_put_ms and
// store_bytes, {size=…} its count of messages), and prints grow_4000_floor: the growth of the direct rate if
// each message cost each side nothing but that larger write (one per side; the sides work
// at once), and grow_4000_serial_floor: the same when the two writes of a message come one
// after the other, as delivery has them (the receiver stores the message before it
// answers, and the sender marks it sent before it sends the next), which the sender's own
// post of the next message, under the same chat lock as its mark, does not shorten.
//
// KORVEL_BENCH_N=<count> sets N (default 200); KORVEL_BENCH_GROUP=0 leaves the group out;
// KORVEL_BENCH_SIZES=0,1000 measures only those sizes of the direct conversation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/vault.h"
#include "tests/features/chat/chat_people.h"

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using BenchClock = std::chrono::steady_clock;

namespace {

double ms_between(BenchClock::time_point a, BenchClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string text_of(int n) { return "сообщение " + std::to_string(n); }

bool send_text(ApiClient& a, const std::string& to, int n) {
  return a.send({{"type", "comm_send"}, {"id", to}, {"text", text_of(n)}}).has_value();
}

// When A's window first showed each text as its own message, and when as "sent" (B's
// answer recorded), read by a thread of its own while the main one waits on B.
class SenderWatch {
 public:
  explicit SenderWatch(ApiClient& a) : a_(a), thread_([this] { run(); }) {}
  ~SenderWatch() {
    stop_ = true;
    thread_.join();
  }
  struct Seen {
    std::optional<BenchClock::time_point> shown, sent;
  };
  Seen seen(const std::string& text) {
    std::lock_guard lock(mu_);
    return seen_[text];
  }

 private:
  void run() {
    while (!stop_) {
      (void)a_.wait_event("comm_chat_upd", 50ms, [this](const Json& e) {
        const auto now = BenchClock::now();
        if (!e["msgs"].is_array()) return false;
        std::lock_guard lock(mu_);
        for (const Json& m : e["msgs"]) {
          if (!m.is_object() || !m["text"].is_string()) continue;
          Seen& s = seen_[m["text"].get<std::string>()];
          if (!s.shown) s.shown = now;
          if (!s.sent && m.value("state", "") == "sent") s.sent = now;
        }
        return false;
      });
    }
  }
  ApiClient& a_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Seen> seen_;
  std::thread thread_;
};

// Reads what A's server has sent so far: A's own events pile up otherwise, and a client
// whose queue overflows loses its session.
void drain(ApiClient& a) { (void)a.wait_event("bench_nothing", 20ms); }

// B's "comm_msg" of `count` new messages in the conversation `from` (A's id or the group's).
bool wait_msgs(ApiClient& b, const std::string& from, int count) {
  for (int i = 0; i < count; ++i) {
    if (!b.wait_event("comm_msg", 60s, [&](const Json& e) { return e.value("id", "") == from; })) return false;
  }
  return true;
}

// A's conversation `id` as its page reads it.
std::optional<Json> chat_now(ApiClient& a, const std::string& id) {
  if (!a.send({{"type", "comm_chat"}, {"id", id}})) return std::nullopt;
  auto chat = a.wait_event("comm_chat", 60s, [&](const Json& e) { return e.value("id", "") == id; });
  if (!chat || !(*chat)["messages"].is_array()) return std::nullopt;
  return chat;
}

// The messages A's conversation `id` holds now, -1 when it cannot be read.
int held_now(ApiClient& a, const std::string& id) {
  auto chat = chat_now(a, id);
  return chat ? static_cast<int>((*chat)["messages"].size()) : -1;
}

// The bytes of a conversation of `messages` in the stored document's form.
size_t stored_bytes(const Json& messages) {
  return Json{{"messages", messages}, {"unread", 0}, {"version", 1}}.dump().size();
}

// The mean time of one sealed, synced document write of `bytes` into a new vault in `dir`.
double store_put_ms(const std::filesystem::path& dir, size_t bytes) {
  auto vault = vault_new(dir);
  vault_device_key_init(*vault, SecretKey::random().view());
  if (!vault_create_device_only(*vault)) return 0;
  std::string doc(bytes, 'x');
  constexpr int kPuts = 100;
  const auto start = BenchClock::now();
  for (int i = 0; i < kPuts; ++i) {
    doc[static_cast<size_t>(i) % doc.size()] = static_cast<char>('a' + i % 26);
    if (!vault_doc_put(*vault, "chat", doc)) return 0;
  }
  return ms_between(start, BenchClock::now()) / kPuts;
}

struct Row {
  double per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  // The medians of a message's path, one at a time: from A's command until A's window shows
  // the message (the local API, the core's queue, the post and its sealed write); from then
  // until A's window shows it sent (the postman, the link, B's server and its write, B's
  // answer and A's mark), and until B's window has it (B's events after its answer).
  double post_ms = 0;
  double answered_ms = 0;
  double shown_b_ms = 0;
  size_t path_samples = 0;  // the messages whose whole path the sender's window showed
};

// Fills A's conversation `to` (B's `from`) up to `size`, then measures one row. Nothing
// on a stalled run.
std::optional<Row> run_size(ApiClient& a, ApiClient& b, const std::string& to, const std::string& from, int size, int n,
                            int& sent) {
  const int held = held_now(a, to);
  if (held < 0) return std::fprintf(stderr, "conversation not read\n"), std::nullopt;
  // Back to back in batches: B's events are read after each, so its queue for this client
  // never holds thousands of them.
  constexpr int kFillBatch = 100;
  const int fill = std::max(0, size - held);
  for (int done = 0; done < fill;) {
    const int batch = std::min(kFillBatch, fill - done);
    for (int i = 0; i < batch; ++i) {
      if (!send_text(a, to, sent++)) return std::fprintf(stderr, "A's session ended\n"), std::nullopt;
    }
    if (!wait_msgs(b, from, batch)) return std::fprintf(stderr, "fill stalled\n"), std::nullopt;
    drain(a);
    done += batch;
  }
  std::vector<double> latencies, posts, answers, shown_b;
  {
    std::vector<std::pair<std::string, std::pair<BenchClock::time_point, BenchClock::time_point>>> times;
    SenderWatch watch(a);
    for (int i = 0; i < n; ++i) {
      const std::string text = text_of(sent);
      const auto t0 = BenchClock::now();
      if (!send_text(a, to, sent++) || !wait_msgs(b, from, 1)) {
        return std::fprintf(stderr, "latency run stalled\n"), std::nullopt;
      }
      const auto t1 = BenchClock::now();
      latencies.push_back(ms_between(t0, t1));
      times.push_back({text, {t0, t1}});
    }
    // The last answers are given a moment to come in before the watch ends.
    const auto until = BenchClock::now() + 5s;
    while (BenchClock::now() < until && !watch.seen(times.back().first).sent) std::this_thread::sleep_for(1ms);
    for (const auto& [text, t] : times) {
      const SenderWatch::Seen s = watch.seen(text);
      if (!s.shown || !s.sent) continue;
      posts.push_back(ms_between(t.first, *s.shown));
      answers.push_back(ms_between(*s.shown, *s.sent));
      shown_b.push_back(ms_between(*s.shown, t.second));
    }
  }
  drain(a);
  const auto start = BenchClock::now();
  for (int i = 0; i < n; ++i) {
    if (!send_text(a, to, sent++)) return std::fprintf(stderr, "A's session ended\n"), std::nullopt;
  }
  if (!wait_msgs(b, from, n)) return std::fprintf(stderr, "rate run stalled\n"), std::nullopt;
  const double secs = ms_between(start, BenchClock::now()) / 1000;
  drain(a);
  return Row{static_cast<double>(n) / secs, percentile(latencies, 0.5), percentile(latencies, 0.99),
             percentile(posts, 0.5),         percentile(answers, 0.5), percentile(shown_b, 0.5),
             posts.size()};
}

void print_row(const char* prefix, int size, const Row& r) {
  std::printf("%schat_msgs_per_s{size=%d}=%.1f\n", prefix, size, r.per_s);
  std::printf("%schat_latency_p50_ms{size=%d}=%.2f\n", prefix, size, r.p50_ms);
  std::printf("%schat_latency_p99_ms{size=%d}=%.2f\n", prefix, size, r.p99_ms);
  // Medians of no sample would read as a path that took no time: without one only the
  // count is printed.
  std::printf("%spath_samples{size=%d}=%zu\n", prefix, size, r.path_samples);
  if (r.path_samples > 0) {
    std::printf("%spath_post_ms{size=%d}=%.2f\n", prefix, size, r.post_ms);
    std::printf("%spath_answered_ms{size=%d}=%.2f\n", prefix, size, r.answered_ms);
    std::printf("%spath_shown_b_ms{size=%d}=%.2f\n", prefix, size, r.shown_b_ms);
  }
  std::fflush(stdout);
}

// The group «Замер» of A (its home) and B, made by the real commands; its chat id, or
// nothing.
std::optional<std::string> form_group(ApiClient& a, ApiClient& b) {
  auto created = a.call({{"type", "comm_group_create"}, {"name", "Замер"}}, "comm_group_created", 60s);
  if (!created) return std::nullopt;
  const std::string chat = (*created).value("id", "");
  if (!a.send({{"type", "comm_group_invite"}, {"id", chat}, {"contact", "boris"}})) return std::nullopt;
  auto card = b.wait_event("comm_chat_upd", 60s, [](const Json& e) {
    return e.value("id", "") == "alik" && e["msgs"].is_array() && !e["msgs"].empty() &&
           e["msgs"].back().value("kind", "") == "group_invite";
  });
  if (!card) return std::nullopt;
  const Json msg = (*card)["msgs"].back();
  if (!b.send({{"type", "comm_group_join"}, {"id", "alik"}, {"msg", msg["id"]}})) return std::nullopt;
  if (!b.wait_event("toast", 60s, [](const Json& e) { return e.value("text", "") == "Вы вступили в группу «Замер»"; })) {
    return std::nullopt;
  }
  if (!a.wait_event("toast", 60s, [](const Json& e) { return e.value("text", "") == "«Борис» вступил в группу «Замер»"; })) {
    return std::nullopt;
  }
  return chat;
}

// ---- the anchor: framed JSON over plain TCP -----------------------------------------------------

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool send_frame(int fd, const std::string& body) {
  uint32_t len = htonl(static_cast<uint32_t>(body.size()));
  return write_all(fd, reinterpret_cast<const char*>(&len), 4) && write_all(fd, body.data(), body.size());
}

std::optional<Json> recv_frame(int fd) {
  uint32_t len = 0;
  if (!read_all(fd, reinterpret_cast<char*>(&len), 4)) return std::nullopt;
  std::string body(ntohl(len), '\0');
  if (!read_all(fd, body.data(), body.size())) return std::nullopt;
  return Json::parse(body, nullptr, false);
}

struct Anchor {
  double rtt_p50_ms = 0;
  double per_s = 0;
};

Anchor run_anchor(int n) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(addr);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen);
  std::thread server([listener] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    while (auto req = recv_frame(fd)) {
      if (!send_frame(fd, Json{{"ok", true}}.dump())) break;
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  std::vector<double> rtts;
  const auto start = BenchClock::now();
  for (int i = 0; i < n; ++i) {
    const auto t0 = BenchClock::now();
    Json req{{"t", "msg"}, {"msg", {{"id", std::to_string(i)}, {"kind", "text"}, {"text", "сообщение"}}}};
    if (!send_frame(fd, req.dump()) || !recv_frame(fd)) break;
    rtts.push_back(ms_between(t0, BenchClock::now()));
  }
  const double secs = ms_between(start, BenchClock::now()) / 1000;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  server.join();
  ::close(listener);
  return Anchor{percentile(rtts, 0.5), secs > 0 ? static_cast<double>(rtts.size()) / secs : 0};
}

// The direct conversation's sizes, ascending and each once (the conversation only grows):
// those of KORVEL_BENCH_SIZES=0,1000, else 0, 1,000 and 4,000.
std::vector<int> sizes_wanted() {
  std::vector<int> sizes;
  if (const char* env = std::getenv("KORVEL_BENCH_SIZES")) {
    for (std::string_view rest = env; !rest.empty();) {
      const size_t comma = rest.find(',');
      sizes.push_back(std::max(0, std::atoi(std::string(rest.substr(0, comma)).c_str())));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (sizes.empty()) sizes = {0, 1000, 4000};
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

}  // namespace

int main() {
  const char* n_env = std::getenv("KORVEL_BENCH_N");
  const int n = n_env ? std::max(1, std::atoi(n_env)) : 200;
  TempDir tmp;
  TwoPeople p(tmp);
  p.make_contacts();
  if (!p.api_a || !p.api_b || !contact_listed_as(*p.api_b, "alik", "active")) {
    std::fprintf(stderr, "contacts not made\n%s\n", p.a.program().err().c_str());
    return 1;
  }
  ApiClient& a = *p.api_a;
  ApiClient& b = *p.api_b;
  int sent = 0;
  double empty = 0;
  const std::vector<int> sizes = sizes_wanted();
  for (int size : sizes) {
    auto row = run_size(a, b, "boris", "alik", size, n, sent);
    if (!row) return 1;
    print_row("", size, *row);
    if (size == 0) empty = row->per_s;
    if (size == 4000) std::printf("grow_4000_over_empty=%.2f\n", row->per_s > 0 ? empty / row->per_s : 0);
  }
  auto full = chat_now(a, "boris");
  if (!full) return std::fprintf(stderr, "conversation not read\n"), 1;
  // The conversation as it stands after the runs: its size is what the write is timed for.
  const Json& messages = (*full)["messages"];
  const size_t held = messages.is_array() ? messages.size() : 0;
  const double put_empty = store_put_ms(tmp / "put-empty", stored_bytes(Json::array()));
  const size_t bytes_full = stored_bytes(messages);
  const double put_full = store_put_ms(tmp / "put-full", bytes_full);
  std::printf("store_bytes{size=%zu}=%zu\n", held, bytes_full);
  std::printf("store_put_ms{size=0}=%.3f\n", put_empty);
  std::printf("store_put_ms{size=%zu}=%.3f\n", held, put_full);
  // The floors speak of the 4,000-message conversation: only where it was the largest.
  if (empty > 0 && sizes.back() == 4000) {
    std::printf("grow_4000_floor=%.2f\n", 1 + (put_full - put_empty) * empty / 1000);
    std::printf("grow_4000_serial_floor=%.2f\n", 1 + 2 * (put_full - put_empty) * empty / 1000);
  }
  const char* group_env = std::getenv("KORVEL_BENCH_GROUP");
  if (!group_env || std::string(group_env) != "0") {
    auto group = form_group(a, b);
    if (!group) return std::fprintf(stderr, "group not formed\n%s\n", p.a.program().err().c_str()), 1;
    for (int size : {0, 4000}) {
      auto row = run_size(a, b, *group, *group, size, n, sent);
      if (!row) return 1;
      print_row("group_", size, *row);
      if (size == 0) empty = row->per_s;
      if (size == 4000) std::printf("group_grow_4000_over_empty=%.2f\n", row->per_s > 0 ? empty / row->per_s : 0);
    }
  }
  const Anchor anchor = run_anchor(n);
  std::printf("anchor_rtt_p50_ms=%.3f\n", anchor.rtt_p50_ms);
  std::printf("anchor_per_s=%.1f\n", anchor.per_s);
  return 0;
}
