#include "inspect/scanners/skipped_language.h"

#include "inspect/categories/metrics/scan.h"

namespace qor::inspect::scanners {

std::optional<std::string_view> skipped_language_of(std::optional<parser::LangId> lang,
                                                    SkippedLanguageSetting setting) {
  using parser::LangId;
  if (setting == SkippedLanguageSetting::Duplicates) {
    if (!lang) return "unknown";
    if (*lang >= LangId::Bash && *lang <= LangId::Perl) return metrics::language_name(lang);
    return std::nullopt;
  }
  if (!lang || *lang == LangId::TypeScript || *lang == LangId::Tsx || *lang == LangId::JavaScript) return std::nullopt;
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
