#include "bash_background/accounting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "bash_background/compression_events.h"
#include "storage/project_key.h"
#include "support/log.h"
#include "support/text.h"
#include "support/wall_clock.h"
#include "tokenizer/claude.h"

namespace qor::bash_background {

namespace {

constexpr std::string_view kMarkerHead = "...<truncated ";
constexpr std::string_view kMarkerTail = " bytes>...";

bool is_marker_line(std::string_view line) {
  std::string_view t = text::trim_whitespace(line);
  if (t.size() <= kMarkerHead.size() + kMarkerTail.size() || !t.starts_with(kMarkerHead) || !t.ends_with(kMarkerTail))
    return false;
  std::string_view digits = t.substr(kMarkerHead.size(), t.size() - kMarkerHead.size() - kMarkerTail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The last `limit` bytes of a file, as lossy UTF-8; nothing when it cannot be opened or read.
std::optional<std::string> read_tail_text(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t from = size - std::min<std::uint64_t>(size, limit);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size - from));
    std::size_t got = 0;
    bool failed = false;
    // Read to the end: a capture may still grow, but never past what the size allowed for.
    while (got < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (!failed) {
      bytes.resize(got);
      out = text::to_utf8_lossy(bytes);
    }
  }
  ::close(fd);
  return out;
}

// The raw output whose tokens are counted: stdout's tail, a newline and stderr's tail when both
// hold something; whichever could be read when only one could; nothing when neither could.
std::optional<std::string> raw_output(const std::filesystem::path& stdout_path, const std::filesystem::path& stderr_path) {
  std::optional<std::string> out = read_tail_text(stdout_path, kTokenTailBytes);
  std::optional<std::string> err = read_tail_text(stderr_path, kTokenTailBytes);
  if (!out) return err;
  if (!err) return out;
  if (out->empty()) return err;
  if (err->empty()) return out;
  *out += '\n';
  *out += *err;
  return out;
}

std::uint32_t capped_count(std::string_view text) {
  std::uint64_t n = tokenizer::claude::count_tokens(text);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::vector<std::string_view> lines_without_markers(std::string_view text) {
  std::vector<std::string_view> lines = text::split_lines(text);
  std::erase_if(lines, is_marker_line);
  return lines;
}

std::string normalise_compressed_text(std::string_view text) {
  const bool ended_in_newline = !text.empty() && text.back() == '\n';
  std::string joined;
  joined.reserve(text.size());
  bool first = true;
  for (std::string_view line : lines_without_markers(text)) {
    if (!first) joined += '\n';
    joined += line;
    first = false;
  }
  joined.resize(text::trim_trailing_whitespace(joined).size());
  if (!joined.empty() && ended_in_newline) joined += '\n';
  return joined;
}

CompressedCapture capture_compressed(const BgTaskRegistry& registry, std::string_view command, std::string raw_text,
                                     bool raw_truncated) {
  compress::CompressResult result = registry.compress_task_output(command, std::move(raw_text));
  CompressedCapture c;
  c.text = normalise_compressed_text(result.text);
  c.tail_from_line = result.tail_from_line;
  c.omitted_by_class = std::move(result.omitted_by_class);
  c.omitted = result.omitted;
  c.tail_resumable = result.tail_resumable;
  c.raw_truncated = raw_truncated;
  const bool over = c.text.size() > kCompressedTextLimit;
  if (c.omitted || raw_truncated) {
    c.shape = over ? CompressedShape::Cut : CompressedShape::Append;
  } else if (over) {
    c.shape = CompressedShape::Cut;
  } else if (!c.omitted_by_class.empty()) {
    c.shape = CompressedShape::Append;
  } else {
    c.shape = CompressedShape::Unchanged;
  }
  c.truncated = c.shape != CompressedShape::Unchanged;
  return c;
}

TokenCounts account_completion(const BgTaskRegistry& registry, const PersistedTask& record,
                               const std::optional<CaptureSource>& capture, const std::optional<TaskPaths>& paths,
                               std::optional<std::string_view> captured_text) {
  TokenCounts counts;
  if (record.mode == BgTaskMode::Pty) {
    counts.tokens_skipped = true;
    return counts;
  }
  std::optional<std::string> raw;
  if (capture) {
    if (const auto* pipes = std::get_if<PipeCapture>(&*capture)) raw = raw_output(pipes->stdout, pipes->stderr);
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
  const std::string_view delivered = captured_text.value_or(std::string_view(*raw));
  counts.original_tokens = capped_count(*raw);
  counts.compressed_tokens = capped_count(delivered);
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
  event.project_key = storage::project_cache_key(record.project_root.value_or(record.workdir));
  event.tool = "bash";
  event.task_id = record.task_id;
  event.command = record.command;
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
