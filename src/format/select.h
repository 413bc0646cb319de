// Which formatter applies to a file: the user's `formatter` setting for the file's language key
// when it has an entry, otherwise evidence in the project root (biome.json, Cargo.toml, go.mod,
// a [tool.ruff] section ...). A project without such evidence is not formatted. Also the small
// probes that the checker selection and the configure warnings share.
//
// Only TypeScript, Tsx, JavaScript, Python, Rust and Go are ever asked about; the caller filters.
// Every call reads the configuration and the project root afresh; the tool lookup and the ruff
// version probe behind it are cached for 60 s. Any thread may call.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "parser/languages.h"

namespace qor::format {

// Which tool (formatter or checker) applies to a file and whether it can be run.
struct ToolSelection {
  enum class Kind { Selected, NotConfigured, NotInstalled };
  Kind kind = Kind::NotConfigured;
  std::string program;            // Selected: full path of the executable
  std::vector<std::string> args;  // Selected
  std::string tool;               // NotInstalled: the tool named as missing ("biome", "go")
};
using FormatterSelection = ToolSelection;

// One tool to try for a file.
struct ToolCandidate {
  std::string tool;               // the name looked up ("prettier")
  std::vector<std::string> args;
  bool report_missing = true;     // named as missing when no later candidate is found
};

// A tool that the project's configuration files call for: the detection tables of the formatter
// and checker selection, which the configure warnings read too.
struct DetectedTool {
  std::string_view tool;
  std::string_view source;  // what calls for it ("biome.json", "Prettier config"), for messages
  bool report_missing = true;
};

// The formatters the files in `root` call for, for a language, in the order they are tried.
std::vector<DetectedTool> detect_formatters(parser::LangId lang, const std::optional<std::filesystem::path>& root);
// Whether a `formatter` setting value names a formatter we can run ("none", "off" and unknown
// names do not).
bool is_named_formatter(std::string_view name);

// Tries the candidates in order through the tool lookup cache: the first found is Selected; with
// none found, NotInstalled names the first missing candidate that reports itself, else
// NotConfigured. `usable`, when given, can count a candidate as missing before it is looked up.
ToolSelection select_first_installed(std::vector<ToolCandidate> candidates,
                                     const std::optional<std::filesystem::path>& root,
                                     bool (*usable)(const ToolCandidate&, const std::optional<std::filesystem::path>&) =
                                         nullptr);

// The key of the `formatter` and `checker` settings for any language: "typescript" for
// TypeScript, Tsx and JavaScript, else the language's name in lower case ("csharp", "cpp").
std::string config_language_key(parser::LangId lang);

// The key of the `formatter` (and `checker`) setting for one of the first six languages:
// "typescript" for TypeScript, Tsx and JavaScript, then "python", "rust", "go".
std::optional<std::string_view> language_key(parser::LangId lang);

FormatterSelection select_formatter(const std::filesystem::path& file, parser::LangId lang,
                                    const config::Config& config);

// True when `root` is given and one of <root>/<name> exists (files and directories alike).
bool project_has_any_file(const std::optional<std::filesystem::path>& root, std::initializer_list<std::string_view> names);

// True when <root>/pyproject.toml is UTF-8 text containing "[tool.<tool>]" anywhere, as a plain
// substring: "[tool.ruff.lint]" alone does not count, a "[tool.ruff]" in a comment does.
bool pyproject_has_tool_section(const std::optional<std::filesystem::path>& root, std::string_view tool);

// True when the ruff found for `root` reports version 0.1.2 or newer (the first with `ruff
// format`). Runs `ruff --version` with a time limit; cached for 60 s per root.
bool detect_python_formatter(const std::optional<std::filesystem::path>& root);

// "ruff 0.4.8" or "0.4.8" -> whether it is 0.1.2 or newer; anything unparsable is false.
bool ruff_version_can_format(std::string_view version_output);

}  // namespace qor::format
