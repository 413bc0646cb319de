// The request's options of an edit: one struct, read once per request by `read_edit_options` (beside
// the command's own parameters, see `with_edit_options`), and handed to every step of the road (the
// validation mode, the diff, the post-edit step). The reader follows the commands' parameter rules
// but is lenient throughout: a value of another type counts as absent and is never a fault, so it
// can run before or after the command's own reader.
//
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "lsp/edit_notices.h"

namespace qor::write_pipeline {

struct EditOptions {
  // "validate": the validation mode of this edit, over the configured `validate_on_edit`; unset
  // when absent or not a text. Only the exact text "full" runs the project's checker.
  std::optional<std::string> validate;
  // "include_diff": a JSON true asks for the diff's line counts.
  bool include_diff = false;
  // "include_diff_content": a JSON true asks for them with both texts.
  bool include_diff_content = false;
  // "diagnostics", "wait_ms" and "multi_file_write_paths": the language servers' step after the
  // write.
  lsp::PostEditOptions post_edit;

  // Whether the answer carries a "diff".
  bool wants_diff() const { return include_diff || include_diff_content; }
};

EditOptions read_edit_options(const nlohmann::json& params);

// An edit command's own parameters with the edit's options beside them: what its handler receives.
template <class P>
struct WithEditOptions : P {
  EditOptions options;
};

// The command's own reading, whose fault is the answer, then the options, which never fail.
template <class P, class E>
tl::expected<WithEditOptions<P>, E> with_edit_options(tl::expected<P, E> own, const nlohmann::json& params) {
  if (!own) return tl::unexpected(std::move(own.error()));
  return WithEditOptions<P>{std::move(*own), read_edit_options(params)};
}

}  // namespace qor::write_pipeline
