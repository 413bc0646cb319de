// What a change to a symbol affects: the caller walk's sites, each with its caller's signature
// and parameter names and the calling line as the file reads now, sorted by file and line.
//
// Reads the store through its queries (each under the store's lock) and the calling files from
// disk, each once. Any thread that may use the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/node.h"
#include "callgraph_store/queries.h"
#include "callgraph_store/store.h"

namespace qor::callgraph_store {

struct ImpactCaller {
  CallEdge edge;                      // the calling node is `edge.source`
  std::optional<std::string> call_expression;  // the calling line as it reads now, trimmed
  std::vector<std::string> parameters;
};

struct ImpactResult {
  StoreNode target;
  std::vector<std::string> parameters;
  std::vector<ImpactCaller> callers;  // by calling file, then line
  std::uint64_t affected_files = 0;
  bool depth_limited = false;
  std::uint64_t truncated = 0;
  std::optional<std::string> note;  // callers_note

  nlohmann::json to_json() const;
};

// The callers walk, each site with its caller's parameters and calling line (each caller file read
// once). Depth 0 walks as 1.
tl::expected<ImpactResult, CallgraphStoreError> impact_result(CallgraphStore& store, std::string_view path,
                                                              std::string_view symbol, std::uint32_t depth);

// The 1-based line `line` (0 counts as 1) of `text` without its line end, trimmed; none when the
// text has fewer lines.
std::optional<std::string> line_of(std::string_view text, std::uint32_t line);

}  // namespace qor::callgraph_store
