// The warm-up mode (`qor warmup`): its command line, its environment handling (where the storage
// root is when no configuration names it, the default directory of the local embedding model
// files) and the texts of its progress lines.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qor::cli::warmup {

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

}  // namespace qor::cli::warmup
