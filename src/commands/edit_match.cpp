#include "commands/edit_match.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "backup/files.h"
#include "commands/params.h"
#include "context/context.h"
#include "edit/primitives.h"
#include "fuzzy_match/fuzzy_match.h"
#include "lexical/path_glob.h"
#include "lsp/manager.h"
#include "parser/languages.h"
#include "support/data_parallel.h"
#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/text.h"
#include "support/wall_clock.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/road.h"
#include "write_pipeline/steps.h"
#include "write_pipeline/syntax.h"
#include "write_pipeline/transaction.h"
#include "checkpoint/module.h"
#include "support/error.h"

namespace qor::commands::edit_match {
namespace fs = std::filesystem;
using fuzzy_match::FuzzyMatch;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::edit_match";

bool is_glob(std::string_view file) { return file.find_first_of("*?{[") != std::string_view::npos; }

bool is_append(const json& params) {
  const json* op = json_reader::member_or_null(params, "op");
  return op && op->is_string() && op->get_ref<const std::string&>() == "append";
}

// Each match with its 1-based line and the lines from two before to two after it.
json occurrences_json(std::string_view text, const std::vector<FuzzyMatch>& matches) {
  // The matcher's own line rule: "\r" before "\n" dropped, no empty line after a final "\n".
  const auto lines = fuzzy_match::split_lines(text);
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

// Every match replaced, last to first so that the offsets of the matches still to do stay valid;
// matches that overlap are refused.
tl::expected<std::string, BridgeResponse> replace_all_matches(const protocol::RawRequest& req, const std::string& text,
                                                              const std::vector<FuzzyMatch>& matches,
                                                              const std::string& replacement) {
  for (std::size_t i = 0; i + 1 < matches.size(); ++i) {
    const auto& a = matches[i];
    const auto& b = matches[i + 1];
    if (a.start + a.len > b.start) {
      return tl::unexpected(BridgeResponse::error(
          req.id, "overlapping_edits",
          fmt::format("edit: replace_all matches overlap \u2014 match at bytes [{}..{}) overlaps with match at "
                      "bytes [{}..{}). Use a more specific 'match' or edit occurrences individually.",
                      a.start, a.start + a.len, b.start, b.start + b.len)));
    }
  }
  std::string edited = text;
  for (std::size_t i = matches.size(); i-- > 0;) {
    const auto& m = matches[i];
    auto next = edit::replace_byte_range(edited, m.start, m.start + m.len,
                                         edit::adjust_replacement_line_end(text, replacement, m));
    if (!next) return tl::unexpected(next.error().to_response(req.id));
    edited = std::move(*next);
  }
  return edited;
}

// The one match the request chose (the first, or "occurrence") replaced.
tl::expected<std::string, BridgeResponse> replace_one_match(const protocol::RawRequest& req, const std::string& text,
                                                            const FuzzyMatch& m, const std::string& replacement) {
  auto next = edit::replace_byte_range(text, m.start, m.start + m.len,
                                       edit::adjust_replacement_line_end(text, replacement, m));
  if (!next) return tl::unexpected(next.error().to_response(req.id));
  return std::move(*next);
}

// The refusals of a match list that does not name one edit: nothing found, an occurrence out of
// range, several matches without a choice.
std::optional<BridgeResponse> refuse_matches(const protocol::RawRequest& req, const EditMatchParams& p,
                                             std::string_view text, const std::vector<FuzzyMatch>& matches) {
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
  return std::nullopt;
}

BridgeResponse replace_in_file(const protocol::RawRequest& req, context::AppContext& ctx, const EditMatchParams& p,
                               write_pipeline::Operation& op, const write_pipeline::EditOptions& options) {
  auto path = ctx.validate_path(req.id, p.file);
  if (!path) return std::move(path.error());
  auto source = write_pipeline::read_edit_source(*path);
  if (!source) return source.error().to_response(req.id, p.file);
  const std::string& text = *source;

  const auto matches = fuzzy_match::find_matches(text, p.match);
  if (auto refused = refuse_matches(req, p, text, matches)) return std::move(*refused);
  const std::size_t n = matches.size();

  // The backup comes before the new text is made: a replace_all refused for overlapping matches
  // keeps it, as it always has.
  write_pipeline::FileEdit file_edit(op, options, *path);
  const std::string description = p.replace_all ? fmt::format("edit_match: {} (replace_all x{})", p.match, n)
                                                : fmt::format("edit_match: {}", p.match);
  if (auto backed = file_edit.back_up(description); !backed) return backed.error().to_response(req.id);
  auto edited = p.replace_all ? replace_all_matches(req, text, matches, p.replacement)
                              : replace_one_match(req, text, matches[p.occurrence ? static_cast<std::size_t>(*p.occurrence) : 0],
                                                  p.replacement);
  if (!edited) return std::move(edited.error());

  auto written = file_edit.write(*edited);
  if (!written) return written.error().to_response(req.id);
  log::debug(kLogTarget, "edit_match: {} in {}", p.match, p.file);

  json body{{"file", p.file}, {"replacements", p.replace_all ? n : std::size_t{1}}};
  write_pipeline::add_result_fields(*written, body);
  const std::string after = written->text_after.value_or(*edited);
  if (after == text) body["no_op"] = true;
  write_pipeline::add_diff(options, text, after, body);
  return BridgeResponse::success(req.id, std::move(body));
}

// --- Append mode ---

bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string os_text(int err) { return error::os_error_text(err); }

using AppendAs = write_pipeline::FileEdit::AppendAs;

BridgeResponse append_to_file(const protocol::RawRequest& req, context::AppContext& ctx, const AppendParams& p,
                              write_pipeline::Operation& op, const write_pipeline::EditOptions& options,
                              AppendAs as) {
  auto resolved = ctx.validate_path(req.id, p.file);
  if (!resolved) return std::move(resolved.error());
  const fs::path& path = *resolved;

  if (as == AppendAs::Edit && p.create_dirs && path.has_parent_path() && !exists_following_links(path.parent_path())) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return BridgeResponse::error(req.id, "invalid_request",
                                   "edit_match append: failed to create directories: " + error::os_error_text(ec));
    }
  }

