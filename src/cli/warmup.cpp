#include "cli/warmup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "search_index/cache_root.h"
#include "support/text.h"

namespace qor::cli::warmup {

tl::expected<std::string, std::string> resolve_storage_root() {
  std::string candidate;
  if (const char* dir = std::getenv("QOR_STORAGE_DIR")) {
    candidate = dir;
  } else {
    candidate = search_index::home_cache_root().string();
  }
  if (candidate.empty() || candidate.front() != '/') {
    return tl::unexpected(fmt::format("QOR_STORAGE_DIR must be absolute when set: {}", candidate));
  }
  return candidate;
}

void default_model_cache_dir(const std::string& storage_root) {
  if (std::getenv("FASTEMBED_CACHE_DIR")) return;
  auto dir = std::filesystem::path(storage_root) / "semantic" / "models";
  ::setenv("FASTEMBED_CACHE_DIR", dir.c_str(), 0);
}

const std::string_view kUsage =
    "qor warmup --root <absolute-path> [--only <areas>] [--timeout <ms>] [--quiet] [--force]\n"
    "  --only   comma-separated subset to warm: search, semantic, callgraph (default: all)\n"
    "  --force  bypass file-count caps (callgraph + semantic) to fully index a large repo\n";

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
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

tl::expected<WarmupOptions, std::string> parse_args(std::span<const std::string> args) {
  WarmupOptions o;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string& arg = args[at];
    if (!text::is_valid_utf8(arg)) return tl::unexpected(std::string("arguments must be valid UTF-8"));
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--root") {
      auto value = take_value(args, at, arg);
      if (!value) return tl::unexpected(value.error());
      o.root = std::move(*value);
    } else if (arg == "--only") {
      auto value = take_value(args, at, arg);
      if (!value) return tl::unexpected(value.error());
      o.search = o.semantic = o.callgraph = false;
      std::string_view rest = *value;
      while (true) {
        const auto comma = rest.find(',');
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
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!o.search && !o.semantic && !o.callgraph) {
        return tl::unexpected(std::string("--only requires at least one of: search, semantic, callgraph"));
      }
    } else if (arg == "--timeout") {
      auto value = take_value(args, at, arg);
      if (!value) return tl::unexpected(value.error());
      auto ms = parse_millis(*value);
      if (!ms) return tl::unexpected(fmt::format("--timeout must be milliseconds, got {}", *value));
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

std::string state_text(const WarmupAreaState& state) {
  struct Text {
    std::string operator()(const Building& b) const { return fmt::format("building ({})", b.what); }
    std::string operator()(const Ready&) const { return "ready"; }
    std::string operator()(const Disabled&) const { return "disabled"; }
    std::string operator()(const Failed& f) const { return fmt::format("failed ({})", f.why); }
  };
  return std::visit(Text{}, state);
}

}  // namespace qor::cli::warmup
