// The status snapshot: one JSON object describing the whole bridge at this moment, answered by the
// status command and pushed by the status notifier as "status_changed" (built for the session
// "__default__"). The context adds what is its own (the configuration, the project identity, the
// disk use of the storage directory, the status bar, the version); every module adds its part.
//
// Main thread only; reads only, and never fails on missing state (nulls, zeros and
// "not_initialized" instead).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qor::context {

class AppContext;

nlohmann::json build_snapshot(AppContext& ctx, std::string_view session);

// Builds the "__default__" snapshot and hands it to the status notifier.
void publish_status(AppContext& ctx);

// Total size of the regular files below `dir`; links are never followed; unreadable counts 0.
std::uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace qor::context
