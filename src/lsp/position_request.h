// The frame of the requests made at one position of a file (hover, definition, references,
// prepare-rename, rename): the position as the agent gives it, the front steps that turn it into
// a document open on a running server, the one request to the file's first running server, the
// shapes of the places servers answer with, and what each of the reading requests' answers
// becomes.
//
// Lines and columns are 1-based on the agent's side and 0-based on the wire; columns stay in UTF-16
// code units both ways, so nothing here reads the file to convert them.
//
// Main thread only: the request waits on it, at most 30 s.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "config/config.h"
#include "lsp/client.h"
#include "lsp/manager.h"
#include "lsp/position.h"
#include "lsp/text_edits.h"
#include "support/error.h"
#include "support/paths.h"

namespace qor::lsp::position_request {

inline constexpr std::uint32_t kRequestTimeoutSecs = 30;

struct PositionParams {
  std::string file;
  std::uint32_t line = 0;       // 1-based
  std::uint32_t character = 0;  // 1-based, UTF-16 code units
};

// Reads "file", "line" and "character", all required, with a reader of the commands' parameter
// pattern (commands/params.h); the keys are read in this order.
template <class Reader>
void read_position(Reader& in, PositionParams& out) {
  in.required("file", out.file);
  in.required("line", out.line);
  in.required("character", out.character);
}

// How a `character` of 0 is taken.
enum class ZeroColumn {
  AsOne,   // hover and definition: the same position as 1
  Refuse,  // "'character' must be >= 1"
};

// The servers a request reaches, lent for one request.
struct Servers {
  manager::LspManager& manager;
  const config::Config& config;
  paths::PathCheck check;  // the file's path
};

// The document open on its first running server, ready for one request.
struct Target {
  std::filesystem::path canonical;
  Params params;            // {"textDocument":{"uri"},"position":{"line","character"}}
  edits::Position position;  // the one in `params`: 0-based
  client::LspClient* client = nullptr;
};

// The refusal ("invalid_request") of a line, or under `Refuse` a column, of 0; none for a usable
// position. Every message here begins with "{command}: ".
std::optional<error::QorError> position_fault(std::string_view command, const PositionParams& p, ZeroColumn zero);

// The front steps after the position's check: the path check, the file opened on its servers, its
// canonical path, the wire position, pending server events applied, and the running client
// chosen. "lsp_error" and "no_server" as the steps fail.
tl::expected<Target, error::QorError> open_target(const Servers& servers, std::string_view command,
                                                  const PositionParams& p);

// `position_fault`, then `open_target`.
tl::expected<Target, error::QorError> prepare(const Servers& servers, std::string_view command,
                                              const PositionParams& p, ZeroColumn zero);

// The "lsp_error" refusal "{command}: request failed: {error}".
error::QorError request_failed(std::string_view command, const LspError& error);

// Sends `method` with the target's params to its client and waits at most 30 s.
tl::expected<nlohmann::json, LspError> request(Target& target, const std::string& method);

// Before a request that needs the whole project (a rename): waits at most 30 s until the target's
// server answers from all of it. A server that answers from its open files alone while it loads
// its project (`ServerDef::partial_while_loading`) has loaded it once it published diagnostics for
// the document's current text; any other server is ready at once. Not ready in time: NotReady
// "language server {} is still loading the project"; gone meanwhile: NotReady "language server {}
// exited while loading the project".
tl::expected<void, LspError> await_project_load(const Servers& servers, const Target& target);

// `prepare`, then `method` sent with the members `extra` writes after the target's params; the
// server's answer, or the refusal of a step or of the request (`request_failed`).
tl::expected<nlohmann::json, error::QorError> ask(const Servers& servers, std::string_view command,
                                                  const PositionParams& p, ZeroColumn zero, const std::string& method,
                                                  const Params::Fill& extra = {});

// `ask` for a method answered by a list of Locations, sent with `LspClient::send_places_request`.
tl::expected<client::LspClient::PlacesOrJson, error::QorError> ask_places(const Servers& servers,
                                                                           std::string_view command,
                                                                           const PositionParams& p, ZeroColumn zero,
                                                                           const std::string& method,
                                                                           const Params::Fill& extra = {});

// {"end_column","end_line","start_column","start_line"}, each plus one.
nlohmann::json range_json(const edits::Range& r);
// {"column","end_column","end_line","file","line"}: the URI's local path (the URI itself when it
// names none) and the range plus one. `paths` converts the URIs of one answer.
nlohmann::json place_json(const std::string& uri, const edits::Range& r, position::UriPaths& paths);
// A protocol Location {"uri","range"}; nothing for another shape.
struct Location {
  std::string uri;
  edits::Range range;
};
std::optional<Location> decode_location(const nlohmann::json& v);

// --- What the answers become ---

// A hover's "contents" as text and an optional language: a string, a {"language","value"} pair, a
// list of those (joined by an empty line; the first pair's language), or {"kind","value"} markup
// (markdown takes its language from an opening fence on its first line). An error text for a
// value of none of these shapes.
tl::expected<std::pair<std::string, std::optional<std::string>>, std::string> hover_text(
    const nlohmann::json& contents);
// The hover answer's body: {"contents"} (null for a null answer), "language" and "range" when
// known; the decoder's error for an answer of another shape.
tl::expected<nlohmann::json, LspError> hover_body(const nlohmann::json& result);

// The entries of a definition answer (a Location, a list of them, or a list of LocationLinks,
// whose target selection range is the place); an error text for a value of none of these shapes.
tl::expected<nlohmann::json, std::string> definition_entries(const nlohmann::json& result);

// The entries of a references answer (null or a list of Locations) written as one JSON array of
// `place_json` objects, and how many; an error text otherwise. Answers can name thousands of
// places: they go to the response as text, never as a tree.
struct WrittenEntries {
  std::string json;
  std::size_t count = 0;
};
tl::expected<WrittenEntries, std::string> location_entries(const nlohmann::json& result);
// The same for an answer already read as places.
WrittenEntries location_entries(const WirePlaces& result);
// Either of the two.
tl::expected<WrittenEntries, std::string> location_entries(const client::LspClient::PlacesOrJson& result);

// A prepare-rename answer's shape, decided before the file is read, as the request's decoding
// would: a Range, a {"range","placeholder"} pair, or {"defaultBehavior"}.
struct RenameShape {
  std::optional<edits::Range> bare;
  std::optional<edits::Range> with_placeholder;
  std::optional<bool> default_rename;
};
// The shape, or the decoder's text for an answer of none of them.
tl::expected<RenameShape, std::string> rename_shape(const nlohmann::json& answer);
// The answer "a rename cannot be done here".
nlohmann::json cannot_rename();
// The result object for the shape at the sent (0-based) position over the file's text. With the
// default behaviour the identifier around the cursor (ASCII letters, digits, "_") is taken from
// the text; its columns are UTF-16 units like every other column.
nlohmann::json rename_result(const RenameShape& shape, const nlohmann::json& answer, std::string_view text,
                             edits::Position sent);

}  // namespace qor::lsp::position_request
