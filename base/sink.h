// The shape of every event sink: a shared, thread-safe callable that takes ownership of
// the JSON text of one event. Holders copy the shared reference before calling, so a sink
// replaced or cleared during a call stays alive until that call returns.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace korvel {

using TextSink = std::function<void(std::string)>;
using SharedSink = std::shared_ptr<const TextSink>;

inline SharedSink make_sink(TextSink fn) { return std::make_shared<const TextSink>(std::move(fn)); }

}  // namespace korvel
