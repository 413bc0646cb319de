/*
 * Collects built-in, user and project filters into one flat list, parsing each text anew.
 * Directory files go through list_directory, which turns a read failure into an invalid entry and
 * hands parsed text to from_parse, as the built-in loop does directly. Nothing is merged: filters
 * that share a name or keyword all appear. The legacy move must run before the user directory is
 * listed, or the files it brings in would be missed.
 */
#include "compress/filters/listing.h"

#include "compress/filters/builtin_filters.h"
#include "compress/filters/filter_files.h"
#include "compress/filters/trust_list.h"

namespace qor::compress {
namespace {

using toml_filter::FilterSource;

// The content is kept whether or not parsing succeeded, so an invalid entry still carries the text
// that its error is about.
ListedFilter from_parse(std::string name, ListedFilter::Origin origin, std::optional<std::filesystem::path> path,
                        std::string content, const tl::expected<toml_filter::CompiledFilter, std::string>& parsed) {
  ListedFilter entry;
  entry.name = std::move(name);
  entry.origin = origin;
  entry.path = std::move(path);
  entry.content = std::move(content);
  if (parsed) {
    entry.matches = parsed->match_keywords;
    entry.description = parsed->description;
  } else {
    entry.valid = false;
    entry.error = parsed.error();
  }
  return entry;
}

void list_directory(FilterListing& listing, const std::filesystem::path& dir, ListedFilter::Origin origin,
                    const std::optional<std::filesystem::path>& confined_to, std::optional<bool> trusted) {
  auto files = toml_files(dir);
  // A directory that cannot be listed, missing or otherwise, adds no entries and no error.
  if (!files) return;
  const auto kind = origin == ListedFilter::Origin::user ? FilterSource::Kind::user : FilterSource::Kind::project;
  for (const auto& file : *files) {
    std::string name = filter_name(file);
    auto text = read_filter_file(file, confined_to);
    ListedFilter entry;
    if (!text) {
      entry.name = std::move(name);
      entry.origin = origin;
      entry.valid = false;
      entry.path = file;
      entry.error = std::move(text.error());
    } else {
      // Parsing comes before the moves on the next line, since it still needs both the name and
      // the text.
      auto parsed = toml_filter::parse_filter(name, *text, FilterSource{kind, file});
      entry = from_parse(std::move(name), origin, file, std::move(*text), parsed);
    }
    entry.trusted = trusted;
    listing.filters.push_back(std::move(entry));
  }
}

}  // namespace

FilterListing list_filters(const FilterPlaces& places) {
  FilterListing listing;
  if (places.storage_dir) {
    // A list that cannot be read leaves trusted_projects empty and the listing goes on.
    if (auto list = trust_list::read(*places.storage_dir)) listing.trusted_projects = list->entries;
    migrate_legacy_user_filters(*places.storage_dir, places.harness);
    listing.user_dir = user_filter_dir(*places.storage_dir, places.harness);
  }
  bool trusted = false;
  std::optional<std::filesystem::path> confined_to;
  if (places.project_root) {
    listing.project_dir = project_filter_dir(*places.project_root);
    // Without a storage directory there is no trust list to ask, so the project counts as
    // untrusted. Its files are listed all the same, marked false.
    trusted = places.storage_dir && trust_list::is_project_trusted(*places.storage_dir, *places.project_root);
    std::error_code ec;
    // A root that is gone lists nothing: every file of it would fail to resolve anyway.
    confined_to = std::filesystem::canonical(*places.project_root, ec);
    if (ec) confined_to.reset();
  }
  for (const auto& builtin : kBuiltinFilters) {
    auto parsed = toml_filter::parse_filter(builtin.name, builtin.text, FilterSource::builtin());
    auto entry = from_parse(std::string(builtin.name), ListedFilter::Origin::builtin, std::nullopt,
                            std::string(builtin.text), parsed);
    // A failed parse yields no keywords, so the built-in's own name stands in for them.
    if (!entry.valid) entry.matches = {std::string(builtin.name)};
    listing.filters.push_back(std::move(entry));
  }
  // The `{}` is an empty optional, not false: trust does not apply to user filters.
  if (listing.user_dir) list_directory(listing, *listing.user_dir, ListedFilter::Origin::user, std::nullopt, {});
  if (listing.project_dir && confined_to) {
    list_directory(listing, *listing.project_dir, ListedFilter::Origin::project, confined_to, trusted);
  }
  return listing;
}

}  // namespace qor::compress
