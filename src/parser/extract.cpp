/*
 * Turns a parsed file into its list of symbols, choosing the method by language. Document formats
 * go to their own tree walkers; the other supported languages have a table row that pairs a query
 * text with the extractor that reads its captures. Each query is compiled once per process, on
 * first use, and then shared by all threads, while the cursors that run it are pooled per thread.
 * The rest is a set of rules that extractors can share: how far a symbol's range reaches over
 * comments and decorators, what its signature is, and which duplicates are dropped.
 */
#include "parser/extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "support/log.h"
#include "parser/extract_c.h"
#include "parser/extract_csharp_solidity.h"
#include "parser/extract_data.h"
#include "parser/extract_go.h"
#include "parser/extract_jvm.h"
#include "parser/extract_markup.h"
#include "parser/extract_python.h"
#include "parser/extract_rust.h"
#include "parser/extract_scripting.h"
#include "parser/extract_scss_bash.h"
#include "parser/extract_typescript.h"
#include "parser/extract_zig.h"
#include "support/text.h"

namespace qor::parser {
namespace {

constexpr std::string_view kLogTarget = "qor::parser";

// The two belong together: the extractor is handed the compiled form of this very query, so a
// change of capture names in one has to be followed in the other.
struct LanguageExtractor {
  std::string_view query;
  ExtractorFn extract;
};

template <std::vector<Symbol> (*F)(TSNode, std::string_view, const CompiledQuery&)>
tl::expected<std::vector<Symbol>, error::QorError> infallible(TSNode root, std::string_view text,
                                                              const CompiledQuery& query) {
  // The plain vector converts to the success side of the expected, which gives extractors that
  // cannot fail the same signature as the table's entries.
  return F(root, text, query);
}

// The ECMAScript extractors as the table holds them, indexing the tree themselves.
std::vector<Symbol> typescript_indexing(TSNode root, std::string_view text, const CompiledQuery& query) {
  // The same extractor is also called with a ready index further down; this wrapper fixes the
  // three-argument form that `infallible` takes as its template argument.
  return extract_typescript_symbols(root, text, query);
}
std::vector<Symbol> javascript_indexing(TSNode root, std::string_view text, const CompiledQuery& query) {
  return extract_javascript_symbols(root, text, query);
}

// Indexed by LangId. A language without an entry has no extractor yet and yields no symbols;
// each language family adds its row here with its extractor file.
const std::array<std::optional<LanguageExtractor>, kLangCount>& extractor_table() {
  // Built on first use, and a function-local static is initialised once even when several threads
  // arrive together. Rows that are not assigned stay empty, which later code reads as "no
  // extractor".
  static const auto table = [] {
    std::array<std::optional<LanguageExtractor>, kLangCount> t;
    t[lang_index(LangId::TypeScript)] = LanguageExtractor{typescript_symbol_query(), infallible<typescript_indexing>};
    // Tsx shares the TypeScript query text but has a row of its own, because a compiled query is
    // bound to one grammar and `symbol_query` keeps one per language.
    t[lang_index(LangId::Tsx)] = LanguageExtractor{typescript_symbol_query(), infallible<typescript_indexing>};
    t[lang_index(LangId::JavaScript)] = LanguageExtractor{javascript_symbol_query(), infallible<javascript_indexing>};
    t[lang_index(LangId::CSharp)] = LanguageExtractor{csharp_symbol_query(), infallible<extract_csharp_symbols>};
    t[lang_index(LangId::Bash)] = LanguageExtractor{bash_symbol_query(), infallible<extract_bash_symbols>};
    t[lang_index(LangId::Solidity)] = LanguageExtractor{solidity_symbol_query(), infallible<extract_solidity_symbols>};
    t[lang_index(LangId::Scss)] = LanguageExtractor{scss_symbol_query(), infallible<extract_scss_symbols>};
    t[lang_index(LangId::Scala)] = LanguageExtractor{scala_symbol_query(), infallible<extract_scala_symbols>};
    t[lang_index(LangId::Java)] = LanguageExtractor{java_symbol_query(), infallible<extract_java_symbols>};
    t[lang_index(LangId::Ruby)] = LanguageExtractor{ruby_symbol_query(), infallible<extract_ruby_symbols>};
    t[lang_index(LangId::Kotlin)] = LanguageExtractor{kotlin_symbol_query(), infallible<extract_kotlin_symbols>};
    t[lang_index(LangId::Swift)] = LanguageExtractor{swift_symbol_query(), infallible<extract_swift_symbols>};
    t[lang_index(LangId::Php)] = LanguageExtractor{php_symbol_query(), infallible<extract_php_symbols>};
    t[lang_index(LangId::Lua)] = LanguageExtractor{lua_symbol_query(), infallible<extract_lua_symbols>};
    t[lang_index(LangId::Perl)] = LanguageExtractor{perl_symbol_query(), infallible<extract_perl_symbols>};
    t[lang_index(LangId::Python)] = LanguageExtractor{python_symbol_query(), infallible<extract_python_symbols>};
    t[lang_index(LangId::Rust)] = LanguageExtractor{rust_symbol_query(), infallible<extract_rust_symbols>};
    t[lang_index(LangId::Go)] = LanguageExtractor{go_symbol_query(), infallible<extract_go_symbols>};
    t[lang_index(LangId::C)] = LanguageExtractor{c_symbol_query(), infallible<extract_c_symbols>};
    t[lang_index(LangId::Cpp)] = LanguageExtractor{cpp_symbol_query(), infallible<extract_cpp_symbols>};
    t[lang_index(LangId::Zig)] = LanguageExtractor{zig_symbol_query(), infallible<extract_zig_symbols>};
    return t;
  }();
  return table;
}

// The walkers of the languages without a symbol query.
std::optional<std::vector<Symbol>> document_symbols(LangId lang, TSNode root, std::string_view text) {
  // None means "not a document language, go on to the table". An empty list is a final answer: the
  // document simply has no symbols.
  switch (lang) {
    case LangId::Html: return extract_html_symbols(root, text);
    case LangId::Markdown: return extract_markdown_symbols(root, text);
    case LangId::Vue: return extract_vue_symbols(root, text);
    case LangId::Json: return json_top_level_keys(text, root);
    case LangId::Yaml: return yaml_document_symbols(text, root);
    default: return std::nullopt;
  }
}

std::string_view query_error_kind(TSQueryError error) {
  switch (error) {
    case TSQueryErrorSyntax: return "Invalid syntax";
    case TSQueryErrorNodeType: return "Invalid node type";
    case TSQueryErrorField: return "Invalid field name";
    case TSQueryErrorCapture: return "Invalid capture name";
    case TSQueryErrorStructure: return "Impossible pattern";
    case TSQueryErrorLanguage: return "Incompatible language";
    default: return "Query error";
  }
}

// "Query error at {row}:{column}. {kind} {name}" for a bad name, "... {kind}: {rest of the line}"
// otherwise; row and column 1-based.
std::string describe_query_error(std::string_view text, std::uint32_t offset, TSQueryError error) {
  // The offset is clamped so that an error at or past the end still gives a valid position. In
  // "(a)\n(b" an offset of 5 finds the newline at 3, so the line starts at 4 and the result is row
  // 2, column 5 - 4 + 1 = 2.
  std::size_t at = std::min<std::size_t>(offset, text.size());
  std::size_t line_start = text.substr(0, at).rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  auto row = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  std::size_t line_end = std::min(text.find('\n', at), text.size());
  std::string_view rest = text.substr(at, line_end - at);
  std::string head = fmt::format("Query error at {}:{}. {}", row + 1, at - line_start + 1, query_error_kind(error));
  // For these three kinds the offset stands at the bad name, so the run of name characters from
  // there is what gets reported.
  if (error == TSQueryErrorNodeType || error == TSQueryErrorField || error == TSQueryErrorCapture) {
    std::size_t end = 0;
    while (end < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[end])) || rest[end] == '_' ||
                                 rest[end] == '.' || rest[end] == '-')) {
      ++end;
    }
    return fmt::format("{} {}", head, rest.substr(0, end));
  }
  return fmt::format("{}: {}", head, rest);
}

