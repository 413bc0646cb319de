// Helpers shared by the parser tests: file replacement and chosen modification times on top of the
// storage tests' scratch directory, parsing a text in memory, and readable printing of symbols.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/file_parser.h"
#include "parser/symbol.h"
#include "storage_test_support.h"

namespace qor::parser {

inline void PrintTo(const Symbol& s, std::ostream* os) {
  *os << "{" << s.name << ", " << symbol_kind_name(s.kind) << ", (" << s.range.start_line << "," << s.range.start_col
      << ")-(" << s.range.end_line << "," << s.range.end_col << "), sig=" << (s.signature ? "'" + *s.signature + "'" : "none")
      << ", scope=[";
  for (const auto& part : s.scope_chain) *os << part << ";";
  *os << "], exported=" << s.exported << ", parent=" << (s.parent ? *s.parent : "none") << "}";
}

namespace test {

using qor::test::TempDir;
using qor::test::write_file;  // in place (same inode), the way an editor without atomic saves writes

// Replaces the file by renaming a complete sibling over it.
inline void replace_file(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = path;
  tmp += ".tmp";
  write_file(tmp, bytes);
  std::filesystem::rename(tmp, path);
}

inline void set_mtime(const std::filesystem::path& path, Mtime mtime) {
  struct timespec times[2];
  times[0].tv_sec = mtime.sec;
  times[0].tv_nsec = mtime.nsec;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

inline Mtime mtime_of(const std::filesystem::path& path) {
  auto meta = stat_file(path);
  if (!meta) throw std::runtime_error(meta.error());
  return meta->mtime;
}

inline Tree parse_text(LangId lang, std::string_view text) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, grammar_for_lang(lang));
  Tree tree(ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
  ts_parser_delete(parser);
  return tree;
}

// Symbols of an in-memory text in the language of `file_name`.
inline tl::expected<std::vector<Symbol>, error::QorError> extract_text(std::string_view file_name,
                                                                       std::string_view text) {
  auto lang = detect_lang_from_path(file_name);
  if (!lang) throw std::runtime_error("no language for " + std::string(file_name));
  Tree tree = parse_text(*lang, text);
  return extract_symbols(text, tree.get(), *lang);
}

// An expected symbol; the parent is the innermost element of the scope chain.
inline Symbol S(std::string name, SymbolKind kind, SymbolRange range, std::optional<std::string> signature,
                std::vector<std::string> scope_chain = {}, bool exported = false) {
  Symbol s;
  s.name = std::move(name);
  s.kind = kind;
  s.range = range;
  s.signature = std::move(signature);
  if (!scope_chain.empty()) s.parent = scope_chain.back();
  s.scope_chain = std::move(scope_chain);
  s.exported = exported;
  return s;
}

// One file's source and the exact symbols expected of it.
struct SymbolCase {
  const char* name;
  const char* file;  // its extension picks the language
  const char* source;
  std::vector<Symbol> expected;
};

inline void PrintTo(const SymbolCase& c, std::ostream* os) { *os << c.name; }

inline void expect_case_symbols(const SymbolCase& c) {
  auto symbols = extract_text(c.file, c.source);
  ASSERT_TRUE(symbols.has_value()) << symbols.error().message();
  EXPECT_EQ(*symbols, c.expected);
}

inline std::string symbol_case_name(const ::testing::TestParamInfo<SymbolCase>& info) { return info.param.name; }

}  // namespace test
}  // namespace qor::parser
