// What a background task leaves for whoever finds it later: the first input byte picks the
// reader, the rest is what it reads.
//   0: a record file's text. What reads writes back as text that reads again to the same text.
//   1: an exit marker file. A status read is the status its own number spells.
//   2: a task table row, its columns from the state database. The rest is NUL-separated column
//      values from project_key on, each typed by its first character ("n" null, "i" an integer
//      in decimal, "b" a blob of the bytes after it, anything else the whole part as text); the
//      rows read back, whatever their cells hold, become records or an error.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bash_background/persistence.h"
#include "bash_background/task_table.h"
#include "db/state_db.h"
#include "fuzz_support.h"

namespace {

namespace bg = qor::bash_background;
namespace db = qor::db;
using qor::fuzz::require;

constexpr std::string_view kInsert =
    "INSERT INTO bash_tasks (harness, session_id, task_id, project_key, command, cwd, status, exit_code, pid,\n"
    "    pgid, started_at, completed_at, stdout_path, stderr_path, compressed, timeout_ms,\n"
    "    completion_delivered, output_bytes, metadata)\n"
    "VALUES ('opencode', 's', 't', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
constexpr std::size_t kFuzzedColumns = 16;

void record_text(std::string_view text) {
  auto first = bg::parse_task_json_any_version(text);
  (void)bg::parse_task_json(text);
  if (!first) return;
  auto written = bg::task_json_text(*first, false);
  if (!written) return;
  auto again = bg::parse_task_json_any_version(*written);
  require(again.has_value(), "a written record reads");
  auto rewritten = bg::task_json_text(*again, false);
  require(rewritten && *rewritten == *written, "a written record reads back to the same text");
  require(bg::task_json_text(*again, true).has_value(), "a record that writes compact writes indented");
}

void exit_marker(std::string_view text) {
  static qor::fuzz::MemFile file;
  auto marker = bg::read_exit_marker(file.write(text));
  if (!marker || !*marker) return;
  const std::string spelled = (*marker)->killed ? std::string("killed") : std::to_string((*marker)->code);
  auto again = bg::read_exit_marker(file.write(spelled));
  require(again && *again == *marker, "a status reads back from its own spelling");
}

db::Param cell(std::string_view part, std::int64_t& number) {
  if (part == "n") return nullptr;
  if (part.starts_with('i')) {
    number = 0;
    std::from_chars(part.data() + 1, part.data() + part.size(), number);
    return number;
  }
  if (part.starts_with('b')) {
    return db::Blob{{reinterpret_cast<const std::uint8_t*>(part.data() + 1), part.size() - 1}};
  }
  return part;
}

void table_row(std::string_view rest) {
  static const qor::test::TempDir dir;
  static const db::StateDbHandle handle = db::open_shared(dir / "store");
  if (!handle) std::abort();
  auto guard = handle->lock();
  if (!guard) std::abort();
  db::Connection& conn = guard->conn();
  if (!conn.execute("DELETE FROM bash_tasks")) std::abort();

  std::int64_t numbers[kFuzzedColumns] = {};
  std::vector<db::Param> params;
  std::string_view key = "key";
  for (std::size_t i = 0; i < kFuzzedColumns; ++i) {
    const std::string_view part = qor::fuzz::next_part(rest);
    params.push_back(cell(part, numbers[i]));
    if (i == 0) key = part;
  }
  if (!conn.execute(kInsert, params)) return;  // a NOT NULL column given null

  std::vector<bg::BashTaskRow> rows;
  if (auto found = bg::find_task_row(conn, "opencode", key, "t"); found && *found) rows.push_back(**found);
  if (auto listed = bg::session_task_rows(conn, "opencode", "s")) {
    rows.insert(rows.end(), listed->begin(), listed->end());
  }
  for (const bg::BashTaskRow& row : rows) (void)bg::task_json_text(bg::task_from_row(row), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = qor::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      record_text(rest);
      break;
    case 1:
      exit_marker(rest);
      break;
    default:
      table_row(rest);
      break;
  }
  return 0;
}