// Whether a preceding sibling moves a definition's range up to itself.
bool leading_sibling_qualifies(TSNode sibling, TSNode node, std::string_view text, LangId lang) {
  std::string_view kind = ts_node_type(sibling);
  auto starts_with = [&](std::string_view prefix) { return node_text(sibling, text).starts_with(prefix); };
  switch (lang) {
    case LangId::TypeScript:
    case LangId::Tsx:
    case LangId::JavaScript:
      // Distance is not checked here: a doc comment counts even with a blank line below it. A
      // plain `//` comment does not qualify and ends the caller's walk upwards.
      return kind == "decorator" || (kind == "comment" && starts_with("/**"));
    case LangId::Rust:
      return kind == "attribute_item" || (kind == "line_comment" && starts_with("///")) ||
             (kind == "block_comment" && starts_with("/**"));
    case LangId::Go:
    case LangId::C:
    case LangId::Cpp:
    case LangId::Zig:
    case LangId::CSharp:
    case LangId::Bash:
      // Any comment counts in these languages, whatever its opening marks, so only the absence of
      // a blank line tells it from an unrelated remark.
      return kind == "comment" && comment_is_attached(sibling, node, text);
    case LangId::Ruby:
    case LangId::Lua:
      // Ruby comments start with "#", Lua doc comments with "---"; an ordinary Lua "--" comment
      // matches neither and is left out.
      return kind == "comment" && (starts_with("#") || starts_with("---")) && comment_is_attached(sibling, node, text);
    case LangId::Solidity:
    case LangId::Scss:
    case LangId::Scala:
    case LangId::Java:
    case LangId::Kotlin:
    case LangId::Swift:
    case LangId::Php:
      // Kotlin and Swift call their block comments multiline_comment; SCSS its `//` comments
      // js_comment.
      return (kind == "comment" || kind == "line_comment" || kind == "block_comment" || kind == "multiline_comment" ||
              kind == "js_comment") &&
             (starts_with("///") || starts_with("/**")) && comment_is_attached(sibling, node, text);
    default:
      return false;
  }
}

