/*
 * Looks for an existing copy of a file by walking the names a copy could have, cheapest test
 * first: the name's form, then the size, then the digest of the content. files_present decodes
 * each offer's digest and runs that same walk, while files_hash only digests. The job forms take
 * their arguments by value and move them to the blocking pool, so the caller's own objects may go
 * away while the work runs.
 */
#include "core/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/codec.h"

namespace korvel {

namespace {

constexpr int kMaxCopyNumber = 199;

// Whether the file at `path` has exactly `digest`; nullopt when it cannot be opened.
// A file that opens but does not read through (a folder, a FIFO, a failing disk) is a
// different file. Opened without blocking, so a FIFO never holds the job.
std::optional<bool> same_content(const std::filesystem::path& path, const Blake3Digest& digest) {
  // This descriptor only tests whether the file opens; blake3_file works from the path. The
  // difference steers the walk: none ends it, false moves on to the next number.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  auto got = blake3_file(path);
  return got && *got == digest;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::string> file_copy_lookup(const std::filesystem::path& folder, std::string_view name,
                                            std::uint64_t size, const Blake3Digest& digest) {
  // Must come before the names are joined: an absolute right-hand side replaces the folder in a
  // path join, and ".." climbs out of it.
  if (!is_plain_file_name(name)) return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // Only the last dot counts: archive.tar.gz gives "archive.tar (1).gz". A dot in first place
  // starts no extension.
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();

  for (int n = 0; n <= kMaxCopyNumber; ++n) {
    const std::string candidate = n == 0 ? std::string(name) : fmt::format("{} ({}){}", stem, n, ext);
    const std::filesystem::path path = folder / candidate;
    struct stat st {};
    // Any failure of stat counts as absent, a dangling link included.
    if (::stat(path.c_str(), &st) != 0) {  // follows links
      if (n == 0) continue;
      return std::nullopt;
    }
    // Spares reading the content of files that cannot match.
    if (static_cast<std::uint64_t>(st.st_size) != size) continue;
    const auto same = same_content(path, digest);
    if (!same) return std::nullopt;
    if (*same) return candidate;
  }
  return std::nullopt;
}

std::vector<HashResult> files_hash(const std::vector<HashItem>& items) {
  std::vector<HashResult> out;
  for (const auto& item : items) {
    auto digest = blake3_file(item.path);
    // Unreadable items leave no gap, so results are matched to items by key, not by position.
    if (digest) out.push_back({item.key, hex_encode(*digest)});
  }
  return out;
}

std::vector<std::string> files_present(const std::filesystem::path& folder, const std::vector<FileOffer>& offers) {
  std::vector<std::string> out;
  for (const auto& offer : offers) {
    // Must precede the copy below: the digest is a fixed array, and longer text would decode to
    // more bytes than it holds.
    if (offer.digest.size() != 2 * kBlake3Len) continue;
    auto bytes = hex_decode(offer.digest);
    if (!bytes) continue;
    Blake3Digest digest;
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    if (file_copy_lookup(folder, offer.name, offer.size, digest)) out.push_back(offer.id);
  }
  return out;
}

asio::awaitable<std::vector<HashResult>> files_hash_job(std::vector<HashItem> items) {
  co_return co_await run_blocking([](const std::vector<HashItem>& v) { return files_hash(v); }, std::move(items));
}

asio::awaitable<std::vector<std::string>> files_present_job(std::filesystem::path folder,
                                                            std::vector<FileOffer> offers) {
  co_return co_await run_blocking(
      [](const std::filesystem::path& f, const std::vector<FileOffer>& v) { return files_present(f, v); },
      std::move(folder), std::move(offers));
}

// The lookup files_present makes for one offer, but returning the name found instead of an id.
asio::awaitable<std::optional<std::string>> received_copy_job(std::filesystem::path folder, std::string name,
                                                              std::uint64_t size, Blake3Digest digest) {
  co_return co_await run_blocking(
      [](const std::filesystem::path& f, const std::string& n, std::uint64_t s, const Blake3Digest& d) {
        return file_copy_lookup(f, n, s, d);
      },
      std::move(folder), std::move(name), size, digest);
}

}  // namespace korvel
