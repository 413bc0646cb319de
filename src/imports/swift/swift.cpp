/*
 * Turns the import declarations of a Swift syntax tree into ImportStatement records and prints an
 * ImportSpec back as one import line. Parsing gathers a declaration's attributes, kind keyword and
 * module, and stores the first two both in the structured detail and packed in `default_import`.
 * Printing unpacks that string again, so the writing and the decoding side must agree on its
 * separators: commas between attributes, a bar before the kind. Nothing is kept between calls.
 */
#include "imports/swift/swift.h"

#include <algorithm>
#include <array>
#include <optional>

#include "imports/mod/nodes.h"
#include "imports/walk/walk.h"
#include "support/text.h"

namespace qor::imports::swift {
namespace {

constexpr std::array<std::string_view, 15> kSwiftSystemModules = {
    "os",       "Swift",      "Glibc",        "UIKit",         "Darwin",        "AppKit",  "XCTest",  "SwiftUI",
    "Combine",  "Dispatch",   "CoreData",     "Foundation",    "ObjectiveC",    "CoreGraphics", "CoreFoundation",
};

// Compared with node types of the syntax tree, not with source text, so an entry works only when
// spelled as the grammar names that token.
constexpr std::array<std::string_view, 8> kKindKeywords = {"let",   "var",    "func",     "enum",
                                                           "class", "struct", "protocol", "typealias"};

bool is_kind_keyword(std::string_view kind) {
  return std::find(kKindKeywords.begin(), kKindKeywords.end(), kind) != kKindKeywords.end();
}

// Yields nothing when the declaration has no identifier child or its text is blank; the collector
// then skips it.
std::optional<ImportStatement> declaration_statement(std::string_view source, TSNode declaration) {
  std::optional<std::string> kind_keyword, module;
  std::vector<std::string> attributes;
  nodes::for_each_child(declaration, [&](TSNode child) {
    const std::string_view kind = ts_node_type(child);
    if (is_kind_keyword(kind)) {
      kind_keyword = std::string(text::trim_whitespace(nodes::text(source, child)));
    } else if (kind == "modifiers") {
      // Only attributes survive: an access level such as `public` is not part of what is imported.
      attributes.clear();
      nodes::for_each_child(child, [&](TSNode modifier) {
        if (!nodes::is(modifier, "attribute")) return;
        const std::string_view t = text::trim_whitespace(nodes::text(source, modifier));
        if (!t.empty()) attributes.emplace_back(t);
      });
    } else if (kind == "identifier") {
      module = std::string(text::trim_whitespace(nodes::text(source, child)));
    }
  });
  if (!module || module->empty()) return std::nullopt;
  ImportStatement st;
  st.module_path = *module;
  st.raw_text = std::string(nodes::text(source, declaration));
  st.byte_range = nodes::range(declaration);
  // Attribute "@testable" with kind "struct" is stored as "__qor_swift_import:@testable|struct";
  // with neither present, `default_import` stays unset.
  if (!attributes.empty() || (kind_keyword && !kind_keyword->empty()))
    st.default_import = std::string(kSwiftImportMarker) + nodes::join(attributes, ",") + "|" + kind_keyword.value_or("");
  // Moves `attributes` away, so the marker above has to be built first.
  st.detail.value = ImportDetail::Structured{{}, std::nullopt, std::nullopt, std::move(attributes), kind_keyword};
  st.kind = ImportKind::Value;
  st.group = swift_group(st.module_path);
  // Swift comments open with a slash, so a declaration without one is settled by scanning
  // `raw_text`, which must be filled by now.
  st.fully_recorded = !walk::has_comment(declaration, st.raw_text, "/");
  return st;
}

struct Marker {
  std::vector<std::string> attributes;
  std::optional<std::string> kind;
};

// An absent value, or one without the marker prefix, decodes to no attributes and no kind.
Marker decode_marker(std::optional<std::string_view> default_import) {
  Marker out;
  if (!default_import || !default_import->starts_with(kSwiftImportMarker)) return out;
  const std::string_view rest = default_import->substr(kSwiftImportMarker.size());
  const std::size_t bar = rest.find('|');
  const std::string_view attributes = rest.substr(0, bar);
  const std::string_view kind = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  std::size_t start = 0;
  while (start <= attributes.size()) {
    // Clamping to the end makes the last piece stop the loop: for "@a,@b" the pieces are 0-2 and
    // 3-5, then `start` becomes 6, past size 5. Empty pieces are dropped.
    const std::size_t comma = std::min(attributes.find(',', start), attributes.size());
    if (comma > start) out.attributes.emplace_back(attributes.substr(start, comma - start));
    start = comma + 1;
  }
  if (!kind.empty()) out.kind = std::string(kind);
  return out;
}

}  // namespace

void collect_import_declarations(std::string_view source, TSNode node, std::vector<ImportStatement>& out) {
  const walk::KeywordOccurrences keyword(source, "import", /*ignore_ascii_case=*/false);
  walk::collect_at_any_depth(node, "import_declaration", keyword, out, [&](TSNode n) { return declaration_statement(source, n); });
}

ImportBlock parse_imports(std::string_view source, const parser::Tree& tree) {
  ImportBlock block;
  if (tree) collect_import_declarations(source, tree.root(), block.imports);
  nodes::close_block(block);
  return block;
}

// Request modifiers replace the marker's attributes as a whole, they are not merged. A present
// `import_kind` wins even when empty, which prints no kind at all.
std::string generate_import_line(const ImportSpec& spec) {
  const Marker marker = decode_marker(spec.default_import);
  std::vector<std::string> attributes =
      spec.modifiers.empty() ? marker.attributes : std::vector<std::string>(spec.modifiers.begin(), spec.modifiers.end());
  const std::string kind = spec.import_kind ? std::string(*spec.import_kind) : marker.kind.value_or("");
  std::string line;
  if (!attributes.empty()) line += nodes::join(attributes, " ") + " ";
  line += "import ";
  if (!kind.empty()) line += kind + " ";
  line += spec.module;
  return line;
}

ImportGroup swift_group(std::string_view module_path) {
  // "Foundation.NSObject" is looked up as "Foundation"; without a dot, `find` gives npos and the
  // whole path is used.
  const std::string_view first = module_path.substr(0, module_path.find('.'));
  return std::find(kSwiftSystemModules.begin(), kSwiftSystemModules.end(), first) != kSwiftSystemModules.end()
             ? ImportGroup::Stdlib
             : ImportGroup::External;
}

}  // namespace qor::imports::swift
