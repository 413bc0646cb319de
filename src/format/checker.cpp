#include "format/checker.h"

#include <fmt/format.h>

#include <utility>

#include "format/tool.h"
#include "support/log.h"
#include "support/text.h"

namespace qor::format {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "qor::format";

// go vet and staticcheck type-check what they are given; given one file of a package with
// several, every name from a sibling file reads as undeclared. So they get the file's directory,
// which is its package, and the parser keeps the findings about the file itself.
std::string package_dir_arg(const fs::path& file, const std::string& path_text) {
  fs::path dir = file.parent_path();
  if (dir.empty()) return ".";
  // A relative directory needs "./" or go takes it for an import path.
  if (file.is_relative() && path_text.rfind("./", 0) != 0 && path_text.rfind("../", 0) != 0)
    return "./" + text::to_utf8_lossy(dir.string());
  return text::to_utf8_lossy(dir.string());
}

// The checker a `checker` value names; nothing for "none", "off", "false" and unknown names.
std::optional<ToolCandidate> named_checker(std::string_view name, const fs::path& file, const std::string& path) {
  if (name == "tsc" || name == "tsgo") return ToolCandidate{std::string(name), {"--noEmit", "--pretty", "false"}};
  if (name == "pyright") return ToolCandidate{"pyright", {"--outputjson", path}};
  if (name == "ruff") return ToolCandidate{"ruff", {"check", "--output-format=json", path}};
  if (name == "cargo") return ToolCandidate{"cargo", {"check", "--message-format=json"}};
  if (name == "biome") return ToolCandidate{"biome", {"check", "--reporter=json", path}};
  if (name == "staticcheck") return ToolCandidate{"staticcheck", {"-f", "json", package_dir_arg(file, path)}};
  if (name == "go") return ToolCandidate{"go", {"vet", package_dir_arg(file, path)}};
  return std::nullopt;
}

std::vector<ToolCandidate> checker_candidates(const fs::path& file, parser::LangId lang, const config::Config& config) {
  const std::string path = text::to_utf8_lossy(file.string());
  auto key = language_key(lang);
  if (!key) return {};
  if (auto setting = config.checker.find(std::string(*key)); setting != config.checker.end()) {
    auto named = named_checker(setting->second, file, path);
    return named ? std::vector<ToolCandidate>{std::move(*named)} : std::vector<ToolCandidate>{};
  }
  std::vector<ToolCandidate> out;
  for (const DetectedTool& d : detect_checkers(lang, config.project_root)) {
    ToolCandidate c = *named_checker(d.tool, file, path);
    c.report_missing = d.report_missing;
    out.push_back(std::move(c));
  }
  return out;
}

// Debug lines carry no session prefix; warnings and errors do (log::warn / log::error).
template <class... A>
void debug_line(fmt::format_string<A...> f, A&&... args) {
  if (log::enabled(log::Level::Debug, kLogTarget))
    log::write(log::Level::Debug, kLogTarget, fmt::format(f, std::forward<A>(args)...));
}

FullCheckResult skipped(std::string reason) { return {{}, std::move(reason)}; }

// Exit code of a normal exit, -1 when a signal ended the checker.
int exit_status_of(int raw_status) { return (raw_status & 0x7F) == 0 ? (raw_status >> 8) & 0xFF : -1; }

}  // namespace

std::vector<DetectedTool> detect_checkers(parser::LangId lang, const std::optional<fs::path>& root) {
  switch (lang) {
    case parser::LangId::TypeScript:
    case parser::LangId::Tsx:
    case parser::LangId::JavaScript:
      if (project_has_any_file(root, {"biome.json", "biome.jsonc"})) return {{"biome", "biome.json"}};
      if (project_has_any_file(root, {"tsconfig.json"})) return {{"tsc", "tsconfig.json"}};
      return {};
    case parser::LangId::Python:
      if (project_has_any_file(root, {"pyrightconfig.json"}) || pyproject_has_tool_section(root, "pyright"))
        return {{"pyright", "pyright config"}};
      if (project_has_any_file(root, {"ruff.toml", ".ruff.toml"}) || pyproject_has_tool_section(root, "ruff"))
        return {{"ruff", "ruff config"}};
      return {};
    case parser::LangId::Rust:
      if (project_has_any_file(root, {"Cargo.toml"})) return {{"cargo", "Cargo.toml"}};
      return {};
    case parser::LangId::Go:
      // A missing staticcheck falls back to go vet silently; only go is reported missing.
      if (project_has_any_file(root, {"go.mod"})) return {{"staticcheck", "go.mod", false}, {"go", "go.mod"}};
      return {};
    default:
      return {};
  }
}

