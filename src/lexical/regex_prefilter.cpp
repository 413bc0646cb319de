#include "lexical/regex_prefilter.h"

#include <algorithm>

namespace qor::lexical {

namespace {

// Whether the expression may ignore case somewhere: an "i" among the flags of a "(?flags)" or
// "(?flags:" group. Any other group ("(?P<name>", "(?:") names no flag.
bool sets_case_flag(std::string_view pattern) {
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    for (std::size_t i = at + 2; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == 'i') return true;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) break;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<const RegexPrefilter> RegexPrefilter::build(const std::string& expr, const RE2::Options& options) {
  if (!options.case_sensitive() || sets_case_flag(expr)) return nullptr;
  std::shared_ptr<RegexPrefilter> out(new RegexPrefilter());
  int id = 0;
  if (out->filter_.Add(expr, options, &id) != RE2::NoError) return nullptr;
  std::vector<std::string> atoms;
  out->filter_.Compile(&atoms);
  // An expression without strings passes every file: nothing to gain.
  std::vector<int> none;
  std::vector<int> passed;
  out->filter_.AllPotentials(none, &passed);
  if (!passed.empty()) return nullptr;
  out->atom_texts_ = std::move(atoms);
  for (const std::string& atom : out->atom_texts_) {
    const bool ascii = std::all_of(atom.begin(), atom.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    out->assumed_.push_back(!ascii);
    out->atoms_.emplace_back(atom, true);
  }
  return out;
}

bool RegexPrefilter::may_match(std::string_view text) const {
  std::vector<int> present;
  for (std::size_t i = 0; i < atoms_.size(); ++i) {
    if (assumed_[i] || atoms_[i].find(text) != std::string_view::npos) present.push_back(static_cast<int>(i));
  }
  std::vector<int> passed;
  filter_.AllPotentials(present, &passed);
  return !passed.empty();
}

}  // namespace qor::lexical
