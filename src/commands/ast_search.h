// ast_search: finds code by its shape. Compiles the pattern once for the language, collects the
// language's files in the scope, searches each file's syntax tree on the data-parallel pool, and
// answers with every match (its text, the meta-variables it bound, context lines when asked), in
// scope order, the same on every run. Reads only.
//
// One answer is bounded (kMaxAnswerBytes of match, binding and context text): past the bound the
// listing stops at the same match on every run, "truncated" is added and the counts describe what
// is listed.
//
// The handler runs on the main thread; `search_file` runs on the pool's workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "sorvel_core/matcher/pattern.h"
#include "sorvel_lang/lang.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::ast_search {

inline constexpr std::size_t kMaxAnswerBytes = 64u * 1024 * 1024;

struct AstSearchParams {
  std::string pattern;             // required
  std::string lang;                // required; a name or alias, any case
  std::vector<std::string> paths;  // string elements only; none: the project
  std::vector<std::string> globs;  // "!" excludes
  std::uint64_t context = 0;       // lines shown around each match; 0 shows none
};

tl::expected<AstSearchParams, protocol::BridgeResponse> read_ast_search_params(const protocol::RawRequest& req);

// One file's outcome. `sizes[i]` is what match i counts against the answer's bound.
struct FileSearchResult {
  bool searched = false;  // read as UTF-8 and parsed
  std::vector<nlohmann::json> matches;
  std::vector<std::size_t> sizes;
  std::size_t bytes = 0;  // sum of sizes
};

// Searches one file. Stops listing once the file alone passed `budget` bytes, or when `keep_going`
// (polled between matches, when given) turns false.
FileSearchResult search_file(const std::string& path, const sorvel_core::StructuralPattern& pattern,
                             sorvel_lang::AstLang lang, std::uint64_t context, std::size_t budget,
                             const std::function<bool()>& keep_going = {});

struct SearchOutcome {
  std::vector<nlohmann::json> matches;
  std::uint64_t files_with_matches = 0;
  std::uint64_t files_searched = 0;
  bool truncated = false;
};

// Searches the files on the data-parallel pool and concatenates their matches in file order, up to
// `budget` bytes: the match that would pass it and everything after it are left out.
SearchOutcome search_files(const std::vector<std::string>& files, const sorvel_core::StructuralPattern& pattern,
                           sorvel_lang::AstLang lang, std::uint64_t context, std::size_t budget = kMaxAnswerBytes);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::ast_search
