// Call extraction from syntax trees: which node kinds are calls in each language, the calls under
// a node with what each one calls, and the type names a tree references. Pure functions of (node,
// source, language); no state, any thread. Every walk iterates and stops descending at depth
// parser::kMaxWalkDepth, so deeply nested generated files cost neither stack nor unbounded time.
//
// What it does not do: resolve a callee to a definition. A call site carries the callee as
// written and its short name; the call graph decides what they refer to.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "parser/languages.h"

namespace qor::calls {

// One call found in a tree. It exists only when both texts could be determined.
struct CallSite {
  std::string full_ref;    // the callee as written: `obj.method`, `list.add`, `$a->b`, `println!`
  std::string short_name;  // what is called by name: `method`, `add`, `b`, `println!`; may be empty
  std::uint32_t line = 0;  // 1-based line of the call's first byte
  std::uint32_t byte_start = 0;  // the whole call node, callee and arguments
  std::uint32_t byte_end = 0;    // exclusive

  friend bool operator==(const CallSite&, const CallSite&) = default;
};

// Distinct referenced type names, in no order.
using TypeNameSet = std::unordered_set<std::string>;

// The node kinds that are calls; empty for languages without calls (Bash, HTML, Markdown, ...).
const std::vector<std::string_view>& call_node_kinds(parser::LangId lang);

// Appends the calls under `root` (root included) in pre-order: a call before the calls nested in
// its callee, arguments or body.
void collect_calls(TSNode root, std::string_view source, const std::vector<std::string_view>& kinds,
                   std::vector<CallSite>& out);

// The same, restricted to calls lying wholly inside the byte range [range_start, range_end).
void collect_calls_in_range(TSNode root, std::string_view source, std::uint32_t range_start, std::uint32_t range_end,
                            const std::vector<std::string_view>& kinds, std::vector<CallSite>& out);

// What collect_calls records of one node it visits at `depth` below its root: a walk of its own
// that calls this for every node in pre-order collects the same calls in the same order.
void collect_call_at(TSNode node, std::uint32_t depth, std::string_view source,
                     const std::vector<std::string_view>& kinds, std::vector<CallSite>& out);

// The node that names what a call node calls, if any. For a call on a receiver (Java, PHP member
// and scoped calls, Ruby) it is the method's name, not the receiver.
std::optional<TSNode> callee_node(TSNode call);

// The callee as written, trimmed: `obj.method`; from the call's start to the end of the method's
// name for a call on a receiver (`a.b().c` for a.b().c()); "path!" for a macro invocation.
std::optional<std::string> callee_full_ref(TSNode call, std::string_view source);

// The callee's short name: the last identifier of a member, field, qualified or subscript
// expression, the method of a call on a receiver, "name!" for a macro invocation.
std::optional<std::string> callee_name(TSNode call, std::string_view source);

// The last identifier of an expression.
std::optional<std::string> last_identifier(TSNode expr, std::string_view source);

// Lua: a bare call through a file-level local that aliases a module's function
// (`local assert_string = utils.assert_string`, then `assert_string(x)`) calls that function: its
// callee is rewritten to the aliased `utils.assert_string`, its short name to `assert_string`.
void qualify_lua_aliases(TSNode root, std::string_view source, std::vector<CallSite>& calls);

// The calls whose short name differs from `name`, in their order. A default export's own name
// among its calls is recursion, not a call worth an edge.
std::vector<CallSite> retain_calls_not_named(std::vector<CallSite> calls, std::string_view name);

// Adds the type names referenced under `root` to `out`: type annotations, return types,
// supertypes, type arguments. Callers pass depth 0.
void collect_type_references(TSNode root, std::string_view source, parser::LangId lang, TypeNameSet& out,
                             std::uint32_t depth = 0);

// Adds the names found under one type node to `out`: the last segment of each name, when it
// starts with "_" or a letter.
void collect_type_names(TSNode node, std::string_view source, parser::LangId lang, TypeNameSet& out,
                        std::uint32_t depth = 0);

}  // namespace qor::calls
