/*
 * Reads the request's post-edit options out of loosely typed JSON, giving unusable values their
 * defaults instead of an error.
 */
#include "lsp/edit_notices.h"

#include <algorithm>

#include "support/json_reader.h"

namespace qor::lsp {

namespace {

std::chrono::milliseconds diagnostics_wait(const nlohmann::json* v) {
  // A negative, fractional or non-numeric wait counts as absent.
  if (!v || !v->is_number_unsigned()) return kDefaultDiagnosticsWait;
  // Capped while still unsigned, so a huge number cannot overflow the signed millisecond count:
  // 25000 gives 10000.
  const std::uint64_t ms = std::min<std::uint64_t>(v->get<std::uint64_t>(), kMaxDiagnosticsWait.count());
  return std::chrono::milliseconds(ms);
}

}  // namespace

PostEditOptions read_post_edit_options(const nlohmann::json& params) {
  PostEditOptions out;
  out.diagnostics = json_reader::bool_member_or(params, "diagnostics", false);
  out.wait = diagnostics_wait(json_reader::member_or_null(params, "wait_ms"));
  const nlohmann::json* written = json_reader::member_or_null(params, "multi_file_write_paths");
  if (!written || !written->is_array()) return out;
  for (const auto& entry : *written) {
    if (entry.is_string()) out.written_paths.push_back(entry.get<std::string>());
  }
  // One string entry is enough to drop the array's object entries; an empty array is still kept as
  // records.
  if (out.written_paths.empty()) out.written_records = *written;
  return out;
}

}  // namespace qor::lsp
