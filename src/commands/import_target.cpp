/*
 * Takes an import edit through the stages its commands have in common. read_import_target comes
 * first, because the guards and the write all work on the target it returns; a guard that returns
 * an empty optional lets the edit go on. Nothing here writes to the file before write_import_edit,
 * and add_written_fields then puts that call's result into the reply. Failures come back as
 * finished responses for the caller to send.
 */
#include "commands/import_target.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "context/context.h"
#include "context/lsp_sync.h"
#include "imports/edit_guards.h"
#include "imports/mod/es.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/pipeline.h"
#include "write_pipeline/steps.h"

namespace qor::commands::import_target {

using protocol::BridgeResponse;

tl::expected<ImportTarget, BridgeResponse> read_import_target(const protocol::RawRequest& req,
                                                              context::AppContext& ctx, std::string_view command,
                                                              const std::string& file, const LangCheck& before_parse) {
  auto resolved = ctx.validate_path(req.id, file);
  if (!resolved) return tl::unexpected(std::move(resolved.error()));
  struct stat st;
  // Any stat failure is answered as "file_not_found", including a dangling symlink or a parent
  // directory that may not be searched. A directory passes this test.
  if (::stat(resolved->c_str(), &st) != 0)
    return tl::unexpected(BridgeResponse::error(req.id, "file_not_found", fmt::format("{}: file not found: {}", command, file)));
  const auto lang = parser::detect_lang_from_path(resolved->native());
  if (!lang) {
    const auto ext = parser::path_extension(resolved->native());
    return tl::unexpected(BridgeResponse::error(
        req.id, "unsupported_language",
        fmt::format("{}: unsupported file extension: {}", command, ext ? *ext : std::string_view("<none>"))));
  }
  // A language the parser recognizes may still have no import handler. Both cases share the code
  // "unsupported_language" and differ only in the message.
  if (!imports::handler_for_lang(*lang)) {
    return tl::unexpected(BridgeResponse::error(
        req.id, "unsupported_language",
        fmt::format("{}: import management not yet supported for {}", command, parser::lang_name(*lang))));
  }
  // An empty function tests false, so a command without a check of its own goes straight on.
  // Running the check before parsing lets its refusal take precedence over a parse error.
  if (before_parse) {
    if (auto refused = before_parse(*lang)) return tl::unexpected(std::move(*refused));
  }
  auto parsed = imports::parse_file_imports(resolved->native(), *lang);
  if (!parsed) return tl::unexpected(parsed.error().to_response(req.id));
  if (*lang == parser::LangId::Vue) {
    // Only the error of the region lookup matters here; the region itself is discarded. Any error
    // other than Ambiguous is answered as "missing_vue_script".
    if (auto region = imports::vue_script_region(parsed->tree); !region) {
      const bool several = region.error() == imports::VueScriptError::Ambiguous;
      return tl::unexpected(BridgeResponse::error(req.id, several ? "ambiguous_vue_script" : "missing_vue_script",
                                                  imports::vue_script_error_message(command, several)));
    }
  }
  return ImportTarget{std::move(*resolved), *lang, std::move(*parsed)};
}

std::optional<BridgeResponse> refuse_multi_region(const protocol::RawRequest& req, const ImportTarget& target,
                                                  std::string_view command, std::string_view verb,
                                                  const std::string& file) {
  // Swift keeps `#if` blocks as sibling directives: a new import placed after one inside such a
  // block would be silently conditional, so adding is refused there too.
  const bool guarded = target.lang == parser::LangId::CSharp || target.lang == parser::LangId::Php ||
                       (target.lang == parser::LangId::Swift && verb == "add");
  // The verb is compared as exact text as well as being printed in the message. A Swift file is
  // checked only for "add"; with "remove" or "organize" the function returns here without looking
  // at the imports.
  if (!guarded) return std::nullopt;
  if (!imports::imports_span_multiple_regions(target.file.source, target.lang, target.file.block.imports))
    return std::nullopt;
  return BridgeResponse::error_with_data(
      req.id, "multi_region_imports",
      fmt::format("{}: imports in {} span multiple code regions; refusing to {} because the target region is "
                  "ambiguous",
                  command, file, verb),
      nlohmann::json{{"file", file}});
}

std::optional<BridgeResponse> refuse_grouped_use(const protocol::RawRequest& req, const ImportTarget& target,
                                                 std::string_view command, const std::string& file,
                                                 const std::string& module) {
  // The language is tested first, so the search for grouped declarations runs for PHP files only.
  if (target.lang != parser::LangId::Php || !imports::has_matching_grouped_use(target.file.block.imports, module))
    return std::nullopt;
  return BridgeResponse::error_with_data(
      req.id, "unsupported_grouped_import",
      fmt::format("{}: PHP grouped use declarations matching '{}' are not safe to edit member-wise; expand the "
                  "grouped use first",
                  command, module),
      nlohmann::json{{"file", file}, {"module", module}});
}

tl::expected<WrittenEdit, BridgeResponse> write_import_edit(const protocol::RawRequest& req, context::AppContext& ctx,
                                                            const ImportTarget& target, std::string_view new_text,
                                                            std::string_view command, const std::string& op_id) {
  WrittenEdit out;
  // The backup must precede the write, since afterwards the old text would be gone from the file.
  // If it fails, the edit is abandoned with the file untouched.
  auto backed = write_pipeline::backup_before_edit(ctx.backups, req.session_or_default(), target.path,
                                                   fmt::format("{}: pre-edit backup", command), op_id);
  if (!backed) return tl::unexpected(backed.error().to_response(req.id));
  out.backup_id = std::move(*backed);
  auto outcome = write_pipeline::write_format_validate(target.path, new_text, ctx.config, req.params);
  if (!outcome) return tl::unexpected(outcome.error().to_response(req.id));
  out.outcome = std::move(*outcome);
  // The file is read back because formatting can leave it different from new_text, and diagnostics
  // have to refer to the text on disk. If the read fails, the step is skipped and the call still
  // succeeds, as the write is already done.
  if (auto now = write_pipeline::read_user_text(target.path))
    out.outcome.post_edit_diagnostics = context::post_edit_lsp_step(ctx, target.path, *now, req.params);
  return out;
}

void add_written_fields(const WrittenEdit& written, nlohmann::json& body) {
  write_pipeline::add_outcome_fields(written.outcome, body);
  // Without a backup id the key is left out, not set to null.
  if (written.backup_id) body["backup_id"] = *written.backup_id;
  write_pipeline::append_lsp_diagnostics(written.outcome, body);
}

}  // namespace qor::commands::import_target
