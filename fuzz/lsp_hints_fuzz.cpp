// The harness's symbol hints: any JSON value is read as hints or refused, and hints never add a
// candidate nor leave none.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "lsp_hints/lsp_hints.h"

namespace {

qor::parser::SymbolMatch candidate(const char* name, const char* file, std::uint32_t line) {
  qor::parser::SymbolMatch match;
  match.symbol.name = name;
  match.symbol.range = {line, 0, line + 3, 1};
  match.file = file;
  return match;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With no callback and exceptions turned off, malformed JSON comes back as a discarded value
  // instead of throwing, so bad input ends the run quietly on the next line.
  auto value = nlohmann::json::parse(qor::fuzz::as_text(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  auto hints = qor::lsp_hints::read_lsp_hints(value);
  if (!hints) return 0;
  // Both share the name "f", so only the file and the line range, {0, 0, 3, 1} against {2, 0, 5,
  // 1}, tell them apart.
  std::vector<qor::parser::SymbolMatch> candidates{candidate("f", "src/a.ts", 0), candidate("f", "src/b.ts", 2)};
  auto narrowed = qor::lsp_hints::disambiguate_candidates(candidates, *hints, std::nullopt);
  // Vector equality also compares order, so an empty result, a swapped pair or a single altered
  // match all fail here.
  qor::fuzz::require(narrowed == candidates || (narrowed.size() == 1 && (narrowed[0] == candidates[0] ||
                                                                         narrowed[0] == candidates[1])),
                     "hints keep every candidate or narrow to exactly one of them");
  return 0;
}
