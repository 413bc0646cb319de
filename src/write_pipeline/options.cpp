#include "write_pipeline/options.h"

namespace qor::write_pipeline {

namespace {

bool json_true(const nlohmann::json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

EditOptions read_edit_options(const nlohmann::json& params) {
  EditOptions out;
  out.post_edit = lsp::read_post_edit_options(params);
  if (!params.is_object()) return out;
  if (auto it = params.find("validate"); it != params.end() && it->is_string()) out.validate = it->get<std::string>();
  out.include_diff = json_true(params, "include_diff");
  out.include_diff_content = json_true(params, "include_diff_content");
  return out;
}

}  // namespace qor::write_pipeline
