// Request parameters: one typed struct and one reader per command, and the one formatter of the
// texts that answer a missing, mistyped or out-of-range parameter.
//
// The pattern every handler follows (as clangd's Protocol.h `fromJSON` does):
//
//   // commands/foo.h
//   struct FooParams {
//     std::string file;             // required
//     std::uint32_t limit = 2000;   // optional, with its default beside it
//   };
//   tl::expected<FooParams, protocol::BridgeResponse> read_foo_params(const protocol::RawRequest& req);
//
//   // commands/foo.cpp
//   tl::expected<FooParams, BridgeResponse> read_foo_params(const RawRequest& req) {
//     params::Reader in(req.params, "foo", params::Wording::Required);
//     FooParams p;
//     in.required("file", p.file);
//     p.limit = in.loose_u32("limit").value_or(p.limit);
//     if (!in) return tl::unexpected(in.error(req.id));
//     return p;
//   }
//
// The module's table registers the command with its facts and both (`table.add<FooParams>("foo",
// {.path_keys = {"file"}}, read_foo_params, handle)`, with an optional gate last): the table runs the
// reader and answers its fault, and the handler receives the struct only, never the request's JSON. Keys are read in the order the command's texts rank them: the first fault
// recorded is the one answered, and every read after it does nothing. A command's wording of its
// faults is part of the protocol; it is chosen once, in its reader (see `Wording`). Checks that are
// not about one parameter's presence, type or bounds ("end_line must be >= start_line") stay with
// the handler and are worded there.
//
// A path parameter is checked by the context's rules; the modules a handler calls take that check
// as a `paths::PathCheck` (see `path_check`), never the context itself.
//
// Not thread-bound: a Reader is a short-lived local of the thread that handles the request.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/json_reader.h"
#include "support/paths.h"
#include "support/protocol.h"

namespace qor::callgraph_store {
struct CallgraphParams;
}

namespace qor::context {
class AppContext;
}

namespace qor::lsp::position_request {
struct PositionParams;
}

namespace qor::commands::params {

// The three families the commands' texts come in.
enum class Wording {
  // "{command}: missing required param '{key}'": a value of another type counts as missing.
  Required,
  // The JSON decoder's texts, behind "{command}: invalid params: ": "missing field `{key}`",
  // "invalid type: {found}, expected {expected}", "invalid value: integer `{n}`, expected u32".
  Decoder,
  // "{command}: {key} must be {expected}"; a number outside its bounds adds the value given as
  // JSON text: "... must be a positive integer (>= 1); got {found}" or
  // "... must be in 1..=600, got {found}".
  Option,
};

// The inclusive bounds of an unsigned integer parameter.
struct Bounds {
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  bool unbounded() const { return min == 0 && max == std::numeric_limits<std::uint64_t>::max(); }
};
inline constexpr Bounds kU32{0, std::numeric_limits<std::uint32_t>::max()};

// One fault of one parameter, before it is worded.
struct Fault {
  enum class Kind {
    Missing,     // absent (or, in the Required wording, of another type)
    WrongType,   // present with another type than `expected`
    OutOfRange,  // an integer outside `bounds`
    Rejected,    // a rule of the command's own (`text` says which)
    Repeated,    // a member the request gives more than once
  };
  Kind kind = Kind::Missing;
  // The parameter's path ("file", "semantic.max_files", "lsp_servers[0].id"), or, for a missing
  // one, every alternative that would have done.
  std::vector<std::string> keys;
  std::string expected;     // WrongType: what was wanted ("a string", "u32", "struct StateParams")
  nlohmann::json found;     // WrongType, OutOfRange: the value given
  Bounds bounds;            // OutOfRange
  std::string hint;         // Missing: said in parentheses after the key
  std::string text;         // Rejected: the rule broken, after the key ("must not be empty")
  bool unprefixed = false;  // worded without the "{command}: " in front
};

// The one formatter: the message a command answers a fault with.
std::string describe(const Fault& fault, std::string_view command, Wording wording);

// The "invalid_request" answer to a parameter found missing after the reading, when the handler
// itself decides it is needed: "{command}: missing required param '{key}'" with the hint after it.
protocol::BridgeResponse missing(const std::string& id, std::string_view command, std::vector<std::string> keys,
                                 std::string hint = {});

// Reads the members of one parameter object (see the pattern above).
class Reader {
 public:
  Reader(const nlohmann::json& params, std::string command, Wording wording)
      : params_(params), command_(std::move(command)), wording_(wording) {}
  // A reader of `req`'s parameters held in `params` (the request's own members, `req.params`
  // itself, or its "params" member's value or an object made from it) for the commands that refuse
  // a key given twice: such a member is refused when it is read ("duplicate field `{key}`"); keys
  // never read stay unchecked, as unknown keys are ignored. The other constructor reads the last
  // value given.
  Reader(const protocol::RawRequest& req, const nlohmann::json& params, std::string command, Wording wording);

  // True while no fault is recorded.
  explicit operator bool() const { return !fault_; }
  const std::optional<Fault>& fault() const { return fault_; }
  // The worded fault; empty while there is none.
  std::string message() const;
  // The answer to the fault: "invalid_request" with the message, behind "{command}: invalid
  // params: " in the Decoder wording.
  protocol::BridgeResponse error(const std::string& id) const;

