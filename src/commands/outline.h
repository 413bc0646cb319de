// outline: a compact map of the symbols of one file, of a fetched document, of a list of files or
// of a directory (one line per symbol, indented by nesting), or, in files mode, a table of the
// files of directories with language, symbol count and size. Reads only (a URL fetch writes into
// the URL cache); main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "parser/symbol.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}  // namespace qor::context

namespace qor::ignore {
class IgnoreMatcher;
}  // namespace qor::ignore

namespace qor::commands::outline {

inline constexpr std::size_t kMaxWalkFiles = 10'000;
inline constexpr std::size_t kMaxDirectoryFiles = 200;
inline constexpr std::size_t kOutlineTextLimitBytes = 30'720;
inline constexpr std::uint64_t kMaxOutlineFileBytes = 52'428'800;

struct OutlineEntry {
  std::string name;
  std::string kind;
  std::vector<OutlineEntry> children;
  std::optional<std::string> signature;
  parser::SymbolRange range;
  bool exported = false;
};

// Read leniently: a value of another type than asked counts as absent. The first mode that
// applies wins: files true, then `directory`, then a `files` array, then one `file` (or `target`).
struct OutlineParams {
  enum class Mode { Single, Directory, List, Files };
  Mode mode = Mode::Single;
  std::string target;                // Single: a path or URL; Directory: the directory
  std::vector<std::string> files;    // List: the string elements of `files`
  std::size_t listed = 0;            // List: every element of `files`, strings or not
  std::vector<std::string> targets;  // Files: the directories to list (none is refused)
};

// The parameters, or the ready "invalid_request" answer.
tl::expected<OutlineParams, protocol::BridgeResponse> read_outline_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);
// Files mode: the table of the files of `targets`.
protocol::BridgeResponse handle_files_mode(const protocol::RawRequest& req, context::AppContext& ctx,
                                           const std::vector<std::string>& targets);

OutlineEntry entry_from_symbol(const parser::Symbol& symbol);
// Top-level entries; members placed under their container by scope chain.
std::vector<OutlineEntry> build_entry_tree(const std::vector<parser::Symbol>& symbols);
void render_entries(const std::vector<OutlineEntry>& entries, std::size_t depth, std::string& out,
                    bool show_signatures);
std::string kind_abbreviation(std::string_view kind);
std::string render_single_file(std::string_view header, const std::vector<OutlineEntry>& tree);

// What the directory walk leaves out by the project's ignore rules (files mode only).
struct IgnoreContext {
  std::optional<std::filesystem::path> canonical_root;
  std::shared_ptr<const ignore::IgnoreMatcher> matcher;
};

struct DirectoryFiles {
  std::vector<std::string> paths;  // at most kMaxDirectoryFiles, byte order
  bool walk_truncated = false;     // more files than kMaxDirectoryFiles
  bool collection_truncated = false;  // the walk stopped at kMaxWalkFiles
};

DirectoryFiles collect_directory_files(const std::filesystem::path& dir, const IgnoreContext* ignore);
bool is_ignored(const std::filesystem::path& path, bool is_dir, const IgnoreContext* ignore);

struct FileOutline {
  std::string display_path;
  std::vector<OutlineEntry> tree;
};
std::string render_file_outlines(std::vector<FileOutline> outlines, std::size_t total);

// Path text with invalid UTF-8 replaced and "\" turned into "/".
std::string display_path_text(const std::filesystem::path& path);
// The read command's binary test on the first 4,096 bytes; unreadable or empty files are not binary.
bool looks_binary(const std::filesystem::path& path);

}  // namespace qor::commands::outline
