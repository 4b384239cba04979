/*
 * Turns messages and failures into JSON events for the node's sink and lines for its log. Toasts,
 * errors and failures all end in emit_ui_event, the one place that serialises and sends.
 */
#include "core/link/ui_events.h"

#include <fmt/format.h>

#include "base/json.h"
#include "core/environment.h"

namespace korvel {

using Json = nlohmann::json;

void emit_ui_event(LinkNode& node, Json value) { node.sink.emit(json::dump_compact(value)); }

void emit_toast(LinkNode& node, std::string_view text) {
  emit_ui_event(node, Json{{"type", "toast"}, {"text", std::string(text)}});
}

void emit_toast(LinkNode& node, std::string_view text, std::string_view about) {
  emit_ui_event(node, Json{{"about", std::string(about)}, {"type", "toast"}, {"text", std::string(text)}});
}

// The locked pointer holds the node until the log call returns.
void node_log(const std::weak_ptr<LinkNode>& node, std::string_view text) {
  if (Link n = node.lock()) n->env->log(text);
}

void emit_error(LinkNode& node, std::string_view text) {
  emit_ui_event(node, Json{{"type", "error"}, {"text", std::string(text)}});
}

void emit_error(LinkNode& node, std::string_view text, std::string_view about) {
  emit_ui_event(node, Json{{"about", std::string(about)}, {"type", "error"}, {"text", std::string(text)}});
}

namespace {

// The log line of a failure and the text of its error event.
std::string failure_text(LinkNode& node, std::string_view context, const Error& e) {
  // Without a context the event text is the bare message. With context "save" and message "disk
  // full" it is "save: disk full".
  if (context.empty()) {
    node.env->log(fmt::format("link: {:#}", e));
    return std::string(e.message());
  }
  node.env->log(fmt::format("link: {}: {:#}", context, e));
  return fmt::format("{}: {}", context, e.message());
}

}  // namespace

void emit_failure(LinkNode& node, std::string_view context, const Error& e) {
  // The text is an argument, so the full cause is in the log before the error event goes out.
  emit_error(node, failure_text(node, context, e));
}

void emit_failure(LinkNode& node, std::string_view context, const Error& e, std::string_view about) {
  emit_error(node, failure_text(node, context, e), about);
}

}  // namespace korvel
