/*
 * Turns each kind of failure into its code, its message and a bridge response. `code` and
 * `message` visit the variant with `CodeOf` and `MessageOf`, and `to_response` combines the two,
 * except for a refusal with object fields, which goes out with those fields attached. Both
 * visitors have one overload per kind and no catch-all, so a kind added to the variant does not
 * compile until both handle it.
 */
#include "support/error.h"

#include <fmt/format.h>

#include "support/protocol.h"

namespace qor::error {

std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // On POSIX both categories number their errors as errno does, so the overload above can word
  // them. A number from another category must not go there: `not_regular_file_error` in fs_atomic
  // carries the value 1, which as errno would read as a permission error.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before every item but the first, so {a, b} gives `a, b` and an empty list
    // gives an empty string.
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

struct CodeOf {
  std::string_view operator()(const SymbolNotFound&) const { return "symbol_not_found"; }
  std::string_view operator()(const AmbiguousSymbol&) const { return "ambiguous_symbol"; }
  std::string_view operator()(const ParseError&) const { return "parse_error"; }
  std::string_view operator()(const FileNotFound&) const { return "file_not_found"; }
  std::string_view operator()(const InvalidRequest&) const { return "invalid_request"; }
  std::string_view operator()(const CheckpointNotFound&) const { return "checkpoint_not_found"; }
  std::string_view operator()(const NoUndoHistory&) const { return "no_undo_history"; }
  std::string_view operator()(const AmbiguousMatch&) const { return "ambiguous_match"; }
  std::string_view operator()(const ScopeNotFound&) const { return "scope_not_found"; }
  std::string_view operator()(const MemberNotFound&) const { return "member_not_found"; }
  std::string_view operator()(const IoError&) const { return "io_error"; }
  std::string_view operator()(const ProjectTooLarge&) const { return "project_too_large"; }
  // The other codes are literals, but this view points into the refusal's own string: it is valid
  // only while the visited error lives and keeps its value.
  std::string_view operator()(const Refusal& e) const { return e.code; }
};

struct MessageOf {
  std::string operator()(const SymbolNotFound& e) const { return fmt::format("symbol '{}' not found in {}", e.name, e.file); }
  std::string operator()(const AmbiguousSymbol& e) const {
    return fmt::format("symbol '{}' is ambiguous, candidates: [{}]", e.name, join(e.candidates));
  }
  std::string operator()(const ParseError& e) const { return fmt::format("parse error: {}", e.message); }
  std::string operator()(const FileNotFound& e) const { return fmt::format("file not found: {}", e.path); }
  std::string operator()(const InvalidRequest& e) const { return fmt::format("invalid request: {}", e.message); }
  std::string operator()(const CheckpointNotFound& e) const { return fmt::format("checkpoint not found: {}", e.name); }
  std::string operator()(const NoUndoHistory& e) const { return fmt::format("no undo history for: {}", e.path); }
  std::string operator()(const AmbiguousMatch& e) const {
    return fmt::format("pattern '{}' matches {} occurrences, expected exactly 1", e.pattern, e.count);
  }
  std::string operator()(const ScopeNotFound& e) const {
    // Without this case an empty list would be printed as `available: []`.
    if (e.available.empty()) return fmt::format("scope '{}' not found in {} (no scopes available)", e.scope, e.file);
    return fmt::format("scope '{}' not found in {}, available: [{}]", e.scope, e.file, join(e.available));
  }
  std::string operator()(const MemberNotFound& e) const {
    return fmt::format("member '{}' not found in scope '{}' in {}", e.member, e.scope, e.file);
  }
  std::string operator()(const IoError& e) const { return fmt::format("I/O error on {}: {}", e.path, e.message); }
  std::string operator()(const ProjectTooLarge& e) const {
    // A count of 1200 with a max of 1000 begins `project has 1200 source files, exceeding
    // max_callgraph_files=1000`.
    return fmt::format(
        "project has {} source files, exceeding max_callgraph_files={}. Legacy in-memory call-graph operations "
        "(trace_data, dead_code snapshots, and symbol move analysis) are disabled for this root. Open a specific "
        "subdirectory or raise max_callgraph_files in config.",
        e.count, e.max);
  }
  std::string operator()(const Refusal& e) const { return e.message; }
};

}  // namespace

std::string_view QorError::code() const { return std::visit(CodeOf{}, kind_); }

std::string QorError::message() const { return std::visit(MessageOf{}, kind_); }

protocol::BridgeResponse QorError::to_response(std::string_view id) const {
  // A refusal whose fields are null, or JSON other than an object, takes the plain path below,
  // where the visitors still yield its own code and message.
  if (const auto* refusal = as<Refusal>(); refusal && refusal->fields.is_object()) {
    return protocol::BridgeResponse::error_with_data(std::string(id), refusal->code, refusal->message, refusal->fields);
  }
  return protocol::BridgeResponse::error(std::string(id), std::string(code()), message());
}

}  // namespace qor::error
