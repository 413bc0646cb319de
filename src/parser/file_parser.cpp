/*
 * Parses source files with tree-sitter and keeps recent trees by path, so that an unchanged file
 * is not parsed again. A request detects the language, compares the file's stamp with the cached
 * one, and on a mismatch parses the text and replaces the entry. `lru_` owns the entries with the
 * newest in front, `entries_` maps paths to positions in it, and `cached_bytes_` sums their source
 * sizes; the three must change together. The free functions work outside that cache, with a parser
 * per call or per thread, and some of them only judge whether a text parses cleanly.
 */
#include "parser/file_parser.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <limits>

#include "support/log.h"
#include "parser/clean_tree.h"
#include "parser/fresh_parse.h"
#include "parser/parse_count.h"
#include "parser/symbol_cache.h"

namespace qor::parser {
namespace {

constexpr std::string_view kLogTarget = "qor::parser";

// Shared by all threads. It is a plain tally that guards no other data, so relaxed ordering is
// enough.
std::atomic<std::uint64_t> parses_started_count{0};

// Parses the whole text from scratch; null when the runtime gives no tree (or the text is beyond
// what it can address).
TSTree* parse_bytes(TSParser* parser, std::string_view bytes) {
  // The runtime takes a 32-bit length; a longer text would be cut by the cast below. It is refused
  // before the counter moves, so it does not count as a started parse.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  parses_started_count.fetch_add(1, std::memory_order_relaxed);
  return ts_parser_parse_string(parser, nullptr, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
using OwnedParser = std::unique_ptr<TSParser, ParserDeleter>;

tl::expected<OwnedParser, error::QorError> new_parser_for(LangId lang) {
  const TSLanguage* grammar = grammar_for_lang(lang);
  std::string abi_error;
  OwnedParser parser(ts_parser_new());
  // The ABI check comes first because it can explain a refusal; `ts_parser_set_language` just
  // returns false. On either failure the owning pointer frees the new parser.
  if (!grammar_abi_supported(grammar, &abi_error) || !ts_parser_set_language(parser.get(), grammar)) {
    if (abi_error.empty()) abi_error = "the runtime refused the grammar";
    log::error(kLogTarget, "grammar init failed for {}: {}", lang_name(lang), abi_error);
    return tl::unexpected(error::ParseError{fmt::format("grammar init failed for {}: {}", lang_name(lang), abi_error)});
  }
  return parser;
}

}  // namespace

Tree& Tree::operator=(Tree&& other) noexcept {
  // Without this test a self-assignment would delete the tree and then keep the dangling pointer.
  if (this != &other) {
    reset();
    tree_ = other.tree_;
    // Ownership moves over: if both objects kept the pointer, the tree would be deleted twice.
    other.tree_ = nullptr;
  }
  return *this;
}

void Tree::reset() {
  if (tree_) ts_tree_delete(tree_);
  tree_ = nullptr;
}

error::QorError unreadable_file_error(const std::filesystem::path& path, std::string_view os_text) {
  return error::FileNotFound{fmt::format("{}: {}", path.native(), os_text)};
}

error::QorError unsupported_extension_error(std::string_view path) {
  auto ext = path_extension(path);
  return error::InvalidRequest{fmt::format("unsupported file extension: {}", ext ? *ext : "<none>")};
}

FileParser::FileParser() : FileParser(std::make_shared<SymbolCache>()) {}

FileParser::FileParser(std::shared_ptr<SymbolCache> symbol_cache, std::optional<std::uint64_t> expected_generation,
                       FileParserOptions options)
    : options_(options), symbol_cache_generation_(expected_generation), symbol_cache_(std::move(symbol_cache)) {}

FileParser::~FileParser() = default;
// `entries_` holds iterators into `lru_`. Moving a std::list keeps its iterators valid, so the map
// needs no rebuilding.
FileParser::FileParser(FileParser&&) noexcept = default;
FileParser& FileParser::operator=(FileParser&&) noexcept = default;

// Creates the parser of a language on first use. The slot keeps ownership, so callers must not
// delete the pointer. A failure is not remembered, and the next call tries again.
tl::expected<TSParser*, error::QorError> FileParser::parser_for(LangId lang) {
  auto& slot = parsers_[lang_index(lang)];
  if (slot) return slot.get();
  auto parser = new_parser_for(lang);
  if (!parser) return tl::unexpected(parser.error());
  slot.reset(parser->release());
  return slot.get();
}

FileParser::TreeEntry* FileParser::find(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Splicing relinks the node without copying it, so the iterator stored in the map stays valid. A
  // lookup counts as use even when the caller then finds the entry stale.
  lru_.splice(lru_.begin(), lru_, it->second);
  return &*it->second;
}

void FileParser::evict() {
  // The newest entry stays even if it alone exceeds the byte limit. With a limit of 100 bytes,
  // adding 50 to an entry of 60 drops the older one, whereas a single entry of 500 is kept.
  while (lru_.size() > 1 &&
         (lru_.size() > options_.max_cached_trees || cached_bytes_ > options_.max_cached_source_bytes)) {
    TreeEntry& oldest = lru_.back();
    cached_bytes_ -= oldest.stamp.size;
    // The map entry goes first, because `oldest` refers into the list node that `pop_back`
    // destroys.
    entries_.erase(oldest.path);
    lru_.pop_back();
  }
}

tl::expected<Tree, error::QorError> FileParser::parse_and_store(const std::string& key, LangId lang,
                                                                const SourceFile& source) {
  auto parser = parser_for(lang);
  if (!parser) return tl::unexpected(parser.error());
  ++parse_count_;
  // Parsing comes before any change to the cache, so a failed parse leaves the previous entry in
  // place.
  Tree tree(parse_bytes(*parser, source.bytes));
  if (!tree) {
    // A parse that did not finish leaves the parser mid-way; start the next one clean.
    ts_parser_reset(*parser);
    log::error(kLogTarget, "parse failed for {}", key);
    return tl::unexpected(error::ParseError{fmt::format("tree-sitter parse returned None for {}", key)});
  }
  // The caller gets a copy of its own, which stays usable after the cached tree is evicted or
  // replaced. It has to be made before the tree is moved into the entry.
  Tree out = tree.copy();
  // The old entry must go first: `emplace` does not overwrite an existing key, and the old size
  // would stay in the sum.
  if (auto it = entries_.find(key); it != entries_.end()) {
    cached_bytes_ -= it->second->stamp.size;
    lru_.erase(it->second);
    entries_.erase(it);
  }
  lru_.push_front(TreeEntry{key, source.stamp, std::move(tree)});
  entries_.emplace(key, lru_.begin());
  cached_bytes_ += source.stamp.size;
  evict();
  return out;
}

tl::expected<Tree, error::QorError> FileParser::tree_for_source(const std::filesystem::path& path, LangId lang,
                                                                const SourceFile& source) {
  const std::string& key = path.native();
  // A stale entry is left for `parse_and_store` to replace.
  if (TreeEntry* entry = find(key); entry && stamp_is_current(entry->stamp, source.stamp)) return entry->tree.copy();
  return parse_and_store(key, lang, source);
}

tl::expected<ParsedFile, error::QorError> FileParser::parse_file_cached(const std::filesystem::path& path) {
  auto lang = detect_lang_from_path(path.native());
  if (!lang) return tl::unexpected(unsupported_extension_error(path.native()));
  auto meta = stat_file(path);
  if (!meta) return tl::unexpected(unreadable_file_error(path, meta.error()));
  // Above the hash limit the status alone decides, so an unchanged big file is not even read.
  if (meta->size > kContentHashLimit) {
    TreeEntry* entry = find(path.native());
    if (entry && stamp_is_current(entry->stamp, unhashed_stamp(*meta))) return ParsedFile{entry->tree.copy(), *lang};
  }
  auto source = read_source_file(path);
  if (!source) return tl::unexpected(unreadable_file_error(path, source.error()));
  auto tree = tree_for_source(path, *lang, *source);
  if (!tree) return tl::unexpected(tree.error());
  return ParsedFile{std::move(*tree), *lang};
}

// Reads the file on each call, even when the tree is cached, because the caller gets the text
// along with the tree.
tl::expected<ParsedSource, error::QorError> FileParser::parse_source(const std::filesystem::path& path) {
  auto lang = detect_lang_from_path(path.native());
  if (!lang) return tl::unexpected(unsupported_extension_error(path.native()));
  auto source = read_source_file(path);
  if (!source) return tl::unexpected(unreadable_file_error(path, source.error()));
  auto tree = tree_for_source(path, *lang, *source);
  if (!tree) return tl::unexpected(tree.error());
  return ParsedSource{std::move(*source), std::move(*tree), *lang};
}

bool parse_cache_entry_is_fresh(const std::filesystem::path& path, const FileStamp& cached, Mtime fallback_mtime) {
  auto now = current_stamp(path, cached.size, fallback_mtime);
  // A file whose stamp cannot be obtained counts as not fresh.
  return now && stamp_is_current(cached, *now);
}

// The parser lasts for this call only, so it needs no reset after a failure; the returned tree
// does not depend on it.
tl::expected<Tree, error::QorError> parse_with_fresh_parser(LangId lang, std::string_view text, std::string_view label) {
  auto parser = new_parser_for(lang);
  if (!parser) return tl::unexpected(parser.error());
  Tree tree(parse_bytes(parser->get(), text));
  if (!tree) return tl::unexpected(error::ParseError{fmt::format("tree-sitter parse returned None for {}", label)});
  return tree;
}

tl::expected<Tree, error::QorError> parse_with_thread_parser(LangId lang, std::string_view text, std::string_view label) {
  // A parser must not be used by two threads at once. One set per thread avoids both locking and
  // building a parser for each call, and is freed when the thread ends.
  thread_local std::array<OwnedParser, kLangCount> parsers;
  OwnedParser& slot = parsers[lang_index(lang)];
  if (!slot) {
    auto parser = new_parser_for(lang);
    if (!parser) return tl::unexpected(parser.error());
    slot = std::move(*parser);
  }
  Tree tree(parse_bytes(slot.get(), text));
  if (!tree) {
    // A parse that did not finish leaves the parser mid-way; start the next one clean.
    ts_parser_reset(slot.get());
    return tl::unexpected(error::ParseError{fmt::format("tree-sitter parse returned None for {}", label)});
  }
  return tree;
}

// Counts the parses made from scratch; the reparse over an old tree in `reparse_text_for_path` is
// not included.
std::uint64_t parses_started() { return parses_started_count.load(std::memory_order_relaxed); }

// The language must already be set on `parser`. The result is an empty Tree when the parse fails.
Tree parse_text(TSParser* parser, std::string_view text) { return Tree(parse_bytes(parser, text)); }

// No value means no verdict: an unknown extension, or a parse that gave no tree. False means that
// a tree was built but is not clean.
std::optional<bool> parse_text_for_path(std::string_view text, const std::filesystem::path& path) {
  auto lang = detect_lang_from_path(path.native());
  if (!lang) return std::nullopt;
  auto tree = parse_with_fresh_parser(*lang, text, path.native());
  if (!tree) return std::nullopt;
  return tree_is_clean(tree->root(), text, *lang);
}

bool reparse_pays_off(std::size_t text_bytes, std::size_t edit_count) {
  // Each edit costs a walk down the old tree and a reparse around it; measured on JavaScript, a
  // rewrite of every line (an edit every dozen bytes) reparses at twice the cost of a fresh parse,
  // while a few hundred edits in megabytes reparse at a tenth of it.
  constexpr std::size_t kBytesPerEdit = 128;
  // The division rounds down: 12800 bytes allow 100 edits but not 101, and a text under 128 bytes
  // allows none.
  return edit_count <= text_bytes / kBytesPerEdit;
}

std::optional<bool> reparse_text_for_path(std::string_view text, const std::filesystem::path& path,
                                          const TSTree* old_tree, const TSLanguage* old_grammar,
                                          const std::vector<TSInputEdit>* edits) {
  auto lang = detect_lang_from_path(path.native());
  if (!lang) return std::nullopt;
  // Reuse needs the same grammar, since the nodes taken over from the old tree carry that
  // grammar's symbol numbers. An empty edit list still takes the reuse path; a null one does not.
  if (!edits || !old_tree || grammar_for_lang(*lang) != old_grammar) return parse_text_for_path(text, path);
  auto parser = new_parser_for(*lang);
  if (!parser) return std::nullopt;
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // `ts_tree_edit` changes the tree it is given, so the edits go to a copy and the caller's tree
  // stays as it was. `owned` frees the copy on return.
  TSTree* edited = ts_tree_copy(old_tree);
  const Tree owned(edited);
  // Applied in sequence, so each edit must give its positions as they are after the edits before
  // it.
  for (const TSInputEdit& edit : *edits) ts_tree_edit(edited, &edit);
  const Tree tree(ts_parser_parse_string(parser->get(), edited, text.data(), static_cast<std::uint32_t>(text.size())));
  // A clean tree is a complete parse of the new text; a syntax error found by reuse gets a second
  // look from scratch, so that whatever the reuse did, it can only ever confirm a clean text.
  if (tree && tree_is_clean(tree.root(), text, *lang)) return true;
  return parse_text_for_path(text, path);
}

}  // namespace qor::parser
