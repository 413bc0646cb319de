/*
 * Recognises Ruby load calls with a literal argument and prints them back with the same method and
 * quote character. call_statement filters a top-level node step by step and gives up at the first
 * thing that does not fit. It records method and quote both in the detail and in a short marker in
 * default_import. generate_import_line looks for each of the two in the detail values first, then
 * in the marker, then takes a default.
 */
#include "imports/ruby/ruby.h"

#include <algorithm>
#include <array>
#include <optional>

#include "imports/mod/nodes.h"
#include "imports/walk/walk.h"
#include "support/text.h"

namespace qor::imports::ruby {
namespace {

constexpr std::array<std::string_view, 3> kMethods = {"require", "require_relative", "load"};

bool is_method(std::string_view name) { return std::find(kMethods.begin(), kMethods.end(), name) != kMethods.end(); }

std::optional<ImportStatement> call_statement(std::string_view source, TSNode call) {
  if (!nodes::is(call, "call")) return std::nullopt;
  bool receiver = false;
  std::optional<std::string_view> method;
  nodes::for_each_child(call, [&](TSNode child) {
    // A `.` or `::` token means the call has a receiver, as in `Kernel.require "x"`, and rules it
    // out. The first identifier is taken as the method name.
    if (nodes::is(child, ".") || nodes::is(child, "::")) receiver = true;
    else if (!method && nodes::is(child, "identifier")) method = text::trim_whitespace(nodes::text(source, child));
  });
  if (receiver || !method || !is_method(*method)) return std::nullopt;
  const auto arguments = parser::first_child_of_kind(call, "argument_list");
  if (!arguments) return std::nullopt;
  const auto literal = parser::first_child_of_kind(*arguments, "string");
  if (!literal) return std::nullopt;
  const std::string_view t = text::trim_whitespace(nodes::text(source, *literal));
  // The size test protects front() and back() and demands both quotes. Text with `#{` is refused
  // because its value is not known before the program runs.
  if (t.size() < 2 || (t.front() != '\'' && t.front() != '"') || t.back() != t.front() ||
      t.find("#{") != std::string_view::npos)
    return std::nullopt;
  // Drops the two quotes: `"json"` has 6 characters, and the 4 from index 1 are the module.
  // Escapes stay as written, which suits printing between the same quotes.
  const std::string_view module = t.substr(1, t.size() - 2);
  if (module.empty()) return std::nullopt;
  const bool double_quoted = t.front() == '"';
  ImportStatement st;
  st.module_path = std::string(module);
  st.raw_text = std::string(nodes::text(source, call));
  st.byte_range = nodes::range(call);
  // `require "json"` is stored as "require|double" and `require 'json'` as plain "require".
  st.default_import = std::string(*method) + (double_quoted ? "|double" : "");
  st.detail.value = ImportDetail::Structured{
      {}, std::nullopt, std::nullopt, {double_quoted ? "quote:double" : "quote:single"}, std::string(*method)};
  st.kind = ImportKind::SideEffect;
  st.group = ImportGroup::External;
  st.fully_recorded = !walk::has_comment(call, st.raw_text, "#=");
  return st;
}

}  // namespace

ImportBlock parse_imports(std::string_view source, const parser::Tree& tree) {
  return nodes::collect_top_level(tree, [&](TSNode child) { return call_statement(source, child); });
}

std::string generate_import_line(const ImportSpec& spec) {
  std::optional<std::string_view> marker_method;
  std::optional<char> marker_quote;
  if (spec.default_import) {
    const std::string_view marker = *spec.default_import;
    const std::size_t bar = marker.find('|');
    // Without a bar, find returns npos and the whole marker is the method. Method and quote are
    // checked separately, so an unknown method does not discard a usable quote.
    const std::string_view method = marker.substr(0, bar);
    const std::string_view quote = bar == std::string_view::npos ? std::string_view() : marker.substr(bar + 1);
    if (is_method(method)) marker_method = method;
    if (quote == "quote:double" || quote == "double") marker_quote = '"';
    else if (quote == "quote:single" || quote == "single") marker_quote = '\'';
  }
  std::string_view method = "require";
  if (spec.import_kind && is_method(*spec.import_kind)) method = *spec.import_kind;
  else if (marker_method) method = *marker_method;
  const auto has = [&](std::string_view m) {
    return std::find(spec.modifiers.begin(), spec.modifiers.end(), m) != spec.modifiers.end();
  };
  // Single quotes are the default; a quote modifier overrides the marker, and "quote:double" wins
  // if both modifiers are present.
  char quote = '\'';
  if (has("quote:double")) quote = '"';
  else if (has("quote:single")) quote = '\'';
  else if (marker_quote) quote = *marker_quote;
  std::string line(method);
  line += ' ';
  line += quote;
  line += spec.module;
  line += quote;
  return line;
}

ImportGroup ruby_group(std::string_view) { return ImportGroup::External; }

}  // namespace qor::imports::ruby
