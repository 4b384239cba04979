// A stand-in of the default server's wake service: a "korvel/svc/1" node on 127.0.0.1 that
// answers "wake_register" and "wake" and records every request, so a test can read what a
// device asked for. start() points KORVEL_DEFAULT_SERVER at it; stop() closes it as a
// server that went away, and a later start() brings it back with the same key and port.
// Told a port, it also answers "site" by relaying the stream to that port on 127.0.0.1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "platform/p2p/endpoint.h"

namespace korvel::testing {

class WakeServiceStandIn {
 public:
  // How it answers: {"ok":true}, or {"error":"пара не найдена"}.
  enum class Answer { kAccept, kRefuse };

  explicit WakeServiceStandIn(Runtime& rt);
  ~WakeServiceStandIn();
  WakeServiceStandIn(const WakeServiceStandIn&) = delete;
  WakeServiceStandIn& operator=(const WakeServiceStandIn&) = delete;

  void start();
  void stop();
  void set_answer(Answer answer);
  // While held, every request is recorded at once but answered only after the release
  // (or the stop), so a test can act while a device waits on the service.
  void hold_answers(bool hold);
  // Answers "site" requests by relaying their stream to 127.0.0.1:`port`, whatever site
  // and port they name (0, the default: refused with an error).
  void relay_sites_to(uint16_t port);
  // Runs for every "wake" with the pair's id, after the answer went out.
  void on_wake(std::function<void(const std::string& id)> fn);

  // Every request received, in order; those of kind `t`.
  std::vector<nlohmann::json> requests() const;
  std::vector<nlohmann::json> requests_of(std::string_view t) const;
  void clear();

  struct State;

 private:
  Runtime& rt_;
  std::shared_ptr<State> state_;
  std::optional<p2p::Endpoint> endpoint_;
  std::optional<p2p::Router> router_;
  std::optional<p2p::SecretKey> key_;
  uint16_t port_ = 0;
};

}  // namespace korvel::testing
