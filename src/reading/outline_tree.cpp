#include "reading/outline_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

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

std::vector<OutlineEntry> build_entry_tree(const std::vector<parser::Symbol>& symbols) {
  std::vector<OutlineEntry> top;
  std::vector<const parser::Symbol*> nested;
  for (const auto& s : symbols) {
    if (!s.parent) {
      top.push_back(entry_from_symbol(s));
    } else {
      nested.push_back(&s);
    }
  }
  for (const parser::Symbol* s : nested) {
    OutlineEntry e = entry_from_symbol(*s);
    std::vector<OutlineEntry>* list = &top;
    std::vector<OutlineEntry>* target = s->scope_chain.empty() ? &top : nullptr;
    for (std::size_t i = 0; i < s->scope_chain.size() && !target; ++i) {
      auto it = std::find_if(list->begin(), list->end(), [&](const OutlineEntry& c) { return c.name == s->scope_chain[i]; });
      if (it == list->end()) break;
      if (i + 1 == s->scope_chain.size()) {
        target = &it->children;
      } else if (it->children.empty()) {
        break;
      } else {
        list = &it->children;
      }
    }
    (target ? target : &top)->push_back(std::move(e));
  }
  return top;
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
