// The filter registry: the declarative output filters in force for the current project, found by
// match keyword. It holds the built-in filters, the user's filter files of the current harness and,
// when the project is trusted, the project's own filter files, registered in that order, so for
// every keyword the filter registered last wins: project over user over built-in, and within one
// directory the file whose name sorts later. A filter takes over another keyword by keyword only.
//
// A registry is built whole by load_filter_registry and never changed after; the bridge keeps the
// current one in a FilterSlot and replaces it whole at start-up, at configure and after a change
// of the trust list. Loading never fails: every problem is one text in `errors`, and the filter
// concerned is left out.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compress/filters/toml_filter.h"
#include "config/config.h"

namespace qor::compress {

struct FilterRegistry {
  struct KeywordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // In registration order; a filter registered again (same name, same source) moves to the end.
  std::vector<toml_filter::CompiledFilter> filters;
  // "builtin filter {name}: {error}", "filter dir {dir}: {error}", "filter {path}: read failed:
  // {error}", "filter {path}: {error}", in the order they arose.
  std::vector<std::string> errors;
  // Each keyword's filter (a copy sharing the compiled expressions of the registered one).
  std::unordered_map<std::string, toml_filter::CompiledFilter, KeywordHash, std::equal_to<>> by_keyword;

  // The filter of a match keyword (exact, case-sensitive), or null.
  const toml_filter::CompiledFilter* find(std::string_view keyword) const;
};

// Adds one filter: it takes each of its keywords, and replaces a filter of the same name and source.
void register_filters(FilterRegistry& registry, const toml_filter::CompiledFilter& filter);

// Where the filters of a load come from. Without a storage directory (before configure) only the
// built-in filters load; the project's are read only when the project is trusted in it.
struct FilterPlaces {
  std::optional<std::filesystem::path> storage_dir;
  std::optional<config::Harness> harness;
  std::optional<std::filesystem::path> project_root;
};

// Builds the registry of `places`, moving legacy user filters into the harness's directory first.
FilterRegistry load_filter_registry(const FilterPlaces& places);

// The bridge's current registry, shared with whatever compresses task output. Readers hold the
// read lock for as long as they use the registry; a replacement waits for them.
class FilterSlot {
 public:
  void replace(FilterRegistry registry) {
    std::unique_lock lock(mutex_);
    registry_ = std::move(registry);
  }
  // Calls `use` with the registry under the read lock and returns what it returns.
  template <class F>
  decltype(auto) read(F&& use) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(use)(static_cast<const FilterRegistry&>(registry_));
  }

 private:
  mutable std::shared_mutex mutex_;
  FilterRegistry registry_;  // empty until the first load
};

}  // namespace qor::compress
