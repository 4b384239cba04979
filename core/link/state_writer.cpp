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

}  // namespace

Status state_file_save(const std::filesystem::path& path, const std::function<std::string()>& snapshot) {
  std::shared_ptr<FileSlot> slot = slot_of(path);
  {
    std::lock_guard lock(slot->mu);
    if (slot->busy) {
      slot->dirty = true;
      return {};
    }
    slot->busy = true;
  }
  Status result;
  for (;;) {
    {
      std::lock_guard lock(slot->mu);
      slot->dirty = false;
    }
    Status s = write_file_atomic(path, snapshot());
    if (!s && result) result = std::move(s);
    std::lock_guard lock(slot->mu);
    if (!slot->dirty) {
      slot->busy = false;
      return result;
    }
  }
}

}  // namespace korvel
