#include "lsp/edit_notices.h"

#include <algorithm>

namespace qor::lsp {

namespace {

const nlohmann::json* member(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::chrono::milliseconds diagnostics_wait(const nlohmann::json* v) {
  // A negative, fractional or non-numeric wait counts as absent.
  if (!v || !v->is_number_unsigned()) return kDefaultDiagnosticsWait;
  const std::uint64_t ms = std::min<std::uint64_t>(v->get<std::uint64_t>(), kMaxDiagnosticsWait.count());
  return std::chrono::milliseconds(ms);
}

}  // namespace

PostEditOptions read_post_edit_options(const nlohmann::json& params) {
  PostEditOptions out;
  const nlohmann::json* diagnostics = member(params, "diagnostics");
  out.diagnostics = diagnostics && diagnostics->is_boolean() && diagnostics->get<bool>();
  out.wait = diagnostics_wait(member(params, "wait_ms"));
  const nlohmann::json* written = member(params, "multi_file_write_paths");
  if (!written || !written->is_array()) return out;
  for (const auto& entry : *written) {
    if (entry.is_string()) out.written_paths.push_back(entry.get<std::string>());
  }
  if (out.written_paths.empty()) out.written_records = *written;
  return out;
}

}  // namespace qor::lsp
