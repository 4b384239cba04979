// Previews of single Cloud files, wherever the file lies, and the traffic statistics of
// an own device.
#include <exception>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/device_requests.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "core/picture_jobs.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/famcloud/famcloud.h"

namespace korvel {
using Json = nlohmann::json;

namespace {

// The common result of all preview sources, so that cloud_preview_fetch builds its event in one
// place. `exif` starts as an empty object, which is what goes out when a source gives no facts.
struct Shown {
  std::string data;
  Json exif = Json::object();
};

// Takes the picture from the Cloud folder and reads the facts only after it was made; a failed
// picture ends the job with its error.
Result<Shown> folder_preview(Link node, std::string name) {
  auto data = cloud_preview_make(cloud_caches(*node), node->cloud_dir, cloud_thumbs_dir(*node), name);
  if (!data) return fail(std::move(data).error());
  return Shown{std::move(*data), cloud_probe_file(node->cloud_dir, name)};
}

Result<Shown> vault_preview(Link node, std::string name) {
  auto view = vault_photo_preview_job(node->vault, std::move(name));
  if (!view) return fail(std::move(view).error());
  return Shown{std::move(view->picture), std::move(view->facts)};
}

// Works on the local path that the family fetch returned, so the file has to be fetched before
// this runs.
Result<Shown> family_view(std::filesystem::path path) {
  auto view = cloud_view_job(path, [](std::string_view bytes) { return cloud_image_info(bytes); });
  if (!view) return fail(std::move(view).error());
  return Shown{std::move(view->picture), std::move(view->facts)};
}

// A blocking job that throws ends as an error with the failure's own text.
template <typename F>
asio::awaitable<Result<Shown>> guarded(F job, Link node, std::string name) {
  try {
    // The node and the name are handed to the job by value, so it does not depend on references
    // into this coroutine.
    co_return co_await run_blocking(job, node, name);
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::kOther, "{}", e.what());
  }
}

}  // namespace

// Answers the "preview" request that cloud_preview_fetch sends to another device; the keys "data"
// and "exif" are the ones read there. It makes the picture directly in the calling thread, without
// run_blocking.
Result<Json> serve_preview(LinkNode& node, const Json& request) {
  // A missing name or one that is not a string becomes an empty name, so the type mismatch does
  // not throw.
  const std::string name = request.is_object() && request.contains("name") && request["name"].is_string()
                               ? request["name"].get<std::string>()
                               : std::string();
  auto data = cloud_preview_make(cloud_caches(node), node.cloud_dir, cloud_thumbs_dir(node), name);
  if (!data) return fail(std::move(data).error());
  return Json{{"data", std::move(*data)}, {"exif", cloud_probe_file(node.cloud_dir, name)}};
}

// Chooses the source by the device id: a family cloud, this device, or a request to another own
// device. Each route fills `shown`, and one event follows with either the picture or the error. It
// repeats the device and name, which lets the receiver match it to its question.
asio::awaitable<void> cloud_preview_fetch(Link node, std::string device, std::string name) {
  // This error remains only for a family id when no family interface is published; every other
  // route replaces it.
  Result<Shown> shown = fail(ErrorKind::kUnsupported, "Облако для Семьи ещё не поддерживается в этой сборке");
  if (device.size() >= 3 && device.starts_with("fc:")) {
    if (const FamcloudApi* family = node->published<FamcloudApi>()) {
      auto path = co_await family->fetch(node, device, name);
      if (!path) {
        shown = fail(std::move(path).error());
      } else {
        try {
          shown = co_await run_blocking(family_view, *path);
        } catch (const std::exception& e) {
          shown = fail(ErrorKind::kOther, "{}", e.what());
        }
      }
    }
  } else if (device == own_id(*node)) {
    // A storage device has its files in the Cloud folder, other devices have them in the vault, as
    // in own_rows.
    if (this_device_is_stationary(*node)) {
      shown = co_await guarded(folder_preview, node, name);
    } else {
      shown = co_await guarded(vault_preview, node, name);
    }
  } else {
    Json request{{"t", "preview"}, {"name", name}};
    auto answer = co_await own_device_request_within(node, device, std::move(request), kPreviewWait);
    if (!answer) {
      shown = fail(std::move(answer).error());
    } else {
      // An answer without usable fields still counts as a success, with an empty picture and an
      // empty facts object. Only a failed request produces an error event.
      Shown s;
      if (answer->is_object()) {
        if (auto d = answer->find("data"); d != answer->end() && d->is_string()) s.data = d->get<std::string>();
        if (auto x = answer->find("exif"); x != answer->end()) s.exif = *x;
      }
      shown = std::move(s);
    }
  }
  if (shown) {
    emit_ui_event(*node, Json{{"type", "link"},
                              {"kind", "preview"},
                              {"device", device},
                              {"name", name},
                              {"data", std::move(shown->data)},
                              {"exif", std::move(shown->exif)}});
  } else {
    emit_ui_event(*node, Json{{"type", "link"},
                              {"kind", "preview"},
                              {"device", device},
                              {"name", name},
                              {"error", fmt::format("{:#}", shown.error())}});
  }
}

// Statistics of this device are read directly, those of another one by request. A failure is
// reported as a general error message and sends no "netstats" event.
asio::awaitable<void> netstats_request_task(Link node, std::string device) {
  Result<Json> answer = Json(nullptr);
  if (device == own_id(*node)) {
    answer = netstats_serve(*node);
  } else {
    Json request{{"t", "netstats"}};
    answer = co_await own_device_request_within(node, device, std::move(request), kNetstatsWait);
  }
  if (!answer) {
    emit_error(*node, fmt::format("Статистика «{}»: {:#}", device_name_of(*node, device), answer.error()));
    co_return;
  }
  // Anything but an object is replaced by an empty one, since setting keys on a string or an array
  // would throw.
  Json stats = answer->is_object() ? std::move(*answer) : Json::object();
  // Set after the answer is taken over, so these three keys win over the same keys in the answer,
  // and "id" names the device that was asked.
  stats["type"] = "link";
  stats["kind"] = "netstats";
  stats["id"] = device;
  emit_ui_event(*node, std::move(stats));
}

}  // namespace korvel
