/*
 * Makes operation ids, takes the pre-edit backup and turns an edit's outcome into the fields of
 * the JSON answer. The functions keep no state between calls; what links them is the operation id,
 * which files the backups of one request together, and the answer body, to which the two outcome
 * functions add separate keys. The overloads taking request parameters read the edit options from
 * them and pass on to the same code.
 */
#include "write_pipeline/steps.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "write_pipeline/line_diff.h"
#include "write_pipeline/pipeline.h"

namespace qor::write_pipeline {

namespace {

std::optional<std::uint32_t> random_u32() {
  std::uint32_t r = 0;
  for (;;) {
    ssize_t n = ::getrandom(&r, sizeof r, 0);
    if (n == static_cast<ssize_t>(sizeof r)) return r;
    // A signal may interrupt the call before any bytes arrive, so that case is tried again; other
    // failures go on to /dev/urandom.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  std::ifstream dev("/dev/urandom", std::ios::binary);
  if (dev.read(reinterpret_cast<char*>(&r), sizeof r)) return r;
  return std::nullopt;
}

// Lines with their line ends; a last line without one is a line too.
std::vector<std::string_view> lines_with_ends(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // The line end belongs to the line: "a\nb" gives "a\n" and "b". Adding a final line end to "b"
    // therefore counts as one deletion and one addition. The views point into `text`, which must
    // outlive them.
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}


}  // namespace

std::string new_op_id() {
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch gives 0, not a huge unsigned number.
  const std::uint64_t whole = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  const std::uint32_t r = random_u32().value_or(static_cast<std::uint32_t>(whole));
  // The time has whole-second precision despite the factor 1000, so ids made within one second
  // differ by the random part: 12 seconds and r = 42 give "op-12000-0000002a".
  return fmt::format("op-{}-{:08x}", whole * 1000, r);
}

tl::expected<std::optional<std::string>, error::QorError> backup_before_edit(backup::BackupStore& store,
                                                                             std::string_view session_id,
                                                                             const std::filesystem::path& path,
                                                                             std::string_view description,
                                                                             std::optional<std::string> op_id) {
  struct stat st;
  // lstat, not stat, so a link whose target is missing still counts as something to back up. The
  // empty optional is a success: there was nothing to save.
  if (::lstat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  auto id = store.snapshot(session_id, path, description, std::move(op_id));
  if (!id) return tl::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

nlohmann::json diff_summary(const EditOptions& options, std::string_view before, std::string_view after) {
  auto a = lines_with_ends(before);
  auto b = lines_with_ends(after);
  const std::size_t kept = common_lines(a, b).size();
  // Lines in common are neither added nor deleted. From "a\nb\nc\n" to "a\nx\nc\n" two of three
  // lines are kept, which gives 1 addition and 1 deletion; a changed line counts on both sides.
  const std::uint64_t additions = b.size() - kept, deletions = a.size() - kept;
  nlohmann::json out{{"additions", additions}, {"deletions", deletions}};
  if (options.include_diff_content) {
    // One text over the limit drops both, so a reader never gets half a pair; the counts above
    // still cover the full texts.
    if (before.size() > kMaxDiffContentBytes || after.size() > kMaxDiffContentBytes) {
      out["truncated"] = true;
    } else {
      out["before"] = before;
      out["after"] = after;
    }
  }
  return out;
}

bool wants_diff(const nlohmann::json& params) { return read_edit_options(params).wants_diff(); }

nlohmann::json diff_summary(const nlohmann::json& params, std::string_view before, std::string_view after) {
  return diff_summary(read_edit_options(params), before, after);
}

void add_outcome_fields(const WriteOutcome& outcome, nlohmann::json& body) {
  body["formatted"] = outcome.formatted;
  // A missing key means that no verdict was reached, while false means that the text was found
  // invalid.
  if (outcome.syntax_valid) body["syntax_valid"] = *outcome.syntax_valid;
  if (outcome.format_skipped_reason) body["format_skipped_reason"] = *outcome.format_skipped_reason;
  // Depends on the mode, not on the findings: a full check that found nothing gives an empty
  // array.
  if (outcome.full_validation) body["validation_errors"] = validation_error_to_json(outcome.validation_errors);
  if (outcome.validate_skipped_reason) body["validate_skipped_reason"] = *outcome.validate_skipped_reason;
}

void append_lsp_diagnostics(const WriteOutcome& outcome, nlohmann::json& body) {
  // Set before the early return, so the answer has it even when no language server was asked.
  body["rolled_back"] = outcome.rolled_back;
  if (!outcome.post_edit_diagnostics) return;
  const auto& post = *outcome.post_edit_diagnostics;
  nlohmann::json diags = nlohmann::json::array();
  // An absent code or source becomes null, so that each diagnostic has the same keys.
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); };
  for (const auto& d : post.diagnostics) {
    diags.push_back({{"file", d.file},
                     {"line", d.line},
                     {"column", d.column},
                     {"end_line", d.end_line},
                     {"end_column", d.end_column},
                     {"severity", d.severity},
                     {"message", d.message},
                     {"code", text_or_null(d.code)},
                     {"source", text_or_null(d.source)}});
  }
  body["lsp_diagnostics"] = std::move(diags);
  // With one server still pending this is false, and an empty "lsp_diagnostics" then does not mean
  // that the file has no errors.
  body["lsp_complete"] = post.pending_servers.empty() && post.exited_servers.empty();
  if (!post.pending_servers.empty()) body["lsp_pending_servers"] = post.pending_servers;
  if (!post.exited_servers.empty()) body["lsp_exited_servers"] = post.exited_servers;
}

}  // namespace qor::write_pipeline
