// "media_open": what the file is, the window feed started on first use, the opened file
// registered under a fresh id, and one "link" "media" event with its URL or the failure.
#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/file_names.h"
#include "core/link/ui_events.h"
#include "core/mime.h"
#include "features/media/media.h"
#include "features/media/media_internal.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using asio::ip::tcp;

namespace {

// Turns a media_open command into a URL the window can load. media_cmd_open first has
// media_describe learn what the file is, from the local disk or by asking the storage device; then
// media_feed_ensure supplies the port and token of the node's one feed, and the item goes into the
// shared list under a random id. A failure at either step ends in an event with "error" instead of
// "url". The feed is not started for a file that could not be described.
constexpr auto kOpenWait = std::chrono::seconds(90);

// The type under which the window shows a Cloud document: its name's, and a plain text
// in UTF-8, so that a text in Cyrillic shows in its own letters.
std::string doc_window_mime(std::string_view name) {
  std::string mime = mime_for_name(name);
  if (mime == "text/plain") mime += "; charset=utf-8";
  return mime;
}

// info goes to the window in the event, while item stays in the node's list; media_cmd_open moves
// them out separately.
struct Opened {
  Json info;
  MediaItem item;
};

// Steps up to the item: its info, mime, mode, size and (here) path.
asio::awaitable<Result<Opened>> media_describe(Link node, const std::string& device, const std::string& name,
                                               Json decoders, bool doc) {
  Opened out;
  out.item.device = device;
  out.item.name = name;
  if (device == own_id(*node)) {
    if (!this_device_is_stationary(*node)) {
      co_return fail(ErrorKind::kDenied, "{}",
                     doc ? "документ в Облаке этого телефона — откройте его в приложении"
                         : "видео в Облаке этого телефона — откройте его в приложении");
    }
    const fs::path path = node->cloud_dir / fs::path(clean_file_name(name));
    if (doc) {
      auto size = co_await run_blocking(
          [](fs::path p) -> Result<uint64_t> {
            std::error_code ec;
            const uint64_t n = fs::file_size(p, ec);
            if (ec) return fail(ErrorKind::kNotFound, "файла нет в Облаке");
            return n;
          },
          path);
      if (!size) co_return fail(std::move(size).error());
      out.info = Json{{"ok", true}, {"size", *size}, {"mode", "direct"}};
    } else {
      auto info = co_await run_blocking(media_file_info, path);
      if (!info) co_return fail(std::move(info).error());
      out.info = std::move(*info);
      out.info["mode"] = "direct";
    }
    out.item.path = path;
  } else {
    Json request{{"t", "open"}, {"name", name}, {"decoders", std::move(decoders)}, {"doc", doc}};
    // The 90 seconds bound only the wait for the answer; connecting and sending the request come
    // before it in media_exchange.
    auto ex = co_await media_exchange(node, device, std::move(request),
                                      std::chrono::duration_cast<MonoDuration>(kOpenWait));
    if (!ex) co_return fail(std::move(ex).error());
    // The exchange itself succeeded here; an "error" member is the other device's refusal, passed
    // on with its own text.
    if (auto e = json::member_as<std::string>(ex->answer, "error")) co_return fail(ErrorKind::kRefused, "{}", *e);
    out.info = std::move(ex->answer);
  }
  if (doc) {
    // The answer comes from another device and may be any JSON; setting a member on, say, an array
    // would throw.
    if (!out.info.is_object()) out.info = Json::object();
    out.info["mode"] = "direct";
    out.item.mime = doc_window_mime(name);
    out.item.mode = "direct";
  } else {
    out.item.mime = json::member_as<std::string>(out.info, "mime").value_or("video/mp4");
    out.item.mode = json::member_as<std::string>(out.info, "mode").value_or("direct");
  }
  const Json* size = json::member_ptr(out.info, "size");
  out.item.size = size && size->is_number_unsigned() ? size->get<uint64_t>() : 0;
  co_return out;
}

// The feed's port and token, binding the listener on first use.
Result<MediaFeed> media_feed_ensure(const Link& node) {
  MediaState& st = media_state(*node);
  {
    std::lock_guard lock(st.feed_mu);
    if (st.feed) return *st.feed;
  }
  auto acceptor = std::make_shared<tcp::acceptor>(node->executor);
  std::error_code ec;
  acceptor->open(tcp::v4(), ec);
  // Port 0 lets the system pick a free one, read back below; the loopback address keeps the
  // listener to this machine. Each step runs only if the one before left ec clear, so ec holds the
  // first failure.
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "поток видео для окна не открылся"));
  const uint16_t port = acceptor->local_endpoint(ec).port();
  if (ec) return fail(Error::from_errno(ec.value(), "поток видео для окна не открылся"));
  MediaFeed feed{port, hex_encode(default_random()->bytes(16))};
  {
    // feed_mu was free while the socket was set up, so two first opens can both get here. The
    // second look makes them share one port and token, and only the winner spawns the accept loop.
    std::lock_guard lock(st.feed_mu);
    if (st.feed) return *st.feed;  // another open won; this listener goes
    st.feed = feed;
  }
  node->env->log(fmt::format("media: поток видео для окна — 127.0.0.1:{}", port));
  st.feed_task.spawn(node->executor, media_feed_accept_loop(acceptor, node, feed.token), "media feed");
  return feed;
}

}  // namespace

asio::awaitable<void> media_cmd_open(Link node, std::string device, std::string name, Json decoders, bool doc) {
  auto opened = co_await media_describe(node, device, name, std::move(decoders), doc);
  // A placeholder that both branches replace, so one check of feed below covers either failure.
  Result<MediaFeed> feed = fail(ErrorKind::kOther, "");
  if (opened) {
    feed = media_feed_ensure(node);
  } else {
    feed = fail(std::move(opened).error());
  }
  if (!feed) {
    emit_ui_event(*node, Json{{"type", "link"},
                              {"kind", "media"},
                              {"device", device},
                              {"name", name},
                              {"error", feed.error().long_text()},
                              {"doc", doc}});
    co_return;
  }
  MediaItem item = std::move(opened->item);
  item.id = hex_encode(default_random()->bytes(8));
  const std::string url = fmt::format("http://127.0.0.1:{}/m/{}/{}", feed->port, feed->token, item.id);
  // Copied out now because item is moved into the list before the event is built.
  const std::string mode = item.mode;
  {
    MediaState& st = media_state(*node);
    std::lock_guard lock(st.items_mu);
    st.items.push_back(std::move(item));
    // With the limit of 16, the seventeenth item pushes out the oldest, whose id is then no longer
    // in the list.
    if (st.items.size() > kMediaItemsMax) st.items.pop_front();
  }
  // Comes after the item is in the list, as the window may ask for the URL as soon as it has it.
  emit_ui_event(*node, Json{{"type", "link"},
                            {"kind", "media"},
                            {"device", device},
                            {"name", name},
                            {"url", url},
                            {"mode", mode},
                            {"info", std::move(opened->info)},
                            {"doc", doc}});
}

}  // namespace korvel
