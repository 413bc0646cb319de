// status: one JSON object describing the whole bridge at this moment. The same snapshot, built
// for the session "__default__", is what the status notifier pushes as "status_changed".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::status {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

// Reads only; never fails on missing state (nulls, zeros and "not_initialized" instead).
nlohmann::json build_snapshot(const context::AppContext& ctx, std::string_view session);

// Total size of the regular files below `dir`; links are never followed; unreadable counts 0.
std::uint64_t dir_size(const std::filesystem::path& dir);

// Puts {"compressed_tokens","events","original_tokens","savings_tokens"} under `key`.
void compression_block(nlohmann::json& map, std::string_view key, std::uint64_t events, std::uint64_t original,
                       std::uint64_t compressed);

}  // namespace qor::commands::status
