/*
 * Gives a CallgraphStoreError its one-line text: message() visits the held kind with MessageOf,
 * which puts a fixed prefix before the wrapped failure's own text, key or reason. The visit needs
 * an overload for each alternative, so a kind added to the variant without one here does not
 * compile.
 */
#include "callgraph_store/error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qor::callgraph_store {
namespace {

struct MessageOf {
  using E = CallgraphStoreError;
  std::string operator()(const E::Io& e) const { return fmt::format("I/O error: {}", e.message); }
  std::string operator()(const E::Sqlite& e) const { return fmt::format("sqlite error: {}", e.error.message); }
  std::string operator()(const E::Json& e) const { return fmt::format("json error: {}", e.message); }
  std::string operator()(const E::Extraction& e) const {
    return fmt::format("callgraph extraction error: {}", e.error.message());
  }
  std::string operator()(const E::BuildLock& e) const {
    return fmt::format("callgraph build lock error: {}", e.error.message());
  }
  std::string operator()(const E::MissingCallerData& e) const {
    return fmt::format("missing extracted caller data for {}", e.key);
  }
  std::string operator()(const E::Unavailable& e) const { return fmt::format("callgraph store unavailable: {}", e.reason); }
  // Keys {"a", "b"} end the text with "a, b"; an empty list leaves nothing after the colon.
  std::string operator()(const E::StaleFiles& e) const {
    return fmt::format("callgraph store has stale files: {}", fmt::join(e.keys, ", "));
  }
};

}  // namespace

std::string CallgraphStoreError::message() const { return std::visit(MessageOf{}, kind_); }

}  // namespace qor::callgraph_store
