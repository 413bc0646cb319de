// The whole-row reader: each type read by its column reader's rules, NULL only where optional, the
// first failing column reported, and a row narrower than the read refused before any column.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "db/sqlite.h"
#include "storage_test_support.h"

namespace qor::db {
namespace {

using test::TempDir;

std::string show(const std::string& v) { return v; }
std::string show(std::int64_t v) { return std::to_string(v); }
// The prefix shows which integer reader ran: the column holding 7 prints as "i32:7" when read as
// 32 bits and as "7" when read as 64.
std::string show(std::int32_t v) { return "i32:" + std::to_string(v); }
std::string show(const std::vector<std::uint8_t>& v) {
  std::string out = "x";
  for (std::uint8_t b : v) out += fmt::format("{:02x}", b);
  return out;
}
// Must come after the overloads above. The nested show(*v) finds an overload for a plain integer
// only if it is declared before this template, because argument-dependent lookup adds nothing for
// built-in types.
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : "null";
}

using Read = std::function<std::string(const Statement&)>;
template <class T>
using Maybe = std::optional<T>;

// Reads the row as Ts from `first`: the values joined by "|", or "error: " and the message.
template <class... Ts>
Read as(int first = 0) {
  // Wrapping each column list in the same std::function type lets reads of different types and
  // widths share one case table.
  return [first](const Statement& st) {
    auto row = st.row<Ts...>(first);
    if (!row) return "error: " + row.error().message;
    std::string out;
    // The comma fold runs left to right, so the values are joined in column order.
    std::apply([&](const auto&... v) { ((out += (out.empty() ? "" : "|") + show(v)), ...); }, *row);
    return out;
  };
}

TEST(SqliteRow, ReadsWholeRowsByTheColumnReadersRules) {
  using Blob = std::vector<std::uint8_t>;
  using S = std::string;
  using I = std::int64_t;
  const struct {
    const char* name;
    Read read;
    std::string want;
  } cases[] = {
      {"every type", as<S, I, Maybe<S>, Maybe<I>, Maybe<std::int32_t>, Maybe<Blob>, Blob, std::int32_t>(),
       "text|3000000000|null|null|null|null|x00ff|i32:7"},
      {"from a later column", as<Blob, Maybe<I>>(6), "x00ff|7"},
      {"null in a plain text", as<S, I, S>(), "error: Invalid column type Null at index: 2"},
      {"null in a plain integer", as<I>(3), "error: Invalid column type Null at index: 3"},
      {"null in a plain blob", as<Blob>(5), "error: Invalid column type Null at index: 5"},
      {"another storage class", as<I>(),
       "error: Invalid column type Text at index: 0, name: 'text' (expected Integer)"},
      {"integer out of 32 bits", as<std::int32_t>(1), "error: Integer 3000000000 out of range at index 1"},
      {"the first failing column wins", as<S, S, S>(),
       "error: Invalid column type Integer at index: 1, name: 3000000000 (expected Text)"},
      {"more columns than the row", as<S, I, Maybe<S>, Maybe<S>, Maybe<S>, Maybe<S>, Blob, I, S>(),
       "error: Columns 0 to 8 asked of a row of 8 column(s)"},
      {"width checked before any column", as<I, I, I, I, I, I, I, I, I>(),
       "error: Columns 0 to 8 asked of a row of 8 column(s)"},
      {"start past the end", as<S>(8), "error: Columns 8 to 8 asked of a row of 8 column(s)"},
      {"negative start", as<S>(-1), "error: Columns -1 to -1 asked of a row of 8 column(s)"},
  };
  TempDir dir;
  auto conn = Connection::open(dir / "x.db");
  ASSERT_TRUE(conn);
  // Eight columns: text at 0, 3000000000 at 1, NULL at 2 to 5, the blob at 6 and 7 at 7. Nine
  // integers from column 0 therefore fail on width, although column 0 is text and would also fail
  // on type. Three strings from 0 stop at column 1, before the NULL at 2 is reached.
  auto st = conn->prepare("SELECT 'text', 3000000000, NULL, NULL, NULL, NULL, x'00ff', 7");
  ASSERT_TRUE(st && st->step().value_or(false));
  // Every case reads the same current row, so the statement is stepped once and no case depends on
  // the one before it.
  for (const auto& c : cases) EXPECT_EQ(c.read(*st), c.want) << c.name;
}

}  // namespace
}  // namespace qor::db
