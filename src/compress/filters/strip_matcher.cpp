#include "compress/filters/strip_matcher.h"

#include <re2/re2.h>
#include <re2/set.h>

namespace qor::compress::toml_filter {

namespace {
// The set's own budget: one expression may use up to kRegexSizeLimit, the set of many shares this.
constexpr std::int64_t kStripSetMemory = 8 << 20;
}  // namespace

struct StripMatcher::Impl {
  std::vector<FilterRegex> patterns;
  std::unique_ptr<re2::RE2::Set> set;  // null when it could not be compiled
};

StripMatcher::StripMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StripMatcher::~StripMatcher() = default;

std::shared_ptr<const StripMatcher> StripMatcher::build(const std::vector<FilterRegex>& patterns) {
  if (patterns.empty()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->patterns = patterns;
  // Every pattern was compiled with the same options; the set takes them with its own budget.
  re2::RE2::Options options = patterns.front()->options();
  options.set_max_mem(kStripSetMemory);
  auto set = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
  bool ok = true;
  for (const auto& re : patterns) {
    if (set->Add(re->pattern(), nullptr) < 0) {
      ok = false;
      break;
    }
  }
  if (ok && set->Compile()) impl->set = std::move(set);
  return std::shared_ptr<const StripMatcher>(new StripMatcher(std::move(impl)));
}

bool StripMatcher::matches(std::string_view line) const {
  if (impl_->set) {
    re2::RE2::Set::ErrorInfo info{};
    if (impl_->set->Match(line, nullptr, &info)) return true;
    // Only a set that ran out of its budget on this line leaves the answer open.
    if (info.kind == re2::RE2::Set::kNoError) return false;
  }
  return any_matches(impl_->patterns, line);
}

bool any_matches(const std::vector<FilterRegex>& patterns, std::string_view text) {
  for (const auto& re : patterns) {
    if (re2::RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace qor::compress::toml_filter
