/*
 * Cuts a stretch out of a source file with context lines around it, chosen by line numbers or by
 * symbol name. A caller opens the file first and hands the resulting ZoomFile to one of the two
 * zooms; the symbol zoom may swap it for the file that holds the definition. When a call graph is
 * asked for, the file is parsed and its call sites are matched by short name against the file's
 * own symbols. Symbol rows count from 0 and the view's lines from 1, hence the conversions by one.
 */
#include "reading/zoom.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "edit/primitives.h"
#include "lsp_hints/lsp_hints.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::reading {
namespace {

namespace fs = std::filesystem;

// Syntax node types that bound the search for outgoing calls. They are compared as whole strings,
// so a grammar that names its function node differently falls back to the smallest node covering
// the symbol.
constexpr std::string_view kContainerKinds[] = {
    "class",
    "impl_item",
    "function_item",
    "arrow_function",
    "class_definition",
    "method_definition",
    "class_declaration",
    "generator_function",
    "method_declaration",
    "function_expression",
    "lexical_declaration",
    "function_definition",
    "function_declaration",
    "decorated_definition",
    "abstract_class_declaration",
    "generator_function_declaration",
};

error::QorError invalid(std::string message) { return error::Refusal{"invalid_request", std::move(message)}; }

// The whole file as UTF-8 text, or the reason it is not.
tl::expected<std::string, std::string> read_text(const fs::path& path) {
  auto bytes = fs_atomic::read_file(path);
  if (!bytes) return tl::unexpected(bytes.error().message());
  if (!text::is_valid_utf8(*bytes)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// The file read whole, its lines owned: the text they come from is replaced when a re-export
// leads to another file. `shown` names it in the error.
tl::expected<ZoomFile, error::QorError> read_zoom_file(const fs::path& path, const std::string& shown) {
  auto text = read_text(path);
  if (!text) return tl::unexpected(error::Refusal{"file_not_found", fmt::format("{}: {}", shown, text.error())});
  const auto views = text::split_lines(*text);
  // The views point into `*text`, so the lines are copied before the text is moved into the
  // result; moving a short string can relocate its bytes.
  std::vector<std::string> lines(views.begin(), views.end());
  return ZoomFile{path, std::move(*text), std::move(lines)};
}

// Does not check `to` against the size, unlike slice below, so callers clamp it first. No line
// feed follows the last line: [2, 4) gives lines[2], '\n', lines[3].
std::string join(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {  // [from, to)
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::string> slice(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to && i < lines.size(); ++i) out.push_back(lines[i]);
  return out;
}

struct Annotations {
  std::vector<CallAnnotation> calls_out;
  std::vector<CallAnnotation> called_by;
};

// Finds calls in both directions by byte range. Symbols carry lines and columns while syntax nodes
// carry byte offsets, so symbol ranges are first converted through the file's text.
tl::expected<Annotations, error::QorError> call_annotations(const ZoomProject& project, const ZoomFile& file,
                                                            const std::vector<parser::Symbol>& file_symbols,
                                                            const parser::Symbol& zoomed) {
  // A private parser: its tree cache starts empty, the symbol cache is the shared one.
  parser::FileParser private_parser(project.symbol_cache);
  auto parsed = private_parser.parse_file_cached(file.path);
  if (!parsed) return tl::unexpected(parsed.error());
  const TSNode root = parsed->tree.root();
  const std::string_view source_text = file.text;
  auto byte_range = [&](const parser::SymbolRange& r) {
    return std::pair<std::uint32_t, std::uint32_t>(
        static_cast<std::uint32_t>(edit::line_col_to_offset(source_text, r.start_line, r.start_col)),
        static_cast<std::uint32_t>(edit::line_col_to_offset(source_text, r.end_line, r.end_col)));
  };
  const auto [start, end] = byte_range(zoomed.range);
  // The container can be wider than the symbol itself. If the root does not cover the symbol there
  // is none, and the symbol's own range bounds the calls.
  const auto container = enclosing_container(root, start, end).value_or(std::pair{start, end});
  const auto sites = collect_call_sites(root, source_text, parsed->lang);
  std::vector<std::string> names;
  names.reserve(file_symbols.size());
  for (const auto& s : file_symbols) names.push_back(s.name);

  Annotations a;
  a.calls_out = outgoing_calls(sites, container, names, zoomed.name);
  for (const auto& s : file_symbols) {
    // Keeps a recursive function from being its own caller. The start line is compared too, so an
    // overload of the same name elsewhere in the file can still be listed.
    if (s.name == zoomed.name && s.range.start_line == zoomed.range.start_line) continue;
    const auto [s_start, s_end] = byte_range(s.range);
    for (const auto& site : sites) {
      // The site must lie wholly inside the caller's range. Ranges nest, so a call in a method is
      // credited to the method and to its class when both are symbols of the file.
      if (site.short_name == zoomed.name && site.byte_start >= s_start && site.byte_end <= s_end) {
        a.called_by.push_back({s.name, site.line});
      }
    }
  }
  std::sort(a.called_by.begin(), a.called_by.end(), [](const CallAnnotation& x, const CallAnnotation& y) {
    return x.name != y.name ? x.name < y.name : x.line < y.line;
  });
  a.called_by.erase(std::unique(a.called_by.begin(), a.called_by.end()), a.called_by.end());
  return a;
}

// The one definition the symbol names: re-exports followed, several candidates narrowed by the
// harness's hints.
tl::expected<parser::SymbolMatch, error::QorError> find_definition(ZoomProject& project, const fs::path& path,
                                                                    const SymbolZoom& request) {
  std::string name = request.symbol;
  const auto lang = parser::detect_lang_from_path(path.native());
  // Only these two languages have headings as symbols to look up, so elsewhere a leading '#' stays
  // part of the name. The error below still quotes the symbol as requested.
  if (lang == parser::LangId::Html || lang == parser::LangId::Markdown) name = normalize_heading_symbol(name);
  auto matches = project.resolver.resolve_symbol(path, name, project.policy);
  if (!matches) return tl::unexpected(matches.error());
  if (matches->size() > 1 && request.lsp_hints) {
    // Hints that do not parse are passed over, which leaves the candidates as they were and leads
    // to the ambiguity error.
    if (auto hints = lsp_hints::parse_lsp_hints(*request.lsp_hints)) {
      *matches = lsp_hints::disambiguate_candidates(std::move(*matches), *hints, project.policy.project_root);
    }
  }
  if (matches->size() > 1) {
    std::vector<parser::Symbol> candidates;
    for (const auto& m : *matches) candidates.push_back(m.symbol);
    return tl::unexpected(error::AmbiguousSymbol{request.symbol, candidate_labels(candidates)});
  }
  // Needs at least one match: front() on an empty list is undefined, so a successful lookup and
  // the narrowing must both leave one.
  return std::move(matches->front());
}

}  // namespace

tl::expected<ZoomFile, error::QorError> open_zoom_file(const fs::path& path, const std::string& shown) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return tl::unexpected(error::Refusal{"file_not_found", fmt::format("file not found: {}", shown)});
  }
  return read_zoom_file(path, shown);
}

tl::expected<ZoomView, error::QorError> zoom_lines(const ZoomFile& file, const std::string& shown, std::uint32_t start,
                                                   std::uint32_t end, std::uint32_t context) {
  const std::vector<std::string>& lines = file.lines;
  if (start == 0 || end == 0) return tl::unexpected(invalid("zoom: 'start_line' and 'end_line' are 1-based and must be >= 1"));
  if (end < start) return tl::unexpected(invalid(fmt::format("zoom: end_line {} must be >= start_line {}", end, start)));
  const std::size_t n = lines.size();
  if (n == 0) return tl::unexpected(invalid(fmt::format("zoom: {} is empty", shown)));
  if (start > n) {
    return tl::unexpected(invalid(fmt::format("zoom: start_line {} is past end of {} ({} lines)", start, shown, n)));
  }
  const std::size_t e = std::min<std::size_t>(end, n);
  const std::size_t before_from = start > context ? start - context : 1;
  // The sum is made in 64 bits because `end` and `context` may both be near the 32-bit maximum.
  const std::size_t after_to = end < n ? std::min<std::uint64_t>(std::uint64_t{end} + context, n) : 0;
  const auto chars = text::to_utf8_lossy(lines[e - 1]);
  std::size_t char_count = 0;
  // Counts the bytes that do not continue a UTF-8 sequence, which gives code points: a two-byte
  // "é" counts once. The end column is one past the last character, so "abc" ends at column 4.
  for (unsigned char c : chars) char_count += (c & 0xC0) != 0x80;
  ZoomView view;
  view.name = fmt::format("lines {}-{}", start, e);
  view.kind = "lines";
  view.range = {start, 1, e, char_count + 1};
  view.content = join(lines, start - 1, e);
  view.context_before = slice(lines, before_from - 1, start - 1);
  if (end < n) view.context_after = slice(lines, end, after_to);
  return view;
}

// Takes the file by value because it may be replaced. The definition is found first, since it
// decides which file the symbols, lines and call graph come from.
tl::expected<ZoomView, error::QorError> zoom_symbol(ZoomProject& project, ZoomFile file, const std::string& shown,
                                                    const SymbolZoom& request) {
  auto match = find_definition(project, file.path, request);
  if (!match) return tl::unexpected(match.error());
  // A re-exported definition is shown from the file that defines it.
  if (match->file != file.path.string()) {
    const fs::path defining = match->file;
    auto other = read_zoom_file(defining, defining.string());
    if (!other) return tl::unexpected(other.error());
    file = std::move(*other);
  }
  // Must follow the swap above, so that the symbols belong to the same file as `file.text` and
  // `file.lines`.
  auto file_symbols = parser::SymbolCache::symbols_for_file(project.parser, file.path);
  if (!file_symbols) return tl::unexpected(file_symbols.error());
  const parser::Symbol& sym = match->symbol;
  const std::vector<std::string>& lines = file.lines;
  const std::size_t n = lines.size();
  const std::size_t s = sym.range.start_line, e = sym.range.end_line;
  // A symbol on row 0 of an empty file is let through and gives empty content, since there is no
  // line to be past.
  if (s >= n && !(s == 0 && n == 0)) {
    return tl::unexpected(invalid(fmt::format("zoom: start_line {} is past end of {} ({} lines)", s + 1, shown, n)));
  }
  const std::uint32_t context = request.context_lines;
  ZoomView view;
  view.name = sym.name;
  view.kind = std::string(parser::symbol_kind_name(sym.kind));
  // Widened to 64 bits before adding one, so the largest 32-bit value cannot wrap to 0.
  view.range = {std::uint64_t{sym.range.start_line} + 1, std::uint64_t{sym.range.start_col} + 1,
                std::uint64_t{sym.range.end_line} + 1, std::uint64_t{sym.range.end_col} + 1};
  view.content = join(lines, s, std::min(e + 1, n));
  view.context_before = slice(lines, s > context ? s - context : 0, s);
  // Rows are 0-based and slice excludes its end. With 10 lines, a symbol on rows 3-5 and context
  // 2, this takes rows 6 and 7, while the context before is rows 1 and 2.
  if (e + 1 < n) view.context_after = slice(lines, e + 1, std::min<std::size_t>(e + context, n - 1) + 1);
  if (request.callgraph) {
    auto a = call_annotations(project, file, *file_symbols, sym);
    // A failed call graph fails the whole zoom, although the content is already cut.
    if (!a) return tl::unexpected(a.error());
    view.calls_out = std::move(a->calls_out);
    view.called_by = std::move(a->called_by);
  }
  return view;
}

// Strips heading markup from the front only: "## Setup" and "<h2>Setup" both become "Setup", while
// trailing text, a closing tag included, stays.
std::string normalize_heading_symbol(std::string_view name) {
  auto ltrim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s;
  };
  std::string_view s = ltrim(name);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  s = ltrim(s);
  std::string_view t = s;
  if (t.starts_with('<')) {
    t.remove_prefix(1);
    if (t.starts_with('/')) t.remove_prefix(1);
    // Checks just the letter and the digit, so a tag with attributes such as `<h2 id="a">` passes
    // as well. Without a '>' the text is returned with its tag.
    if (t.size() >= 2 && (t[0] == 'h' || t[0] == 'H') && t[1] >= '1' && t[1] <= '6') {
      if (auto gt = s.find('>'); gt != std::string_view::npos) return std::string(ltrim(s.substr(gt + 1)));
    }
  }
  return std::string(s);
}

