// ast_search: finds code by its shape. Compiles the pattern once for the language, collects the
// language's files in the scope, searches each file's syntax tree on the data-parallel pool
// (structural/search.h), and answers with every match (its text, the meta-variables it bound,
// context lines when asked), in scope order, the same on every run; "truncated" when the answer's
// bound cut the listing. Reads only; main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::ast_search {

struct AstSearchParams {
  std::string pattern;             // required
  std::string lang;                // required; a name or alias, any case
  std::vector<std::string> paths;  // string elements only; none: the project
  std::vector<std::string> globs;  // "!" excludes
  std::uint64_t context = 0;       // lines shown around each match; 0 shows none
};

tl::expected<AstSearchParams, protocol::BridgeResponse> read_ast_search_params(const protocol::RawRequest& req);

protocol::BridgeResponse handle(const protocol::RawRequest& req, const AstSearchParams& p, context::AppContext& ctx);

}  // namespace qor::commands::ast_search
