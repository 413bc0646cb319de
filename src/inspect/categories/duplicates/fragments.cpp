/*
 * Parses a source text and hashes its syntax tree from the leaves up, so that code of the same
 * shape gets the same hash even when its variable names differ. fragments_of parses and sorts,
 * normalize_node chooses the symbol table and the parent chain, and Walker recurses with one tree
 * cursor, folding child digests into the parent's and adding weights into a cost. Named nodes
 * whose cost lies within the fragment limits are recorded with their lines. The language tables
 * are shared across the process; the rest of the walk's state belongs to one call.
 */
#include "inspect/categories/duplicates/fragments.h"

#include <blake3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "parser/fresh_parse.h"
#include "support/error.h"
#include "support/hash.h"
#include "support/text.h"

namespace qor::inspect::scanners::duplicates {
namespace {

using parser::LangId;

// These stand in for names in the digest: `a + b` and `x + y` hash alike, and so does `a + a`,
// since which name recurs is not recorded.
constexpr std::string_view kIdentifierToken = "_var";
constexpr std::string_view kFieldToken = "_field";

bool any_of_kinds(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool is_js_family(LangId lang) {
  return lang == LangId::TypeScript || lang == LangId::Tsx || lang == LangId::JavaScript;
}

// What the leaf rules ask of a kind: its own role, and the role it plays as a parent.
enum Role : std::uint8_t {
  // A kind has exactly one role. The leaf rules compare roles with ==, so a value combining two of
  // these bits would match none of them.
  kIdentifier = 1,
  kTypeIdentifier = 2,
  kFieldName = 4,   // field_identifier, property_identifier, shorthand_property_identifier
  kCallKind = 8,    // call, function_call, call_expression
  kMemberKind = 16, // attribute, field_expression, member_expression, selector_expression
  kMethodKind = 32, // method_signature, method_definition, method_invocation, method_declaration
};

std::uint8_t role_of(std::string_view kind) {
  if (kind == "identifier") return kIdentifier;
  if (kind == "type_identifier") return kTypeIdentifier;
  if (any_of_kinds(kind, {"field_identifier", "property_identifier", "shorthand_property_identifier"})) return kFieldName;
  if (any_of_kinds(kind, {"call", "function_call", "call_expression"})) return kCallKind;
  if (any_of_kinds(kind, {"attribute", "field_expression", "member_expression", "selector_expression"})) {
    return kMemberKind;
  }
  if (any_of_kinds(kind, {"method_signature", "method_definition", "method_invocation", "method_declaration"})) {
    return kMethodKind;
  }
  return 0;
}

// Weights and roles by grammar symbol (aliases included), so the walk compares no kind text.
struct KindTable {
  const TSLanguage* grammar = nullptr;
  std::vector<std::uint8_t> weight, role;
  TSFieldId function = 0, property = 0, field = 0, attribute = 0, name = 0;

  // Without a language the weights stay 0 and only roles and field ids are filled in, which is
  // enough for the leaf rules but not for costs.
  KindTable(const TSLanguage* g, std::optional<LangId> lang) : grammar(g) {
    const std::uint32_t count = ts_language_symbol_count(g);
    weight.resize(count);
    role.resize(count);
    for (std::uint32_t s = 0; s < count; ++s) {
      const char* kind = ts_language_symbol_name(g, static_cast<TSSymbol>(s));
      if (!kind) continue;
      if (lang) weight[s] = node_weight(*lang, kind);
      role[s] = role_of(kind);
    }
    const auto field_id = [g](std::string_view n) {
      // A field name the grammar does not have gives id 0, which is_parent_field treats as no
      // match.
      return ts_language_field_id_for_name(g, n.data(), static_cast<std::uint32_t>(n.size()));
    };
    function = field_id("function");
    property = field_id("property");
    field = field_id("field");
    attribute = field_id("attribute");
    name = field_id("name");
  }
  // ERROR nodes carry a symbol outside the table.
  std::uint8_t weight_of(TSSymbol s) const { return s < weight.size() ? weight[s] : 0; }
  std::uint8_t role_of_node(TSNode n) const {
    const TSSymbol s = ts_node_symbol(n);
    return s < role.size() ? role[s] : 0;
  }
};

// One table per language, built on first use and kept for the process.
const KindTable& table_for(LangId lang) {
  // Threads asking for the same language at once meet in call_once: one builds the table and the
  // others wait. After that the table is only read, so it needs no lock.
  static std::array<std::once_flag, parser::kLangCount> once;
  static std::array<std::unique_ptr<KindTable>, parser::kLangCount> tables;
  const std::size_t i = parser::lang_index(lang);
  std::call_once(once[i], [&] { tables[i] = std::make_unique<KindTable>(parser::grammar_for_lang(lang), lang); });
  return *tables[i];
}

// "the node is the parent's field F": the parent's child under F is the same kind over the same bytes.
bool is_parent_field(TSNode parent, TSFieldId field, TSNode node) {
  if (field == 0) return false;
  const TSNode child = ts_node_child_by_field_id(parent, field);
  return !ts_node_is_null(child) && ts_node_start_byte(child) == ts_node_start_byte(node) &&
         ts_node_end_byte(child) == ts_node_end_byte(node) && std::strcmp(ts_node_type(child), ts_node_type(node)) == 0;
}

std::string_view source_text(TSNode node, std::string_view bytes) {
  const std::uint32_t from = ts_node_start_byte(node), to = ts_node_end_byte(node);
  // A range outside the text or invalid UTF-8 gives an empty token, so two such leaves of the same
  // kind hash alike whatever their bytes.
  if (from > to || to > bytes.size()) return {};
  const std::string_view text = bytes.substr(from, to - from);
  return text::is_valid_utf8(text) ? text : std::string_view{};
}

// The leaf rules; `parent` and `grandparent` may be null nodes. The view points into `bytes` or
// into static text.
std::string_view leaf_token_view(const KindTable& t, TSNode node, TSNode parent, TSNode grandparent,
                                 std::string_view bytes) {
  // Names that say what is called are kept, and they must be tested before the switch, which would
  // replace them. In `foo(x)` the token of foo stays foo while x becomes _var.
  if (!ts_node_is_null(parent)) {
    const std::uint8_t parent_role = t.role_of_node(parent);
    if (parent_role == kCallKind && is_parent_field(parent, t.function, node)) return source_text(node, bytes);
    // The grandparent tells a called member from one merely read: in JavaScript, `obj.run(x)`
    // keeps run, while `obj.run` alone turns it into _field. In both, obj becomes _var.
    if (parent_role == kMemberKind && !ts_node_is_null(grandparent) &&
        (is_parent_field(parent, t.property, node) || is_parent_field(parent, t.field, node) ||
         is_parent_field(parent, t.attribute, node)) &&
        t.role_of_node(grandparent) == kCallKind && is_parent_field(grandparent, t.function, parent)) {
      return source_text(node, bytes);
    }
    // A method's own name is kept as well. The name of a plain function declaration has no such
    // rule, so JavaScript functions that differ only in that name hash alike.
    if (parent_role == kMethodKind &&
        (is_parent_field(parent, t.name, node) || is_parent_field(parent, t.property, node) ||
         is_parent_field(parent, t.field, node))) {
      return source_text(node, bytes);
    }
  }
  switch (t.role_of_node(node)) {
    case kTypeIdentifier: return source_text(node, bytes);
    case kIdentifier: return kIdentifierToken;
    case kFieldName: return kFieldToken;
    // Literals, operators and keywords keep their text, so `x + 1` and `x + 2` hash differently.
    default: return source_text(node, bytes);
  }
}

void put_u64(blake3_hasher& h, std::uint64_t n) {
  std::array<std::uint8_t, 8> le{};
  // Shifting fixes the byte order whatever the machine's own is: 258 becomes 2, 1 and six zeros.
  for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  blake3_hasher_update(&h, le.data(), le.size());
}

// The walk's frame chain, so a leaf finds its parent and grandparent without asking the tree.
struct Up {
  // The frames live on the stack of the recursive walk, so a pointer to one is valid only while
  // the call that made it is running.
  TSNode node;
  const Up* parent;
};

class Walker {
 public:
  Walker(const KindTable& table, std::string_view bytes, std::vector<DuplicateFragment>& fragments, TSNode start)
      : t_(table), bytes_(bytes), fragments_(fragments), cursor_(ts_tree_cursor_new(start)) {}
  ~Walker() { ts_tree_cursor_delete(&cursor_); }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The cursor stands on `node`, and is back on it when this returns.
  NodeResult walk(TSNode node, std::uint32_t depth, const Up* up) {
    // The cost starts as the node's own weight and grows by the cost of each child that is not an
    // extra.
    std::uint32_t cost = t_.weight_of(ts_node_symbol(node));
    const char* kind = ts_node_type(node);
    // This bounds the recursion. A node at the limit is hashed as a leaf, usually by its whole
    // source text; it adds only its own weight and is not recorded as a fragment, and neither is
    // anything below it.
    if (depth >= kDepthLimit) return NodeResult{leaf_digest(kind, node, up), cost};
    // children_ is one stack shared by all levels, and this node's digests start at base. An index
    // is kept because deeper calls may grow the vector and move its storage. With base 5 and three
    // children, the node owns entries 5 to 7.
    const std::size_t base = children_.size();
    const Up self{node, up};
    if (ts_tree_cursor_goto_first_child(&cursor_)) {
      do {
        const TSNode child = ts_tree_cursor_current_node(&cursor_);
        // Extras, such as comments, change neither hash nor cost. In a do-while loop, continue
        // jumps to the condition, so the cursor still moves to the next sibling.
        if (ts_node_is_extra(child)) continue;
        const NodeResult r = walk(child, depth + 1, &self);
        // The sum is taken in 64 bits and held at the 32-bit maximum. A wrapped cost could bring a
        // huge subtree back under the fragment limit.
        cost = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{cost} + r.cost, std::numeric_limits<std::uint32_t>::max()));
        children_.push_back(r.digest);
      } while (ts_tree_cursor_goto_next_sibling(&cursor_));
      // Needed only after a successful descent; the caller's sibling loop relies on the cursor
      // being back on this node.
      ts_tree_cursor_goto_parent(&cursor_);
    }
    NodeResult result{{}, cost};
    // A node whose children are all extras also counts as a leaf.
    if (children_.size() == base) {
      result.digest = leaf_digest(kind, node, up);
    } else {
      result.digest = node_digest(kind, std::span<const Digest>(children_.data() + base, children_.size() - base),
                                  std::nullopt);
      // Drops this node's entries before returning, so that the parent finds only its own
      // children's digests above its base.
      children_.resize(base);
    }
    // Both limits are inclusive. Children are visited first, so a nested fragment is recorded
    // before the one around it, and both are kept.
    if (cost >= kMinFragmentCost && cost <= kMaxFragmentCost && ts_node_is_named(node)) {
      fragments_.push_back(DuplicateFragment{hash::to_hex(result.digest), ts_node_start_point(node).row + 1,
                                             ts_node_end_point(node).row + 1, cost});
    }
    return result;
  }

