// What a Router handle points to (handles.cpp): the handlers by ALPN and their tasks.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "platform/p2p/endpoint.h"

namespace korvel {
class TaskSet;
}  // namespace korvel

namespace korvel::p2p::internal {

struct RouterCore {
  RouterCore();
  ~RouterCore();
  asio::any_io_executor ex;
  std::vector<std::string> alpns;  // registration order
  std::unordered_map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  // The handlers' tasks, one per accepted connection; the endpoint's close() waits for
  // them, and they are cancelled when the router goes.
  std::unique_ptr<TaskSet> tasks;
  // Starts the handler's task for an accepted connection.
  void dispatch(Connection conn) const;
  void shutdown_all() const;
};

}  // namespace korvel::p2p::internal
