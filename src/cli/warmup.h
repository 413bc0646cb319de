// The warm-up mode (`qor warmup`): builds a project's indexes ahead of time so that a later bridge
// finds them ready. It runs the bridge's own code: a context, a `configure` of its own making, the
// call-graph store request, and the idle tick's build-result steps, polled until every selected
// area is ready, failed or disabled, or the time limit passes. It serves no requests and never
// drains the file watcher.
//
// Threading: everything here runs on the calling thread; the builds run on the threads configure
// and the call-graph store request start, and report through the context's channels.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::cli::warmup {

// The whole mode, given the arguments after "warmup": 0 when every area settled (or after the
// usage text), 1 on time-out or a failed configure, 2 on a bad argument or storage root.
int run(std::span<const std::string> args);

// QOR_STORAGE_DIR unchanged, else $HOME (or $USERPROFILE, or $TMPDIR, or /tmp)/.cache/qor.
// The error is the text to print when the candidate is not absolute.
tl::expected<std::string, std::string> resolve_storage_root();

// Sets FASTEMBED_CACHE_DIR to <storage_root>/semantic/models unless it is already set.
void default_model_cache_dir(const std::string& storage_root);

struct WarmupOptions {
  std::optional<std::string> root;
  bool search = true;
  bool semantic = true;
  bool callgraph = true;
  std::uint64_t timeout_ms = 600000;
  bool quiet = false;
  bool force = false;
  bool help = false;
};

// The three usage lines, each ending in a line feed.
extern const std::string_view kUsage;

// The arguments after "warmup"; the first fault ends parsing with its text.
tl::expected<WarmupOptions, std::string> parse_args(std::span<const std::string> args);

// The argument after args[at] (moving `at` onto it), or "{option} requires a value" /
// "{option} requires a valid UTF-8 value".
tl::expected<std::string, std::string> take_value(std::span<const std::string> args, std::size_t& at,
                                                  std::string_view option);

// An area's state in one polling turn.
struct Building {
  std::string what;
};
struct Ready {};
struct Disabled {};
struct Failed {
  std::string why;
};
using WarmupAreaState = std::variant<Building, Ready, Disabled, Failed>;

// "building (...)", "ready", "disabled", "failed (...)".
std::string state_text(const WarmupAreaState& state);

// The configure request the mode sends: id "warmup-configure", session "warmup", harness
// "opencode", the selected search and semantic areas, and "_bypass_size_limits" with `force`.
protocol::RawRequest configure_request(const std::string& root, const std::string& storage_root,
                                       const WarmupOptions& options);

// Runs that request through the configure command; the error is "qor warmup configure failed
// ({code}): {message}".
tl::expected<void, std::string> configure_project(context::AppContext& ctx, const std::string& root,
                                                  const std::string& storage_root, const WarmupOptions& options);

// What asking for the call-graph store at the start gave.
struct CallgraphStart {
  enum class Kind { Disabled, Ready, BuildRunning, Failed };
  Kind kind = Kind::Disabled;
  std::string error;  // Failed only
};

// Asks the context for the store (opening it, or starting the cold build). A worktree whose main
// checkout has built no store yet fails: a worktree never builds a shared store itself.
CallgraphStart start_callgraph(context::AppContext& ctx);

// The four areas in output order.
inline constexpr std::string_view kAreaNames[] = {"search_index", "semantic_index", "symbol_cache", "callgraph_store"};

// One polling turn's states, in the order of kAreaNames. Reads the context only.
std::vector<WarmupAreaState> area_states(context::AppContext& ctx, const CallgraphStart& start);

// Folds what the builds delivered since the last turn into the context: the idle tick's
// search-index, call-graph (when selected) and semantic build-result steps.
void collect_build_results(context::AppContext& ctx, bool callgraph);

// Prints "qor warmup: {area} {text}" when `text` differs from `last`, and remembers it.
void print_if_changed(std::string_view area, const std::string& text, std::string& last);

// Polls every 250 ms until no area is building ("qor warmup: ready" unless quiet), or returns the
// time-out text once `timeout_ms` have passed.
tl::expected<void, std::string> wait_until_ready(context::AppContext& ctx, const WarmupOptions& options,
                                                 const CallgraphStart& start);

}  // namespace qor::cli::warmup
