#include "commands/batch.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "commands/edit_target.h"
#include "commands/params.h"
#include "context/context.h"
#include "context/lsp_sync.h"
#include "edit/primitives.h"
#include "fuzzy_match/fuzzy_match.h"
#include "support/log.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/pipeline.h"
#include "write_pipeline/steps.h"

namespace qor::commands::batch {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::batch";

// One located edit: bytes [start, end) of the old text get `new_text`.
struct ResolvedEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string new_text;
  std::size_t index = 0;  // in the request
};

BatchEdit read_edit(const json& e) {
  BatchEdit out;
  const json* match = params::member(e, "match");
  const json* old_string = params::member(e, "oldString");
  if (match ? match->is_string() : (old_string && old_string->is_string())) {
    out.match_form = true;
    out.match = (match ? match : old_string)->get<std::string>();
    if (const json* r = params::member(e, "replacement")) {
      if (r->is_string()) out.replacement = r->get<std::string>();
    } else if (const json* n = params::member(e, "newString"); n && n->is_string()) {
      out.replacement = n->get<std::string>();
    }
    if (const json* o = params::member(e, "occurrence")) out.occurrence = params::as_unsigned(*o);
    return out;
  }
  if (!params::member(e, "line_start")) {
    out.fault = "must have either 'match' or 'line_start'/'line_end'";
    return out;
  }
  // Either bound: not a non-negative integer, or 0.
  auto bound = [&](const char* key, std::uint64_t& to) {
    const json* v = params::member(e, key);
    const auto n = v ? params::as_unsigned(*v) : std::nullopt;
    if (!n) {
      out.fault = fmt::format("'{}' must be a positive integer (1-based)", key);
    } else if (*n == 0) {
      out.fault = fmt::format("'{}' must be >= 1 (1-based)", key);
    } else {
      to = *n;
    }
    return !out.fault;
  };
  if (bound("line_start", out.line_start)) bound("line_end", out.line_end);
  if (const json* c = params::member(e, "content"); c && c->is_string()) out.content = c->get<std::string>();
  return out;
}

BridgeResponse edit_failed(const std::string& id, std::string message) {
  return BridgeResponse::error(id, "batch_edit_failed", std::move(message));
}

tl::expected<ResolvedEdit, BridgeResponse> locate_match(const std::string& id, std::string_view text,
                                                        const BatchEdit& e, std::size_t i) {
  const auto matches = fuzzy_match::find_matches(text, e.match);
  if (matches.empty()) {
    return tl::unexpected(edit_failed(id, fmt::format("batch: edit[{}] match '{}' not found in file", i, e.match)));
  }
  if (matches.front().pass > 1) {
    log::debug(kLogTarget, "batch: edit[{}] fuzzy match (pass {}) for '{}'", i, matches.front().pass, e.match);
  }
  std::size_t chosen = 0;
  if (matches.size() > 1) {
    if (!e.occurrence) {
      return tl::unexpected(edit_failed(
          id, fmt::format("batch: edit[{}] match '{}' is ambiguous ({} occurrences, expected 1). Use 'occurrence' "
                          "field (0-indexed) to select which one.",
                          i, e.match, matches.size())));
    }
    if (*e.occurrence >= matches.size()) {
      return tl::unexpected(edit_failed(id, fmt::format("batch: edit[{}] occurrence {} out of range (found {} occurrences)",
                                                        i, *e.occurrence, matches.size())));
    }
    chosen = static_cast<std::size_t>(*e.occurrence);
  }
  const auto& m = matches[chosen];
  return ResolvedEdit{m.start, m.start + m.len, e.replacement, i};
}

tl::expected<ResolvedEdit, BridgeResponse> locate_lines(const std::string& id, std::string_view text,
                                                        const BatchEdit& e, std::size_t i) {
  if (e.fault) return tl::unexpected(BridgeResponse::error(id, "invalid_request", fmt::format("batch: edit[{}] {}", i, *e.fault)));
  const std::uint64_t n = fuzzy_match::split_lines(text).size();
  const std::uint64_t k = e.line_start - 1;
  auto line_offset = [&](std::uint64_t line) {
    return line >= n ? text.size() : edit::line_col_to_offset(text, static_cast<std::uint32_t>(line), 0);
  };
  std::string t = e.content;
  auto end_with_newline = [&] {
    if (t.empty() || t.back() != '\n') t += '\n';
  };
  if (k > n) {
    return tl::unexpected(edit_failed(
        id, fmt::format("batch: edit[{}] line_start {} out of range (file has {} lines)", i, e.line_start, n)));
  }
  if (k == n) {  // after the last line, whatever line_end says
    if ((text.empty() || text.back() != '\n') && (t.empty() || t.front() != '\n')) t.insert(t.begin(), '\n');
    end_with_newline();
    return ResolvedEdit{text.size(), text.size(), std::move(t), i};
  }
  if (e.line_end < k) {
    return tl::unexpected(BridgeResponse::error(
        id, "invalid_request", fmt::format("batch: edit[{}] line_start {} > line_end {}", i, e.line_start, e.line_end)));
  }
  if (e.line_end == k) {  // an insertion before line_start
    end_with_newline();
    const std::size_t at = line_offset(k);
    return ResolvedEdit{at, at, std::move(t), i};
  }
  const std::size_t start = line_offset(k);
  const std::size_t end = line_offset(std::min(e.line_end, n));
  if (!t.empty() && end > 0 && text[end - 1] == '\n' && t.back() != '\n') t += '\n';
  return ResolvedEdit{start, end, std::move(t), i};
}

}  // namespace