  const bool created = !exists_following_links(path);
  write_pipeline::FileEdit file_edit(op, options, path);
  if (created) {
    file_edit.record_creation("edit_match append: file created by append");
  } else if (auto backed = file_edit.back_up("edit_match: append"); !backed) {
    return backed.error().to_response(req.id);
  }

  const bool diff = options.wants_diff();
  const std::string before = diff && !created ? write_pipeline::read_user_text(path).value_or("") : std::string();

  auto appended = file_edit.append(p.append_content, as);
  if (!appended) {
    return BridgeResponse::error(req.id, "write_error",
                                 fmt::format("edit_match append: failed to {} {}: {}", appended.error().step, p.file,
                                             os_text(appended.error().err)));
  }
  const write_pipeline::WriteOutcome& outcome = appended->outcome;
  const std::string& after = *appended->text_after;

  json body{{"ok", true}, {"file", p.file}, {"created", created}, {"bytes_written", p.append_content.size()}};
  if (as == AppendAs::Edit) {
    auto syntax = write_pipeline::check_syntax(path);
    if (!syntax) return syntax.error().to_response(req.id);
    body["syntax_valid"] = *syntax ? json(**syntax) : json();
    body["formatted"] = outcome.formatted;
    if (outcome.format_skipped_reason) body["format_skipped_reason"] = *outcome.format_skipped_reason;
  }
  if (appended->backup_id) body["backup_id"] = *appended->backup_id;
  if (diff) {
    if (!created && after == before) body["no_op"] = true;
    body["diff"] = write_pipeline::diff_summary(options, before, after);
  }
  if (outcome.post_edit_diagnostics) write_pipeline::append_lsp_diagnostics(outcome, body);
  return BridgeResponse::success(req.id, std::move(body));
}

// --- Glob mode: one edit across every file a pattern names, all or nothing ---

struct GlobEditFile {
  fs::path path;        // as the path check resolved it
  std::string display;  // the matched path as text
  std::string old_text;
  std::string new_text;
  std::size_t replacements = 0;
};

// "__glob_edit_match_{request id, safe}_{nanoseconds}": unique per request and instant.
std::string glob_checkpoint_name(std::string_view request_id) {
  std::string id;
  for (char ch : request_id) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) == 0x80) continue;  // one "_" per character, not per byte
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-';
    id += keep ? ch : '_';
  }
  return fmt::format("__glob_edit_match_{}_{}", id, wall_clock::unix_nanos());
}

fs::path absolute_pattern(const context::AppContext& ctx, const std::string& pattern) {
  if (!pattern.empty() && pattern.front() == '/') return fs::path(pattern);
  if (ctx.config.project_root) return *ctx.config.project_root / pattern;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(pattern) : cwd / pattern;
}