 private:
  Digest leaf_digest(const char* kind, TSNode node, const Up* up) {
    const TSNode parent = up ? up->node : TSNode{};
    const TSNode grandparent = up && up->parent ? up->parent->node : TSNode{};
    return node_digest(kind, {}, leaf_token_view(t_, node, parent, grandparent, bytes_));
  }

  const KindTable& t_;
  std::string_view bytes_;
  std::vector<DuplicateFragment>& fragments_;
  std::vector<Digest> children_;  // the digests of the children of every node on the way down
  TSTreeCursor cursor_;
};

}  // namespace

// Gives the points a node adds to a fragment's cost; kinds not listed weigh 0. JavaScript's
// `return a + b;` costs 5: 2 for the statement, 1 for the binary expression and 1 for each
// identifier.
std::uint8_t node_weight(LangId lang, std::string_view kind) {
  // These kinds count in every language. A language without a branch below gets no points for its
  // statements or literals.
  if (any_of_kinds(kind, {"binary_expression", "call", "call_expression", "field_expression", "field_identifier",
                          "identifier", "index_expression", "member_expression", "method_invocation",
                          "property_identifier", "shorthand_property_identifier", "subscript_expression",
                          "type_identifier", "unary_expression"})) {
    return 1;
  }
  if (is_js_family(lang)) {
    // A string and the fragment inside it are separate nodes, and each adds its point.
    if (any_of_kinds(kind, {"false", "null", "number", "regex", "string", "string_fragment", "template_string",
                            "template_substitution", "true", "undefined"})) {
      return 1;
    }
    if (any_of_kinds(kind, {"break_statement", "continue_statement", "do_statement", "expression_statement",
                            "for_statement", "if_statement", "lexical_declaration", "return_statement",
                            "switch_statement", "throw_statement", "variable_declaration", "while_statement"})) {
      return 2;
    }
  } else if (lang == LangId::Python) {
    if (any_of_kinds(kind, {"concatenated_string", "false", "float", "integer", "none", "string", "string_content",
                            "true"})) {
      return 1;
    }
    if (any_of_kinds(kind, {"assert_statement", "break_statement", "continue_statement", "expression_statement",
                            "for_statement", "if_statement", "raise_statement", "return_statement",
                            "while_statement"})) {
      return 2;
    }
  } else if (lang == LangId::Rust) {
    if (any_of_kinds(kind, {"boolean_literal", "char_literal", "float_literal", "integer_literal",
                            "raw_string_literal", "string_literal"})) {
      return 1;
    }
    if (any_of_kinds(kind, {"break_expression", "continue_expression", "expression_statement", "for_expression",
                            "if_expression", "let_declaration", "loop_expression", "match_expression",
                            "return_expression", "while_expression"})) {
      return 2;
    }
  } else if (lang == LangId::Go) {
    if (any_of_kinds(kind, {"false", "float_literal", "imaginary_literal", "int_literal", "interpreted_string_literal",
                            "nil", "raw_string_literal", "rune_literal", "true"})) {
      return 1;
    }
    if (any_of_kinds(kind, {"break_statement", "continue_statement", "expression_statement", "for_statement",
                            "if_statement", "return_statement", "short_var_declaration", "switch_statement",
                            "var_declaration"})) {
      return 2;
    }
  }
  return 0;
}

