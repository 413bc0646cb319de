// The cold build: one open store filled with the whole call graph of its project. Every file is
// extracted in parallel on a small private pool while the calling thread, under the store's mutex
// and in one transaction, empties every table and writes each file's rows and resolved references
// in list order as they arrive, dropping them once written: memory holds a bounded window of
// files, not the project. Then the store-wide heuristic pass runs and the ready flag is set.
// Readers see the previous content or the complete new one, never a mixture; a failed build leaves
// the store as it was.
//
// Runs on its caller's thread (the cold-build thread of a fresh build, or the store's worker after
// an ignore-rule change); only the extraction runs on other threads.
//
// With QOR_BENCH_COLD set (to anything, the empty text included) the four phase times go to
// standard error, never to standard output, which carries the protocol: the extraction from its
// start to its last file, the index and the resolution summed over files, and the database phase
// whole (it overlaps the extraction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/store.h"
#include "parser/file_stamp.h"
#include "parser/languages.h"

namespace qor::callgraph_store {

struct ColdBuildStats {
  std::uint64_t elapsed_ms = 0;
  std::vector<std::string> stale_files;  // keys of the files that could not be extracted, in list order
  std::uint64_t files = 0;               // files extracted and written
  std::uint64_t nodes = 0;
  std::uint64_t refs = 0;   // resolved references written, of every kind
  std::uint64_t edges = 0;  // positional edges plus the heuristic pass's

  friend bool operator==(const ColdBuildStats&, const ColdBuildStats&) = default;
};

// False for the languages whose references resolve against their own file's index alone: such a
// file's references can be resolved as soon as it is extracted.
bool resolves_across_files(parser::LangId lang);

// The extraction threads' name: "qor-callgraph-build-{index}", of which the kernel shows the
// first 15 bytes.
inline constexpr std::string_view kBuildThreadPrefix = "qor-callgraph-build-";

// Half the processors, rounded up, 1 to 8.
std::size_t build_pool_size(std::size_t processors);

// Runs `body(i)` for every i in [0, items) on a private pool of build_pool_size(processors)
// threads, created for the call and joined before it returns; when the pool cannot be started, on
// the process-wide pool after a warning.
void for_each_on_build_pool(std::size_t items, std::size_t processors, const std::function<void(std::size_t)>& body);

// `for_each_on_build_pool` on a thread of its own, so that the calling thread can take the results
// as they come; the caller's run cache of file-system answers goes along. `join` first calls
// `stop` (which must release every maker waiting for room), then waits for the pool, and answers
// the milliseconds from the start to the pool's last item; the destructor joins too.
class BuildPoolThread {
 public:
  BuildPoolThread(std::size_t items, std::size_t processors, std::function<void(std::size_t)> body,
                  std::function<void()> stop);
  ~BuildPoolThread();
  BuildPoolThread(const BuildPoolThread&) = delete;
  BuildPoolThread& operator=(const BuildPoolThread&) = delete;

  std::uint64_t join();

 private:
  std::function<void()> stop_;
  std::uint64_t elapsed_ms_ = 0;
  std::thread thread_;
};

// The project's source files as the walk yields them (every file whose language the parser
// detects): what a build reads when it is given no list.
std::vector<std::string> walk_source_files(const std::filesystem::path& root);

// A file of that walk with its status, none when it could not be read.
struct WalkedFile {
  std::string path;
  std::optional<parser::FileMeta> meta;
};
// The same files in the same order, walked on the data-parallel pool with each file's status taken
// where it is found: a store opened from disk compares every file's size and time with its own.
std::vector<WalkedFile> walk_source_files_with_status(const std::filesystem::path& root);

// `files` are absolute or relative to the root; an empty list walks the project.
tl::expected<ColdBuildStats, CallgraphStoreError> cold_build(CallgraphStore& store,
                                                             const std::vector<std::filesystem::path>& files);
// The same with the processor count the pool is sized from given (the machine's, above).
tl::expected<ColdBuildStats, CallgraphStoreError> cold_build(CallgraphStore& store,
                                                             const std::vector<std::filesystem::path>& files,
                                                             std::size_t processors);

}  // namespace qor::callgraph_store
