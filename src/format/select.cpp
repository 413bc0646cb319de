/*
 * Turns a file's language, the settings and the project root into the command that formats the
 * file. select_formatter takes the configured name if there is one, otherwise detect_formatters
 * looks for evidence in the root. Both routes go through the named_formatter table, which supplies
 * the arguments. select_first_installed then walks the candidates and returns the first that
 * resolves to a program. Ruff must pass a version probe first, whose answer is shared process-wide
 * through a timed cache.
 */
#include "format/select.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "format/timed_cache.h"
#include "format/tool.h"
#include "support/fs_atomic.h"
#include "support/process.h"
#include "support/text.h"

namespace qor::format {
namespace fs = std::filesystem;

namespace {

// A hung `ruff --version` must not hold the edit (and the main thread) forever; a working one
// answers in milliseconds.
constexpr std::chrono::seconds kRuffProbeTimeout{5};

// The formatter the `formatter` setting names, with the arguments that make it rewrite the file
// in place; nothing for "none", "false" and names we do not know.
std::optional<ToolCandidate> named_formatter(std::string_view name, const std::string& path) {
  struct Entry {
    std::string_view name;
    // The file path is appended after these, so prettier runs as "--write <path>" and black with
    // the path alone.
    std::vector<std::string> args_before_path;
  };
  static const Entry kNamed[] = {
      {"ruff", {"format"}},   {"black", {}},          {"rustfmt", {}},
      {"gofmt", {"-w"}},      {"goimports", {"-w"}},  {"biome", {"format", "--write"}},
      {"oxfmt", {"--write"}}, {"prettier", {"--write"}}, {"deno", {"fmt"}},
  };
  for (const auto& e : kNamed) {
    // Names match exactly and case-sensitively, so "Ruff" is as unknown as "none".
    if (e.name != name) continue;
    ToolCandidate c{std::string(name), e.args_before_path, true};
    c.args.push_back(path);
    return c;
  }
  return std::nullopt;
}

}  // namespace

std::vector<DetectedTool> detect_formatters(parser::LangId lang, const std::optional<fs::path>& root) {
  using parser::LangId;
  // Within a language the first evidence found decides alone. With both biome.json and .prettierrc
  // present only biome is returned, so a missing biome is reported rather than replaced by
  // prettier.
  switch (lang) {
    case LangId::TypeScript:
    case LangId::Tsx:
    case LangId::JavaScript:
      if (project_has_any_file(root, {"biome.json", "biome.jsonc"})) return {{"biome", "biome.json"}};
      if (project_has_any_file(root, {".oxfmtrc.json", ".oxfmtrc.jsonc", "oxfmt.config.ts"}))
        return {{"oxfmt", "oxfmt config"}};
      if (project_has_any_file(root, {".prettierrc", ".prettierrc.json", ".prettierrc.yml", ".prettierrc.yaml",
                                      ".prettierrc.js", ".prettierrc.cjs", ".prettierrc.mjs", ".prettierrc.toml",
                                      "prettier.config.js", "prettier.config.cjs", "prettier.config.mjs"}))
        return {{"prettier", "Prettier config"}};
      if (project_has_any_file(root, {"deno.json", "deno.jsonc"})) return {{"deno", "deno.json"}};
      return {};
    case LangId::Python:
      // Ruff evidence outranks black's, and pyproject.toml is read only when neither ruff file
      // exists.
      if (project_has_any_file(root, {"ruff.toml", ".ruff.toml"}) || pyproject_has_tool_section(root, "ruff"))
        return {{"ruff", "ruff config"}};
      if (pyproject_has_tool_section(root, "black")) return {{"black", "pyproject.toml"}};
      return {};
    case LangId::Rust:
      if (project_has_any_file(root, {"Cargo.toml"})) return {{"rustfmt", "Cargo.toml"}};
      return {};
    case LangId::Go:
      // goimports when installed, else gofmt; only a missing gofmt is worth reporting.
      if (project_has_any_file(root, {"go.mod"})) return {{"goimports", "go.mod", false}, {"gofmt", "go.mod"}};
      return {};
    default:
      return {};
  }
}

// The empty path is harmless here because the built candidate is dropped; only whether the table
// has the name counts.
bool is_named_formatter(std::string_view name) { return named_formatter(name, std::string()).has_value(); }

namespace {

// The candidates that the project's configuration files call for; empty when none applies.
std::vector<ToolCandidate> detect_candidates(parser::LangId lang, const std::optional<fs::path>& root,
                                             const std::string& path) {
  std::vector<ToolCandidate> out;
  for (const DetectedTool& d : detect_formatters(lang, root)) {
    // Dereferenced without a check, so every tool name that detect_formatters returns must have an
    // entry in kNamed; add new formatters to both.
    ToolCandidate c = *named_formatter(d.tool, path);
    c.report_missing = d.report_missing;
    out.push_back(std::move(c));
  }
  return out;
}

// An unsigned 32-bit decimal with an optional leading '+'.
std::optional<std::uint32_t> parse_version_part(std::string_view s) {
  // from_chars does not accept a leading plus sign, so one is removed here; a second one still
  // fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects overflow such as 4294967296 as well as trailing text: "8rc1" stops at "r" and gives
  // nothing rather than 8.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Never destroyed: the detached configure-warnings probe may ask while the process runs its exit
// handlers.
TimedCache<std::string, bool>& ruff_probe_cache() {
  static auto* const cache = new TimedCache<std::string, bool>;
  return *cache;
}

}  // namespace

std::string config_language_key(parser::LangId lang) {
  using parser::LangId;
  if (lang == LangId::TypeScript || lang == LangId::Tsx || lang == LangId::JavaScript) return "typescript";
  return text::ascii_lower(parser::lang_name(lang));
}

std::optional<std::string_view> language_key(parser::LangId lang) {
  using parser::LangId;
  switch (lang) {
    case LangId::TypeScript:
    case LangId::Tsx:
    case LangId::JavaScript:
      return "typescript";
    case LangId::Python:
      return "python";
    case LangId::Rust:
      return "rust";
    case LangId::Go:
      return "go";
    default:
      return std::nullopt;
  }
}

bool project_has_any_file(const std::optional<fs::path>& root, std::initializer_list<std::string_view> names) {
  if (!root) return false;
  for (auto name : names) {
    struct stat st {};
    // stat follows symbolic links, so a dangling link counts as absent, as does an entry that
    // cannot be examined.
    if (::stat((*root / name).c_str(), &st) == 0) return true;
  }
  return false;
}

bool pyproject_has_tool_section(const std::optional<fs::path>& root, std::string_view tool) {
  if (!root) return false;
  auto text = fs_atomic::read_file(*root / "pyproject.toml");
  // A missing or unreadable pyproject.toml is treated like one without the section.
  if (!text || !text::is_valid_utf8(*text)) return false;
  return text->find(fmt::format("[tool.{}]", tool)) != std::string::npos;
}

bool ruff_version_can_format(std::string_view output) {
  std::string_view v = text::trim_whitespace(output);
  if (v.size() >= 5 && v.substr(0, 5) == "ruff ") v.remove_prefix(5);
  std::optional<std::uint32_t> parts[3];
  // Consumes v one component at a time. For "ruff 0.4.8" the prefix is already gone, and the
  // rounds read 0, 4 and 8.
  for (auto& part : parts) {
    auto dot = v.find('.');
    // The first two components must be followed by a dot, so "0.4" is rejected. The third may end
    // the text; if a dot follows it, the rest is ignored.
    if (dot == std::string_view::npos && &part != &parts[2]) return false;
    part = parse_version_part(v.substr(0, dot));
    if (!part) return false;
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  const std::uint32_t major = *parts[0], minor = *parts[1], patch = *parts[2];
  // Compared from the most significant part down: 0.1.1 fails, 0.1.2 passes on its patch, 0.2.0
  // passes on its minor whatever the patch, and 1.0.0 on its major.
  return major >= 1 || minor >= 2 || (minor == 1 && patch >= 2);
}

bool detect_python_formatter(const std::optional<fs::path>& root) {
  // No root shares the key of an empty path. Failures are stored as false too, and a new probe may
  // rest on a tool lookup that is itself up to 59 s old, so a fresh install can take nearly two
  // minutes to show.
  return ruff_probe_cache().get_or_probe(root ? root->string() : std::string(), [&] {
    auto ruff = resolve_tool_cached("ruff", root);
    if (!ruff) return false;
    process::Options options;
    options.timeout = kRuffProbeTimeout;
    options.max_output_bytes = kToolOutputCap;
    auto out = process::run(ruff->string(), {"--version"}, options);
    // Not being able to start ruff and not seeing it end in time both count as unable to format.
    // The exit status is not consulted; the printed version decides.
    if (!out || !out->exited) return false;
    return ruff_version_can_format(text::to_utf8_lossy(out->out));
  });
}

FormatterSelection select_formatter(const fs::path& file, parser::LangId lang, const config::Config& config) {
  std::string path = text::to_utf8_lossy(file.native());
  // A relative path that starts with "-" would be read as an option by the formatter.
  if (!path.empty() && path.front() == '-') path.insert(0, "./");
  const auto& root = config.project_root;

  std::vector<ToolCandidate> candidates;
  auto key = language_key(lang);
  // A language without a key takes the end iterator, so it falls through to detection, which has
  // no candidates for it either.
  auto setting = key ? config.formatter.find(std::string(*key)) : config.formatter.end();
  if (setting != config.formatter.end()) {
    auto named = named_formatter(setting->second, path);
    // An entry in the settings switches detection off even when its name is unknown. The result is
    // NotConfigured, which is how "none" disables formatting in a project that has a biome.json.
    if (!named) return {};
    candidates.push_back(std::move(*named));
  } else {
    candidates = detect_candidates(lang, root, path);
  }

  // ruff counts as installed only when it is new enough to format.
  return select_first_installed(std::move(candidates), root, [](const ToolCandidate& c, const std::optional<fs::path>& r) {
    return c.tool != "ruff" || detect_python_formatter(r);
  });
}

ToolSelection select_first_installed(std::vector<ToolCandidate> candidates, const std::optional<fs::path>& root,
                                     bool (*usable)(const ToolCandidate&, const std::optional<fs::path>&)) {
  std::optional<std::string> missing;
  for (auto& c : candidates) {
    std::optional<fs::path> program;
    // A candidate turned down by usable is handled exactly like one that was not found, so a ruff
    // that is too old is reported as not installed.
    if (!usable || usable(c, root)) program = resolve_tool_cached(c.tool, root);
    if (program) {
      ToolSelection s;
      s.kind = ToolSelection::Kind::Selected;
      s.program = program->string();
      s.args = std::move(c.args);
      return s;
    }
    // Keeps the first reportable name only. For Go with neither tool present, goimports is passed
    // over silently and gofmt is named.
    if (c.report_missing && !missing) missing = c.tool;
  }
  // Reached with an empty candidate list, or when all the missing ones were silent; the default
  // kind is NotConfigured.
  if (!missing) return {};
  ToolSelection s;
  s.kind = ToolSelection::Kind::NotInstalled;
  s.tool = *missing;
  return s;
}

}  // namespace qor::format
