/*
 * Wraps the SQLite C API so that results, errors and handle lifetimes follow C++ rules. SQL text
 * becomes a prepared statement, values are bound by position, rows are stepped through and columns
 * read by type, with failures returned as values carrying SQLite's code and message. Statements
 * keep a borrowed connection handle for their error texts, and a connection finalizes its cached
 * statements before it closes. A transaction points at its connection, so that object must stay in
 * place and outlive it.
 */
#include "db/sqlite.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "db/page_memory.h"

namespace qor::db {
namespace {

// Keeps the low byte of the code, so an extended result maps to its primary one: 517
// (SQLITE_BUSY_SNAPSHOT) becomes 5 (SQLITE_BUSY), which is_busy recognizes. Without a handle, the
// text comes from the code alone. The message is copied, because SQLite may overwrite its own at
// the next call on the connection.
SqliteError error_of(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return {rc & 0xff, msg ? msg : sqlite3_errstr(rc)};
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before its pointer is overwritten, or it would leak.
    // Finalizing null does nothing, so a moved-from target works too.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {

// Binds one value; `text_destructor` is SQLITE_TRANSIENT for a copy, SQLITE_STATIC to borrow.
int bind_param(sqlite3_stmt* stmt, int index, const Param& value, sqlite3_destructor_type text_destructor) {
  if (std::holds_alternative<std::nullptr_t>(value)) return sqlite3_bind_null(stmt, index);
  if (auto* i = std::get_if<std::int64_t>(&value)) return sqlite3_bind_int64(stmt, index, *i);
  if (auto* s = std::get_if<std::string_view>(&value)) {
    // The length is passed explicitly, so the text needs no terminating NUL.
    return sqlite3_bind_text64(stmt, index, s->data(), s->size(), text_destructor, SQLITE_UTF8);
  }
  const auto& b = std::get<Blob>(value).bytes;
  return sqlite3_bind_blob64(stmt, index, b.data(), b.size(), text_destructor);
}

Result<void> bind_params(sqlite3* db, sqlite3_stmt* stmt, std::span<const Param> params,
                         sqlite3_destructor_type text_destructor) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  // SQLite runs unbound parameters as NULL, so a short list would otherwise go unnoticed: two
  // values for ?1, ?2, ?3 would store a NULL third. The count is the highest parameter index, so a
  // query using ?1 twice needs one value.
  if (static_cast<int>(params.size()) != expected) {
    return tl::unexpected(SqliteError{SQLITE_RANGE, fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                                                params.size(), expected)});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (const int rc = bind_param(stmt, static_cast<int>(i) + 1, params[i], text_destructor); rc != SQLITE_OK) {
      return tl::unexpected(error_of(db, rc));
    }
  }
  return {};
}

}  // namespace

Result<void> Statement::bind(int index, const Param& value) {
  // SQLite takes its own copy here, so `value` may go as soon as this returns.
  if (const int rc = bind_param(stmt_, index, value, SQLITE_TRANSIENT); rc != SQLITE_OK) {
    return tl::unexpected(error_of(db_, rc));
  }
  return {};
}

Result<void> Statement::bind_all(std::span<const Param> params) {
  return bind_params(db_, stmt_, params, SQLITE_TRANSIENT);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(error_of(db_, rc));
}

Result<void> Statement::reset() {
  // sqlite3_reset repeats the failure of the last step, so an error here need not mean that the
  // reset failed. The bindings are cleared either way, which drops pointers borrowed by `run`.
  const int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return tl::unexpected(error_of(db_, rc));
  return {};
}

Result<void> Statement::run(std::span<const Param> params) {
  // The caller's values outlive the step, and the reset clears the bindings: no copies.
  if (auto bound = bind_params(db_, stmt_, params, SQLITE_STATIC); !bound) {
    (void)reset();
    return bound;
  }
  // One step completes a statement that returns no rows; if a row comes back, it is discarded and
  // counts as success. The step's error is built before the reset, and returned in preference to
  // the reset's repeat of it.
  auto done = step();
  auto reset_done = reset();
  if (!done) return tl::unexpected(done.error());
  return reset_done;
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

SqliteError Statement::type_error(int column, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return {SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                       storage_class_name(sqlite3_column_type(stmt_, column)), column,
                                       name ? name : "?", wanted)};
}

SqliteError Statement::null_error(int column) {
  return {SQLITE_MISMATCH, fmt::format("Invalid column type Null at index: {}", column)};
}

Result<void> Statement::check_row_width(int first, int count) const {
  const int width = sqlite3_column_count(stmt_);
  // Checked up front because SQLite leaves reads beyond the last column undefined. With first 2,
  // count 3 and width 4, the sum 5 exceeds 4 and the read is refused.
  if (first < 0 || first + count > width) {
    return tl::unexpected(SqliteError{
        SQLITE_RANGE, fmt::format("Columns {} to {} asked of a row of {} column(s)", first, first + count - 1, width)});
  }
  return {};
}

Result<std::optional<std::string>> Statement::text(int column) const {
  auto view = text_view(column);
  if (!view) return tl::unexpected(view.error());
  if (!*view) return std::nullopt;
  return std::string(**view);
}

