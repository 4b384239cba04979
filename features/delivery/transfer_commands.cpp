/*
 * Carries out retry and cancel commands for one queued transfer and sends requests to the user's
 * other devices. A command works on a copy of the item, changes the stored one by id through the
 * queue functions, then starts the queue worker or contacts the peer. A cancel request without an
 * answer joins the pending list, which is saved and sent again by transfer_resume_pending; an
 * unanswered retry wakes the device and shows a toast instead. No queue lock is held across a
 * co_await.
 */
#include <utility>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "core/service/service.h"
#include "features/delivery/delivery_internal.h"
#include "features/delivery/delivery_ports.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

void emit_error_to(const SharedSink& output, std::string_view text) {
  service_emit(output, Json{{"type", "error"}, {"text", text}});
}

Json peer_request(std::string_view kind, const TrItem& item) {
  return Json{{"t", kind}, {"batch", item.batch}, {"id", item.id}};
}

// A device that answered, even with an "error", got the request.
bool answered(const Result<Json>& r) { return r || r.error().kind() == ErrorKind::kRefused; }

asio::awaitable<void> retry_task(Link node, SharedSink output, TrItem item) {
  if (item.status == "done") co_return emit_error_to(output, "файл уже в Облаке");
  if (item.dir == "out") {
    // Canceling takes an outgoing file out of the outbox, so there is nothing left to send again.
    // A canceled incoming item may be retried, because the peer is asked for it.
    if (item.status == "canceled") co_return emit_error_to(output, "файл убран из очереди — отправьте его заново");
    (void)transfer_set_waiting(*node, item.id);
    transfer_publish(node, false);
    spawn(node->executor, transfer_worker_task(node), "transit worker");
    co_return;
  }
  (void)transfer_set_announced(*node, item.id);
  transfer_publish(node, false);
  auto r = co_await own_device_request_within(node, item.peer, peer_request("xfer_retry", item), kTransferRequestLimit);
  if (answered(r)) co_return;
  wake_own_device(node, item.peer);
  emit_toast(*node, fmt::format("«{}» не на связи — разбудил, файл придёт, когда оно появится",
                                device_name_of(*node, item.peer)));
}

asio::awaitable<void> cancel_task(Link node, SharedSink output, TrItem item) {
  if (tritem_finished(item)) co_return emit_error_to(output, "передача уже завершена");
  transfer_cancel_item(node, item);
  Json request = peer_request("xfer_cancel", item);
  // An outgoing file may have been announced to several devices, an incoming one has a single
  // sender. The local cancel comes first, so it holds even if none of them answers.
  std::vector<std::string> tell = item.dir == "out" ? item.announced : std::vector<std::string>{item.peer};
  for (const auto& device : tell) {
    if (device.empty()) continue;
    (void)co_await transfer_resume_peer(node, device, request);
  }
}

}  // namespace

asio::awaitable<void> transfer_item_command_task(Link node, SharedSink output, std::string id, bool retry) {
  std::optional<TrItem> item = transfer_find(*node, id);
  if (!item) co_return emit_error_to(output, "передачи уже нет");
  if (retry) {
    co_await retry_task(node, output, std::move(*item));
  } else {
    co_await cancel_task(node, output, std::move(*item));
  }
}

asio::awaitable<bool> transfer_resume_peer(Link node, std::string device_id, Json request) {
  auto r = co_await own_device_request_within(node, device_id, request, kTransferRequestLimit);
  if (answered(r)) co_return true;
  // The request call got copies, so both values are still whole here; the log line must read
  // device_id before the push below moves it away.
  node->env->log(fmt::format("transit: запрос для {} ждёт его возвращения: {:#}", short_id(device_id), r.error()));
  if (DeliveryState* st = delivery_state(*node)) {
    std::lock_guard lock(st->pending_mu);
    st->pending.push_back(Pending{std::move(device_id), std::move(request)});
  }
  transfer_save(*node);
  co_return false;
}

asio::awaitable<void> transfer_resume_pending(Link node, std::string device_id) {
  DeliveryState* st = delivery_state(*node);
  if (!st) co_return;
  std::vector<Pending> mine;
  {
    // The device's requests leave the shared list before any is sent. transfer_resume_peer puts a
    // failed one back, so looping over the shared list itself could keep meeting the same request.
    std::lock_guard lock(st->pending_mu);
    std::vector<Pending> rest;
    for (auto& p : st->pending) (p.peer == device_id ? mine : rest).push_back(std::move(p));
    st->pending = std::move(rest);
  }
  for (auto& p : mine) (void)co_await transfer_resume_peer(node, std::move(p.peer), std::move(p.req));
  // Writes the list without the requests that were delivered; otherwise a restart would load and
  // send them again.
  if (!mine.empty()) transfer_save(*node);
  co_await transfer_worker_task(node);
}

asio::awaitable<void> transfer_worker_task(Link node) {
  if (const auto* cloud = node->published<TransferCloudApi>()) co_await cloud->queue_worker(node);
}

}  // namespace korvel
