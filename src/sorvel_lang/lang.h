// The languages of structural search: their names as the agent writes them, their grammars and
// file extensions, and the compile of a pattern text for one of them (with PHP's two grammars).
//
// Pure tables and functions; any thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "sorvel_core/matcher/pattern.h"

namespace qor::sorvel_lang {

class AstLang {
 public:
  enum Value : std::uint8_t {
    TypeScript, Tsx, JavaScript, Python, Rust, Go, C, Cpp, Zig, CSharp, Solidity,
    Scss, Vue, Json, Java, Ruby, Kotlin, Swift, Php, Lua, Perl, Unknown
  };
  constexpr AstLang(Value v) : value_(v) {}  // NOLINT: a value converts implicitly
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const AstLang&) const = default;

  // The grammar the parser uses for the language of the same name; TypeScript's for Unknown.
  const TSLanguage* grammar() const;
  // In table order; none for Unknown. Compared byte for byte with the text after a file name's
  // last ".".
  const std::vector<std::string_view>& extensions() const;
  // How the "$" of a meta-variable is spelled in the pattern text the grammar parses: "$" where the
  // grammar reads it as part of a name, else "µ", else (ASCII-only identifiers) an ASCII prefix.
  std::string_view meta_var_char() const;

 private:
  Value value_;
};

// The language a name or alias denotes, after full Unicode lower-casing (no trimming); Unknown for
// any other name.
AstLang lang_from_name(std::string_view name);

// Prepares and compiles a pattern for a language: the only way the commands compile patterns. The
// pattern is read as code where the language allows it (at a file's top, in a function body, as a
// member); Unreadable when it parses as code in none of those places.
tl::expected<sorvel_core::StructuralPattern, sorvel_core::PatternError> compile_lang_pattern(AstLang lang,
                                                                                              std::string_view text);

}  // namespace qor::sorvel_lang
