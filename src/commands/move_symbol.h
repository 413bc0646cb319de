// move_symbol: one top-level declaration of a TypeScript or JavaScript file moved into another
// file, and every import and re-export of it pointed at its new home, as one operation. Every new
// text is computed first; then a checkpoint and backups of every file touched, then the writes.
// When a write fails (or the write step had to take it back), the files written are restored,
// a destination the move created is deleted, and the answer says what was undone.
//
// The module also holds the choice among several definitions of one name that edit_symbol
// shares. Main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "callgraph/call_graph.h"
#include "ignore/walk.h"
#include "parser/resolver.h"
#include "support/error.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::move_symbol {

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

// Keeps the candidates inside `scope`: one of their enclosing containers, or their parent, is named
// exactly `scope`. May leave none.
void retain_symbols_in_scope(std::vector<parser::SymbolMatch>& candidates, std::string_view scope);

// One {"kind","line","name","qualified"} per candidate: "qualified" is the scope chain and the name
// joined with "::", "line" the 1-based start line.
nlohmann::json candidates_json(const std::vector<parser::SymbolMatch>& candidates);

// --- Texts of the cut ---

// The offset of the `export` (or `export default`) that the declaration starting at `start`
// belongs to, looking back at most 200 bytes; none when the declaration does not follow one.
std::optional<std::size_t> find_export_keyword(std::string_view text, std::size_t start);

// The declaration as the destination holds it: trimmed; when `keyword` is given (the offset, in the
// untrimmed declaration, of the keyword of a declaration that is not exported), "export " goes
// right before it, after any doc comment or decorator.
std::string destination_text(std::string_view declaration, std::optional<std::size_t> keyword);

// `text` without [start, end), taking the line's indentation when nothing else precedes the
// declaration on its line, the rest of its last line and one blank line after it.
tl::expected<std::string, error::QorError> remove_declaration(std::string_view text, std::size_t start,
                                                              std::size_t end);

// The destination's text with the declaration appended after one blank line.
std::string append_declaration(std::string_view existing, std::string_view declaration);

// --- Finding the files that may import the symbol ---

// One file calling the symbol, named relative to the project root ("/"-separated), with its calls.
struct CallerGroup {
  std::string file;
  std::vector<callgraph::Consumer> callers;
};

// The direct callers of `symbol` of `source` through the graph's reverse index (built first when
// missing, refused with project_too_large beyond `file_limit` files), grouped by file, by file.
tl::expected<std::vector<CallerGroup>, error::QorError> find_consumers(callgraph::CallGraph& graph,
                                                                       const std::filesystem::path& source,
                                                                       std::string_view symbol,
                                                                       std::size_t file_limit);

// The walk's directory filter: false for the dependency, build and virtual-environment directories
// and git's own, so they are never entered.
bool walk_dir_filter(const ignore::Entry& entry);

// The groups' files joined to `root` (an absolute one kept), in order, leaving out the two files
// of the move.
std::vector<std::filesystem::path> consumer_paths(const std::vector<CallerGroup>& groups,
                                                  const std::filesystem::path& root,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& destination);

// Appends every TypeScript, TSX and JavaScript file under `root` (ignore rules honoured, hidden
// files walked, links not followed), canonical, other than the two files of the move.
void walk_project_sources(const std::filesystem::path& root, std::vector<std::filesystem::path>& out,
                          const std::filesystem::path& source, const std::filesystem::path& destination);

// Component by component, each as bytes; a path sorts before the paths it leads. Stable.
void sort_paths(std::vector<std::filesystem::path>& paths);

}  // namespace qor::commands::move_symbol