bool is_regular_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string affected_list(const std::vector<std::string>& invalid) {
  constexpr std::size_t kShown = 5;
  std::vector<std::string> shown(invalid.begin(), invalid.begin() + std::min(invalid.size(), kShown));
  std::string list = fmt::format("{}", fmt::join(shown, ", "));
  if (invalid.size() > kShown) return fmt::format("{} (+{} more)", list, invalid.size() - kShown);
  return list;
}

// The regular files the pattern names, sorted, each once.
tl::expected<std::vector<fs::path>, BridgeResponse> matched_files(const protocol::RawRequest& req,
                                                                  const context::AppContext& ctx,
                                                                  const EditMatchParams& p) {
  const std::string pattern = absolute_pattern(ctx, p.file).string();
  auto glob = lexical::PathGlob::parse(pattern);
  if (!glob) {
    return tl::unexpected(BridgeResponse::error(req.id, "invalid_request",
                                                "edit_match: invalid glob pattern: " + glob.error().message()));
  }
  auto no_files = [&] {
    return tl::unexpected(BridgeResponse::error(req.id, "match_not_found",
                                                fmt::format("edit_match: no files matched glob '{}'", p.file)));
  };
  // With the root restriction on, the expansion reads no directory outside the root: an absolute
  // pattern such as "/**/x" stops at its first step instead of walking the whole file system.
  lexical::PathGlobLimits limits;
  if (ctx.config.restrict_to_project_root && ctx.config.project_root) limits.within = *ctx.config.project_root;
  auto expanded = glob->expand(limits);
  if (!expanded) {
    const lexical::PathGlobExpandError& stop = expanded.error();
    if (stop.kind == lexical::PathGlobExpandError::Kind::TooManyPaths) {
      return tl::unexpected(BridgeResponse::error(
          req.id, "invalid_request",
          fmt::format("edit_match: glob '{}' stopped after visiting {} paths, the most one glob may visit; use a "
                      "narrower pattern",
                      p.file, stop.limit)));
    }
    // The path check words the refusal of a path outside the root.
    if (auto refused = ctx.validate_path(req.id, stop.path.string()); !refused) return tl::unexpected(refused.error());
    return no_files();
  }
  std::vector<fs::path> matched;
  for (auto& path : *expanded) {
    if (is_regular_following_links(path)) matched.push_back(std::move(path));
  }
  if (matched.empty()) return no_files();
  std::sort(matched.begin(), matched.end());
  matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
  return matched;
}

// The files among `matched` that hold the text, each with its new text; the path check's refusal
// of any of them refuses the whole edit.
tl::expected<std::vector<GlobEditFile>, BridgeResponse> planned_edits(const protocol::RawRequest& req,
                                                                      const context::AppContext& ctx,
                                                                      const EditMatchParams& p,
                                                                      const std::vector<fs::path>& matched) {
  // Reading and replacing, file by file independent, run side by side; the path checks after them
  // in the files' order.
  std::vector<GlobEditFile> read(matched.size());
  data_parallel::for_each_index(matched.size(), [&](std::size_t i) {
    auto text = write_pipeline::read_user_text(matched[i]);
    if (!text) return;
    read[i].replacements = edit::replace_every(*text, p.match, p.replacement, read[i].new_text);
    if (read[i].replacements) read[i].old_text = std::move(*text);
  });
  std::vector<GlobEditFile> files;
  std::set<fs::path> seen;  // two roads (a link and its target) to one file edit it once
  for (std::size_t i = 0; i < matched.size(); ++i) {
    GlobEditFile& f = read[i];
    if (f.replacements == 0) continue;
    f.display = matched[i].string();
    auto resolved = ctx.validate_path(req.id, f.display);
    if (!resolved) return tl::unexpected(std::move(resolved.error()));
    if (!seen.insert(*resolved).second) continue;
    f.path = std::move(*resolved);
    files.push_back(std::move(f));
  }
  if (files.empty()) {
    return tl::unexpected(BridgeResponse::error(
        req.id, "match_not_found",
        fmt::format("edit_match: '{}' not found in any files matching '{}'", p.match, p.file)));
  }
  return files;
}

// The files as one transaction, with a checkpoint of them that goes when it ends.
write_pipeline::Transaction glob_transaction(const protocol::RawRequest& req, context::AppContext& ctx,
                                             const EditMatchParams& p, write_pipeline::Operation& op,
                                             const std::vector<GlobEditFile>& files) {
  std::vector<write_pipeline::PlannedText> planned;
  planned.reserve(files.size());
  for (const auto& f : files) planned.push_back({f.path, f.display, &f.old_text, f.new_text, false});
  write_pipeline::TransactionOptions options{.description = "glob_edit_match: " + p.match};
  options.checkpoint.emplace(write_pipeline::Checkpointing{
      ctx.module<checkpoint::Module>().store, glob_checkpoint_name(req.id), false, std::nullopt});
  return write_pipeline::Transaction(op, std::move(planned), std::move(options));
}

