// Query-shape classification of 100,000 generated queries of every shape (identifiers, prose with
// and without code, paths, URLs, error codes, regular expressions), all patterns already compiled.
//   Classify100k   one pass over all queries; counter us_per_query
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "query_shape/query_shape.h"

namespace {

// Builds a fixed list of query strings once and times the classifier over the whole list in each
// iteration. query_at() derives a string from its index alone, so every run classifies the same
// input, and queries() keeps the list for the life of the process.
constexpr std::size_t kQueries = 100'000;

// The remainder picks the shape and the index goes into the text: 25 % 12 = 1 gives "how does the
// cache invalidate entry 25".
std::string query_at(std::size_t i) {
  const std::string n = std::to_string(i);
  switch (i % 12) {
    case 0: return "getUserName" + n;
    case 1: return "how does the cache invalidate entry " + n;
    case 2: return "src/components/widget" + n + "/index.test.tsx";
    case 3: return "https://example.com/api/v" + n + "/items?limit=10";
    case 4: return "ERR_CONNECTION_REFUSED " + n;
    case 5: return "fn\\s+handle_" + n + "\\(";
    case 6: return "where is parse_config" + n + " called";
    case 7: return "user?.profile" + n + "?.name";
    case 8: return "C:\\dev\\app" + n + "\\main.js";
    case 9: return "(foo|bar)_" + n + "[0-9]{2,4}";
    case 10: return "HTTP 503 from upstream " + n;
    default: return "payment processing retry logic " + n;
  }
}

const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = [] {
    std::vector<std::string> v;
    v.reserve(kQueries);
    for (std::size_t i = 0; i < kQueries; ++i) v.push_back(query_at(i));
    return v;
  }();
  return q;
}

void Classify100k(benchmark::State& state) {
  const auto& qs = queries();
  // This untimed pass meets every query once, so first-use work stays out of the measured time.
  for (const auto& q : qs) benchmark::DoNotOptimize(qor::query_shape::QueryShape::classify(q));  // compile all
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& q : qs) benchmark::DoNotOptimize(qor::query_shape::QueryShape::classify(q));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Microseconds per single query: 0.5 seconds over 5 passes is 500,000 / (5 * 100,000) = 1.
  state.counters["us_per_query"] =
      seconds * 1e6 / (static_cast<double>(state.iterations()) * static_cast<double>(qs.size()));
}
BENCHMARK(Classify100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
