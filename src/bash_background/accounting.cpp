/*
 * Turns a finished task's captured output into a pair of token counts and a database row comparing
 * what was produced with what was delivered. account_completion picks the source, joins the stream
 * tails into one text, counts that text and the delivered one, then passes sizes and counts to
 * record_compression_event. That second step returns nothing and only logs its failures, so the
 * counts reach the caller whether or not a row was stored. A task without readable raw output
 * stops before it, leaving no row.
 */
#include "bash_background/accounting.h"

#include <algorithm>
#include <limits>

#include "bash_background/compression_events.h"
#include "bash_background/output/readers.h"
#include "storage/project_key.h"
#include "support/log.h"
#include "support/text.h"
#include "support/wall_clock.h"
#include "tokenizer/claude.h"

namespace qor::bash_background {

namespace {

// The last bytes of a capture file whose tokens are counted, as lossy UTF-8; nothing when it cannot
// be read.
std::optional<std::string> read_tail_text(const std::filesystem::path& path) {
  auto tail = output::read_file_tail(path);
  if (!tail) return std::nullopt;
  return text::to_utf8_lossy(*tail);
}

// The raw output whose tokens are counted: stdout's tail, a newline and stderr's tail when both
// hold something; whichever could be read when only one could; nothing when neither could.
std::optional<std::string> raw_output(const std::filesystem::path& stdout_path, const std::filesystem::path& stderr_path) {
  std::optional<std::string> out = read_tail_text(stdout_path);
  std::optional<std::string> err = read_tail_text(stderr_path);
  // When neither stream could be read, `err` is itself nullopt, so this return covers that case
  // too.
  if (!out) return err;
  if (!err) return out;
  // An empty stream must not add the separator: "ab" with an empty stderr stays 2 bytes, not 3.
  // Two empty streams give an empty string, which still counts as read and is not skipped.
  if (out->empty()) return err;
  if (err->empty()) return out;
  *out += '\n';
  *out += *err;
  return out;
}

// Clamps instead of casting directly, because a count of 4294967296 would wrap to 0; here it
// becomes 4294967295.
std::uint32_t capped_count(std::string_view text) {
  std::uint64_t n = tokenizer::claude::count_tokens(text);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

TokenCounts account_completion(const BgTaskRegistry& registry, const PersistedTask& record,
                               const std::optional<CaptureFiles>& capture, const std::optional<TaskPaths>& paths,
                               std::optional<std::string_view> captured_text) {
  TokenCounts counts;
  if (record.mode == BgTaskMode::Pty) {
    counts.tokens_skipped = true;
    return counts;
  }
  std::optional<std::string> raw;
  if (capture) {
    // A given capture takes precedence: if it holds no pipe files, `raw` stays unset and `paths`
    // is not tried, so the task ends in the warning below.
    if (const auto* pipes = std::get_if<PipeCaptureFiles>(&*capture)) raw = raw_output(pipes->stdout, pipes->stderr);
  } else if (paths) {
    raw = raw_output(paths->stdout, paths->stderr);
  }
  if (!raw) {
    counts.tokens_skipped = true;
    log::warn(kRegistryLogTarget,
              "compression event skipped for {}: token counts unavailable (likely spill file missing or unreadable)",
              record.task_id);
    return counts;
  }
  // Only an absent text falls back to the raw output, making both counts equal; a present but
  // empty one is counted as empty. The fallback is a view into `raw`, which must stay alive and
  // unchanged until the event is recorded.
  const std::string_view delivered = captured_text.value_or(std::string_view(*raw));
  counts.original_tokens = capped_count(*raw);
  counts.compressed_tokens = capped_count(delivered);
  // The byte sizes describe the same joined, converted tails as the tokens, not the files on disk:
  // "abc" and "de" give 6 original bytes, newline included.
  record_compression_event(registry, record, raw->size(), delivered.size(), *counts.original_tokens,
                           *counts.compressed_tokens);
  return counts;
}

void record_compression_event(const BgTaskRegistry& registry, const PersistedTask& record,
                              std::uint64_t original_bytes, std::uint64_t compressed_bytes,
                              std::uint32_t original_tokens, std::uint32_t compressed_tokens) {
  const db::StateDbHandle handle = registry.db();
  if (!handle) {
    log::warn(kRegistryLogTarget, "compression event skipped for {}: db_pool not initialized — was configure run?",
              record.task_id);
    return;
  }
  std::optional<std::string> harness = registry.harness();
  if (!harness) {
    log::warn(kRegistryLogTarget, "compression event insert skipped for {}: harness not configured", record.task_id);
    return;
  }
  CompressionEvent event;
  event.harness = std::move(*harness);
  event.session_id = record.session_id;
  // A task without a project root is filed under its working directory, so the key is always
  // derived from some path.
  event.project_key = storage::project_cache_key(record.project_root.value_or(record.workdir));
  event.tool = "bash";
  event.task_id = record.task_id;
  event.command = record.command;
  // Follows the record's flag, not the sizes, so equal byte counts can still be stored as
  // "registry".
  event.compressor = record.compressed ? "registry" : "none";
  event.original_bytes = original_bytes;
  event.compressed_bytes = compressed_bytes;
  event.original_tokens = original_tokens;
  event.compressed_tokens = compressed_tokens;
  event.created_at = wall_clock::unix_millis();

  // Only the connection's lock is held for the insert; the slots above were read and let go.
  auto conn = handle->lock();
  if (!conn) {
    log::warn(kRegistryLogTarget, "compression event insert failed for {}: {}", record.task_id, conn.error());
    return;
  }
  if (auto inserted = insert_compression_event(conn->conn(), event); !inserted) {
    log::warn(kRegistryLogTarget, "compression event insert failed for {}: {}", record.task_id,
              inserted.error().message);
    return;
  }
  log::debug(kRegistryLogTarget, "compression event recorded for {} (project={}, session={}, {} → {} tokens)",
             record.task_id, event.project_key, record.session_id, original_tokens, compressed_tokens);
}

}  // namespace qor::bash_background
