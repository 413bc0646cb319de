// Rust module-path resolution over the standard library's sources (apt rust-src, one Cargo
// workspace; QOR_BENCH_RUST_ROOT names another). Every `use` declaration and every qualified call
// path (the module part of a::b::f()) is collected from the syntax trees beforehand; then:
//   BareParse     tree-sitter parse of every .rs file from memory: the floor
//   ResolveWarm   expand_use_tree of every use declaration and resolve_rust_module_path of every
//                 entry and qualified call path, with the package and workspace caches warm
//   ResolveCold   the same, with both caches emptied at the start of each iteration
// Each pass is one run of resolutions under its own ProbeScope, as a reverse-index build resolves:
// file-system answers are shared within the pass only.
// The test trees (src/test) and the books (src/doc) are left out: they belong to no crate. One
// thread. The ratios to the floor are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_times.h"
#include "callgraph/cargo_packages.h"
#include "callgraph/rust_paths.h"
#include "parser/file_parser.h"
#include "parser/file_stamp.h"
#include "parser/languages.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;

struct RustFile {
  fs::path path;
  std::string bytes;
  std::vector<std::string> use_trees;
  std::vector<std::string> call_qualifiers;
};

std::string_view node_text(TSNode node, const std::string& bytes) {
  return std::string_view(bytes).substr(ts_node_start_byte(node), ts_node_end_byte(node) - ts_node_start_byte(node));
}

// What the import handler and the call-site collector hand to resolution.
void collect_paths(RustFile& file, TSNode root) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (bool more = true; more;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    std::string_view type = ts_node_type(node);
    if (type == "use_declaration") {
      TSNode arg = ts_node_child_by_field_name(node, "argument", 8);
      if (!ts_node_is_null(arg)) file.use_trees.emplace_back(node_text(arg, file.bytes));
    } else if (type == "call_expression") {
      TSNode callee = ts_node_child_by_field_name(node, "function", 8);
      if (!ts_node_is_null(callee) && std::string_view(ts_node_type(callee)) == "scoped_identifier") {
        TSNode qualifier = ts_node_child_by_field_name(callee, "path", 4);
        if (!ts_node_is_null(qualifier)) file.call_qualifiers.emplace_back(node_text(qualifier, file.bytes));
      }
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
}

struct Corpus {
  std::vector<RustFile> files;
  std::uint64_t bytes = 0;
  std::size_t uses = 0;
  std::size_t qualifiers = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    const char* env = std::getenv("QOR_BENCH_RUST_ROOT");
    const fs::path root = fs::canonical(env ? env : "/usr/lib/rustlib/src/rust");
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, parser::grammar_for_lang(parser::LangId::Rust));
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path rel = it->path().lexically_relative(root);
      if (it->is_directory() && (rel == "src/test" || rel == "src/doc")) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || it->path().extension() != ".rs") continue;
      auto source = parser::read_source_file(it->path());
      if (!source) continue;
      RustFile file{it->path(), std::move(source->bytes), {}, {}};
      TSTree* tree = ts_parser_parse_string(parser, nullptr, file.bytes.data(), static_cast<std::uint32_t>(file.bytes.size()));
      collect_paths(file, ts_tree_root_node(tree));
      ts_tree_delete(tree);
      out.bytes += file.bytes.size();
      out.uses += file.use_trees.size();
      out.qualifiers += file.call_qualifiers.size();
      out.files.push_back(std::move(file));
    }
    ts_parser_delete(parser);
    return out;
  }();
  return c;
}

void BareParse(benchmark::State& state) {
  const Corpus& c = corpus();
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, parser::grammar_for_lang(parser::LangId::Rust));
  for (auto _ : state) {
    for (const auto& f : c.files) {
      TSTree* tree = ts_parser_parse_string(parser, nullptr, f.bytes.data(), static_cast<std::uint32_t>(f.bytes.size()));
      benchmark::DoNotOptimize(tree);
      ts_tree_delete(tree);
    }
  }
  ts_parser_delete(parser);
  state.counters["files"] = static_cast<double>(c.files.size());
  state.counters["MB"] = static_cast<double>(c.bytes) / 1e6;
}
BENCHMARK(BareParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void clear_caches() {
  callgraph::CargoPackageCache::instance().clear();
  callgraph::CargoWorkspaceCache::instance().clear();
}

void resolve_all(benchmark::State& state, bool cold) {
  const Corpus& c = corpus();
  std::vector<callgraph::UseEntry> entries;
  std::size_t lookups = 0, found = 0;
  auto pass = [&] {
    // One pass is one run of resolutions, as one reverse-index build makes them: what the file
    // system answered is kept for the pass and dropped after it.
    callgraph::ProbeCache probes;
    callgraph::ProbeScope scope(probes);
    lookups = found = 0;
    for (const auto& f : c.files) {
      for (const auto& tree : f.use_trees) {
        entries.clear();
        callgraph::expand_use_tree(tree, entries);
        for (const auto& e : entries) {
          ++lookups;
          found += callgraph::resolve_rust_module_path(f.path, e.path).has_value();
        }
      }
      for (const auto& q : f.call_qualifiers) {
        ++lookups;
        found += callgraph::resolve_rust_module_path(f.path, q).has_value();
      }
    }
  };
  clear_caches();
  if (!cold) pass();  // fills the caches outside the timing
  for (auto _ : state) {
    if (cold) clear_caches();
    pass();
  }
  state.counters["uses"] = static_cast<double>(c.uses);
  state.counters["qualified_calls"] = static_cast<double>(c.qualifiers);
  state.counters["lookups"] = static_cast<double>(lookups);
  state.counters["found"] = static_cast<double>(found);
}

void ResolveWarm(benchmark::State& state) { resolve_all(state, false); }
BENCHMARK(ResolveWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void ResolveCold(benchmark::State& state) { resolve_all(state, true); }
BENCHMARK(ResolveCold)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Real-time benchmarks report under "<name>/real_time".
  const double floor = reporter.times["BareParse/real_time"];
  if (floor > 0) {
    for (const char* name : {"ResolveWarm", "ResolveCold"}) {
      const std::string key = std::string(name) + "/real_time";
      if (reporter.times.count(key))
        std::printf("%s / BareParse = %.3f (goal for the warm run: under 0.2)\n", name, reporter.times[key] / floor);
    }
  }
  return 0;
}
