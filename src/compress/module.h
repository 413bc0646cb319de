// The output compression's module: what compressing tool output saved, as recorded in the state
// database's compression events, reported in the status for the project and the session.
//
// Threading: main thread only; the status reads the database under its lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "module/module.h"

namespace qor::compress {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "compress"; }
  // "compression": {"project": {...}, "session": {...}}, zeros before configure or without the
  // database.
  void status(const module::Env& env, std::string_view session, nlohmann::json& snapshot) const override;
};

// Puts {"compressed_tokens","events","original_tokens","savings_tokens"} under `key`.
void compression_block(nlohmann::json& map, std::string_view key, std::uint64_t events, std::uint64_t original,
                       std::uint64_t compressed);

}  // namespace qor::compress
