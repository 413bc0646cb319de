// CallgraphStoreError: the one error of every call-graph store operation that can fail (opening,
// building, refreshing, marking, querying). Callers show it by `message()`: the call-graph
// commands put it into their error bodies, the store's worker and the cold-build thread into log lines.
//
// The eight kinds and their texts are fixed; each constructor below is the conversion from the
// failure it wraps. A plain value, copyable and safe to pass between threads.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "db/sqlite.h"
#include "support/error.h"
#include "support/fs_lock.h"

namespace qor::callgraph_store {

// The reason `Unavailable` carries for a store that fails the readiness rule.
inline constexpr std::string_view kNotReadyReason = "database is missing, stale, or mid-build";

class CallgraphStoreError {
 public:
  struct Io { std::string message; };                 // the operating system's text
  struct Sqlite { db::SqliteError error; };
  struct Json { std::string message; };
  struct Extraction { error::QorError error; };
  struct BuildLock { fs_lock::FsLockError error; };
  struct MissingCallerData { std::string key; };
  struct Unavailable { std::string reason; };
  struct StaleFiles { std::vector<std::string> keys; };
  using Kind = std::variant<Io, Sqlite, Json, Extraction, BuildLock, MissingCallerData, Unavailable, StaleFiles>;
  // Exactly the eight kinds: a looser test (is_constructible) would ask about this class itself.
  template <class K, class V = Kind>
  struct IsKind;
  template <class K, class... Ts>
  struct IsKind<K, std::variant<Ts...>> : std::disjunction<std::is_same<K, Ts>...> {};

  template <class K>
    requires IsKind<K>::value
  CallgraphStoreError(K kind) : kind_(std::move(kind)) {}  // NOLINT: implicit from each kind on purpose
  CallgraphStoreError(db::SqliteError e) : kind_(Sqlite{std::move(e)}) {}      // NOLINT
  CallgraphStoreError(std::error_code ec) : kind_(Io{ec.message()}) {}         // NOLINT
  CallgraphStoreError(fs_lock::FsLockError e) : kind_(BuildLock{e}) {}         // NOLINT
  CallgraphStoreError(error::QorError e) : kind_(Extraction{std::move(e)}) {}  // NOLINT

  const Kind& kind() const { return kind_; }
  template <class K>
  const K* as() const { return std::get_if<K>(&kind_); }

  // "I/O error: {}", "sqlite error: {}", "json error: {}", "callgraph extraction error: {}",
  // "callgraph build lock error: {}", "missing extracted caller data for {}",
  // "callgraph store unavailable: {}", "callgraph store has stale files: {}" (keys joined by ", ").
  std::string message() const;

 private:
  Kind kind_;
};

}  // namespace qor::callgraph_store
