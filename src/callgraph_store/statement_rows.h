// Reading every row of a prepared store statement, for the refresh's steps and the member-call pass,
// which run their statements many times. Used on the connection the statement belongs to, while its
// caller holds it.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "db/sqlite.h"

namespace qor::callgraph_store {

// Steps `st`, bound already, to its end, handing each row to `take`; the first failure (of a step
// or answered by `take`) ends it. The statement is left for its caller to reset.
template <class Take>
tl::expected<void, CallgraphStoreError> step_rows(db::Statement& st, Take&& take) {
  for (;;) {
    auto more = st.step();
    if (!more) return tl::unexpected(CallgraphStoreError(more.error()));
    if (!*more) return {};
    if (auto taken = take(st); !taken) return taken;
  }
}

// Runs `st` with `params` to its end, handing each row to `take` (a failure it answers ends the
// run); the statement is reset afterwards, after a failure too, so that it can run again.
template <class Take>
tl::expected<void, CallgraphStoreError> each_row(db::Statement& st, std::span<const db::Param> params, Take&& take) {
  if (auto b = st.bind_all(params); !b) return tl::unexpected(b.error());
  auto result = step_rows(st, std::forward<Take>(take));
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
