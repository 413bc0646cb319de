// What the import commands (add_import, remove_import, organize_imports) share before their own
// work: the file checked against the project root and required to exist, its language required to
// have import management, its imports read and parsed, and the refusals of a file whose import
// region is ambiguous. Each refusal is answered in the command's own words.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <nlohmann/json.hpp>

#include "imports/mod/registry.h"
#include "parser/languages.h"
#include "support/protocol.h"
#include "write_pipeline/outcome.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::import_target {

struct ImportTarget {
  std::filesystem::path path;  // as the path check resolved it
  parser::LangId lang;
  imports::FileImports file;
};

// A check of the command's own that runs once the language is known, before the file is parsed.
using LangCheck = std::function<std::optional<protocol::BridgeResponse>(parser::LangId)>;

// The path check, existence, language and handler, in that order; then `before_parse`; then the
// file's imports and, for Vue, exactly one script block. `file` is the parameter as sent.
tl::expected<ImportTarget, protocol::BridgeResponse> read_import_target(const protocol::RawRequest& req,
                                                                        context::AppContext& ctx,
                                                                        std::string_view command,
                                                                        const std::string& file,
                                                                        const LangCheck& before_parse = {});

// C# and PHP, and Swift when adding: "multi_region_imports" when code stands between the imports. `verb` is what the
// command would do ("add", "remove", "organize").
std::optional<protocol::BridgeResponse> refuse_multi_region(const protocol::RawRequest& req,
                                                            const ImportTarget& target, std::string_view command,
                                                            std::string_view verb, const std::string& file);

// PHP: "unsupported_grouped_import" when a grouped use declaration covers the module.
std::optional<protocol::BridgeResponse> refuse_grouped_use(const protocol::RawRequest& req,
                                                           const ImportTarget& target, std::string_view command,
                                                           const std::string& file, const std::string& module);

// An edit written through the pipeline.
struct WrittenEdit {
  write_pipeline::WriteOutcome outcome;
  std::optional<std::string> backup_id;
};
// The pre-edit backup ("{command}: pre-edit backup", kept even when the pipeline rolls the edit
// back), the pipeline, and the language-server step on the text read back.
tl::expected<WrittenEdit, protocol::BridgeResponse> write_import_edit(const protocol::RawRequest& req,
                                                                      context::AppContext& ctx,
                                                                      const ImportTarget& target,
                                                                      std::string_view new_text,
                                                                      std::string_view command,
                                                                      const std::string& op_id);
// The edit result fields: the outcome's, "backup_id", then "rolled_back" and the language-server
// fields.
void add_written_fields(const WrittenEdit& written, nlohmann::json& body);

}  // namespace qor::commands::import_target
