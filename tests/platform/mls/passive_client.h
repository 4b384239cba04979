// The passive-client scenario of the vector files: join from a Welcome with the
// given keys, then follow every commit and compare epoch authenticators.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvel::mls::vectors {

// Empty text when the case passed; the reason when it was skipped: it lists external PSKs
// and its Welcome or one of its messages uses one, which the engine refuses. A case that
// only lists them runs like any other.
Result<std::string> run_passive_client(const nlohmann::json& c);

}  // namespace korvel::mls::vectors
