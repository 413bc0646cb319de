/*
 * Answers a structural search without changing any file. The reader takes the pattern, language
 * and scope; handle resolves the language first, since both the pattern compiler and the file
 * collector depend on it, then searches the collected files within a byte budget. The outcome and
 * the scope's warnings are merged into one JSON body, with some members present only when they
 * have something to say.
 */
#include "commands/ast_search.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "commands/params.h"
#include "context/context.h"
#include "lexical/language_files.h"
#include "sorvel_hints/hints.h"
#include "structural/search.h"
#include "structural/source.h"
#include "support/test_knob.h"

namespace qor::commands::ast_search {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using protocol::BridgeResponse;

constexpr std::string_view kCommand = "ast_search";

// QOR_TEST_AST_SEARCH_ANSWER_BYTES lowers the bound on one answer.
std::size_t answer_budget() {
  const auto knob = test_knob::count("QOR_TEST_AST_SEARCH_ANSWER_BYTES");
  // The knob can lower the bound but not raise it: 1000 gives 1000 if the built-in maximum is
  // larger, and anything above the maximum gives the maximum. The min is taken in 64 bits, before
  // the cast could narrow the value.
  return knob ? static_cast<std::size_t>(std::min<std::uint64_t>(*knob, structural::kMaxAnswerBytes))
              : structural::kMaxAnswerBytes;
}

}  // namespace

tl::expected<AstSearchParams, BridgeResponse> read_ast_search_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  AstSearchParams p;
  in.required("pattern", p.pattern);
  in.required("lang", p.lang);
  if (!in) return tl::unexpected(in.error(req.id));
  p.paths = in.loose_strings("paths");
  p.globs = in.loose_strings("globs");
  p.context = in.loose_u64("context").value_or(0);
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const AstSearchParams& p, context::AppContext& ctx) {
  auto lang = structural::language_named(kCommand, p.lang);
  if (!lang) return lang.error().to_response(req.id);
  auto pattern = structural::compile_search_pattern(*lang, p.pattern);
  if (!pattern) return pattern.error().to_response(req.id);

  std::error_code ec;
  // The error_code overload does not throw; if the current directory cannot be read, base is an
  // empty path.
  const fs::path base = ctx.project_root() ? *ctx.project_root() : fs::current_path(ec);
  auto scope = lexical::collect_files(kCommand, base, lang->extensions(), p.paths, p.globs,
                                      params::path_check(ctx, req.id));
  if (!scope) return scope.error().to_response(req.id);

  structural::SearchOutcome found = structural::search_files(scope->files, *pattern, *lang, p.context, answer_budget());
  json body = json::object();
  // Counts the matches in the listing, so with truncated set there may be more in the files.
  body["total_matches"] = found.matches.size();
  body["files_with_matches"] = found.files_with_matches;
  body["files_searched"] = found.files_searched;
  body["no_files_matched_scope"] = scope->no_files_matched_scope;
  body["scope_warnings"] = scope->scope_warnings;
  if (found.truncated) body["truncated"] = true;
  // Where the grammar could not read a file, code there cannot match: the agent learns which files
  // a pattern may have missed code in.
  if (!found.files_with_parse_errors.empty()) body["files_with_parse_errors"] = found.files_with_parse_errors;
  // A cut before the first match still found something: no advice about the pattern then.
  if (found.matches.empty() && !found.truncated && !scope->no_files_matched_scope) {
    if (auto hint = sorvel_hints::pattern_hint(p.pattern, *lang)) body["hint"] = *hint;
  }
  // Moved last, because the count and the hint test above still read found.matches.
  body["matches"] = std::move(found.matches);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::ast_search
