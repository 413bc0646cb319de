#include "commands/edit_match.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "commands/edit_target.h"
#include "commands/params.h"
#include "context/context.h"
#include "context/lsp_sync.h"
#include "edit/primitives.h"
#include "format/auto_format.h"
#include "fuzzy_match/fuzzy_match.h"
#include "lexical/path_glob.h"
#include "support/log.h"
#include "support/wall_clock.h"
#include "write_pipeline/syntax.h"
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

BridgeResponse replace_in_file(const protocol::RawRequest& req, context::AppContext& ctx, const EditMatchParams& p,
                               const std::string& op_id) {
  auto target = read_edit_target(req, ctx, p.file);
  if (!target) return std::move(target.error());
  const fs::path& path = target->path;
  const std::string& text = target->text;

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

// --- Append mode ---

bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string os_text(int err) { return backup::files::os_error_text(err); }

// Appends every byte of `text` to the file, creating it when missing; the error names the step.
struct AppendFailure {
  std::string_view step;  // "open" or "write"
  int err;
};
tl::expected<void, AppendFailure> append_bytes(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(AppendFailure{"open", errno});
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return tl::unexpected(AppendFailure{"write", err});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return tl::unexpected(AppendFailure{"write", errno});
  return {};
}

BridgeResponse append_to_file(const protocol::RawRequest& req, context::AppContext& ctx, const std::string& op_id) {
  auto p = read_append_params(req);
  if (!p) return std::move(p.error());
  auto resolved = ctx.validate_path(req.id, p->file);
  if (!resolved) return std::move(resolved.error());
  const fs::path& path = *resolved;
  const std::string session = req.session_or_default();

  if (p->create_dirs && path.has_parent_path() && !exists_following_links(path.parent_path())) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return BridgeResponse::error(req.id, "invalid_request",
                                   "edit_match append: failed to create directories: " + backup::files::os_error_text(ec));
    }
  }

  const bool created = !exists_following_links(path);
  std::optional<std::string> backup_id;
  if (created) {
    backup_id = ctx.backups.record_tombstone(session, op_id, path, "edit_match append: file created by append");
  } else {
    auto backed = write_pipeline::backup_before_edit(ctx.backups, session, path, "edit_match: append", op_id);
    if (!backed) return backed.error().to_response(req.id);
    backup_id = std::move(*backed);
  }

  const bool diff = write_pipeline::wants_diff(req.params);
  const std::string before = diff && !created ? write_pipeline::read_user_text(path).value_or("") : std::string();

  if (auto appended = append_bytes(path, p->append_content); !appended) {
    // A tombstone of a file that never came to be would make undo delete nothing.
    if (created) ctx.backups.discard_backup(session, op_id);
    return BridgeResponse::error(req.id, "write_error",
                                 fmt::format("edit_match append: failed to {} {}: {}", appended.error().step, p->file,
                                             os_text(appended.error().err)));
  }
  if (created && ::chmod(path.c_str(), 0644) != 0) {
    return BridgeResponse::error(req.id, "write_error",
                                 fmt::format("edit_match append: failed to set permissions on {}: {}", p->file,
                                             os_text(errno)));
  }

  write_pipeline::WriteOutcome outcome;
  auto formatted = format::auto_format(path, ctx.config);
  outcome.formatted = formatted.formatted;
  outcome.format_skipped_reason = std::move(formatted.format_skipped_reason);
  const std::string after = write_pipeline::read_user_text(path).value_or("");
  outcome.post_edit_diagnostics = context::post_edit_lsp_step(ctx, path, after, req.params);
  auto syntax = write_pipeline::check_syntax(path);
  if (!syntax) return syntax.error().to_response(req.id);
  outcome.syntax_valid = *syntax;

  json body{{"ok", true},
            {"file", p->file},
            {"created", created},
            {"bytes_written", p->append_content.size()},
            {"syntax_valid", *syntax ? json(**syntax) : json()},
            {"formatted", outcome.formatted}};
  if (outcome.format_skipped_reason) body["format_skipped_reason"] = *outcome.format_skipped_reason;
  if (backup_id) body["backup_id"] = *backup_id;
  if (diff) {
    if (!created && after == before) body["no_op"] = true;
    body["diff"] = write_pipeline::diff_summary(req.params, before, after);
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

// Every occurrence replaced, left to right; a search resumes after the previous occurrence.
std::size_t replace_every(std::string_view text, std::string_view match, std::string_view replacement,
                          std::string& out) {
  std::size_t count = 0, from = 0;
  out.clear();
  for (std::size_t at = text.find(match); at != std::string_view::npos; at = text.find(match, from)) {
    out.append(text.substr(from, at - from)).append(replacement);
    from = at + match.size();
    ++count;
  }
  out.append(text.substr(from));
  return count;
}

// The error text on failure, after a warning.
std::optional<std::string> restore_glob_checkpoint(context::AppContext& ctx, const std::string& session,
                                                   const std::string& name, const std::vector<fs::path>& paths) {
  if (paths.empty()) return std::nullopt;
  auto restored = ctx.checkpoints.restore(session, name, paths);
  if (restored) return std::nullopt;
  const std::string text = restored.error().message();
  log::warn(kLogTarget, "edit_match glob rollback: failed to restore checkpoint {}: {}", name, text);
  return text;
}

std::vector<fs::path> paths_of(const std::vector<GlobEditFile>& files, std::size_t count) {
  std::vector<fs::path> out;
  for (std::size_t i = 0; i < count && i < files.size(); ++i) out.push_back(files[i].path);
  return out;
}

std::string affected_list(const std::vector<std::string>& invalid) {
  constexpr std::size_t kShown = 5;
  std::vector<std::string> shown(invalid.begin(), invalid.begin() + std::min(invalid.size(), kShown));
  std::string list = fmt::format("{}", fmt::join(shown, ", "));
  if (invalid.size() > kShown) return fmt::format("{} (+{} more)", list, invalid.size() - kShown);
  return list;
}

BridgeResponse replace_in_glob(const protocol::RawRequest& req, context::AppContext& ctx, const EditMatchParams& p,
                               const std::string& op_id) {
  const std::string pattern = absolute_pattern(ctx, p.file).string();
  auto glob = lexical::PathGlob::parse(pattern);
  if (!glob) {
    return BridgeResponse::error(req.id, "invalid_request",
                                 "edit_match: invalid glob pattern: " + glob.error().message());
  }
  std::vector<fs::path> matched;
  for (auto& path : glob->expand()) {
    if (is_regular_following_links(path)) matched.push_back(std::move(path));
  }
  if (matched.empty()) {
    return BridgeResponse::error(req.id, "match_not_found", fmt::format("edit_match: no files matched glob '{}'", p.file));
  }
  std::sort(matched.begin(), matched.end());
  matched.erase(std::unique(matched.begin(), matched.end()), matched.end());

  std::vector<GlobEditFile> files;
  std::set<fs::path> seen;  // two roads (a link and its target) to one file edit it once
  for (const auto& path : matched) {
    auto text = write_pipeline::read_user_text(path);
    if (!text) continue;
    GlobEditFile f;
    f.replacements = replace_every(*text, p.match, p.replacement, f.new_text);
    if (f.replacements == 0) continue;
    f.display = path.string();
    auto resolved = ctx.validate_path(req.id, f.display);
    if (!resolved) return std::move(resolved.error());
    if (!seen.insert(*resolved).second) continue;
    f.path = std::move(*resolved);
    f.old_text = std::move(*text);
    files.push_back(std::move(f));
  }
  if (files.empty()) {
    return BridgeResponse::error(req.id, "match_not_found",
                                 fmt::format("edit_match: '{}' not found in any files matching '{}'", p.match, p.file));
  }

  const std::string session = req.session_or_default();
  const std::string checkpoint = glob_checkpoint_name(req.id);
  const std::vector<fs::path> all = paths_of(files, files.size());
  if (auto made = ctx.checkpoints.create(session, checkpoint, all, ctx.backups); !made) {
    return made.error().to_response(req.id);
  }
  auto drop_checkpoint = [&] { ctx.checkpoints.remove(session, checkpoint); };

  for (const auto& f : files) {
    auto backed = write_pipeline::backup_before_edit(ctx.backups, session, f.path, "glob_edit_match: " + p.match, op_id);
    if (!backed) {
      drop_checkpoint();
      return backed.error().to_response(req.id);
    }
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    auto written = write_pipeline::write_user_file(files[i].path, files[i].new_text);
    if (written) continue;
    const bool restored = !restore_glob_checkpoint(ctx, session, checkpoint, paths_of(files, i));
    drop_checkpoint();
    bool written_back = true;
    if (auto back = write_pipeline::write_user_file(files[i].path, files[i].old_text); !back) {
      written_back = false;
      log::warn(kLogTarget, "glob edit_match rollback: failed to restore attempted file {}: {}", files[i].display,
                backup::files::os_error_text(back.error()));
    }
    if (restored && written_back) ctx.backups.discard_backup(session, op_id);
    return BridgeResponse::error(req.id, "write_error",
                                 fmt::format("failed to write {}: {}", files[i].display,
                                             backup::files::os_error_text(written.error())));
  }

  json results = json::array();
  std::size_t skipped = 0, total = 0;
  std::set<std::string> skip_reasons;
  std::vector<std::string> invalid;
  for (const auto& f : files) {
    auto formatted = format::auto_format(f.path, ctx.config);
    if (formatted.format_skipped_reason) {
      ++skipped;
      skip_reasons.insert(*formatted.format_skipped_reason);
    }
    auto syntax = write_pipeline::check_syntax(f.path);
    if (!syntax) {
      if (!restore_glob_checkpoint(ctx, session, checkpoint, all)) ctx.backups.discard_backup(session, op_id);
      drop_checkpoint();
      return syntax.error().to_response(req.id);
    }
    if (*syntax == std::optional<bool>(false)) invalid.push_back(f.path.string());
    if (auto now = write_pipeline::read_user_text(f.path)) context::lsp_notify_file_changed(ctx, f.path, *now);
    json one{{"file", f.path.string()},
             {"replacements", f.replacements},
             {"formatted", formatted.formatted},
             {"syntax_valid", *syntax ? json(**syntax) : json()}};
    if (formatted.format_skipped_reason) one["format_skipped_reason"] = *formatted.format_skipped_reason;
    results.push_back(std::move(one));
    total += f.replacements;
  }

  if (!invalid.empty()) {
    const auto failure = restore_glob_checkpoint(ctx, session, checkpoint, all);
    drop_checkpoint();
    for (const auto& f : files) {
      if (auto now = write_pipeline::read_user_text(f.path)) context::lsp_notify_file_changed(ctx, f.path, *now);
    }
    if (!failure) {
      ctx.backups.discard_backup(session, op_id);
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
                    invalid.size(), files.size(), *failure, affected_list(invalid)),
        json{{"rollback_succeeded", false}});
  }

  drop_checkpoint();
  log::debug(kLogTarget, "edit_match (glob): {} replacements across {} files", total, files.size());
  return BridgeResponse::success(req.id, json{{"ok", true},
                                              {"files", std::move(results)},
                                              {"total_replacements", total},
                                              {"total_files", files.size()},
                                              {"format_skipped_count", skipped},
                                              {"format_skip_reasons", std::vector<std::string>(skip_reasons.begin(), skip_reasons.end())}});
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
    const json* v = params::member(req.params, key);
    return v ? v : params::member(req.params, alias);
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

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  const std::string op_id = write_pipeline::new_op_id();
  if (is_append(req.params)) return append_to_file(req, ctx, op_id);
  auto p = read_edit_match_params(req);
  if (!p) return std::move(p.error());
  if (is_glob(p->file)) return replace_in_glob(req, ctx, *p, op_id);
  return replace_in_file(req, ctx, *p, op_id);
}

}  // namespace qor::commands::edit_match
