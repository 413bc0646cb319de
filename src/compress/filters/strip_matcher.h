// A filter's strip patterns as one expression set, so that testing a line costs one pass of the
// engine however many patterns the filter has (up to kMaxPatterns), instead of one search each.
// Immutable once built; shared by every copy of the compiled filter and safe from any thread.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "compress/filters/toml_filter.h"

namespace qor::compress::toml_filter {

class StripMatcher {
 public:
  // Null when there are no patterns. When the set cannot be built within its memory budget, the
  // matcher searches the patterns one by one instead.
  static std::shared_ptr<const StripMatcher> build(const std::vector<FilterRegex>& patterns);
  ~StripMatcher();

  // Whether any pattern matches anywhere in `line`.
  bool matches(std::string_view line) const;

 private:
  struct Impl;
  explicit StripMatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether any of `patterns` matches anywhere in `text`, one search each.
bool any_matches(const std::vector<FilterRegex>& patterns, std::string_view text);

}  // namespace qor::compress::toml_filter
