// The analysis extract_function runs on a selected range (free variables, then the return value),
// for a 20-line range inside one function of a generated file, the tree given. The same range in
// a 200-line file and in a 10,000-line file: the cost should follow the enclosing function, not
// the file. main() prints ratio_10k_vs_200 per language (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_times.h"
#include "extract/analysis.h"
#include "parser/file_parser.h"

namespace {

using qor::parser::LangId;

constexpr int kFunctionLines = 25;  // per generated function, blank line included

// One function: a header, 23 body lines, a blank line. The range is body lines 2..21.
std::string function_at(int i, LangId lang) {
  const std::string n = std::to_string(i);
  std::string s;
  if (lang == LangId::Python) {
    s += "def handler_" + n + "(request, items, scale=2):\n";
    s += "    total = 0\n";
    for (int k = 0; k < 10; ++k) {
      s += "    for item in items:\n";
      s += "        total += item.price * scale + request.offset  # " + std::to_string(k) + "\n";
    }
    s += "    result = total * " + n + "\n";
    s += "    return result\n\n";
  } else {
    s += "function handler_" + n + "(request, items, scale = 2) {\n";
    s += "  let total = 0;\n";
    for (int k = 0; k < 10; ++k) {
      s += "  for (const item of items) {\n";
      s += "    total += item.price * scale + request.offset; }\n";
    }
    s += "  const result = total * " + n + ";\n";
    s += "  return result; }\n\n";
  }
  return s;
}

struct Input {
  std::string text;
  qor::parser::Tree tree;
  std::uint32_t start = 0, end = 0;
};

Input make_input(int lines, LangId lang) {
  Input in;
  const int functions = lines / kFunctionLines;
  const int middle = functions / 2;
  for (int i = 0; i < functions; ++i) {
    if (i == middle) {
      std::size_t header_end = in.text.size();
      in.text += function_at(i, lang);
      // Body lines 2..21: after the header and the first body line, 20 lines.
      std::size_t at = in.text.find('\n', header_end);
      at = in.text.find('\n', at + 1) + 1;
      in.start = static_cast<std::uint32_t>(at);
      for (int k = 0; k < 20; ++k) at = in.text.find('\n', at) + 1;
      in.end = static_cast<std::uint32_t>(at);
    } else {
      in.text += function_at(i, lang);
    }
  }
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), &ts_parser_delete);
  ts_parser_set_language(parser.get(), qor::parser::grammar_for_lang(lang));
  in.tree = qor::parser::parse_text(parser.get(), in.text);
  return in;
}

void analyse(benchmark::State& state, int lines, LangId lang) {
  static Input inputs[2][2];
  Input& in = inputs[lang == LangId::Python][lines > 1000];
  if (!in.tree) in = make_input(lines, lang);
  for (auto _ : state) {
    auto free = qor::extract::detect_free_variables(in.text, in.tree.get(), in.start, in.end, lang);
    auto returns = qor::extract::detect_return_value(in.text, in.tree.get(), in.start, in.end, std::nullopt, lang);
    if (free.parameters.size() != 4 || returns.kind != qor::extract::ReturnKind::Kind::Variable) {
      state.SkipWithError("unexpected analysis");
      break;
    }
    benchmark::DoNotOptimize(free);
    benchmark::DoNotOptimize(returns);
  }
}

void Python200(benchmark::State& s) { analyse(s, 200, LangId::Python); }
void Python10k(benchmark::State& s) { analyse(s, 10000, LangId::Python); }
void JavaScript200(benchmark::State& s) { analyse(s, 200, LangId::JavaScript); }
void JavaScript10k(benchmark::State& s) { analyse(s, 10000, LangId::JavaScript); }
BENCHMARK(Python200)->Unit(benchmark::kMicrosecond);
BENCHMARK(Python10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(JavaScript200)->Unit(benchmark::kMicrosecond);
BENCHMARK(JavaScript10k)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* lang : {"Python", "JavaScript"}) {
    auto small = reporter.times.find(std::string(lang) + "200");
    auto large = reporter.times.find(std::string(lang) + "10k");
    if (small != reporter.times.end() && large != reporter.times.end() && small->second > 0)
      std::printf("%s ratio_10k_vs_200 = %.2f (goal <= 1.5)\n", lang, large->second / small->second);
  }
  benchmark::Shutdown();
  return 0;
}
