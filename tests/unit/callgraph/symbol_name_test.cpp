// Finding one symbol of a file by name: exact, by last "::" segment, and the two errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callgraph/file_data.h"
#include "callgraph/symbol_name.h"

namespace qor::callgraph {
namespace {

// Runs name lookups and compares either the full symbol name found or the kind of error returned.
// The table test gathers names from a FileCallData, while the other two pass a plain list and look
// inside the error.
struct NameCase {
  const char* query;
  const char* found;     // empty: an error
  const char* error;     // its kind
};

// A bare name matches on the last segment, so "run" is ambiguous among three symbols even though
// one is called exactly that. A query holding "::" must match a whole name: "A::run" does not also
// catch "x::A::run", and "::run" finds nothing.
TEST(ResolveSymbolName, Table) {
  FileCallData data;
  data.symbol_metadata["run"];
  data.symbol_metadata["A::run"];
  data.symbol_metadata["x::A::run"];
  data.symbol_metadata["Server::stop"];
  data.calls_by_symbol["helper"];
  // "Server::stop" is also in the metadata, yet "stop" resolves to it without counting it twice.
  data.exported_symbols = {"Server::stop", "only_exported"};
  const NameCase cases[] = {
      {"A::run", "A::run", ""},
      {"run", "", "ambiguous_symbol"},
      {"stop", "Server::stop", ""},
      {"helper", "helper", ""},
      {"only_exported", "only_exported", ""},
      {"::run", "", "symbol_not_found"},
      {"B::run", "", "symbol_not_found"},
      {"missing", "", "symbol_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = resolve_symbol_name(data, "/p/a.ts", c.query);
    if (*c.found != '\0') {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.found);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), c.error);
    }
  }
}

TEST(ResolveSymbolName, AmbiguousListsSortedMatchesOnce) {
  // The second "run" must not yield a second candidate, and "runner" must not match as a prefix.
  auto got = resolve_symbol_name_among({"x::A::run", "run", "A::run", "run", "runner"}, "f.rs", "run");
  ASSERT_FALSE(got.has_value());
  const auto* ambiguous = std::get_if<error::AmbiguousSymbol>(&got.error().kind());
  ASSERT_NE(ambiguous, nullptr);
  EXPECT_EQ(ambiguous->candidates, (std::vector<std::string>{"A::run", "run", "x::A::run"}));
}

TEST(ResolveSymbolName, NotFoundNamesQueryAndFile) {
  auto got = resolve_symbol_name_among({"a"}, "src/f.py", "b");
  ASSERT_FALSE(got.has_value());
  const auto* missing = std::get_if<error::SymbolNotFound>(&got.error().kind());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->name, "b");
  EXPECT_EQ(missing->file, "src/f.py");
}

}  // namespace
}  // namespace qor::callgraph
