// The languages qor parses: which one a path is (by its extension alone, byte for byte, no case
// folding), which compiled-in tree-sitter grammar serves it, and which paths feed the semantic
// corpus. Pure functions over path text; nothing here touches the file system.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::parser {

// The numeric values are fixed: per-language tables (queries, extractors) are indexed by them.
enum class LangId : std::uint8_t {
  TypeScript = 0,
  Tsx,
  JavaScript,
  Python,
  Rust,
  Go,
  C,
  Cpp,
  Zig,
  CSharp,
  Bash,
  Html,
  Markdown,
  Solidity,
  Scss,
  Vue,
  Json,
  Scala,
  Java,
  Ruby,
  Kotlin,
  Swift,
  Php,
  Lua,
  Perl,
  Yaml,
};
inline constexpr std::size_t kLangCount = 26;

constexpr std::size_t lang_index(LangId lang) { return static_cast<std::size_t>(lang); }

// The variant name ("TypeScript", "CSharp", ...), as log lines and error texts show it.
std::string_view lang_name(LangId lang);

// The extension of a path's last component: the bytes after its last '.', absent when there is
// no usable one (".bashrc", "Makefile", "dir/..", a trailing "." component) or when they are not
// valid UTF-8. "foo." has the empty extension.
std::optional<std::string_view> path_extension(std::string_view path);

// Paths are taken as bytes; pass a std::filesystem::path as its native().
std::optional<LangId> detect_lang_from_path(std::string_view path);

// Whether a path is a source file of a language the parser knows: the file set of every index.
inline bool is_source_path(std::string_view path) { return detect_lang_from_path(path).has_value(); }

// The grammar of a language. Total; the returned language is static and shareable across threads.
const TSLanguage* grammar_for_lang(LangId lang);

// Whether a runtime parser accepts the grammar's ABI (13 to 15). On failure `error` gets the
// runtime's kind of text: "Incompatible language version {}. Expected minimum {}, maximum {}".
bool grammar_abi_supported(const TSLanguage* language, std::string* error = nullptr);

// Whether a changed or walked file feeds the semantic corpus. A list of its own, narrower than
// the parseable extensions (no .mjs, .pyi, .md, .json, .java, ...).
bool is_semantic_source_path(std::string_view path);

}  // namespace qor::parser
