/*
 * Loads a file for the import commands and carries out the steps they share, reporting failure as
 * a ready response or a short reason code. A command first obtains an ImportTarget, which holds
 * the path, language and parsed imports; the refusal checks and the removal then work from that
 * value without reading the file again. Adding normalises the request in place, while removing
 * returns the complete new text. Nothing here writes to disk.
 */
#include "imports/target.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "imports/edit_guards.h"
#include "imports/edits.h"
#include "imports/mod/es.h"

namespace qor::imports {

using protocol::BridgeResponse;

// Checks run from cheap to costly, and the first failure decides the answer, so a missing file
// with an unknown extension is reported as missing.
tl::expected<ImportTarget, BridgeResponse> read_import_target(const std::string& request_id, std::string_view command,
                                                              std::filesystem::path path, const std::string& file,
                                                              const LangCheck& before_parse) {
  struct stat st;
  // Every stat failure is answered as "file_not_found", including one caused by a directory that
  // cannot be searched.
  if (::stat(path.c_str(), &st) != 0)
    return tl::unexpected(
        BridgeResponse::error(request_id, "file_not_found", fmt::format("{}: file not found: {}", command, file)));
  const auto lang = parser::detect_lang_from_path(path.native());
  if (!lang) {
    const auto ext = parser::path_extension(path.native());
    return tl::unexpected(BridgeResponse::error(
        request_id, "unsupported_language",
        fmt::format("{}: unsupported file extension: {}", command, ext ? *ext : std::string_view("<none>"))));
  }
  if (!handler_for_lang(*lang)) {
    return tl::unexpected(BridgeResponse::error(
        request_id, "unsupported_language",
        fmt::format("{}: import management not yet supported for {}", command, parser::lang_name(*lang))));
  }
  // An empty function means the command has no check of its own; calling it without this test
  // would throw.
  if (before_parse) {
    if (auto refused = before_parse(*lang)) return tl::unexpected(std::move(*refused));
  }
  auto parsed = parse_file_imports(path.native(), *lang);
  if (!parsed) return tl::unexpected(parsed.error().to_response(request_id));
  // Vue imports live in a script block, so a file without one, or with several candidates, has no
  // single place to edit. The error kind picks both the code and the message.
  if (*lang == parser::LangId::Vue) {
    if (auto region = vue_script_region(parsed->tree); !region) {
      const bool several = region.error() == VueScriptError::Ambiguous;
      return tl::unexpected(BridgeResponse::error(request_id, several ? "ambiguous_vue_script" : "missing_vue_script",
                                                  vue_script_error_message(command, several)));
    }
  }
  // `path` is moved only here because the calls above still read it.
  return ImportTarget{std::move(path), *lang, std::move(*parsed)};
}

// `verb` is more than message text: for Swift the guard applies only when it is exactly "add".
std::optional<BridgeResponse> refuse_multi_region(const std::string& request_id, const ImportTarget& target,
                                                  std::string_view command, std::string_view verb,
                                                  const std::string& file) {
  // Swift keeps `#if` blocks as sibling directives: a new import placed after one inside such a
  // block would be silently conditional, so adding is refused there too.
  const bool guarded = target.lang == parser::LangId::CSharp || target.lang == parser::LangId::Php ||
                       (target.lang == parser::LangId::Swift && verb == "add");
  if (!guarded) return std::nullopt;
  if (!imports_span_multiple_regions(target.file.source, target.lang, target.file.block.imports))
    return std::nullopt;
  return BridgeResponse::error_with_data(
      request_id, "multi_region_imports",
      fmt::format("{}: imports in {} span multiple code regions; refusing to {} because the target region is "
                  "ambiguous",
                  command, file, verb),
      nlohmann::json{{"file", file}});
}

std::optional<BridgeResponse> refuse_grouped_use(const std::string& request_id, const ImportTarget& target,
                                                 std::string_view command, const std::string& file,
                                                 const std::string& module) {
  if (target.lang != parser::LangId::Php || !has_matching_grouped_use(target.file.block.imports, module))
    return std::nullopt;
  return BridgeResponse::error_with_data(
      request_id, "unsupported_grouped_import",
      fmt::format("{}: PHP grouped use declarations matching '{}' are not safe to edit member-wise; expand the "
                  "grouped use first",
                  command, module),
      nlohmann::json{{"file", file}, {"module", module}});
}

// The split comes before the path check, so that the check sees the include path without its
// delimiters. The request is changed in place, and stays changed when a refusal is returned.
std::optional<std::string_view> prepare_add_request(parser::LangId lang, ImportRequest& request) {
  if (lang == parser::LangId::C || lang == parser::LangId::Cpp) {
    IncludeSpec include = split_include_spec(request.module);
    request.module = std::move(include.path);
    request.import_kind = resolve_include_kind(request.import_kind, include.kind);
  }
  return module_path_error(lang, request.module);
}

// The modifier is added at most once: a request that already carries "scala2" is left alone, as is
// a file whose imports do not show Scala 2 syntax.
void match_file_syntax(const ImportTarget& target, ImportRequest& request) {
  if (target.lang == parser::LangId::Scala && uses_scala2_syntax(target.file.block.imports) &&
      std::find(request.modifiers.begin(), request.modifiers.end(), "scala2") == request.modifiers.end()) {
    request.modifiers.emplace_back("scala2");
  }
}

// Outside C and C++ the module passes through untouched and no include kind is set, so matching is
// not narrowed by one.
RemovedModule removed_module(parser::LangId lang, std::string module) {
  if (lang != parser::LangId::C && lang != parser::LangId::Cpp) return {std::move(module), std::nullopt};
  IncludeSpec spec = split_include_spec(module);
  return {std::move(spec.path), std::move(spec.kind)};
}

// The error views point at string literals, so they stay valid after the return.
tl::expected<std::string, std::string_view> remove_import(const ImportTarget& target, const RemovedModule& module,
                                                          const std::optional<std::string>& name) {
  const auto matches = find_matching_imports(target.lang, target.file, module.module, module.include_kind);
  if (matches.empty()) return tl::unexpected(std::string_view("module_not_found"));
  // With a name, only that binding is taken out of the matching statements; without one, the
  // statements themselves go.
  std::string new_text = name ? remove_binding(target.lang, target.file, matches, module.module, *name)
                              : remove_statements(target.lang, target.file, matches, module.module);
  // The editing helpers return a full text rather than a success flag, so an unchanged text is how
  // a removal without effect is recognised.
  if (new_text == target.file.source) {
    return tl::unexpected(std::string_view(name ? "name_not_found" : "no_matching_import_removed"));
  }
  return new_text;
}

}  // namespace qor::imports
