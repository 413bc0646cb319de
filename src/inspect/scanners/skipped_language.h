// The languages a scanner does not look at, named as its report's "languages_skipped" lists them:
// one step over a list of paths at a time, so the manager can gather the names of cached files
// without building rows. The table of which languages dead code and unused exports analyse lives
// in skipped_language.cpp, and only there.
//
// Pure functions over path text; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "parser/languages.h"

namespace qor::inspect::scanners {

enum class SkippedLanguageSetting : std::uint8_t {
  // Parses TypeScript to Zig, C# and YAML; names every other language, and "unknown" for no language.
  Duplicates,
  // Reads TypeScript, Tsx and JavaScript; names every other language with definitions (not JSON,
  // YAML, Markdown or HTML), nothing for no language.
  UnusedExports,
  // Judges the languages whose findings held on real projects (see the table); names the others
  // as UnusedExports does.
  DeadCode,
};

// The name a path's language adds to the analysed languages under `setting` (UnusedExports or
// DeadCode), if it is one that setting analyses.
std::optional<std::string_view> analysed_language_of(std::optional<parser::LangId> lang, SkippedLanguageSetting setting);

// Whether dead code judges the definitions of a file of `lang`.
bool dead_code_analyses(parser::LangId lang);

// The name a path's language adds to the list under `setting` ("ruby", "unknown"), if any.
std::optional<std::string_view> skipped_language_of(std::optional<parser::LangId> lang, SkippedLanguageSetting setting);

// The name of the next path at or after `cursor` that adds one, with `cursor` moved past it; none,
// with `cursor` at the end, when no further path does.
std::optional<std::string_view> next_skipped_language(const std::vector<std::filesystem::path>& paths,
                                                      std::size_t& cursor, SkippedLanguageSetting setting);

}  // namespace qor::inspect::scanners
