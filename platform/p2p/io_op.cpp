// The time base and the errors of the waiting operations.
#include <chrono>

#include "platform/p2p/io_op_internal.h"

namespace korvel::p2p::internal {

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

Error closed_endpoint_error() { return Error(ErrorKind::kClosed, "конечная точка закрыта"); }
Error cancelled_op_error() { return Error(ErrorKind::kCancelled, "операция отменена"); }

}  // namespace korvel::p2p::internal
