// The own-device request: one JSON request to a paired own device over "korvel/link/1"
// and its one JSON answer (the general request, without a file).
//
// The request protocol itself (stealth gate, connect through the device's slot, framing)
// belongs to the own-device protocol. Until that is carried by this build the request
// goes through the replaceable function below; the stand-in refuses every request. An
// answer whose "error" is a text is a failure with exactly that text.
//
// Callers bound the wait themselves (20 s for pushes); the function holds no node lock.
// Thread safety: the function may be replaced and called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// «запросы к своим устройствам ещё не поддерживаются в этой сборке», kind kUnsupported.
Error own_request_unsupported();

// Sends `request` to the own device `device_id` and waits for its answer.
using OwnDeviceRequest =
    std::function<asio::awaitable<Result<nlohmann::json>>(Link node, std::string device_id, nlohmann::json request)>;

// Runs the installed request function (the stand-in when none is installed).
asio::awaitable<Result<nlohmann::json>> own_device_request(Link node, std::string device_id,
                                                           nlohmann::json request);

// Installs the request function, process-wide; an empty function restores the stand-in.
// The own-device protocol installs its request here; tests install a double.
void set_own_device_request(OwnDeviceRequest fn);

// The answer's "error", when it is a text, as a failure; else the answer itself.
Result<nlohmann::json> own_answer_checked(nlohmann::json answer);

}  // namespace korvel
