// The clear of one conversation that leaves its line in the communication log.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace korvel {

// Clears one conversation with `clear`; on success appends "<id cut to 10>…: переписка
// очищена" with `comm_log`. A failed clear logs nothing and returns its error.
Status chat_clear_logged(std::string_view conversation_id, const std::function<Status(std::string_view)>& clear,
                         const std::function<void(std::string_view)>& comm_log);

}  // namespace korvel
