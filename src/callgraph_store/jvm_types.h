// Receiver types for Java and Kotlin callers: the type a receiver was declared with as a local
// of the enclosing method (the latest declaration not after the call), else as a field of the
// enclosing class. Parameters, loop variables, catch and lambda parameters are not looked at.
//
// Pure reads of one parsed file; nothing is kept between calls.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>

#include "callgraph_store/receiver_text.h"
#include "callgraph_store/receiver_types.h"

namespace qor::callgraph_store {

// Class, interface, enum, record and annotation declarations (Java); class and object (Kotlin).
bool is_jvm_type_declaration(std::string_view kind, JvmLang lang);

// The text of the node's "name" field, else of its first identifier-like named child.
std::optional<std::string> declaration_name(TSNode node, std::string_view text);

// The innermost method around the call's line whose name is the last piece of its scoped name.
std::optional<TSNode> find_enclosing_jvm_method(TSNode start, std::string_view text, const MemberCall& call,
                                                JvmLang lang);

std::optional<std::string> infer_jvm_receiver_type(const MemberCall& call, const ParsedCallerFile& file, JvmLang lang);

}  // namespace qor::callgraph_store
