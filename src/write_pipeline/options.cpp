/*
 * Fills an edit's options from the request's JSON, the language-server part through its own
 * reader.
 */
#include "write_pipeline/options.h"

#include "support/json_reader.h"

namespace qor::write_pipeline {

// The post-edit reader runs before the object check, so it must accept any JSON; for a non-object,
// the other fields keep their defaults.
EditOptions read_edit_options(const nlohmann::json& params) {
  EditOptions out;
  out.post_edit = lsp::read_post_edit_options(params);
  if (!params.is_object()) return out;
  if (auto it = params.find("validate"); it != params.end() && it->is_string()) out.validate = it->get<std::string>();
  out.include_diff = json_reader::bool_member_or(params, "include_diff", false);
  out.include_diff_content = json_reader::bool_member_or(params, "include_diff_content", false);
  return out;
}

}  // namespace qor::write_pipeline
