// The Cloud's caches, folder locks and counters of one node. The Cloud feature's state
// holds one (CloudState::caches); every Cloud folder operation that remembers something
// between calls takes it, so two nodes in one process never see each other's folders.
//
// What each part caches and its bound is described with the operation that fills it:
// camera photos (cloud_meta_cached, cloud_folder.h), the labels of the last folder read
// (cloud_labels_load, cloud_labels.h), photo facts (photo_meta_cached,
// cloud_photo_facts.h). Folder locks are the CloudFolderLock entries (cloud_folder.h).
//
// Thread safety: every part has its own lock, held only for one look-up or one store;
// the counters are atomics. Lock order: a folder lock before the labels lock; the folder
// table's own lock is never held while a folder lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "core/environment.h"
#include "features/cloud/cloud_labels.h"
#include "features/cloud/cloud_photo_facts.h"

namespace korvel {

// How many camera-photo results the cache keeps at the most.
inline constexpr size_t kCameraCacheMax = 65'536;

struct CloudCaches {
  // The camera test of one file version: path, size and modification time (Unix ms).
  struct CameraKey {
    std::string path;
    uint64_t size = 0;
    uint64_t mtime_ms = 0;
    bool operator==(const CameraKey&) const = default;
  };
  struct CameraKeyHash {
    size_t operator()(const CameraKey& k) const;
  };
  struct Camera {
    std::mutex mu;
    std::unordered_map<CameraKey, bool, CameraKeyHash> map;
    // How many tests read a file; the bound in place of kCameraCacheMax (tests lower it).
    std::atomic<uint64_t> reads{0};
    std::atomic<size_t> bound{kCameraCacheMax};
  };

  // Folder locks by canonical path; an entry lives while a holder keeps its mutex.
  struct Folders {
    std::mutex mu;
    std::map<std::string, std::weak_ptr<std::recursive_mutex>> locks;
  };

  // What identifies one version of `.labels.json`: its last-write time at full
  // resolution, its size and its file identity.
  struct LabelsStamp {
    int64_t sec = 0;
    int64_t nsec = 0;
    int64_t size = 0;
    uint64_t ino = 0;
    uint64_t dev = 0;
    bool operator==(const LabelsStamp&) const = default;
  };
  struct Labels {
    std::mutex mu;
    bool filled = false;
    std::string folder;
    std::optional<LabelsStamp> stamp;
    std::shared_ptr<const CloudLabelMap> labels;
  };

  struct MetaKey {
    std::string path;
    uint64_t size;
    uint64_t modified;
    auto operator<=>(const MetaKey&) const = default;
  };
  struct Meta {
    std::mutex mu;
    std::map<MetaKey, PhotoMeta> map;
    std::atomic<uint64_t> reads{0};
  };

  // Video frames taken with ffmpeg, and the time limit of one run (0: the default;
  // tests shorten it).
  struct Frames {
    std::atomic<uint64_t> runs{0};
    std::atomic<int64_t> limit_ms{0};
  };

  Camera camera;
  Folders folders;
  Labels labels;
  Meta meta;
  Frames frames;
  // When the overview last swept old Trash entries (Unix ms; 0: never).
  std::atomic<uint64_t> trash_purged_ms{0};
  // The node's clock (set once when the state is made, before any use).
  std::shared_ptr<Clock> clock = default_clock();
  // The node's environment, for the lines of broken bookkeeping files (set alike).
  std::shared_ptr<Environment> env = std::make_shared<ProcessEnvironment>();
};

}  // namespace korvel
