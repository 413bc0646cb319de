// The outline of a file's symbols: the tree of entries (members under their container) and its
// renderings, one line per symbol indented by nesting, for one file or for many files grouped by
// directory. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/symbol.h"

namespace qor::reading {

// Past this size the text of several files' outlines stops, with a note of how many were shown.
inline constexpr std::size_t kOutlineTextLimitBytes = 30'720;

struct OutlineEntry {
  std::string name;
  std::string kind;
  std::vector<OutlineEntry> children;
  std::optional<std::string> signature;
  parser::SymbolRange range;
  bool exported = false;
};

OutlineEntry entry_from_symbol(const parser::Symbol& symbol);
// Top-level entries; members placed under their container by scope chain.
std::vector<OutlineEntry> build_entry_tree(const std::vector<parser::Symbol>& symbols);
void render_entries(const std::vector<OutlineEntry>& entries, std::size_t depth, std::string& out,
                    bool show_signatures);
std::string kind_abbreviation(std::string_view kind);
std::string render_single_file(std::string_view header, const std::vector<OutlineEntry>& tree);

struct FileOutline {
  std::string display_path;
  std::vector<OutlineEntry> tree;
};
// The outlines in path order under their directories; `total` is how many files were asked for.
std::string render_file_outlines(std::vector<FileOutline> outlines, std::size_t total);

}  // namespace qor::reading
