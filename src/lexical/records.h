// The records every lexical search reports through, walking or indexed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace qor::lexical {

class RegexPrefilter;

struct GrepMatch {
  std::string file;       // as the search produced it (absolute for walked files)
  std::string line_text;  // the line holding the match start, without its line feed
  std::string match_text;
  std::uint32_t line = 0;    // from 1
  std::uint32_t column = 0;  // from 1, in characters
};

// Ordered: merging several outcomes keeps the largest.
enum class IndexStatus : std::uint8_t { Ready = 0, Building = 1, Fallback = 2, Disabled = 3 };

// "Ready", "Building", "Fallback", "Disabled".
std::string_view index_status_name(IndexStatus status);
// The lower-case word of the text header ("building", ...).
std::string_view index_status_word(IndexStatus status);

struct GrepResult {
  std::vector<GrepMatch> matches;
  std::uint64_t total_matches = 0;
  std::uint64_t files_searched = 0;
  std::uint64_t files_with_matches = 0;
  bool truncated = false;
  bool full_scan = false;
  bool stopped_early = false;
  IndexStatus index_status = IndexStatus::Fallback;
  // A root was a single file, or its walk met a file the walk rules admit (the request's globs
  // aside): what the grep command's probe for files would find, known without another walk.
  bool saw_files = false;
};

// A regular expression, compiled once and shared read-only by every thread of a search.
struct RegexPattern {
  std::string source;  // the expression exactly as compiled
  std::shared_ptr<const re2::RE2> regex;
  bool case_insensitive = false;
  // What a file must hold for `regex` to match in it (lexical/regex_prefilter.h); none: no test.
  std::shared_ptr<const RegexPrefilter> prefilter;
};

// A plain substring; with `case_insensitive` the needle is already lower-cased in ASCII.
struct LiteralPattern {
  std::string needle;
  bool case_insensitive = false;
};

using CompiledPattern = std::variant<RegexPattern, LiteralPattern>;

struct GrepRoot {
  std::filesystem::path path;        // a directory, or a single file
  std::filesystem::path scope_root;  // what include/exclude patterns are made relative to
  bool inside_root = false;
};

struct GrepOptions {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::uint64_t max_results = 100;
};

// Shared by all per-file searches of one root: counts added atomically, flags only ever set.
struct GrepCounters {
  std::atomic<std::uint64_t> total_matches{0};
  std::atomic<std::uint64_t> files_searched{0};
  std::atomic<std::uint64_t> files_with_matches{0};
  std::atomic<bool> truncated{false};
  std::atomic<bool> stopped_early{false};
};

// Twice the limit, saturating.
inline std::uint64_t count_cap(std::uint64_t max_results) {
  return max_results >= (std::uint64_t{1} << 63) ? std::numeric_limits<std::uint64_t>::max() : max_results * 2;
}

}  // namespace qor::lexical
