#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/record_fields.h"
#include "base/runtime.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/file_names.h"
#include "core/link/node.h"
#include "features/delivery/delivery_internal.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// One announced file, {"id", "name", "size", "blake3"}, as "xfer_announce" carries it and
// a push names its file. Read leniently, every entry whose id reads counts: a name, size
// or digest that is missing or of the wrong type is empty or 0. So the duplicate check
// weighs what an announcement holds, and a push, whose entry carries no digest, is queued.
constexpr auto offer_fields() {
  return std::tuple{jrec::field("id", &FileOffer::id, jrec::Presence::kRequired),
                    jrec::field("name", &FileOffer::name), jrec::field("size", &FileOffer::size),
                    jrec::field("blake3", &FileOffer::digest)};
}

// The entries an announcement queues: only those whose four members all read, a text id,
// name and digest and a non-negative whole size.
constexpr auto checked_offer_fields() {
  return std::tuple{jrec::field("id", &FileOffer::id, jrec::Presence::kRequired),
                    jrec::field("name", &FileOffer::name, jrec::Presence::kRequired),
                    jrec::field("size", &FileOffer::size, jrec::Presence::kRequired),
                    jrec::field("blake3", &FileOffer::digest, jrec::Presence::kRequired)};
}

template <typename Fields>
std::optional<FileOffer> offer_of(const Json& entry, const Fields& fields) {
  FileOffer f;
  if (!jrec::read_fields_lenient(entry, "FileOffer", f, fields)) return std::nullopt;
  return f;
}

std::string shown_name(std::string_view name) { return clean_file_name(name.empty() ? std::string_view("file") : name); }

template <typename Fields>
std::vector<FileOffer> collect_offers(const Json& request, const Fields& fields) {
  std::vector<FileOffer> out;
  if (!request.is_object()) return out;
  auto files = request.find("files");
  if (files == request.end() || !files->is_array()) return out;
  for (const Json& f : *files) {
    if (auto offer = offer_of(f, fields)) out.push_back(std::move(*offer));
  }
  return out;
}

// Queues the announced files this device does not hold yet (`held` it does) as incoming
// from `from`; the answer of "xfer_announce".
Json check_have(const Link& node, std::string_view batch, const std::vector<FileOffer>& offers, std::string_view from,
                const std::vector<std::string>& held);

std::vector<std::string> have_job(std::filesystem::path cloud_dir, std::vector<FileOffer> offers) {
  return announce_have_filter(cloud_dir, offers);
}

}  // namespace

Json transfer_announce_request(std::string_view batch, const std::vector<TrItem>& items) {
  Json files = Json::array();
  for (const TrItem& t : items) {
    files.push_back(Json(jrec::write_fields(FileOffer{t.id, t.name, t.size, t.hash}, offer_fields())));
  }
  return Json{{"t", "xfer_announce"}, {"batch", batch}, {"files", std::move(files)}};
}

std::vector<std::string> announce_have_filter(const std::filesystem::path& cloud_dir,
                                              const std::vector<FileOffer>& files) {
  // The lookup never leaves the Cloud folder: only the cleaned file name is used.
  std::vector<FileOffer> cleaned = files;
  for (FileOffer& f : cleaned) f.name = shown_name(f.name);
  return files_present(cloud_dir, cleaned);
}

asio::awaitable<Json> transfer_on_announce(Link node, Json request, std::string from) {
  std::vector<FileOffer> offers = collect_offers(request, offer_fields());
  std::vector<std::string> held;
  if (!offers.empty() && this_device_is_stationary(*node)) {
    try {
      held = co_await run_blocking(have_job, node->cloud_dir, std::move(offers));
    } catch (...) {
      // A failed check only means the files are sent again.
      held.clear();
    }
  }
  co_return check_have(node, json::text_or_empty(request, "batch"), collect_offers(request, checked_offer_fields()),
                       from, held);
}

Json transfer_check_have(const Link& node, const Json& request, std::string_view from,
                        const std::vector<std::string>& held) {
  return check_have(node, json::text_or_empty(request, "batch"), collect_offers(request, offer_fields()), from, held);
}

