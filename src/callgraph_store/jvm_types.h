// Receiver types for Java and Kotlin callers: the type a receiver was declared with as a local
// of the enclosing method (the latest declaration not after the call), else as a field of the
// enclosing class. Parameters, loop variables, catch and lambda parameters are not looked at.
//
// Reads of one parsed file; what a file's calls share (its declarations, the answers for its
// fields) is kept in the file's JvmFileIndex for its next calls.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "callgraph_store/receiver_text.h"
#include "callgraph_store/receiver_types.h"

namespace qor::callgraph_store {

// Class, interface, enum, record and annotation declarations (Java); class and object (Kotlin).
bool is_jvm_type_declaration(std::string_view kind, JvmLang lang);

// The text of the node's "name" field, else of its first identifier-like named child.
std::optional<std::string> declaration_name(TSNode node, std::string_view text);

// A local or field declaration: its first row (0-based) and its text.
struct JvmDeclaration {
  std::uint32_t row = 0;
  std::string_view text;
};

// One Java or Kotlin caller file's lookups, each gathered when a call first needs it: the type and
// method declarations; per method, its local declarations in the order the local walk visits them
// (later children first, never into nested types or methods); per type, its field declarations in
// the field walk's order; and the field answer for each (type, receiver) asked so far.
struct JvmFileIndex {
  JvmFileIndex(CallerFile& file, JvmLang lang);

  const std::vector<JvmDeclaration>& locals(std::int32_t method);
  const std::optional<std::string>& field_type(std::int32_t type, const std::string& receiver);

  CallerFile& file;
  JvmLang lang;
  std::vector<ScopeNode> scopes;  // types (is_type) and methods, in document order

 private:
  std::vector<JvmDeclaration> declarations(std::int32_t scope, std::string_view kind) const;

  std::unordered_map<std::int32_t, std::vector<JvmDeclaration>> locals_;
  std::unordered_map<std::int32_t, std::vector<JvmDeclaration>> fields_;
  std::map<std::pair<std::int32_t, std::string>, std::optional<std::string>, std::less<>> field_types_;
};

std::optional<std::string> infer_jvm_receiver_type(const MemberCall& call, CallerFile& file, JvmLang lang);

}  // namespace qor::callgraph_store
