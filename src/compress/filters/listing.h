// The filter listing: every declarative output filter the system knows of, read afresh from the
// built-in set, the user's directory and the project's directory (whether the project is trusted
// or not), each with where it comes from and whether it parsed. A file that cannot be read or
// parsed is listed with its error instead of being left out; listing never fails.
//
// It reads files through filter_files, as the registry does, so a project's link out of the
// project, a FIFO or an oversized file is listed as invalid with empty content.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compress/filters/registry.h"

namespace qor::compress {

struct ListedFilter {
  enum class Origin { builtin, user, project };
  std::string name;
  Origin origin = Origin::builtin;
  bool valid = true;
  std::optional<std::filesystem::path> path;  // none for a built-in filter
  std::vector<std::string> matches;           // empty for an invalid file; a broken built-in's name
  std::optional<std::string> description;     // none for every invalid entry
  std::string content;                        // empty when the file could not be read
  std::optional<bool> trusted;                // project filters only
  std::optional<std::string> error;           // invalid entries only
};

struct FilterListing {
  std::vector<ListedFilter> filters;  // built-in, then user, then project filters
  std::optional<std::filesystem::path> user_dir;
  std::optional<std::filesystem::path> project_dir;
  std::vector<std::string> trusted_projects;  // empty when the list cannot be read
};

// Lists the filters of `places`, moving legacy user filters into the harness's directory first.
FilterListing list_filters(const FilterPlaces& places);

}  // namespace qor::compress
