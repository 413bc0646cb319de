// zoom: one symbol of a file, or a range of its lines, with a few lines of context on each side
// and, on request, the calls between that symbol and the other symbols of its file. The file can
// be a web document, fetched into the URL cache first. Reads only; main thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "calls/call_sites.h"
#include "parser/languages.h"
#include "parser/symbol.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::zoom {

struct CallAnnotation {
  std::string name;
  std::uint32_t line = 0;  // 1-based
  friend bool operator==(const CallAnnotation&, const CallAnnotation&) = default;
};

using calls::CallSite;

// Read leniently: a value of another type than asked counts as absent (but see `source`).
struct ZoomParams {
  std::string source;                       // `file`, else `url`: a path or an http(s) URL
  std::uint32_t context_lines = 3;          // lines shown before and after
  bool callgraph = false;                   // add the calls between the symbol and its file's others
  std::optional<std::uint32_t> start_line;  // line-range mode, with end_line (1-based, inclusive)
  std::optional<std::uint32_t> end_line;
  std::optional<std::string> symbol;        // symbol mode
  bool symbol_given = false;                // a `symbol` member of any type (refused beside a line range)
};

// The parameters, or the ready "invalid_request" answer.
tl::expected<ZoomParams, protocol::BridgeResponse> read_zoom_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

// The heading text a name written as "## Title" or "<h2>Title" stands for.
std::string normalize_heading_symbol(std::string_view name);
// "Scope::name:line" or "name:first-last" per candidate.
std::vector<std::string> candidate_labels(const std::vector<parser::Symbol>& candidates);

std::optional<TSNode> covering_node(TSNode node, std::uint32_t start, std::uint32_t end);
// The byte range of the nearest enclosing function, class or declaration node.
std::optional<std::pair<std::uint32_t, std::uint32_t>> enclosing_container(TSNode root, std::uint32_t start,
                                                                           std::uint32_t end);
std::vector<CallSite> collect_call_sites(TSNode root, std::string_view source, parser::LangId lang);
std::vector<CallAnnotation> outgoing_calls(const std::vector<CallSite>& sites,
                                           std::pair<std::uint32_t, std::uint32_t> container,
                                           const std::vector<std::string>& symbol_names, std::string_view zoomed_name);

}  // namespace qor::commands::zoom
