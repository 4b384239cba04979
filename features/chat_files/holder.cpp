// The box-holder path of a download. The holder's exchange belongs to the boxes feature,
// which this build does not carry yet: the download goes on to the sender.
#include "features/chat_files/chat_files_internal.h"

namespace korvel::chatfiles {

asio::awaitable<Status> fetch_from_holder(Link, std::string, std::string, Json, Json, std::filesystem::path, uint64_t) {
  co_return fail(ErrorKind::kUnsupported, "ящики ещё не поддерживаются в этой сборке");
}

}  // namespace korvel::chatfiles
