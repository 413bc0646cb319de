// The import block organizer: a file's import statements bucketed into their sort groups,
// de-duplicated, ordered, Rust `use` paths merged by prefix, and rendered back as one block of
// text; plus the plan that says which range of a file that text replaces, and when a file must be
// left alone because rewriting its block would lose or move something.
//
// Three families, chosen by language (a language whose handler registers later is verbatim unless
// it is named below):
//   regenerated (TypeScript, Tsx, JavaScript, Python, Go): statements kept one for one and printed
//     again from the model;
//   Rust: `use` paths merged by prefix and printed again;
//   verbatim (every other language): each statement's own text, reordered and de-duplicated.
// Whatever the family, a statement that printing from the model would change (see
// `ImportStatement::fully_recorded`, and for Rust a comment or a visibility other than `pub`) is
// kept as its own trimmed text, placed by its module path, and dropped only as an exact copy.
//
// Pure: nothing is read or written. Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <tree_sitter/api.h>

#include "imports/edits.h"
#include "imports/mod/model.h"
#include "imports/mod/registry.h"
#include "parser/file_parser.h"
#include "parser/languages.h"

namespace qor::imports {

// One entry of the new block.
struct OrganizedImport {
  std::string module_path;
  std::vector<std::string> names;
  std::optional<std::string> default_import;  // Go: the alias; Rust: "pub" for a public use
  std::optional<std::string> namespace_import;
  std::optional<std::string> raw_text;  // printed unchanged when present
  ImportKind kind = ImportKind::Value;
  bool operator==(const OrganizedImport&) const = default;
};

// Consecutive groups may share `group`: a side-effect import that keeps its place is a group of
// its own.
struct OrganizedGroup {
  ImportGroup group = ImportGroup::External;
  std::vector<OrganizedImport> imports;  // never empty
  bool operator==(const OrganizedGroup&) const = default;
};

struct OrganizedImports {
  std::vector<OrganizedGroup> groups;  // output order
  std::size_t removed_duplicates = 0;  // statements and Rust members dropped as copies
};

// The statements in order of their start offset, cut at side-effect imports where the language
// keeps their place (TypeScript, Tsx, JavaScript, Vue, Lua), each segment organized by itself.
OrganizedImports organize_statements(std::span<const ImportStatement> statements, parser::LangId lang);
// The same on statements already in source order.
OrganizedImports split_at_side_effects(std::span<const ImportStatement> statements, parser::LangId lang);
// One segment: bucketed by group, each bucket by its family's rule.
OrganizedImports organize_segment(std::span<const ImportStatement> statements, parser::LangId lang);

// The block as text: one line per entry, a blank line where the group changes; no line end after
// the last line.
std::string render_groups(std::span<const OrganizedGroup> groups, parser::LangId lang);
// One parenthesised Go import declaration holding every entry.
std::string render_go_block(std::span<const OrganizedGroup> groups);

struct OrganizedText {
  OrganizedImports organized;
  std::string text;
};
// Statements cut into runs wherever comments stand between two of them; each run organized and
// rendered by itself, the text between runs (the comments and the white space around them) kept.
OrganizedText organize_runs(std::string_view source, parser::LangId lang,
                            std::span<const ImportStatement> statements);

// Go: whether two top-level import declarations overlap or have code between them.
bool go_declarations_span_regions(std::string_view source, const parser::Tree& tree);
// Go: whether a parenthesised import declaration holds a comment.
bool go_block_has_comments(const parser::Tree& tree);
// Go: whether a comment stands between two import declarations or inside one without a spec list;
// folding the declarations into one block would drop it.
bool go_declarations_have_comments(const parser::Tree& tree);
// Whether `node` is a comment or holds one.
bool subtree_has_comment(TSNode node);

// Why a file's import block is left as it is.
enum class OrganizeRefusal {
  MultiRegion,    // code between imports, overlapping imports, or Rust attributes on the first use
  GoBlockComments,  // a comment inside a parenthesised Go import declaration
  GoComments,     // a comment between Go import declarations
  GoCgoPreamble,  // the comment above `import "C"`, which cgo reads only from a declaration of its own
  MissingRange,   // imports parsed but no range to replace
};

struct OrganizePlan {
  OrganizedImports organized;
  TextEdit edit;  // the new block over the range it replaces
};

// The checks and the new block of a file with at least one import. The new text uses the file's
// line end.
tl::expected<OrganizePlan, OrganizeRefusal> plan_organize(parser::LangId lang, const FileImports& file);

}  // namespace qor::imports
