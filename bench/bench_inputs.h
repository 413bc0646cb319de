// Generated inputs the benchmarks share.
#pragma once

#include <cstddef>
#include <string>

namespace qor::bench {

// About `lines` lines of TypeScript: classes with a field and a method, and functions, in turn.
inline std::string ts_source(std::size_t lines) {
  std::string s;
  std::size_t n = 0;
  for (std::size_t i = 0; n < lines; ++i) {
    s += "export class C" + std::to_string(i) + " {\n  value = " + std::to_string(i) + ";\n";
    s += "  get(x: number): number {\n    return x + this.value;\n  }\n}\n";
    s += "export function f" + std::to_string(i) + "(a: string): string {\n  return a.trim();\n}\n";
    n += 9;
  }
  return s;
}

}  // namespace qor::bench