bool takes_leading_siblings(LangId lang) {
  // None of the languages listed has a case in `leading_sibling_qualifies`, so answering false
  // here only saves the sibling lookup. A language given a case there must also be absent from
  // this list, or its case is never reached.
  switch (lang) {
    case LangId::Python:
    case LangId::Html:
    case LangId::Markdown:
    case LangId::Vue:
    case LangId::Json:
    case LangId::Perl:
    case LangId::Yaml:
      return false;
    default:
      return true;
  }
}

// Right-trims Unicode white space.
std::string_view trim_end(std::string_view s) {
  // The shared trim works on both ends, so only its end position is used and the leading blanks of
  // `s` stay. The pointer arithmetic needs the trimmed view to lie inside `s`; the blank case is
  // answered first with an empty view of `s`.
  std::string_view trimmed = text::trim_whitespace(s);
  if (trimmed.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - s.data()));
}

}  // namespace

// --- Compiled queries ---------------------------------------------------------------------------

tl::expected<CompiledQuery, std::string> CompiledQuery::compile(LangId lang, std::string_view text) {
  std::uint32_t error_offset = 0;
  TSQueryError error = TSQueryErrorNone;
  // A null query is the failure signal; the offset and error kind are then turned into a readable
  // message.
  TSQuery* query = ts_query_new(grammar_for_lang(lang), text.data(), static_cast<std::uint32_t>(text.size()),
                                &error_offset, &error);
  if (!query) {
    return tl::unexpected(
        fmt::format("query compile error for {}: {}", lang_name(lang), describe_query_error(text, error_offset, error)));
  }
  // Names are copied in id order, so a name's position in the vector is its capture id.
  // `capture_index` relies on this.
  std::uint32_t count = ts_query_capture_count(query);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    const char* name = ts_query_capture_name_for_id(query, i, &length);
    names.emplace_back(name, length);
  }
  // Ownership of the raw query passes to the object here, and its destructor deletes it.
  return CompiledQuery(query, std::move(names));
}

CompiledQuery::CompiledQuery(CompiledQuery&& other) noexcept
    : query_(other.query_), capture_names_(std::move(other.capture_names_)) {
  // The moved-from object must let go of the pointer, or both destructors would delete the same
  // query.
  other.query_ = nullptr;
}

