// Copy lookup and hashing: whether a folder already holds a given file, so that the
// Cloud never sends or stores the same file twice between own devices.
//
// A file counts as already present when the folder holds a file of the same name, or
// of that name with " (n)" before its extension for n from 1 to 199, with the same
// size and the same BLAKE3 digest of its whole content. Names come from peers: a name
// that is not one plain path component is never a copy, and no file is touched for it.
//
// The lookups and hashes are blocking file work: the *_job forms run them on the
// blocking pool of the caller's runtime. None of them reports an error: a file that
// cannot be read is simply not a copy and not hashed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/blake3.h"
#include "base/runtime.h"

namespace korvel {

// A file to digest: `key` is the caller's own, handed back with the digest.
struct HashItem {
  std::string key;
  std::filesystem::path path;
};
struct HashResult {
  std::string key;
  std::string digest;  // 64 lowercase hexadecimal characters

  friend bool operator==(const HashResult&, const HashResult&) = default;
};

// A file that another own device offers: its digest text as the peer sent it.
struct FileOffer {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string digest;
};

// True when `name` is one plain path component: not empty, not "." or "..", and
// without '/' or NUL.
bool is_plain_file_name(std::string_view name);

// The name under which `folder` holds a copy of the file (`name`, `size`, `digest`),
// or none. Candidates in order: the name, then "stem (n)ext" for n = 1…199, where the
// extension starts at the name's last '.' unless that is its first character
// (photo.jpg → photo (1).jpg, .bashrc → .bashrc (1)). An absent plain name goes on to
// n = 1; the first absent numbered name ends the walk, and so does a candidate of the
// right size that cannot be opened. Only candidates of the right size are digested.
std::optional<std::string> file_copy_lookup(const std::filesystem::path& folder, std::string_view name,
                                            std::uint64_t size, const Blake3Digest& digest);

// The digests of `items`, in their order; an item that cannot be opened or read is
// left out.
std::vector<HashResult> files_hash(const std::vector<HashItem>& items);

// The ids of the offers that `folder` already holds, in the order of the offers. An
// offer whose digest is not exactly 64 hexadecimal digits (either case) is left out.
std::vector<std::string> files_present(const std::filesystem::path& folder, const std::vector<FileOffer>& offers);

// The same on the blocking pool.
asio::awaitable<std::vector<HashResult>> files_hash_job(std::vector<HashItem> items);
asio::awaitable<std::vector<std::string>> files_present_job(std::filesystem::path folder,
                                                            std::vector<FileOffer> offers);
asio::awaitable<std::optional<std::string>> received_copy_job(std::filesystem::path folder, std::string name,
                                                              std::uint64_t size, Blake3Digest digest);

}  // namespace korvel
