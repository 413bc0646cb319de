// The unused-exports scanner's stored record of one file: what the file exports and what it takes
// from which file. The inspection cache keeps one record per file as JSON text; the scan builds
// them, and the manager reads them back to rebuild the category's report without scanning.
//
// Reading is lenient about what it does not need (members it does not name are skipped, at every
// level) and strict about what it does (a missing or mistyped member fails the whole record, and a
// record that fails is passed over as though its file contributed nothing). Plain values; any
// thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "inspect/cache/cache.h"

namespace qor::inspect::scanners::unused_exports {

// One export of a file. Not the dead-code scanner's record of the same name: that one lives in its
// own scanner's namespace and has more fields.
struct ExportContribution {
  std::string symbol;  // as an importer names it ("default" for a default export)
  std::string kind;    // "function", "class", "variable", "export", "re_export", "default", ...
  std::uint32_t line = 0;  // 1-based, of the declaration

  friend bool operator==(const ExportContribution&, const ExportContribution&) = default;
};

// One import or re-export of a file.
struct ImportContribution {
  std::optional<std::string> resolved_file;  // display path of the target; none when unresolved
  std::vector<std::string> named;            // "*" alone: every export, none named

  friend bool operator==(const ImportContribution&, const ImportContribution&) = default;
};

struct UnusedExportsContribution {
  std::string file;  // display path
  std::vector<ExportContribution> exports;  // empty for an entry-point file
  std::vector<ImportContribution> imports;

  friend bool operator==(const UnusedExportsContribution&, const UnusedExportsContribution&) = default;

  // The record a stored value holds, or none when the value does not have the record's shape. A
  // line must be a plain integer from 0 to 4294967295: 3.0, -1 and 4294967296 fail.
  static std::optional<UnusedExportsContribution> from_json(const nlohmann::json& value);

  // The next record among values[next...] that reads, with `next` moved past it; none once the
  // values are used up (records that do not read are passed over silently).
  static std::optional<UnusedExportsContribution> deserialize(std::span<const nlohmann::json> values,
                                                              std::size_t& next);
  // The same over the category's rows as the cache returns them.
  static std::optional<UnusedExportsContribution> deserialize(std::span<const manager::FileContribution> rows,
                                                              std::size_t& next);
};

}  // namespace qor::inspect::scanners::unused_exports
