// The own-device request: one JSON request to a paired own device over "korvel/link/1"
// and its one JSON answer (the general request, without a file).
//
// The request goes through the node's hook (LinkHooks::own_request), which link start sets
// to the request over "korvel/link/1" (core/link/send_file.h) and tests may replace per
// node; without one every request is refused. An answer whose "error" is a text is a
// failure with exactly that text.
//
// Callers bound the wait themselves (20 s for pushes); the function holds no node lock.
// Thread safety: may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/hooks.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// «запросы к своим устройствам ещё не поддерживаются в этой сборке», kind kUnsupported.
Error own_request_unsupported();

// Runs the node's request hook.
asio::awaitable<Result<nlohmann::json>> own_device_request(Link node, std::string device_id,
                                                           nlohmann::json request);

// Replaces the node's request hook; an empty function refuses every request.
void set_own_device_request(LinkNode& node, OwnDeviceRequest fn);

// own_device_request bounded by `limit`; running out of it fails with no_answer().
asio::awaitable<Result<nlohmann::json>> own_device_request_within(Link node, std::string device_id,
                                                                  nlohmann::json request, std::chrono::seconds limit);

// «нет ответа» (kind kTimeout): the one text a time-out of a peer's answer shows.
Error no_answer();
// `e`, or no_answer() when it is a time-out.
Error no_answer_if_timeout(Error e);

// The answer's "error", when it is a text, as a failure of kind kRefused with the answer's
// "code" (answer_error; the device answered, and no failure of the exchange itself carries
// that kind); else the answer itself.
Result<nlohmann::json> own_answer_checked(nlohmann::json answer);

}  // namespace korvel
