/*
 * Builds the keyword lookup by parsing each source in turn and passing what compiles to
 * register_filters. Precedence comes from call order alone: a later registration overwrites the
 * keyword's entry, so the built-in loop and the two load_directory calls must keep their sequence.
 * Problems are added to the registry's error texts and loading moves on to the next filter.
 */
#include "compress/filters/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "compress/filters/builtin_filters.h"
#include "compress/filters/filter_files.h"
#include "compress/filters/trust_list.h"

namespace qor::compress {
namespace {

using toml_filter::FilterSource;

void load_directory(FilterRegistry& registry, const std::filesystem::path& dir, FilterSource::Kind kind,
                    const std::optional<std::filesystem::path>& confined_to) {
  auto files = toml_files(dir);
  if (!files) {
    // Having no filter directory is the normal case and is not reported; other listing failures
    // are.
    if (files.error() != std::errc::no_such_file_or_directory) {
      registry.errors.push_back(fmt::format("filter dir {}: {}", dir.string(), files.error().message()));
    }
    return;
  }
  for (const auto& file : *files) {
    auto text = read_filter_file(file, confined_to);
    if (!text) {
      registry.errors.push_back(fmt::format("filter {}: read failed: {}", file.string(), text.error()));
      continue;
    }
    auto parsed = toml_filter::parse_filter(filter_name(file), *text, FilterSource{kind, file});
    if (!parsed) {
      registry.errors.push_back(fmt::format("filter {}: {}", file.string(), parsed.error()));
      continue;
    }
    register_filters(registry, *parsed);
  }
}

}  // namespace

// The pointer leads into by_keyword, so it must not outlive the registry or be used after the
// registry is replaced. KeywordHash is transparent, which lets the lookup run without building a
// std::string.
const toml_filter::CompiledFilter* FilterRegistry::find(std::string_view keyword) const {
  auto it = by_keyword.find(keyword);
  return it == by_keyword.end() ? nullptr : &it->second;
}

void register_filters(FilterRegistry& registry, const toml_filter::CompiledFilter& filter) {
  // Suppose a built-in matches `a` and `b` and a user file matches `b`: `b` now leads to the user
  // filter, `a` still to the built-in, and both stay in `filters` because their sources differ.
  for (const auto& keyword : filter.match_keywords) registry.by_keyword.insert_or_assign(keyword, filter);
  std::erase_if(registry.filters, [&](const toml_filter::CompiledFilter& f) {
    return f.name == filter.name && f.source == filter.source;
  });
  registry.filters.push_back(filter);
}

FilterRegistry load_filter_registry(const FilterPlaces& places) {
  std::optional<std::filesystem::path> user_dir, project_dir, project_canonical;
  if (places.storage_dir) {
    migrate_legacy_user_filters(*places.storage_dir, places.harness);
    user_dir = user_filter_dir(*places.storage_dir, places.harness);
    // An untrusted project leaves project_dir empty, so its files are not even opened.
    if (places.project_root && trust_list::is_project_trusted(*places.storage_dir, *places.project_root)) {
      std::error_code ec;
      project_canonical = std::filesystem::canonical(*places.project_root, ec);
      // Set only when the root resolves, so load_directory gets project_canonical only when it
      // holds a real path to confine the files to.
      if (!ec) project_dir = project_filter_dir(*places.project_root);
    }
  }
  FilterRegistry registry;
  for (const auto& builtin : kBuiltinFilters) {
    auto parsed = toml_filter::parse_filter(builtin.name, builtin.text, FilterSource::builtin());
    if (!parsed) {
      registry.errors.push_back(fmt::format("builtin filter {}: {}", builtin.name, parsed.error()));
      continue;
    }
    register_filters(registry, *parsed);
  }
  if (user_dir) load_directory(registry, *user_dir, FilterSource::Kind::user, std::nullopt);
  if (project_dir) load_directory(registry, *project_dir, FilterSource::Kind::project, project_canonical);
  return registry;
}

}  // namespace qor::compress
