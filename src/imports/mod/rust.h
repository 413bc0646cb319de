// The import handler of Rust files: top-level `use` declarations (not those inside modules,
// functions or blocks, not `extern crate`), grouped by their first path segment into the standard
// crates, other crates and the current crate.
#pragma once

#include <string>
#include <string_view>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports {

ImportBlock parse_rust_uses(std::string_view source, const parser::Tree& tree);
// Reads `module` and `names` only: "use m;", or "use m::{a, b};" in specifier order.
std::string generate_rust_use_line(const ImportSpec& spec);
ImportGroup rust_group(std::string_view module_path);

using RustImportHandler = FunctionImportHandler<parse_rust_uses, generate_rust_use_line, rust_group>;

}  // namespace qor::imports
