#include "callgraph/data_flow.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "callgraph/call_graph.h"
#include "callgraph/file_data.h"
#include "callgraph/parameters.h"
#include "callgraph/slash_path.h"
#include "callgraph/symbol_name.h"
#include "edit/primitives.h"
#include "parser/extract.h"
#include "parser/file_stamp.h"
#include "parser/fresh_parse.h"
#include "parser/languages.h"
#include "parser/tree_walk.h"
#include "support/log.h"
#include "support/text.h"

namespace qor::callgraph {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "qor::callgraph";

// One file as a trace reads it: its text, tree and symbols, made once per trace.
struct TraceFile {
  std::string text;
  parser::Tree tree;
  std::vector<parser::Symbol> symbols;
};

class TraceFiles {
 public:
  // The file read, parsed and its symbols extracted; null when any of it fails (remembered too).
  const TraceFile* get(const fs::path& path) {
    auto [it, inserted] = files_.try_emplace(path.native());
    if (inserted) it->second = load(path);
    return it->second.get();
  }

 private:
  static std::unique_ptr<TraceFile> load(const fs::path& path) {
    auto lang = parser::detect_lang_from_path(path.native());
    if (!lang) return nullptr;
    auto source = parser::read_source_file(path);
    if (!source || !text::is_valid_utf8(source->bytes)) return nullptr;
    auto file = std::make_unique<TraceFile>();
    file->text = std::move(source->bytes);
    auto tree = parser::parse_with_fresh_parser(*lang, file->text, path.native());
    if (!tree) return nullptr;
    file->tree = std::move(*tree);
    auto symbols = parser::extract_symbols(file->text, file->tree.get(), *lang);
    if (!symbols) return nullptr;
    file->symbols = std::move(*symbols);
    return file;
  }

