// The duplicate-code scanner's per-file record: a file's display path and the fragments found in
// it, as the inspection cache stores it (JSON text in tier2_contributions) and as the aggregate
// reads it back.
//
// Reading is lenient per row: a stored value that does not fit costs that file's record only. An
// object is read by member names (any order, unknown members skipped), an array by position (one
// element per field, in declaration order); numbers must be integers within 32 unsigned bits.
// Nothing else is checked: not the hash's digits, not the fragments' order, not that a fragment
// starts before it ends.
//
// Plain values and pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/cache/cache.h"

namespace qor::inspect::scanners::duplicates {

struct DuplicateFragment {
  std::string hash;             // the structural digest as 64 lower-case hexadecimal digits
  std::uint32_t start_line = 0;  // 1-based
  std::uint32_t end_line = 0;    // 1-based, the line of the node's end point
  std::uint32_t cost = 0;

  friend bool operator==(const DuplicateFragment&, const DuplicateFragment&) = default;
};

struct DuplicateContribution {
  std::string file;  // display path
  std::vector<DuplicateFragment> fragments;  // by start line, end line, hash

  friend bool operator==(const DuplicateContribution&, const DuplicateContribution&) = default;
};

// {"file": ..., "fragments": [{"cost", "end_line", "hash", "start_line"}, ...]}.
nlohmann::json to_json(const DuplicateContribution& record);

// The record a stored value holds, or none when it does not read.
std::optional<DuplicateContribution> read_contribution(const nlohmann::json& value);

// A fragment read without copying its hash: the view points into the JSON value it was read from,
// which must outlive it. The aggregate reads a whole project's rows this way.
struct FragmentView {
  std::string_view hash;
  std::uint32_t start_line = 0, end_line = 0, cost = 0;
};
struct ContributionView {
  std::string_view file;
  std::vector<FragmentView> fragments;
};
// The same rules as read_contribution; `out` is overwritten (its capacity reused). False when the
// value does not read, `out` then unspecified.
bool read_contribution_view(const nlohmann::json& value, ContributionView& out);

// One step over a category's rows: the record of the first row at or after `cursor` that reads,
// with `cursor` moved past that row; none, with `cursor` at the end, when no further row reads.
std::optional<DuplicateContribution> read_contributions(const std::vector<manager::FileContribution>& rows,
                                                        std::size_t& cursor);

}  // namespace qor::inspect::scanners::duplicates
