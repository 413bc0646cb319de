// Why a refactoring of the extract module is refused: the answer's code and message (without the
// command's name in front, which the handler adds), and the data some refusals carry.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qor::extract {

struct Refused {
  std::string code;
  std::string message;
  nlohmann::json data = nullptr;  // null: the refusal carries none
};

}  // namespace qor::extract
