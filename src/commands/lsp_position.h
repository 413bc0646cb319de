// The frame the position commands share (lsp_hover, lsp_goto_definition, lsp_find_references,
// lsp_prepare_rename, lsp_rename): the position parameters, the front steps that turn them into a
// document open on a running server, the one request to the file's first running server, and the
// shapes of the places servers answer with.
//
// Lines and columns are 1-based on the agent's side and 0-based on the wire; columns stay in UTF-16
// code units both ways, so nothing here reads the file to convert them.
//
// Main thread only: the request waits on it, at most 30 s.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "commands/params.h"
#include "lsp/client.h"
#include "lsp/text_edits.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::lsp_position {

inline constexpr std::uint32_t kRequestTimeoutSecs = 30;

struct PositionParams {
  std::string file;
  std::uint32_t line = 0;       // 1-based
  std::uint32_t character = 0;  // 1-based, UTF-16 code units
};

// Reads "file", "line" and "character" (all required) in the decoder's wording.
void read_position(params::Reader& in, PositionParams& out);

// How the front steps take a `character` of 0.
enum class ZeroColumn {
  AsOne,   // hover and definition: the same position as 1
  Refuse,  // "'character' must be >= 1"
};

// The document open on its first running server, ready for one request.
struct Target {
  std::filesystem::path canonical;
  nlohmann::json params;  // {"textDocument":{"uri"},"position":{"line","character"}}, 0-based
  lsp::client::LspClient* client = nullptr;
};

// The front steps: the checks of line and character, the path check, the file opened on its
// servers, its canonical path, the wire position, pending server events applied, and the running
// client chosen. Every error answer's message begins with "{command}: ".
tl::expected<Target, protocol::BridgeResponse> prepare(const protocol::RawRequest& req, context::AppContext& ctx,
                                                       std::string_view command, const PositionParams& p,
                                                       ZeroColumn zero);

// Reads the position parameters (and, through `more`, the command's own members, in its decoder
// wording), runs `check` on them after the line and column checks, then the front steps.
tl::expected<Target, protocol::BridgeResponse> read_and_prepare(
    const protocol::RawRequest& req, context::AppContext& ctx, std::string_view command, ZeroColumn zero,
    const std::function<void(params::Reader&)>& more = {},
    const std::function<std::optional<std::string>(const PositionParams&)>& check = {});

// The lsp_error answer "{command}: request failed: {error}".
protocol::BridgeResponse request_failed(const protocol::RawRequest& req, std::string_view command,
                                        const lsp::LspError& error);

// Sends `method` with the target's params to its client and waits at most 30 s.
tl::expected<nlohmann::json, lsp::LspError> request(Target& target, const std::string& method);

// {"end_column","end_line","start_column","start_line"}, each plus one.
nlohmann::json range_json(const lsp::edits::Range& r);
// {"column","end_column","end_line","file","line"}: the URI's local path (the URI itself when it
// names none) and the range plus one.
nlohmann::json place_json(const std::string& uri, const lsp::edits::Range& r);
// A protocol Location {"uri","range"}; nothing for another shape.
struct Location {
  std::string uri;
  lsp::edits::Range range;
};
std::optional<Location> decode_location(const nlohmann::json& v);

}  // namespace qor::commands::lsp_position
