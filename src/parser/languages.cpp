/*
 * Maps a path to a language and a language to its display name and grammar, all from constant
 * tables, so nothing here changes at run time. Lookups start with path_extension, which cuts the
 * extension out of the path text without touching the disk. Its result is then compared with one
 * of two separate lists: one yields a LangId, which indexes the grammar table, and the other only
 * answers yes or no.
 */
#include "parser/languages.h"

#include <fmt/format.h>

#include <array>

#include "parser/grammars.h"
#include "support/text.h"

namespace qor::parser {
namespace {

// Rows are found by position alone: one placed out of LangId order still compiles, but gives a
// language another's name and grammar. A row left out shifts those after it and leaves a null
// grammar function at the end.
struct LangRow {
  std::string_view name;
  const TSLanguage* (*grammar)();
};

// Indexed by LangId.
constexpr std::array<LangRow, kLangCount> kLangs = {{
    {"TypeScript", tree_sitter_typescript},
    {"Tsx", tree_sitter_tsx},
    {"JavaScript", tree_sitter_javascript},
    {"Python", tree_sitter_python},
    {"Rust", tree_sitter_rust},
    {"Go", tree_sitter_go},
    {"C", tree_sitter_c},
    {"Cpp", tree_sitter_cpp},
    {"Zig", tree_sitter_zig},
    {"CSharp", tree_sitter_c_sharp},
    {"Bash", tree_sitter_bash},
    {"Html", tree_sitter_html},
    {"Markdown", tree_sitter_markdown},
    {"Solidity", tree_sitter_solidity},
    {"Scss", tree_sitter_scss},
    {"Vue", tree_sitter_vue},
    {"Json", tree_sitter_json},
    {"Scala", tree_sitter_scala},
    {"Java", tree_sitter_java},
    {"Ruby", tree_sitter_ruby},
    {"Kotlin", tree_sitter_kotlin},
    {"Swift", tree_sitter_swift},
    {"Php", tree_sitter_php},  // the full language: text outside <?php ... ?> is part of the tree
    {"Lua", tree_sitter_lua},
    {"Perl", tree_sitter_perl},
    {"Yaml", tree_sitter_yaml},
}};

struct ExtRow {
  std::string_view ext;
  LangId lang;
};

// Matching is exact and case-sensitive, so "a.TS" finds no language. Extensions are written
// without their dot.
constexpr ExtRow kExtensions[] = {
    {"ts", LangId::TypeScript}, {"mts", LangId::TypeScript}, {"cts", LangId::TypeScript},
    {"tsx", LangId::Tsx},
    {"js", LangId::JavaScript}, {"jsx", LangId::JavaScript}, {"mjs", LangId::JavaScript},
    {"cjs", LangId::JavaScript},
    {"py", LangId::Python}, {"pyi", LangId::Python},
    {"rs", LangId::Rust},
    {"go", LangId::Go},
    {"c", LangId::C}, {"h", LangId::C},  // .h is C, never C++
    {"cc", LangId::Cpp}, {"hh", LangId::Cpp}, {"cpp", LangId::Cpp}, {"cxx", LangId::Cpp},
    {"hpp", LangId::Cpp},
    {"zig", LangId::Zig},
    {"cs", LangId::CSharp},
    {"sh", LangId::Bash}, {"zsh", LangId::Bash}, {"bash", LangId::Bash},
    {"htm", LangId::Html}, {"html", LangId::Html},
    {"md", LangId::Markdown}, {"mdx", LangId::Markdown}, {"markdown", LangId::Markdown},
    {"sol", LangId::Solidity},
    {"scss", LangId::Scss},
    {"vue", LangId::Vue},
    {"json", LangId::Json}, {"jsonc", LangId::Json},
    {"sc", LangId::Scala}, {"scala", LangId::Scala},
    {"java", LangId::Java},
    {"rb", LangId::Ruby},
    {"kt", LangId::Kotlin}, {"kts", LangId::Kotlin},
    {"swift", LangId::Swift},
    {"php", LangId::Php}, {"inc", LangId::Php},
    {"lua", LangId::Lua},
    {"pl", LangId::Perl}, {"pm", LangId::Perl}, {"t", LangId::Perl},
    {"yml", LangId::Yaml}, {"yaml", LangId::Yaml},
};

// Narrower than kExtensions: "java", "md", "json" and "pyi", for instance, have a grammar but are
// absent here. An extension added to one list doesn't enter the other.
constexpr std::string_view kSemanticExtensions[] = {
    "c",   "h",   "ts",  "js",  "py",  "rs",  "go",  "cc",  "hh",  "cs",   "sh",   "tsx",  "jsx",
    "cpp", "cxx", "hpp", "zig", "zsh", "inc", "php", "sol", "vue", "yml", "bash", "scss", "yaml",
};

}  // namespace

std::string_view lang_name(LangId lang) { return kLangs[lang_index(lang)].name; }

// The result is a view into `path` and is valid only as long as that text. For "src/a.ts/./" the
// loop skips the empty last component, then ".", and stops at "a.ts", giving "ts".
std::optional<std::string_view> path_extension(std::string_view path) {
  // Last component, skipping empty components (repeated or trailing separators) and "." ones.
  std::string_view name;
  std::size_t end = path.size();
  while (end > 0) {
    // The search starts at the last character still in play; the loop's `end > 0` keeps `end - 1`
    // from wrapping round.
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") {
      name = component;
      break;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  if (name.empty() || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".bashrc" has none, while "a.tar.gz"
  // gives "gz". A trailing dot, as in "a.", gives an empty extension that is present but matches
  // no table row.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::optional<LangId> detect_lang_from_path(std::string_view path) {
  auto ext = path_extension(path);
  if (!ext) return std::nullopt;
  for (const auto& row : kExtensions) {
    if (row.ext == *ext) return row.lang;
  }
  return std::nullopt;
}

const TSLanguage* grammar_for_lang(LangId lang) { return kLangs[lang_index(lang)].grammar(); }

// Both bounds are inclusive. `error` may be null and is written only on failure, so a caller's
// string keeps its old content on success.
bool grammar_abi_supported(const TSLanguage* language, std::string* error) {
  std::uint32_t abi = ts_language_abi_version(language);
  if (abi >= TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION && abi <= TREE_SITTER_LANGUAGE_VERSION) return true;
  if (error) {
    *error = fmt::format("Incompatible language version {}. Expected minimum {}, maximum {}", abi,
                         TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION, TREE_SITTER_LANGUAGE_VERSION);
  }
  return false;
}

bool is_semantic_source_path(std::string_view path) {
  auto ext = path_extension(path);
  if (!ext) return false;
  for (auto candidate : kSemanticExtensions) {
    if (candidate == *ext) return true;
  }
  return false;
}

}  // namespace qor::parser
