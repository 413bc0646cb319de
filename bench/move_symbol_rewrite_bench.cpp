// rewrite_consumer_imports over every file of a generated 5,000-file TypeScript project (moving
// `fmt` out of src/util.ts), beside the bare tree-sitter parse of the same texts. One thread; the
// texts are in memory, the project on disk (a tsconfig alias is resolved through it) under a
// temporary directory removed at exit.
//   BareParse              a fresh parser and one parse of every file: the floor
//   RewriteConsumerImports the answer for every file: imports, re-exports, refusals, the source
// The ratio to the floor is printed after the table (goal <= 1.3x).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "bench_times.h"
#include "move_symbol/rewrite.h"
#include "parser/fresh_parse.h"

namespace {

namespace fs = std::filesystem;
using qor::bench::Corpus;
using qor::bench::CorpusFile;
using qor::parser::LangId;

constexpr int kFiles = 5000;
constexpr int kPerDir = 50;

// A consumer of one of several kinds, in turn: a relative import of fmt with other names, an
// import through the tsconfig alias, an unrelated import, a local `fmt` of its own, a barrel.
std::string consumer_text(int i) {
  std::string s;
  switch (i % 5) {
    case 0:
      s += "import { fmt, pad } from '../util';\n";
      break;
    case 1:
      s += "import { fmt } from '@/util';\n";
      break;
    case 2:
      s += "import { pad } from '../util';\n";
      break;
    case 3:
      s += "import { f0 } from './f0';\n";
      break;
    case 4:
      s += "export * from '../util';\n";
      break;
  }
  s += "import { readFileSync } from 'fs';\n\n";
  if (i % 5 == 3) s += "const fmt = (x: number) => String(x);\n";
  s += qor::bench::ts_source(60);
  s += "export function use" + std::to_string(i) + "(n: number): string {\n";
  s += i % 5 == 2 ? "  return pad(String(n));\n}\n" : "  return typeof fmt === 'function' ? 'x' : String(n);\n}\n";
  return s;
}

struct Project {
  fs::path root;
  Corpus corpus;
  qor::move_symbol::Move move;
  ~Project() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

const Project& project() {
  static const Project p = [] {
    Project out;
    std::string tmpl = (fs::temp_directory_path() / "qor-move-bench-XXXXXX").native();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    out.root = fs::canonical(tmpl);
    write(out.root / "tsconfig.json", R"({"compilerOptions": {"baseUrl": ".", "paths": {"@/*": ["src/*"]}}})");
    const fs::path source = out.root / "src/util.ts";
    const std::string source_text =
        "export function pad(s: string): string {\n  return s;\n}\n\nexport const table = { fmt };\n" +
        qor::bench::ts_source(60);
    write(source, source_text);
    out.corpus.files.push_back(CorpusFile{source, LangId::TypeScript, source_text});
    for (int i = 1; i < kFiles; ++i) {
      const fs::path path = out.root / "src" / ("m" + std::to_string(i / kPerDir)) / ("f" + std::to_string(i) + ".ts");
      std::string text = consumer_text(i);
      write(path, text);
      out.corpus.bytes += text.size();
      out.corpus.files.push_back(CorpusFile{path, LangId::TypeScript, std::move(text)});
    }
    out.move = {source.native(), (out.root / "src/lib/format.ts").native(), "fmt", LangId::TypeScript, false};
    return out;
  }();
  return p;
}

void report_rates(benchmark::State& state) {
  const Corpus& c = project().corpus;
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(c.files.size()) *
                                                     static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BareParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const CorpusFile& f : project().corpus.files) {
      auto tree = qor::parser::parse_with_fresh_parser(f.lang, f.bytes, f.path.native());
      benchmark::DoNotOptimize(tree);
    }
  }
  report_rates(state);
}
BENCHMARK(BareParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void RewriteConsumerImports(benchmark::State& state) {
  std::size_t rewritten = 0, refused = 0;
  for (auto _ : state) {
    rewritten = refused = 0;
    for (const CorpusFile& f : project().corpus.files) {
      auto answer = qor::move_symbol::rewrite_consumer_imports(f.bytes, f.path.native(), project().move);
      rewritten += answer.kind == qor::move_symbol::FileAnswer::Kind::Rewritten;
      refused += answer.kind == qor::move_symbol::FileAnswer::Kind::CannotRewrite;
      benchmark::DoNotOptimize(answer);
    }
  }
  report_rates(state);
  state.counters["rewritten"] = static_cast<double>(rewritten);
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(RewriteConsumerImports)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("project: %zu files, %.2f MB\n", project().corpus.files.size(),
              static_cast<double>(project().corpus.bytes) / 1e6);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  const std::string rewrite = "RewriteConsumerImports/real_time", bare = "BareParse/real_time";
  if (t.count(rewrite) && t.count(bare))
    std::printf("RewriteConsumerImports / BareParse: %.3fx (goal <= 1.3x)\n", t[rewrite] / t[bare]);
  benchmark::Shutdown();
  return 0;
}
