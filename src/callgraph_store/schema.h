// The call-graph store's database format: one SQLite file per project with nine tables and
// fourteen indexes (files, nodes, refs, file_dependencies, edges, dispatch_hints, type_ref_names,
// backend_file_state, meta), schema version 1 and a fingerprint that names the row layout.
//
// There are no migrations. A store is usable exactly when its `meta` table holds the current
// version, the current fingerprint and the ready flag; a store of another version or fingerprint is
// never converted, it is built again. Opening a file rewrites version and fingerprint but never
// "ready", so readiness is always decided before a file is opened for use (store.h).
//
// Every function here runs on a connection its caller holds (inside a transaction or not).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "db/sqlite.h"

namespace qor::callgraph_store {

inline constexpr std::string_view kSchemaVersionText = "1";

// The schema: CREATE ... IF NOT EXISTS for every table, each followed by its indexes. Running it on
// a store that has the tables changes nothing.
extern const std::string_view kSchemaSql;

// The schema's index statements, in its order, by name. A bulk load drops them and creates them
// again once every row is in: one sorted build per index instead of a random insert per row, and
// index pages filled to the brim. The primary keys and unique constraints stay, so conflicts are
// decided as before.
struct IndexStatement {
  std::string_view name;
  std::string_view create_sql;
};
const std::vector<IndexStatement>& secondary_indexes();

// BLAKE3 of "callgraph_store:v1:positional:raw-ref:v7-lean" as 64 lower-case hex digits. A change
// of the row layout or of any column's meaning needs a new text, hence a new fingerprint.
const std::string& format_fingerprint();

// Writes meta "schema_version" = "1", then "fingerprint"; the first failure ends it.
tl::expected<void, CallgraphStoreError> write_format_meta(db::Connection& conn);

// write_format_meta, skipped when both values are current already: opening a store that every
// bridge start opens then writes nothing, so it costs no flush to disk.
tl::expected<void, CallgraphStoreError> refresh_format_meta(db::Connection& conn);

// Writes meta "ready" = "1"; only a full build does, inside its transaction, after all rows.
tl::expected<void, CallgraphStoreError> write_ready_flag(db::Connection& conn);

// True exactly when "schema_version" is "1", "fingerprint" is the current fingerprint and "ready"
// is "1", each compared byte for byte; a missing row is simply not ready. A failing query (no
// `meta` table, a value that is not text) is an error, not "not ready".
tl::expected<bool, CallgraphStoreError> read_ready_state(db::Connection& conn);

}  // namespace qor::callgraph_store
