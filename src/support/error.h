// QorError: the one error type that handlers and the services behind them share for failures an
// agent is expected to understand and act on. Each kind has a fixed snake_case code and renders
// its own message; a handler turns it into an error response with `to_response`.
// A failure with a code of its own is a `Refusal`: the module that meets it words the code, the
// message and any further members of the error body, and the handler answers with them unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace qor::protocol {
struct BridgeResponse;
}

namespace qor::error {

// An operating-system error as every message of the system words it: "No such file or directory
// (os error 2)". An error of another category is its own message.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

struct SymbolNotFound { std::string name, file; };
struct AmbiguousSymbol { std::string name; std::vector<std::string> candidates; };
struct ParseError { std::string message; };
struct FileNotFound { std::string path; };
struct InvalidRequest { std::string message; };
struct CheckpointNotFound { std::string name; };
struct NoUndoHistory { std::string path; };
struct AmbiguousMatch { std::string pattern; std::size_t count; };
struct ScopeNotFound { std::string scope; std::vector<std::string> available; std::string file; };
struct MemberNotFound { std::string member, scope, file; };
struct IoError { std::string path, message; };
struct ProjectTooLarge { std::size_t count, max; };
// Answered exactly as worded: `fields` (an object, or null for none) adds members to the error body.
struct Refusal {
  std::string code, message;
  nlohmann::json fields = nullptr;
};

class QorError {
 public:
  using Kind = std::variant<SymbolNotFound, AmbiguousSymbol, ParseError, FileNotFound, InvalidRequest,
                            CheckpointNotFound, NoUndoHistory, AmbiguousMatch, ScopeNotFound, MemberNotFound,
                            IoError, ProjectTooLarge, Refusal>;

  template <class K>
  QorError(K kind) : kind_(std::move(kind)) {}  // NOLINT: implicit from each kind on purpose

  const Kind& kind() const { return kind_; }
  template <class K>
  const K* as() const { return std::get_if<K>(&kind_); }

  // The kind's code; the same whatever its fields hold.
  std::string_view code() const;
  std::string message() const;
  protocol::BridgeResponse to_response(std::string_view id) const;

 private:
  Kind kind_;
};

}  // namespace qor::error
