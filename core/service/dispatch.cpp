#include "core/service/dispatch.h"

#include <exception>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// A page's own mark of a command ("tag", a short text) comes back on every error the
// command gets here, so that the page tells its refusal from those of other pages.
constexpr size_t kTagMax = 64;

void emit_error(const ServiceState& state, std::string_view text, std::string_view tag = {}, std::string_view about = {}) {
  Json event{{"type", "error"}, {"text", text}};
  if (!tag.empty()) event["tag"] = tag;
  if (!about.empty()) event["about"] = about;
  service_emit(state.output, event);
}

std::string_view tag_of(const Json& command) {
  if (!command.is_object()) return {};
  auto it = command.find("tag");
  if (it == command.end() || !it->is_string() || it->get_ref<const std::string&>().size() > kTagMax) return {};
  return it->get_ref<const std::string&>();
}

// A view into `command`: a huge "type" is not copied.
std::string_view command_name(const Json& command) {
  if (!command.is_object()) return {};
  auto it = command.find("type");
  if (it == command.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

void dispatch(ServiceState& state, std::string text) {
  // Later keys win, as a plain JSON reader has it; depth and UTF-8 are checked.
  json::ReadOptions options;
  options.duplicates = json::DuplicateKeys::kLaterWins;
  auto parsed = json::parse(text, options);
  // The document holds all that is needed: a long command is not kept twice while its
  // handler runs.
  std::string().swap(text);
  if (!parsed) {
    emit_error(state, fmt::format("плохая команда: {}", parsed.error()));
    return;
  }
  const Json& command = *parsed;
  const std::string_view name = command_name(command);
  const std::string_view tag = tag_of(command);
  const CommandRow* row = state.commands ? state.commands->find(name) : nullptr;
  const Gate gate = row != nullptr ? row->gate : Gate::kBoth;

  std::shared_ptr<LinkControl> link = service_link(state.link_slot);

  if (gate != Gate::kLockOpen) {
    bool locked = link ? link->is_browser_locked() : state.persisted.locked;
    if (locked) {
      if (link) link->lock_state_save();
      // A refusal the lock explains, not a fault: "about" lets the pages say it plainly.
      emit_error(state, locked_refusal(), tag, "lock");
      return;
    }
    if (gate != Gate::kStealthOpen) {
      bool stealth = link ? link->stealth_is_on() : state.persisted.stealth;
      if (stealth) {
        if (link) link->stealth_emit_state();
        emit_error(state, kStealthRefusal, tag);
        return;
      }
    }
  }

  if (row == nullptr) {
    if (state.commands && state.commands->claimed_by_prefix(name)) {
      // The feature that claims the prefix takes these as a whole; it needs the started link.
      if (!link) {
        emit_error(state, link_starting_text(state, kLinkStartingShort), tag);
        return;
      }
      if (link->prefix_command(std::string(name), command)) return;
      emit_error(state, unsupported_command(echo_cut(name)).message(), tag);
      return;
    }
    emit_error(state, fmt::format("неизвестная команда «{}»", echo_cut(name)), tag);
    return;
  }

  Result<CommandArgs> args = read_command_args(*row, command);
  if (!args) {
    emit_error(state, args.error().message(), tag);
    return;
  }
  CommandCall call{state, row->name, command, *args, link};

  if (row->check != nullptr) {
    if (Status s = row->check(call); !s) {
      emit_error(state, s.error().message(), tag);
      return;
    }
  }

  if (!link) {
    switch (row->before) {
      case BeforeLink::kSilent:
        return;
      case BeforeLink::kShort:
        emit_error(state, link_starting_text(state, kLinkStartingShort), tag);
        return;
      case BeforeLink::kLong:
        emit_error(state, link_starting_text(state, kLinkStartingLong), tag);
        return;
      case BeforeLink::kNone:
      case BeforeLink::kWaits:
      case BeforeLink::kHandler:
        break;
    }
  }

  if (row->handler == nullptr) {
    emit_error(state, unsupported_command(row->name).message(), tag);
    return;
  }
  if (Status s = row->handler(call); !s) emit_error(state, s.error().message(), tag);
}

}  // namespace

void CommandCall::emit(const Json& event) const { service_emit(state.output, event); }

Error unsupported_command(std::string_view name) {
  return Error::make(ErrorKind::kUnsupported, "команда «{}» ещё не поддерживается в этой сборке", name);
}

std::string link_starting_text(const ServiceState& state, std::string_view busy) {
  if (state.link_slot) {
    if (auto failure = state.link_slot->failure()) return std::move(*failure);
  }
  return std::string(busy);
}

std::string locked_refusal() { return fmt::format("{} заблокирован", kProductName); }

void service_dispatch(ServiceState& state, std::string text) {
  // Handlers report by Result; this is the last guard so that nothing escapes the thread.
  try {
    dispatch(state, std::move(text));
  } catch (const std::exception& e) {
    state.env->log(fmt::format("команда не выполнена: {}", e.what()));
    try {
      emit_error(state, fmt::format("команда не выполнена: {}", e.what()));
    } catch (...) {
      // The line above is logged; an error event that cannot be sent either is not retried.
    }
  } catch (...) {
    state.env->log("команда не выполнена: неизвестная ошибка");
  }
}

}  // namespace korvel
