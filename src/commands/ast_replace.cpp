/*
 * Rewrites each match of a structural pattern and either previews the result or writes it. handle
 * compiles the pattern, collects the files and has rewrite_files produce one FileRewrite per
 * entry; a dry run turns these into diffs, while a write goes through write_rewrites. There the
 * order matters: syntax check, backup, trial open, then writing, so that the cheap refusals come
 * before the first changed byte. The FileRewrite list is shared by all these steps and must
 * outlive the transaction, which borrows pointers into it.
 */
#include "commands/ast_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/files.h"
#include "bash_rewrite/rules.h"
#include "commands/params.h"
#include "context/context.h"
#include "lexical/language_files.h"
#include "parser/file_parser.h"
#include "sorvel_core/replacer/template.h"
#include "sorvel_hints/hints.h"
#include "structural/source.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/line_diff.h"
#include "write_pipeline/road.h"
#include "write_pipeline/steps.h"
#include "write_pipeline/syntax.h"
#include "write_pipeline/transaction.h"
#include "support/error.h"

namespace qor::commands::ast_replace {
namespace {

// Handed to rewrite_files as the diff callback; it calls the same unified_diff as the fallback in
// dry_run_entry, so a diff reads the same wherever it was made.
std::string render_diff(std::string_view before, std::string_view after, std::string_view path) {
  return write_pipeline::unified_diff(before, after, path);
}

namespace fs = std::filesystem;
using json = nlohmann::json;
using protocol::BridgeResponse;

constexpr std::string_view kCommand = "ast_replace";
constexpr std::string_view kBackupDescription = "ast_replace";

// The diff and the syntax verdict, unless the worker worked them out along with the rewrite.
json dry_run_entry(FileRewrite& rw) {
  // The verdict has three states: true, false, or no verdict at all, which the answer shows as
  // null rather than as false.
  const std::optional<bool> valid = rw.syntax_checked ? rw.syntax_valid : parser::parse_text_for_path(rw.new_text, rw.path);
  // The diff is moved out of rw, so an entry can be built only once from a rewrite.
  return {{"file", rw.path},
          {"replacements", rw.replacements},
          {"diff", rw.diffed ? std::move(rw.diff) : write_pipeline::unified_diff(rw.old_text, rw.new_text, rw.path)},
          {"syntax_valid", valid ? json(*valid) : json()}};
}

// The verdict on the new text under the resolved path: the workers' one, taken under the listed
// path, holds whenever both paths name the same language.
std::optional<bool> syntax_valid_at(const FileRewrite& rw, const fs::path& resolved) {
  // If a listed a.py resolved to b.js, the two languages would differ and the text would be parsed
  // again under the resolved path.
  if (rw.syntax_checked && parser::detect_lang_from_path(resolved.native()) == parser::detect_lang_from_path(rw.path)) {
    return rw.syntax_valid;
  }
  return parser::parse_text_for_path(rw.new_text, resolved);
}

}  // namespace

tl::expected<AstReplaceParams, BridgeResponse> read_ast_replace_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, std::string(kCommand), params::Wording::Required);
  AstReplaceParams p;
  in.required("pattern", p.pattern);
  in.required("rewrite", p.rewrite);
  if (!in) return tl::unexpected(in.error(req.id));
  // A missing lang is no error here: it stays empty, and handle reports it after checking the
  // template.
  if (const std::string* lang = in.loose_string("lang")) p.lang = *lang;
  p.paths = in.loose_strings("paths");
  p.globs = in.loose_strings("globs");
  in.loose("dry_run", p.dry_run);
  return p;
}

