// Where a JavaScript or TypeScript module specifier leads: the source file inside the project that
// an import, export-from or require names. Source first: an import written with the emitted
// extension (./util.js) finds the TypeScript source (util.ts).
//
// Built so far: relative specifiers ("./x", "../x", ".") with extension and index-file probing.
// Bare specifiers (tsconfig "paths", the enclosing package, workspaces) resolve to nothing yet.
// Absolute specifiers never resolve. Nothing here reads node_modules.
//
// Pure functions of the file system; no error is ever reported (anything missing or unreadable is
// simply no file). Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qor::callgraph {

// `from_dir` is the importing file's directory ("." when its path has no parent). The result is an
// existing regular file, canonical whenever canonicalisation succeeds.
std::optional<std::filesystem::path> resolve_js_import(const std::filesystem::path& from_dir,
                                                       std::string_view specifier);

// The candidate itself when it is a regular file; else the candidate with its extension replaced by
// ts, tsx, mts, cts, js, jsx, mjs, cjs (util → util.ts, util.js → util.ts, a.b → a.ts); else, for a
// directory, its first index file.
std::optional<std::filesystem::path> probe_js_candidate(const std::filesystem::path& candidate);

// The first of index.ts, index.tsx, ..., index.cjs in `dir` that is a regular file.
std::optional<std::filesystem::path> probe_index_file(const std::filesystem::path& dir);

}  // namespace qor::callgraph
