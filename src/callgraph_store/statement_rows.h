// Reading every row of a prepared store statement, for the steps that run one statement many times
// within a refresh. Used on the connection the statement belongs to, while its caller holds it.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "db/sqlite.h"

namespace qor::callgraph_store {

// Runs `st` with `params` to its end, handing each row to `take` (a failure it answers ends the
// run); the statement is reset afterwards, after a failure too, so that it can run again.
template <class Take>
tl::expected<void, CallgraphStoreError> each_row(db::Statement& st, std::span<const db::Param> params, Take&& take) {
  if (auto b = st.bind_all(params); !b) return tl::unexpected(b.error());
  tl::expected<void, CallgraphStoreError> result;
  for (;;) {
    auto more = st.step();
    if (!more) {
      result = tl::unexpected(CallgraphStoreError(more.error()));
      break;
    }
    if (!*more) break;
    if (result = take(st); !result) break;
  }
  auto reset = st.reset();
  if (result && !reset) return tl::unexpected(reset.error());
  return result;
}

// The same for a statement whose one parameter is a key.
template <class Take>
tl::expected<void, CallgraphStoreError> each_row(db::Statement& st, std::string_view key, Take&& take) {
  const db::Param params[] = {key};
  return each_row(st, params, std::forward<Take>(take));
}

}  // namespace qor::callgraph_store
