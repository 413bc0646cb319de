// The SQLite wrapper every store of the program uses: a connection, prepared statements with
// positional parameters only (?1, ?2, ... or ?; named ones are refused, so values can never be
// spliced into SQL text), typed column reads that fail on a value of the wrong storage class (one
// column at a time, or a whole row into a tuple), and transactions as RAII guards that roll back
// unless committed.
//
// Every connection gets a 5000 ms busy timeout. SQLite's own connection mutex is off: a Connection
// is used by one thread at a time; a shared one sits behind its owner's mutex (see state_db.h).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace qor::db {

inline constexpr int kBusyTimeoutMs = 5000;

struct SqliteError {
  int code = SQLITE_ERROR;  // primary result code; SQLITE_DONE for "no rows"
  std::string message;

  bool is_no_rows() const { return code == SQLITE_DONE; }
  bool is_busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }
  static SqliteError no_rows() { return {SQLITE_DONE, "Query returned no rows"}; }
};

template <class T>
using Result = tl::expected<T, SqliteError>;

struct Blob {
  std::span<const std::uint8_t> bytes;
};

// A value bound to a positional parameter.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string_view, Blob>;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?index (1-based); the text or blob must outlive the statement's next step.
  Result<void> bind(int index, const Param& value);
  // Binds params[i] to ?(i+1).
  Result<void> bind_all(std::span<const Param> params);
  // Advances: true when a row is ready, false when done.
  Result<bool> step();
  Result<void> reset();
  // Binds `params`, steps once and resets, also after a failure, so the statement can run again.
  Result<void> run(std::span<const Param> params);

  bool is_null(int column) const;
  // Column readers of the current row. A NULL reads as nullopt; a value of another storage class,
  // or an integer out of the target's range, is an error.
  Result<std::optional<std::string>> text(int column) const;
  // The text in place, without a copy: valid until the statement steps, resets or goes.
  Result<std::optional<std::string_view>> text_view(int column) const;
  // The same where the column must hold text: NULL fails as it does for a plain string.
  Result<std::string_view> required_text_view(int column) const;
  Result<std::optional<std::int64_t>> int64(int column) const;
  Result<std::optional<std::int32_t>> int32(int column) const;
  Result<std::optional<std::vector<std::uint8_t>>> blob(int column) const;

  // The columns first, first + 1, ... of the current row read in one call, in column order, the
  // first failure ending the read. Each of Ts is std::string, std::int64_t, std::int32_t or
  // std::vector<std::uint8_t>, read by the column reader of that type with its rules, or
  // std::optional of one of them: a NULL reads as nullopt in an optional and is an error
  // ("Invalid column type Null at index: N") in a plain type. A statement whose rows hold fewer
  // than first + sizeof...(Ts) columns is an error before any column is read.
  template <class... Ts>
  Result<std::tuple<Ts...>> row(int first = 0) const {
    if (auto width = check_row_width(first, static_cast<int>(sizeof...(Ts))); !width) {
      return tl::unexpected(width.error());
    }
    std::tuple<Ts...> out;
    std::optional<SqliteError> failed;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((void)(failed || read_cell(first + static_cast<int>(I), std::get<I>(out), failed)), ...);
    }(std::index_sequence_for<Ts...>{});
    if (failed) return tl::unexpected(std::move(*failed));
    return out;
  }

  sqlite3_stmt* raw() const { return stmt_; }

  // What reading a NULL into a plain type fails with.
  static SqliteError null_error(int column);

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError type_error(int column, std::string_view wanted) const;
  Result<void> check_row_width(int first, int count) const;

  // The column reader of each row type.
  Result<std::optional<std::string>> read_column(int column, std::string*) const { return text(column); }
  Result<std::optional<std::int64_t>> read_column(int column, std::int64_t*) const { return int64(column); }
  Result<std::optional<std::int32_t>> read_column(int column, std::int32_t*) const { return int32(column); }
  Result<std::optional<std::vector<std::uint8_t>>> read_column(int column, std::vector<std::uint8_t>*) const {
    return blob(column);
  }

  template <class T>
  struct Nullable : std::false_type {
    using Value = T;
  };
  template <class T>
  struct Nullable<std::optional<T>> : std::true_type {
    using Value = T;
  };

  // Reads one cell into `out`; false (with `failed` set) when it cannot.
  template <class T>
  bool read_cell(int column, T& out, std::optional<SqliteError>& failed) const {
    auto value = read_column(column, static_cast<typename Nullable<T>::Value*>(nullptr));
    if (!value) {
      failed = std::move(value.error());
      return false;
    }
    if constexpr (Nullable<T>::value) {
      out = std::move(*value);
    } else {
      if (!*value) {
        failed = null_error(column);
        return false;
      }
      out = std::move(**value);
    }
    return true;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens read-write, creating the file when missing; URI names accepted; no SQLite mutex.
  // Sets the busy timeout.
  static Result<Connection> open(const std::filesystem::path& path);
  // Opens an existing file read-only, never creating it; no SQLite mutex; the busy timeout set.
  static Result<Connection> open_read_only(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares one statement; refuses named parameters.
  Result<Statement> prepare(std::string_view sql);
  // The statement of `sql`, prepared on first use and kept for the connection's life: for the
  // statements a store runs on every change (a task row's upsert), whose parsing costs more than
  // their running. Run it with `run`, which leaves it reset. Valid until the connection is closed
  // or moved from.
  Result<Statement*> cached(std::string_view sql);
  // Runs a batch of statements without parameters.
  Result<void> exec_batch(std::string_view sql);
  // Runs one statement with positional parameters; the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, std::span<const Param> params = {});
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params) {
    return execute(sql, std::span<const Param>(params.begin(), params.size()));
  }

  bool in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  sqlite3* raw() const { return db_; }

  SqliteError last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<Connection> open_with(const std::filesystem::path& path, int flags);
  sqlite3* db_ = nullptr;
  // Finalized before the connection closes.
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cached_;
};

// Begins on construction (`begin`), rolls back on destruction unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };
  static Result<Transaction> begin(Connection& conn, Mode mode = Mode::Deferred);

  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace qor::db
