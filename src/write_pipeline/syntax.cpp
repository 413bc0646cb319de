#include "write_pipeline/syntax.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

#include "parser/file_parser.h"
#include "parser/file_stamp.h"
#include "support/fs_atomic.h"

namespace qor::write_pipeline {

namespace {

// The verdicts of recent checks by path and content hash. An edit checks the file before and
// after writing, and the next edit of the same file finds before exactly the bytes the last one
// checked after: the same bytes in the same language always get the same verdict, so the second
// parse of a large file is saved. A path keeps its two newest verdicts, so a command that already
// knows both (see `remember_syntax_verdict`) spares the pipeline both parses. Files above the hash
// limit are not remembered.
class VerdictMemo {
 public:
  std::optional<bool> find(const std::string& path, const parser::ContentHash& hash) {
    std::lock_guard lock(mu_);
    auto it = verdicts_.find(path);
    if (it == verdicts_.end()) return std::nullopt;
    for (const Verdict& v : it->second) {
      if (v.known && v.hash == hash) return v.clean;
    }
    return std::nullopt;
  }
  void store(const std::string& path, const parser::ContentHash& hash, bool clean) {
    std::lock_guard lock(mu_);
    if (verdicts_.size() >= kMaxEntries && !verdicts_.count(path)) verdicts_.clear();
    auto& slots = verdicts_[path];
    if (!(slots[0].known && slots[0].hash == hash)) slots[1] = slots[0];
    slots[0] = {hash, clean, true};
  }

 private:
  static constexpr std::size_t kMaxEntries = 256;
  struct Verdict {
    parser::ContentHash hash{};
    bool clean = false;
    bool known = false;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::array<Verdict, 2>> verdicts_;  // newest first
};

VerdictMemo& memo() {
  static VerdictMemo m;
  return m;
}

}  // namespace

tl::expected<std::optional<bool>, error::QorError> check_syntax_of(const std::filesystem::path& path,
                                                                  std::string_view bytes) {
  if (!parser::detect_lang_from_path(path.native())) return std::optional<bool>{};
  const bool memoable = bytes.size() <= parser::kContentHashLimit;
  const parser::ContentHash hash = memoable ? parser::content_hash_of(bytes) : parser::ContentHash{};
  if (memoable) {
    if (auto known = memo().find(path.native(), hash)) return std::optional<bool>(*known);
  }
  auto clean = parser::parse_text_for_path(bytes, path);
  if (!clean) return tl::unexpected(error::ParseError{fmt::format("tree-sitter parse returned None for {}", path.native())});
  if (memoable) memo().store(path.native(), hash, *clean);
  return clean;
}

bool broke_syntax(const std::filesystem::path& path, std::string_view before, std::optional<bool> after) {
  if (after != std::optional<bool>(false)) return false;
  auto verdict = check_syntax_of(path, before);
  return verdict && *verdict == std::optional<bool>(true);
}

void remember_syntax_verdict(const std::filesystem::path& path, std::string_view bytes, bool clean) {
  if (bytes.size() <= parser::kContentHashLimit) memo().store(path.native(), parser::content_hash_of(bytes), clean);
}

tl::expected<std::optional<bool>, error::QorError> check_syntax(const std::filesystem::path& path) {
  if (!parser::detect_lang_from_path(path.native())) return std::optional<bool>{};
  auto bytes = fs_atomic::read_file(path);
  if (!bytes) {
    return tl::unexpected(error::FileNotFound{fmt::format("{}: {}", path.native(), bytes.error().message())});
  }
  return check_syntax_of(path, *bytes);
}

}  // namespace qor::write_pipeline
