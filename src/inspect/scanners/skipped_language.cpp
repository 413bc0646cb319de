#include "inspect/scanners/skipped_language.h"

#include <array>

#include "inspect/categories/metrics/scan.h"

namespace qor::inspect::scanners {
namespace {

using parser::LangId;

struct Analysed {
  bool dead_code = false;
  bool unused_exports = false;
  bool has_definitions = true;  // false for data and markup, which no liveness question fits
};

// Which languages the project-wide liveness categories judge. A language is analysed only where
// its findings held on a real project of that language (nine of ten sampled items truly unused,
// no test, entry point or public API among them); every other language is named as not analysed,
// because a guess there reads like a clean result or tells an agent to delete live code.
constexpr std::array<Analysed, parser::kLangCount> kAnalysed = [] {
  std::array<Analysed, parser::kLangCount> t{};
  t[parser::lang_index(LangId::TypeScript)] = {true, true};
  t[parser::lang_index(LangId::Tsx)] = {true, true};
  t[parser::lang_index(LangId::JavaScript)] = {true, true};
  // Unexported functions and methods, judged by the names their package reads.
  t[parser::lang_index(LangId::Go)] = {true, false};
  for (LangId data : {LangId::Json, LangId::Yaml, LangId::Markdown, LangId::Html})
    t[parser::lang_index(data)].has_definitions = false;
  return t;
}();

}  // namespace

bool dead_code_analyses(parser::LangId lang) { return kAnalysed[parser::lang_index(lang)].dead_code; }

std::optional<std::string_view> skipped_language_of(std::optional<parser::LangId> lang,
                                                    SkippedLanguageSetting setting) {
  if (setting == SkippedLanguageSetting::Duplicates) {
    if (!lang) return "unknown";
    if (*lang >= LangId::Bash && *lang <= LangId::Perl) return metrics::language_name(lang);
    return std::nullopt;
  }
  if (!lang) return std::nullopt;
  const Analysed& a = kAnalysed[parser::lang_index(*lang)];
  if (!a.has_definitions) return std::nullopt;
  const bool analysed = setting == SkippedLanguageSetting::DeadCode ? a.dead_code : a.unused_exports;
  if (analysed) return std::nullopt;
  return metrics::language_name(lang);
}

std::optional<std::string_view> analysed_language_of(std::optional<parser::LangId> lang,
                                                     SkippedLanguageSetting setting) {
  if (!lang || setting == SkippedLanguageSetting::Duplicates) return std::nullopt;
  const Analysed& a = kAnalysed[parser::lang_index(*lang)];
  const bool analysed = setting == SkippedLanguageSetting::DeadCode ? a.dead_code : a.unused_exports;
  if (!analysed) return std::nullopt;
  return metrics::language_name(lang);
}

std::optional<std::string_view> next_skipped_language(const std::vector<std::filesystem::path>& paths,
                                                      std::size_t& cursor, SkippedLanguageSetting setting) {
  while (cursor < paths.size()) {
    auto name = skipped_language_of(parser::detect_lang_from_path(paths[cursor++].native()), setting);
    if (name) return name;
  }
  return std::nullopt;
}

}  // namespace qor::inspect::scanners
