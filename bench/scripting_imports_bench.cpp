// Import parsing of Swift, PHP, Ruby, Lua and Perl over large generated files, each beside the
// bare parse of the same text in the same run. One thread, sources in memory.
//   BareParse/<lang>     a fresh parser and a parse of every file: the floor
//   ParseImports/<lang>  the same parse, then the language's handler collects the imports
// Each file is 300 imports followed by 3,000 lines of ordinary code (functions, nested calls and
// conditionals); the Swift and PHP handlers search the whole tree, the others the top level.
// The per-language ratios ParseImports / BareParse are printed after the table (goal <= 1.1x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_times.h"
#include "imports/mod/registry.h"
#include "parser/fresh_parse.h"

namespace {

using qor::parser::LangId;

constexpr int kImports = 300;
constexpr int kBodies = 300;  // about ten lines each
constexpr int kFiles = 4;

std::string swift_source(int seed) {
  std::string s;
  for (int i = 0; i < kImports; ++i)
    s += (i % 3 == 0 ? "@testable import Module" : i % 3 == 1 ? "import struct Kit.Type" : "import Foundation.Sub") +
         std::to_string(seed * kImports + i) + "\n";
  for (int i = 0; i < kBodies; ++i) {
    const std::string n = std::to_string(i);
    s += "func f" + n + "(x: Int) -> Int {\n  var total = 0\n  for i in 0..<x {\n    if i % 2 == 0 {\n"
         "      total += g(i, [1, 2, 3].map { $0 * " + n + " })\n    }\n  }\n#if DEBUG\n  print(total)\n#endif\n"
         "  return total\n}\n";
  }
  return s;
}

std::string php_source(int seed) {
  std::string s = "<?php\nnamespace App;\n\n";
  for (int i = 0; i < kImports; ++i) {
    const std::string n = std::to_string(seed * kImports + i);
    s += i % 3 == 0 ? "use App\\Models\\User" + n + ";\n"
         : i % 3 == 1 ? "use function App\\Support\\fmt" + n + " as f" + n + ";\n"
                      : "use App\\Group" + n + "\\{A, B as C};\n";
  }
  for (int i = 0; i < kBodies; ++i) {
    const std::string n = std::to_string(i);
    s += "function f" + n + "($x) {\n  $total = 0;\n  foreach ($x as $i) {\n    if ($i % 2 == 0) {\n"
         "      $total += g($i, array_map(fn($v) => $v * " + n + ", [1, 2, 3]));\n    }\n  }\n"
         "  return $total;\n}\n";
  }
  return s;
}

std::string ruby_source(int seed) {
  std::string s;
  for (int i = 0; i < kImports; ++i) {
    const std::string n = std::to_string(seed * kImports + i);
    s += i % 2 == 0 ? "require 'lib/mod" + n + "'\n" : "require_relative \"rel/mod" + n + "\"\n";
  }
  for (int i = 0; i < kBodies; ++i) {
    const std::string n = std::to_string(i);
    s += "def f" + n + "(x)\n  total = 0\n  x.each do |i|\n    if i.even?\n      total += g(i, [1, 2, 3].map { |v| v * " +
         n + " })\n    end\n  end\n  total\nend\n";
  }
  return s;
}

std::string lua_source(int seed) {
  std::string s;
  for (int i = 0; i < kImports; ++i) {
    const std::string n = std::to_string(seed * kImports + i);
    s += i % 2 == 0 ? "local m" + n + " = require(\"pkg.mod" + n + "\")\n" : "require \"side" + n + "\"\n";
  }
  for (int i = 0; i < kBodies; ++i) {
    const std::string n = std::to_string(i);
    s += "local function f" + n + "(x)\n  local total = 0\n  for i = 1, x do\n    if i % 2 == 0 then\n"
         "      total = total + g(i, {1, 2, 3}, " + n + ")\n    end\n  end\n  return total\nend\n";
  }
  return s;
}

std::string perl_source(int seed) {
  std::string s = "package Foo;\nuse strict;\nuse warnings;\n";
  for (int i = 0; i < kImports; ++i) {
    const std::string n = std::to_string(seed * kImports + i);
    s += i % 2 == 0 ? "use Mod" + n + "::Sub qw(a b c);\n" : "require Other" + n + "::Thing;\n";
  }
  for (int i = 0; i < kBodies; ++i) {
    const std::string n = std::to_string(i);
    s += "sub f" + n + " {\n  my ($x) = @_;\n  my $total = 0;\n  for my $i (1 .. $x) {\n    if ($i % 2 == 0) {\n"
         "      $total += g($i, [1, 2, 3], " + n + ");\n    }\n  }\n  return $total;\n}\n";
  }
  return s;
}

struct Language {
  const char* name;
  LangId lang;
  std::string (*make)(int);
};

constexpr Language kLanguages[] = {
    {"Swift", LangId::Swift, swift_source}, {"Php", LangId::Php, php_source},   {"Ruby", LangId::Ruby, ruby_source},
    {"Lua", LangId::Lua, lua_source},       {"Perl", LangId::Perl, perl_source},
};

const std::vector<std::string>& files_of(const Language& language) {
  static std::vector<std::string> files[std::size(kLanguages)];
  std::vector<std::string>& out = files[&language - kLanguages];
  if (out.empty())
    for (int i = 0; i < kFiles; ++i) out.push_back(language.make(i));
  return out;
}

void report(benchmark::State& state, const std::vector<std::string>& files) {
  std::size_t bytes = 0;
  for (const auto& f : files) bytes += f.size();
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BareParse(benchmark::State& state, const Language* language) {
  const auto& files = files_of(*language);
  for (auto _ : state) {
    for (const auto& f : files) {
      auto tree = qor::parser::parse_with_fresh_parser(language->lang, f, "bench");
      benchmark::DoNotOptimize(tree);
    }
  }
  report(state, files);
}

void ParseImports(benchmark::State& state, const Language* language) {
  const auto& files = files_of(*language);
  const qor::imports::ImportHandler* handler = qor::imports::handler_for_lang(language->lang);
  std::size_t statements = 0;
  for (auto _ : state) {
    statements = 0;
    for (const auto& f : files) {
      auto tree = qor::parser::parse_with_fresh_parser(language->lang, f, "bench");
      if (!tree) continue;
      auto block = handler->parse_imports(f, *tree);
      statements += block.imports.size();
      benchmark::DoNotOptimize(block);
    }
  }
  report(state, files);
  state.counters["statements"] = static_cast<double>(statements);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Language& language : kLanguages) {
    benchmark::RegisterBenchmark((std::string("BareParse/") + language.name).c_str(), BareParse, &language)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("ParseImports/") + language.name).c_str(), ParseImports, &language)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  for (const Language& language : kLanguages) {
    const std::string imports = std::string("ParseImports/") + language.name, bare = std::string("BareParse/") + language.name;
    if (t.count(imports) && t.count(bare))
      std::printf("%-5s ParseImports / BareParse: %.3fx (goal <= 1.1x)\n", language.name, t[imports] / t[bare]);
  }
  benchmark::Shutdown();
  return 0;
}
