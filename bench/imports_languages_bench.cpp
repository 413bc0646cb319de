// Import collection per language over large generated files (C, C++, C#, Java, Kotlin, Scala),
// each beside the bare tree-sitter parse of the same text in the same run. One thread, from memory.
//   BareParse/<lang>     a fresh parser and a parse of the file: the floor
//   ParseImports/<lang>  the same parse, then the language's import handler over the tree
//   Collect/<lang>       the handler alone over a tree parsed once before the timing
// Per language, ParseImports / BareParse is printed after the table (goal <= 1.1x), and beside it
// (BareParse + Collect) / BareParse: on a loaded machine the parse times of two runs vary by more
// than the handler costs, while the handler's own time does not.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_times.h"
#include "imports/mod/registry.h"
#include "parser/fresh_parse.h"

namespace {

using qor::parser::LangId;

constexpr std::size_t kImports = 400;
constexpr std::size_t kBodies = 4000;

std::string n(std::size_t i) { return std::to_string(i); }

// The imports in the language's syntax, then code that nests a few levels, so that a walk over the
// whole tree has real work.
std::string generated(LangId lang) {
  std::string s;
  switch (lang) {
    case LangId::C:
    case LangId::Cpp:
      for (std::size_t i = 0; i < kImports; ++i)
        s += i % 2 ? "#include \"lib" + n(i) + "/h.h\"\n" : "#include <sys" + n(i) + ".h>\n";
      for (std::size_t i = 0; i < kBodies; ++i)
        s += "static int f" + n(i) + "(int a) {\n  if (a > 1) { return (a * 2) + " + n(i) + "; }\n  return a;\n}\n";
      break;
    case LangId::CSharp:
      for (std::size_t i = 0; i < kImports; ++i) s += i % 3 ? "using Lib" + n(i) + ".Part;\n" : "using System.N" + n(i) + ";\n";
      s += "namespace App {\n  using Inner.Thing;\n  class K {\n";
      for (std::size_t i = 0; i < kBodies; ++i)
        s += "    int F" + n(i) + "(int a) {\n      if (a > 1) { return (a * 2) + " + n(i) + "; }\n      return a;\n    }\n";
      s += "  }\n}\n";
      break;
    case LangId::Java:
      s += "package app;\n";
      for (std::size_t i = 0; i < kImports; ++i)
        s += i % 3 ? "import org.lib" + n(i) + ".Part;\n" : "import static java.util.C" + n(i) + ".*;\n";
      s += "class K {\n";
      for (std::size_t i = 0; i < kBodies; ++i)
        s += "  int f" + n(i) + "(int a) {\n    if (a > 1) { return (a * 2) + " + n(i) + "; }\n    return a;\n  }\n";
      s += "}\n";
      break;
    case LangId::Kotlin:
      s += "package app\n";
      for (std::size_t i = 0; i < kImports; ++i)
        s += i % 3 ? "import org.lib" + n(i) + ".Part as P" + n(i) + "\n" : "import kotlin.c" + n(i) + ".*\n";
      s += "class K {\n";
      for (std::size_t i = 0; i < kBodies; ++i)
        s += "  fun f" + n(i) + "(a: Int): Int {\n    if (a > 1) { return (a * 2) + " + n(i) + " }\n    return a\n  }\n";
      s += "}\n";
      break;
    case LangId::Scala:
      s += "package app\n";
      for (std::size_t i = 0; i < kImports; ++i)
        s += i % 3 ? "import org.lib" + n(i) + ".{A => B, C}\n" : "import scala.c" + n(i) + "._\n";
      s += "object K {\n";
      for (std::size_t i = 0; i < kBodies; ++i)
        s += "  def f" + n(i) + "(a: Int): Int = {\n    if (a > 1) { return (a * 2) + " + n(i) + " }\n    a\n  }\n";
      s += "}\n";
      break;
    default:
      break;
  }
  return s;
}

const std::string& source(LangId lang) {
  static std::vector<std::string> cache(qor::parser::kLangCount);
  std::string& s = cache[qor::parser::lang_index(lang)];
  if (s.empty()) s = generated(lang);
  return s;
}

void report(benchmark::State& state, const std::string& text) {
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BareParse(benchmark::State& state, LangId lang) {
  const std::string& text = source(lang);
  for (auto _ : state) {
    auto tree = qor::parser::parse_with_fresh_parser(lang, text, "<bench>");
    benchmark::DoNotOptimize(tree);
  }
  report(state, text);
}

void ParseImports(benchmark::State& state, LangId lang) {
  const std::string& text = source(lang);
  const qor::imports::ImportHandler* handler = qor::imports::handler_for_lang(lang);
  std::size_t statements = 0;
  for (auto _ : state) {
    auto tree = qor::parser::parse_with_fresh_parser(lang, text, "<bench>");
    if (!tree) {
      state.SkipWithError("parse failed");
      break;
    }
    qor::imports::ImportBlock block = handler->parse_imports(text, *tree);
    statements = block.imports.size();
    benchmark::DoNotOptimize(block);
  }
  report(state, text);
  state.counters["statements"] = static_cast<double>(statements);
}

void Collect(benchmark::State& state, LangId lang) {
  const std::string& text = source(lang);
  const qor::imports::ImportHandler* handler = qor::imports::handler_for_lang(lang);
  auto tree = qor::parser::parse_with_fresh_parser(lang, text, "<bench>");
  if (!tree) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    qor::imports::ImportBlock block = handler->parse_imports(text, *tree);
    benchmark::DoNotOptimize(block);
  }
  report(state, text);
}

constexpr LangId kLangs[] = {LangId::C, LangId::Cpp, LangId::CSharp, LangId::Java, LangId::Kotlin, LangId::Scala};

}  // namespace

int main(int argc, char** argv) {
  for (LangId lang : kLangs) {
    const std::string name(qor::parser::lang_name(lang));
    benchmark::RegisterBenchmark(("BareParse/" + name).c_str(), BareParse, lang)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("ParseImports/" + name).c_str(), ParseImports, lang)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("Collect/" + name).c_str(), Collect, lang)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (LangId lang : kLangs)
    std::printf("%s: %.2f MB\n", std::string(qor::parser::lang_name(lang)).c_str(), static_cast<double>(source(lang).size()) / 1e6);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  for (LangId lang : kLangs) {
    const std::string name(qor::parser::lang_name(lang));
    const std::string imports = "ParseImports/" + name + "/real_time", bare = "BareParse/" + name + "/real_time",
                      collect = "Collect/" + name + "/real_time";
    if (t.count(imports) && t.count(bare) && t.count(collect))
      std::printf("%-7s ParseImports / BareParse %.3fx, (BareParse + Collect) / BareParse %.3fx (goal <= 1.1x)\n",
                  name.c_str(), t[imports] / t[bare], (t[bare] + t[collect]) / t[bare]);
  }
  benchmark::Shutdown();
  return 0;
}