// Backs every file up and writes its new text; a failed write puts them all back.
std::optional<BridgeResponse> write_glob_files(const protocol::RawRequest& req, write_pipeline::Transaction& tx) {
  if (auto backed = tx.back_up(); !backed) return backed.error().error.to_response(req.id);
  if (auto written = tx.write_all(); !written) {
    return BridgeResponse::error(req.id, "write_error",
                                 fmt::format("failed to write {}: {}", tx.files()[written.error().index].shown,
                                             error::os_error_text(written.error().error)));
  }
  return std::nullopt;
}

// What the formatter and the syntax check made of the written files.
struct GlobChecks {
  json results = json::array();
  std::size_t format_skipped = 0;
  std::set<std::string> skip_reasons;
  std::vector<std::string> invalid;  // the files that parsed before the edit and no longer do
};

// What a written file holds now (nothing when it could not be read) and the verdict on it.
struct WrittenCheck {
  std::optional<std::string> now;
  std::optional<bool> verdict;
};

// Reads a written file back once; the verdict on its text is `new_verdict` when it holds the text
// written, else found now. A file of a checked language that cannot be read is an error.
tl::expected<WrittenCheck, error::QorError> written_verdict(
    const GlobEditFile& f, const tl::expected<std::optional<bool>, error::QorError>& new_verdict) {
  WrittenCheck out;
  auto bytes = fs_atomic::read_file(f.path);
  if (bytes) out.now = std::move(*bytes);
  if (!parser::detect_lang_from_path(f.path.native())) return out;
  if (!out.now) {
    return tl::unexpected(error::FileNotFound{fmt::format("{}: {}", f.path.native(), bytes.error().message())});
  }
  auto verdict = *out.now == f.new_text ? new_verdict : write_pipeline::check_syntax_of(f.path, *out.now);
  if (!verdict) return tl::unexpected(verdict.error());
  out.verdict = *verdict;
  return out;
}

