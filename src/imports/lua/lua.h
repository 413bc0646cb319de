// The import handler of Lua files: top-level `require` calls with a string argument, either as a
// statement of their own (`require("m")`, `require "m"`) or as the one value of a one-name local
// (`local m = require("m")`). Calls inside functions, blocks or other expressions, globals
// (`x = require("x")`) and calls through a table (`m.require`) are not imports. Every module is
// External.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>

#include "imports/mod/handler.h"
#include "imports/mod/model.h"

namespace qor::imports::lua {

// The modifier of a call written without parentheses: `require "m"`, `require [[m]]`.
inline constexpr std::string_view kBareStringArgument = "bare_string_argument";

ImportBlock parse_imports(std::string_view source, const parser::Tree& tree);
// Reads `module`, `modifiers`, `default_import` and `alias` (the local name) only.
std::string generate_import_line(const ImportSpec& spec);
ImportGroup lua_group(std::string_view module_path);

struct RequireCall {
  std::string module;
  bool bare = false;  // written without parentheses
};
// The module of a `require` call node with a string argument; absent for anything else.
std::optional<RequireCall> require_call(std::string_view source, TSNode node);
// The module text of the first string among the call's arguments, quotes or long brackets
// removed; escapes are not decoded.
std::optional<std::string> string_content(std::string_view source, TSNode arguments);
// The statement of `node` (the call, or the local declaration that holds it); absent for an empty
// module.
std::optional<ImportStatement> build_statement(std::string_view source, TSNode node, const RequireCall& call,
                                               std::optional<std::string> local_name);

using LuaImportHandler = FunctionImportHandler<parse_imports, generate_import_line, lua_group>;

}  // namespace qor::imports::lua
