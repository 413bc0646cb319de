/*
 * Turns the arguments into one configure request, lets the bridge's own commands start the builds,
 * and polls until no area is still building. run fixes the order: parse, check the root, settle
 * the storage root and the model cache variable, configure, ask for the call-graph store, wait.
 * The AppContext is the state the steps share: a polling turn first folds finished build results
 * into it and then reads the area states out of it. Errors travel as text inside tl::expected up
 * to run, which prints them on stderr and picks the exit status.
 */
#include "cli/warmup.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "callgraph_store/module.h"
#include "commands/configure.h"  // the mode sends the bridge's own configure, not a copy of it
#include "context/context.h"
#include "storage/cache_root.h"
#include "storage/layout.h"
#include "support/text.h"
#include "search_index/module.h"
#include "semantic_index/module.h"

namespace qor::cli::warmup {

// A variable that is set but empty is not the same as an unset one: getenv then returns a non-null
// pointer, the candidate becomes empty, and the call ends in the error instead of falling back to
// the home cache root.
tl::expected<std::string, std::string> resolve_storage_root() {
  std::string candidate;
  if (const char* dir = std::getenv("QOR_STORAGE_DIR")) {
    candidate = dir;
  } else {
    candidate = storage::home_cache_root().string();
  }
  // The empty test has to come first, because front() on an empty string is undefined.
  if (candidate.empty() || candidate.front() != '/') {
    return tl::unexpected(fmt::format("QOR_STORAGE_DIR must be absolute when set: {}", candidate));
  }
  return candidate;
}

// This changes the environment of the whole process, so run calls it before the context exists and
// before configure starts any build thread; setenv while another thread reads the environment is a
// data race. A variable that is already set wins, even when its value is empty.
void default_model_cache_dir(const std::string& storage_root) {
  if (std::getenv("FASTEMBED_CACHE_DIR")) return;
  auto dir = storage::model_cache_dir(storage_root);
  ::setenv("FASTEMBED_CACHE_DIR", dir.c_str(), 0);
}

const std::string_view kUsage =
    "qor warmup --root <absolute-path> [--only <areas>] [--timeout <ms>] [--quiet] [--force]\n"
    "  --only   comma-separated subset to warm: search, semantic, callgraph (default: all)\n"
    "  --force  bypass file-count caps (callgraph + semantic) to fully index a large repo\n";

// The next argument is taken whatever it looks like: for "--root --quiet" the root becomes
// "--quiet", which run later refuses because it does not start with '/'. On a missing value `at`
// stays where it was; with a single argument and at = 0, 0 + 1 >= 1 gives the error.
tl::expected<std::string, std::string> take_value(std::span<const std::string> args, std::size_t& at,
                                                  std::string_view option) {
  if (at + 1 >= args.size()) return tl::unexpected(fmt::format("{} requires a value", option));
  ++at;
  if (!text::is_valid_utf8(args[at])) return tl::unexpected(fmt::format("{} requires a valid UTF-8 value", option));
  return args[at];
}

namespace {

// An optional "+" and decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_millis(std::string_view value) {
  // One plus at most is dropped: "++5" leaves "+5", whose first character fails the digit test,
  // and a lone "+" leaves nothing and is refused by the next check.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before the multiplication, since unsigned arithmetic would wrap silently.
    // With n = 1844674407370955161 a digit 5 still fits, as the bound is that same number and the
    // result is exactly UINT64_MAX; a digit 6 lowers the bound to 1844674407370955160 and the
    // value is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

// Options may come in any order, and a repeated one overrides its earlier value. Help does not end
// the loop, so a fault after "--help" is still an error. Whether a root was given at all is left
// to run, which must let a bare "--help" through.
tl::expected<WarmupOptions, std::string> parse_args(std::span<const std::string> args) {
  WarmupOptions o;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string& arg = args[at];
    if (!text::is_valid_utf8(arg)) return tl::unexpected(std::string("arguments must be valid UTF-8"));
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--root") {
      // take_value moves `at`, but `arg` is a reference bound to the option itself, so the error
      // text still names the option and not its value.
      auto value = take_value(args, at, arg);
      if (!value) return tl::unexpected(value.error());
      o.root = std::move(*value);
    } else if (arg == "--only") {
      auto value = take_value(args, at, arg);
      if (!value) return tl::unexpected(value.error());
      // The list replaces the defaults instead of adding to them, so all three flags are cleared
      // first; a second --only discards the first in the same way.
      o.search = o.semantic = o.callgraph = false;
      std::string_view rest = *value;
      while (true) {
        const auto comma = rest.find(',');
        // Without a comma, find gives npos and substr takes the whole rest. "search, ,callgraph"
        // splits into "search", an empty piece after trimming, and "callgraph"; the empty piece is
        // skipped without an error.
        const std::string_view piece = text::trim_whitespace(rest.substr(0, comma));
        if (piece == "search") {
          o.search = true;
        } else if (piece == "semantic") {
          o.semantic = true;
        } else if (piece == "callgraph") {
          o.callgraph = true;
        } else if (!piece.empty()) {
          return tl::unexpected(
              fmt::format("--only: unknown area '{}' (expected search, semantic, or callgraph)", piece));
        }
        // Must leave before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut
        // off and the loop would never end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      // Reached with no flag set when the value held nothing but commas and blanks, such as ",".
      if (!o.search && !o.semantic && !o.callgraph) {
        return tl::unexpected(std::string("--only requires at least one of: search, semantic, callgraph"));
      }
    } else if (arg == "--timeout") {
      auto value = take_value(args, at, arg);
      if (!value) return tl::unexpected(value.error());
      auto ms = parse_millis(*value);
      if (!ms) return tl::unexpected(fmt::format("--timeout must be milliseconds, got {}", *value));
      // parse_millis accepts "0" and "+0" as numbers, so zero needs a refusal of its own.
      if (*ms == 0) return tl::unexpected(std::string("--timeout must be greater than 0"));
      o.timeout_ms = *ms;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--force") {
      o.force = true;
    } else {
      return tl::unexpected(fmt::format("unknown warmup argument: {}", arg));
    }
  }
  return o;
}

// std::visit needs an overload for every alternative, so a state added to the variant without a
// text here does not compile. No overload returns an empty string, and print_if_changed depends on
// that for its first line.
std::string state_text(const WarmupAreaState& state) {
  struct Text {
    std::string operator()(const Building& b) const { return fmt::format("building ({})", b.what); }
    std::string operator()(const Ready&) const { return "ready"; }
    std::string operator()(const Disabled&) const { return "disabled"; }
    std::string operator()(const Failed& f) const { return fmt::format("failed ({})", f.why); }
  };
  return std::visit(Text{}, state);
}

// The call-graph choice has no field in this request; run acts on it after configure, through
// start_callgraph. The size-limit key is left out entirely without --force, not sent as false.
protocol::RawRequest configure_request(const std::string& root, const std::string& storage_root,
                                       const WarmupOptions& options) {
  nlohmann::json params = nlohmann::json::object();
  params["project_root"] = root;
  params["harness"] = "opencode";
  params["search_index"] = options.search;
  params["semantic_search"] = options.semantic;
  params["storage_dir"] = storage_root;
  if (options.force) params["_bypass_size_limits"] = true;
  protocol::RawRequest req;
  req.id = "warmup-configure";
  req.command = "configure";
  req.session_id = "warmup";
  req.params = std::move(params);
  return req;
}

tl::expected<void, std::string> configure_project(context::AppContext& ctx, const std::string& root,
                                                  const std::string& storage_root, const WarmupOptions& options) {
  const protocol::RawRequest req = configure_request(root, storage_root, options);
  auto params = commands::configure::read_configure_params(req);
  // A failed read already holds a finished BridgeResponse as its error, so refused parameters and
  // a failed configure go through the same report below. The handler runs only when the parameters
  // were read.
  const protocol::BridgeResponse response =
      params ? commands::configure::handle(req, *params, ctx) : std::move(params.error());
  if (response.is_success) return {};
  // Looks at the type before converting, because get<std::string>() throws on a JSON value of
  // another type; a missing or non-string field gives the fallback.
  auto text_or = [&](const char* key, const char* fallback) {
    if (response.data.is_object()) {
      auto it = response.data.find(key);
      if (it != response.data.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
  };
  return tl::unexpected(
      fmt::format("qor warmup {} failed ({}): {}", "configure", text_or("code", "error"), text_or("message", "unknown error")));
}

// run asks once and keeps the answer for the whole wait. Ready and Failed are therefore final,
// while BuildRunning makes callgraph_state look at the module's keeper on every turn.
CallgraphStart start_callgraph(context::AppContext& ctx) {
  using Kind = callgraph_store::CallgraphStoreHandle::Kind;
  callgraph_store::CallgraphStoreHandle handle = ctx.callgraph_store();
  switch (handle.kind) {
    case Kind::Ready:
      return {CallgraphStart::Kind::Ready, {}};
    case Kind::Building:
      return {CallgraphStart::Kind::BuildRunning, {}};
    case Kind::Error:
      // The error pointer is tested before use, so an Error handle without one still yields a
      // text.
      return {CallgraphStart::Kind::Failed, handle.error ? handle.error->message() : "unknown error"};
    case Kind::Unavailable:
      break;
  }
  // Only a worktree without its main checkout's store gets here once configure has set a root:
  // reporting it ready would leave the first session without a store.
  if (ctx.project.worktree_bridge) {
    return {CallgraphStart::Kind::Failed,
            "a worktree reads the call-graph store built from its main checkout; run qor warmup there first"};
  }
  return {CallgraphStart::Kind::Failed, "no project root"};
}

namespace {

// A module's area in the warm-up's own terms; an area no module reports is disabled.
WarmupAreaState module_area_state(context::AppContext& ctx, std::string_view area) {
  const module::Env env = ctx.env();
  const auto found = ctx.modules.warmup_area(env, area);
  if (!found) return Disabled{};
  switch (found->state) {
    case module::WarmupArea::State::Building:
      return Building{found->detail};
    case module::WarmupArea::State::Ready:
      return Ready{};
    case module::WarmupArea::State::Failed:
      return Failed{found->detail};
    case module::WarmupArea::State::Disabled:
      break;
  }
  return Disabled{};
}

// The order of the tests matters: a store that is present wins over a recorded failure, and only a
// keeper that has neither and is still building counts as building. collect_build_results has to
// run earlier in the same turn so that the keeper reflects a build that just ended.
WarmupAreaState callgraph_state(const context::AppContext& ctx, const CallgraphStart& start) {
  switch (start.kind) {
    case CallgraphStart::Kind::Disabled:
      return Disabled{};
    case CallgraphStart::Kind::Ready:
      return Ready{};
    case CallgraphStart::Kind::Failed:
      return Failed{start.error};
    case CallgraphStart::Kind::BuildRunning:
      break;
  }
  const auto& slot = ctx.module<callgraph_store::Module>().keeper;
  if (slot.store()) return Ready{};
  // A build that ended without a store must not read as ready: nothing is on disk.
  if (slot.failed_build()) return Failed{slot.failed_build()->message()};
  if (!slot.building()) return Failed{"the call-graph store build ended without a store"};
  return Building{"building"};
}

bool is_building(const WarmupAreaState& s) { return std::holds_alternative<Building>(s); }

// Writes by length because a string_view need not end in a NUL, and flushes so that a reader
// behind a pipe sees progress while the builds still run.
void write_line(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

// Beyond this a time limit is forever in practice, and the deadline stays inside the clock's range.
constexpr std::uint64_t kMaxTimeoutMs = 1'000'000'000'000ULL;
// Also bounds how late a finished build or a passed deadline is noticed: about a quarter of a
// second plus the work of one turn.
constexpr auto kPollInterval = std::chrono::milliseconds(250);

}  // namespace

// The push order is a contract: wait_until_ready pairs index i with kAreaNames[i], so a new area
// needs its place in both.
std::vector<WarmupAreaState> area_states(context::AppContext& ctx, const CallgraphStart& start) {
  std::vector<WarmupAreaState> states;
  states.push_back(module_area_state(ctx, kAreaNames[0]));
  states.push_back(module_area_state(ctx, kAreaNames[1]));
  // The symbol cache is filled by the search-index build's pre-warm, and reaches disk at its end:
  // ready before that, the next session would find nothing.
  if (is_building(states[0])) {
    states.push_back(Building{"waiting_for_search_index"});
  } else if (ctx.symbol_prewarms->load() > 0) {
    // The search index has left the building state here, but pre-warms are still counted, so the
    // wait goes on until the counter is back at zero.
    states.push_back(Building{"prewarming"});
  } else {
    states.push_back(Ready{});
  }
  states.push_back(callgraph_state(ctx, start));
  return states;
}

// Search and semantic results are collected whether or not those areas were selected. A failed
// call-graph refresh is only reported on stderr, even with --quiet, and does not end the wait.
void collect_build_results(context::AppContext& ctx, bool callgraph) {
  module::Env env = ctx.env();
  ctx.module<search_index::Module>().collect_builds(env);
  ctx.module<semantic_index::Module>().collect_builds(env);
  if (callgraph) {
    ctx.module<callgraph_store::Module>().collect_build(env, [](const std::string& why) {
      write_line(stderr, fmt::format("qor warmup: callgraph store post-build refresh failed: {}", why));
    });
  }
}

// The caller starts `last` empty and no state text is empty, so the first turn prints every area
// and later turns print only changes.
void print_if_changed(std::string_view area, const std::string& text, std::string& last) {
  if (text == last) return;
  write_line(stdout, fmt::format("qor warmup: {} {}", area, text));
  last = text;
}

tl::expected<void, std::string> wait_until_ready(context::AppContext& ctx, const WarmupOptions& options,
                                                 const CallgraphStart& start) {
  // The steady clock keeps the limit unaffected by changes to the system time. The cap is applied
  // before the conversion to a signed duration, so even a timeout of UINT64_MAX cannot overflow
  // the sum.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min(options.timeout_ms, kMaxTimeoutMs));
  std::string printed[std::size(kAreaNames)];
  while (true) {
    // Comes before the states are read, so that this turn judges by what the builds have just
    // delivered.
    collect_build_results(ctx, options.callgraph);
    const std::vector<WarmupAreaState> states = area_states(ctx, start);
    if (!options.quiet) {
      for (std::size_t i = 0; i < states.size(); ++i) print_if_changed(kAreaNames[i], state_text(states[i]), printed[i]);
    }
    // Failed and disabled areas count as settled, so one failed area beside three ready ones still
    // ends the wait with success; its own printed line tells of the failure.
    if (std::none_of(states.begin(), states.end(), is_building)) {
      if (!options.quiet) write_line(stdout, "qor warmup: ready");
      return {};
    }
    // Tested after the states, so at least one turn runs and builds that finish in the last turn
    // still succeed. With a limit of 100 ms, a build pending at the first turn gets a second look
    // after the 250 ms sleep, and only then the time-out.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string pending;
      for (std::size_t i = 0; i < states.size(); ++i) {
        // Lists the areas still building and no others, for example
        // "symbol_cache=waiting_for_search_index, callgraph_store=building".
        const auto* b = std::get_if<Building>(&states[i]);
        if (!b) continue;
        if (!pending.empty()) pending += ", ";
        pending += fmt::format("{}={}", kAreaNames[i], b->what);
      }
      return tl::unexpected(fmt::format("qor warmup timed out after {}ms; pending: {}", options.timeout_ms, pending));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

int run(std::span<const std::string> args) {
  auto fail = [](int status, std::string_view text) {
    write_line(stderr, text);
    return status;
  };
  auto parsed = parse_args(args);
  if (!parsed) return fail(2, parsed.error());
  // `options` and `root` below are references into `parsed`, which therefore has to stay alive and
  // unmoved until the end.
  const WarmupOptions& options = *parsed;
  if (options.help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (!options.root) return fail(2, "missing required --root <path>");
  const std::string& root = *options.root;
  if (root.empty() || root.front() != '/') return fail(2, fmt::format("--root must be an absolute path: {}", root));
  std::error_code ec;
  // The error_code overload returns false for a path that is missing or cannot be examined, where
  // the other overload would throw.
  if (!std::filesystem::is_directory(root, ec)) return fail(2, fmt::format("--root is not a directory: {}", root));
  auto storage_root = resolve_storage_root();
  if (!storage_root) return fail(2, storage_root.error());
  // The configure request carries the root as JSON text, which cannot hold other bytes.
  if (!text::is_valid_utf8(*storage_root)) {
    return fail(2, fmt::format("QOR_STORAGE_DIR must be valid UTF-8: {}", text::to_utf8_lossy(*storage_root)));
  }
  default_model_cache_dir(*storage_root);

  auto ctx = std::make_unique<context::AppContext>(parser::FileParser(), config::Config{});
  if (auto configured = configure_project(*ctx, root, *storage_root, options); !configured) {
    return fail(1, configured.error());
  }
  // Needs the root that configure sets. When the area is not selected, the default value has kind
  // Disabled, which callgraph_state passes on unchanged.
  const CallgraphStart start = options.callgraph ? start_callgraph(*ctx) : CallgraphStart{};
  auto waited = wait_until_ready(*ctx, options, start);
  // Tears the context down on both outcomes before the result is reported. `waited` owns its text,
  // so it stays valid afterwards.
  ctx.reset();
  if (!waited) return fail(1, waited.error());
  return 0;
}

}  // namespace qor::cli::warmup
