/*
 * Common machinery for extractors whose queries name captures as role and part, such as
 * `class.def` and `class.name`. RoleSlots resolves the capture names to slots once per query; for
 * each match, load must run before fired, which picks the slot that counts. container_scopes
 * supplies the names for scope chains, and query_symbol assembles a symbol with its range and
 * signature. extract_with_containers joins these steps for languages that can be described by
 * tables alone.
 */
#include "parser/extract_query.h"

#include <algorithm>

namespace qor::parser {
namespace detail {

// target_of_ is indexed by capture number, so loading a match needs no string comparison. Every
// role's slot must be below slot_count, as the writes are not checked.
RoleSlots::RoleSlots(const CompiledQuery& query, std::span<const QueryRole> roles, std::size_t slot_count)
    : target_of_(query.capture_names().size()), nameless_(slot_count), defs_(slot_count), names_(slot_count) {
  // When two roles share a slot, the later one decides whether a name is required, so they should
  // agree.
  for (const QueryRole& role : roles) nameless_[role.slot] = role.nameless;
  const auto& names = query.capture_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string_view capture = names[i];
    // Splitting at the last dot lets a role contain dots itself: `a.b.def` is role `a.b`, part
    // `def`. Captures without a dot, or with another part, stay unmapped and are ignored by load.
    std::size_t dot = capture.rfind('.');
    if (dot == std::string_view::npos) continue;
    std::string_view role_name = capture.substr(0, dot);
    std::string_view part = capture.substr(dot + 1);
    if (part != "def" && part != "name") continue;
    for (const QueryRole& role : roles) {
      if (role.name == role_name) target_of_[i] = Target{role.slot, part == "name"};
    }
  }
}

void RoleSlots::load(const TSQueryMatch& match) {
  // Both vectors are reused for each match; without clearing, a node from an earlier match could
  // complete this one.
  std::fill(defs_.begin(), defs_.end(), std::nullopt);
  std::fill(names_.begin(), names_.end(), std::nullopt);
  for (std::uint16_t i = 0; i < match.capture_count; ++i) {
    const TSQueryCapture& capture = match.captures[i];
    if (capture.index >= target_of_.size() || !target_of_[capture.index]) continue;
    const Target& target = *target_of_[capture.index];
    (target.is_name ? names_ : defs_)[target.slot] = capture.node;
  }
}

// The lowest slot with a definition wins, provided it has a name or its role is nameless. A
// definition that lacks a required name is skipped and the search goes on.
std::optional<RoleMatch> RoleSlots::fired() const {
  for (std::size_t slot = 0; slot < defs_.size(); ++slot) {
    if (!defs_[slot]) continue;
    if (names_[slot]) return RoleMatch{slot, *defs_[slot], names_[slot]};
    if (nameless_[slot]) return RoleMatch{slot, *defs_[slot], std::nullopt};
  }
  return std::nullopt;
}

}  // namespace detail

TreeIndex::ScopeName container_scopes(const ContainerTable& table, std::string_view text) {
  // The closure holds only a view of the text, which must stay alive as long as the index that
  // uses it.
  return [table, text](TSNode node, TSNode) -> std::optional<std::string> {
    std::string_view kind = ts_node_type(node);
    if (std::find(table.kinds.begin(), table.kinds.end(), kind) == table.kinds.end()) return std::nullopt;
    TSNode name = ts_node_child_by_field_name(node, "name", 4);
    if (ts_node_is_null(name) && table.type_identifier_fallback) {
      // The fallback looks at direct children alone and takes the first type_identifier, for
      // grammars that give declarations no name field.
      std::uint32_t count = ts_node_child_count(node);
      for (std::uint32_t i = 0; i < count; ++i) {
        TSNode child = ts_node_child(node, i);
        if (std::string_view(ts_node_type(child)) == "type_identifier") {
          name = child;
          break;
        }
      }
    }
    if (ts_node_is_null(name)) return std::nullopt;
    return to_symbol_text(node_text(name, text));
  };
}

