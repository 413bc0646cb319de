/*
 * Rebuilds per-file records from stored JSON, all or nothing: one export or import that does not
 * read fails the record it belongs to. UnusedExportsContribution::from_json checks the outer
 * shape, then passes each array element to read_export or read_import. Both deserialize overloads
 * walk their sequence with an index the caller keeps, so calling again with the same index goes on
 * from the record after the last one returned.
 */
#include "inspect/categories/unused_exports/records.h"

#include <limits>

#include "support/json_reader.h"

namespace qor::inspect::scanners::unused_exports {

namespace {

using nlohmann::json;

using json_reader::member_or_null;

std::optional<ExportContribution> read_export(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* symbol = member_or_null(value, "symbol");
  const json* kind = member_or_null(value, "kind");
  const json* line = member_or_null(value, "line");
  if (!symbol || !kind || !line || !symbol->is_string() || !kind->is_string()) return std::nullopt;
  // A fraction or an exponent (3.0 too) makes a float, which is no line; so is a negative integer.
  if (!line->is_number_integer()) return std::nullopt;
  // A non-negative number can also be held as signed, for example when the JSON value was built
  // from an int rather than parsed, so being signed is not enough to reject it; only a value below
  // zero is.
  if (!line->is_number_unsigned() && line->get<std::int64_t>() < 0) return std::nullopt;
  const auto number = line->get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return ExportContribution{symbol->get<std::string>(), kind->get<std::string>(), static_cast<std::uint32_t>(number)};
}

std::optional<ImportContribution> read_import(const json& value) {
  if (!value.is_object()) return std::nullopt;
  ImportContribution out;
  // Absent and JSON null both leave the import unresolved, while a number or an object fails it.
  // The named member has no such leeway and must be an array.
  if (const json* resolved = member_or_null(value, "resolved_file")) {
    if (resolved->is_string()) {
      out.resolved_file = resolved->get<std::string>();
    } else if (!resolved->is_null()) {
      return std::nullopt;
    }
  }
  const json* named = member_or_null(value, "named");
  if (!named || !named->is_array()) return std::nullopt;
  out.named.reserve(named->size());
  for (const json& name : *named) {
    if (!name.is_string()) return std::nullopt;
    out.named.push_back(name.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<UnusedExportsContribution> UnusedExportsContribution::from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* file = member_or_null(value, "file");
  const json* exports = member_or_null(value, "exports");
  const json* imports = member_or_null(value, "imports");
  if (!file || !exports || !imports || !file->is_string() || !exports->is_array() || !imports->is_array()) {
    return std::nullopt;
  }
  UnusedExportsContribution out;
  out.file = file->get<std::string>();
  out.exports.reserve(exports->size());
  for (const json& element : *exports) {
    auto read = read_export(element);
    if (!read) return std::nullopt;
    out.exports.push_back(std::move(*read));
  }
  out.imports.reserve(imports->size());
  for (const json& element : *imports) {
    auto read = read_import(element);
    if (!read) return std::nullopt;
    out.imports.push_back(std::move(*read));
  }
  return out;
}

std::optional<UnusedExportsContribution> UnusedExportsContribution::deserialize(std::span<const json> values,
                                                                                std::size_t& next) {
  while (next < values.size()) {
    // The index moves before the outcome is known, so a value that fails is not read again and the
    // loop ends.
    if (auto record = from_json(values[next++])) return record;
  }
  return std::nullopt;
}

std::optional<UnusedExportsContribution> UnusedExportsContribution::deserialize(
    std::span<const manager::FileContribution> rows, std::size_t& next) {
  while (next < rows.size()) {
    if (auto record = from_json(rows[next++].contribution)) return record;
  }
  return std::nullopt;
}

}  // namespace qor::inspect::scanners::unused_exports
