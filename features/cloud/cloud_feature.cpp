// The Cloud feature's registration: its state, rows, published interface and start steps.
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/codec.h"
#include "base/utf8.h"
#include "core/link/events.h"
#include "core/link/node.h"
#include "core/picture.h"
#include "base/runtime.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud/cloud_thumbs.h"
#include "features/cloud/space_watch.h"

namespace korvel {

namespace {

// Handed to run_blocking by prepare_previews. The paths and the name come by value and the caches
// by shared pointer, so the job holds nothing that belongs to the node alone and may finish after
// the node is gone.
void previews_job(std::shared_ptr<CloudCaches> caches, std::filesystem::path folder, std::filesystem::path cache,
                  std::string name) {
  cloud_thumb_warm(*caches, folder, cache, name);
}

// Holds no data: whatever depends on a node arrives as an argument, which is why const methods are
// enough and one object can serve many calls.
class PublishedCloud final : public CloudApi {
 public:
  bool ensure_open(LinkNode& node) const override { return cloud_ensure_open(node); }
  std::string closed_reason(LinkNode& node) const override { return cloud_closed_reason(node); }
  bool open_device_key(LinkNode& node, bool locked, bool stealth_off) const override {
    return cloud_open_device_key(node, locked, stealth_off);
  }
  // The mutex lives in the node's CloudState, so the reference must not be kept longer than that
  // state.
  std::mutex& open_lock(LinkNode& node) const override { return cloud_open_lock(node); }
  void opened(LinkNode& node) const override { on_cloud_opened(node); }
  void keywrap_sync(LinkNode& node) const override { cloud_keywrap_sync(node); }
  void close(LinkNode& node) const override { cloud_close(node); }

  void emit_changed(LinkNode& node) const override { emit_tarni_changed(node); }
  // The node handle is passed on by value, so the drain owns a share of the node for as long as it
  // runs.
  asio::awaitable<void> drain(Link node) const override { return famcloud_drain(std::move(node)); }
  std::string file_category(LinkNode& node, const std::filesystem::path& folder,
                            std::string_view name) const override {
    return cloud_file_category(cloud_caches(node), folder, name);
  }
  // The thumbnail goes by the extension alone, the probe by the category shown, saved label
  // included. A notes.txt labelled "photo" is therefore probed but gets no thumbnail, while an
  // unlabelled holiday.jpg without camera data gets a thumbnail and a null probe.
  CloudFileLook look(LinkNode& node, const std::filesystem::path& file, const std::filesystem::path& scratch,
                     bool thumb) const override {
    CloudCaches& caches = cloud_caches(node);
    CloudFileLook out;
    const std::string name = path_to_text(file.filename());
    // A bare file name has no parent; the empty folder joined with the name gives the same
    // relative path again.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path();
    if (thumb && cloud_is_picture_name(name)) {
      // A picture that does not load or encode only leaves thumb_b64 unset; category and probe are
      // still filled in.
      if (auto pic = cloud_source_picture(caches, file, 320, scratch)) {
        if (auto jpeg = encode_jpeg(*pic, 70)) out.thumb_b64 = base64_encode(*jpeg);
      }
    }
    out.category = cloud_file_category(caches, folder, name);
    out.probe = out.category == "photo" ? cloud_probe_file(folder, name) : nlohmann::json();
    return out;
  }
  // Everything the job needs is read from the node here, while the caller's handle keeps it alive;
  // the job itself never gets the node.
  void prepare_previews(const Link& node, std::string name) const override {
    spawn(node->executor,
          run_blocking(previews_job, cloud_caches_shared(*node), node->cloud_dir, cloud_thumb_cache_folder(*node),
                       std::move(name)),
          "cloud previews");
  }
  std::optional<std::string_view> subkind(std::string_view name, std::string_view category) const override {
    return cloud_subkind(name, category);
  }
  bool name_plain(std::string_view name) const override { return cloud_name_plain(name); }
};

class PublishedStore final : public CloudStoreApi {
 public:
  Result<nlohmann::json> get(LinkNode& node, std::string_view name) const override { return kv_get(node, name); }
  Status put(LinkNode& node, std::string_view name, const nlohmann::json& value) const override {
    return kv_put(node, name, value);
  }
  Status put_many(LinkNode& node,
                  std::span<const std::pair<std::string_view, const nlohmann::json*>> docs) const override {
    return kv_put_many(node, docs);
  }
  bool is_open(LinkNode& node) const override { return vault_is_open(*node.vault); }
  // Goes through the batch path as a batch of one. The span points at the local pair, so it is
  // valid only until this call returns.
  Status put_text(LinkNode& node, std::string_view name, std::string_view text) const override {
    const std::pair<std::string_view, std::string_view> doc{name, text};
    return kv_put_many_text(node, std::span(&doc, 1));
  }
  Status put_many_text(LinkNode& node,
                       std::span<const std::pair<std::string_view, std::string_view>> docs) const override {
    return kv_put_many_text(node, docs);
  }
};

// Carries no state, so attach can be const: each call makes a fresh CloudState, which keeps the
// nodes' caches and locks apart.
class CloudFeature final : public Feature {
 public:
  std::string_view name() const override { return "cloud"; }
  std::span<const CommandRow> command_rows() const override { return vault_files_command_rows(); }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<CloudState>();
    // Clock and environment are plain shared pointers that are read without a lock, so they must
    // be in place before add_state hands the state over.
    state->caches->clock = setup.clock();
    state->caches->env = setup.shared_env();
    setup.add_state(std::move(state));
    setup.publish<CloudApi>(std::make_shared<PublishedCloud>());
    setup.publish<CloudStoreApi>(std::make_shared<PublishedStore>());
    // Only registered here; the node that a start step works on is passed in when the step runs.
    setup.on_start([](const Link& node) { cloud_open_at_start(*node); });
    setup.on_start(cloud_watchers_start);
    // Every save of the device tree checks the device copy again, so a removal that
    // failed in stealth mode is tried once more. Subscribed before the wake-key check,
    // which the tree save runs after it.
    setup.subscribe<TopoSaved>([](const Link& node, const TopoSaved&) { cloud_keywrap_sync(*node); });
    // By now the state, both interfaces and the start steps are registered, so this result alone
    // decides what attach reports.
    return cloud_folder_attach(setup);
  }
};

}  // namespace

// The reference does not own the interface; the node's publication does. A closed Cloud still has
// its interface, so the exception means that the feature was never attached, not that a PIN is
// needed.
const CloudApi& cloud_api(LinkNode& node) {
  if (const auto* cloud = node.published<CloudApi>()) return *cloud;
  throw std::logic_error("this node carries no Cloud feature");
}

std::shared_ptr<const Feature> cloud_feature() { return std::make_shared<CloudFeature>(); }

}  // namespace korvel