  // The Decoder wording's check of the whole value: an object, else "invalid type: {found},
  // expected struct {name}".
  bool expect_object(std::string_view struct_name);

  // A member, or null when absent, when the parameters are no object, or once a fault is recorded.
  // A member given more than once (see the request's constructor) records Repeated and reads as
  // null; the const readers record it too.
  const nlohmann::json* member(std::string_view key) const;
  bool has(std::string_view key) const { return member(key) != nullptr; }

  // Strict readers. `required` records Missing for an absent member; `optional` leaves `out` as
  // it is. A member of another type records WrongType (Missing in the Required wording).
  bool required(std::string_view key, std::string& out);
  // An unsigned integer in the u32 range; Missing when absent, else checked as `optional` does.
  bool required(std::string_view key, std::uint32_t& out);
  bool optional(std::string_view key, std::optional<std::string>& out);  // null counts as absent
  bool optional(std::string_view key, bool& out);
  bool optional(std::string_view key, std::uint64_t& out, Bounds bounds = {});

  // The same checks on a value found elsewhere (an array element, a nested object's member),
  // named by its path in the texts.
  bool value(const nlohmann::json& v, std::string_view path, std::string& out);
  bool value(const nlohmann::json& v, std::string_view path, bool& out);
  bool value(const nlohmann::json& v, std::string_view path, std::uint64_t& out, Bounds bounds = {});

  // Loose readers, for commands whose parameters are read leniently: a value of another type reads
  // as absent and is never a fault.
  const std::string* loose_string(std::string_view key) const;
  std::optional<std::uint32_t> loose_u32(std::string_view key) const;  // larger values saturate
  std::optional<std::uint64_t> loose_u64(std::string_view key) const;
  bool loose_flag(std::string_view key) const;  // true only for a JSON true
  void loose(std::string_view key, bool& out) const;  // set only from a JSON boolean
  // The string elements of an array; none for any other value (other elements are left out).
  std::vector<std::string> loose_strings(std::string_view key) const;

  // Record a fault; the first one recorded wins. Each returns false.
  bool missing(std::vector<std::string> keys, std::string hint = {});
  bool wrong_type(std::string_view path, std::string expected, const nlohmann::json& found);
  bool out_of_range(std::string_view path, const nlohmann::json& found, Bounds bounds);
  // A rule of the command's own: "{command}: {path} {rule}".
  bool reject(std::string_view path, std::string rule);
  // A whole message of the command's own, answered exactly as given.
  bool refuse(std::string message);
  bool fail(Fault fault);

  // Later faults are worded without the "{command}: " in front (a few keys of configure are).
  void set_unprefixed(bool on) { unprefixed_ = on; }

 private:
  const nlohmann::json& params_;
  std::string command_;
  Wording wording_;
  bool unprefixed_ = false;
  // The keys given more than once in the object read; null when nobody told.
  const std::vector<std::string>* repeated_ = nullptr;
  // Mutable: a lookup of a repeated key records its fault, also from the const readers.
  mutable std::optional<Fault> fault_;
};

// A parameter holding a 1-based line: absent, or anything but a non-negative integer, is missing;
// 0 is refused with "{command}: '{key}' must be >= 1 (1-based)". The line as given (at most the
// largest u32).
std::uint32_t read_line(Reader& in, std::string_view command, std::string_view key);

// A whole parameter struct `P` read in one go by `read(in, p)`, for commands whose struct is read by
// a reader its module shares with the commands that take the same parameters: the struct, or the
// "invalid_request" answer to the first fault.
template <class P, class Read>
tl::expected<P, protocol::BridgeResponse> read_all(const protocol::RawRequest& req, std::string command,
                                                   Wording wording, Read&& read) {
  Reader in(req.params, std::move(command), wording);
  P p;
  read(in, p);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

// The parameter value of the commands that also take their parameters as an array in declaration
// order: the request's "params" member when it has one, else its own members, with an array turned
// into the object of the `fields` it gives. An error is the decoder's text of an array longer than
// `fields`.
tl::expected<nlohmann::json, std::string> object_or_positional(const protocol::RawRequest& req,
                                                              const std::vector<std::string_view>& fields);

// How the paths a request names are checked: as they are (`Follow`), or, for commands that act on
// a symbolic link itself, keeping a final link's own name (`KeepLink`).
enum class PathRule { Follow, KeepLink };

// The context's path check for one request, answering its refusals under the request's id. Valid
// while the context is lent to the handler.
paths::PathCheck path_check(const context::AppContext& ctx, std::string request_id,
                            PathRule rule = PathRule::Follow);

// The one reader of the call-graph commands (callers, call_tree, impact, trace_to, trace_to_symbol,
// trace_data), which share their parameters: the command's required strings in order (a value of
// another type is missing), then `depth`, used only as a non-negative JSON integer, defaulted and
// capped by command. A "params" member, when present, holds the parameters instead of the
// request's own members.
tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_callgraph_params(
    const protocol::RawRequest& req, std::string_view command);

// The one reader of the language-server commands that take nothing but a position (lsp_hover,
// lsp_goto_definition, lsp_prepare_rename): "file", "line" and "character", all required, in the
// decoder's wording.
tl::expected<lsp::position_request::PositionParams, protocol::BridgeResponse> read_position_params(
    const protocol::RawRequest& req, std::string_view command);

}  // namespace qor::commands::params
