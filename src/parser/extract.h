// Symbol extraction: `extract_symbols`, the one entry that turns a parsed file into its Symbol
// list, plus what every per-language extractor shares: the symbol queries compiled once per
// process, the query runner with capture slots found by name, and the range, signature and
// de-duplication rules.
//
// Threading: extraction runs on many threads at once (main thread, pre-warm, semantic and
// call-graph builds, inspection workers). A compiled query is built once under a once-guard and
// then shared read-only; every extraction runs its own query cursors. Nothing else is shared.
//
// Not here: the extractors themselves (extract_<language>.cpp, one per language family) and the
// walkers of document languages (HTML, Markdown, Vue, JSON, YAML).
#pragma once

#include <tree_sitter/api.h>
#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "parser/languages.h"
#include "parser/symbol.h"
#include "parser/tree_index.h"

namespace qor::parser {

// A symbol query compiled against one grammar, with its capture-name table. Move-only.
class CompiledQuery {
 public:
  // Compiles `text` against the grammar of `lang`. The error text is "query compile error for
  // {language}: {runtime error with row, column and kind}".
  static tl::expected<CompiledQuery, std::string> compile(LangId lang, std::string_view text);

  CompiledQuery(CompiledQuery&& other) noexcept;
  CompiledQuery& operator=(CompiledQuery&& other) noexcept;
  CompiledQuery(const CompiledQuery&) = delete;
  CompiledQuery& operator=(const CompiledQuery&) = delete;
  ~CompiledQuery();

  const TSQuery* get() const { return query_; }
  const std::vector<std::string>& capture_names() const { return capture_names_; }
  std::optional<std::uint32_t> capture_index(std::string_view name) const;

 private:
  CompiledQuery(TSQuery* query, std::vector<std::string> names) : query_(query), capture_names_(std::move(names)) {}
  TSQuery* query_ = nullptr;
  std::vector<std::string> capture_names_;
};

using QueryResult = tl::expected<CompiledQuery, std::string>;

// Holds one language's compiled query for the rest of the process: compiled on the first `get`
// (threads arriving meanwhile wait), never recompiled. A failure is kept as well, and logged once
// at error level; every later `get` returns the same failure.
class QueryCell {
 public:
  const QueryResult& get(LangId lang, std::string_view text) const;

 private:
  mutable std::once_flag once_;
  mutable std::optional<QueryResult> value_;
};

// The symbol query text of a language; absent for languages without one (documents, and the
// languages whose extractor is not built yet).
std::optional<std::string_view> symbol_query_text(LangId lang);

// Compiles the language's symbol query ("missing query for {}" without one). Every call compiles
// anew; extraction goes through the process-wide cells instead.
QueryResult compile_symbol_query(LangId lang);

// The process-wide compiled symbol query of a language; absent without a query text.
const QueryResult* symbol_query(LangId lang);

// Runs a query over a node with a cursor of its own (one the thread kept from an earlier run, when
// it has one) and yields its matches in the cursor's order.
class QueryRunner {
 public:
  QueryRunner(const CompiledQuery& query, TSNode node);
  ~QueryRunner();
  QueryRunner(const QueryRunner&) = delete;
  QueryRunner& operator=(const QueryRunner&) = delete;

  bool next(TSQueryMatch& match) { return ts_query_cursor_next_match(cursor_, &match); }

 private:
  TSQueryCursor* cursor_;
};

// The nodes one match captured, by capture name: slot i holds the node last captured under
// names[i] in the current match. Captures of other names are ignored.
template <std::size_t N>
class CaptureSlots {
 public:
  CaptureSlots(const CompiledQuery& query, const std::array<std::string_view, N>& names)
      : slot_of_(query.capture_names().size(), kNone) {
    for (std::size_t i = 0; i < N; ++i) {
      if (auto index = query.capture_index(names[i])) slot_of_[*index] = static_cast<std::uint8_t>(i);
    }
  }

  void load(const TSQueryMatch& match) {
    set_.fill(false);
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& capture = match.captures[i];
      if (capture.index >= slot_of_.size() || slot_of_[capture.index] == kNone) continue;
      std::uint8_t slot = slot_of_[capture.index];
      nodes_[slot] = capture.node;
      set_[slot] = true;
    }
  }
  bool has(std::size_t slot) const { return set_[slot]; }
  TSNode operator[](std::size_t slot) const { return nodes_[slot]; }

 private:
  static constexpr std::uint8_t kNone = 0xff;
  std::vector<std::uint8_t> slot_of_;  // capture index -> slot
  std::array<TSNode, N> nodes_{};
  std::array<bool, N> set_{};
};