Result<std::optional<std::string_view>> Statement::text_view(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  // The type is tested before the value is fetched, because sqlite3_column_text would convert: an
  // integer 7 would arrive as the text "7".
  if (type != SQLITE_TEXT) return tl::unexpected(type_error(column, "Text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The size is asked after the text, so it is the byte length of the UTF-8 form just fetched.
  const int n = sqlite3_column_bytes(stmt_, column);
  return std::string_view(p ? p : "", static_cast<std::size_t>(n));
}

Result<std::string_view> Statement::required_text_view(int column) const {
  auto view = text_view(column);
  if (!view) return tl::unexpected(view.error());
  if (!*view) return tl::unexpected(null_error(column));
  return **view;
}

Result<std::optional<std::int64_t>> Statement::int64(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) return tl::unexpected(type_error(column, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int32_t>> Statement::int32(int column) const {
  auto wide = int64(column);
  if (!wide) return tl::unexpected(wide.error());
  if (!*wide) return std::nullopt;
  const std::int64_t v = **wide;
  // A plain cast would wrap: 2147483648 would turn into -2147483648. It is reported as
  // SQLITE_RANGE instead.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return tl::unexpected(SqliteError{SQLITE_RANGE, fmt::format("Integer {} out of range at index {}", v, column)});
  }
  return static_cast<std::int32_t>(v);
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::blob(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_BLOB) return tl::unexpected(type_error(column, "Blob"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob; with n at 0 that gives an empty vector,
  // distinct from the nullopt of a NULL.
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_with(const std::filesystem::path& path, int flags) {
  // Must come before the open: SQLite refuses these allocator settings once it is initialized, and
  // opening initializes it.
  install_page_memory();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // error is therefore built first.
    auto err = error_of(db, rc);
    sqlite3_close(db);
    return tl::unexpected(err);
  }
  // From here the handle has an owner, so a failure to set the timeout also closes it.
  Connection conn(db);
  if (const int b = sqlite3_busy_timeout(db, kBusyTimeoutMs); b != SQLITE_OK) return tl::unexpected(error_of(db, b));
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cached_(std::move(other.cached_)) {
  other.cached_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    cached_.clear();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cached_ = std::move(other.cached_);
    other.cached_.clear();
  }
  return *this;
}

Connection::~Connection() {
  // Statements go before the handle. sqlite3_close_v2 tolerates a Statement still held by a
  // caller: the connection then lingers until that one is finalized.
  cached_.clear();
  sqlite3_close_v2(db_);
}

Result<Statement*> Connection::cached(std::string_view sql) {
  // The key is the exact SQL text, so a difference in spacing makes a second entry. Callers with
  // the same text share one statement, which must be reset between uses. A failed prepare stores
  // nothing and is tried again next time.
  if (auto it = cached_.find(sql); it != cached_.end()) return it->second.get();
  auto st = prepare(sql);
  if (!st) return tl::unexpected(std::move(st.error()));
  auto kept = std::make_unique<Statement>(std::move(*st));
  Statement* raw = kept.get();
  cached_.emplace(std::string(sql), std::move(kept));
  return raw;
}

SqliteError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(error_of(db_, rc));
  // Owned at once, so the refusals below finalize it on return.
  Statement st(db_, stmt);
  // Empty text or a lone comment prepares successfully but gives no statement.
  if (!stmt) return tl::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    // A bare ? has no name and ?3 is named with its question mark, so both pass; :id, @id and $id
    // are refused.
    if (name && name[0] != '?') {
      return tl::unexpected(SqliteError{SQLITE_MISUSE, fmt::format("named parameter {} is not supported", name)});
    }
  }
  return st;
}

Result<void> Connection::exec_batch(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a view does not promise.
  std::string owned(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqliteError err{rc & 0xff, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return tl::unexpected(err);
  }
  return {};
}

Result<std::int64_t> Connection::execute(std::string_view sql, std::span<const Param> params) {
  auto st = prepare(sql);
  if (!st) return tl::unexpected(st.error());
  if (auto bound = st->bind_all(params); !bound) return tl::unexpected(bound.error());
  // A statement that returns rows (a PRAGMA, say) is stepped to its end; its rows are ignored.
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
  }
  // The count is meaningful after an INSERT, UPDATE or DELETE; other statements leave SQLite's
  // previous count standing.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // Immediate takes the write lock now, so contention shows up here rather than at the first
  // write, as it can with a plain BEGIN.
  const char* sql = mode == Mode::Immediate ? "BEGIN IMMEDIATE" : mode == Mode::Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN";
  if (auto done = conn.execute(sql); !done) return tl::unexpected(done.error());
  return Transaction(conn);
}

Result<void> Transaction::commit() {
  // Disarms the guard first, so the destructor does nothing afterwards and a second commit
  // succeeds without running SQL.
  Connection* conn = std::exchange(conn_, nullptr);
  if (!conn) return {};
  if (auto done = conn->execute("COMMIT"); !done) {
    // A failed COMMIT can leave the transaction open: undo it rather than leave the lock held.
    if (conn->in_transaction()) (void)conn->execute("ROLLBACK");
    return tl::unexpected(done.error());
  }
  return {};
}

Transaction::~Transaction() {
  // SQLite rolls back by itself after some errors, such as a full disk; the check avoids a
  // ROLLBACK with no transaction open. A destructor has no way to return a failure, so the result
  // is dropped.
  if (conn_ && conn_->in_transaction()) (void)conn_->execute("ROLLBACK");
}

}  // namespace qor::db
