#include "callgraph/file_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "callgraph/default_export.h"
#include "imports/mod/registry.h"
#include "lexical/file_search.h"
#include "parser/extract.h"
#include "parser/extract_typescript_walk.h"
#include "parser/fresh_parse.h"
#include "parser/tree_index.h"
#include "parser/tree_walk.h"
#include "support/text.h"

namespace qor::callgraph {
namespace {

using parser::LangId;

// Byte offsets of tree-sitter points. Symbol ranges are tree-sitter rows, which break at "\n"
// only: a lone "\r" inside a line is an ordinary byte of it, and counting it as a break would
// shift every later symbol.
class RowOffsets {
 public:
  explicit RowOffsets(std::string_view text) : text_size_(text.size()), starts_(lexical::line_starts(text)) {}

  // The offset of (row, column), the column limited to the row's length; the text's length for a
  // row beyond it.
  std::uint32_t offset(std::uint32_t row, std::uint32_t column) const {
    if (row >= starts_.size()) return clamp32(text_size_);
    const std::size_t start = starts_[row];
    const std::size_t end = row + 1 < starts_.size() ? starts_[row + 1] - 1 : text_size_;
    return clamp32(start + std::min<std::size_t>(column, end - start));
  }

 private:
  static std::uint32_t clamp32(std::size_t v) { return static_cast<std::uint32_t>(std::min<std::size_t>(v, UINT32_MAX)); }
  std::size_t text_size_;
  std::vector<std::size_t> starts_;
};

struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

tl::expected<parser::Tree, error::QorError> parse_for_call_data(LangId lang, std::string_view text,
                                                                const std::filesystem::path& path) {
  std::string abi_error;
  if (!parser::grammar_abi_supported(parser::grammar_for_lang(lang), &abi_error)) {
    return tl::unexpected(error::ParseError{fmt::format("grammar init failed for {}: {}", parser::lang_name(lang), abi_error)});
  }
  auto tree = parser::parse_with_thread_parser(lang, text, path.native());
  if (!tree) return tl::unexpected(error::ParseError{fmt::format("parse failed for {}", path.native())});
  return tree;
}

// Each call filed under the innermost symbol whose range holds it (a call in a method belongs to
// the method, not to its class as well; the call inside a nested function to that function
// alone), each symbol's list under its scoped name (a later symbol of the same name with calls
// replaces the earlier list), and the calls outside every symbol under kTopLevel. A variable
// holds no call: the call in a local's initialiser is its function's, and locals of one name in
// two functions would otherwise share one list, the later replacing the earlier.
//
// `all` holds every call of the file, as collect_calls gives them: in pre-order, so sorted by start
// offset. One sweep over the symbols sorted by start (the enclosing one first) keeps the symbols
// open at the call on a stack, innermost on top: a search per symbol instead would be quadratic in
// a file whose thousands of functions share one body, as bundled JavaScript does.
void file_calls(const std::vector<parser::Symbol>& symbols, std::string_view text, std::vector<calls::CallSite> all,
                FileCallData& out) {
  if (all.empty()) return;
  const RowOffsets rows(text);
  std::vector<Span> spans;
  spans.reserve(symbols.size());
  for (const parser::Symbol& symbol : symbols) {
    spans.push_back({rows.offset(symbol.range.start_line, symbol.range.start_col),
                     rows.offset(symbol.range.end_line, symbol.range.end_col)});
  }
  // Equal ranges keep the symbols' order, so the later (the inner one of a declaration and the
  // function it binds) ends up on top.
  std::vector<std::size_t> by_start;
  by_start.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i].kind != parser::SymbolKind::Variable) by_start.push_back(i);
  }
  std::stable_sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) {
    return spans[a].start != spans[b].start ? spans[a].start < spans[b].start : spans[a].end > spans[b].end;
  });
  std::vector<std::vector<calls::CallSite>> own(symbols.size());
  std::vector<calls::CallSite> outside;
  std::vector<std::size_t> open;
  std::size_t next = 0;
  for (calls::CallSite& call : all) {
    for (; next < by_start.size() && spans[by_start[next]].start <= call.byte_start; ++next) {
      while (!open.empty() && spans[open.back()].end < spans[by_start[next]].start) open.pop_back();
      open.push_back(by_start[next]);
    }
    while (!open.empty() && spans[open.back()].end < call.byte_start) open.pop_back();
    // Ranges that overlap without nesting leave a finished symbol below the top: the test of the
    // call's end passes over it.
    auto holder = std::find_if(open.rbegin(), open.rend(), [&](std::size_t i) { return call.byte_end <= spans[i].end; });
    (holder == open.rend() ? outside : own[*holder]).push_back(std::move(call));
  }
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (!own[i].empty()) out.calls_by_symbol.insert_or_assign(scoped_name(symbols[i]), std::move(own[i]));
  }
  if (!outside.empty()) out.calls_by_symbol.insert_or_assign(std::string(kTopLevel), std::move(outside));
}

}  // namespace

bool is_js_family(LangId lang) { return lang == LangId::TypeScript || lang == LangId::Tsx || lang == LangId::JavaScript; }

std::string scoped_name(const parser::Symbol& symbol) {
  if (symbol.scope_chain.empty()) return symbol.name;
  std::string out;
  for (const auto& part : symbol.scope_chain) {
    out += part;
    out += "::";
  }
  out += symbol.name;
  return out;
}

