// Cloud media in the browser window: opening files through the desktop, and the byte
// ranges the window's player asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "core/link/feature.h"

namespace korvel {

std::shared_ptr<const Feature> media_feature();
std::span<const CommandRow> media_command_rows();

// A Range header's first range against a file of `size` bytes: none (no usable header:
// absent, or not "bytes="), invalid (answered 416), or the inclusive (start, end) with
// start <= end < size.
struct RangeNone {};
struct RangeInvalid {};
using ByteRange = std::variant<RangeNone, RangeInvalid, std::pair<uint64_t, uint64_t>>;
ByteRange parse_byte_range(std::optional<std::string_view> value, uint64_t size);

}  // namespace korvel
