/*
 * Holds the store's schema text and manages the rows of the meta table that decide whether a store
 * can be used. The SQL text has two uses: it is a script that creates the database, and
 * secondary_indexes scans it for the index statements, so the two cannot drift apart. The meta
 * functions all go through put_meta for writing and meta_value for reading, and both the refresh
 * and the readiness check rest on format_meta_is_current. Errors pass up unchanged at the first
 * failure, and no transaction is opened here, so a caller that needs several writes to land
 * together must open one itself.
 */
#include "callgraph_store/schema.h"

#include <optional>

#include "callgraph_store/keys.h"
#include "parser/file_stamp.h"

namespace qor::callgraph_store {

// Table by table, each with its indexes right behind it; the order is part of the format.
const std::string_view kSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS files (
    path TEXT PRIMARY KEY,
    content_hash TEXT NOT NULL,
    mtime_ns INTEGER NOT NULL,
    size INTEGER NOT NULL,
    lang TEXT NOT NULL,
    is_dead_code_root INTEGER NOT NULL DEFAULT 0,
    is_public_api INTEGER NOT NULL DEFAULT 0,
    surface_fingerprint TEXT NOT NULL,
    indexed_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS nodes (
    id TEXT PRIMARY KEY,
    file_path TEXT NOT NULL,
    name TEXT NOT NULL,
    scoped_name TEXT NOT NULL,
    kind TEXT NOT NULL,
    start_line INTEGER NOT NULL,
    start_col INTEGER NOT NULL,
    end_line INTEGER NOT NULL,
    end_col INTEGER NOT NULL,
    range_ordinal INTEGER NOT NULL,
    signature TEXT,
    exported INTEGER NOT NULL,
    is_default_export INTEGER NOT NULL,
    is_type_like INTEGER NOT NULL,
    is_callgraph_entry_point INTEGER NOT NULL,
    provenance TEXT NOT NULL,
    UNIQUE(file_path, start_line, start_col, end_line, end_col, range_ordinal)
);
CREATE INDEX IF NOT EXISTS idx_nodes_file ON nodes(file_path);
CREATE INDEX IF NOT EXISTS idx_nodes_name ON nodes(name);
CREATE INDEX IF NOT EXISTS idx_nodes_scoped ON nodes(scoped_name);

CREATE TABLE IF NOT EXISTS refs (
    ref_id TEXT PRIMARY KEY,
    caller_node TEXT,
    caller_file TEXT NOT NULL,
    kind TEXT NOT NULL,
    short_name TEXT,
    full_ref TEXT,
    module_path TEXT,
    import_kind TEXT,
    local_name TEXT,
    requested_name TEXT,
    namespace_alias TEXT,
    wildcard INTEGER NOT NULL DEFAULT 0,
    line INTEGER NOT NULL,
    byte_start INTEGER NOT NULL,
    byte_end INTEGER NOT NULL,
    status TEXT NOT NULL,
    target_node TEXT,
    target_file TEXT,
    target_symbol TEXT,
    provenance TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_refs_short_name ON refs(short_name);
CREATE INDEX IF NOT EXISTS idx_refs_caller_file ON refs(caller_file);
CREATE INDEX IF NOT EXISTS idx_refs_caller_node_kind ON refs(caller_node, kind, status);
CREATE INDEX IF NOT EXISTS idx_refs_target_file ON refs(target_file);

CREATE TABLE IF NOT EXISTS file_dependencies (
    file_path TEXT NOT NULL,
    dep_file TEXT NOT NULL,
    PRIMARY KEY(file_path, dep_file)
);
CREATE INDEX IF NOT EXISTS idx_file_dependencies_dep_file ON file_dependencies(dep_file);

CREATE TABLE IF NOT EXISTS edges (
    edge_id TEXT PRIMARY KEY,
    ref_id TEXT NOT NULL,
    source_node TEXT NOT NULL,
    target_node TEXT,
    target_file TEXT NOT NULL,
    target_symbol TEXT NOT NULL,
    kind TEXT NOT NULL,
    line INTEGER NOT NULL,
    provenance TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_edges_source_kind ON edges(source_node, kind);
CREATE INDEX IF NOT EXISTS idx_edges_target_kind ON edges(target_node, kind);
CREATE INDEX IF NOT EXISTS idx_edges_target_file_symbol ON edges(target_file, target_symbol, kind);
CREATE INDEX IF NOT EXISTS idx_edges_ref_id ON edges(ref_id, kind);

CREATE TABLE IF NOT EXISTS dispatch_hints (
    id TEXT PRIMARY KEY,
    method_name TEXT NOT NULL,
    caller_node TEXT NOT NULL,
    file TEXT NOT NULL,
    line INTEGER NOT NULL,
    byte_start INTEGER NOT NULL,
    byte_end INTEGER NOT NULL,
    provenance TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dispatch_hints_method ON dispatch_hints(method_name);

CREATE TABLE IF NOT EXISTS type_ref_names (
    name TEXT PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS backend_file_state (
    backend TEXT NOT NULL,
    workspace_root TEXT NOT NULL,
    file_path TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    status TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY(backend, workspace_root, file_path, content_hash)
);
CREATE INDEX IF NOT EXISTS idx_backend_file_state_file ON backend_file_state(file_path, backend);

CREATE TABLE IF NOT EXISTS meta (
    k TEXT PRIMARY KEY,
    v TEXT NOT NULL
);
)sql";

namespace {

// Only this text is hashed, not kSchemaSql. A table changed without changing the text would keep
// the old fingerprint, and since CREATE TABLE IF NOT EXISTS leaves an existing table alone, an old
// store would still pass as current with its old columns.
constexpr std::string_view kFingerprintText = "callgraph_store:v1:positional:raw-ref:v7-lean";

// The meta key is part of the SQL and only the value is bound, as ?1, so each caller passes a
// statement with exactly one parameter.
tl::expected<void, CallgraphStoreError> put_meta(db::Connection& conn, std::string_view sql, std::string_view value) {
  if (auto done = conn.execute(sql, {value}); !done) return tl::unexpected(done.error());
  return {};
}

// One meta value; absent when the row is missing.
tl::expected<std::optional<std::string>, CallgraphStoreError> meta_value(db::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return tl::unexpected(st.error());
  auto row = st->step();
  if (!row) return tl::unexpected(row.error());
  // A step that succeeds without a row means the key was never written. That is a normal answer,
  // kept apart from a failed query.
  if (!*row) return std::nullopt;
  auto v = st->text(0);
  if (!v) return tl::unexpected(v.error());
  return std::move(*v);
}

// Whether "schema_version" and "fingerprint" hold the current values, byte for byte.
tl::expected<bool, CallgraphStoreError> format_meta_is_current(db::Connection& conn) {
  auto version = meta_value(conn, "SELECT v FROM meta WHERE k = 'schema_version'");
  if (!version) return tl::unexpected(version.error());
  auto fingerprint = meta_value(conn, "SELECT v FROM meta WHERE k = 'fingerprint'");
  if (!fingerprint) return tl::unexpected(fingerprint.error());
  // An absent value compares unequal to any text, so a missing row makes the format not current
  // without a separate check.
  return *version == kSchemaVersionText && *fingerprint == format_fingerprint();
}

}  // namespace

// Built on the first call and kept for the life of the process. The names and statements are views
// into kSchemaSql rather than copies, which works because that text is a string literal.
const std::vector<IndexStatement>& secondary_indexes() {
  static const std::vector<IndexStatement> list = [] {
    constexpr std::string_view kCreate = "CREATE INDEX IF NOT EXISTS ";
    std::vector<IndexStatement> out;
    // The search finds only this exact spelling, so an index written as CREATE UNIQUE INDEX or
    // without IF NOT EXISTS would be left out of the list. Starting again at at + 1 is enough to
    // move past the current match.
    for (std::size_t at = kSchemaSql.find(kCreate); at != std::string_view::npos; at = kSchemaSql.find(kCreate, at + 1)) {
      // The statement runs to the first semicolon, so an index definition must not contain one
      // inside, for example in a quoted literal.
      const std::size_t end = kSchemaSql.find(';', at);
      const std::size_t name_at = at + kCreate.size();
      // The name ends at the next space: for "CREATE INDEX IF NOT EXISTS idx_nodes_file ON
      // nodes(file_path);" the prefix is 27 characters, the name is "idx_nodes_file", and end + 1
      // - at keeps the semicolon in the statement.
      out.push_back({kSchemaSql.substr(name_at, kSchemaSql.find(' ', name_at) - name_at),
                     kSchemaSql.substr(at, end + 1 - at)});
    }
    return out;
  }();
  return list;
}

const std::string& format_fingerprint() {
  // Hashed once on first use; later calls return a reference to the same string, so callers may
  // hold it.
  static const std::string fingerprint = to_hex(parser::content_hash_of(kFingerprintText));
  return fingerprint;
}

tl::expected<void, CallgraphStoreError> write_format_meta(db::Connection& conn) {
  if (auto done = put_meta(conn, "INSERT OR REPLACE INTO meta(k, v) VALUES('schema_version', ?1)", kSchemaVersionText);
      !done) {
    return done;
  }
  // If this second write fails outside a transaction, the new version stays beside the old
  // fingerprint. The format check needs both values, so such a store does not count as current.
  return put_meta(conn, "INSERT OR REPLACE INTO meta(k, v) VALUES('fingerprint', ?1)", format_fingerprint());
}

tl::expected<void, CallgraphStoreError> refresh_format_meta(db::Connection& conn) {
  auto current = format_meta_is_current(conn);
  // A failed read is returned as an error and does not lead to a rewrite; only a successful read
  // that finds a difference does.
  if (!current) return tl::unexpected(current.error());
  if (*current) return {};
  return write_format_meta(conn);
}

tl::expected<void, CallgraphStoreError> write_ready_flag(db::Connection& conn) {
  return put_meta(conn, "INSERT OR REPLACE INTO meta(k, v) VALUES('ready', ?1)", "1");
}

// Must run before refresh_format_meta. A store with an old fingerprint and "ready" = "1" gives
// false here, but once the refresh has written the current fingerprint the same store would give
// true, although its rows still have the old layout.
tl::expected<bool, CallgraphStoreError> read_ready_state(db::Connection& conn) {
  auto format = format_meta_is_current(conn);
  if (!format) return tl::unexpected(format.error());
  // Read even when the format is already known to differ, so a failing query is reported in either
  // case.
  auto ready = meta_value(conn, "SELECT v FROM meta WHERE k = 'ready'");
  if (!ready) return tl::unexpected(ready.error());
  return *format && *ready == "1";
}

}  // namespace qor::callgraph_store
