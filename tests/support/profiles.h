// Communicator profiles for tests that make people known to each other: who the user is
// to a contact (id, nick, gender, age).
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace korvel::testing {

// The profile record a device saves for its user.
inline nlohmann::json profile_of(std::string id, std::string nick, std::string gender = "m", int age = 40) {
  return nlohmann::json{{"id", std::move(id)}, {"nick", std::move(nick)}, {"gender", std::move(gender)}, {"age", age}};
}

// The local API's "comm_put" command that saves that profile (answered by "comm_saved").
inline nlohmann::json profile_put(std::string id, std::string nick, std::string gender = "m", int age = 40) {
  return nlohmann::json{{"type", "comm_put"},
                        {"data", profile_of(std::move(id), std::move(nick), std::move(gender), age)}};
}

}  // namespace korvel::testing