// Labels tell candidates of one name apart by scope and 1-based lines: `run` in scope `A` on rows
// 11-19 becomes "A::run:12-20", and a one-line symbol shows a single number.
std::vector<std::string> candidate_labels(const std::vector<parser::Symbol>& candidates) {
  std::vector<std::string> labels;
  for (const auto& c : candidates) {
    const std::uint64_t first = std::uint64_t{c.range.start_line} + 1, last = std::uint64_t{c.range.end_line} + 1;
    std::string lines = first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
    if (c.scope_chain.empty()) {
      labels.push_back(fmt::format("{}:{}", c.name, lines));
    } else {
      labels.push_back(fmt::format("{}::{}:{}", fmt::join(c.scope_chain, "::"), c.name, lines));
    }
  }
  return labels;
}

namespace {

// The nodes from `node` down to the smallest one covering [start, end], each the first child of
// the one before that covers the range; empty when `node` itself does not cover it. Kept as a
// path because the runtime's way back up (ts_node_parent) costs a descent from the root per step.
std::vector<TSNode> covering_path(TSNode node, std::uint32_t start, std::uint32_t end) {
  std::vector<TSNode> path;
  if (ts_node_start_byte(node) > start || ts_node_end_byte(node) < end) return path;
  path.push_back(node);
  for (;;) {
    bool descended = false;
    // Siblings do not overlap, so a non-empty range fits into one child at most. An empty range on
    // the border of two goes to the left one.
    for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
      TSNode c = ts_node_child(node, i);
      if (ts_node_start_byte(c) <= start && ts_node_end_byte(c) >= end) {
        node = c;
        path.push_back(node);
        descended = true;
        break;
      }
    }
    if (!descended) return path;
  }
}

}  // namespace

