// What a cold build delivers and what a request for the store gets (keeper.h owns both roads).
#pragma once

#include <optional>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/store.h"

namespace qor::callgraph_store {

// What a cold build delivers: the opened store, or why there is none. A failure travels on the
// channel too, so the keeper can report it once instead of waiting for a store that never comes.
using BuildOutcome = tl::expected<StoreHandle, CallgraphStoreError>;

// What a request for the store gets.
struct CallgraphStoreHandle {
  enum class Kind { Ready, Building, Unavailable, Error };
  Kind kind = Kind::Unavailable;
  StoreHandle store;                         // Ready only
  std::optional<CallgraphStoreError> error;  // Error only

  static CallgraphStoreHandle ready(StoreHandle s) { return {Kind::Ready, std::move(s), std::nullopt}; }
  static CallgraphStoreHandle building() { return {Kind::Building, nullptr, std::nullopt}; }
  static CallgraphStoreHandle unavailable() { return {Kind::Unavailable, nullptr, std::nullopt}; }
  static CallgraphStoreHandle failed(CallgraphStoreError e) { return {Kind::Error, nullptr, std::move(e)}; }
};

}  // namespace qor::callgraph_store
