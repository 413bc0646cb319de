/*
 * Writes the rows of an extracted file and its resolved references into the store.
 * RowWriter::prepare compiles one insert per table plus the backend state writer, and the insert
 * methods bind each row's fields by position and run them again for every row. Parameters mostly
 * view strings owned by the rows, so the rows must outlive each run. The first failing statement
 * ends a method with its error and leaves the rows written before it to the caller's transaction.
 * The free functions do the same for a single file or reference with a writer of their own.
 */
#include "callgraph_store/row_writer.h"

#include <limits>

#include "callgraph_store/keys.h"
#include "callgraph_store/node.h"
#include "support/wall_clock.h"

namespace qor::callgraph_store {
namespace {

// A conflicting row is replaced whole, not updated, so is_dead_code_root and is_public_api go back
// to 0 each time a file is written. Being literals, they take no parameter: ?6 is already the
// fingerprint.
constexpr std::string_view kFilesSql =
    "INSERT OR REPLACE INTO files(path, content_hash, mtime_ns, size, lang, is_dead_code_root, is_public_api, "
    "surface_fingerprint, indexed_at) VALUES(?1, ?2, ?3, ?4, ?5, 0, 0, ?6, ?7)";
constexpr std::string_view kNodesSql =
    "INSERT OR REPLACE INTO nodes(id, file_path, name, scoped_name, kind, start_line, start_col, end_line, end_col, "
    "range_ordinal, signature, exported, is_default_export, is_type_like, is_callgraph_entry_point, provenance) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
// The pair is the entire row, so when it is already there nothing needs updating and the insert is
// ignored.
constexpr std::string_view kDependencySql = "INSERT OR IGNORE INTO file_dependencies(file_path, dep_file) VALUES(?1, ?2)";
constexpr std::string_view kHintsSql =
    "INSERT OR REPLACE INTO dispatch_hints(id, method_name, caller_node, file, line, byte_start, byte_end, provenance) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// The numbered parameters follow the order of the array in insert_resolved_ref. A new column has
// to be added at the same position in the column list, the values and that array, or later values
// land in the wrong columns.
constexpr std::string_view kRefsSql =
    "INSERT OR REPLACE INTO refs(ref_id, caller_node, caller_file, kind, short_name, full_ref, module_path, "
    "import_kind, local_name, requested_name, namespace_alias, wildcard, line, byte_start, byte_end, status, "
    "target_node, target_file, target_symbol, provenance) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)";
constexpr std::string_view kEdgesSql =
    "INSERT OR REPLACE INTO edges(edge_id, ref_id, source_node, target_node, target_file, target_symbol, kind, line, "
    "provenance) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Keeps a missing value apart from an empty one: the first is bound as null, the second as empty
// text. The result views the string inside `v`, so it must not be called on a temporary that ends
// before the statement runs.
db::Param opt(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return std::string_view(*v);
}

// SQLite integers are signed 64-bit. A larger value is held at the maximum instead of wrapping to
// a negative number: 9223372036854775808 is stored as 9223372036854775807.
db::Param num(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

db::Param flag(bool b) { return std::int64_t{b ? 1 : 0}; }

// The text, or an empty one for a column that has no null.
std::string_view text_or_empty(const std::optional<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); }

// The division drops the fraction: 1,999,999,999 nanoseconds give 1 second.
std::int64_t unix_seconds_now() { return static_cast<std::int64_t>(wall_clock::unix_nanos() / 1'000'000'000); }

// One run of a prepared statement, its failure as the store's error.
tl::expected<void, CallgraphStoreError> run(db::Statement& st, std::span<const db::Param> params) {
  if (auto done = st.run(params); !done) return tl::unexpected(done.error());
  return {};
}

}  // namespace

// Nanoseconds since the epoch, held within 0 and the 64-bit maximum; a time before 1970 becomes 0.
// 2 s and 5 ns give 2000000005.
std::int64_t mtime_ns(const parser::Mtime& mtime) {
  if (mtime.sec < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Tests the limit by division, since the multiplication itself could overflow. With nsec 0 the
  // largest sec let through is 9223372036; with nsec 900000000 it is 9223372035, because one
  // second more would pass the maximum once the nanoseconds are added.
  if (mtime.sec > (kMax - mtime.nsec) / 1'000'000'000) return kMax;
  return mtime.sec * 1'000'000'000 + mtime.nsec;
}

// Six neighbouring parameters share one type, so the compiler does not notice two of them swapped.
// Their order must match the call at the end of prepare.
RowWriter::RowWriter(db::Statement files, db::Statement nodes, db::Statement deps, db::Statement hints,
                     db::Statement refs, db::Statement edges, BackendStateWriter backend_state)
    : files_(std::move(files)),
      nodes_(std::move(nodes)),
      deps_(std::move(deps)),
      hints_(std::move(hints)),
      refs_(std::move(refs)),
      edges_(std::move(edges)),
      backend_state_(std::move(backend_state)) {}

// A writer exists only when every statement has been prepared; on a failure those already made are
// released on return.
tl::expected<RowWriter, CallgraphStoreError> RowWriter::prepare(db::Connection& conn) {
  auto files = conn.prepare(kFilesSql);
  if (!files) return tl::unexpected(files.error());
  auto nodes = conn.prepare(kNodesSql);
  if (!nodes) return tl::unexpected(nodes.error());
  auto deps = conn.prepare(kDependencySql);
  if (!deps) return tl::unexpected(deps.error());
  auto hints = conn.prepare(kHintsSql);
  if (!hints) return tl::unexpected(hints.error());
  auto refs = conn.prepare(kRefsSql);
  if (!refs) return tl::unexpected(refs.error());
  auto edges = conn.prepare(kEdgesSql);
  if (!edges) return tl::unexpected(edges.error());
  auto backend = BackendStateWriter::prepare(conn);
  if (!backend) return tl::unexpected(backend.error());
  return RowWriter(std::move(*files), std::move(*nodes), std::move(*deps), std::move(*hints), std::move(*refs),
                   std::move(*edges), std::move(*backend));
}

KeySet dependency_keys(const std::vector<RawRef>& refs) {
  // A file's calls share one dependency set: each distinct set is merged once, not once per call.
  KeySet keys;
  // Compares addresses, not contents, and only with the set just before: references with sets A,
  // A, A, B cost two merges. In the order A, B, A the first set is merged again, which costs time
  // but adds no key.
  const KeySet* last = nullptr;
  for (const RawRef& ref : refs) {
    const KeySet& set = ref.candidate_files.get();
    if (&set == last) continue;
    last = &set;
    keys.insert(set.begin(), set.end());
  }
  return keys;
}

tl::expected<void, CallgraphStoreError> RowWriter::insert_file_rows(std::string_view root, const FileRows& rows,
                                                                    const KeySet& dependencies) {
  // Named locals because the parameters below only view their text, which has to live until the
  // files row is written.
  const std::string hash = to_hex(rows.stamp.content_hash);
  const std::string lang = lang_store_name(rows.lang);
  {
    const db::Param params[] = {std::string_view(rows.key),  std::string_view(hash),
                                mtime_ns(rows.stamp.mtime),  num(rows.stamp.size),
                                std::string_view(lang),      std::string_view(rows.surface_fingerprint),
                                unix_seconds_now()};
    if (auto done = run(files_, params); !done) return done;
  }
  // Each node is stored under its own file_path, the column by which RowDeleter later removes a
  // file's nodes.
  for (const NodeRow& n : rows.nodes) {
    const db::Param params[] = {std::string_view(n.id),
                                std::string_view(n.file_path),
                                std::string_view(n.name),
                                std::string_view(n.scoped_name),
                                std::string_view(n.kind),
                                num(n.start_line),
                                num(n.start_col),
                                num(n.end_line),
                                num(n.end_col),
                                num(n.range_ordinal),
                                opt(n.signature),
                                flag(n.exported),
                                flag(n.is_default_export),
                                flag(n.is_type_like),
                                flag(n.is_callgraph_entry_point),
                                kTreeSitterProvenance};
    if (auto done = run(nodes_, params); !done) return done;
  }
  // The set is passed in and rows.raw_refs is not read here: while resolve_files runs its sink, a
  // file's raw references are moved out into the ResolvedRef rows.
  for (const std::string& dep : dependencies) {
    const db::Param params[] = {std::string_view(rows.key), std::string_view(dep)};
    if (auto done = run(deps_, params); !done) return done;
  }
  // The hint's own file goes into the column that hint deletes search. A RowDeleter that has read
  // the hinted files must be told of this write through hints_written, or it will skip the file's
  // next hints delete.
  for (const DispatchHintRow& h : rows.dispatch_hints) {
    const db::Param params[] = {std::string_view(h.id),   std::string_view(h.method_name), std::string_view(h.caller_node),
                                std::string_view(h.file), num(h.line),                     num(h.byte_start),
                                num(h.byte_end),          kTreeSitterProvenance};
    if (auto done = run(hints_, params); !done) return done;
  }
  // Comes last, so the file is marked fresh for this content hash only after all its other rows
  // were written. A failure above returns before this point.
  return backend_state_.write(root, rows.key, rows.stamp.content_hash, "fresh");
}

// Writes the reference row whatever its status is, then the edge if there is one. An unresolved
// reference thus keeps its row with null targets, where a later pass can find it.
tl::expected<void, CallgraphStoreError> RowWriter::insert_resolved_ref(const ResolvedRef& ref) {
  const RawRef& r = ref.row;
  {
    const db::Param params[] = {std::string_view(r.ref_id),
                                opt(r.caller_node),
                                std::string_view(r.caller_file),
                                std::string_view(r.kind),
                                opt(r.short_name),
                                r.full_ref ? db::Param(std::string_view(r.full_ref.get())) : db::Param(nullptr),
                                opt(r.module_path),
                                opt(r.import_kind),
                                opt(r.local_name),
                                opt(r.requested_name),
                                opt(r.namespace_alias),
                                flag(r.wildcard),
                                num(r.line),
                                num(r.byte_start),
                                num(r.byte_end),
                                ref.status,
                                opt(ref.target_node),
                                opt(ref.target_file),
                                opt(ref.target_symbol),
                                kTreeSitterProvenance};
    if (auto done = run(refs_, params); !done) return done;
  }
  // Nothing is deleted here for a reference that had an edge before and has none now; the caller
  // removes old edges first, for instance through RowDeleter.
  if (!ref.edge) return {};
  // An edge exists only for a call made from a node that resolved to a target.
  const db::Param params[] = {ref.edge->edge_id(),                  std::string_view(r.ref_id),
                              text_or_empty(r.caller_node),         opt(ref.target_node),
                              text_or_empty(ref.target_file),       text_or_empty(ref.target_symbol),
                              std::string_view("call"),             num(r.line),
                              kTreeSitterProvenance};
  return run(edges_, params);
}

// Takes the dependencies from the raw references, so `rows` must still hold them. They are the
// candidate files only; the target that resolution adds in ResolvedRef::dependency_files is not
// among them. All statements are prepared for this one file, so a loop should hold a RowWriter.
tl::expected<void, CallgraphStoreError> insert_file_rows(db::Connection& conn, std::string_view root,
                                                         const FileRows& rows) {
  auto writer = RowWriter::prepare(conn);
  if (!writer) return tl::unexpected(writer.error());
  return writer->insert_file_rows(root, rows, dependency_keys(rows.raw_refs));
}

// Prepares every statement for a single reference, which is costly when repeated for many.
tl::expected<void, CallgraphStoreError> insert_resolved_ref(db::Connection& conn, const ResolvedRef& ref) {
  auto writer = RowWriter::prepare(conn);
  if (!writer) return tl::unexpected(writer.error());
  return writer->insert_resolved_ref(ref);
}

}  // namespace qor::callgraph_store
