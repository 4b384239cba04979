// The hook through which the layers under the core (the endpoint, relay client, discovery,
// port mapping, network watching, DNS, audio and media) report structured diagnostic
// events. The core installs one receiver for the whole process (diag_init); it decides
// what reaches the diagnostic log. Until then every event is dropped at the cost of one
// atomic load.
//
// Thread safety: lib_log and lib_log_enabled may be called from any thread at any time.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvel {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view log_level_name(LogLevel level);

// The first component of the "::"-separated origin of every event raised by our own
// platform layers. The diagnostic log lets more through for these than for anything else,
// so a layer must build its origins from these names (e.g. "korvel_p2p::endpoint").
namespace log_origin {
inline constexpr std::string_view kP2p = "korvel_p2p";  // QUIC transport and endpoint
inline constexpr std::string_view kRelay = "korvel_relay";
inline constexpr std::string_view kDiscovery = "korvel_discovery";
inline constexpr std::string_view kPortmap = "korvel_portmap";
inline constexpr std::string_view kNetmon = "korvel_netmon";
inline constexpr std::string_view kDns = "korvel_dns";
inline constexpr std::string_view kAudio = "korvel_audio";
inline constexpr std::string_view kMedia = "korvel_media";
inline constexpr std::array<std::string_view, 8> kNetworkAndMedia = {
    kP2p, kRelay, kDiscovery, kPortmap, kNetmon, kDns, kAudio, kMedia};
}  // namespace log_origin

// One named field of an event: its name and its value as text.
using LogField = std::pair<std::string_view, std::string>;

// One event as the receiver sees it. The views are valid only during the call.
struct LogEvent {
  LogLevel level = LogLevel::kInfo;
  std::string_view origin;   // "::"-separated module path where the event was raised
  std::string_view message;
  std::span<const LogField> fields;  // in the order the caller listed them
};

// The process-wide receiver. `wants` is asked before anything is built, so a layer can
// skip formatting an event that would be dropped; `deliver` gets the events it wanted.
// Both may be called concurrently from any thread.
struct LibLogReceiver {
  bool (*wants)(LogLevel level, std::string_view origin) = nullptr;
  void (*deliver)(const LogEvent& event) = nullptr;
};

// Installs the receiver, which must live for the rest of the process (a static object).
// nullptr removes it.
void set_lib_log_receiver(const LibLogReceiver* receiver);

// True when an event of this level and origin would reach the receiver now.
bool lib_log_enabled(LogLevel level, std::string_view origin);

// Reports one event. Cheap when no receiver is installed or the receiver does not want it.
void lib_log(LogLevel level, std::string_view origin, std::string_view message,
             std::initializer_list<LogField> fields = {});

}  // namespace korvel
