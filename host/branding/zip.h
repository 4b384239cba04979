// The small zip reader and writer of the browser packages.
//
// The reader takes a whole archive in memory and returns its entries (name and
// uncompressed data) in central-directory order; it handles stored and raw-deflate
// entries and finds a central directory that does not lie where the end record says.
// It never reads outside the given bytes: every record, name and data range is checked
// against the archive's length first. The writer stores every entry uncompressed, with
// zeroed times, in list order, and refuses input the format cannot hold (more than
// 65,535 entries, a size or offset of 4 GiB or more).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

struct ArchiveEntry {
  std::string name;  // path inside the archive, "/" separated, UTF-8
  std::string data;  // uncompressed bytes

  bool operator==(const ArchiveEntry&) const = default;
};

// An inflated entry larger than this is refused: a package entry is a few megabytes at
// most, and a deflate stream can claim far more than it holds.
inline constexpr std::size_t kZipEntryMaxBytes = std::size_t{1} << 30;

Result<std::vector<ArchiveEntry>> read_zip_directory(std::string_view archive);

// "Version needed to extract" of the written records: 10 for the browser packages, 20
// for the extension package.
inline constexpr uint16_t kZipVersionPackage = 10;
inline constexpr uint16_t kZipVersionExtension = 20;

Result<std::string> write_stored_zip(const std::vector<ArchiveEntry>& entries,
                                     uint16_t version_needed = kZipVersionPackage);

// The zip standard's CRC-32 of `data`.
uint32_t zip_crc32(std::string_view data);

}  // namespace korvel
