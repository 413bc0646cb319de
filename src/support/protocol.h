// The bridge protocol's records: a request line becomes a RawRequest; every command answers with
// one BridgeResponse, built with the builders below and written as one compact JSON line whose
// first members are "id" and "success", followed by the body's members in byte order of keys.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::protocol {

inline constexpr std::string_view kDefaultSession = "__default__";

struct RawRequest {
  std::string id;
  std::string command;                    // from "command" or "method"
  std::optional<std::string> session_id;  // null or absent: no session
  std::optional<nlohmann::json> lsp_hints;
  nlohmann::json params = nlohmann::json::object();  // every other key
  // Parameter keys given more than once (each named once, in order of their second occurrence):
  // among the request's own keys, and among the members of its "params" object (the last one, when
  // "params" itself repeats). `params` keeps the last value of each; readers that refuse a repeated
  // key look here. Almost always empty.
  std::vector<std::string> repeated_keys;
  std::vector<std::string> repeated_in_params;

  // The session the request works in: its own, or "__default__".
  std::string session_or_default() const { return session_id ? *session_id : std::string(kDefaultSession); }
};

// Reads one request line (already trimmed). The error is the reader's fault text with its
// position, e.g. "missing field `id` at line 1 column 18".
tl::expected<RawRequest, std::string> parse_request(std::string_view line);

struct BridgeResponse {
  std::string id;
  bool is_success = true;
  nlohmann::json data;  // object, or null for an empty body
  // Body members whose values are already JSON text, by key: a long list costs less written once
  // than built as a tree and then written. They join `data`'s members in key order.
  std::map<std::string, std::string> written;

  static BridgeResponse success(std::string id, nlohmann::json body);
  static BridgeResponse error(std::string id, std::string code, std::string message);
  static BridgeResponse error_str(std::string_view id, std::string_view code, std::string_view message);
  // Every member of `extra` (when it is an object) is put into the error body, replacing
  // "code" or "message" when it names them.
  static BridgeResponse error_with_data(std::string id, std::string code, std::string message, const nlohmann::json& extra);
  static BridgeResponse error_with_fields(std::string_view id, std::string_view code, std::string_view message,
                                          const nlohmann::json& extra);
};

// The id of a line that is one JSON object naming a single string "id", even when the line is no
// valid request: a harness waits for the answer under its own id.
std::optional<std::string> unambiguous_id(std::string_view line);

// The answer to a line that is not a request: under the line's own id when it has one, else under
// "_parse_error".
BridgeResponse parse_error_response(std::string_view fault_text, std::optional<std::string> id = std::nullopt);

// Serialises a response as one line including its "\n". Fails when the body is neither an object
// nor null ("can only flatten structs and maps (got ...)"). Invalid UTF-8 inside strings is
// replaced rather than failing the whole answer.
tl::expected<void, std::string> append_response_line(const BridgeResponse& response, std::string& out);

// A JSON string of `valid_utf8` (which must be valid UTF-8) exactly as the JSON library writes it:
// quotes, backslashes and control characters escaped, everything else as it is, copied in runs.
void append_json_string(std::string_view valid_utf8, std::string& out);

// Compact JSON text of a value, never throwing on invalid UTF-8.
std::string dump_json(const nlohmann::json& value);
void append_json(const nlohmann::json& value, std::string& out);

}  // namespace qor::protocol
