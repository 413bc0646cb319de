/*
 * Maps each language to a shared handler object through a table built at compile time, and wraps
 * the handler calls so that a language without one gets a neutral answer. Both the wrappers and
 * the file reader find their handler through `handler_for_lang`. Reading a file goes in a fixed
 * order: load the bytes, check the encoding, parse, move text and tree into the result, then
 * collect the imports. The first failure ends it with an error.
 */
#include "imports/mod/registry.h"

#include <array>
#include <utility>

#include "imports/mod/es.h"
#include "imports/mod/go.h"
#include "imports/mod/python.h"
#include "imports/mod/rust.h"
#include "imports/lua/lua.h"
#include "imports/perl/perl.h"
#include "imports/php/php.h"
#include "imports/ruby/ruby.h"
#include "imports/swift/swift.h"
#include "parser/fresh_parse.h"
#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::imports {
namespace {

using parser::LangId;

// The handlers need static storage, because the constexpr table below holds their addresses. One
// object may serve several languages, as `kEs` does.
const EsImportHandler kEs;
const VueImportHandler kVue;
const SolidityImportHandler kSolidity;
const PythonImportHandler kPython;
const RustImportHandler kRust;
const GoImportHandler kGo;
const swift::SwiftImportHandler kSwift;
const php::PhpImportHandler kPhp;
const ruby::RubyImportHandler kRuby;
const lua::LuaImportHandler kLua;
const perl::PerlImportHandler kPerl;

// The one place a language gets its handler. A language missing here has no import management.
constexpr std::pair<LangId, const ImportHandler*> kHandlers[] = {
    {LangId::TypeScript, &kEs},  {LangId::Tsx, &kEs},       {LangId::JavaScript, &kEs},
    {LangId::Python, &kPython},  {LangId::Rust, &kRust},    {LangId::Go, &kGo},
    {LangId::Solidity, &kSolidity}, {LangId::Vue, &kVue},
    {LangId::Swift, &kSwift},
    {LangId::Php, &kPhp},
    {LangId::Ruby, &kRuby},
    {LangId::Lua, &kLua},
    {LangId::Perl, &kPerl},
};

// Slots start as null, so a language that is not listed stays null. If a language were listed
// twice, the later entry would win without any error.
constexpr std::array<const ImportHandler*, parser::kLangCount> make_table() {
  std::array<const ImportHandler*, parser::kLangCount> table{};
  for (const auto& [lang, handler] : kHandlers) table[parser::lang_index(lang)] = handler;
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

const ImportHandler* handler_for_lang(LangId lang) {
  const std::size_t i = parser::lang_index(lang);
  // The bounds check gives an index past the table the same null answer as a language without
  // handler.
  return i < kTable.size() ? kTable[i] : nullptr;
}

ImportGroup classify_group_for_lang(LangId lang, std::string_view module_path) {
  const ImportHandler* handler = handler_for_lang(lang);
  return handler ? handler->classify_group(module_path) : ImportGroup::External;
}

std::string generate_import_line_for_lang(LangId lang, const ImportSpec& spec) {
  const ImportHandler* handler = handler_for_lang(lang);
  return handler ? handler->generate_import_line(spec) : std::string();
}

std::string generate_import_line_from_parts(LangId lang, std::string_view module, std::span<const std::string> names,
                                            std::optional<std::string_view> default_import,
                                            std::optional<std::string_view> namespace_, bool type_only) {
  ImportSpec spec;
  spec.module = module;
  spec.names = names;
  spec.default_import = default_import;
  spec.namespace_ = namespace_;
  spec.type_only = type_only;
  return generate_import_line_for_lang(lang, spec);
}

std::string generate_named_import_line(LangId lang, std::string_view module, std::span<const std::string> names,
                                       bool type_only) {
  return generate_import_line_from_parts(lang, module, names, std::nullopt, std::nullopt, type_only);
}

tl::expected<FileImports, error::QorError> parse_file_imports(std::string_view path, LangId lang) {
  auto bytes = fs_atomic::read_file(std::filesystem::path(path));
  if (!bytes) return tl::unexpected(parser::unreadable_file_error(std::filesystem::path(path), bytes.error().message()));
  // Checked before parsing, so badly encoded text is reported through the same error helper as a
  // failed read and does not reach the parser.
  if (!text::is_valid_utf8(*bytes))
    return tl::unexpected(parser::unreadable_file_error(std::filesystem::path(path), "stream did not contain valid UTF-8"));
  auto tree = parser::parse_with_fresh_parser(lang, *bytes, path);
  if (!tree) return tl::unexpected(tree.error());
  // `*bytes` and `*tree` are moved from here, so the handler must be given `out.source` and
  // `out.tree`. Without a handler the block stays empty and the call still succeeds.
  FileImports out{std::move(*bytes), std::move(*tree), {}};
  if (const ImportHandler* handler = handler_for_lang(lang)) out.block = handler->parse_imports(out.source, out.tree);
  return out;
}

}  // namespace qor::imports