std::optional<TSNode> covering_node(TSNode node, std::uint32_t start, std::uint32_t end) {
  auto path = covering_path(node, start, end);
  if (path.empty()) return std::nullopt;
  return path.back();
}

// Walks the path from the innermost node outwards and stops at the nearest listed kind. A class
// field, whose own node is not listed, thus gets its whole class. With no listed kind on the path,
// the innermost node's range is returned.
std::optional<std::pair<std::uint32_t, std::uint32_t>> enclosing_container(TSNode root, std::uint32_t start,
                                                                           std::uint32_t end) {
  const auto path = covering_path(root, start, end);
  if (path.empty()) return std::nullopt;
  for (auto n = path.rbegin(); n != path.rend(); ++n) {
    std::string_view kind = ts_node_type(*n);
    if (std::find(std::begin(kContainerKinds), std::end(kContainerKinds), kind) != std::end(kContainerKinds)) {
      return std::pair{ts_node_start_byte(*n), ts_node_end_byte(*n)};
    }
  }
  return std::pair{ts_node_start_byte(path.back()), ts_node_end_byte(path.back())};
}

std::vector<calls::CallSite> collect_call_sites(TSNode root, std::string_view source, parser::LangId lang) {
  std::vector<calls::CallSite> sites;
  calls::collect_calls(root, source, calls::call_node_kinds(lang), sites);
  return sites;
}

// Keeps sites wholly inside the container whose short name is a symbol of this file, leaving out
// calls to the zoomed name itself. Only names are compared, so a call to a same-named function
// defined elsewhere is kept too. Repeated calls stay, in the order of `sites`.
std::vector<CallAnnotation> outgoing_calls(const std::vector<calls::CallSite>& sites,
                                           std::pair<std::uint32_t, std::uint32_t> container,
                                           const std::vector<std::string>& symbol_names, std::string_view zoomed_name) {
  std::vector<CallAnnotation> out;
  for (const auto& s : sites) {
    if (s.byte_start < container.first || s.byte_end > container.second || s.short_name == zoomed_name) continue;
    if (std::find(symbol_names.begin(), symbol_names.end(), s.short_name) == symbol_names.end()) continue;
    out.push_back({s.short_name, s.line});
  }
  return out;
}

}  // namespace qor::reading
