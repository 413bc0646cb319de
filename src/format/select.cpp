#include "format/select.h"

#include <sys/stat.h>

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

// A hung `ruff --version` must not hold the edit (and the main thread) forever.
constexpr std::chrono::seconds kRuffProbeTimeout{10};

struct Candidate {
  std::string tool;
  std::vector<std::string> args;
  bool report_missing = true;
};

// The formatter the `formatter` setting names, with the arguments that make it rewrite the file
// in place; nothing for "none", "false" and names we do not know.
std::optional<Candidate> named_formatter(std::string_view name, const std::string& path) {
  struct Entry {
    std::string_view name;
    std::vector<std::string> args_before_path;
  };
  static const Entry kNamed[] = {
      {"ruff", {"format"}},   {"black", {}},          {"rustfmt", {}},
      {"gofmt", {"-w"}},      {"goimports", {"-w"}},  {"biome", {"format", "--write"}},
      {"oxfmt", {"--write"}}, {"prettier", {"--write"}}, {"deno", {"fmt"}},
  };
  for (const auto& e : kNamed) {
    if (e.name != name) continue;
    Candidate c{std::string(name), e.args_before_path, true};
    c.args.push_back(path);
    return c;
  }
  return std::nullopt;
}

Candidate detected(std::string_view name, const std::string& path, bool report_missing = true) {
  Candidate c = *named_formatter(name, path);
  c.report_missing = report_missing;
  return c;
}

// The candidates that the project's configuration files call for; empty when none applies.
std::vector<Candidate> detect_candidates(parser::LangId lang, const std::optional<fs::path>& root,
                                         const std::string& path) {
  using parser::LangId;
  switch (lang) {
    case LangId::TypeScript:
    case LangId::Tsx:
    case LangId::JavaScript:
      if (project_has_any_file(root, {"biome.json", "biome.jsonc"})) return {detected("biome", path)};
      if (project_has_any_file(root, {".oxfmtrc.json", ".oxfmtrc.jsonc", "oxfmt.config.ts"}))
        return {detected("oxfmt", path)};
      if (project_has_any_file(root, {".prettierrc", ".prettierrc.json", ".prettierrc.yml", ".prettierrc.yaml",
                                      ".prettierrc.js", ".prettierrc.cjs", ".prettierrc.mjs", ".prettierrc.toml",
                                      "prettier.config.js", "prettier.config.cjs", "prettier.config.mjs"}))
        return {detected("prettier", path)};
      if (project_has_any_file(root, {"deno.json", "deno.jsonc"})) return {detected("deno", path)};
      return {};
    case LangId::Python:
      if (project_has_any_file(root, {"ruff.toml", ".ruff.toml"}) || pyproject_has_tool_section(root, "ruff"))
        return {detected("ruff", path)};
      if (pyproject_has_tool_section(root, "black")) return {detected("black", path)};
      return {};
    case LangId::Rust:
      if (project_has_any_file(root, {"Cargo.toml"})) return {detected("rustfmt", path)};
      return {};
    case LangId::Go:
      // goimports when installed, else gofmt; only a missing gofmt is worth reporting.
      if (project_has_any_file(root, {"go.mod"})) return {detected("goimports", path, false), detected("gofmt", path)};
      return {};
    default:
      return {};
  }
}

// An unsigned 32-bit decimal with an optional leading '+'.
std::optional<std::uint32_t> parse_version_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

TimedCache<std::string, bool>& ruff_probe_cache() {
  static TimedCache<std::string, bool> cache;
  return cache;
}

}  // namespace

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
    if (::stat((*root / name).c_str(), &st) == 0) return true;
  }
  return false;
}

bool pyproject_has_tool_section(const std::optional<fs::path>& root, std::string_view tool) {
  if (!root) return false;
  auto text = fs_atomic::read_file(*root / "pyproject.toml");
  if (!text || !text::is_valid_utf8(*text)) return false;
  return text->find(fmt::format("[tool.{}]", tool)) != std::string::npos;
}

bool ruff_version_can_format(std::string_view output) {
  std::string_view v = text::trim_whitespace(output);
  if (v.size() >= 5 && v.substr(0, 5) == "ruff ") v.remove_prefix(5);
  std::optional<std::uint32_t> parts[3];
  for (auto& part : parts) {
    auto dot = v.find('.');
    if (dot == std::string_view::npos && &part != &parts[2]) return false;
    part = parse_version_part(v.substr(0, dot));
    if (!part) return false;
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  const std::uint32_t major = *parts[0], minor = *parts[1], patch = *parts[2];
  return major >= 1 || minor >= 2 || (minor == 1 && patch >= 2);
}

bool detect_python_formatter(const std::optional<fs::path>& root) {
  return ruff_probe_cache().get_or_probe(root ? root->string() : std::string(), [&] {
    auto ruff = resolve_tool_cached("ruff", root);
    if (!ruff) return false;
    process::Options options;
    options.timeout = kRuffProbeTimeout;
    options.max_output_bytes = kToolOutputCap;
    auto out = process::run(ruff->string(), {"--version"}, options);
    if (!out || !out->exited) return false;
    return ruff_version_can_format(text::to_utf8_lossy(out->out));
  });
}

FormatterSelection select_formatter(const fs::path& file, parser::LangId lang, const config::Config& config) {
  const std::string path = text::to_utf8_lossy(file.native());
  const auto& root = config.project_root;

  std::vector<Candidate> candidates;
  auto key = language_key(lang);
  auto setting = key ? config.formatter.find(std::string(*key)) : config.formatter.end();
  if (setting != config.formatter.end()) {
    auto named = named_formatter(setting->second, path);
    if (!named) return {};
    candidates.push_back(std::move(*named));
  } else {
    candidates = detect_candidates(lang, root, path);
  }

  std::optional<std::string> missing;
  for (auto& c : candidates) {
    std::optional<fs::path> program;
    if (c.tool != "ruff" || detect_python_formatter(root)) program = resolve_tool_cached(c.tool, root);
    if (program) {
      FormatterSelection s;
      s.kind = FormatterSelection::Kind::Selected;
      s.program = program->string();
      s.args = std::move(c.args);
      return s;
    }
    if (c.report_missing && !missing) missing = c.tool;
  }
  if (!missing) return {};
  FormatterSelection s;
  s.kind = FormatterSelection::Kind::NotInstalled;
  s.tool = *missing;
  return s;
}

}  // namespace qor::format
