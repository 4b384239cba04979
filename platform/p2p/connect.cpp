// Connect attempts: the candidate routes of a node (its address, the address book, its
// relay, then discovery), tried one after another with a stagger, the first handshake
// that completes winning; the most telling failure is the one reported.
#include <algorithm>

#include <asio/steady_timer.hpp>

#include "base/logging.h"
#include "base/runtime.h"
#include "platform/p2p/connect_internal.h"
#include "platform/p2p/connection_internal.h"
#include "platform/p2p/discovery.h"
#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/handles_internal.h"
#include "platform/p2p/relay_client.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/udp_internal.h"

namespace korvel::p2p::internal {

namespace {

constexpr std::string_view kLogOrigin = "korvel_p2p::endpoint";
constexpr auto kStagger = std::chrono::milliseconds(250);
constexpr std::size_t kMaxCandidates = 8;

// Holds the job: while it waits for the answer, no attempt may be keeping it.
asio::awaitable<void> lookup_task(std::weak_ptr<EndpointCore> weak, std::shared_ptr<DiscoveryClient> client,
                                  std::shared_ptr<ConnectJob> job) {
  Result<AddressRecord> r = co_await client->lookup(job->target);
  if (auto core = weak.lock()) core->on_lookup(job, std::move(r));
}

// A job that is over closes its attempts; their connections no longer report to it.
void close_attempts(EndpointCore& ep, ConnectJob& job) {
  if (job.stagger) job.stagger->cancel();
  for (uint64_t serial : job.attempts) {
    if (Conn* c = ep.find(serial)) {
      c->job = nullptr;
      c->close_app(0, {});
    }
  }
  job.attempts.clear();
}

}  // namespace

void EndpointCore::connect(NodeAddr addr, std::string alpn, IoOpPtr<Connection> op) {
  if (stopping_) {
    op->complete(std::unexpected(closed_endpoint_error()));
    return;
  }
  if (addr.id == id_) {
    op->complete(std::unexpected(Error(ErrorKind::kInvalid, "это адрес этого же узла")));
    return;
  }
  auto job = std::make_shared<ConnectJob>();
  job->target = addr.id;
  job->alpn = std::move(alpn);
  job->relay_url = addr.relay_url ? addr.relay_url : book_.relay(addr.id);
  for (const auto& a : addr.direct) add_direct_candidate(*job, a, kMaxCandidates);
  for (const auto& a : book_.get(addr.id)) add_direct_candidate(*job, a, kMaxCandidates);
  if (job->relay_url && !add_relay_candidate(*job, *job->relay_url, job->next, kMaxCandidates)) {
    job->relay_url.reset();
  }
  job->lookup_wanted = discovery_ && addr.direct.empty() && !addr.relay_url;
  if (job->candidates.empty() && !job->lookup_wanted) {
    op->complete(std::unexpected(
        Error::make(ErrorKind::kNotFound, "нет адресов узла {}", addr.id.short_hex())));
    return;
  }
  job->op = op;
  std::weak_ptr<ConnectJob> weak = job;
  op->on_cancel = [this, weak] {
    if (auto j = weak.lock()) {
      j->done = true;
      close_attempts(*this, *j);
    }
  };
  start_attempt(job);
}

bool EndpointCore::add_direct_candidate(ConnectJob& job, const SocketAddr& a, std::size_t cap) {
  if (job.candidates.size() >= cap) return false;
  for (const auto& c : job.candidates) {
    if (!c.is_relay() && c.addr == a) return false;
  }
  UdpSocket* s = socket_for(a);
  if (!s) return false;
  Route r;
  r.sock = s;
  r.addr = a;
  job.candidates.push_back(std::move(r));
  return true;
}

bool EndpointCore::add_relay_candidate(ConnectJob& job, const std::string& url, std::size_t from, std::size_t cap) {
  for (const auto& c : job.candidates) {
    if (c.is_relay() && c.relay_url == url) return true;
  }
  if (!relay::parse_relay_url(url) || !relay_for(url, true)) return false;
  // Second among the new ones: a direct address that works answers within the stagger;
  // the relay is the way that works behind any NAT.
  Route r;
  r.relay_url = url;
  r.relay_peer = job.target;
  std::size_t at = std::min(from + 1, job.candidates.size());
  job.candidates.insert(job.candidates.begin() + static_cast<std::ptrdiff_t>(at), std::move(r));
  if (job.candidates.size() > cap) job.candidates.pop_back();
  return true;
}

void EndpointCore::note_failure(ConnectJob& job, Error e, int rank) {
  if (rank > job.error_rank) {
    job.error = std::move(e);
    job.error_rank = rank;
  }
}

void EndpointCore::start_lookup(const std::shared_ptr<ConnectJob>& job) {
  job->lookup_started = true;
  job->lookup_pending = true;
  tasks_->spawn(ioc_.get_executor(), lookup_task(weak_from_this(), discovery_, job), "поиск узла");
}

void EndpointCore::on_lookup(const std::shared_ptr<ConnectJob>& job, Result<AddressRecord> r) {
  job->lookup_pending = false;
  if (job->done || stopping_) return;
  if (r) {
    lib_log(LogLevel::kDebug, kLogOrigin, "узел найден в поиске",
            {{"id", job->target.short_hex()}, {"addr", fmt::format("{}", r->addr)}});
    std::size_t from = job->candidates.size();
    for (const auto& a : r->addr.direct) add_direct_candidate(*job, a, job->next + kMaxCandidates);
    if (r->addr.relay_url && !job->relay_url &&
        add_relay_candidate(*job, *r->addr.relay_url, from, job->next + kMaxCandidates)) {
      job->relay_url = r->addr.relay_url;
    }
  } else {
    // A forged or stale record says more than silence or a node the service does not know.
    const Error& e = r.error();
    int rank = e.is(ErrorKind::kCrypto) || e.is(ErrorKind::kDenied) || e.is(ErrorKind::kInvalid) ? 3
               : e.is(ErrorKind::kTimeout)                                                       ? 0
                                                                                                 : 1;
    note_failure(*job, std::move(r).error(), rank);
  }
  if (job->has_more()) {
    start_attempt(job);
  } else if (job->attempts.empty()) {
    end_job(job, std::unexpected(job->error ? *job->error : Error(ErrorKind::kNotFound, "нет адресов узла")));
  }
}

void EndpointCore::start_attempt(const std::shared_ptr<ConnectJob>& job) {
  if (job->done || stopping_) return;
  if (job->next >= job->candidates.size() && job->lookup_wanted && !job->lookup_started) start_lookup(job);
  while (job->next < job->candidates.size()) {
    Route to = job->candidates[job->next++];
    uint64_t serial = next_serial_++;
    auto c = std::make_unique<Conn>(*this, serial, false, std::move(to));
    c->relay_hint = job->relay_url;
    if (auto ok = c->init_client(job->target, job->alpn); !ok) {
      if (job->error_rank < 0) {
        job->error = ok.error();
        job->error_rank = 0;
      }
      continue;
    }
    Conn* raw = c.get();
    raw->job = job;
    conns_.emplace(serial, std::move(c));
    job->attempts.push_back(serial);
    raw->write();
    break;
  }
  if (job->done) return;
  if (job->has_more()) {
    if (!job->stagger) job->stagger = std::make_unique<asio::steady_timer>(ioc_);
    job->stagger->expires_after(kStagger);
    std::weak_ptr<ConnectJob> weak = job;
    job->stagger->async_wait([this, weak](asio::error_code ec) {
      if (ec) return;
      if (auto j = weak.lock()) start_attempt(j);
    });
  } else if (job->attempts.empty() && !job->lookup_pending) {
    end_job(job, std::unexpected(job->error ? *job->error
                                            : Error(ErrorKind::kNotFound, "нет адресов узла")));
  }
}

void EndpointCore::on_attempt_done(Conn& c, std::optional<Error> error) {
  std::shared_ptr<ConnectJob> job = std::move(c.job);
  c.job = nullptr;
  if (!job || job->done) return;
  std::erase(job->attempts, c.serial());
  if (!error) {
    end_job(job, Access::connection(make_handle(c)));
    return;
  }
  // The most telling failure wins: a wrong key, then anything the node itself said, then
  // silence.
  int rank = 1;
  if (error->is(ErrorKind::kCrypto)) {
    rank = 3;
  } else if (error->is(ErrorKind::kTimeout)) {
    rank = 0;
  } else if (c.reason() && !std::holds_alternative<LocallyClosed>(*c.reason())) {
    rank = 2;
  }
  note_failure(*job, std::move(*error), rank);
  if (job->attempts.empty()) {
    if (job->has_more() && !stopping_) {
      start_attempt(job);
    } else if (!job->lookup_pending) {
      end_job(job, std::unexpected(*job->error));
    }
  }
}

void EndpointCore::end_job(const std::shared_ptr<ConnectJob>& job, Result<Connection> r) {
  if (job->done) return;
  job->done = true;
  close_attempts(*this, *job);
  auto op = std::move(job->op);
  if (op) op->complete(std::move(r));
}

}  // namespace korvel::p2p::internal
