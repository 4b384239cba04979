#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/cloud_nodes/cloud_nodes_internal.h"
#include "features/famcloud/famcloud.h"

namespace korvel {
namespace fs = std::filesystem;

Result<fs::path> place_new_file(const fs::path& tmp, const fs::path& dir, std::string_view name,
                                const FolderSync& sync) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path target = unique_path_in_dir(dir, name);
    // link() never replaces: when another placement took the name since it was found
    // free, the next free one is tried.
    if (::link(tmp.c_str(), target.c_str()) == 0) {
      ::unlink(tmp.c_str());
      // Callers drop their own copy once this returns: the new name must outlive a crash.
      // A placement that fails takes its file back out, so that no pass finds a file
      // whose save said it failed and kept no record of it.
      if (auto synced = sync ? sync(dir) : fsync_folder(dir); !synced) {
        ::unlink(target.c_str());
        return fail(Error::from_errno(synced.error().sys_errno(), fmt::format("не записать папку {}", path_to_text(dir))));
      }
      return target;
    }
    if (errno != EEXIST) return fail(Error::from_errno(errno, fmt::format("не переместить в {}", path_to_text(target))));
  }
  return fail(ErrorKind::kLimit, "не найти свободное имя для «{}»", name);
}

Result<fs::path> place_over(const fs::path& tmp, const fs::path& dir, std::string_view name) {
  fs::path target = dir / fs::path(std::string(name));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(Error::from_errno(errno, fmt::format("не переместить в {}", path_to_text(target))));
  }
  if (auto synced = fsync_folder(dir); !synced) {
    return fail(Error::from_errno(synced.error().sys_errno(), fmt::format("не записать папку {}", path_to_text(dir))));
  }
  return target;
}

fs::path partial_path_for(const fs::path& dir) {
  std::array<uint8_t, 8> r{};
  random_bytes(r);
  return dir / fmt::format(".{}.part", hex_encode(std::span<const uint8_t>(r)));
}

namespace {

// What copy_file_range gets to move per call: large, so a big file takes few calls.
constexpr size_t kKernelCopyStep = 64u << 20;

// The whole of `in` into the new, empty file `out`: a copy-on-write clone where the file
// system makes one, else a copy inside the kernel, else reads and writes through a
// buffer. A clone is a copy all the same: a later change to the source never reaches it.
// The disk writes of a copy start as it grows, so the caller's fsync has only the tail.
Status copy_contents(int in, int out, const fs::path& source, const fs::path& tmp) {
  if (::ioctl(out, FICLONE, in) == 0) return {};
  DiskWriteStarter disk;
  uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelCopyStep, 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      disk.appended(out, static_cast<uint64_t>(n));
      continue;
    }
    // Nothing at all is also what some kernels say for files of their own (/proc): reads
    // then tell an empty file from one it would not copy.
    if (n == 0) {
      if (done > 0) return {};
      break;
    }
    if (errno == EINTR) continue;
    // File systems (or kernels) without it say so on the first call.
    if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
    return fail(Error::from_errno(errno, fmt::format("копирование {} в {}", path_to_text(source), path_to_text(tmp))));
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, fmt::format("чтение {}", path_to_text(source))));
    if (n == 0) return {};
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(Error::from_errno(errno, fmt::format("запись {}", path_to_text(tmp))));
      off += w;
    }
    disk.appended(out, static_cast<uint64_t>(n));
  }
}

}  // namespace

Result<fs::path> copy_to_free_name(fs::path source, fs::path dir, std::string name, FolderSync sync) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("не создать папку {}", path_to_text(dir))));
  // Opened without waiting, and only a regular file: a FIFO would hold the thread.
  const int in = TRY(open_for_reading(source));
  const fs::path tmp = partial_path_for(dir);
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(Error::from_errno(e, fmt::format("не создать {}", path_to_text(tmp))));
  }
  Status copied = copy_contents(in, out, source, tmp);
  if (copied && ::fsync(out) != 0) copied = fail(Error::from_errno(errno, "запись на диск"));
  ::close(in);
  if (::close(out) != 0 && copied) copied = fail(Error::from_errno(errno, "запись на диск"));
  if (!copied) {
    ::unlink(tmp.c_str());
    return fail(std::move(copied).error());
  }
  auto placed = place_new_file(tmp, dir, name, sync);
  if (!placed) ::unlink(tmp.c_str());
  return placed;
}

std::string timing_text(double seconds, uint64_t size) {
  if (seconds < 0.001) seconds = 0.001;
  return fmt::format("за {:.1f} с, {:.2f} МБ/с", seconds, static_cast<double>(size) / seconds / 1024.0 / 1024.0);
}

void cloud_overview_start(const Link& node) { node->emit(CloudFilesChanged{}); }

bool famcloud_any_joined(LinkNode& node) {
  const FamcloudApi* family = node.published<FamcloudApi>();
  return family && family->any_joined(node);
}

}  // namespace korvel
