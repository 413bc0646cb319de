// What the import commands (add_import, remove_import, organize_imports) share before their own
// work: the file (already admitted by the handler's path check) required to exist, its language
// required to have import management, its imports read and parsed, and the refusals of a file
// whose import region is ambiguous. Each refusal is answered in the command's own words. Then the
// steps of adding and removing one import that are not plain edits of the model; the new text
// takes the write road.
//
// Main thread, like the handlers; nothing is kept between calls.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <nlohmann/json.hpp>

#include "imports/matching.h"
#include "imports/mod/registry.h"
#include "parser/languages.h"
#include "support/protocol.h"

namespace qor::imports {

struct ImportTarget {
  std::filesystem::path path;  // as the path check resolved it
  parser::LangId lang;
  FileImports file;
};

// A check of the command's own that runs once the language is known, before the file is parsed.
using LangCheck = std::function<std::optional<protocol::BridgeResponse>(parser::LangId)>;

// Existence, language and handler of the file at `path` (`file` is the parameter as sent), in that
// order; then `before_parse`; then the file's imports and, for Vue, exactly one script block.
tl::expected<ImportTarget, protocol::BridgeResponse> read_import_target(const std::string& request_id,
                                                                        std::string_view command,
                                                                        std::filesystem::path path,
                                                                        const std::string& file,
                                                                        const LangCheck& before_parse = {});

// C# and PHP, and Swift when adding: "multi_region_imports" when code stands between the imports. `verb` is what the
// command would do ("add", "remove", "organize").
std::optional<protocol::BridgeResponse> refuse_multi_region(const std::string& request_id,
                                                            const ImportTarget& target, std::string_view command,
                                                            std::string_view verb, const std::string& file);

// PHP: "unsupported_grouped_import" when a grouped use declaration covers the module.
std::optional<protocol::BridgeResponse> refuse_grouped_use(const std::string& request_id,
                                                           const ImportTarget& target, std::string_view command,
                                                           const std::string& file, const std::string& module);

// add_import: in C and C++ the module's delimiters give the include kind (an "import_kind" of the
// request wins) and are stripped; then the module path is checked. Why it is refused, or nothing.
std::optional<std::string_view> prepare_add_request(parser::LangId lang, ImportRequest& request);
// add_import: a Scala file whose imports are written in Scala 2 syntax gets its new one so too.
void match_file_syntax(const ImportTarget& target, ImportRequest& request);

// remove_import: the module as the file's statements name it; in C and C++ its delimiters are
// stripped and give the include kind a statement must have.
struct RemovedModule {
  std::string module;
  std::optional<std::string> include_kind;
};
RemovedModule removed_module(parser::LangId lang, std::string module);

// remove_import: the file's text without the module's imports, or without only the binding `name`
// in them; or, when that changes nothing, why: "module_not_found", "name_not_found" or
// "no_matching_import_removed".
tl::expected<std::string, std::string_view> remove_import(const ImportTarget& target, const RemovedModule& module,
                                                          const std::optional<std::string>& name);

}  // namespace qor::imports
