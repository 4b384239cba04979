#include "core/link/own_request.h"

#include <mutex>
#include <utility>

namespace korvel {
namespace {

std::mutex& request_mu() {
  static std::mutex mu;
  return mu;
}

OwnDeviceRequest& request_fn() {
  static OwnDeviceRequest fn;
  return fn;
}

asio::awaitable<Result<nlohmann::json>> refuse_request(Link, std::string, nlohmann::json) {
  co_return fail(own_request_unsupported());
}

}  // namespace

Error own_request_unsupported() {
  return Error(ErrorKind::kUnsupported, "запросы к своим устройствам ещё не поддерживаются в этой сборке");
}

asio::awaitable<Result<nlohmann::json>> own_device_request(Link node, std::string device_id,
                                                           nlohmann::json request) {
  OwnDeviceRequest fn;
  {
    std::lock_guard lock(request_mu());
    fn = request_fn();
  }
  if (!fn) fn = refuse_request;
  Result<nlohmann::json> answer = co_await fn(std::move(node), std::move(device_id), std::move(request));
  if (!answer) co_return answer;
  co_return own_answer_checked(std::move(*answer));
}

void set_own_device_request(OwnDeviceRequest fn) {
  std::lock_guard lock(request_mu());
  request_fn() = std::move(fn);
}

Result<nlohmann::json> own_answer_checked(nlohmann::json answer) {
  if (answer.is_object()) {
    auto it = answer.find("error");
    if (it != answer.end() && it->is_string()) return fail(ErrorKind::kDenied, "{}", it->get<std::string>());
  }
  return answer;
}

}  // namespace korvel
