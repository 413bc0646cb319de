// The reverse index of consumers: for every symbol of every file, the calls anywhere in the
// project that reach it (`CallGraph::build_reverse_index`, `CallGraph::consumers_of`), so that
// moving a symbol can find every file that uses it.
//
// The index resolves calls through the graph's cached call data only, never extracting a file on
// the way: the build extracts every project file first, in parallel, and then resolves on the
// calling thread. The forms below are those of call_target.h that read cached data only: a file
// without cached data has no default export and no exports.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "callgraph/call_target.h"

namespace qor::callgraph {

class CallGraph;

// Where `name`, as exported by `file`, is really declared (`resolve_exported_symbol`), learning
// files' exports from cached data only. Chains are followed on an explicit stack, at most
// kMaxReexportHops deep.
std::optional<Resolved> resolve_cached_exported_symbol(const std::filesystem::path& file, std::string_view name,
                                                       const CallGraph& graph, VisitedExports& visited);

// The cached file's default export / whether its cached exports hold `name` exactly.
std::optional<std::string> cached_default_export(const CallGraph& graph, const std::filesystem::path& file);
bool cached_exports_name(const CallGraph& graph, const std::filesystem::path& file, std::string_view name);

ExportFacts cached_export_facts(const CallGraph& graph);

}  // namespace qor::callgraph
