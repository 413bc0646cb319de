/*
 * Tells damage to the cache file from failed access to it, and renders an error as text. The kind
 * alone decides both, except that a SQLite error is judged by its result code.
 */
#include "inspect/cache/cache_error.h"

#include <fmt/format.h>

namespace qor::inspect::manager {

bool InspectCacheError::is_damage() const {
  switch (kind_) {
    case Kind::Json:
    case Kind::InvalidHash:
      return true;
    case Kind::Sqlite:
      // The low byte is the primary result code: the extended code 267 masks to 11,
      // SQLITE_CORRUPT.
      return (sqlite_code_ & 0xff) == SQLITE_CORRUPT || (sqlite_code_ & 0xff) == SQLITE_NOTADB;
    default:
      return false;
  }
}

std::string InspectCacheError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("inspect cache io error: {}", cause_);
    case Kind::Sqlite: return fmt::format("inspect cache sqlite error: {}", cause_);
    case Kind::Json: return fmt::format("inspect cache json error: {}", cause_);
    case Kind::LockPoisoned: return fmt::format("inspect cache lock poisoned: {}", cause_);
    case Kind::InvalidHash: return fmt::format("inspect cache invalid blake3 hash: {}", cause_);
  }
  return cause_;
}

}  // namespace qor::inspect::manager
