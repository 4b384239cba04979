// The session tasks of outgoing terminal sessions: to an own device over "korvel/term/1"
// (the SSH client reaches the link stream through a socket pair) and to an SSH host.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_connect.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "features/terminal/terminal_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// The sink of one session, called from its thread: events get the sid; "opened"
// publishes the state on the node's executor.
TermClientSink sink_for(const Link& node, const std::string& sid) {
  TermClientSink sink;
  std::weak_ptr<LinkNode> weak = node;
  sink.emit = [weak, sid](Json e) {
    if (Link n = weak.lock()) {
      e["type"] = "term";
      e["sid"] = sid;
      emit_ui_event(*n, std::move(e));
    }
  };
  // The text emit_ui_event would make of the event (keys in order, Base64 needs no
  // escaping), without building and walking a JSON value of the whole output.
  sink.data = [weak, sid_text = json::dump_compact(Json(sid))](const std::string& base64) {
    if (Link n = weak.lock()) {
      std::string text;
      text.reserve(base64.size() + sid_text.size() + 48);
      text.append(R"({"data":")").append(base64).append(R"(","kind":"data","sid":)");
      text.append(sid_text).append(R"(,"type":"term"})");
      n->sink.emit(std::move(text));
    }
  };
  sink.opened = [weak] {
    if (Link n = weak.lock()) {
      asio::post(n->executor, [weak] {
        if (Link again = weak.lock()) term_publish_state(again);
      });
    }
  };
  return sink;
}

// Runs `work` on a thread of its own; the coroutine waits for its outcome.
asio::awaitable<Status> on_thread(std::function<Status()> work) {
  auto done = std::make_shared<OneShot<std::string>>();
  std::thread([done, work = std::move(work)] {
    Status s = work();
    done->set(s ? std::string() : s.error().long_text());
  }).detach();
  std::string text = co_await done->wait();
  if (!text.empty()) co_return fail(ErrorKind::kClosed, "{}", text);
  co_return Status{};
}

asio::awaitable<Result<p2p::Connection>> connect_term(p2p::Endpoint endpoint, p2p::NodeAddr addr) {
  co_return co_await endpoint.connect(std::move(addr), std::string(kTermAlpn));
}

asio::awaitable<Status> term_client_device(Link node, std::string sid, std::string device,
                                           std::shared_ptr<TermChannel> control, uint32_t cols, uint32_t rows) {
  TermSection& t = term_section(*node);
  auto addr = own_device_addr(*node, device);
  if (!addr) co_return fail(std::move(addr).error());
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  const auto connect_s = std::chrono::ceil<std::chrono::seconds>(t.times.connect).count();
  auto attempt = connect_term(node->endpoint, std::move(*addr));
  auto conn = co_await with_timeout(std::move(attempt), t.times.connect);
  if (!conn) {
    if (conn.error().is(ErrorKind::kTimeout)) {
      co_return fail(ErrorKind::kTimeout, "устройство не ответило за {} с", connect_s);
    }
    co_return fail(ErrorKind::kClosed, "нет связи с устройством или у него старая версия Korvel ({})",
                   conn.error().long_text());
  }
  auto stream = co_await conn->open_bi();
  if (!stream) co_return fail(std::move(stream).error());
  auto& [send, recv] = *stream;
  Json open{{"t", "open"}, {"proto", "ssh"}, {"cols", cols}, {"rows", rows}};
  if (Status s = co_await send_json(send, open); !s) co_return s;
  auto answer = co_await with_timeout(recv_json(recv), t.times.answer);
  if (!answer) {
    if (answer.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "устройство не ответило");
    co_return fail(std::move(answer).error());
  }
  if (answer->is_object()) {
    auto it = answer->find("error");
    if (it != answer->end() && it->is_string()) {
      auto text = answer->find("text");
      if (text != answer->end() && text->is_string() && !text->get<std::string>().empty()) {
        co_return fail(ErrorKind::kRefused, "{}", text->get<std::string>());
      }
      co_return fail(ErrorKind::kRefused, "{}", connect_refusal_text(it->get<std::string>()));
    }
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    co_return fail(ErrorKind::kIo, "socketpair: {}", std::strerror(errno));
  }
  TermClientSink sink = sink_for(node, sid);
  // A run that ends before the login leaves the connection to be dropped, without "done".
  auto logged_in = std::make_shared<std::atomic<bool>>(false);
  sink.logged_in = [logged_in] { logged_in->store(true); };
  std::function<Status()> work = [fd = pair[1], control, cols, rows, sink] {
    return term_ssh_client_device(fd, control, cols, rows, sink);
  };
  auto executor = co_await asio::this_coro::executor;
  auto result = std::make_shared<OneShot<std::string>>();
  spawn(executor, [result, work]() -> asio::awaitable<void> {
    Status s = co_await on_thread(work);
    result->set(s ? std::string() : s.error().long_text());
  }, "term client thread");
  co_await term_bridge(pair[0], send, recv);
  std::string text = co_await result->wait();
  if (logged_in->load()) conn->close(0, "done");
  if (!text.empty()) co_return fail(ErrorKind::kClosed, "{}", text);
  co_return Status{};
}

}  // namespace

asio::awaitable<void> term_device_session_task(Link node, std::string sid, std::string device,
                                               std::shared_ptr<TermChannel> control, uint32_t cols, uint32_t rows) {
  Status outcome = co_await term_client_device(node, sid, device, control, cols, rows);
  control->close_receiver();
  term_session_ended(node, sid, outcome);
}

asio::awaitable<void> term_host_session_task(Link node, std::string sid, std::string host, uint16_t port,
                                             std::string user, std::string password, uint32_t cols, uint32_t rows,
                                             std::shared_ptr<TermChannel> control) {
  TermSection& t = term_section(*node);
  TermHostEvents events;
  events.sink = sink_for(node, sid);
  std::weak_ptr<LinkNode> weak = node;
  events.hostkey = [weak, sid](const std::string& key, const std::string& fp) {
    if (Link n = weak.lock()) {
      emit_ui_event(*n, Json{{"type", "term"}, {"kind", "hostkey"}, {"sid", sid}, {"host", key}, {"fp", fp}, {"new", true}});
    }
  };
  std::function<Status()> work = [dir = t.data_dir, mu = t.hosts_mu, host, port, user,
                                  password = std::move(password), cols, rows, control,
                                  limit = t.times.connect, trust = t.times.trust, events]() mutable {
    return term_ssh_client_host(dir, mu, host, port, user, std::move(password), cols, rows, control, limit, trust,
                                events);
  };
  Status outcome = co_await on_thread(std::move(work));
  control->close_receiver();
  term_session_ended(node, sid, outcome);
}

}  // namespace korvel