namespace {

Json check_have(const Link& node, std::string_view batch, const std::vector<FileOffer>& offers, std::string_view from,
                const std::vector<std::string>& held) {
  DeliveryState* st = delivery_state(*node);
  Json answer{{"ok", true}, {"have", held}};
  if (!st) return answer;
  const uint64_t now = delivery_now_ms(*node);
  uint64_t fresh = 0;
  if (!offers.empty()) {
    std::lock_guard lock(st->items_mu);
    for (const FileOffer& f : offers) {
      const std::string& id = f.id;
      if (id.empty() || id.size() > kTransferIdMax) continue;
      if (std::any_of(st->items.begin(), st->items.end(), [&](const TrItem& t) { return t.id == id; })) continue;
      TrItem t;
      t.id = id;
      t.batch = std::string(batch);
      t.dir = "in";
      t.name = shown_name(f.name);
      t.size = f.size;
      t.peer = std::string(from);
      t.ts = now;
      if (std::find(held.begin(), held.end(), id) != held.end()) {
        t.status = "done";
        t.done = t.size;
        t.note = std::string(kAlreadyInCloud);
      } else {
        t.status = "announced";
        ++fresh;
      }
      st->items.push_back(std::move(t));
    }
  }
  if (fresh > 0) {
    node->env->journal("cloud", fmt::format("Трансфер: «{}» отправляет файлов: {}", device_name_of(*node, from), fresh),
                       "");
    transfer_publish(node, false);
    badges_write(node);
  }
  if (!held.empty()) {
    node->env->journal("cloud",
                       fmt::format("Трансфер: у «{}» уже в Облаке файлов: {} — не передаются", device_name_of(*node, from),
                                   held.size()),
                       "");
    transfer_publish(node, false);
  }
  return answer;
}

}  // namespace

Json transfer_on_peer_retry(const Link& node, const Json& request, std::string_view from) {
  DeliveryState* st = delivery_state(*node);
  const std::string id = json::text_or_empty(request, "id");
  std::optional<TrItem> item;
  if (st) {
    std::lock_guard lock(st->items_mu);
    for (const TrItem& t : st->items) {
      if (t.id == id && t.dir == "out") {
        item = tritem_clone(t);
        break;
      }
    }
  }
  if (!item) return Json{{"error", "такого файла в очереди нет"}};
  if (item->status == "done") return Json{{"ok", true}};
  if (item->status == "canceled") return Json{{"error", "передача отменена на отправителе"}};
  const uint64_t now = delivery_now_ms(*node);
  {
    std::lock_guard lock(st->items_mu);
    for (TrItem& t : st->items) {
      if (t.id != id || t.dir != "out") continue;
      t.status = "waiting";
      t.error.clear();
      std::erase(t.announced, std::string(from));
      t.ts = now;
      break;
    }
  }
  transfer_publish(node, false);
  spawn(node->executor, transfer_worker_task(node), "transit worker");
  return Json{{"ok", true}};
}

Json transfer_on_peer_cancel(const Link& node, const Json& request, std::string_view from) {
  const std::string id = json::text_or_empty(request, "id");
  std::optional<TrItem> item = transfer_find(*node, id);
  if (item && !tritem_finished(*item)) {
    const bool involved =
        (item->dir == "in" && item->peer == from) ||
        (item->dir == "out" && std::find(item->announced.begin(), item->announced.end(), from) != item->announced.end());
    if (involved) transfer_cancel_item(node, *item);
  }
  return Json{{"ok", true}};
}

Status transfer_accept_incoming(const Link& node, std::string_view from, const Json& request) {
  const std::string id = json::text_or_empty(request, "id");
  const std::string batch = json::text_or_empty(request, "batch");
  // A push without a batch is not tracked in the queue.
  if (batch.empty()) return {};
  if (transfer_is_canceled(*node, id)) return fail(ErrorKind::kRefused, "{}", kTransferCanceled);
  if (transfer_find(*node, id)) return {};
  // The push names its file as an announcement does.
  if (auto offer = offer_of(request, offer_fields())) (void)check_have(node, batch, {*offer}, from, {});
  return {};
}

}  // namespace korvel
