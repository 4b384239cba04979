#include "base/logging.h"

#include <atomic>

namespace korvel {

namespace {
std::atomic<const LibLogReceiver*> g_receiver{nullptr};
}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "TRACE";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

void set_lib_log_receiver(const LibLogReceiver* receiver) {
  g_receiver.store(receiver, std::memory_order_release);
}

bool lib_log_enabled(LogLevel level, std::string_view origin) {
  const LibLogReceiver* r = g_receiver.load(std::memory_order_acquire);
  return r != nullptr && r->wants != nullptr && r->deliver != nullptr && r->wants(level, origin);
}

void lib_log(LogLevel level, std::string_view origin, std::string_view message,
             std::initializer_list<LogField> fields) {
  const LibLogReceiver* r = g_receiver.load(std::memory_order_acquire);
  if (r == nullptr || r->wants == nullptr || r->deliver == nullptr) return;
  if (!r->wants(level, origin)) return;
  r->deliver(LogEvent{level, origin, message, std::span<const LogField>(fields.begin(), fields.size())});
}

}  // namespace korvel
