// Every shared error kind: its fixed code and its rendered message. Agents branch on the code and
// show the message, so both must be byte-exact whatever the fields hold.

#include "support/error.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/protocol.h"

namespace qor::error {
namespace {

// One row feeds both parameterised tests below. The name also becomes part of the test's name, so
// it must be unique and hold just letters, digits and underscores.
struct Case {
  const char* name;
  QorError error;
  const char* code;
  std::string message;
};

// Test names in reports show the case name, not the bytes of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ErrorKind : public ::testing::TestWithParam<Case> {};

// The message is compared whole, so a change in quoting, punctuation or the separator of a list
// fails here.
TEST_P(ErrorKind, CodeAndMessage) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.code(), c.code);
  EXPECT_EQ(c.error.message(), c.message);
}

// The request id is handed to to_response and must come back unchanged, since the error itself
// knows nothing of the request.
TEST_P(ErrorKind, ResponseCarriesOnlyCodeAndMessage) {
  const auto& c = GetParam();
  protocol::BridgeResponse r = c.error.to_response("req-1");
  EXPECT_EQ(r.id, "req-1");
  EXPECT_FALSE(r.is_success);
  // Comparing the whole object makes an extra member fail as well, so fields such as a file or the
  // candidates may appear in the message text but not as members of their own. The outer
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.data, (nlohmann::json{{"code", c.code}, {"message", c.message}}));
}

// Rows that share a kind cover its edges. An empty candidate list still prints as "[]", while an
// empty list of scopes switches to "(no scopes available)". The count 1234567 is printed without
// digit grouping, and an empty pattern keeps its quotes. The refusal row shows that this kind
// brings its own code: the case is called "refusal", but the code is "path_not_found".
INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorKind,
    ::testing::Values(
        Case{"symbol_not_found", SymbolNotFound{"foo", "src/a.rs"}, "symbol_not_found", "symbol 'foo' not found in src/a.rs"},
        Case{"ambiguous_symbol_two", AmbiguousSymbol{"foo", {"a::foo", "b::foo"}}, "ambiguous_symbol",
             "symbol 'foo' is ambiguous, candidates: [a::foo, b::foo]"},
        Case{"ambiguous_symbol_none", AmbiguousSymbol{"foo", {}}, "ambiguous_symbol",
             "symbol 'foo' is ambiguous, candidates: []"},
        Case{"parse_error", ParseError{"unexpected token"}, "parse_error", "parse error: unexpected token"},
        Case{"file_not_found", FileNotFound{"/p/x.ts"}, "file_not_found", "file not found: /p/x.ts"},
        Case{"invalid_request", InvalidRequest{"bad"}, "invalid_request", "invalid request: bad"},
        Case{"checkpoint_not_found", CheckpointNotFound{"cp1"}, "checkpoint_not_found", "checkpoint not found: cp1"},
        Case{"no_undo_history", NoUndoHistory{"a.py"}, "no_undo_history", "no undo history for: a.py"},
        Case{"ambiguous_match", AmbiguousMatch{"x = 1", 1234567}, "ambiguous_match",
             "pattern 'x = 1' matches 1234567 occurrences, expected exactly 1"},
        Case{"ambiguous_match_zero", AmbiguousMatch{"", 0}, "ambiguous_match",
             "pattern '' matches 0 occurrences, expected exactly 1"},
        Case{"scope_not_found", ScopeNotFound{"Foo", {"Bar", "Baz"}, "m.go"}, "scope_not_found",
             "scope 'Foo' not found in m.go, available: [Bar, Baz]"},
        Case{"scope_not_found_none_available", ScopeNotFound{"Foo", {}, "m.go"}, "scope_not_found",
             "scope 'Foo' not found in m.go (no scopes available)"},
        Case{"member_not_found", MemberNotFound{"run", "Task", "t.java"}, "member_not_found",
             "member 'run' not found in scope 'Task' in t.java"},
        Case{"io_error", IoError{"/p/f", "Permission denied (os error 13)"}, "io_error",
             "I/O error on /p/f: Permission denied (os error 13)"},
        Case{"project_too_large", ProjectTooLarge{25000, 20000}, "project_too_large",
             "project has 25000 source files, exceeding max_callgraph_files=20000. Legacy in-memory call-graph "
             "operations (trace_data, dead_code snapshots, and symbol move analysis) are disabled for this root. "
             "Open a specific subdirectory or raise max_callgraph_files in config."},
        Case{"refusal", Refusal{"path_not_found", "grep: search path does not exist: /p/x"}, "path_not_found",
             "grep: search path does not exist: /p/x"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal's further members join its error body, after the code and the message.
TEST(Refusal, FieldsJoinTheErrorBody) {
  // Null and an empty object must both add nothing, so the first two rows expect the same body.
  // The last two show that the extra members stand beside code and message at the top level, not
  // nested under a key.
  const struct {
    const char* name;
    nlohmann::json fields;
    nlohmann::json body;
  } cases[] = {
      {"none", nullptr, {{"code", "invalid_pattern"}, {"message", "bad"}}},
      {"empty", nlohmann::json::object(), {{"code", "invalid_pattern"}, {"message", "bad"}}},
      {"one", {{"pattern", "a("}}, {{"code", "invalid_pattern"}, {"message", "bad"}, {"pattern", "a("}}},
      {"two", {{"feature", "look-around"}, {"pattern", "(?=a)"}},
       {{"code", "invalid_pattern"}, {"feature", "look-around"}, {"message", "bad"}, {"pattern", "(?=a)"}}},
  };
  for (const auto& c : cases) {
    const QorError error = Refusal{"invalid_pattern", "bad", c.fields};
    const protocol::BridgeResponse r = error.to_response("req-2");
    EXPECT_EQ(r.id, "req-2") << c.name;
    EXPECT_FALSE(r.is_success) << c.name;
    // JSON objects compare by key and value, so the check doesn't depend on the order in which
    // members were added: "feature" may stand before "message" in the expected body.
    EXPECT_EQ(r.data, c.body) << c.name;
  }
}

}  // namespace
}  // namespace qor::error
