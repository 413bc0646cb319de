// Which names a declaration binds, for the walkers of src/extract. Internal to the module.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "parser/languages.h"

namespace qor::extract::detail {

// Calls `bound(identifier)` for every name a binding target binds: a plain name, or the names of
// a tuple, list, object or array pattern, of splats and rest elements, of typed and defaulted
// parameters. Attribute, member and subscript targets, type annotations, default values and
// object-pattern keys bind nothing.
void for_each_bound_name(TSNode target, const std::function<void(TSNode)>& bound);

// Calls `declared(name node, declaring node)` for every name that a declaration below `node`
// binds inside [from, to] (the rules of extract::collect_declarations). `node` itself declares
// only what is inside it: a function's own name belongs to the scope around it.
void for_each_declared_name(TSNode node, std::uint32_t from, std::uint32_t to,
                            parser::LangId lang, const std::function<void(TSNode, TSNode)>& declared);

bool is_member_property_of(TSNode node, TSNode parent, parser::LangId lang);

// The innermost function node holding `offset`; with `declarations_too`, a JavaScript
// `lexical_declaration` holding it in a declarator whose value is a function counts as well.
std::optional<TSNode> innermost_enclosing(TSNode node, std::uint32_t offset, parser::LangId lang,
                                          bool declarations_too);

}  // namespace qor::extract::detail
