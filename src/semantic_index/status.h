// The state of the project's semantic index as the main thread sees it: disabled, building (with
// its stage and the counts known so far), ready (with the files whose entries are being
// refreshed) or unavailable (with the reason). A plain value: semantic_search copies it once per
// request, status reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::semantic_index {

struct SemanticIndexStatus {
  enum class State : std::uint8_t { Disabled, Building, Ready, Unavailable };

  State state = State::Disabled;
  // Building: the stage and the counts, each when known.
  std::string stage;
  std::optional<std::uint64_t> files;
  std::optional<std::uint64_t> entries_done;
  std::optional<std::uint64_t> entries_total;
  // Ready: files whose entries are being refreshed.
  std::vector<std::string> refreshing;
  // Unavailable: why.
  std::string reason;

  // "disabled", "building", "ready", "unavailable".
  std::string_view name() const {
    switch (state) {
      case State::Disabled: return "disabled";
      case State::Building: return "building";
      case State::Ready: return "ready";
      case State::Unavailable: return "unavailable";
    }
    return "disabled";
  }
};

}  // namespace qor::semantic_index
