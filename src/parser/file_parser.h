// FileParser: turns files on disk into tree-sitter syntax trees. It keeps one parser per language
// (created on first need) and a cache of the last tree of recently parsed paths, so asking again
// for an unchanged file costs a stat and, up to 4 MiB, one read and one BLAKE3 hash. It also
// carries the handle of the shared symbol cache, so whoever owns a FileParser has the way to the
// symbols too.
//
// Threading: a FileParser belongs to one thread at a time and takes no lock. Only the symbol
// cache behind its handle is shared; other threads make FileParsers of their own around it.
//
// The tree cache is bounded (least recently used first out, by count and by source bytes); a
// path's entry is keyed by the path exactly as given, so "a.ts" and "./a.ts" are two entries.
#pragma once

#include <tree_sitter/api.h>
#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.h"
#include "parser/file_stamp.h"
#include "parser/languages.h"

namespace qor::parser {

class SymbolCache;

// An owned reference to a syntax tree. Copies of one tree share their nodes (tree-sitter counts
// references), so handing one out is cheap; each copy may be used on its own thread.
class Tree {
 public:
  Tree() = default;
  explicit Tree(TSTree* tree) : tree_(tree) {}  // takes ownership
  ~Tree() { reset(); }
  Tree(Tree&& other) noexcept : tree_(other.tree_) { other.tree_ = nullptr; }
  Tree& operator=(Tree&& other) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Tree copy() const { return Tree(tree_ ? ts_tree_copy(tree_) : nullptr); }
  const TSTree* get() const { return tree_; }
  TSNode root() const { return ts_tree_root_node(tree_); }
  explicit operator bool() const { return tree_ != nullptr; }

 private:
  void reset();
  TSTree* tree_ = nullptr;
};

struct ParsedFile {
  Tree tree;
  LangId lang;
};

// A file read once and the tree parsed from exactly those bytes.
struct ParsedSource {
  SourceFile source;
  Tree tree;
  LangId lang;
};

struct FileParserOptions {
  // Most trees kept at once. A tree takes several times its file's size in memory.
  std::size_t max_cached_trees = 256;
  // Most source bytes whose trees are kept at once; the newest tree is kept whatever its size.
  std::uint64_t max_cached_source_bytes = 64ull << 20;
};

class FileParser {
 public:
  // Empty parser and tree caches and a new, empty symbol cache.
  FileParser();
  // Around an existing symbol cache. With an expected generation, symbols extracted through this
  // parser are stored only while the cache still has that generation (a pre-warm that a newer
  // configure overtook stores nothing).
  explicit FileParser(std::shared_ptr<SymbolCache> symbol_cache,
                      std::optional<std::uint64_t> expected_generation = std::nullopt, FileParserOptions options = {});
  ~FileParser();
  FileParser(FileParser&&) noexcept;
  FileParser& operator=(FileParser&&) noexcept;
  FileParser(const FileParser&) = delete;
  FileParser& operator=(const FileParser&) = delete;

  // The tree of a file, from the cache while the file is unchanged (freshness stamp), otherwise
  // parsed anew. Errors: unsupported extension (invalid_request), unreadable file
  // (file_not_found), grammar or parse failure (parse_error). A failure leaves the cache as it was.
  tl::expected<ParsedFile, error::QorError> parse_file_cached(const std::filesystem::path& path);

  // Reads the file once and returns its bytes with the tree of exactly those bytes; for callers
  // that index the text with the tree's nodes.
  tl::expected<ParsedSource, error::QorError> parse_source(const std::filesystem::path& path);

  // The tree of bytes the caller has read from `path`: the cached tree when it was parsed from the
  // same bytes, else a new parse of them, cached under the path.
  tl::expected<Tree, error::QorError> tree_for_source(const std::filesystem::path& path, LangId lang,
                                                      const SourceFile& source);

  const std::shared_ptr<SymbolCache>& symbol_cache() const { return symbol_cache_; }
  std::optional<std::uint64_t> symbol_cache_generation() const { return symbol_cache_generation_; }

  std::size_t cached_tree_count() const { return entries_.size(); }
  // Parses run by this parser since it was made; tests use it to tell hits from misses.
  std::uint64_t parse_count() const { return parse_count_; }

 private:
  struct TreeEntry {
    std::string path;
    FileStamp stamp;
    Tree tree;
  };
  using Lru = std::list<TreeEntry>;  // most recently used first

  tl::expected<TSParser*, error::QorError> parser_for(LangId lang);
  tl::expected<Tree, error::QorError> parse_and_store(const std::string& key, LangId lang, const SourceFile& source);
  TreeEntry* find(const std::string& key);  // moves a found entry to the front
  void evict();

  struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
  };
  std::array<std::unique_ptr<TSParser, ParserDeleter>, kLangCount> parsers_;
  Lru lru_;
  std::unordered_map<std::string, Lru::iterator> entries_;
  std::uint64_t cached_bytes_ = 0;
  std::uint64_t parse_count_ = 0;
  FileParserOptions options_;
  std::optional<std::uint64_t> symbol_cache_generation_;
  std::shared_ptr<SymbolCache> symbol_cache_;
};

// The freshness test of a cached stamp against the file as it is now: stale when the status
// cannot be read or the size differs; above the hash limit fresh when the modification time is
// equal (`fallback_mtime` stands in when the file's own is unusable); otherwise fresh when the
// bytes read now hash the same.
bool parse_cache_entry_is_fresh(const std::filesystem::path& path, const FileStamp& cached, Mtime fallback_mtime);

// Tree-sitter's plain parse of a whole text by a parser whose language is set, without an old
// tree; an empty Tree when the parser yields none (no language set, or a text beyond 4 GiB).
Tree parse_text(TSParser* parser, std::string_view text);

// Whether `text` parses cleanly (clean_tree.h: no error or missing node, Python indented as Python
// requires) in the language of `path`'s extension; absent when the path has no language or the
// parse yields no tree. Uses a fresh parser and
// keeps nothing, so it may run on any thread.
std::optional<bool> parse_text_for_path(std::string_view text, const std::filesystem::path& path);

// Whether reparsing a text of `text_bytes` after `edit_count` edits is cheaper than parsing it
// from scratch: true unless the edits are dense.
bool reparse_pays_off(std::size_t text_bytes, std::size_t edit_count);

// parse_text_for_path's verdict on `text`, reached by reparsing an edited copy of `old_tree`, the
// tree that `old_grammar` gave the text before `edits` (tree-sitter edit records in the order they
// are to be applied). The subtrees the edits leave alone are reused, so a few edits to a big file
// cost little; a verdict other than clean is confirmed by a parse from scratch. When the path's
// grammar is not `old_grammar`, or there are no edit records, it is parse_text_for_path itself.
// `old_tree` is left as it was; any thread.
std::optional<bool> reparse_text_for_path(std::string_view text, const std::filesystem::path& path,
                                          const TSTree* old_tree, const TSLanguage* old_grammar,
                                          const std::vector<TSInputEdit>* edits);

// The error of a path without a supported extension: "unsupported file extension: {ext|<none>}".
error::QorError unsupported_extension_error(std::string_view path);
// The error of a file that cannot be read: "{path}: {operating-system text}".
error::QorError unreadable_file_error(const std::filesystem::path& path, std::string_view os_text);

}  // namespace qor::parser
