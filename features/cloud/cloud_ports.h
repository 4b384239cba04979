// The Cloud's ports: the interfaces that the Cloud's features built on it implement for
// it (keeping files on the storage devices, the family clouds, saving across devices).
// Each such feature publishes its port on the node while it attaches; the Cloud looks it
// up by type on each use, so every implementation may be called from any worker thread.
// An absent port is a feature not in the build.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

namespace korvel {

class LinkNode;

// Published by the cloud_keep feature.
class CloudKeepApi {
 public:
  virtual ~CloudKeepApi() = default;
  // Moves the content of the local Cloud's files to the storage devices (tarni_drain);
  // does nothing while uploads to the Cloud are paused. The caller runs one at a time.
  virtual asio::awaitable<void> drain(std::shared_ptr<LinkNode> node) const = 0;
};

// Published by the famcloud feature.
class CloudFamcloudApi {
 public:
  virtual ~CloudFamcloudApi() = default;
  // The family part of the Cloud drain: local Cloud files on into the usable joined
  // clouds. The caller holds the node's one-drain-at-a-time flag.
  virtual asio::awaitable<void> drain(std::shared_ptr<LinkNode> node) const = 0;
};

// Published by the cloud_nodes feature.
class CloudSaveApi {
 public:
  virtual ~CloudSaveApi() = default;
  // cloud_save of `file` with no target, so that the device's storage setting decides;
  // true when it was stored (the caller may then remove the source). Blocks its caller
  // until the save ends: call it on the blocking pool, never on a worker of the runtime.
  virtual bool save_blocking(const std::shared_ptr<LinkNode>& node, const std::filesystem::path& file,
                             const std::string& batch) const = 0;
  // After a run of saves: the queue worker (what joined the outbox leaves), then the overview
  // started. Blocks its caller until the queue worker has ended, as save_blocking does.
  virtual void saved(const std::shared_ptr<LinkNode>& node) const = 0;
  // An import of more than one file begins (true) or ends (false): while any runs, saves
  // show no per-file toast or journal entry. Every begin is followed by one end.
  virtual void bulk(const std::shared_ptr<LinkNode>& node, bool on) const = 0;
};

}  // namespace korvel