tl::expected<json, BridgeResponse> write_rewrites(const std::string& id, context::AppContext& ctx,
                                                  const std::string& session, const std::string& op_id,
                                                  const std::vector<FileRewrite>& rewrites, const FileWriter& write) {
  // Every file is checked before any is backed up, so that a refusal leaves no backup behind.
  std::vector<write_pipeline::PlannedText> planned;
  // Grows in step with planned, so index i means the same file in kept, tx.files() and
  // tx.backup_id(i). It holds pointers into rewrites.
  std::vector<const FileRewrite*> kept;
  std::vector<std::string> invalid;
  for (const FileRewrite& rw : rewrites) {
    auto resolved = ctx.validate_path(id, rw.path);
    if (!resolved) return tl::unexpected(std::move(resolved.error()));
    if (write_pipeline::broke_syntax(*resolved, rw.old_text, syntax_valid_at(rw, *resolved))) {
      // Goes on to the next file instead of returning, so the refusal lists every invalid file and
      // not just the first.
      invalid.push_back(rw.path);
      continue;
    }
    // The resolved path is moved from here, so the syntax check above has to come first. The old
    // text is passed as a pointer, not a copy.
    planned.push_back({std::move(*resolved), rw.path, &rw.old_text, rw.new_text, false});
    kept.push_back(&rw);
  }
  if (!invalid.empty()) {
    std::sort(invalid.begin(), invalid.end());
    return tl::unexpected(BridgeResponse::error_with_fields(
        id, "invalid_rewrite", "ast_replace: rewritten code failed syntax validation; no files were written",
        json{{"invalid_files", invalid}, {"rolled_back", true}}));
  }

  // Carries the op_id handle made for the request, which puts all the backups under one operation.
  write_pipeline::Operation op(ctx.edit_services(), session, op_id);
  // Written as the rewrite made them, without the formatter or the post-edit step: what is written
  // is what the dry run showed, byte for byte, and a codemod over many files does not wait on the
  // language servers file by file. Every new text was found to parse before anything was backed up.
  write_pipeline::Transaction tx(op, std::move(planned),
                                 {.description = std::string(kBackupDescription), .writer = write});
  if (auto backed = tx.back_up(); !backed) return tl::unexpected(backed.error().error.to_response(id));

  for (std::size_t i = 0; i < kept.size(); ++i) {
    // A trial open that changes nothing: without O_TRUNC the contents stay, and without O_CREAT a
    // vanished file is an error instead of being created anew. O_NONBLOCK keeps a FIFO without a
    // reader from hanging the call.
    const int fd = ::open(tx.files()[i].path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    // Saved before roll_back, whose own system calls could overwrite errno.
    const int err = errno;
    tx.roll_back();
    const std::string& shown = kept[i]->path;
    return tl::unexpected(BridgeResponse::error_with_data(
        id, "io_error",
        fmt::format("ast_replace: failed to open '{}' for writing: {}; rolled_back: true", shown,
                    error::os_error_text(err)),
        json{{"rolled_back", true}, {"failed_file", shown}}));
  }

  if (auto written = tx.write_each(); !written) {
    const write_pipeline::WriteFailure& failure = written.error();
    // A partial restore keeps the backups: they are what undo needs to finish the job.
    const bool restored = failure.rollback.complete();
    // failure.index counts planned files, not rewrites, which is why it looks up kept. The message
    // shows the path as listed, not the resolved one.
    const std::string& shown = kept[failure.index]->path;
    return tl::unexpected(BridgeResponse::error_with_data(
        id, "io_error",
        fmt::format("ast_replace: failed to write '{}': {}; rolled_back: {}", shown,
                    error::os_error_text(failure.error), restored),
        json{{"rolled_back", restored},
             {"rollback_error", failure.rollback.restore_error ? json(*failure.rollback.restore_error) : json()},
             {"failed_file", shown}}));
  }
  json entries = json::array();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    entries.push_back({{"file", kept[i]->path}, {"replacements", kept[i]->replacements}, {"backup_id", tx.backup_id(i)}});
  }
  return entries;
}

BridgeResponse handle(const protocol::RawRequest& req, const AstReplaceParams& p, context::AppContext& ctx) {
  const std::string op_id = write_pipeline::new_op_id();
  // Runs before the lang test, so a request with both faults hears about the template first.
  if (structural::has_anonymous_variadic(p.rewrite)) return structural::anonymous_variadic_refusal().to_response(req.id);
  if (!p.lang) return params::missing(req.id, kCommand, {"lang"});
  auto lang = structural::language_named(kCommand, *p.lang);
  if (!lang) return lang.error().to_response(req.id);

  const fs::path base = ctx.project_root() ? *ctx.project_root() : bash_rewrite::rules::default_path();
  auto pattern = structural::compile_rewrite_pattern(*lang, p.pattern);
  if (!pattern) return pattern.error().to_response(req.id);
  auto scope = lexical::collect_files(kCommand, base, lang->extensions(), p.paths, p.globs,
                                      params::path_check(ctx, req.id));
  if (!scope) return scope.error().to_response(req.id);

  // Diffs are made only for a dry run; a write passes nullptr and spares the workers that effort.
  // The syntax check is asked for in both modes.
  std::vector<FileRewrite> rewrites = structural::rewrite_files(
      scope->files, *pattern, *lang, sorvel_core::parse_template(p.rewrite), {.syntax_check = true, .diff = p.dry_run ? render_diff : nullptr});
  const std::string session = req.session_or_default();

  std::size_t total = 0;
  for (const FileRewrite& rw : rewrites) total += rw.replacements;
  json files = json::array();
  if (p.dry_run) {
    // Needs a non-const rw because dry_run_entry takes the diff out of it.
    for (FileRewrite& rw : rewrites) files.push_back(dry_run_entry(rw));
  } else {
    auto written = write_rewrites(req.id, ctx, session, op_id, rewrites, write_pipeline::write_user_file);
    if (!written) return std::move(written.error());
    files = std::move(*written);
  }

  json body = json::object();
  body["files"] = std::move(files);
  // Replacements are summed over files: three rewrites with 2, 1 and 4 replacements give a total
  // of 7, while total_files and files_with_matches are both 3.
  body["total_replacements"] = total;
  body["total_files"] = rewrites.size();
  body["files_with_matches"] = rewrites.size();
  body["files_searched"] = scope->files.size();
  body["no_files_matched_scope"] = scope->no_files_matched_scope;
  body["scope_warnings"] = scope->scope_warnings;
  body["dry_run"] = p.dry_run;
  // A hint about the pattern makes sense only if files were searched and nothing was replaced;
  // with an empty scope the pattern was never put to the test.
  if (total == 0 && !scope->no_files_matched_scope) {
    if (auto hint = sorvel_hints::pattern_hint(p.pattern, *lang)) body["hint"] = *hint;
  }
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::ast_replace