namespace {

bool is_annotation(std::string_view kind) {
  return kind == "annotation" || kind == "marker_annotation" || kind == "attribute";
}

// The first token of a definition that is not an annotation written in front of it (Java's and
// Kotlin's in their modifiers, Scala's before them, Swift's attributes); the definition itself
// when there is none.
TSNode first_token_past_annotations(TSNode definition) {
  TSNode node = definition;
  // Two rounds suffice: one over the definition's children and, if that stops at a modifiers node,
  // one inside it. For `@Override public void run()` the first round stops at the modifiers, since
  // they hold more than annotations, and the second skips `@Override` and returns `public`.
  for (int depth = 0; depth < 2; ++depth) {
    std::optional<TSNode> next;
    for_each_child(node, [&](TSNode child) {
      // Once a token is found, the remaining children are ignored, so the first one stands.
      if (next) return;
      const std::string_view kind = ts_node_type(child);
      if (is_annotation(kind) || is_comment(child)) return;
      if (kind == "modifiers" && depth == 0) {
        // Modifiers made of annotations alone: the declaration starts after them.
        bool only_annotations = true;
        for_each_child(child, [&](TSNode m) {
          only_annotations = only_annotations && (is_annotation(ts_node_type(m)) || is_comment(m));
        });
        if (only_annotations) return;
      }
      next = child;
    });
    if (!next) return definition;
    if (std::string_view(ts_node_type(*next)) != "modifiers") return *next;
    node = *next;
  }
  return node;
}

// A definition's first line, or, when annotations stand alone on the lines above it (`@objc`,
// `@ReservedStackAccess`), the first line of the declaration below them.
std::string annotated_signature(TSNode definition, std::string_view text) {
  const TSNode first = first_token_past_annotations(definition);
  // An annotation on the same line as the declaration stays in the signature; the text is cut only
  // when the declaration starts on a later row.
  if (ts_node_start_point(first).row == ts_node_start_point(definition).row) return node_signature(definition, text);
  // Start is capped at the text size, so substr cannot throw, and end is never below start, so the
  // length cannot wrap around.
  const std::size_t start = std::min<std::size_t>(ts_node_start_byte(first), text.size());
  const std::size_t end = std::clamp<std::size_t>(ts_node_end_byte(definition), start, text.size());
  return signature_of_text(text.substr(start, end - start));
}

}  // namespace

Symbol query_symbol(std::string name, TSNode definition, std::string_view text, LangId lang, SymbolKind kind,
                    ScopeChain scope_chain, bool exported, const TreeIndex& tree) {
  Symbol symbol;
  symbol.name = std::move(name);
  symbol.kind = kind;
  symbol.range = symbol_range(definition, text, lang, tree);
  const bool annotated = lang == LangId::Java || lang == LangId::Kotlin || lang == LangId::Scala || lang == LangId::Swift;
  symbol.signature = annotated ? annotated_signature(definition, text) : node_signature(definition, text);
  // The parent is read before the next line moves the chain away.
  if (!scope_chain.empty()) symbol.parent = scope_chain.back();
  symbol.scope_chain = std::move(scope_chain);
  symbol.exported = exported;
  return symbol;
}

// Symbols pushed this way are always marked exported; a caller that needs another value has to use
// query_symbol.
void push_query_symbol(std::vector<Symbol>& out, std::string_view text, LangId lang, TSNode name, TSNode definition,
                       SymbolKind kind, ScopeChain scope_chain, const TreeIndex& tree) {
  out.push_back(query_symbol(to_symbol_text(node_text(name, text)), definition, text, lang, kind,
                             std::move(scope_chain), true, tree));
}

std::vector<Symbol> extract_with_containers(TSNode root, std::string_view text, const CompiledQuery& query,
                                            const ContainerLanguage& language) {
  std::vector<Symbol> out;
  const TreeIndex tree(root, container_scopes(language.containers, text));
  // The slot count is the size of slot_kinds, so the slot of a match is always a valid index into
  // that table.
  for_each_role_match(root, query, language.roles, language.slot_kinds.size(), [&](const RoleMatch& match) {
    auto scope = tree.scope_chain(match.definition);
    const auto& fixed = language.slot_kinds[match.slot];
    SymbolKind kind = fixed ? *fixed : method_or_function(scope);
    // A nameless role yields a symbol with an empty name.
    std::string name = match.name ? to_symbol_text(node_text(*match.name, text)) : std::string();
    out.push_back(query_symbol(std::move(name), match.definition, text, language.lang, kind, std::move(scope),
                               language.exported, tree));
  });
  dedup_symbols(out);
  return out;
}

}  // namespace qor::parser
