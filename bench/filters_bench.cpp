// Loading the 22 built-in output filters (read, check and compile every one), beside a floor that
// only parses the same texts with the TOML library and compiles the same patterns with the regex
// engine, in the same iterations: counters ours_ms, peer_ms and ratio (ours / floor).
// The engine's `\d \w \s` are ASCII, ours are Unicode, and the larger programs those compile to
// are most of the difference; a second floor compiles what we hand the engine (the classes
// translated): counters unicode_floor_ms and unicode_ratio.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "compress/builtin_filters.h"
#include "compress/toml_filter.h"
#include "lexical/pattern.h"

namespace {

using qor::bench::Clock;
using qor::compress::kBuiltinFilters;

std::size_t load_builtins() {
  std::size_t loaded = 0;
  for (const auto& b : kBuiltinFilters) {
    auto f =
        qor::compress::toml_filter::parse_filter(b.name, b.text, qor::compress::toml_filter::FilterSource::builtin());
    loaded += f.has_value() ? 1 : 0;
    benchmark::DoNotOptimize(f);
  }
  return loaded;
}

void compile_into(std::vector<std::unique_ptr<RE2>>& out, const toml::node* node, bool multi_line, bool unicode) {
  RE2::Options options;
  options.set_log_errors(false);
  auto add = [&](const std::string& written) {
    const std::string p = unicode ? qor::lexical::translate_unicode_classes(written) : written;
    out.push_back(std::make_unique<RE2>(multi_line ? "(?m)" + p : p, options));
  };
  if (node == nullptr) return;
  if (const auto* s = node->as_string()) add(s->get());
  if (const auto* a = node->as_array()) {
    for (const auto& e : *a) add(*e.value<std::string>());
  }
}

std::size_t floor_builtins(bool unicode) {
  std::size_t compiled = 0;
  for (const auto& b : kBuiltinFilters) {
    toml::table doc = toml::parse(b.text);
    std::vector<std::unique_ptr<RE2>> regexes;
    compile_into(regexes, doc.at_path("strip.patterns").node(), true, unicode);
    compile_into(regexes, doc.at_path("shortcircuit.when").node(), false, unicode);
    for (const auto& re : regexes) compiled += re->ok() ? 1 : 0;
    benchmark::DoNotOptimize(regexes);
  }
  return compiled;
}

void LoadBuiltinFilters(benchmark::State& state) {
  qor::bench::PeerTiming timing;
  double unicode_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::size_t ours = load_builtins();
    timing.ours += qor::bench::ms_since(t0);
    auto t1 = Clock::now();
    const std::size_t floor = floor_builtins(false);
    timing.peer += qor::bench::ms_since(t1);
    auto t2 = Clock::now();
    const std::size_t unicode_floor = floor_builtins(true);
    unicode_ms += qor::bench::ms_since(t2);
    ++timing.n;
    if (ours != kBuiltinFilters.size() || floor == 0 || unicode_floor != floor) {
      state.SkipWithError("a built-in filter failed to load");
      break;
    }
  }
  timing.report(state);
  if (timing.n > 0) {
    state.counters["unicode_floor_ms"] = unicode_ms / static_cast<double>(timing.n);
    state.counters["unicode_ratio"] = timing.ours / unicode_ms;
  }
}
BENCHMARK(LoadBuiltinFilters)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
