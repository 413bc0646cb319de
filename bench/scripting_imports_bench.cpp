// Import parsing of Swift, PHP, Ruby, Lua and Perl over large generated files, each beside the
// bare parse of the same text in the same run. One thread, sources in memory. For each file a
// fresh parser parses it (the floor), then a fresh parser parses it again and the language's
// handler collects its imports; thread CPU time, so that other load on the machine weighs little.
// Each file is 300 imports followed by 3,000 lines of ordinary code (functions, nested calls and
// conditionals); the Swift and PHP handlers search the whole tree, the others the top level.
// The per-language ratios are printed after the table (goal <= 1.1x).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

std::map<std::string, double>& ratios() {
  static std::map<std::string, double> r;
  return r;
}

const std::vector<std::string>& files_of(const Language& language) {
  static std::vector<std::string> files[std::size(kLanguages)];
  std::vector<std::string>& out = files[&language - kLanguages];
  if (out.empty())
    for (int i = 0; i < kFiles; ++i) out.push_back(language.make(i));
  return out;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Per file, a bare parse and then a parse with the handler's collection, one after the other, so
// that both see the same machine load; their thread CPU times are summed apart. The ratio is the
// cost of import parsing over its floor.
void ImportsVsBareParse(benchmark::State& state, const Language* language) {
  const auto& files = files_of(*language);
  const qor::imports::ImportHandler* handler = qor::imports::handler_for_lang(language->lang);
  double bare = 0, imports = 0;
  std::size_t statements = 0, bytes = 0;
  for (auto _ : state) {
    statements = 0;
    for (const auto& f : files) {
      const double t0 = thread_cpu_seconds();
      {
        auto tree = qor::parser::parse_with_fresh_parser(language->lang, f, "bench");
        benchmark::DoNotOptimize(tree);
      }
      const double t1 = thread_cpu_seconds();
      {
        auto tree = qor::parser::parse_with_fresh_parser(language->lang, f, "bench");
        if (tree) {
          auto block = handler->parse_imports(f, *tree);
          statements += block.imports.size();
          benchmark::DoNotOptimize(block);
        }
      }
      const double t2 = thread_cpu_seconds();
      bare += t1 - t0;
      imports += t2 - t1;
    }
  }
  for (const auto& f : files) bytes += f.size();
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare * 1e3 / iterations;
  state.counters["imports_ms"] = imports * 1e3 / iterations;
  state.counters["ratio"] = bare > 0 ? imports / bare : 0;
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["statements"] = static_cast<double>(statements);
  ratios()[language->name] = bare > 0 ? imports / bare : 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (const Language& language : kLanguages)
    benchmark::RegisterBenchmark((std::string("ImportsVsBareParse/") + language.name).c_str(), ImportsVsBareParse,
                                 &language)
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [name, ratio] : ratios())
    std::printf("%-5s import parsing / bare parse: %.3fx (goal <= 1.1x)\n", name.c_str(), ratio);
  benchmark::Shutdown();
  return 0;
}