tl::expected<parser::Tree, std::string> parse_source(std::string_view path, LangId lang, std::string_view text) {
  auto tree = parser::parse_with_fresh_parser(lang, text, path);
  if (tree) return std::move(*tree);
  // A ParseError gives its bare message; any other error gives its general text.
  const auto* parse_error = tree.error().as<error::ParseError>();
  return tl::unexpected(parse_error ? parse_error->message : tree.error().message());
}

// Lengths and counts go in ahead of the data they describe, so different splits cannot feed the
// same bytes: kind "ab" with token "c" differs from kind "a" with token "bc". Changing the order,
// the tag or a width changes every hash.
Digest node_digest(std::string_view kind, std::span<const Digest> children, std::optional<std::string_view> token) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, kDomainTag.data(), kDomainTag.size());
  put_u64(h, kind.size());
  blake3_hasher_update(&h, kind.data(), kind.size());
  put_u64(h, children.size());
  // The digests are hashed as one block of raw memory, in child order, so Digest must stay a plain
  // array of bytes without padding.
  if (!children.empty()) blake3_hasher_update(&h, children.data(), children.size() * sizeof(Digest));
  // The marker byte separates an empty token from none: a leaf with unreadable text still differs
  // from an inner node of the same kind.
  if (token) {
    const std::uint8_t present = 1;
    blake3_hasher_update(&h, &present, 1);
    put_u64(h, token->size());
    blake3_hasher_update(&h, token->data(), token->size());
  } else {
    const std::uint8_t absent = 0;
    blake3_hasher_update(&h, &absent, 1);
  }
  Digest out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::string leaf_token(TSNode node, std::string_view bytes) {
  // Builds a whole table for a single leaf, going through every symbol of the grammar; the walk
  // uses the cached tables instead.
  const KindTable table(ts_node_language(node), std::nullopt);
  const TSNode parent = ts_node_parent(node);
  const TSNode grandparent = ts_node_is_null(parent) ? TSNode{} : ts_node_parent(parent);
  return std::string(leaf_token_view(table, node, parent, grandparent, bytes));
}

