// Waiting operations of the endpoint. Everything of a connection lives on the endpoint's
// I/O thread; a handle reaches it only by posting work there (IoPoster). What a handle
// waits for is an IoOp, completed once on the I/O thread and delivered to the waiter's
// own executor.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2.h>

#include "base/error.h"

namespace korvel::p2p::internal {

// Monotonic nanoseconds, the time base of the QUIC state.
ngtcp2_tstamp now_ns();

Error closed_endpoint_error();  // «конечная точка закрыта»
Error cancelled_op_error();     // «операция отменена»

template <typename X>
class IoOp {
 public:
  using Deliver = std::move_only_function<void(asio::error_code, Result<X>)>;
  explicit IoOp(Deliver d) : deliver_(std::move(d)) {}
  IoOp(const IoOp&) = delete;
  IoOp& operator=(const IoOp&) = delete;
  // An operation dropped without an answer (its owner went away) fails, so that no
  // waiter is left hanging.
  ~IoOp() {
    if (!done_) deliver_({}, std::unexpected(closed_endpoint_error()));
  }

  bool done() const { return done_; }
  void complete(Result<X> r) {
    if (done_) return;
    done_ = true;
    on_cancel = nullptr;
    auto d = std::move(deliver_);
    d({}, std::move(r));
  }
  // Runs the owner's clean-up, then completes with operation_aborted.
  void cancel() {
    if (done_) return;
    if (on_cancel) {
      auto f = std::move(on_cancel);
      on_cancel = nullptr;
      f();
    }
    if (done_) return;
    done_ = true;
    auto d = std::move(deliver_);
    d(asio::error::operation_aborted, std::unexpected(cancelled_op_error()));
  }

  // Set by the owner; run on the I/O thread when the waiter is cancelled.
  std::move_only_function<void()> on_cancel;

 private:
  bool done_ = false;
  Deliver deliver_;
};

template <typename X>
using IoOpPtr = std::shared_ptr<IoOp<X>>;

// Completes ops of a queue that are still waiting, skipping cancelled ones.
template <typename X>
IoOpPtr<X> pop_waiter(std::deque<IoOpPtr<X>>& q) {
  while (!q.empty()) {
    auto op = std::move(q.front());
    q.pop_front();
    if (!op->done()) return op;
  }
  return nullptr;
}

// Something that runs functions on the I/O thread.
class IoPoster {
 public:
  virtual ~IoPoster() = default;
  // False (and `fn` dropped) once the endpoint has stopped.
  virtual bool post(std::move_only_function<void()> fn) = 0;
};

// Runs start(op) on the I/O thread and waits for op to complete; resumes on the caller's
// executor. Cancelling the caller cancels op on the I/O thread.
//
// Not a coroutine itself, and `start` is type-erased before any coroutine frame holds it:
// g++ 12 relocates lambda objects held in coroutine frames bitwise, which breaks captured
// strings.
template <typename X>
asio::awaitable<Result<X>> io_call(std::shared_ptr<IoPoster> io,
                                   std::move_only_function<void(IoOpPtr<X>)> start) {
  auto init = [](auto handler, std::shared_ptr<IoPoster> io,
                 std::shared_ptr<std::move_only_function<void(IoOpPtr<X>)>> start) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The tracked work travels inside the posted completion and ends on the caller's
    // thread: held here, on the I/O thread, it could outlive a caller context that the
    // completion itself let finish (block_on's) and touch freed memory.
    auto ex = asio::get_associated_executor(handler);
    auto target = asio::prefer(ex, asio::execution::outstanding_work.untracked);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto op = std::make_shared<IoOp<X>>(
        [h = std::move(handler), target = std::move(target), work = std::move(work)](
            asio::error_code ec, Result<X> r) mutable {
          asio::post(target, [h = std::move(h), work = std::move(work), ec, r = std::move(r)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec, std::move(r));
          });
        });
    if (slot.is_connected()) {
      std::weak_ptr<IoOp<X>> weak = op;
      slot.assign([weak, io](asio::cancellation_type) {
        io->post([weak] {
          if (auto o = weak.lock()) o->cancel();
        });
      });
    }
    if (!io->post([op, start]() mutable { (*start)(op); })) {
      op->complete(std::unexpected(closed_endpoint_error()));
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code, Result<X>)>(
      init, asio::use_awaitable, std::move(io),
      std::make_shared<std::move_only_function<void(IoOpPtr<X>)>>(std::move(start)));
}

struct Unit {};

}  // namespace korvel::p2p::internal
