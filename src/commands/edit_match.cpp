#include "commands/edit_match.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/params.h"
#include "context/context.h"
#include "context/lsp_sync.h"
#include "edit/primitives.h"
#include "fuzzy_match/fuzzy_match.h"
#include "support/log.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/pipeline.h"
#include "write_pipeline/steps.h"

namespace qor::commands::edit_match {
namespace fs = std::filesystem;
using fuzzy_match::FuzzyMatch;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::edit_match";

bool is_glob(std::string_view file) { return file.find_first_of("*?{[") != std::string_view::npos; }

bool is_append(const json& params) {
  const json* op = params::member(params, "op");
  return op && op->is_string() && op->get_ref<const std::string&>() == "append";
}

// The lines of `text` for an ambiguity's context: cut at "\n", a "\r" before it dropped, no empty
// line after a final "\n".
std::vector<std::string_view> context_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Each match with its 1-based line and the lines from two before to two after it.
json occurrences_json(std::string_view text, const std::vector<FuzzyMatch>& matches) {
  const auto lines = context_lines(text);
  json out = json::array();
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const auto before = text.substr(0, std::min(matches[i].start, text.size()));
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t first = line > 2 ? line - 2 : 1;
    const std::size_t last = std::min(line + 2, lines.size());
    std::string context;
    for (std::size_t l = first; l <= last; ++l) {
      if (l > first) context += '\n';
      context += lines[l - 1];
    }
    out.push_back({{"index", i}, {"line", line}, {"context", std::move(context)}});
  }
  return out;
}

BridgeResponse not_built(const std::string& id, std::string_view what) {
  return BridgeResponse::error(id, "invalid_request", fmt::format("edit_match: {} is not available yet", what));
}

BridgeResponse replace_in_file(const protocol::RawRequest& req, context::AppContext& ctx, const EditMatchParams& p,
                               const std::string& op_id) {
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  const fs::path& path = *resolved;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return error::QorError(error::FileNotFound{p.file}).to_response(req.id);
  auto read = write_pipeline::read_user_text(path);
  if (!read) return BridgeResponse::error(req.id, "file_not_found", fmt::format("{}: {}", p.file, read.error()));
  const std::string& text = *read;

  const auto matches = fuzzy_match::find_matches(text, p.match);
  if (matches.empty()) {
    return BridgeResponse::error(req.id, "match_not_found",
                                 fmt::format("edit_match: '{}' not found in {}", p.match, p.file));
  }
  if (matches.front().pass > 1) {
    log::debug(kLogTarget, "edit_match: fuzzy match (pass {}) for '{}' in {}", matches.front().pass, p.match, p.file);
  }
  const std::size_t n = matches.size();
  if (p.occurrence && !p.replace_all && (*p.occurrence < 0 || static_cast<std::uint64_t>(*p.occurrence) >= n)) {
    return BridgeResponse::error(
        req.id, "invalid_request",
        fmt::format("edit_match: occurrence {} out of range, file has {} occurrence(s)", *p.occurrence, n));
  }
  if (n > 1 && !p.occurrence && !p.replace_all) {
    return BridgeResponse::error_with_data(
        req.id, "ambiguous_match",
        fmt::format("Found {} matches. Use 'occurrence' (0-indexed) to select one, or 'replaceAll: true' to "
                    "replace all.",
                    n),
        json{{"occurrences", occurrences_json(text, matches)}});
  }

  const std::string session = req.session_or_default();
  const std::string description = p.replace_all ? fmt::format("edit_match: {} (replace_all x{})", p.match, n)
                                                : fmt::format("edit_match: {}", p.match);
  auto backed = write_pipeline::backup_before_edit(ctx.backups, session, path, description, op_id);
  if (!backed) return backed.error().to_response(req.id);
  const std::optional<std::string> backup_id = std::move(*backed);

  std::string edited;
  std::size_t replacements = 1;
  if (p.replace_all) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const auto& a = matches[i];
      const auto& b = matches[i + 1];
      if (a.start + a.len > b.start) {
        return BridgeResponse::error(
            req.id, "overlapping_edits",
            fmt::format("edit: replace_all matches overlap \u2014 match at bytes [{}..{}) overlaps with match at "
                        "bytes [{}..{}). Use a more specific 'match' or edit occurrences individually.",
                        a.start, a.start + a.len, b.start, b.start + b.len));
      }
    }
    // Last to first, so the offsets of the matches still to do stay valid.
    edited = text;
    for (std::size_t i = n; i-- > 0;) {
      const auto& m = matches[i];
      auto next = edit::replace_byte_range(edited, m.start, m.start + m.len,
                                           edit::adjust_replacement_line_end(text, p.replacement, m));
      if (!next) return next.error().to_response(req.id);
      edited = std::move(*next);
    }
    replacements = n;
  } else {
    const auto& m = matches[p.occurrence ? static_cast<std::size_t>(*p.occurrence) : 0];
    auto next = edit::replace_byte_range(text, m.start, m.start + m.len,
                                         edit::adjust_replacement_line_end(text, p.replacement, m));
    if (!next) return next.error().to_response(req.id);
    edited = std::move(*next);
  }

  auto outcome = write_pipeline::write_format_validate(path, edited, ctx.config, req.params);
  if (!outcome) return outcome.error().to_response(req.id);
  // The file holds its old text again: the backup would only undo nothing.
  if (outcome->rolled_back) ctx.backups.discard_backup(session, op_id);
  if (auto now = write_pipeline::read_user_text(path)) {
    outcome->post_edit_diagnostics = context::post_edit_lsp_step(ctx, path, *now, req.params);
  }
  log::debug(kLogTarget, "edit_match: {} in {}", p.match, p.file);

  json body{{"file", p.file}, {"replacements", replacements}};
  write_pipeline::add_outcome_fields(*outcome, body);
  if (backup_id) body["backup_id"] = *backup_id;
  write_pipeline::append_lsp_diagnostics(*outcome, body);
  const std::string after = write_pipeline::read_user_text(path).value_or(edited);
  if (after == text) body["no_op"] = true;
  if (write_pipeline::wants_diff(req.params)) body["diff"] = write_pipeline::diff_summary(req.params, text, after);
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace

tl::expected<EditMatchParams, BridgeResponse> read_edit_match_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "edit_match", params::Wording::Required);
  EditMatchParams p;
  in.required("file", p.file);
  in.required("match", p.match);
  if (in && p.match.empty()) in.refuse("edit_match: 'match' must be a non-empty string");
  in.required("replacement", p.replacement);
  if (!in) return tl::unexpected(in.error(req.id));
  if (const json* v = in.member("occurrence")) {
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        p.occurrence = static_cast<std::int64_t>(v->get<std::uint64_t>());
      }
    } else if (v->is_number_integer()) {
      p.occurrence = v->get<std::int64_t>();
    }
  }
  // The ambiguity message tells agents to send "replaceAll: true", so the camel-case form is read too.
  p.replace_all = in.loose_flag("replace_all") || in.loose_flag("replaceAll");
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  const std::string op_id = write_pipeline::new_op_id();
  if (is_append(req.params)) return not_built(req.id, "op 'append'");
  auto p = read_edit_match_params(req);
  if (!p) return std::move(p.error());
  if (is_glob(p->file)) return not_built(req.id, "a glob pattern in 'file'");
  return replace_in_file(req, ctx, *p, op_id);
}

}  // namespace qor::commands::edit_match