// Runs the query over `root` and calls `on_match(slots)` for each match, its captures loaded.
template <std::size_t N, typename OnMatch>
void for_each_match(const CompiledQuery& query, TSNode root, const std::array<std::string_view, N>& names,
                    OnMatch&& on_match) {
  CaptureSlots<N> slots(query, names);
  QueryRunner runner(query, root);
  TSQueryMatch match;
  while (runner.next(match)) {
    slots.load(match);
    on_match(slots);
  }
}

// Whether a node exists and has exactly this kind.
inline bool node_has_kind(TSNode node, std::string_view kind) {
  return !ts_node_is_null(node) && ts_node_type(node) == kind;
}

// The first direct child of that kind, named or not.
inline std::optional<TSNode> first_child_of_kind(TSNode node, std::string_view kind) {
  const std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_child(node, i);
    if (kind == ts_node_type(child)) return child;
  }
  return std::nullopt;
}

// Calls f(child) for every direct child, named or not, in order. A cursor keeps it linear in the
// number of children, where asking for child i by index starts from the first child every time.
template <class F>
void for_each_child(TSNode node, F&& f) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do f(ts_tree_cursor_current_node(&cursor));
    while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

// A comment of any of the grammars (doc comments included).
bool is_comment(TSNode node);
// The text of the first direct child whose kind is any of `kinds`.
std::optional<std::string_view> child_text_by_kinds(TSNode node, std::string_view text,
                                                    std::initializer_list<std::string_view> kinds);

// An extractor: the root node, the exact parsed text and its language's compiled query in, the
// file's symbols out, in the order it built them. It keeps nothing between calls.
using ExtractorFn = tl::expected<std::vector<Symbol>, error::QorError> (*)(TSNode root, std::string_view text,
                                                                           const CompiledQuery& query);

// The symbols of a parsed file. `text` must be the exact bytes `tree` was parsed from. Languages
// whose extractor or document walker is not built yet yield an empty list. A symbol query that
// failed to compile fails every extraction of its language with parse_error.
tl::expected<std::vector<Symbol>, error::QorError> extract_symbols(std::string_view text, const TSTree* tree,
                                                                   LangId lang);
struct EcmaMatch;
// The same answers for a caller that has indexed the tree already (`index`, over its root, without
// scope names): TypeScript, TSX and JavaScript read it instead of walking the tree once more, and
// take the symbol query's matches from `matches` when the caller found them (EcmaSymbolWalk)
// rather than running the query.
tl::expected<std::vector<Symbol>, error::QorError> extract_symbols(std::string_view text, const TSTree* tree,
                                                                   LangId lang, const TreeIndex& index,
                                                                   const std::vector<EcmaMatch>* matches = nullptr);

// --- Rules shared by every extractor -----------------------------------------------------------

// The bytes a node spans. Clamped to the text, so a node that does not belong to it yields less
// text, never a read past its end.
std::string_view node_text(TSNode node, std::string_view text);
// An owned UTF-8 copy of source bytes (invalid sequences become U+FFFD).
std::string to_symbol_text(std::string_view bytes);

SymbolRange node_range(TSNode node);
// The range of a definition: an exported ECMAScript definition starts at its export statement, a
// decorated Python definition is its decorated_definition, and otherwise leading doc comments and
// attributes are taken in by the language's own rule. `tree` indexes the definition's tree.
SymbolRange symbol_range(TSNode definition, std::string_view text, LangId lang, const TreeIndex& tree);
// Moves the range's end back over the white space that ends the node's text (some grammars end a
// definition at column 0 of the next line), so the range ends at its last byte of text.
void end_at_last_text_byte(SymbolRange& range, TSNode node, std::string_view text);
// Moves the range's end to the end of the node's last token that is not a comment: Scala's
// indented bodies run on through the blank lines and comments behind them, up to the next
// definition.
void end_at_last_code_token(SymbolRange& range, TSNode node);
SymbolRange range_with_leading_comments(TSNode node, std::string_view text, LangId lang, const TreeIndex& tree);
// A comment is attached to a node when no blank (or white-space-only) line separates them.
bool comment_is_attached(TSNode comment, TSNode node, std::string_view text);

// The definition's first line, without a trailing "{" and trailing white space.
std::string node_signature(TSNode node, std::string_view text);
// The same rule over a definition's text.
std::string signature_of_text(std::string_view definition_text);

// Keeps the first of the symbols that share name, kind and start line; order is kept.
void dedup_symbols(std::vector<Symbol>& symbols);

}  // namespace qor::parser