  std::unordered_map<std::string, std::unique_ptr<TraceFile>> files_;
};

// A trace into a called function, to run after the hop that leads there.
struct NestedTrace {
  fs::path file;
  std::string symbol;
  std::string variable;
  std::uint32_t depth = 0;
};

// One step of a function's walk, in the order found: a hop, a nested trace, or a hop and the trace
// it leads into.
struct Step {
  std::optional<DataFlowHop> hop;
  std::optional<NestedTrace> nested;
};

struct Trace {
  CallGraph& graph;
  std::uint32_t max_depth;
  bool& depth_limited;
  TraceVisited& visited;
  TraceFiles files;
};

// The walk of one function: what it has learnt so far and the steps it has found.
struct FunctionWalk {
  const fs::path& file;
  std::string_view source;
  std::string symbol;
  std::string rel;
  std::uint32_t depth;
  std::vector<std::string> tracked;
  std::vector<Step> steps;
};

bool is_tracked(const std::vector<std::string>& tracked, std::string_view text) {
  return std::find(tracked.begin(), tracked.end(), text) != tracked.end();
}

bool contains_tracked(const std::vector<std::string>& tracked, std::string_view text) {
  return std::any_of(tracked.begin(), tracked.end(),
                     [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
}

TSNode field(TSNode node, const char* name) {
  return ts_node_child_by_field_name(node, name, static_cast<std::uint32_t>(std::strlen(name)));
}

TSNode field_or(TSNode node, const char* name, const char* fallback) {
  TSNode found = field(node, name);
  return ts_node_is_null(found) ? field(node, fallback) : found;
}

std::uint32_t line_of(TSNode node) { return ts_node_start_point(node).row + 1; }

bool is_call_kind(std::string_view kind) {
  return kind == "call" || kind == "call_expression" || kind == "macro_invocation";
}

DataFlowHop parameter_hop(std::string file, std::string symbol, std::string variable, std::uint32_t line,
                          bool approximate) {
  return {std::move(file), std::move(symbol), std::move(variable), "parameter", line, approximate};
}

struct ArgumentMatch {
  std::size_t position;
  std::string text;
};

// The parameter hops (and the traces they lead into) for the matched arguments of a call of
// `symbol` in a file whose call data is `data`; arguments beyond the last parameter lead nowhere.
void parameter_steps(FunctionWalk& walk, const FileCallData& data, const fs::path& file, std::string_view rel,
                     const std::string& symbol, const std::vector<ArgumentMatch>& matches) {
  std::vector<std::string> parameters;
  std::uint32_t line = 1;
  if (auto it = data.symbol_metadata.find(symbol); it != data.symbol_metadata.end()) {
    if (it->second.signature) parameters = extract_parameters(*it->second.signature, data.lang);
    line = it->second.line;
  }
  for (const ArgumentMatch& match : matches) {
    if (match.position >= parameters.size()) continue;
    const std::string& parameter = parameters[match.position];
    walk.steps.push_back({parameter_hop(std::string(rel), symbol, parameter, line, false),
                          NestedTrace{file, symbol, parameter, walk.depth + 1}});
  }
}

// The call step: arguments that carry a tracked name into the callee's parameters.
void follow_call_arguments(Trace& trace, FunctionWalk& walk, TSNode call) {
  std::optional<TSNode> arguments = parser::first_child_of_kind(call, "arguments");
  if (!arguments) arguments = parser::first_child_of_kind(call, "argument_list");
  if (!arguments) return;

  std::vector<ArgumentMatch> matches;
  std::size_t position = 0;
  parser::walk_preorder(*arguments, 2, [&](TSNode child, std::uint32_t depth) {
    if (depth == 0) return parser::Walk::Descend;
    const std::string_view kind = ts_node_type(child);
    if (kind == "(" || kind == ")" || kind == ",") return parser::Walk::SkipChildren;
    const std::string_view text = node_text(child, walk.source);
    if (kind == "spread_element" || kind == "dictionary_splat") {
      if (contains_tracked(walk.tracked, text)) {
        walk.steps.push_back({parameter_hop(walk.rel, walk.symbol, std::string(text), line_of(child), true), {}});
      }
    } else if (is_tracked(walk.tracked, text)) {
      matches.push_back({position, std::string(text)});
    }
    ++position;
    return parser::Walk::SkipChildren;
  });
  if (matches.empty()) return;

  const TSNode callee_node = field(call, "function");
  if (ts_node_is_null(callee_node)) return;
  const std::string callee(node_text(callee_node, walk.source));
  const std::size_t dot = callee.rfind('.');
  const std::string short_name = dot == std::string::npos ? callee : callee.substr(dot + 1);

  const FileCallData* own = trace.graph.cached_file_data(walk.file);
  if (!own) return;
  const std::vector<imports::ImportStatement> imports = own->import_block.imports;
  const CallTarget target = trace.graph.resolve_call_target(walk.file, callee, short_name, imports);

  if (const auto* resolved = std::get_if<Resolved>(&target)) {
    if (walk.depth + 1 > trace.max_depth) {
      trace.depth_limited = true;
      return;
    }
    if (auto built = trace.graph.build_file(resolved->file); !built) {
      log::debug(kLogTarget, "callgraph: skipping target file {}: {}", resolved->file.native(), built.error().message());
    }
    const FileCallData* data = trace.graph.cached_file_data(resolved->file);
    if (!data) return;
    parameter_steps(walk, *data, resolved->file, relative_slash_path(trace.graph.root(), resolved->file),
                    resolved->symbol, matches);
    return;
  }

  const std::string& name = std::get<Unresolved>(target).name;
  const bool qualified = callee.find('.') != std::string::npos || callee.find("::") != std::string::npos;
  if (callee == name || !qualified) {
    // A plain call the imports do not place: a function of this very file, when the name
    // designates exactly one.
    own = trace.graph.cached_file_data(walk.file);
    if (own) {
      if (auto found = resolve_symbol_name(*own, walk.file.native(), name)) {
        parameter_steps(walk, *own, walk.file, walk.rel, *found, matches);
        return;
      }
    }
  }
  for (const ArgumentMatch& match : matches) {
    walk.steps.push_back({parameter_hop(walk.rel, name, match.text, line_of(call), true), {}});
  }
}

// Every step of tracing `variable` in `symbol` of `file`, in the order found; nothing when the
// triple was traced already or the function cannot be found.
std::vector<Step> walk_function(Trace& trace, const fs::path& file, std::string_view symbol, std::string_view variable,
                                std::uint32_t depth) {
  // Marked before anything is read, so an unreadable file is not tried again either.
  if (!trace.visited.emplace(file.native(), std::string(symbol), std::string(variable)).second) return {};
  const TraceFile* parsed = trace.files.get(file);
  if (!parsed) return {};
  const parser::Symbol* found = find_trace_symbol(parsed->symbols, symbol);
  if (!found) return {};
  const auto start = edit::line_col_to_offset(parsed->text, found->range.start_line, found->range.start_col);
  const auto end = edit::line_col_to_offset(parsed->text, found->range.end_line, found->range.end_col);
  const auto node = deepest_node_spanning(parsed->tree.root(), static_cast<std::uint32_t>(start),
                                          static_cast<std::uint32_t>(end));
  if (!node) return {};

  FunctionWalk walk{file, parsed->text, std::string(symbol), relative_slash_path(trace.graph.root(), file), depth,
                    {std::string(variable)}, {}};
  parser::walk_preorder(*node, parser::kMaxWalkDepth, [&](TSNode current, std::uint32_t) {
    if (auto match = match_assignment(current, walk.source, walk.tracked)) {
      if (match->approximate) {
        walk.steps.push_back({DataFlowHop{walk.rel, walk.symbol, match->name, "assignment", match->line, true}, {}});
        return parser::Walk::SkipChildren;
      }
      walk.steps.push_back({DataFlowHop{walk.rel, walk.symbol, match->name, "assignment", match->line, false}, {}});
      walk.tracked.push_back(std::move(match->name));
    }
    if (is_call_kind(ts_node_type(current))) follow_call_arguments(trace, walk, current);
    return parser::Walk::Descend;
  });
  return std::move(walk.steps);
}

struct Frame {
  std::vector<Step> steps;
  std::size_t next = 0;
};

}  // namespace

const parser::Symbol* find_trace_symbol(const std::vector<parser::Symbol>& symbols, std::string_view name) {
  for (const parser::Symbol& symbol : symbols) {
    if (symbol.name == name || (!symbol.scope_chain.empty() && scoped_name(symbol) == name)) return &symbol;
  }
  return nullptr;
}

std::optional<TSNode> deepest_node_spanning(TSNode root, std::uint32_t start, std::uint32_t end) {
  const auto spans = [&](TSNode n) { return ts_node_start_byte(n) <= start && ts_node_end_byte(n) >= end; };
  if (!spans(root)) return std::nullopt;
  // Visiting every spanning node's children in document order, the last spanning node met lies
  // under the last spanning child of each level: follow that chain alone. Children are met in
  // order of their starts, so the first one starting after `start` ends a level, and those
  // ending before `start` are jumped over: a file of thousands of functions costs a few
  // comparisons per level rather than one per function.
  TSNode best = root;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (std::uint32_t depth = 1; depth < parser::kMaxWalkDepth; ++depth) {
    const bool entered = start == 0 ? ts_tree_cursor_goto_first_child(&cursor)
                                    : ts_tree_cursor_goto_first_child_for_byte(&cursor, start - 1) >= 0;
    if (!entered) break;
    std::optional<TSNode> last;
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      if (ts_node_start_byte(child) > start) break;
      if (spans(child)) last = child;
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
    if (!last) break;
    best = *last;
    ts_tree_cursor_reset(&cursor, best);
  }
  ts_tree_cursor_delete(&cursor);
  return best;
}

std::optional<AssignmentMatch> match_assignment(TSNode node, std::string_view source,
                                                const std::vector<std::string>& tracked) {
  const std::string_view kind = ts_node_type(node);
  TSNode left{}, right{};
  if (kind == "assignment" || kind == "assignment_expression" || kind == "augmented_assignment_expression") {
    left = field(node, "left");
    right = field(node, "right");
  } else if (kind == "let_declaration" || kind == "short_var_declaration") {
    left = field_or(node, "pattern", "left");
    right = field_or(node, "value", "right");
  } else if (kind == "variable_declarator") {
    const TSNode name = field(node, "name");
    const TSNode value = field(node, "value");
    if (ts_node_is_null(name) || ts_node_is_null(value)) return std::nullopt;
    const std::string_view name_text = node_text(name, source);
    const std::string_view value_text = node_text(value, source);
    const std::string_view name_kind = ts_node_type(name);
    if (name_kind == "object_pattern" || name_kind == "array_pattern") {
      if (!contains_tracked(tracked, value_text)) return std::nullopt;
      return AssignmentMatch{std::string(name_text), std::string(value_text), line_of(node), true};
    }
    for (const std::string& t : tracked) {
      if (value_text == t ||
          (value_text.starts_with(t) && value_text.size() > t.size() &&
           (value_text[t.size()] == '.' || value_text[t.size()] == '['))) {
        return AssignmentMatch{std::string(name_text), std::string(value_text), line_of(node), false};
      }
    }
    return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (ts_node_is_null(left) || ts_node_is_null(right)) return std::nullopt;
  const std::string_view right_text = node_text(right, source);
  if (!is_tracked(tracked, right_text)) return std::nullopt;
  return AssignmentMatch{std::string(node_text(left, source)), std::string(right_text), line_of(node), false};
}

void trace_data_flow(CallGraph& graph, const fs::path& file, std::string_view symbol, std::string_view variable,
                     std::uint32_t max_depth, std::uint32_t depth, std::vector<DataFlowHop>& hops,
                     bool& depth_limited, TraceVisited& visited) {
  // An agent names the origin relative to the project, and the process's working directory is
  // not the project's.
  const fs::path origin = file.is_absolute() ? file : graph.root() / file;
  Trace trace{graph, max_depth, depth_limited, visited, {}};
  // Each frame is one function being traced; a nested trace is pushed where a recursive call
  // would be made and the frame below resumes after it.
  std::vector<Frame> stack;
  stack.push_back({walk_function(trace, origin, symbol, variable, depth)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.steps.size()) {
      stack.pop_back();
      continue;
    }
    Step step = std::move(top.steps[top.next++]);
    if (step.nested && stack.size() > kMaxNestedTraces) {
      depth_limited = true;
      continue;
    }
    if (step.hop) hops.push_back(std::move(*step.hop));
    if (step.nested) {
      const NestedTrace& next = *step.nested;
      stack.push_back({walk_function(trace, next.file, next.symbol, next.variable, next.depth)});
    }
  }
}

}  // namespace qor::callgraph
