#include "callgraph/rust_paths.h"

#include "support/text.h"

namespace qor::callgraph {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string join_segments(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += "::";
    out += segments[i];
  }
  return out;
}

// One path, possibly with an alias: its item entry (when it has a module part) and its module
// entry.
void expand_single_path(std::string_view t, std::vector<UseEntry>& out) {
  std::string_view path_text = t;
  std::optional<std::string_view> alias;
  if (std::size_t as = t.find(" as "); as != npos) {
    std::string_view before = text::trim_whitespace(t.substr(0, as));
    std::string_view after = text::trim_whitespace(t.substr(as + 4));
    if (!before.empty() && !after.empty()) {
      path_text = before;
      alias = after;
    }
  }
  auto segments = parse_rust_path(path_text);
  if (!segments) return;
  std::string name = alias ? std::string(*alias) : segments->back();
  if (segments->size() >= 2)
    out.push_back({join_segments(*segments, segments->size() - 1), name, segments->back()});
  out.push_back({join_segments(*segments, segments->size()), std::move(name), std::nullopt});
}

// The text before a group as the base of its items: trimmed, trailing "::" dropped.
std::string group_base(std::string_view text) {
  text = text::trim_whitespace(text);
  while (text.ends_with("::")) text.remove_suffix(2);
  return std::string(text::trim_whitespace(text));
}

std::string joined(const std::string& base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  std::string out;
  out.reserve(base.size() + 2 + rest.size());
  out += base;
  out += "::";
  out += rest;
  return out;
}

// For every "{" the offset of its "}", npos when it has none. One pass with a stack, so each
// group's extent is known without rescanning what follows it.
std::vector<std::size_t> matching_braces(std::string_view t) {
  std::vector<std::size_t> match(t.size(), npos);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{') {
      open.push_back(i);
    } else if (t[i] == '}' && !open.empty()) {
      match[open.back()] = i;
      open.pop_back();
    }
  }
  return match;
}

// A use-tree item still to expand: t[begin, end) prefixed by bases[base] and "::".
struct PendingItem {
  std::size_t begin;
  std::size_t end;
  std::size_t base;
  std::size_t depth;  // groups around the item
  bool is_self;       // the item "self" of a group: the base module itself
};

}  // namespace

std::optional<std::vector<std::string>> parse_rust_path(std::string_view text) {
  std::string_view t = text::trim_whitespace(text);
  while (t.ends_with(';')) t.remove_suffix(1);
  t = text::trim_whitespace(t);
  if (t.find_first_of("{}") != npos) return std::nullopt;
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t sep = t.find("::", start);
    std::string_view piece = text::trim_whitespace(t.substr(start, sep == npos ? npos : sep - start));
    if (piece.empty() || piece == "*") return std::nullopt;
    if (piece.starts_with("r#")) piece.remove_prefix(2);
    // A bare "r#" names nothing; an empty segment would later make an empty module name.
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
      if (!is_identifier_char(c)) return std::nullopt;
    segments.emplace_back(piece);
    if (sep == npos) break;
    start = sep + 2;
  }
  return segments;
}

void expand_use_tree(std::string_view text, std::vector<UseEntry>& out) {
  const std::string_view t = text::trim_whitespace(text);
  if (t.empty()) return;
  const std::vector<std::size_t> match = matching_braces(t);
  std::vector<std::string> bases{std::string()};
  // Depth-first in written order: a group's items are pushed last to first.
  std::vector<PendingItem> stack{{0, t.size(), 0, 0, false}};
  std::vector<PendingItem> group_items;
  while (!stack.empty()) {
    PendingItem pending = stack.back();
    stack.pop_back();
    const std::string& base = bases[pending.base];
    if (pending.is_self) {
      if (auto segments = parse_rust_path(base))
        out.push_back({join_segments(*segments, segments->size()), segments->back(), std::nullopt});
      continue;
    }
    std::string_view item = text::trim_whitespace(t.substr(pending.begin, pending.end - pending.begin));
    if (item.empty()) continue;
    const std::size_t item_begin = static_cast<std::size_t>(item.data() - t.data());
    const std::size_t item_end = item_begin + item.size();

    std::size_t brace = item.find_first_of("{}");
    if (brace == npos) {
      expand_single_path(joined(base, item), out);
      continue;
    }
    const std::size_t open = item_begin + brace;
    const std::size_t close = t[open] == '{' ? match[open] : npos;
    const bool plain_group =
        close != npos && close < item_end &&
        text::trim_whitespace(t.substr(close + 1, item_end - close - 1)).empty();
    if (!plain_group) {
      // A stray "}", an unclosed "{" or text after the group: read as a single path, which has
      // braces and so binds nothing (short of an alias written before them).
      expand_single_path(joined(base, item), out);
      continue;
    }
    if (pending.depth + 1 > kMaxUseTreeDepth) continue;

    std::string next_base = group_base(joined(base, t.substr(item_begin, open - item_begin)));
    std::size_t group_base_index = bases.size();
    bases.push_back(std::move(next_base));  // `base` may dangle from here on
    group_items.clear();
    std::size_t piece_begin = open + 1;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (t[i] == '{' && match[i] != npos && match[i] < close) {
        i = match[i];
      } else if (t[i] == ',') {
        group_items.push_back({piece_begin, i, group_base_index, pending.depth + 1, false});
        piece_begin = i + 1;
      }
    }
    group_items.push_back({piece_begin, close, group_base_index, pending.depth + 1, false});
    for (auto it = group_items.rbegin(); it != group_items.rend(); ++it) {
      std::string_view piece = text::trim_whitespace(t.substr(it->begin, it->end - it->begin));
      it->is_self = piece == "self";
      stack.push_back(*it);
    }
  }
}

}  // namespace qor::callgraph