bool is_named_checker(std::string_view name) { return named_checker(name, {}, {}).has_value(); }

CheckerSelection select_checker(const fs::path& file, parser::LangId lang, const config::Config& config) {
  return select_first_installed(checker_candidates(file, lang, config), config.project_root);
}

FullCheckResult run_full_check(const fs::path& file, const config::Config& config) {
  const std::string path = text::to_utf8_lossy(file.string());
  auto lang = parser::detect_lang_from_path(path);
  if (!lang || !language_key(*lang)) {
    debug_line("validate: {} (skipped: unsupported_language)", path);
    return skipped("unsupported_language");
  }
  CheckerSelection selection = select_checker(file, *lang, config);
  if (selection.kind == CheckerSelection::Kind::NotConfigured) {
    debug_line("validate: {} (skipped: no_checker_configured)", path);
    return skipped("no_checker_configured");
  }
  if (selection.kind == CheckerSelection::Kind::NotInstalled) {
    log::warn(kLogTarget, "validate: {} (skipped: checker_not_installed: {})", path, selection.tool);
    return skipped("checker_not_installed");
  }

  auto run = spawn_tool(selection.program, selection.args, config.project_root)
                 .and_then([&](ToolProcess process) {
                   return run_with_timeout(std::move(process), selection.program, config.checker_timeout_secs);
                 });
  if (!run) {
    const ToolError& error = run.error();
    switch (error.kind) {
      case ToolError::Kind::NotFound:
        log::warn(kLogTarget, "validate: {} (skipped: checker_not_installed)", path);
        return skipped("checker_not_installed");
      case ToolError::Kind::Timeout:
        log::error(kLogTarget, "validate: {} (skipped: timeout)", path);
        return skipped("timeout");
      case ToolError::Kind::UnsupportedLanguage:
        debug_line("validate: {} (skipped: unsupported_language)", path);
        return skipped("unsupported_language");
      case ToolError::Kind::Failed: {
        std::string_view first_line = std::string_view(error.message).substr(0, error.message.find('\n'));
        debug_line("validate: {} (skipped: error: {})", path, first_line.empty() ? "unknown" : first_line);
        return skipped("error");
      }
    }
  }

  const ToolOutput& output = *run;
  auto findings = parse_checker_output(output.stdout_text, output.stderr_text, path, selection.program);
  int status = exit_status_of(output.status);
  if (status != 0 && findings.empty()) {
    // A checker that failed and said nothing we understand must not pass for a clean file.
    debug_line("validate: {} (skipped: error: checker exited {} with {})", path, status,
               checker_failure_summary(output.stdout_text, output.stderr_text, output.truncated));
    return skipped("error");
  }
  debug_line("validate: {} ({}, {} errors)", path, selection.program, findings.size());
  return {std::move(findings), std::nullopt};
}

std::optional<std::string> output_tail(std::string_view text) {
  text = text::trim_whitespace(text);
  if (text.empty()) return std::nullopt;
  // The last three lines, found from the end so a 16 MiB output is not split whole.
  std::size_t start = text.size();
  for (int lines = 0; lines < 3 && start != std::string_view::npos && start > 0; ++lines)
    start = text.rfind('\n', start - 1);
  std::string_view tail = start == std::string_view::npos ? text : text.substr(start + 1);
  std::string joined;
  bool first = true;
  text::for_each_line(tail, [&](std::string_view line) {
    if (!first) joined += " | ";
    joined += line;
    first = false;
  });
  constexpr std::size_t kMaxTail = 500;
  if (joined.size() <= kMaxTail) return joined;
  std::size_t cut = joined.size() - kMaxTail;
  // Move the cut forward onto a character boundary, keeping at most 500 bytes.
  while (cut < joined.size() && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) ++cut;
  return "…" + joined.substr(cut);
}

std::string checker_failure_summary(std::string_view stdout_text, std::string_view stderr_text, bool truncated) {
  std::vector<std::string> parts;
  if (auto tail = output_tail(stderr_text)) parts.push_back("stderr: " + *tail);
  if (auto tail = output_tail(stdout_text)) parts.push_back("stdout: " + *tail);
  if (truncated) parts.emplace_back("output truncated");
  if (parts.empty()) return "no output";
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace qor::format
