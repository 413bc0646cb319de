// read: a text file with line numbers (whole or a window of lines), a directory listing, or the
// note that a file is binary. The shell tool's command rewriting calls the same handler, so the
// parameters and the four result forms are a stable interface. Reads only; main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::read {

inline constexpr std::uint64_t kMaxWholeFileBytes = 52'428'800;
inline constexpr std::size_t kContentBudgetBytes = 51'200;
inline constexpr std::size_t kMaxLineBytes = 2'000;
inline constexpr std::size_t kMaxDirEntries = 1'000;

// Read leniently: a value of another type than asked counts as absent.
struct ReadParams {
  std::string file;                       // required
  std::uint32_t limit = 2000;             // lines at most
  std::uint32_t start_line = 1;           // 1-based; 0 reads as 1
  std::optional<std::uint32_t> end_line;  // inclusive
  bool windowed = false;                  // a window was asked for: the file is streamed
};

// The parameters, or the ready "invalid_request" answer.
tl::expected<ReadParams, protocol::BridgeResponse> read_read_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

// The windowed reading: streams the whole file (to count its lines) and keeps only the window.
protocol::BridgeResponse read_line_range(std::string_view id, const std::filesystem::path& path,
                                         std::uint64_t file_size, std::uint32_t start,
                                         std::optional<std::uint32_t> end, std::uint32_t limit);

}  // namespace qor::commands::read
