#include "core/link/state_writer.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/utf8.h"

namespace korvel {
namespace {

struct FileSlot {
  std::mutex mu;
  std::condition_variable written;
  bool busy = false;
  bool dirty = false;
  // A save handed over while a write runs asked for the durable write.
  bool durable_wanted = false;
  // Saves are numbered as they are asked for; `covered` is the newest number whose
  // state a finished write holds, `last` that write's result.
  uint64_t asked = 0;
  uint64_t covered = 0;
  Status last;
  // An update runs: saves and other updates wait until it ends.
  bool updating = false;
};

// The slots of every file saved in this process, keyed by path; a file is one file for
// every node of the process.
struct SlotTable {
  std::mutex mu;
  std::map<std::filesystem::path, std::shared_ptr<FileSlot>> slots;
};

SlotTable& slot_table() {
  static SlotTable table;
  return table;
}

std::shared_ptr<FileSlot> slot_of(const std::filesystem::path& path) {
  SlotTable& table = slot_table();
  std::filesystem::path key = path.lexically_normal();
  std::lock_guard lock(table.mu);
  auto& slot = table.slots[key];
  if (!slot) slot = std::make_shared<FileSlot>();
  return slot;
}

struct Fault {
  std::mutex mu;
  std::function<bool(const std::filesystem::path&)> fails;
};

Fault& fault() {
  static Fault f;
  return f;
}

Status write_state(const std::filesystem::path& path, std::string_view text, bool durable, mode_t mode) {
  bool injected = false;
  {
    Fault& f = fault();
    std::lock_guard lock(f.mu);
    injected = f.fails && f.fails(path);
  }
  Status s = injected ? fail(Error::from_errno(ENOSPC, path_to_text(path)))
                      : durable ? write_file_atomic(path, text, mode) : write_file_unsynced(path, text, mode);
  // The top line may reach a peer as a request's answer: the folder goes to the cause only.
  if (!s) s = fail(s.error().wrap("не сохранить файл " + path_to_text(path.filename()) + " на устройстве"));
  return s;
}

Status save_serialised(const std::filesystem::path& path, const std::function<std::string()>& snapshot,
                       bool durable) {
  std::shared_ptr<FileSlot> slot = slot_of(path);
  {
    std::unique_lock lock(slot->mu);
    slot->written.wait(lock, [&] { return !slot->updating; });
    const uint64_t mine = ++slot->asked;
    if (slot->busy) {
      // The running writer snapshots again after its write; this caller returns once a
      // write that holds its state is on disk, with that write's result, so a save never
      // reports success for what is not yet written.
      slot->dirty = true;
      slot->durable_wanted = slot->durable_wanted || durable;
      slot->written.wait(lock, [&] { return slot->covered >= mine; });
      return slot->last;
    }
    slot->busy = true;
  }
  std::optional<Status> own;
  for (;;) {
    uint64_t taking;
    {
      std::lock_guard lock(slot->mu);
      slot->dirty = false;
      durable = durable || slot->durable_wanted;
      slot->durable_wanted = false;
      taking = slot->asked;
    }
    const std::string text = snapshot();
    Status s = write_state(path, text, durable, 0600);
    if (!own) own = s;
    std::lock_guard lock(slot->mu);
    slot->covered = taking;
    slot->last = std::move(s);
    slot->written.notify_all();
    if (!slot->dirty) {
      slot->busy = false;
      return *own;
    }
  }
}

Status update_serialised(const std::filesystem::path& path, const StateFileUpdate& update, mode_t mode) {
  std::shared_ptr<FileSlot> slot = slot_of(path);
  {
    std::unique_lock lock(slot->mu);
    slot->written.wait(lock, [&] { return !slot->busy && !slot->updating; });
    slot->updating = true;
  }
  Status s;
  if (auto text = update(); !text) {
    s = fail(std::move(text).error());
  } else if (*text) {
    s = write_state(path, **text, true, mode);
  }
  std::lock_guard lock(slot->mu);
  slot->updating = false;
  slot->written.notify_all();
  return s;
}

// The process's one writer of derived files: a thread that writes the newest text handed
// over for each file. The pending texts are one per file, so memory stays bounded however
// fast they come; at the end of the process what is pending is still written.
class DerivedWriter {
 public:
  DerivedWriter() {
    (void)slot_table();  // made first, so it outlives this writer's last writes
    thread_ = std::thread([this] { run(); });
  }
  ~DerivedWriter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void post(const std::filesystem::path& path, std::string text, std::function<void(const Error&)> on_failure) {
    {
      std::lock_guard lock(mu_);
      pending_.insert_or_assign(path.lexically_normal(), Pending{std::move(text), std::move(on_failure)});
    }
    wake_.notify_all();
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [this] { return pending_.empty() && !writing_; });
  }

 private:
  struct Pending {
    std::string text;
    std::function<void(const Error&)> on_failure;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, nothing left
      std::map<std::filesystem::path, Pending> batch;
      batch.swap(pending_);
      writing_ = true;
      lock.unlock();
      for (auto& [path, p] : batch) {
        Status s = save_serialised(path, [&p] { return p.text; }, false);
        if (!s && p.on_failure) p.on_failure(s.error());
      }
      lock.lock();
      writing_ = false;
      if (pending_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::filesystem::path, Pending> pending_;  // under mu_
  bool writing_ = false;                               // under mu_
  bool stop_ = false;                                  // under mu_
  std::thread thread_;
};

DerivedWriter& derived_writer() {
  static DerivedWriter writer;
  return writer;
}

}  // namespace

Status state_file_save(const std::filesystem::path& path, const std::function<std::string()>& snapshot) {
  return save_serialised(path, snapshot, true);
}

Status state_file_update(const std::filesystem::path& path, const StateFileUpdate& update, mode_t mode) {
  return update_serialised(path, update, mode);
}

void test_state_file_fault(std::function<bool(const std::filesystem::path&)> fails) {
  Fault& f = fault();
  std::lock_guard lock(f.mu);
  f.fails = std::move(fails);
}

void derived_file_post(const std::filesystem::path& path, std::string text,
                       std::function<void(const Error&)> on_failure) {
  derived_writer().post(path, std::move(text), std::move(on_failure));
}

bool derived_files_flush(std::chrono::milliseconds limit) { return derived_writer().flush(limit); }

}  // namespace korvel
