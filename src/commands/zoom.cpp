#include "commands/zoom.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include "calls/call_sites.h"
#include "commands/params.h"
#include "commands/source.h"
#include "context/context.h"
#include "edit/primitives.h"
#include "support/fs_atomic.h"
#include "lsp_hints/lsp_hints.h"
#include "parser/file_parser.h"
#include "parser/symbol_cache.h"
#include "support/text.h"

namespace qor::commands::zoom {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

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

BridgeResponse invalid(const std::string& id, std::string message) {
  return BridgeResponse::error(id, "invalid_request", std::move(message));
}

// The whole file as UTF-8 text, or the reason it is not.
tl::expected<std::string, std::string> read_text(const fs::path& path) {
  auto bytes = fs_atomic::read_file(path);
  if (!bytes) return tl::unexpected(bytes.error().message());
  if (!text::is_valid_utf8(*bytes)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// Lines by the read command's rule, owned: the text they come from is replaced when a re-export
// leads to another file.
std::vector<std::string> owned_lines(std::string_view text) {
  const auto views = text::split_lines(text);
  return std::vector<std::string>(views.begin(), views.end());
}

std::string join(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {  // [from, to)
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

json slice(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  json arr = json::array();
  for (std::size_t i = from; i < to && i < lines.size(); ++i) arr.push_back(lines[i]);
  return arr;
}

json annotations_json(const std::vector<CallAnnotation>& out, const std::vector<CallAnnotation>& by) {
  auto list = [](const std::vector<CallAnnotation>& v) {
    json arr = json::array();
    for (const auto& a : v) arr.push_back({{"name", a.name}, {"line", a.line}});
    return arr;
  };
  return json{{"calls_out", list(out)}, {"called_by", list(by)}};
}

BridgeResponse line_range(const std::string& id, const std::string& source, const std::vector<std::string>& lines,
                          std::uint32_t start, std::uint32_t end, std::uint32_t context) {
  if (start == 0 || end == 0) return invalid(id, "zoom: 'start_line' and 'end_line' are 1-based and must be >= 1");
  if (end < start) return invalid(id, fmt::format("zoom: end_line {} must be >= start_line {}", end, start));
  const std::size_t n = lines.size();
  if (n == 0) return invalid(id, fmt::format("zoom: {} is empty", source));
  if (start > n) return invalid(id, fmt::format("zoom: start_line {} is past end of {} ({} lines)", start, source, n));
  const std::size_t e = std::min<std::size_t>(end, n);
  const std::size_t before_from = start > context ? start - context : 1;
  const std::size_t after_to = end < n ? std::min<std::uint64_t>(std::uint64_t{end} + context, n) : 0;
  const auto chars = text::to_utf8_lossy(lines[e - 1]);
  std::size_t char_count = 0;
  for (unsigned char c : chars) char_count += (c & 0xC0) != 0x80;
  return BridgeResponse::success(
      id, json{{"name", fmt::format("lines {}-{}", start, e)},
               {"kind", "lines"},
               {"range", {{"start_line", start}, {"start_col", 1}, {"end_line", e}, {"end_col", char_count + 1}}},
               {"content", join(lines, start - 1, e)},
               {"context_before", slice(lines, before_from - 1, start - 1)},
               {"context_after", end < n ? slice(lines, end, after_to) : json::array()},
               {"annotations", annotations_json({}, {})}});
}

struct Annotations {
  std::vector<CallAnnotation> calls_out;
  std::vector<CallAnnotation> called_by;
};

tl::expected<Annotations, error::QorError> call_annotations(context::AppContext& ctx, const fs::path& path,
                                                            std::string_view source_text,
                                                            const std::vector<parser::Symbol>& file_symbols,
                                                            const parser::Symbol& zoomed) {
  // A private parser: its tree cache starts empty, the symbol cache is the shared one.
  parser::FileParser private_parser(ctx.symbol_cache);
  auto parsed = private_parser.parse_file_cached(path);
  if (!parsed) return tl::unexpected(parsed.error());
  const TSNode root = parsed->tree.root();
  auto byte_range = [&](const parser::SymbolRange& r) {
    return std::pair<std::uint32_t, std::uint32_t>(
        static_cast<std::uint32_t>(edit::line_col_to_offset(source_text, r.start_line, r.start_col)),
        static_cast<std::uint32_t>(edit::line_col_to_offset(source_text, r.end_line, r.end_col)));
  };
  const auto [start, end] = byte_range(zoomed.range);
  const auto container = enclosing_container(root, start, end).value_or(std::pair{start, end});
  const auto sites = collect_call_sites(root, source_text, parsed->lang);
  std::vector<std::string> names;
  names.reserve(file_symbols.size());
  for (const auto& s : file_symbols) names.push_back(s.name);

  Annotations a;
  a.calls_out = outgoing_calls(sites, container, names, zoomed.name);
  for (const auto& s : file_symbols) {
    if (s.name == zoomed.name && s.range.start_line == zoomed.range.start_line) continue;
    const auto [s_start, s_end] = byte_range(s.range);
    for (const auto& site : sites) {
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

}  // namespace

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
    if (t.size() >= 2 && (t[0] == 'h' || t[0] == 'H') && t[1] >= '1' && t[1] <= '6') {
      if (auto gt = s.find('>'); gt != std::string_view::npos) return std::string(ltrim(s.substr(gt + 1)));
    }
  }
  return std::string(s);
}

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

std::vector<CallSite> collect_call_sites(TSNode root, std::string_view source, parser::LangId lang) {
  std::vector<CallSite> sites;
  calls::collect_calls(root, source, calls::call_node_kinds(lang), sites);
  return sites;
}

std::vector<CallAnnotation> outgoing_calls(const std::vector<CallSite>& sites,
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

tl::expected<ZoomParams, BridgeResponse> read_zoom_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "zoom", params::Wording::Required);
  ZoomParams p;
  // A `file` that is no string is refused even when a usable `url` is given.
  if (in.has("file")) {
    in.required("file", p.source);
  } else if (const std::string* url = in.loose_string("url")) {
    p.source = *url;
  } else {
    in.missing({"file"});
  }
  p.context_lines = in.loose_u32("context_lines").value_or(p.context_lines);
  p.callgraph = in.loose_flag("callgraph");
  p.start_line = in.loose_u32("start_line");
  p.end_line = in.loose_u32("end_line");
  p.symbol_given = in.has("symbol");
  if (const std::string* symbol = in.loose_string("symbol")) p.symbol = *symbol;
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto p = read_zoom_params(req);
  if (!p) return p.error();
  const std::uint32_t context_lines = p->context_lines;
  auto src = source::resolve(req.id, ctx, p->source);
  if (!src) return src.error();
  fs::path path = src->path;
  const std::string& shown_source = src->shown;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return BridgeResponse::error(req.id, "file_not_found", fmt::format("file not found: {}", shown_source));
  }
  auto text = read_text(path);
  if (!text) return BridgeResponse::error(req.id, "file_not_found", fmt::format("{}: {}", shown_source, text.error()));
  std::vector<std::string> lines = owned_lines(*text);

  if (p->start_line && p->end_line) {
    if (p->symbol_given) {
      return invalid(req.id, "zoom: provide either 'symbol' OR ('start_line' and 'end_line'), not both");
    }
    return line_range(req.id, shown_source, lines, *p->start_line, *p->end_line, context_lines);
  }
  if (p->start_line || p->end_line) {
    return invalid(req.id, "zoom: provide both 'start_line' and 'end_line' for line-range mode");
  }
  if (!p->symbol) return params::missing(req.id, "zoom", {"symbol"}, "or use 'start_line' and 'end_line'");
  const std::string& symbol = *p->symbol;
  std::string name = symbol;
  const auto lang = parser::detect_lang_from_path(path.native());
  if (lang == parser::LangId::Html || lang == parser::LangId::Markdown) name = normalize_heading_symbol(name);

  auto matches = ctx.resolver->resolve_symbol(path, name, ctx.path_policy());
  if (!matches) return matches.error().to_response(req.id);
  if (matches->size() > 1) {
    if (auto hints = lsp_hints::parse_lsp_hints(req.lsp_hints)) {
      *matches = lsp_hints::disambiguate_candidates(std::move(*matches), *hints, ctx.config.project_root);
    }
  }
  if (matches->size() > 1) {
    std::vector<parser::Symbol> candidates;
    for (const auto& m : *matches) candidates.push_back(m.symbol);
    return BridgeResponse::error(req.id, "ambiguous_symbol",
                                 fmt::format("symbol '{}' is ambiguous, candidates: [{}]", symbol,
                                             fmt::join(candidate_labels(candidates), ", ")));
  }
  // A re-exported definition is shown from the file that defines it.
  if (matches->front().file != path.string()) {
    path = matches->front().file;
    text = read_text(path);
    if (!text) return BridgeResponse::error(req.id, "file_not_found", fmt::format("{}: {}", path.string(), text.error()));
    lines = owned_lines(*text);
  }
  auto file_symbols = parser::SymbolCache::symbols_for_file(ctx.parser, path);
  if (!file_symbols) return file_symbols.error().to_response(req.id);
  const parser::Symbol& sym = matches->front().symbol;
  const std::size_t n = lines.size();
  const std::size_t s = sym.range.start_line, e = sym.range.end_line;
  if (s >= n && !(s == 0 && n == 0)) {
    return invalid(req.id, fmt::format("zoom: start_line {} is past end of {} ({} lines)", s + 1, shown_source, n));
  }
  const std::size_t content_end = std::min(e + 1, n);
  json body{{"name", sym.name},
            {"kind", std::string(parser::symbol_kind_name(sym.kind))},
            {"range", lsp_hints::range_to_json(sym.range)},
            {"content", join(lines, s, content_end)},
            {"context_before", slice(lines, s > context_lines ? s - context_lines : 0, s)},
            {"context_after", e + 1 >= n ? json::array() : slice(lines, e + 1, std::min<std::size_t>(e + context_lines, n - 1) + 1)}};
  if (p->callgraph) {
    auto a = call_annotations(ctx, path, *text, *file_symbols, sym);
    if (!a) return a.error().to_response(req.id);
    body["annotations"] = annotations_json(a->calls_out, a->called_by);
  } else {
    body["annotations"] = annotations_json({}, {});
  }
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::zoom
