#include "parser/symbol_cache.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "parser/extract.h"
#include "parser/file_parser.h"

namespace qor::parser {

tl::expected<std::vector<Symbol>, error::QorError> SymbolCache::symbols_for_file(FileParser& parser,
                                                                                const std::filesystem::path& path) {
  return shared_symbols_for_file(parser, path).map([](const SymbolList& list) { return *list; });
}

tl::expected<SymbolList, error::QorError> SymbolCache::shared_symbols_for_file(FileParser& parser,
                                                                              const std::filesystem::path& path) {
  SymbolCache& cache = *parser.symbol_cache();
  const std::string& key = path.native();

  auto meta = stat_file(path);
  if (!meta) return tl::unexpected(unreadable_file_error(path, meta.error()));
  // Above the hash limit size and modification time decide: a hit needs no read at all.
  if (meta->size > kContentHashLimit) {
    if (auto hit = cache.lookup(key, unhashed_stamp(*meta))) return hit;
  }

  // From here on everything works on this one read: the hit test, the parse and the extraction,
  // so a file replaced meanwhile can never pair a tree with other bytes.
  auto source = read_source_file(path);
  if (!source) return tl::unexpected(unreadable_file_error(path, source.error()));
  if (auto hit = cache.lookup(key, source->stamp)) return hit;

  auto lang = detect_lang_from_path(path.native());
  if (!lang) return tl::unexpected(unsupported_extension_error(key));
  auto tree = parser.tree_for_source(path, *lang, *source);
  if (!tree) return tl::unexpected(tree.error());
  auto symbols = extract_symbols(source->bytes, tree->get(), *lang);
  if (!symbols) return tl::unexpected(symbols.error());

  auto list = std::make_shared<const std::vector<Symbol>>(std::move(*symbols));
  cache.store(path, SymbolCacheEntry{list, source->stamp}, parser.symbol_cache_generation());
  return list;
}

SymbolList SymbolCache::lookup(const std::string& key, const FileStamp& current) const {
  std::shared_lock lock(mutex_);
  auto it = state_.entries.find(key);
  if (it == state_.entries.end() || !stamp_is_current(it->second.stamp, current)) return nullptr;
  return it->second.symbols;
}

std::optional<std::vector<Symbol>> SymbolCache::get_fresh(const std::filesystem::path& path,
                                                          Mtime current_mtime) const {
  const std::string& key = path.native();
  std::optional<std::uint64_t> cached_size;
  {
    std::shared_lock lock(mutex_);
    auto it = state_.entries.find(key);
    if (it == state_.entries.end()) return std::nullopt;
    cached_size = it->second.stamp.size;
  }
  // The file is read outside the lock; the entry is then compared with what was read, so an
  // entry replaced meanwhile is judged on its own stamp.
  auto now = current_stamp(path, *cached_size, current_mtime);
  if (!now) return std::nullopt;
  SymbolList list = lookup(key, *now);
  if (!list) return std::nullopt;
  return *list;
}

std::optional<std::size_t> SymbolCache::fresh_symbol_count(const std::filesystem::path& path, Mtime mtime,
                                                           std::uint64_t size) const {
  std::shared_lock lock(mutex_);
  auto it = state_.entries.find(path.native());
  if (it == state_.entries.end()) return std::nullopt;
  const FileStamp& stamp = it->second.stamp;
  if (stamp.mtime != mtime || stamp.size != size) return std::nullopt;
  return it->second.symbols->size();
}

bool SymbolCache::store(const std::filesystem::path& path, SymbolCacheEntry entry,
                        std::optional<std::uint64_t> expected_generation) {
  std::unique_lock lock(mutex_);
  if (expected_generation && *expected_generation != state_.generation) return false;
  state_.entries.insert_or_assign(path.native(), std::move(entry));
  return true;
}

void SymbolCache::clear() {
  std::unique_lock lock(mutex_);
  state_.entries.clear();
  state_.root.reset();
  ++state_.generation;
}

std::uint64_t SymbolCache::generation() const {
  std::shared_lock lock(mutex_);
  return state_.generation;
}

std::size_t SymbolCache::size() const {
  std::shared_lock lock(mutex_);
  return state_.entries.size();
}

void SymbolCache::forget(const std::set<std::filesystem::path>& paths) {
  std::unique_lock lock(mutex_);
  for (const auto& p : paths) state_.entries.erase(p.native());
}

void SymbolCache::add_status(nlohmann::json& snapshot) const {
  // Entries pre-warmed from symbols.bin are counted apart once the pre-warm exists.
  snapshot["symbol_cache"] = nlohmann::json{{"local_entries", size()}, {"warm_entries", 0}};
}

}  // namespace qor::parser
