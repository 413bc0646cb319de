// The output filters the system carries, as the TOML texts that list_filters shows, so the output
// of common build, container, cloud, network and listing tools is shortened without any filter
// file on disk. They are read first, in this order; user and project filters take over any match
// keyword they share with one of them.
#pragma once

#include <array>
#include <string_view>

namespace qor::compress {

struct BuiltinFilter {
  std::string_view name;
  std::string_view text;
};

extern const std::array<BuiltinFilter, 22> kBuiltinFilters;

}  // namespace qor::compress
