// InspectCacheError: the one error of every inspection-cache operation. Callers that hand it on as
// text (a failed run, a failed result) use `message()`.
//
// A plain value, copyable and safe to pass between threads.
#pragma once

#include <string>
#include <system_error>

#include "db/sqlite.h"

namespace qor::inspect::manager {

class InspectCacheError {
 public:
  // LockPoisoned names a lock left half-updated by a failed thread; our mutexes cannot be left so,
  // and no operation here makes it. It stays so that the kinds and their texts are one table.
  enum class Kind { Io, Sqlite, Json, LockPoisoned, InvalidHash };

  InspectCacheError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  static InspectCacheError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  static InspectCacheError sqlite(const db::SqliteError& e) {
    InspectCacheError out{Kind::Sqlite, e.message};
    out.sqlite_code_ = e.code;
    return out;
  }
  static InspectCacheError json(std::string what) { return {Kind::Json, std::move(what)}; }
  static InspectCacheError invalid_hash(std::string stored) { return {Kind::InvalidHash, std::move(stored)}; }

  Kind kind() const { return kind_; }
  // Whether the file itself is damaged (not a database, corrupt pages, rows that do not decode)
  // rather than the access to it failing.
  bool is_damage() const;
  const std::string& cause() const { return cause_; }
  // "inspect cache io error: {}", "inspect cache sqlite error: {}", "inspect cache json error: {}",
  // "inspect cache lock poisoned: {}", "inspect cache invalid blake3 hash: {}".
  std::string message() const;

 private:
  Kind kind_;
  std::string cause_;
  int sqlite_code_ = 0;
};

}  // namespace qor::inspect::manager
