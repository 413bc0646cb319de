/*
 * Serves a text search request from its raw parameters to the finished reply. Only the pattern is
 * mandatory when reading; the handler then compiles it, checks the globs, resolves the paths and
 * searches, and the first stage that fails decides the error code. Matches are returned both as
 * JSON records and as rendered text.
 */
#include "commands/grep.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <variant>

#include "commands/params.h"
#include "context/context.h"
#include "lexical/grep_search.h"
#include "lexical/path_scope.h"
#include "lexical/pattern.h"
#include "search_index/indexed_search.h"
#include "support/text.h"
#include "search_index/module.h"

namespace qor::commands::grep {

using protocol::BridgeResponse;

std::vector<std::string> read_glob_list(const nlohmann::json& params, std::string_view name) {
  const nlohmann::json* value = json_reader::member_or_null(params, name);
  if (!value) return {};
  if (value->is_string()) return text::split_top_level_commas(value->get_ref<const std::string&>(), "{}");
  std::vector<std::string> out;
  if (value->is_array()) {
    for (const nlohmann::json& element : *value) {
      if (!element.is_string()) continue;
      for (std::string& p : text::split_top_level_commas(element.get_ref<const std::string&>(), "{}")) {
        out.push_back(std::move(p));
      }
    }
  }
  return out;
}

tl::expected<GrepParams, BridgeResponse> read_grep_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "grep", params::Wording::Required);
  GrepParams p;
  in.required("pattern", p.pattern);
  if (!in) return tl::unexpected(in.error(req.id));
  in.loose("case_sensitive", p.case_sensitive);
  p.include = read_glob_list(req.params, "include");
  p.exclude = read_glob_list(req.params, "exclude");
  p.max_results = in.loose_u64("max_results").value_or(p.max_results);
  // The value is kept as raw JSON because several shapes are allowed. A wrong type is therefore
  // not noticed here but refused later, when the paths are resolved.
  if (const nlohmann::json* path = in.member("path")) p.path = *path;
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const GrepParams& p, context::AppContext& ctx) {
  lexical::CompileOptions options;
  options.case_insensitive = !p.case_sensitive;
  auto pattern = lexical::compile_pattern(p.pattern, options);
  if (!pattern) {
    if (const auto* invalid = std::get_if<lexical::PatternInvalid>(&pattern.error())) {
      return BridgeResponse::error_with_data(req.id, "invalid_pattern", invalid->message,
                                             nlohmann::json{{"pattern", p.pattern}});
    }
    // std::get throws if the error holds another alternative, so a further kind of pattern error
    // needs its own branch before this line. Both kinds answer "invalid_pattern"; only this one
    // adds the "feature" field to the data.
    const auto& unsupported = std::get<lexical::PatternUnsupported>(pattern.error());
    return BridgeResponse::error_with_data(
        req.id, "invalid_pattern",
        fmt::format("Pattern uses regex syntax not supported by QOR's engine: {}. To match these characters as "
                    "text, escape each with a backslash (`\\(\\?=`, `c\\+\\+`); otherwise rewrite without {}.",
                    unsupported.feature, unsupported.feature),
        nlohmann::json{{"feature", unsupported.feature}, {"pattern", p.pattern}});
  }
  // The globsets built here are used only for their error. The search receives the original glob
  // texts again through GrepOptions, so this check exists to answer a bad glob before any path is
  // resolved.
  if (auto scope = lexical::build_globsets(p.include, p.exclude); !scope) {
    return BridgeResponse::error(req.id, "invalid_request",
                                 fmt::format("grep: invalid include/exclude glob: {}", scope.error()));
  }
  const std::filesystem::path project_root = lexical::canonical_project_root(ctx.config.project_root);
  auto paths = lexical::resolve_paths(project_root, p.path ? &*p.path : nullptr, p.max_results,
                                      params::path_check(ctx, req.id));
  if (!paths) return paths.error().to_response(req.id);

  // The clock covers the search alone, not pattern compilation, path resolution or the file probe
  // after it. A steady clock keeps the figure right when the system time is adjusted.
  auto started = std::chrono::steady_clock::now();
  lexical::GrepResult result = lexical::execute_search(search_index::index_access(ctx.module<search_index::Module>().state), project_root, *pattern,
                                                       *paths, lexical::GrepOptions{p.include, p.exclude, p.max_results});
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  // Rounds to three decimals of a millisecond: 12.34567 becomes 12346 / 1000 = 12.346.
  double search_ms = std::round(elapsed.count() * 1000.0) / 1000.0;
  // A walk that met a file already answers the probe; only the rest walk again.
  const bool no_files = !result.saw_files && !lexical::scope_has_files(paths->roots);

  nlohmann::json matches = nlohmann::json::array();
  // The fields are copied, not moved, because format_text_output reads the same records further
  // down.
  for (const lexical::GrepMatch& m : result.matches) {
    matches.push_back({{"column", m.column},
                       {"file", text::to_utf8_lossy(m.file)},
                       {"line", m.line},
                       {"line_text", m.line_text},
                       {"match_text", m.match_text}});
  }
  nlohmann::json body = {
      {"complete", true},
      {"files_searched", result.files_searched},
      {"files_with_matches", result.files_with_matches},
      {"index_status", std::string(lexical::index_status_name(result.index_status))},
      {"matches", std::move(matches)},
      {"no_files_matched_scope", no_files},
      {"search_ms", search_ms},
      {"text", lexical::format_text_output(result, project_root)},
      {"total_matches", result.total_matches},
      {"truncated", result.truncated},
  };
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::grep
