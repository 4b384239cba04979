#include "core/link/state_writer.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/fs.h"

namespace korvel {
namespace {

struct FileSlot {
  std::mutex mu;
  bool busy = false;
  bool dirty = false;
  // A save handed over while a write runs asked for the durable write.
  bool durable_wanted = false;
};

// The slots of every file saved in this process, keyed by path; a file is one file for
// every node of the process.
std::shared_ptr<FileSlot> slot_of(const std::filesystem::path& path) {
  static std::mutex table_mu;
  static std::map<std::filesystem::path, std::shared_ptr<FileSlot>> table;
  std::filesystem::path key = path.lexically_normal();
  std::lock_guard lock(table_mu);
  auto& slot = table[key];
  if (!slot) slot = std::make_shared<FileSlot>();
  return slot;
}

Status save_serialised(const std::filesystem::path& path, const std::function<std::string()>& snapshot,
                       bool durable) {
  std::shared_ptr<FileSlot> slot = slot_of(path);
  {
    std::lock_guard lock(slot->mu);
    if (slot->busy) {
      slot->dirty = true;
      slot->durable_wanted = slot->durable_wanted || durable;
      return {};
    }
    slot->busy = true;
  }
  Status result;
  for (;;) {
    {
      std::lock_guard lock(slot->mu);
      slot->dirty = false;
      durable = durable || slot->durable_wanted;
      slot->durable_wanted = false;
    }
    const std::string text = snapshot();
    Status s = durable ? write_file_atomic(path, text) : write_file_unsynced(path, text);
    if (!s && result) result = std::move(s);
    std::lock_guard lock(slot->mu);
    if (!slot->dirty) {
      slot->busy = false;
      return result;
    }
  }
}

}  // namespace

Status state_file_save(const std::filesystem::path& path, const std::function<std::string()>& snapshot) {
  return save_serialised(path, snapshot, true);
}

Status derived_file_save(const std::filesystem::path& path, const std::function<std::string()>& snapshot) {
  return save_serialised(path, snapshot, false);
}

}  // namespace korvel
