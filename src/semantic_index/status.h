// The state of the project's semantic index as the main thread sees it: disabled, building (with
// its stage and the counts known so far), ready (with the files whose entries are being
// refreshed) or unavailable (with the reason). A plain value: semantic_search copies it once per
// request, status reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // The status command's names for the same states: "disabled", "loading", "ready", "failed".
  std::string_view status_name() const {
    switch (state) {
      case State::Building: return "loading";
      case State::Unavailable: return "failed";
      default: return name();
    }
  }

  static SemanticIndexStatus building(std::string stage, std::optional<std::uint64_t> files = {},
                                      std::optional<std::uint64_t> done = {},
                                      std::optional<std::uint64_t> total = {}) {
    SemanticIndexStatus s;
    s.state = State::Building;
    s.stage = std::move(stage);
    s.files = files;
    s.entries_done = done;
    s.entries_total = total;
    return s;
  }
  static SemanticIndexStatus unavailable(std::string reason) {
    SemanticIndexStatus s;
    s.state = State::Unavailable;
    s.reason = std::move(reason);
    return s;
  }
  bool is(State s) const { return state == s; }
};

}  // namespace qor::semantic_index
