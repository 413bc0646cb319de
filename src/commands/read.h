// read: a text file with line numbers (whole or a window of lines), a directory listing, or the
// note that a file is binary. The shell tool's command rewriting calls the same handler, so the
// parameters and the four result forms are a stable interface. Reads only; main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::read {

inline constexpr std::uint64_t kMaxWholeFileBytes = 52'428'800;
inline constexpr std::size_t kContentBudgetBytes = 51'200;
inline constexpr std::size_t kMaxLineBytes = 2'000;
inline constexpr std::size_t kMaxDirEntries = 1'000;

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

// The windowed reading: streams the whole file (to count its lines) and keeps only the window.
protocol::BridgeResponse read_line_range(std::string_view id, const std::filesystem::path& path,
                                         std::uint64_t file_size, std::uint32_t start,
                                         std::optional<std::uint32_t> end, std::uint32_t limit);

}  // namespace qor::commands::read
