/*
 * Reads Perl import statements into records and prints import specs back as source lines. For
 * parsing, top_level_statement picks the keyword and the module node by node kind, and
 * build_statement cuts the argument text out of the source between the module and the semicolon.
 * Keyword and arguments are stored twice, in the structured detail and in a length-prefixed
 * marker. The printer prefers the detail values and decodes the marker as a fallback, so
 * build_statement and decode_marker have to agree on the marker's format.
 */
#include "imports/perl/perl.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "imports/mod/nodes.h"
#include "imports/walk/walk.h"
#include "support/text.h"

namespace qor::imports::perl {
namespace {

constexpr std::string_view kMarkerPrefix = "perl:";
constexpr std::array<std::string_view, 3> kKeywords = {"use", "no", "require"};

bool is_keyword(std::string_view word) {
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

std::optional<ImportStatement> top_level_statement(std::string_view source, TSNode child) {
  std::string_view keyword, module_kind;
  const std::string_view kind = ts_node_type(child);
  if (kind == "use_no_statement") {
    if (parser::first_child_of_kind(child, "use")) keyword = "use";
    else if (parser::first_child_of_kind(child, "no")) keyword = "no";
    else return std::nullopt;
    module_kind = "package_name";
  } else if (kind == "require_statement") {
    keyword = "require";
    module_kind = "package_name";
  } else if (kind == "use_parent_statement") {
    keyword = "use";
    module_kind = "parent";
  } else if (kind == "use_constant_statement") {
    keyword = "use";
    module_kind = "constant";
  } else {
    return std::nullopt;
  }
  const auto module = parser::first_child_of_kind(child, module_kind);
  if (!module) return std::nullopt;
  return build_statement(source, child, *module, keyword);
}

// Both views point into the text given to decode_marker, so a Marker must not outlive that string.
struct Marker {
  std::string_view keyword;
  std::string_view arguments;
};

// "perl:<N>:<keyword><arguments>" with N the keyword's length; absent when malformed.
std::optional<Marker> decode_marker(std::optional<std::string_view> default_import) {
  if (!default_import || default_import->size() <= 4 || !default_import->starts_with(kMarkerPrefix))
    return std::nullopt;
  const std::string_view rest = default_import->substr(kMarkerPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(0, colon);
  // from_chars accepts no plus sign, so one is removed first. A lone "+" leaves an empty number,
  // which the next test rejects.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // A number too large for size_t sets ec, so an overlong length makes the marker malformed
  // instead of wrapping round.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  const std::string_view remainder = rest.substr(colon + 1);
  // No separator stands between keyword and arguments, so the length alone splits them:
  // "perl:3:useqw(floor ceil)" gives n = 3, keyword "use" and arguments "qw(floor ceil)".
  if (n < 1 || n > remainder.size()) return std::nullopt;
  const std::string_view keyword = remainder.substr(0, n);
  if (!is_keyword(keyword)) return std::nullopt;
  return Marker{keyword, remainder.substr(n)};
}

}  // namespace

std::optional<ImportStatement> build_statement(std::string_view source, TSNode statement, TSNode module_node,
                                               std::string_view keyword) {
  const std::string_view module = text::trim_whitespace(nodes::text(source, module_node));
  if (module.empty()) return std::nullopt;
  const auto semicolon = parser::first_child_of_kind(statement, ";");
  // A last statement may lack its semicolon; its arguments then run to the end of the node.
  const std::size_t arguments_end = semicolon ? ts_node_start_byte(*semicolon) : ts_node_end_byte(statement);
  const std::size_t module_end = ts_node_end_byte(module_node);
  // Keeps the unsigned subtraction below from wrapping and substr from starting beyond the source.
  if (arguments_end < module_end || arguments_end > source.size()) return std::nullopt;
  const std::string_view arguments = text::trim_whitespace(source.substr(module_end, arguments_end - module_end));
  ImportStatement st;
  st.module_path = std::string(module);
  st.raw_text = std::string(nodes::text(source, statement));
  st.byte_range = nodes::range(statement);
  st.default_import = std::string(kMarkerPrefix) + std::to_string(keyword.size()) + ":" + std::string(keyword) +
                      std::string(arguments);
  std::vector<std::string> modifiers;
  // The argument text stays one modifier, unsplit, so its commas, quotes and inner spacing survive
  // printing.
  if (!arguments.empty()) modifiers.emplace_back(arguments);
  st.detail.value =
      ImportDetail::Structured{{}, std::nullopt, std::nullopt, std::move(modifiers), std::string(keyword)};
  st.kind = ImportKind::SideEffect;
  st.group = ImportGroup::External;
  st.fully_recorded = !walk::has_comment(statement, st.raw_text, "#=");
  return st;
}

ImportBlock parse_imports(std::string_view source, const parser::Tree& tree) {
  return nodes::collect_top_level(tree, [&](TSNode child) { return top_level_statement(source, child); });
}

std::string generate_import_line(const ImportSpec& spec) {
  const auto marker = decode_marker(spec.default_import);
  std::string_view keyword = "use";
  // A valid import_kind wins over the marker, and "use" is the default. An unknown import_kind is
  // passed over, not printed.
  if (spec.import_kind && is_keyword(*spec.import_kind)) keyword = *spec.import_kind;
  else if (marker) keyword = marker->keyword;
  std::vector<std::string> entries;
  for (const std::string& m : spec.modifiers) {
    const std::string_view t = text::trim_whitespace(m);
    if (!t.empty()) entries.emplace_back(t);
  }
  std::string arguments = nodes::join(entries, " ");
  // The marker's arguments count when the modifiers hold nothing but blanks, so emptying the
  // modifiers does not remove arguments while default_import still carries them.
  if (arguments.empty() && marker) arguments = std::string(marker->arguments);
  std::string line(keyword);
  line += ' ';
  line += spec.module;
  if (!arguments.empty()) line += " " + arguments;
  return line + ";";
}

ImportGroup perl_group(std::string_view) { return ImportGroup::External; }

}  // namespace qor::imports::perl
