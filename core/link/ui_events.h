// What the link tells the person and its diagnostic log: events to the user interface
// (toasts, errors, any JSON event) through the node's event sink, and log lines.
//
// Thread safety: any worker thread and the blocking pool. No state of its own; the sink
// and the log take their own locks, and a caller must hold none of the node's locks.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/node.h"

namespace korvel {

// Sends the compact JSON of `value` (keys in byte order, invalid UTF-8 replaced) through
// the node's event sink. Never fails.
void emit_ui_event(LinkNode& node, nlohmann::json value);
// {"text": text, "type": "toast"} and {"text": text, "type": "error"}.
void emit_toast(LinkNode& node, std::string_view text);
// A toast or an error that says what it is about, {"about": about, "text": text, "type":
// "toast"|"error"}, so a page branches on "about" and never on the text: "chat" (a message
// came; the toast's "chat" field names its conversation), "cloud" (a file came into the
// Cloud, or will once the PIN is given), "cloud_save" (a file was not saved into the
// Cloud), "famcloud" (a command of the family Cloud failed), "call" (a call's exchange
// failed, an error: a "code" beside the text says why, where the calls feature knows it;
// a call rings, a toast: the pages take it away once the call no longer rings), "pair" (a
// pairing: its progress toast carries "pending": true, and the pages drop it once the next
// toast or error about "pair", its outcome, comes), "contact_answer" (the other person
// declined this side's contact request: "declined": true, and the request's "id", "nick"
// and "gender" beside the text).
void emit_toast(LinkNode& node, std::string_view text, std::string_view about);
void emit_error(LinkNode& node, std::string_view text);
void emit_error(LinkNode& node, std::string_view text, std::string_view about);
// A failure shown to the user, by the one rule for both sides: the error event carries the
// top message only (after `context` and ": " when a context is given), the log line the
// whole cause chain.
void emit_failure(LinkNode& node, std::string_view context, const Error& e);
// The same, the error event saying what it is about.
void emit_failure(LinkNode& node, std::string_view context, const Error& e, std::string_view about);
// One line of the diagnostic log of the node's environment, for a server task that holds
// the node only weakly; nothing once the node is gone.
void node_log(const std::weak_ptr<LinkNode>& node, std::string_view text);

}  // namespace korvel
