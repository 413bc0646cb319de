// Generated inputs the benchmarks share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "parser/languages.h"
#include "support/process.h"

namespace qor::bench {

// A source file of a benchmark corpus, read into memory before the timing starts.
struct CorpusFile {
  std::filesystem::path path;
  parser::LangId lang;
  std::string bytes;
};

// A benchmark corpus held in memory, with its size in bytes.
struct Corpus {
  std::vector<CorpusFile> files;
  std::uint64_t bytes = 0;
};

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

// The Linux sources that scripts/linux_corpus unpacked (under the checkout's build/corpus or the
// user's cache), or the tree QOR_BENCH_CORPUS names; none when neither is there.
inline std::optional<std::filesystem::path> linux_corpus(const std::filesystem::path& source_dir) {
  namespace fs = std::filesystem;
  if (const char* c = std::getenv("QOR_BENCH_CORPUS")) return fs::path(c);
  const char* home = std::getenv("HOME");
  for (const fs::path& def : {source_dir / "build/corpus/linux",
                             fs::path(home ? home : "/") / ".cache/qor-bench/linux-source-6.1"}) {
    if (fs::exists(def / ".unpacked")) return def;
  }
  return std::nullopt;
}

// The JDK's Java sources (apt openjdk-17-source's src.zip), unpacked once under the temporary
// directory and shared by the benchmarks that read them; none without the package.
inline std::optional<std::filesystem::path> jdk_tree() {
  namespace fs = std::filesystem;
  const fs::path zip = "/usr/lib/jvm/openjdk-17/lib/src.zip";
  if (!fs::exists(zip)) return std::nullopt;
  const fs::path dir = fs::temp_directory_path() / "qor-bench-jdk17-src";
  if (!fs::exists(dir / ".unpacked")) {
    fs::remove_all(dir);
    process::Options o;
    o.timeout = std::chrono::minutes(5);
    auto r = process::run("python3", {"-m", "zipfile", "-e", zip.string(), dir.string()}, o);
    if (!r || !r->success()) return std::nullopt;
    std::ofstream(dir / ".unpacked");
  }
  return dir;
}

// Files of a corpus tree, listed (not read) in a fixed order, with their languages and total size.
struct FileList {
  std::filesystem::path root;
  std::vector<std::filesystem::path> files;
  std::vector<parser::LangId> langs;
  std::uint64_t bytes = 0;
};

// The files under `root` with one of `extensions` and a known language, sorted.
inline FileList list_source_files(const std::optional<std::filesystem::path>& root,
                                  const std::vector<std::string>& extensions) {
  namespace fs = std::filesystem;
  FileList out;
  if (!root || !fs::exists(*root)) return out;
  out.root = *root;
  std::vector<std::pair<fs::path, parser::LangId>> found;
  for (auto it = fs::recursive_directory_iterator(*root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const std::string ext = it->path().extension().string();
    if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
    auto lang = parser::detect_lang_from_path(it->path().native());
    if (!lang) continue;
    found.emplace_back(it->path(), *lang);
    out.bytes += it->file_size();
  }
  std::sort(found.begin(), found.end());
  for (auto& [path, lang] : found) {
    out.files.push_back(std::move(path));
    out.langs.push_back(lang);
  }
  return out;
}

}  // namespace qor::bench
