// The semantic slot's refreshing registry (a path stays listed until every hand-over to the worker
// is retired), the back-off variable's reading and the transient marker.
#include <gtest/gtest.h>

#include <cstdlib>

#include "semantic_index/state.h"

namespace qor::semantic_index {
namespace {

using State = SemanticIndexStatus::State;

// Marks are recorded just in a ready slot, so the registry tests start from this one.
SemanticIndexState ready_slot() {
  SemanticIndexState s;
  s.reset_refreshing();
  return s;
}

TEST(SemanticRefreshingRegistry, OneResultRetiresEveryHandOverItsRefreshCovered) {
  SemanticIndexState s = ready_slot();
  s.mark_refreshing("/p/b.py");
  s.mark_refreshing("/p/a.py");
  s.mark_refreshing("/p/b.py");
  // The list is sorted and names b.py once, although two marks are held for it.
  EXPECT_EQ(s.status.refreshing, (std::vector<std::string>{"/p/a.py", "/p/b.py"}));
  // The start covers both marks made so far, so the single result that follows retires both: 2 - 2
  // = 0.
  s.start_refreshing("/p/b.py");
  s.unmark_refreshing("/p/b.py", true);
  EXPECT_EQ(s.status.refreshing, (std::vector<std::string>{"/p/a.py"}));
}

TEST(SemanticRefreshingRegistry, AHandOverAfterTheStartStaysListedUntilItsOwnResult) {
  SemanticIndexState s = ready_slot();
  s.mark_refreshing("/p/a.py");
  s.start_refreshing("/p/a.py");
  // This mark comes after the start, so the running refresh may have missed the change behind it.
  // The first result retires the one covered mark and leaves this one, 2 - 1 = 1, until a second
  // start and result.
  s.mark_refreshing("/p/a.py");
  s.unmark_refreshing("/p/a.py", true);
  EXPECT_EQ(s.status.refreshing, (std::vector<std::string>{"/p/a.py"}));
  s.start_refreshing("/p/a.py");
  s.unmark_refreshing("/p/a.py", true);
  EXPECT_TRUE(s.status.refreshing.empty());
  // The counts behind the list must go too, not just the visible path.
  EXPECT_TRUE(s.refreshing.empty());
}

TEST(SemanticRefreshingRegistry, AFailedHandOverRetiresOneMarkAndNothingHappensUnlessReady) {
  SemanticIndexState s = ready_slot();
  s.mark_refreshing("/p/a.py");
  s.mark_refreshing("/p/a.py");
  // With false, one mark is retired per call and no start is needed, so two marks take two calls.
  s.unmark_refreshing("/p/a.py", false);
  EXPECT_EQ(s.status.refreshing.size(), 1u);
  s.unmark_refreshing("/p/a.py", false);
  EXPECT_TRUE(s.status.refreshing.empty());

  SemanticIndexState building;
  building.status = SemanticIndexStatus::building("embedding_symbols");
  // Outside the ready state a mark is dropped without an error, both in the registry and in the
  // visible list.
  building.mark_refreshing("/p/a.py");
  EXPECT_TRUE(building.refreshing.empty());
  EXPECT_TRUE(building.status.refreshing.empty());
}

TEST(SemanticStatusNames, TheStatusCommandAndSemanticSearchNameTheStatesApart) {
  // The two functions give different words for the same state, so callers cannot swap them; the
  // text passed in does not affect either.
  EXPECT_EQ(SemanticIndexStatus::building("x").status_name(), "loading");
  EXPECT_EQ(SemanticIndexStatus::building("x").name(), "building");
  EXPECT_EQ(SemanticIndexStatus::unavailable("x").status_name(), "failed");
  EXPECT_EQ(SemanticIndexStatus::unavailable("x").name(), "unavailable");
  EXPECT_EQ(ready_slot().status.status_name(), "ready");
}

TEST(SemanticRetryBackoff, ReadsAnUnsignedDecimalWithAnOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // Zero is a valid value and distinct from no value. The whole text must be a number, so 12a is
  // refused, and one above the largest 64-bit value gives no value instead of wrapping to 0.
  const Case cases[] = {{"1500", 1500},  {"+0", 0},          {"0", 0},
                        {"", {}},         {"+", {}},          {"-5", {}},
                        {"abc", {}},      {"12a", {}},        {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_backoff_ms(c.text), c.want) << c.text;
  // getenv returns null for an unset variable, so null has to be accepted.
  EXPECT_EQ(parse_backoff_ms(nullptr), std::nullopt);
}

TEST(SemanticRetryBackoff, TheTableAppliesWithoutAValidVariable) {
  ::unsetenv("QOR_SEMANTIC_RETRY_BACKOFF_MS");
  EXPECT_EQ(retry_backoff(0), std::chrono::seconds(15));
  EXPECT_EQ(retry_backoff(1), std::chrono::seconds(30));
  EXPECT_EQ(retry_backoff(2), std::chrono::seconds(60));
  // Attempts past the end of the table stay at its last value; the largest possible count shows
  // that the lookup does not wrap.
  EXPECT_EQ(retry_backoff(~0ull), std::chrono::seconds(60));
  ::setenv("QOR_SEMANTIC_RETRY_BACKOFF_MS", "-5", 1);
  // An invalid value falls back to the table, just like an unset variable.
  EXPECT_EQ(retry_backoff(0), std::chrono::seconds(15));
  ::setenv("QOR_SEMANTIC_RETRY_BACKOFF_MS", "1500", 1);
  EXPECT_EQ(retry_backoff(0), std::chrono::milliseconds(1500));
  // A valid value replaces the table for later attempts as well, with no growth.
  EXPECT_EQ(retry_backoff(7), std::chrono::milliseconds(1500));
  ::unsetenv("QOR_SEMANTIC_RETRY_BACKOFF_MS");
}

TEST(SemanticTransientMarker, EveryMarkerIsFoundAndRemoved) {
  // The marker counts even behind a prefix that a caller has put in front of it.
  EXPECT_TRUE(is_transient("ollama request failed: [transient] refused"));
  EXPECT_FALSE(is_transient("HTTP 401"));
  // The space after each marker goes with it, so no double or leading space is left.
  EXPECT_EQ(strip_transient("[transient] a [transient] b"), "a b");
  EXPECT_EQ(strip_transient("plain"), "plain");
}

}  // namespace
}  // namespace qor::semantic_index
