// The client side of "korvel/home/1" on the owner's device: one cached connection per
// home node, management requests and the watch, reported as "home" events.
#include <utility>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/device_connect.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/ui_events.h"
#include "features/home/home.h"
#include "features/home/home_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Endpoint and address are taken by value, so they live in this coroutine's frame for the whole
// attempt, whatever becomes of the caller's copies.
asio::awaitable<Result<p2p::Connection>> connect_home(p2p::Endpoint endpoint, p2p::NodeAddr addr) {
  co_return co_await endpoint.connect(std::move(addr), std::string(kHomeAlpn));
}

// Gives a copy of the cached connection or dials a new one. The lock is held from the lookup to
// the insert, so two requests for the same home cannot both dial: the second finds the entry the
// first one stored. A failed attempt stores nothing, and the next call tries again.
asio::awaitable<Result<p2p::Connection>> home_connect(Link node, std::string node_id) {
  HomeFeatureState& st = home_state(*node);
  auto guard = co_await st.conns_lock.lock();
  if (auto it = st.conns.find(node_id); it != st.conns.end()) {
    // A connection with a close reason is over. It is erased before the dial, so no dead entry
    // stays behind if the dial fails.
    if (!it->second.close_reason()) co_return it->second;
    st.conns.erase(it);
  }
  if (!is_own_device(*node, node_id)) co_return fail(ErrorKind::kDenied, "устройство не добавлено");
  auto addr = own_device_addr(*node, node_id);
  if (!addr) co_return fail(std::move(addr).error());
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  auto attempt = connect_home(node->endpoint, std::move(*addr));
  // The limit covers only the dial; time spent waiting for `conns_lock` comes on top of it.
  auto conn = co_await with_timeout(std::move(attempt), kHomeConnectLimit);
  if (!conn) {
    if (conn.error().is(ErrorKind::kTimeout)) {
      co_return fail(ErrorKind::kTimeout, "дом не ответил за {} с", kHomeConnectLimit.count());
    }
    co_return fail(ErrorKind::kClosed, "нет связи с домом или у него старая версия Korvel ({})",
                   conn.error().long_text());
  }
  st.conns.insert_or_assign(node_id, *conn);
  co_return std::move(*conn);
}

// After a failed exchange the next request connects anew.
asio::awaitable<void> home_forget(Link node, std::string node_id) {
  // Erases by node id; with no entry this does nothing. Copies of the connection held by running
  // exchanges are separate handles and stay in their frames.
  HomeFeatureState& st = home_state(*node);
  auto guard = co_await st.conns_lock.lock();
  st.conns.erase(node_id);
}

// A frame that is an object with a string "error" fails with exactly that text.
Result<Json> answer_of(Json frame) {
  if (frame.is_object()) {
    auto it = frame.find("error");
    // The peer's text is passed as an argument to "{}", so braces inside it are not read as a
    // format string. A non-string "error" or a frame that is no object goes through as an ordinary
    // answer.
    if (it != frame.end() && it->is_string()) return fail(ErrorKind::kRefused, "{}", it->get<std::string>());
  }
  return frame;
}

asio::awaitable<Result<Json>> home_exchange(p2p::Connection conn, Json request) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return fail(std::move(stream).error());
  auto& [send, recv] = *stream;
  Json frame_out{{"t", "cmd"}, {"cmd", std::move(request)}};
  if (Status sent = co_await send_json(send, frame_out); !sent) co_return fail(std::move(sent).error());
  // Ends the sending side before the read: a command is one frame out and one frame back on its
  // own stream.
  if (Status fin = send.finish(); !fin) co_return fail(std::move(fin).error());
  auto frame = co_await recv_json(recv);
  if (!frame) co_return fail(std::move(frame).error());
  co_return answer_of(std::move(*frame));
}

// The common base of the "home" events. The callers add "ev", "error", or a "kind" of "open" (with
// "info") or "closed" (with "error").
Json home_event(const std::string& node_id) { return Json{{"type", "home"}, {"node", node_id}}; }

