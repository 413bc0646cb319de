// The projects the export scanners' benchmarks run on beside ts-unused-exports and knip
// (tools/node_modules, pinned in tools/package.json): rxjs's src/ in a project of its own with a
// package.json and a tsconfig.json, and a generated project of TypeScript files with relative
// named, default and namespace imports and a tsconfig alias. Both live in a scratch folder removed
// at exit.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "support/process.h"

namespace qor::bench::export_peers {

namespace fs = std::filesystem;

inline const fs::path kTools = fs::path(QOR_SOURCE_DIR) / "tools/node_modules";

inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

inline void project_files(const fs::path& root) {
  write(root / "package.json", R"({"name":"bench-project","private":true,"main":"src/index.ts"})");
  write(root / "tsconfig.json",
        R"({"compilerOptions":{"baseUrl":".","target":"es2020","module":"esnext","moduleResolution":"node",)"
        R"("strict":false,"paths":{"@/*":["./src/*"]}},"include":["src"]})");
}

struct GeneratedShape {
  const char* scratch_prefix;  // the scratch folder's name before the process id
  const char* files_variable;  // the environment variable that changes the file count (20,000)
  bool calls_between_files;    // whether each default export also calls a named import
};

class Projects {
 public:
  fs::path rxjs, generated;

  explicit Projects(const GeneratedShape& shape) {
    const char* env = std::getenv("QOR_BENCH_DIR");
    base_ = (env ? fs::path(env) : fs::temp_directory_path()) / (shape.scratch_prefix + std::to_string(::getpid()));
    rxjs = base_ / "rxjs";
    project_files(rxjs);
    fs::copy(kTools / "rxjs/src", rxjs / "src", fs::copy_options::recursive);
    generated = base_ / "generated";
    project_files(generated);
    std::size_t files = 20000;
    if (const char* n = std::getenv(shape.files_variable)) files = std::stoul(n);
    const std::size_t per_dir = 100;
    std::string index;
    for (std::size_t i = 0; i < files; ++i) {
      const std::size_t d = i / per_dir, f = i % per_dir;
      const std::size_t a = (i * 7 + 13) % files, b = (i * 31 + 5) % files;
      auto rel = [&](std::size_t k) { return fmt::format("m{}/f{}", k / per_dir, k % per_dir); };
      std::string s;
      s += fmt::format("import {{ used{} }} from \"../{}\";\n", a % 3, rel(a));
      s += fmt::format("import * as ns from \"@/{}\";\n", rel(b));
      s += fmt::format("import def from \"./f{}\";\n", (f + 1) % per_dir);
      for (int k = 0; k < 3; ++k) {
        s += fmt::format("export function used{0}(x: number): number {{\n  return x + {0};\n}}\n", k);
      }
      s += fmt::format("export const spare{} = 1;\n", i);
      s += fmt::format("export interface Shape{} {{ size: number }}\n", i);
      const std::string arg = shape.calls_between_files ? fmt::format("used{}(2)", a % 3) : "2";
      s += fmt::format("export default function main(): number {{\n  return ns.used1({}) + def();\n}}\n", arg);
      write(generated / "src" / fmt::format("m{}", d) / fmt::format("f{}.ts", f), s);
      if (i < 10) index += fmt::format("export {{ used2 }} from \"./{}\";\n", rel(i));
    }
    write(generated / "src/index.ts", index);
  }
  ~Projects() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  Projects(const Projects&) = delete;
  Projects& operator=(const Projects&) = delete;

 private:
  fs::path base_;
};

// One run of the peer ("ts-unused-exports" or "knip") on the project: its time in ms, added to
// `peer_ms`; false (and the benchmark skipped) when it failed.
inline bool run_peer(benchmark::State& state, const std::string& peer, const fs::path& root, double& peer_ms) {
  process::Options o;
  o.cwd = root;
  o.timeout = std::chrono::minutes(30);
  const std::vector<std::string> args =
      peer == "knip" ? std::vector<std::string>{"--include", "exports,types", "--no-progress", "--reporter", "compact"}
                     : std::vector<std::string>{"tsconfig.json"};
  const auto t0 = Clock::now();
  auto out = process::run((kTools / ".bin" / peer).string(), args, o);
  peer_ms += ms_since(t0);
  // Both peers exit 1 when they find something.
  if (!out || (!out->success() && out->exit_code != 1)) {
    state.SkipWithError((peer + " failed").c_str());
    return false;
  }
  return true;
}

}  // namespace qor::bench::export_peers
