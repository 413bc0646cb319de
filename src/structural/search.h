// Structural search: every match of a compiled pattern in a list of files (its text, the
// meta-variables it bound, context lines when asked), in file order, the same on every run.
//
// One answer is bounded (kMaxAnswerBytes of match, binding and context text): past the bound the
// listing stops at the same match on every run and the outcome says it was cut; the counts
// describe what is listed.
//
// `search_files` runs on the caller's thread and waits for the data-parallel pool, whose workers
// run `search_file`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvel_core/matcher/pattern.h"
#include "sorvel_lang/lang.h"

namespace qor::structural {

inline constexpr std::size_t kMaxAnswerBytes = 64u * 1024 * 1024;

// One file's outcome. `sizes[i]` is what match i counts against the answer's bound.
struct FileSearchResult {
  bool searched = false;  // read as UTF-8 and parsed
  // The grammar could not read part of the file: code there is not where a pattern can match it.
  bool parse_errors = false;
  std::vector<nlohmann::json> matches;
  std::vector<std::size_t> sizes;
  std::size_t bytes = 0;  // sum of sizes
};

// Searches one file. Stops listing once the file alone passed `budget` bytes, or when `keep_going`
// (polled between matches, when given) turns false.
FileSearchResult search_file(const std::string& path, const sorvel_core::StructuralPattern& pattern,
                             sorvel_lang::AstLang lang, std::uint64_t context, std::size_t budget,
                             const std::function<bool()>& keep_going = {});

struct SearchOutcome {
  std::vector<nlohmann::json> matches;
  std::uint64_t files_with_matches = 0;
  std::uint64_t files_searched = 0;
  bool truncated = false;
  // The searched files with parse errors, in file order, each as the list names it.
  std::vector<std::string> files_with_parse_errors;
};

// Searches the files on the data-parallel pool and concatenates their matches in file order, up to
// `budget` bytes: the match that would pass it and everything after it are left out.
SearchOutcome search_files(const std::vector<std::string>& files, const sorvel_core::StructuralPattern& pattern,
                           sorvel_lang::AstLang lang, std::uint64_t context, std::size_t budget = kMaxAnswerBytes);

}  // namespace qor::structural
