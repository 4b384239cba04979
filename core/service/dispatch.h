// The command dispatcher: one synchronous call per command text, on the thread
// "korvel-core".
//
// Order of work: parse the text strictly (one JSON value, nothing but white space after
// it); take the name ("type" of an object, else the empty name); the lock gate (only the
// lock-open commands pass while the browser is locked); the stealth gate (the stealth-open
// commands pass too); find the row; read its arguments; run its check; apply its mark for
// the time before link start; run its handler. "fc_" names that are not rows go to the
// family-Cloud layer as a whole. Every failure becomes {"type":"error","text":…} with the
// outermost message, and with the command's own "tag" when it has one (a text of at most
// 64 bytes); a command never answers otherwise than by events.
//
// Before the link node exists the gates decide from the lock and stealth state saved by
// the last run (ServiceState::persisted), so a locked device is not open while it starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/service/commands.h"
#include "core/service/service.h"

namespace korvel {

inline constexpr std::string_view kLinkStartingShort = "связь ещё запускается";
inline constexpr std::string_view kLinkStartingLong =
    "связь ещё запускается — попробуйте через пару секунд";
inline constexpr std::string_view kStealthRefusal = "Режим невидимки — доступен только Браузер";

// What a row's check and handler get for one command.
struct CommandCall {
  ServiceState& state;
  std::string_view name;
  const nlohmann::json& command;  // the parsed command (any JSON value)
  const CommandArgs& args;        // read by the row's readers
  std::shared_ptr<LinkControl> link; // the node once the link has started, else null

  // Pushes one event through the output callback.
  void emit(const nlohmann::json& event) const;
};

// Carries out one command. Never fails and lets no exception out, whatever the text.
// The text is let go once it is parsed, before the handler runs.
void service_dispatch(ServiceState& state, std::string text);

// «команда «{}» ещё не поддерживается в этой сборке»: the answer of a row whose
// subsystem this build does not carry yet.
Error unsupported_command(std::string_view name);

// What a command that needs the link gets before the link exists: `busy`, or, once a
// start has failed, that failure («Связь не запустилась: …») so that it is not hidden
// behind a promise of a few seconds.
std::string link_starting_text(const ServiceState& state, std::string_view busy);

// «{} заблокирован» with the product's name.
std::string locked_refusal();

}  // namespace korvel
