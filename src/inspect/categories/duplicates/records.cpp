/*
 * Converts duplicate-fragment records to and from JSON. Reading works in layers: field_values
 * locates a record's members, typed readers check each one, and the result is a view whose strings
 * still sit in the JSON value. read_contribution copies such a view into an owning record, and
 * read_contributions steps through rows with it.
 */
#include "inspect/categories/duplicates/records.h"

#include <array>
#include <limits>

namespace qor::inspect::scanners::duplicates {
namespace {

using nlohmann::json;

// Integers only (a number with a fraction is refused even when it is whole), 0 to 2^32 - 1.
bool read_u32(const json& value, std::uint32_t& out) {
  // The unsigned test comes first because nlohmann's is_number_integer is also true for unsigned
  // values, and 2^63 read as int64 would turn negative. The signed branch below serves negative
  // numbers and values built in code from signed types.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return false;
}

// `out` refers to characters inside `value`, so it holds only while that value lives unchanged.
bool read_string(const json& value, std::string_view& out) {
  if (!value.is_string()) return false;
  out = value.get_ref<const json::string_t&>();
  return true;
}

// The members of a record in declaration order: by name from an object (all present, others
// ignored), by position from an array of exactly that many elements. A JSON object cannot carry a
// name twice once parsed, so a repeated member never reaches here.
template <std::size_t N>
bool field_values(const json& value, const std::array<const char*, N>& names, std::array<const json*, N>& out) {
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = value.find(names[i]);
      if (it == value.end()) return false;
      out[i] = &*it;
    }
    return true;
  }
  if (value.is_array()) {
    if (value.size() != N) return false;
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return true;
  }
  return false;
}

// The order matters twice: it is the element order of the array form, and the readers below index
// by it (f[0] is the hash, f[3] the cost).
constexpr std::array<const char*, 2> kRecordFields = {"file", "fragments"};
constexpr std::array<const char*, 4> kFragmentFields = {"hash", "start_line", "end_line", "cost"};

bool read_fragment_view(const json& value, FragmentView& out) {
  std::array<const json*, 4> f{};
  // field_values must come first, since the pointers in `f` are null until it succeeds.
  return field_values(value, kFragmentFields, f) && read_string(*f[0], out.hash) && read_u32(*f[1], out.start_line) &&
         read_u32(*f[2], out.end_line) && read_u32(*f[3], out.cost);
}

}  // namespace

json to_json(const DuplicateContribution& record) {
  json fragments = json::array();
  for (const auto& f : record.fragments) {
    fragments.push_back(
        json{{"cost", f.cost}, {"end_line", f.end_line}, {"hash", f.hash}, {"start_line", f.start_line}});
  }
  return json{{"file", record.file}, {"fragments", std::move(fragments)}};
}

bool read_contribution_view(const json& value, ContributionView& out) {
  std::array<const json*, 2> f{};
  if (!field_values(value, kRecordFields, f) || !read_string(*f[0], out.file) || !f[1]->is_array()) return false;
  out.fragments.clear();
  out.fragments.reserve(f[1]->size());
  for (const auto& element : *f[1]) {
    FragmentView fragment;
    // One unreadable fragment rejects the whole record, leaving `out` partly filled.
    if (!read_fragment_view(element, fragment)) return false;
    out.fragments.push_back(fragment);
  }
  return true;
}

std::optional<DuplicateContribution> read_contribution(const json& value) {
  ContributionView view;
  if (!read_contribution_view(value, view)) return std::nullopt;
  DuplicateContribution record{std::string(view.file), {}};
  record.fragments.reserve(view.fragments.size());
  for (const auto& f : view.fragments) {
    record.fragments.push_back(DuplicateFragment{std::string(f.hash), f.start_line, f.end_line, f.cost});
  }
  return record;
}

std::optional<DuplicateContribution> read_contributions(const std::vector<manager::FileContribution>& rows,
                                                        std::size_t& cursor) {
  while (cursor < rows.size()) {
    // The cursor moves before the outcome is known, so a bad row is not retried: from 0, over a
    // bad row and then a good one, it ends at 2.
    auto record = read_contribution(rows[cursor++].contribution);
    if (record) return record;
  }
  return std::nullopt;
}

}  // namespace qor::inspect::scanners::duplicates
