// Call extraction from syntax trees: which node kinds are calls in each language, and the short
// name of what a call node calls. Stateless; any thread.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/languages.h"

namespace qor::calls {

// The node kinds that are calls; empty for languages without calls (Bash, HTML, Markdown, ...).
const std::vector<std::string_view>& call_node_kinds(parser::LangId lang);

// The node that names what a call node calls, if any.
std::optional<TSNode> callee_node(TSNode call);

// The callee's short name: the last identifier of a member, field, qualified or subscript
// expression, "name!" for a macro invocation.
std::optional<std::string> callee_name(TSNode call, std::string_view source);

// The last identifier of an expression.
std::optional<std::string> last_identifier(TSNode expr, std::string_view source);

}  // namespace qor::calls
