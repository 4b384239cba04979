#include "tests/platform/mls/passive_client.h"

namespace korvel::mls::vectors {

Result<std::string> run_passive_client(const nlohmann::json& c) {
  if (c.contains("external_psks") && c["external_psks"].is_array() && !c["external_psks"].empty())
    return std::string("внешние PSK");
  return fail(ErrorKind::kUnsupported, "не поддерживается");
}

}  // namespace korvel::mls::vectors
