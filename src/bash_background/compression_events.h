// The record of what compressing one finished task's output saved: one row of the state
// database's `compression_events` table per harness, session, task and tool. `status` sums the
// rows of the project and of the session.
//
// Stateless; the caller holds the connection's lock for the one statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.h"

namespace qor::bash_background {

// One row, its 12 values in column order (the id is the table's own).
struct CompressionEvent {
  std::string harness;
  std::optional<std::string> session_id;
  std::string project_key;
  std::string tool;  // "bash"
  std::optional<std::string> task_id;
  std::optional<std::string> command;
  std::string compressor;  // "registry" for a task that asked for compression, else "none"
  std::uint64_t original_bytes = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint32_t original_tokens = 0;
  std::uint32_t compressed_tokens = 0;
  std::uint64_t created_at = 0;  // wall-clock ms since the epoch
};

// Inserts the event unless a row of the same harness, session, task and tool exists; the session
// and the task compare with IS, so absent equals absent. The number of rows inserted: 0 when the
// task was recorded before (a replay after a restart accounts for it again).
db::Result<std::int64_t> insert_compression_event(db::Connection& conn, const CompressionEvent& event);

}  // namespace qor::bash_background