tl::expected<BatchParams, BridgeResponse> read_batch_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "batch", params::Wording::Required);
  BatchParams p;
  in.required("file", p.file);
  if (!in) return tl::unexpected(in.error(req.id));
  const json* edits = in.member("edits");
  if (!edits || !edits->is_array()) return tl::unexpected(params::missing(req.id, "batch", {"edits"}, "expected array"));
  if (edits->empty()) {
    return tl::unexpected(BridgeResponse::error(req.id, "invalid_request", "batch: 'edits' array must not be empty"));
  }
  for (const auto& e : *edits) p.edits.push_back(read_edit(e));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  const std::string op_id = write_pipeline::new_op_id();
  auto p = read_batch_params(req);
  if (!p) return std::move(p.error());
  auto target = read_edit_target(req, ctx, p->file);
  if (!target) return std::move(target.error());
  const fs::path& path = target->path;
  const std::string& text = target->text;

  std::vector<ResolvedEdit> edits;
  for (std::size_t i = 0; i < p->edits.size(); ++i) {
    const BatchEdit& e = p->edits[i];
    auto located = e.match_form ? locate_match(req.id, text, e, i) : locate_lines(req.id, text, e, i);
    if (!located) return std::move(located.error());
    edits.push_back(std::move(*located));
  }

  const std::string session = req.session_or_default();
  auto backed = write_pipeline::backup_before_edit(ctx.backups, session, path, "batch: pre-batch backup", op_id);
  if (!backed) return backed.error().to_response(req.id);
  const std::optional<std::string> backup_id = std::move(*backed);

  // From the end of the text to its start, so every offset still to use stays valid. Edits at one
  // position are applied last-given first: their texts then stand in the order given.
  std::sort(edits.begin(), edits.end(), [](const ResolvedEdit& a, const ResolvedEdit& b) {
    return a.start != b.start ? a.start > b.start : a.index > b.index;
  });
  // An edit given before another at the same position may only insert; anything else would
  // replace text the later one stands in front of.
  for (std::size_t i = 0; i + 1 < edits.size(); ++i) {
    const ResolvedEdit& e = edits[i];
    const ResolvedEdit& f = edits[i + 1];
    if (f.end > e.start) {
      return BridgeResponse::error(req.id, "overlapping_edits",
                                   fmt::format("batch: edits overlap \u2014 edit at bytes [{}..{}) overlaps with edit "
                                               "at bytes [{}..{})",
                                               f.start, f.end, e.start, e.end));
    }
  }
  std::string edited = text;
  for (const auto& e : edits) {
    auto next = edit::replace_byte_range(edited, e.start, e.end, e.new_text);
    if (!next) return next.error().to_response(req.id);
    edited = std::move(*next);
  }

  auto outcome = write_pipeline::write_format_validate(path, edited, ctx.config, req.params);
  if (!outcome) return outcome.error().to_response(req.id);
  if (auto now = write_pipeline::read_user_text(path)) {
    outcome->post_edit_diagnostics = context::post_edit_lsp_step(ctx, path, *now, req.params);
  }
  log::debug(kLogTarget, "batch: {} edits in {}", p->edits.size(), p->file);

  json body{{"file", p->file}, {"edits_applied", p->edits.size()}};
  write_pipeline::add_outcome_fields(*outcome, body);
  if (backup_id) body["backup_id"] = *backup_id;
  write_pipeline::append_lsp_diagnostics(*outcome, body);
  if (write_pipeline::wants_diff(req.params)) {
    body["diff"] = write_pipeline::diff_summary(req.params, text, write_pipeline::read_user_text(path).value_or(edited));
  }
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::batch
