#include "reading/outline_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace qor::reading {
namespace {

// "{E|-} {kind:<4} {label} {start}:{end}", appended piece by piece: an outline can run to
// millions of lines.
void entry_line(const OutlineEntry& e, bool show_signatures, std::string& out) {
  const std::string& label = show_signatures && e.signature ? *e.signature : e.name;
  const std::string kind = kind_abbreviation(e.kind);
  out += e.exported ? "E " : "- ";
  out += kind;
  if (kind.size() < 4) out.append(4 - kind.size(), ' ');
  out += ' ';
  out += label;
  out += ' ';
  out += fmt::format_int(std::uint64_t{e.range.start_line} + 1).c_str();
  out += ':';
  out += fmt::format_int(std::uint64_t{e.range.end_line} + 1).c_str();
  out += '\n';
}

}  // namespace

OutlineEntry entry_from_symbol(const parser::Symbol& s) {
  return OutlineEntry{s.name, std::string(parser::symbol_kind_name(s.kind)), {}, s.signature, s.range, s.exported};
}

namespace {

bool range_contains(const parser::SymbolRange& outer, const parser::SymbolRange& inner) {
  const auto before = [](std::uint32_t l1, std::uint32_t c1, std::uint32_t l2, std::uint32_t c2) {
    return l1 < l2 || (l1 == l2 && c1 <= c2);
  };
  return before(outer.start_line, outer.start_col, inner.start_line, inner.start_col) &&
         before(inner.end_line, inner.end_col, outer.end_line, outer.end_col);
}

// The tree while it is built: symbols by index, so that placing a member never moves an entry.
struct Node {
  std::size_t symbol;
  std::vector<std::size_t> children;  // node indices
};

OutlineEntry to_entry(const std::vector<parser::Symbol>& symbols, std::vector<Node>& nodes, std::size_t index) {
  OutlineEntry e = entry_from_symbol(symbols[nodes[index].symbol]);
  e.children.reserve(nodes[index].children.size());
  for (std::size_t child : nodes[index].children) e.children.push_back(to_entry(symbols, nodes, child));
  return e;
}

}  // namespace

// A member goes under the entry its scope chain names, level by level. Of several entries of that
// name, only one whose own scope chain is the path so far can be the container (a constructor
// `Tree::Tree` placed at the top level is a member of `Tree`, not `Tree` itself), and the one whose
// range holds the member wins over the others (a companion object beside its class): members
// follow what contains or qualifies them, not the first entry that happens to share the name.
std::vector<OutlineEntry> build_entry_tree(const std::vector<parser::Symbol>& symbols) {
  std::vector<Node> nodes;
  nodes.reserve(symbols.size());
  std::vector<std::size_t> top;
  std::vector<std::size_t> nested;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (!symbols[i].parent) {
      top.push_back(nodes.size());
      nodes.push_back(Node{i, {}});
    } else {
      nested.push_back(i);
    }
  }
  for (std::size_t i : nested) {
    const parser::Symbol& s = symbols[i];
    const auto& chain = s.scope_chain;
    const std::vector<std::size_t>* list = &top;
    std::optional<std::size_t> container;
    for (std::size_t depth = 0; depth < chain.size() && !container; ++depth) {
      std::optional<std::size_t> found;
      for (std::size_t candidate : *list) {
        const parser::Symbol& c = symbols[nodes[candidate].symbol];
        // A chain as long as the path so far is that path: at the top only an entry with no scope
        // qualifies, and below it every child was placed under the path its chain names. Comparing
        // the chains themselves would make a deep nesting cubic.
        if (c.name != chain[depth] || c.scope_chain.size() != depth) continue;
        if (!found) found = candidate;
        if (range_contains(c.range, s.range)) {
          found = candidate;
          break;
        }
      }
      if (!found) break;
      if (depth + 1 == chain.size()) {
        container = found;
      } else if (nodes[*found].children.empty()) {
        break;
      } else {
        list = &nodes[*found].children;
      }
    }
    const std::size_t index = nodes.size();
    nodes.push_back(Node{i, {}});
    (container ? nodes[*container].children : top).push_back(index);
  }
  std::vector<OutlineEntry> out;
  out.reserve(top.size());
  for (std::size_t index : top) out.push_back(to_entry(symbols, nodes, index));
  return out;
}

std::string kind_abbreviation(std::string_view kind) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"function", "fn"}, {"method", "mth"}, {"class", "cls"},    {"interface", "ifc"}, {"type_alias", "type"},
      {"enum", "enum"},   {"property", "prop"}, {"struct", "st"}, {"heading", "h"},     {"variable", "var"},
  };
  for (const auto& [name, abbr] : kTable) {
    if (name == kind) return std::string(abbr);
  }
  return std::string(kind.substr(0, 4));
}

void render_entries(const std::vector<OutlineEntry>& entries, std::size_t depth, std::string& out, bool show_signatures) {
  for (const auto& e : entries) {
    out.append(2 * depth, ' ');
    entry_line(e, show_signatures, out);
    for (const auto& child : e.children) {
      out.append(2 * (depth + 1), ' ');
      out += '.';
      entry_line(child, show_signatures, out);
      render_entries(child.children, depth + 2, out, show_signatures);
    }
  }
}

std::string render_single_file(std::string_view header, const std::vector<OutlineEntry>& tree) {
  std::string out(header);
  out += '\n';
  render_entries(tree, 1, out, true);
  return out;
}

std::string render_file_outlines(std::vector<FileOutline> outlines, std::size_t total) {
  std::stable_sort(outlines.begin(), outlines.end(),
                   [](const FileOutline& a, const FileOutline& b) { return a.display_path < b.display_path; });
  std::string out;
  std::vector<std::string_view> prev_dirs;
  std::size_t shown = 0;
  for (const auto& f : outlines) {
    std::vector<std::string_view> pieces;
    std::string_view rest = f.display_path;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
      pieces.push_back(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
    }
    std::size_t k = 0;
    while (k < pieces.size() && k < prev_dirs.size() && pieces[k] == prev_dirs[k]) ++k;
    for (std::size_t i = k; i < pieces.size(); ++i) {
      out.append(2 * i, ' ');
      out += pieces[i];
      out += "/\n";
    }
    out.append(2 * pieces.size(), ' ');
    out += rest;
    out += '\n';
    render_entries(f.tree, pieces.size() + 1, out, false);
    prev_dirs = std::move(pieces);
    ++shown;
    if (out.size() > kOutlineTextLimitBytes) {
      out += fmt::format(
          "\n... truncated ({}/{} files shown, {}KB limit)\nNarrow scope with a more specific directory path or use "
          "filePath for single files.\n",
          shown, total, kOutlineTextLimitBytes / 1024);
      break;
    }
  }
  return out;
}

}  // namespace qor::reading
