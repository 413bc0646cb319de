// The outline tool's four modes: one file's symbols (a fetched document too), the outlines of a
// list of files or of a directory's files, and files mode's table of the files of directories
// with their language, symbol count and size. Reads only; runs on the caller's thread (the main
// thread, which owns the parser it borrows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "parser/file_parser.h"
#include "parser/symbol_cache.h"
#include "reading/directory_files.h"
#include "reading/outline_tree.h"
#include "support/error.h"
#include "support/paths.h"

namespace qor::reading {

inline constexpr std::uint64_t kMaxOutlineFileBytes = 52'428'800;

// What an outline reads of the project, lent for one request.
struct OutlineProject {
  parser::FileParser& parser;                       // a file's symbols, through the shared cache
  parser::SymbolCache& symbols;                     // files mode: counts of files parsed before
  const std::optional<std::filesystem::path>& root;  // the configured project root
  paths::PathCheck check;                           // every path a request names
  std::shared_ptr<const ignore::IgnoreMatcher> ignore;  // files mode; null when no rules were built
};

// One file's outline under its name (`shown` when the path has none). "file_not_found" when it
// does not exist; the symbol extraction's error otherwise.
tl::expected<std::string, error::QorError> single_file_outline(OutlineProject& project,
                                                               const std::filesystem::path& path,
                                                               std::string_view shown);

struct SkippedFile {
  std::string file;
  std::string reason;  // "file_not_found", "too_large", "unsupported_language", "parse_error" or "error"
};

// The outlines of several files as one text.
struct ManyOutlines {
  std::string text;
  bool walk_truncated = false;        // directory mode: more files than it shows
  bool collection_truncated = false;  // directory mode: the walk stopped early
  std::vector<SkippedFile> skipped;
};

// The files below a directory. "file_not_found" when it is none; a path check's refusal.
tl::expected<ManyOutlines, error::QorError> directory_outline(OutlineProject& project, const std::string& dir);
// The files listed; `listed` counts every element the request gave, strings or not.
tl::expected<ManyOutlines, error::QorError> list_outline(OutlineProject& project,
                                                         const std::vector<std::string>& files, std::size_t listed);

struct ListedFile {
  std::string path;
  std::string language;
  std::size_t symbols = 0;
  std::uint64_t bytes = 0;
};

// Files mode's answer: every file's row in path order, and the text table of as many as fit.
struct FilesTable {
  std::vector<ListedFile> rows;
  std::string text;
  std::vector<std::string> unchecked;  // rows the text could not show, or a note of files never found
  bool cut = false;                    // the text stopped before the last row
  bool walk_truncated = false;
  bool collection_truncated = false;
};

// The table of the files of `targets` (directories). "invalid_request" when none is given or one
// is no directory, "file_not_found" when one does not exist, a path check's refusal.
tl::expected<FilesTable, error::QorError> files_table(OutlineProject& project, const std::vector<std::string>& targets);

}  // namespace qor::reading
