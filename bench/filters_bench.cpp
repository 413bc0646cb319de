// Loading the 22 built-in output filters (read, check and compile every one), beside a floor that
// only parses the same texts with the TOML library and compiles the same patterns with the regex
// engine, in the same iterations: counters ours_ms, peer_ms and ratio (ours / floor).
// The engine's `\d \w \s` are ASCII, ours are Unicode, and the larger programs those compile to
// are most of the difference; a second floor compiles what we hand the engine (the classes
// translated): counters unicode_floor_ms and unicode_ratio.
//
// A configure's reload of the filter registry and a list_filters over 200 user and 200 trusted
// project filter files, each beside a floor that reads the same files, parses them with the TOML
// library and compiles their translated patterns in a bare loop (the built-in texts too).
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_peer.h"
#include "compress/filters/builtin_filters.h"
#include "compress/filters/listing.h"
#include "compress/filters/registry.h"
#include "compress/filters/toml_filter.h"
#include "compress/filters/trust_list.h"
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

// 200 user and 200 project filter files under a scratch directory, the project trusted.
class FilterTree {
 public:
  static constexpr int kPerDirectory = 200;

  FilterTree() {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / ("qor-filter-registry-bench-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    places_ = {root_ / "storage", qor::config::Harness::OpenCode, root_ / "project"};
    const fs::path dirs[] = {*places_.storage_dir / "opencode" / "filters", *places_.project_root / ".qor" / "filters"};
    for (const auto& dir : dirs) {
      fs::create_directories(dir);
      for (int i = 0; i < kPerDirectory; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "tool%03d.toml", i);
        std::ofstream(dir / name) << text(i);
        files_.push_back(dir / name);
      }
    }
    ok_ = qor::compress::trust_list::update(*places_.storage_dir, *places_.project_root, true).has_value();
  }
  ~FilterTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }
  const qor::compress::FilterPlaces& places() const { return places_; }
  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  static std::string text(int i) {
    return "[filter]\nmatches = [\"tool" + std::to_string(i) + "\", \"t" + std::to_string(i) +
           "\"]\ndescription = \"Compact tool output.\"\n\n[strip]\npatterns = ['^\\s*Compiling \\w+', "
           "'^warning: unused variable', '^\\d+ tests? passed', '^\\s*$']\n\n[truncate]\nline_max = 300\n\n"
           "[cap]\nmax_lines = 80\nkeep = \"tail\"\n\n[shortcircuit]\nwhen = '\\A\\s*\\z'\nreplacement = \"ok\"\n";
  }
  std::filesystem::path root_;
  qor::compress::FilterPlaces places_;
  std::vector<std::filesystem::path> files_;
  bool ok_ = false;
};

// Reads, parses and compiles every file and the built-in texts: the least a load must do.
std::size_t floor_files(const std::vector<std::filesystem::path>& files) {
  std::size_t compiled = floor_builtins(true);
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    toml::table doc = toml::parse(bytes.str());
    std::vector<std::unique_ptr<RE2>> regexes;
    compile_into(regexes, doc.at_path("strip.patterns").node(), true, true);
    compile_into(regexes, doc.at_path("shortcircuit.when").node(), false, true);
    for (const auto& re : regexes) compiled += re->ok() ? 1 : 0;
    benchmark::DoNotOptimize(regexes);
  }
  return compiled;
}

template <class Ours>
void against_floor(benchmark::State& state, Ours ours) {
  FilterTree tree;
  if (!tree.ok()) {
    state.SkipWithError("could not trust the project");
    return;
  }
  qor::bench::PeerTiming timing;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::size_t loaded = ours(tree.places());
    timing.ours += qor::bench::ms_since(t0);
    auto t1 = Clock::now();
    const std::size_t floor = floor_files(tree.files());
    timing.peer += qor::bench::ms_since(t1);
    ++timing.n;
    if (loaded != kBuiltinFilters.size() + tree.files().size() || floor == 0) {
      state.SkipWithError("a filter file failed to load");
      break;
    }
  }
  timing.report(state);
}

void ReloadFilterRegistry(benchmark::State& state) {
  against_floor(state, [](const qor::compress::FilterPlaces& places) {
    auto registry = qor::compress::load_filter_registry(places);
    return registry.errors.empty() ? registry.filters.size() : 0;
  });
}
BENCHMARK(ReloadFilterRegistry)->Unit(benchmark::kMillisecond);

void ListFilters(benchmark::State& state) {
  against_floor(state, [](const qor::compress::FilterPlaces& places) {
    auto listing = qor::compress::list_filters(places);
    std::size_t valid = 0;
    for (const auto& f : listing.filters) valid += f.valid ? 1 : 0;
    return valid;
  });
}
BENCHMARK(ListFilters)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