// Appends to `fragments` in walk order and does not sort or clear it. A null node adds nothing and
// gives a default result. `depth` counts towards the depth limit, so a higher start leaves fewer
// levels to descend.
NodeResult normalize_node(TSNode node, std::string_view bytes, LangId lang, std::vector<DuplicateFragment>& fragments,
                          std::uint32_t depth) {
  if (ts_node_is_null(node)) return {};
  const KindTable& cached = table_for(lang);
  // A node of another grammar than the language's gets a table of its own symbols.
  std::optional<KindTable> own;
  // Symbol numbers have meaning only within their own grammar, so looking them up in another
  // grammar's table would give wrong weights and roles.
  if (ts_node_language(node) != cached.grammar) own.emplace(ts_node_language(node), lang);
  const KindTable& table = own ? *own : cached;
  // The walk's parent chain starts at the node's real parent and grandparent, for its leaf rules.
  const TSNode parent = ts_node_parent(node);
  const Up grand_up{ts_node_is_null(parent) ? TSNode{} : ts_node_parent(parent), nullptr};
  // Two links are enough, as the leaf rules look no further than the grandparent. Both live in
  // this frame and outlast the walk.
  const Up parent_up{parent, ts_node_is_null(grand_up.node) ? nullptr : &grand_up};
  Walker walker(table, bytes, fragments, node);
  return walker.walk(node, depth, ts_node_is_null(parent) ? nullptr : &parent_up);
}

void sort_fragments(std::vector<DuplicateFragment>& fragments) {
  // Cost is not compared; fragments equal in lines and hash keep their walk order, so the same
  // text gives the same list.
  std::stable_sort(fragments.begin(), fragments.end(), [](const DuplicateFragment& a, const DuplicateFragment& b) {
    if (a.start_line != b.start_line) return a.start_line < b.start_line;
    if (a.end_line != b.end_line) return a.end_line < b.end_line;
    return a.hash < b.hash;
  });
}

tl::expected<std::vector<DuplicateFragment>, std::string> fragments_of(std::string_view path, LangId lang,
                                                                       std::string_view text) {
  auto tree = parse_source(path, lang, text);
  // A failed parse is returned as an error, which keeps it apart from an empty list, meaning that
  // no named node reached a cost within the limits.
  if (!tree) return tl::unexpected(std::move(tree.error()));
  std::vector<DuplicateFragment> fragments;
  // `text` must be the very text that was parsed, since leaves are read from it by the tree's byte
  // offsets.
  normalize_node(tree->root(), text, lang, fragments, 0);
  sort_fragments(fragments);
  return fragments;
}

}  // namespace qor::inspect::scanners::duplicates
