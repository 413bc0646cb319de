// DeadCodeSnapshot: what the dead-code scan knows of a project's calls, gathered once per run from
// a call graph of its own: every project file, the names each file exports with their kinds and
// lines, every call site with the text of what it reaches, and the files that are entry points of
// their packages. The dead-code scanner reads it; the category report only asks whether a job
// carries one.
//
// Building one parses and resolves every project file, so projects with more files than
// `max_callgraph_files` get none (and their dead-code report says the call graph is unavailable).
// Building empties the process-wide module-resolution caches of the call graph; other users of
// them rebuild theirs on demand.
//
// Threading: `build_callgraph_snapshot` runs on the dead-code run's worker, with a graph private to
// the call; it spreads the parses and the resolution over the data-parallel pool. A finished
// snapshot is immutable and shared read-only by every holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "parser/file_stamp.h"

namespace qor::inspect::manager {

// One exported name of a built file.
struct SnapshotExport {
  std::string file;    // canonical path of the exporting file
  std::string symbol;  // the exported name
  // The symbol kind's name ("function", "class", ...); "unknown" when no symbol of the file has that
  // name; "default_export" for the record naming the local symbol a file exports as default.
  std::string kind;
  std::uint32_t line = 1;  // the symbol's line; 1 when no symbol has that name
  friend bool operator==(const SnapshotExport&, const SnapshotExport&) = default;
};

// One call site of a built file.
struct SnapshotCall {
  std::string file;    // canonical path of the calling file
  std::string caller;  // the enclosing symbol's scoped name, "<top-level>" outside every symbol
  // "<canonical path>::<symbol>" of the definition when the call resolves, else the callee's name
  // (bare) or "<caller's canonical path>::<its one symbol of that name>". A call on a receiver
  // ("obj.save") carries U+001F and the callee text after that.
  std::string target;
  std::uint32_t line = 0;
  friend bool operator==(const SnapshotCall&, const SnapshotCall&) = default;
};

// The separator between a call's target and the callee text of a call on a receiver.
inline constexpr char kCalleeSeparator = '\x1f';

struct DeadCodeSnapshot {
  // Every project file in the order of the project file list: canonical, or lexically normalised
  // when it cannot be canonicalised (a file that vanished).
  std::vector<std::string> files;
  // Each listed file's stamp, taken before the snapshot read it (none when it could not be
  // taken): a later edit then never passes for what the snapshot saw.
  std::vector<std::optional<parser::FileStamp>> stamps;
  std::vector<SnapshotExport> exports;      // built files in list order, each in its export order
  std::vector<SnapshotCall> outbound_calls;  // built files in list order
  std::chrono::system_clock::time_point built_at;
  std::set<std::filesystem::path> entry_points;  // the listed files that are entry points of a package
  // The library and module entry files of the project's manifests (canonical); every one that is a
  // listed file is among `entry_points`.
  std::set<std::filesystem::path> library_entry_files;
};

// The snapshot of the project at `root`, or none when the project lists more source files than
// `max_callgraph_files` (logged at Info; a list exactly that long is built). Never fails: a file
// that cannot be built is listed but contributes nothing else.
std::shared_ptr<const DeadCodeSnapshot> build_callgraph_snapshot(const std::filesystem::path& root,
                                                                 std::uint64_t max_callgraph_files);

// The callee-name suffix rule: `callee` (the call as written) gets U+001F and itself appended to
// its target when, both trimmed, it contains '.', differs from `short_name`, and its piece after
// the last '.' (trimmed, leading '?' removed) equals `short_name`.
bool takes_callee_suffix(std::string_view callee, std::string_view short_name);

// The path rebuilt from its components: repeated separators, "." components other than a leading
// one and a trailing separator dropped, ".." kept.
std::string lexically_rebuilt(const std::filesystem::path& path);

}  // namespace qor::inspect::manager