CompiledQuery& CompiledQuery::operator=(CompiledQuery&& other) noexcept {
  // Without this check a self-assignment would delete the query and then keep the dangling
  // pointer.
  if (this != &other) {
    if (query_) ts_query_delete(query_);
    query_ = other.query_;
    capture_names_ = std::move(other.capture_names_);
    other.query_ = nullptr;
  }
  return *this;
}

CompiledQuery::~CompiledQuery() {
  if (query_) ts_query_delete(query_);
}

std::optional<std::uint32_t> CompiledQuery::capture_index(std::string_view name) const {
  // A linear search by name; none when the query has no such capture.
  for (std::size_t i = 0; i < capture_names_.size(); ++i) {
    if (capture_names_[i] == name) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

const QueryResult& QueryCell::get(LangId lang, std::string_view text) const {
  // Only the first call's arguments count, as later calls return the stored value whatever they
  // pass, so a cell must serve a single language and text. Threads that arrive during the compile
  // wait for it. A failed compile is stored as well and is not tried again.
  std::call_once(once_, [&] {
    value_.emplace(CompiledQuery::compile(lang, text));
    // Kept for the rest of the process: say so once, loudly, rather than fail every file quietly.
    if (!value_->has_value()) log::error(kLogTarget, "{}", value_->error());
  });
  return *value_;
}

std::optional<std::string_view> symbol_query_text(LangId lang) {
  const auto& entry = extractor_table()[lang_index(lang)];
  if (!entry) return std::nullopt;
  return entry->query;
}

// Compiles anew on each call and hands the result to the caller, unlike `symbol_query`, which
// returns the shared one.
QueryResult compile_symbol_query(LangId lang) {
  auto text = symbol_query_text(lang);
  if (!text) return tl::unexpected(fmt::format("missing query for {}", lang_name(lang)));
  return CompiledQuery::compile(lang, *text);
}

// There are two different failures to test for: a null pointer means the language has no query,
// while a non-null result without a value means its query did not compile. The cells are static,
// so the pointer stays valid while the program runs.
const QueryResult* symbol_query(LangId lang) {
  static const std::array<QueryCell, kLangCount> cells;
  auto text = symbol_query_text(lang);
  if (!text) return nullptr;
  return &cells[lang_index(lang)].get(lang, *text);
}

namespace {

// Cursors of finished runs, kept for the thread's next ones: a run over a file grows its cursor's
// state arrays, and extraction on a pool worker runs one per file. A run starts the cursor afresh
// (ts_query_cursor_exec), and no run sets a range or limit that would outlive it.
struct SpareCursors {
  // Bounds what a thread holds on to: when more than four runs overlap, the cursors that come back
  // to a full list are deleted.
  static constexpr std::size_t kKept = 4;
  std::vector<TSQueryCursor*> cursors;
  ~SpareCursors() {
    for (TSQueryCursor* cursor : cursors) ts_query_cursor_delete(cursor);
  }
};

SpareCursors& spare_cursors() {
  // One list per thread needs no lock, and the destructor frees the remaining cursors when the
  // thread ends.
  thread_local SpareCursors spare;
  return spare;
}

TSQueryCursor* take_cursor() {
  auto& spare = spare_cursors().cursors;
  if (spare.empty()) return ts_query_cursor_new();
  // The cursor leaves the list while in use, so nested runs on one thread get different cursors
  // and do not disturb each other's progress.
  TSQueryCursor* cursor = spare.back();
  spare.pop_back();
  return cursor;
}

}  // namespace

// The query and the tree behind `node` must outlive the runner, since the cursor reads both as it
// advances.
QueryRunner::QueryRunner(const CompiledQuery& query, TSNode node) : cursor_(take_cursor()) {
  ts_query_cursor_exec(cursor_, query.get(), node);
}

QueryRunner::~QueryRunner() {
  // The cursor goes to the list of the thread that destroys the runner.
  auto& spare = spare_cursors().cursors;
  if (spare.size() < SpareCursors::kKept) {
    spare.push_back(cursor_);
  } else {
    ts_query_cursor_delete(cursor_);
  }
}

// --- Driver -------------------------------------------------------------------------------------

tl::expected<std::vector<Symbol>, error::QorError> extract_symbols(std::string_view text, const TSTree* tree,
                                                                   LangId lang) {
  TSNode root = ts_tree_root_node(tree);
  // Document formats are tried first because they have no table row and would otherwise come back
  // empty.
  if (auto document = document_symbols(lang, root, text)) return std::move(*document);
  const auto& entry = extractor_table()[lang_index(lang)];
  // A language without an extractor is a success with no symbols, not an error, so its files do
  // not count as failed.
  if (!entry) return std::vector<Symbol>{};
  // The pointer cannot be null here: `symbol_query` looks in the same table, and the row was just
  // found.
  const QueryResult* query = symbol_query(lang);
  if (!query->has_value()) return tl::unexpected(error::ParseError{query->error()});
  return entry->extract(root, text, **query);
}

tl::expected<std::vector<Symbol>, error::QorError> extract_symbols(std::string_view text, const TSTree* tree,
                                                                   LangId lang, const TreeIndex& index,
                                                                   const std::vector<EcmaMatch>* matches) {
  // Only the ECMAScript extractors accept a prepared index and matches; for other languages both
  // are ignored and the plain road is taken.
  if (lang != LangId::TypeScript && lang != LangId::Tsx && lang != LangId::JavaScript) {
    return extract_symbols(text, tree, lang);
  }
  // A query that failed to compile fails the extraction either way, as on every other road.
  const QueryResult* query = symbol_query(lang);
  if (!query->has_value()) return tl::unexpected(error::ParseError{query->error()});
  const TSNode root = ts_tree_root_node(tree);
  // Given matches spare a second run of the query over the tree. Without them the extractor runs
  // the query itself, but still uses the caller's index, which must belong to this same tree.
  if (matches) return ecmascript_symbols(root, text, lang, *matches, &index);
  return lang == LangId::JavaScript ? extract_javascript_symbols(root, text, **query, &index)
                                    : extract_typescript_symbols(root, text, **query, &index);
}

// --- Shared rules -------------------------------------------------------------------------------

bool is_comment(TSNode node) {
  // The kinds multiline_comment and js_comment are not covered. Within this code the test serves
  // the Scala range rules, so check the grammar's kind names before using it for another language.
  const std::string_view kind = ts_node_type(node);
  return kind == "comment" || kind == "line_comment" || kind == "block_comment";
}

std::optional<std::string_view> child_text_by_kinds(TSNode node, std::string_view text,
                                                    std::initializer_list<std::string_view> kinds) {
  const std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_child(node, i);
    // The children's order decides, not that of `kinds`: with kinds {a, b} and children b, a, the
    // text of b is returned.
    if (std::find(kinds.begin(), kinds.end(), std::string_view(ts_node_type(child))) != kinds.end()) {
      return node_text(child, text);
    }
  }
  return std::nullopt;
}

std::string_view node_text(TSNode node, std::string_view text) {
  std::size_t start = std::min<std::size_t>(ts_node_start_byte(node), text.size());
  // The end is clamped to no less than the start, so a tree that reaches past the text gives a
  // shorter or empty view, and the subtraction below cannot wrap around.
  std::size_t end = std::clamp<std::size_t>(ts_node_end_byte(node), start, text.size());
  return text.substr(start, end - start);
}

std::string to_symbol_text(std::string_view bytes) {
  // Source bytes may be in any encoding, so invalid sequences are replaced and symbol text is
  // valid UTF-8 from here on.
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  return text::to_utf8_lossy(bytes);
}

SymbolRange node_range(TSNode node) {
  // Rows and columns are zero-based, columns count bytes, and the end is exclusive, as tree-sitter
  // gives them.
  TSPoint start = ts_node_start_point(node);
  TSPoint end = ts_node_end_point(node);
  return SymbolRange{start.row, start.column, end.row, end.column};
}

SymbolRange symbol_range(TSNode definition, std::string_view text, LangId lang, const TreeIndex& tree) {
  TSNode node = definition;
  if (lang == LangId::TypeScript || lang == LangId::Tsx || lang == LangId::JavaScript) {
    TSNode parent = tree.parent(node);
    // A comment above `export function f` is a sibling of the export statement, not of the
    // function inside it, so the search for leading siblings has to start from the statement.
    if (!ts_node_is_null(parent) && std::string_view(ts_node_type(parent)) == "export_statement") node = parent;
  } else if (lang == LangId::Python) {
    TSNode parent = tree.parent(node);
    if (!ts_node_is_null(parent) && std::string_view(ts_node_type(parent)) == "decorated_definition") {
      // The wrapper already spans the decorators and the definition, and Python takes no leading
      // comments, so nothing is left to extend.
      return node_range(parent);
    }
  }
  SymbolRange range = range_with_leading_comments(node, text, lang, tree);
  // Both corrections move only the end, so the start found over the leading comments is kept.
  if (lang == LangId::Perl) end_at_last_text_byte(range, node, text);
  if (lang == LangId::Scala) end_at_last_code_token(range, node);
  return range;
}

void end_at_last_code_token(SymbolRange& range, TSNode node) {
  TSNode last = node;
  for (;;) {
    std::optional<TSNode> code;
    // Goes down by the last child that is neither a comment nor of zero width, until a node has
    // none. A class body that ends in a comment thus ends its symbol at the last real token before
    // that comment.
    for (std::uint32_t i = ts_node_child_count(last); i-- > 0 && !code;) {
      const TSNode child = ts_node_child(last, i);
      if (!is_comment(child) && ts_node_start_byte(child) < ts_node_end_byte(child)) code = child;
    }
    if (!code) break;
    last = *code;
  }
  const TSPoint end = ts_node_end_point(last);
  range.end_line = end.row;
  range.end_col = end.column;
}

void end_at_last_text_byte(SymbolRange& range, TSNode node, std::string_view text) {
  const std::size_t start = std::min<std::size_t>(ts_node_start_byte(node), text.size());
  const std::size_t end = std::min<std::size_t>(ts_node_end_byte(node), text.size());
  // For "sub a {}\n\n" at offset 0, `end` is 10 and `last` stops at 8. Two newlines are dropped,
  // so the end line goes from 2 to 0, and with no newline before it the column is 8.
  std::size_t last = end;
  while (last > start && std::string_view(" \t\r\n").find(text[last - 1]) != std::string_view::npos) --last;
  if (last == end) return;
  const std::size_t dropped_rows = static_cast<std::size_t>(std::count(text.begin() + last, text.begin() + end, '\n'));
  const std::size_t line_start = text.rfind('\n', last == 0 ? 0 : last - 1);
  // The rows are subtracted from the value already in `range`, so it must still hold the node's
  // own end. The minimum keeps the unsigned line from wrapping below zero.
  range.end_line -= static_cast<std::uint32_t>(std::min<std::size_t>(dropped_rows, range.end_line));
  range.end_col = static_cast<std::uint32_t>(line_start == std::string_view::npos || last == 0 ? last : last - line_start - 1);
}

SymbolRange range_with_leading_comments(TSNode node, std::string_view text, LangId lang, const TreeIndex& tree) {
  SymbolRange range = node_range(node);
  if (!takes_leading_siblings(lang)) return range;
  TSNode sibling = tree.prev_sibling(node);
  // The walk ends at the first sibling that does not qualify. Each comment is measured against the
  // node itself, so with comments on rows 1 and 3, row 2 blank and the node on row 4, the range
  // starts at row 3.
  for (; !ts_node_is_null(sibling); sibling = tree.prev_sibling(sibling)) {
    if (!leading_sibling_qualifies(sibling, node, text, lang)) break;
    TSPoint start = ts_node_start_point(sibling);
    range.start_line = start.row;
    range.start_col = start.column;
  }
  // Scala's indented body takes in the doc comment written below it, above the next definition:
  // the comment still belongs to that next definition.
  if (lang == LangId::Scala && !ts_node_is_null(sibling) && range.start_line == ts_node_start_point(node).row) {
    TSNode inner = sibling;
    while (ts_node_child_count(inner) > 0) {
      const std::uint32_t count = ts_node_child_count(inner);
      TSNode last = ts_node_child(inner, count - 1);
      // Follows the last child downwards, as the swallowed comment may sit several levels deep, at
      // the end of the innermost body. A leaf reached without meeting a comment leaves the range
      // as it was.
      if (!is_comment(last)) {
        inner = last;
        continue;
      }
      // Several comments may close the body, so they are taken from the last one upwards until one
      // is not an attached doc comment.
      for (std::uint32_t i = count; i-- > 0;) {
        const TSNode comment = ts_node_child(inner, i);
        if (!is_comment(comment) || !leading_sibling_qualifies(comment, node, text, lang)) break;
        const TSPoint start = ts_node_start_point(comment);
        range.start_line = start.row;
        range.start_col = start.column;
      }
      break;
    }
  }
  return range;
}

bool comment_is_attached(TSNode comment, TSNode node, std::string_view text) {
  TSPoint comment_end = ts_node_end_point(comment);
  std::uint32_t end_row = comment_end.row;
  std::uint32_t start_row = ts_node_start_point(node).row;
  // A comment that ends on the node's row, or below its start, has no row in between that could be
  // blank.
  if (end_row >= start_row || start_row == 0) return true;
  // The start of the comment's last row, then row by row down to the node's row.
  std::size_t end_byte = std::min<std::size_t>(ts_node_end_byte(comment), text.size());
  // The end column is the distance in bytes from the start of that row, so subtracting it gives
  // the row's first byte.
  std::size_t pos = end_byte >= comment_end.column ? end_byte - comment_end.column : 0;
  for (std::uint32_t row = end_row; row < start_row; ++row) {
    std::size_t newline = text.find('\n', pos);
    if (newline == std::string_view::npos) return true;  // rows past the text are not examined
    pos = newline + 1;
    // The node's own row is not tested. With a comment ending on row 3 and the node on row 5, only
    // row 4 is checked; with the node on row 4, the loop leaves here at once.
    if (row + 1 == start_row) break;
    if (pos >= text.size()) return true;
    std::size_t line_end = text.find('\n', pos);
    std::string_view line = text.substr(pos, (line_end == std::string_view::npos ? text.size() : line_end) - pos);
    if (text::trim_whitespace(line).empty()) return false;
  }
  return true;
}

std::string node_signature(TSNode node, std::string_view text) { return signature_of_text(node_text(node, text)); }

std::string signature_of_text(std::string_view s) {
  // Only the first line counts, so a parameter list that continues below is cut: "int f(int a,\n
  // int b) {" gives "int f(int a,".
  if (std::size_t newline = s.find('\n'); newline != std::string_view::npos) {
    s = s.substr(0, newline);
    if (s.ends_with('\r')) s.remove_suffix(1);
  }
  s = trim_end(s);
  // One opening brace is dropped along with the blanks before it: "fn main() {" becomes "fn
  // main()".
  if (s.ends_with('{')) s = trim_end(s.substr(0, s.size() - 1));
  return to_symbol_text(s);
}

void dedup_symbols(std::vector<Symbol>& symbols) {
  // Symbols are duplicates when name, kind and start line all agree, so overloads on separate
  // lines both stay. The name is a view into the symbol, which must not move while a key exists.
  struct Key {
    std::string_view name;
    SymbolKind kind;
    std::uint32_t line;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      // The shift keeps the line clear of the low bits where small kind values fall. A collision
      // costs only time, as equality compares all the fields.
      return std::hash<std::string_view>{}(k.name) ^ (static_cast<std::size_t>(k.line) << 8) ^
             static_cast<std::size_t>(k.kind);
    }
  };
  std::vector<bool> keep(symbols.size());
  {
    // The set lives in its own scope so that its views are gone before the second pass moves the
    // names they point to.
    std::unordered_set<Key, KeyHash> seen;
    seen.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      // The insertion succeeds for the first of equal keys only, so the earliest symbol is the one
      // kept.
      keep[i] = seen.insert(Key{symbols[i].name, symbols[i].kind, symbols[i].range.start_line}).second;
    }
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (!keep[i]) continue;
    // Closes the gaps in place and in order: with keep 1, 0, 1, 1 the third symbol moves to slot
    // 1, the fourth to slot 2, and three remain. `out` never passes i, so no unread symbol is
    // overwritten, and the test avoids moving one onto itself.
    if (out != i) symbols[out] = std::move(symbols[i]);
    ++out;
  }
  symbols.resize(out);
}

}  // namespace qor::parser
