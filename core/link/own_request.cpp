#include "core/link/own_request.h"

#include <utility>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/node.h"
#include "core/link/peer_answer.h"
#include "core/link/request_server.h"

namespace korvel {
namespace {

asio::awaitable<Result<nlohmann::json>> refuse_request(Link, std::string, nlohmann::json) {
  co_return fail(own_request_unsupported());
}

}  // namespace

Error own_request_unsupported() {
  return Error(ErrorKind::kUnsupported, "запросы к своим устройствам ещё не поддерживаются в этой сборке");
}

asio::awaitable<Result<nlohmann::json>> own_device_request(Link node, std::string device_id,
                                                           nlohmann::json request) {
  OwnDeviceRequest fn = node->hooks().own_request;
  if (!fn) fn = refuse_request;
  Result<nlohmann::json> answer = co_await fn(std::move(node), std::move(device_id), std::move(request));
  if (!answer) co_return answer;
  co_return own_answer_checked(std::move(*answer));
}

void set_own_device_request(LinkNode& node, OwnDeviceRequest fn) {
  node.update_hooks([&](LinkHooks& h) { h.own_request = std::move(fn); });
}

asio::awaitable<Result<nlohmann::json>> own_device_request_within(Link node, std::string device_id,
                                                                  nlohmann::json request, std::chrono::seconds limit) {
  auto answer = co_await with_timeout(own_device_request(std::move(node), std::move(device_id), std::move(request)),
                                      limit);
  if (!answer) co_return fail(no_answer_if_timeout(std::move(answer).error()));
  co_return answer;
}

Error no_answer() { return Error(ErrorKind::kTimeout, "нет ответа"); }

Error no_answer_if_timeout(Error e) { return e.is(ErrorKind::kTimeout) ? no_answer() : std::move(e); }

Result<nlohmann::json> own_answer_checked(nlohmann::json answer) {
  if (auto error = answer_error(answer, kLinkFixedTexts)) return fail(std::move(*error));
  return answer;
}

}  // namespace korvel