// The loop has no successful return, so a watch that ends by itself ends with an error, which
// home_watch_task reports.
asio::awaitable<Status> watch_run(Link node, std::string node_id) {
  auto conn = co_await home_connect(node, node_id);
  if (!conn) co_return fail(std::move(conn).error());
  auto stream = co_await conn->open_bi();
  if (!stream) co_return fail(std::move(stream).error());
  // The send side stays open for as long as the watch lasts: ending it ends the watch.
  auto& [send, recv] = *stream;
  const Json watch{{"t", "watch"}};
  if (Status sent = co_await send_json(send, watch); !sent) co_return fail(std::move(sent).error());
  auto first = co_await with_timeout(recv_json(recv), kHomeAnswerLimit);
  if (!first) {
    if (first.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "дом не ответил");
    co_return fail(std::move(first).error());
  }
  Json opened = CO_TRY(answer_of(std::move(*first)));
  Json open = home_event(node_id);
  open["kind"] = "open";
  // An answer without "info" still opens the watch; the event then carries null.
  open["info"] = opened.is_object() && opened.contains("info") ? opened.at("info") : Json();
  emit_ui_event(*node, std::move(open));
  for (;;) {
    // The limit starts afresh with each frame, pings included. With a ping every 20 s, 60 s of
    // silence spans three ping intervals.
    auto frame = co_await with_timeout(recv_json(recv), kHomeWatchSilence);
    if (!frame) {
      if (frame.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "дом не на связи");
      co_return fail(std::move(frame).error());
    }
    if (frame->is_object()) {
      auto t = frame->find("t");
      // A ping has done its work by arriving in time and is not reported. Any other frame, even
      // one that is no object, is passed on under "ev".
      if (t != frame->end() && t->is_string() && t->get<std::string>() == "ping") continue;
    }
    Json ev = home_event(node_id);
    ev["ev"] = std::move(*frame);
    emit_ui_event(*node, std::move(ev));
  }
}

asio::awaitable<void> home_watch_task(Link node, std::string node_id) {
  Status s = co_await watch_run(node, node_id);
  if (s) co_return;
  // The connection is forgotten before the event goes out, so a watch restarted in response to
  // "closed" does not pick up the failed one.
  co_await home_forget(node, node_id);
  Json closed = home_event(node_id);
  closed["kind"] = "closed";
  closed["error"] = s.error().long_text();
  emit_ui_event(*node, std::move(closed));
}

}  // namespace

// The connection and the answer have separate limits, so a call can take 30 s for the dial and
// another 30 s for the exchange. A refusal by the node also counts as a failed exchange, since
// answer_of turns it into an error, and it drops the cached connection too.
asio::awaitable<Result<Json>> home_request(Link node, std::string node_id, Json request) {
  auto conn = co_await home_connect(node, node_id);
  if (!conn) co_return fail(std::move(conn).error());
  auto exchange = home_exchange(std::move(*conn), std::move(request));
  auto answer = co_await with_timeout(std::move(exchange), kHomeAnswerLimit);
  if (answer) co_return answer;
  co_await home_forget(node, node_id);
  if (is_timeout_error(answer.error())) {
    co_return fail(ErrorKind::kTimeout, "дом не ответил");
  }
  co_return answer;
}

asio::awaitable<void> home_cmd_task(Link node, std::string node_id, Json cmd) {
  auto answer = co_await home_request(node, node_id, std::move(cmd));
  Json event = home_event(node_id);
  if (!answer) {
    event["error"] = answer.error().long_text();
  } else {
    // The lookup runs only on an object; otherwise the end iterator stands in and the next line
    // returns. {"ok":true} thus emits nothing, while {"ok":true,"ev":5} emits an event with "ev"
    // 5.
    auto ev = answer->is_object() ? answer->find("ev") : answer->end();
    if (!answer->is_object() || ev == answer->end() || ev->is_null()) co_return;
    event["ev"] = *ev;
  }
  emit_ui_event(*node, std::move(event));
}

void home_watch_start(const Link& node, const std::string& node_id) {
  HomeFeatureState& st = home_state(*node);
  std::lock_guard lock(st.watches_mu);
  // Creates an empty pointer for a new id. The lock is held from this lookup to the spawn, so two
  // calls at once cannot start two watches of one home. A set whose task has ended has size 0 and
  // is replaced.
  auto& tasks = st.watches[node_id];
  if (tasks && tasks->size() > 0) return;
  tasks = std::make_shared<TaskSet>();
  tasks->spawn(node->executor, home_watch_task(node, node_id), "home watch");
}

void home_watch_stop(const Link& node, const std::string& node_id) {
  HomeFeatureState& st = home_state(*node);
  std::shared_ptr<TaskSet> tasks;
  {
    std::lock_guard lock(st.watches_mu);
    auto it = st.watches.find(node_id);
    if (it == st.watches.end()) return;
    // The set leaves the map under the lock and is cancelled after its release. A start that comes
    // in between finds no entry and gets a set of its own, which this cancellation does not touch.
    tasks = std::move(it->second);
    st.watches.erase(it);
  }
  if (tasks) tasks->cancel_all();
}

}  // namespace korvel
