#include "bash_background/compression_events.h"

#include <array>
#include <limits>

namespace qor::bash_background {

namespace {

// The guard and the insert are one statement, so two bridges accounting for one task at once
// still leave one row: SQLite runs it under a single write lock.
constexpr std::string_view kInsert =
    "INSERT INTO compression_events (harness, session_id, project_key, tool, task_id, command, compressor, "
    "original_bytes, compressed_bytes, original_tokens, compressed_tokens, created_at) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12 "
    "WHERE NOT EXISTS (SELECT 1 FROM compression_events WHERE harness = ?1 AND session_id IS ?2 "
    "AND task_id IS ?5 AND tool = ?4 LIMIT 1)";

db::Param optional_text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return std::string_view(*s);
}

// SQLite integers are signed 64-bit; sizes beyond that do not occur, but must not wrap negative.
std::int64_t as_int64(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > max ? max : v);
}

}  // namespace

db::Result<std::int64_t> insert_compression_event(db::Connection& conn, const CompressionEvent& e) {
  const std::array<db::Param, 12> params = {
      std::string_view(e.harness),   optional_text(e.session_id),  std::string_view(e.project_key),
      std::string_view(e.tool),      optional_text(e.task_id),     optional_text(e.command),
      std::string_view(e.compressor), as_int64(e.original_bytes),  as_int64(e.compressed_bytes),
      std::int64_t{e.original_tokens}, std::int64_t{e.compressed_tokens}, as_int64(e.created_at),
  };
  return conn.execute(kInsert, params);
}

}  // namespace qor::bash_background
