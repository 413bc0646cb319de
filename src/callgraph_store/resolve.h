// Reference resolution: each raw reference of an extracted file becomes a ResolvedRef, in memory,
// proved through what its own file says: Rust module paths and use declarations, JavaScript and
// TypeScript imports followed through re-exports, and the file's own symbols. A call made from a
// known node also gets its positional edge. What cannot be proved stays "unresolved" for the
// store-wide heuristic pass; only calls are resolved, every other kind passes through.
//
// Reads only the ResolutionContext (resolution_index.h): no database, no file system apart from
// the context's one-time crate-map walk. Runs on the thread of the build or refresh, or on several
// threads at once through `resolve_files`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/resolution_index.h"
#include "callgraph_store/rows.h"

namespace qor::callgraph_store {

inline constexpr std::string_view kStatusResolved = "resolved";             // through a path, use or import
inline constexpr std::string_view kStatusResolvedLocal = "resolved_local";  // a symbol of the caller's file
inline constexpr std::string_view kStatusUnresolved = "unresolved";

// The positional edge of a resolved call. Its other columns are the reference's own: source_node is
// the row's caller_node, target_file, target_symbol and target_node the ref's targets, kind "call"
// and line the row's line; kept once, on the reference.
struct EdgeRow {
  // Hex BLAKE3 of ref_id, a zero byte and "edge": writing it twice replaces it. Kept in place, as
  // every resolved call has one.
  std::array<char, 64> id{};

  std::string_view edge_id() const { return {id.data(), id.size()}; }
  static EdgeRow for_ref(std::string_view ref_id);

  friend bool operator==(const EdgeRow&, const EdgeRow&) = default;
};

struct ResolvedRef {
  RawRef row;
  std::string_view status = kStatusUnresolved;
  std::optional<std::string> target_file{};
  std::optional<std::string> target_symbol{};
  std::optional<std::string> target_node{};
  std::optional<EdgeRow> edge{};

  // The row's dependency files, with the target file added for a resolved call.
  KeySet dependency_files() const;
};

// Whether a call by a bare name is linked to a function of another file (through module paths,
// use declarations or imports): in Rust and the JavaScript family. Elsewhere such a call is linked
// only to a function of its own file.
bool links_plain_calls_across_files(parser::LangId lang);

// Re-export chains are followed this deep at most: 17 files along one chain.
inline constexpr int kMaxExportDepth = 16;

// Resolves one reference. The only error is MissingCallerData, for a call whose file has no
// extraction in the context.
tl::expected<ResolvedRef, CallgraphStoreError> resolve_raw_ref(RawRef row, const ResolutionContext& context);
// The same with the memory of the calling thread: threads resolving against one context at once
// each pass their own scratch.
tl::expected<ResolvedRef, CallgraphStoreError> resolve_raw_ref(RawRef row, const ResolutionContext& context,
                                                               ResolverScratch& scratch);

// The references of each file, files in parallel on up to `processors` threads: `resolved(i, refs)`
// is called for every file in list order (a file waits until those before it are through), on
// the calling thread, with that file's references in their order; it returns false to stop the
// run. The first resolution error stops the run too and is returned. At most a bounded window of
// files is resolved ahead of the one being handed over, so memory holds that window, not the
// project. The context must not change during the run. A file's raw references are moved into
// its ResolvedRef rows while they are resolved and back into the file once `resolved` is through
// with them, so that they are freed with the file, after the run, by whoever releases it.
using ResolvedFileSink = std::function<tl::expected<bool, CallgraphStoreError>(std::size_t file,
                                                                               std::vector<ResolvedRef>& refs)>;
tl::expected<void, CallgraphStoreError> resolve_files(std::vector<FileRows*> files, const ResolutionContext& context,
                                                      std::size_t processors, const ResolvedFileSink& resolved);

// Where `name`, as exported by `file`, is defined: the file's default export, an alias of its
// export lists (export { local as name }: the local name), its own export, else the first of its
// re-exports that leads somewhere. Answers are remembered in the context's export cache, so a web
// of barrels re-exporting "*" from each other costs each (file, name, depth) once per build, not
// once per path to it and per reference.
std::optional<ExportTarget> resolve_export(const ResolutionContext& context, const std::string& file,
                                           std::string_view name, int depth = 0);

// The target the file's index records for an import specifier; none when there is none.
std::optional<std::string> import_target_of(const ResolutionContext& context, const std::string& file,
                                            const std::string& specifier);

// `found`, else the file's default export, else none.
std::optional<ExportTarget> default_export_or(std::optional<ExportTarget> found, const ResolutionContext& context,
                                              const std::string& file);

// (file, "<default:NAME>") with the key's last component: the name an anonymous default export has.
ExportTarget synthetic_default_target(std::string_view file);

// The module segments, counted from the crate root, that a path written in `caller_file` names:
// self, crate, super, or (anything else) a sibling of the caller's module.
std::vector<std::string> rust_use_module_path(std::string_view caller_file, const std::vector<std::string>& segments);

// The extracted file of module `segments` below the source directory `src_dir` (a store key):
// dir/a/b.rs, then dir/a/b/mod.rs. With no segments the crate root: lib.rs, else main.rs (a
// binary-only package).
std::optional<std::string> rust_module_file(const ResolutionContext& context, std::string_view src_dir,
                                            const std::vector<std::string>& segments);

// rust_module_file below the caller's own crate source directory. A src/main.rs caller with no
// segments is its own crate root: `crate::f()` there means main.rs, not lib.rs.
std::optional<std::string> rust_module_file_for_caller(const ResolutionContext& context, std::string_view caller_file,
                                                       const std::vector<std::string>& segments);

}  // namespace qor::callgraph_store
