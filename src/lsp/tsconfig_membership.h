// tsconfig membership: whether the nearest tsconfig.json leaves a TypeScript or JavaScript file
// out of its project ("files", "include", "exclude", "extends" and "compilerOptions.outDir",
// close enough to the compiler's rules for counting diagnostics). The status bar and the
// diagnostics inspection skip such files.
//
// A file the module cannot judge (not TypeScript or JavaScript, no tsconfig.json above it, a
// configuration that cannot be read or resolved) is never excluded; problems are logged once per
// configuration directory, since failed resolutions are cached too. The caller owns the cache;
// entries are never refreshed while it lives (an edited tsconfig.json counts once the cache is
// emptied). The module itself keeps no state.
//
// "extends" follows relative and absolute paths only: a package name is refused, which leaves
// that directory unjudged.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ignore/gitignore.h"  // the one wildcard engine (git's wildmatch with "/"-aware stars)
#include "lsp/diagnostics.h"

namespace qor::lsp::tsconfig_membership {

struct TsconfigGlobs {
  std::filesystem::path base;  // normalised
  std::vector<ignore::WildPattern> globs;
};

struct ResolvedTsconfig {
  // None when the configuration failed to resolve: nothing under it is excluded.
  std::optional<std::vector<std::filesystem::path>> files;
  std::vector<TsconfigGlobs> include;  // zero or one
  std::vector<TsconfigGlobs> exclude;  // zero or one
};

using TsconfigCache = std::map<std::filesystem::path, ResolvedTsconfig, diagnostics::PathLess>;

// One inherited field: the directory of the configuration that set it, and its value.
template <class T>
using Based = std::optional<std::pair<std::filesystem::path, T>>;

struct TsconfigData {
  Based<std::vector<std::string>> files, include, exclude;
  Based<std::string> out_dir;
};

bool is_excluded_by_tsconfig(TsconfigCache& cache, const std::filesystem::path& path);

tl::expected<TsconfigData, std::string> load_tsconfig(const std::filesystem::path& file, unsigned depth,
                                                      std::set<std::filesystem::path>& chain);

std::optional<TsconfigGlobs> build_globs(const std::filesystem::path& base, const std::vector<std::string>& patterns);

bool matches_any(const std::vector<TsconfigGlobs>& matchers, const std::filesystem::path& path);

// Comments and trailing commas removed, outside strings (tsconfig's JSON dialect).
std::string strip_jsonc(std::string_view text);

}  // namespace qor::lsp::tsconfig_membership