std::vector<calls::CallSite> calls_in_byte_range(std::string_view text, const parser::Tree& tree, std::uint32_t start,
                                                 std::uint32_t end, LangId lang) {
  std::vector<calls::CallSite> out;
  calls::collect_calls_in_range(tree.root(), text, start, end, calls::call_node_kinds(lang), out);
  return out;
}

tl::expected<FileCallData, error::QorError> build_file_data(const std::filesystem::path& path,
                                                            const ParseVisitor& also) {
  if (!parser::detect_lang_from_path(path.native())) {
    return tl::unexpected(error::InvalidRequest{fmt::format("unsupported file for call graph: {}", path.native())});
  }
  auto source = parser::read_source_file(path);
  if (!source) return tl::unexpected(parser::unreadable_file_error(path, source.error()));
  if (!text::is_valid_utf8(source->bytes)) {
    return tl::unexpected(parser::unreadable_file_error(path, "stream did not contain valid UTF-8"));
  }
  return build_file_data_from_text(path, source->bytes, also);
}

tl::expected<FileCallData, error::QorError> build_file_data_from_text(const std::filesystem::path& path,
                                                                      std::string_view text,
                                                                      const ParseVisitor& also) {
  auto lang = parser::detect_lang_from_path(path.native());
  if (!lang) {
    return tl::unexpected(error::InvalidRequest{fmt::format("unsupported file for call graph: {}", path.native())});
  }
  auto tree = parse_for_call_data(*lang, text, path);
  if (!tree) return tl::unexpected(std::move(tree.error()));

  FileCallData out;
  out.lang = *lang;
  if (also) also(*tree, text);
  if (const imports::ImportHandler* handler = imports::handler_for_lang(*lang)) {
    out.import_block = handler->parse_imports(text, *tree);
  }
  const auto& kinds = calls::call_node_kinds(*lang);
  std::vector<calls::CallSite> all_calls;
  // The JavaScript family's export statements in walk order: its default export is found among
  // them without a second walk over the tree.
  std::vector<TSNode> export_statements;
  tl::expected<std::vector<parser::Symbol>, error::QorError> symbols;
  if (is_js_family(*lang)) {
    // One walk indexes the tree for the symbol extraction, collects the calls and finds the
    // symbol query's matches.
    parser::EcmaSymbolWalk matches(*lang);
    const parser::TreeIndex index(tree->root(), {}, [&](TSNode node, std::uint32_t depth) {
      calls::collect_call_at(node, depth, text, kinds, all_calls);
      matches.visit(node, depth);
      if (depth < parser::kMaxWalkDepth && is_export_statement(node)) export_statements.push_back(node);
    });
    const auto found = matches.take();
    symbols = parser::extract_symbols(text, tree->get(), *lang, index, found ? &*found : nullptr);
  } else {
    symbols = parser::extract_symbols(text, tree->get(), *lang);
    if (symbols && !kinds.empty()) calls::collect_calls(tree->root(), text, kinds, all_calls);
    if (*lang == LangId::Lua) calls::qualify_lua_aliases(tree->root(), text, all_calls);
  }
  if (!symbols) return tl::unexpected(std::move(symbols.error()));

  file_calls(*symbols, text, std::move(all_calls), out);

  std::optional<DefaultExport> default_export;
  // A default export needs the keyword in the text, unless error recovery made one up: the many
  // files that have neither skip the look.
  if (is_js_family(*lang) && (text.find("default") != std::string_view::npos || ts_node_has_error(tree->root()))) {
    default_export = first_default_export(export_statements, text, path);
  }
  if (default_export && default_export->synthetic) {
    auto sites = calls::retain_calls_not_named(
        calls_in_byte_range(text, *tree, ts_node_start_byte(default_export->node), ts_node_end_byte(default_export->node),
                            *lang),
        default_export->name);
    if (!sites.empty()) out.calls_by_symbol.insert_or_assign(default_export->name, std::move(sites));
  }

  for (const parser::Symbol& symbol : *symbols) {
    if (symbol.exported) out.exported_symbols.push_back(symbol.name);
  }
  if (default_export) {
    out.default_export = default_export->name;
    if (std::find(out.exported_symbols.begin(), out.exported_symbols.end(), default_export->name) ==
        out.exported_symbols.end()) {
      out.exported_symbols.push_back(default_export->name);
    }
  }

  for (parser::Symbol& symbol : *symbols) {
    SymbolMeta meta;
    meta.signature = std::move(symbol.signature);
    meta.range = symbol.range;
    meta.line = symbol.range.start_line + 1;
    meta.exported = symbol.exported;
    meta.kind = symbol.kind;
    out.symbol_metadata.insert_or_assign(scoped_name(symbol), std::move(meta));
  }
  if (default_export) record_signature(out.symbol_metadata, *default_export, text);
  const std::string top_level(kTopLevel);
  if (out.calls_by_symbol.contains(top_level) && !out.symbol_metadata.contains(top_level)) {
    SymbolMeta top;
    top.line = 1;
    out.symbol_metadata.emplace(top_level, top);
  }
  return out;
}

}  // namespace qor::callgraph