// Formats and checks each written file and syncs it with the language servers. A check that
// cannot run takes the whole edit back.
tl::expected<GlobChecks, BridgeResponse> check_glob_files(const protocol::RawRequest& req,
                                                          write_pipeline::Operation& op, write_pipeline::Transaction& tx,
                                                          const std::vector<GlobEditFile>& files) {
  GlobChecks out;
  // What the writes left is noted beside the files' backups once, for all of them.
  const backup::BackupStore::Batch batch(op.services().backups);
  // The verdicts on the new texts, found side by side and kept here (the verdict memo holds fewer
  // files than a glob may write); the check of each written file below reads it back once and
  // reuses its verdict when the file holds exactly that text (no formatter changed it).
  std::vector<tl::expected<std::optional<bool>, error::QorError>> verdicts(files.size());
  data_parallel::for_each_index(files.size(), [&](std::size_t i) {
    verdicts[i] = write_pipeline::check_syntax_of(files[i].path, files[i].new_text);
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    const GlobEditFile& f = files[i];
    auto formatted = op.format(f.path);
    if (formatted.format_skipped_reason) {
      ++out.format_skipped;
      out.skip_reasons.insert(*formatted.format_skipped_reason);
    }
    auto syntax = written_verdict(f, verdicts[i]);
    if (!syntax) {
      tx.roll_back();
      return tl::unexpected(syntax.error().to_response(req.id));
    }
    if (write_pipeline::broke_syntax(f.path, f.old_text, syntax->verdict)) out.invalid.push_back(f.path.string());
    if (syntax->now && text::is_valid_utf8(*syntax->now)) op.sync(f.path, *syntax->now);
    json one{{"file", f.path.string()},
             {"replacements", f.replacements},
             {"formatted", formatted.formatted},
             {"syntax_valid", syntax->verdict ? json(*syntax->verdict) : json()}};
    if (formatted.format_skipped_reason) one["format_skipped_reason"] = *formatted.format_skipped_reason;
    out.results.push_back(std::move(one));
  }
  return out;
}

// Takes back an edit that left unparseable files that parsed before it and answers "syntax_invalid".
BridgeResponse refuse_invalid_glob_edit(const protocol::RawRequest& req, write_pipeline::Operation& op,
                                        write_pipeline::Transaction& tx, const std::vector<GlobEditFile>& files,
                                        const std::vector<std::string>& invalid) {
  const write_pipeline::RollBack rollback = tx.roll_back();
  for (const auto& f : files) op.sync_from_disk(f.path);
  if (!rollback.restore_error) {
    return BridgeResponse::error_with_data(
        req.id, "syntax_invalid",
        fmt::format("edit_match (glob): replacement would leave {} of {} file(s) syntax-invalid; rolled back. "
                    "Affected: {}",
                    invalid.size(), files.size(), affected_list(invalid)),
        json{{"rollback_succeeded", true}});
  }
  return BridgeResponse::error_with_data(
      req.id, "syntax_invalid",
      fmt::format("edit_match (glob): replacement would leave {} of {} file(s) syntax-invalid; rollback FAILED: {}. "
                  "Files may be in inconsistent state. Affected: {}",
                  invalid.size(), files.size(), *rollback.restore_error, affected_list(invalid)),
      json{{"rollback_succeeded", false}});
}

BridgeResponse replace_in_glob(const protocol::RawRequest& req, context::AppContext& ctx, const EditMatchParams& p,
                               write_pipeline::Operation& op) {
  const lsp::manager::WorkspaceRootMemo roots;
  auto matched = matched_files(req, ctx, p);
  if (!matched) return std::move(matched.error());
  auto files = planned_edits(req, ctx, p, *matched);
  if (!files) return std::move(files.error());

  write_pipeline::Transaction tx = glob_transaction(req, ctx, p, op, *files);
  if (auto failed = write_glob_files(req, tx)) return std::move(*failed);
  auto checks = check_glob_files(req, op, tx, *files);
  if (!checks) return std::move(checks.error());
  if (!checks->invalid.empty()) return refuse_invalid_glob_edit(req, op, tx, *files, checks->invalid);

  std::size_t total = 0;
  for (const auto& f : *files) total += f.replacements;
  log::debug(kLogTarget, "edit_match (glob): {} replacements across {} files", total, files->size());
  return BridgeResponse::success(
      req.id, json{{"ok", true},
                   {"files", std::move(checks->results)},
                   {"total_replacements", total},
                   {"total_files", files->size()},
                   {"format_skipped_count", checks->format_skipped},
                   {"format_skip_reasons", std::vector<std::string>(checks->skip_reasons.begin(), checks->skip_reasons.end())}});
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

tl::expected<AppendParams, BridgeResponse> read_append_params(const protocol::RawRequest& req) {
  // The snake_case key decides when present, whatever its type; the alias only in its absence.
  auto either = [&](const char* key, const char* alias) {
    const json* v = json_reader::member_or_null(req.params, key);
    return v ? v : json_reader::member_or_null(req.params, alias);
  };
  AppendParams p;
  const json* file = either("file", "filePath");
  if (!file || !file->is_string()) return tl::unexpected(params::missing(req.id, "edit_match append", {"file"}));
  p.file = file->get<std::string>();
  const json* content = either("append_content", "appendContent");
  if (!content || !content->is_string()) {
    return tl::unexpected(params::missing(req.id, "edit_match append", {"appendContent"}));
  }
  p.append_content = content->get<std::string>();
  if (const json* dirs = either("create_dirs", "createDirs"); dirs && dirs->is_boolean()) p.create_dirs = dirs->get<bool>();
  return p;
}

tl::expected<Params, BridgeResponse> read_params(const protocol::RawRequest& req) {
  Params p;
  if (is_append(req.params)) {
    auto append = read_append_params(req);
    if (!append) return tl::unexpected(std::move(append.error()));
    p.mode = std::move(*append);
  } else {
    auto match = read_edit_match_params(req);
    if (!match) return tl::unexpected(std::move(match.error()));
    p.mode = std::move(*match);
  }
  p.options = write_pipeline::read_edit_options(req.params);
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const Params& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  if (const auto* append = std::get_if<AppendParams>(&p.mode)) {
    return append_to_file(req, ctx, *append, op, p.options, AppendAs::Edit);
  }
  const auto& match = std::get<EditMatchParams>(p.mode);
  if (is_glob(match.file)) return replace_in_glob(req, ctx, match, op);
  return replace_in_file(req, ctx, match, op, p.options);
}

BridgeResponse append_as_shell(const protocol::RawRequest& req, const AppendParams& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  return append_to_file(req, ctx, p, op, write_pipeline::read_edit_options(req.params), AppendAs::Shell);
}

}  // namespace qor::commands::edit_match
