/*
 * Reads typed values out of a request's JSON parameters and words the refusal when one does not
 * fit. A Reader keeps at most one Fault, the first; after it further reads yield nothing, so a
 * command can read its fields in a row and test the reader once before using them. The Wording
 * given to the Reader decides how describe() phrases the fault and, for numbers, also which kind
 * of fault is recorded. The shared readers for lines, call graphs and positions, and the path
 * check, save commands from repeating those rules.
 */
#include "commands/params.h"

#include <algorithm>

#include <fmt/format.h>

#include "callgraph_store/gate.h"
#include "context/context.h"
#include "lsp/position_request.h"
#include "support/json_reader.h"

namespace qor::commands::params {
namespace {

using nlohmann::json;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// "'a'", "'a' or 'b'", "'a', 'b', or 'c'".
std::string alternatives(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Two keys are joined by "or" without a comma; from three on, the last separator becomes ", or
    // " and the earlier ones stay ", ".
    if (i > 0) out += keys.size() == 2 ? " or " : (i + 1 == keys.size() ? ", or " : ", ");
    fmt::format_to(std::back_inserter(out), "'{}'", keys[i]);
  }
  return out;
}

// A fault about the whole parameter value has no key, so front() may not be called unchecked.
std::string first_key(const Fault& fault) { return fault.keys.empty() ? std::string() : fault.keys.front(); }

// The decoder's name for an unsigned integer type of these bounds.
std::string_view type_name(Bounds bounds) { return bounds.max == kU32Max ? "u32" : "u64"; }

std::string missing_text(const Fault& fault) {
  std::string out = fmt::format("missing required param {}", alternatives(fault.keys));
  if (!fault.hint.empty()) fmt::format_to(std::back_inserter(out), " ({})", fault.hint);
  return out;
}

// Expects a fault that describe() has not already answered: Rejected and Repeated are worded
// there, and the cases here only complete the switch.
std::string decoder_text(const Fault& fault) {
  switch (fault.kind) {
    case Fault::Kind::Missing: return fmt::format("missing field `{}`", first_key(fault));
    case Fault::Kind::WrongType: return json_reader::invalid_type_text(fault.found, fault.expected);
    case Fault::Kind::OutOfRange:
      return fmt::format("invalid value: integer `{}`, expected {}", protocol::dump_json(fault.found),
                         type_name(fault.bounds));
    case Fault::Kind::Rejected:
    case Fault::Kind::Repeated: break;
  }
  return fault.text;
}

std::string option_text(const Fault& fault) {
  const std::string key = first_key(fault);
  switch (fault.kind) {
    case Fault::Kind::Missing: return missing_text(fault);
    case Fault::Kind::WrongType: return fmt::format("{} must be {}", key, fault.expected);
    case Fault::Kind::OutOfRange:
      // With no real upper limit, printing a range would show the largest 64-bit number, so only
      // the lower bound is named.
      if (fault.bounds.max == std::numeric_limits<std::uint64_t>::max()) {
        return fmt::format("{} must be a positive integer (>= {}); got {}", key, fault.bounds.min,
                           protocol::dump_json(fault.found));
      }
      return fmt::format("{} must be in {}..={}, got {}", key, fault.bounds.min, fault.bounds.max,
                         protocol::dump_json(fault.found));
    case Fault::Kind::Rejected:
    case Fault::Kind::Repeated: break;
  }
  return fault.text;
}

// A value of the wrong type is reported just like an absent one in this wording; only a number
// outside its bounds gets a text of its own.
std::string required_text(const Fault& fault) {
  switch (fault.kind) {
    case Fault::Kind::Missing:
    case Fault::Kind::WrongType: return missing_text(fault);
    case Fault::Kind::OutOfRange:
      if (fault.bounds.max == std::numeric_limits<std::uint64_t>::max()) {
        return fmt::format("'{}' must be >= {}", first_key(fault), fault.bounds.min);
      }
      return fmt::format("'{}' must be in {}..={}", first_key(fault), fault.bounds.min, fault.bounds.max);
    case Fault::Kind::Rejected:
    case Fault::Kind::Repeated: break;
  }
  return fault.text;
}

}  // namespace

// Puts the whole message together, prefix first. For the command "outline" with the keys file,
// files and directory missing, the Required wording gives "outline: missing required param 'file',
// 'files', or 'directory'". An unprefixed fault already names its command or needs none.
std::string describe(const Fault& fault, std::string_view command, Wording wording) {
  std::string out;
  if (!fault.unprefixed && !command.empty()) fmt::format_to(std::back_inserter(out), "{}: ", command);
  // A rejected value reads the same in every wording: the key, if there is one, followed by the
  // rule as the caller wrote it.
  if (fault.kind == Fault::Kind::Rejected) {
    if (!fault.keys.empty()) fmt::format_to(std::back_inserter(out), "{} ", fault.keys.front());
    return out + fault.text;
  }
  if (fault.kind == Fault::Kind::Repeated) {
    if (wording == Wording::Decoder) out += "invalid params: ";
    return out + fmt::format("duplicate field `{}`", first_key(fault));
  }
  switch (wording) {
    case Wording::Required: return out + required_text(fault);
    case Wording::Decoder: return out + "invalid params: " + decoder_text(fault);
    case Wording::Option: return out + option_text(fault);
  }
  return out;
}

// For commands that notice a missing parameter without holding a Reader; the text matches what a
// Reader with the Required wording would give.
protocol::BridgeResponse missing(const std::string& id, std::string_view command, std::vector<std::string> keys,
                                 std::string hint) {
  Fault f;
  f.keys = std::move(keys);
  f.hint = std::move(hint);
  return protocol::BridgeResponse::error(id, "invalid_request", describe(f, command, Wording::Required));
}

std::string Reader::message() const { return fault_ ? describe(*fault_, command_, wording_) : std::string(); }

// Meant to be called once the reader has failed; without a fault the answer would have an empty
// message.
protocol::BridgeResponse Reader::error(const std::string& id) const {
  return protocol::BridgeResponse::error(id, "invalid_request", message());
}

// The empty path leaves the fault without a key, since the complaint is about the parameters as a
// whole.
bool Reader::expect_object(std::string_view struct_name) {
  if (params_.is_object()) return true;
  return wrong_type("", fmt::format("struct {}", struct_name), params_);
}

Reader::Reader(const protocol::RawRequest& req, const json& params, std::string command, Wording wording)
    : Reader(params, std::move(command), wording) {
  // Anything but the request's own members is its "params" member, read as it is or positionally.
  const bool own = &params == &req.params || !req.params.contains("params");
  // Selects the list of repeated keys that belongs to the object being read. The test above
  // compares addresses, so an object built from a positional list counts as the "params" member
  // although it is a new value. The pointer leads into `req`, which must outlive the reader.
  repeated_ = own ? &req.repeated_keys : &req.repeated_in_params;
}

// Every read by key goes through here, which is what makes the first fault stop the later ones. A
// null result means either absent or failed, so callers that care must look at the fault as well.
// Although const, the method can record a fault.
const json* Reader::member(std::string_view key) const {
  if (fault_) return nullptr;
  // A repeated key is refused only when a command asks for it; duplicates of keys that nobody
  // reads go unnoticed.
  if (repeated_ && !repeated_->empty() &&
      std::find(repeated_->begin(), repeated_->end(), key) != repeated_->end() && params_.is_object()) {
    Fault f;
    f.kind = Fault::Kind::Repeated;
    f.keys.emplace_back(key);
    f.unprefixed = unprefixed_;
    fault_ = std::move(f);
    return nullptr;
  }
  return json_reader::member_or_null(params_, key);
}

bool Reader::required(std::string_view key, std::string& out) {
  if (fault_) return false;
  const json* v = member(key);
  // If member() has just recorded a repeated key, this call changes nothing, because fail() keeps
  // the earlier fault.
  if (!v) return missing({std::string(key)});
  return value(*v, key, out);
}

bool Reader::required(std::string_view key, std::uint32_t& out) {
  if (fault_) return false;
  // Absence has to be caught first: optional() counts it as success, and `out` would then silently
  // become 0.
  if (!has(key)) return missing({std::string(key)});
  std::uint64_t v = 0;
  if (!optional(key, v, kU32)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool Reader::optional(std::string_view key, std::optional<std::string>& out) {
  const json* v = member(key);
  // Absent and explicit null both succeed and leave `out` as it was. The result is `!fault_`
  // because a null pointer from member() may also mean a failure.
  if (!v || v->is_null()) return !fault_;
  std::string s;
  if (!value(*v, key, s)) return false;
  out = std::move(s);
  return true;
}

bool Reader::optional(std::string_view key, bool& out) {
  const json* v = member(key);
  return v ? value(*v, key, out) : !fault_;
}

// An absent key keeps the default that the caller put into `out`; the bounds apply only to a value
// that is present.
bool Reader::optional(std::string_view key, std::uint64_t& out, Bounds bounds) {
  const json* v = member(key);
  return v ? value(*v, key, out, bounds) : !fault_;
}

bool Reader::value(const json& v, std::string_view path, std::string& out) {
  if (fault_) return false;
  if (!v.is_string()) return wrong_type(path, "a string", v);
  out = v.get<std::string>();
  return true;
}

bool Reader::value(const json& v, std::string_view path, bool& out) {
  if (fault_) return false;
  if (!v.is_boolean()) return wrong_type(path, "a boolean", v);
  out = v.get<bool>();
  return true;
}

// Stores the number only if it lies within the bounds, both ends included. Otherwise the wording
// decides what is recorded, so the same bad value can be out of range for one command and missing
// for another.
bool Reader::value(const json& v, std::string_view path, std::uint64_t& out, Bounds bounds) {
  if (fault_) return false;
  if (auto n = json_reader::non_negative_or_none(v); n && *n >= bounds.min && *n <= bounds.max) {
    out = *n;
    return true;
  }
  switch (wording_) {
    case Wording::Decoder:
      // Separates a bad number from a bad type: -1 read as u32 gives "invalid value: integer `-1`,
      // expected u32", while the string "5" is a type error.
      if (v.is_number_integer()) return out_of_range(path, v, bounds);
      return wrong_type(path, std::string(type_name(bounds)), v);
    case Wording::Option:
      // With bounds set, even a string is reported as out of range, since that text states both
      // the allowed values and what was found.
      if (bounds.unbounded()) return wrong_type(path, "an unsigned integer", v);
      return out_of_range(path, v, bounds);
    case Wording::Required:
      if (v.is_number_integer()) return out_of_range(path, v, bounds);
      return missing({std::string(path)});
  }
  return false;
}

// The pointer leads into the parameters, so it is valid only as long as they are. A wrong type
// gives null without a fault, but a repeated key still records one through member().
const std::string* Reader::loose_string(std::string_view key) const {
  const json* v = member(key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint32_t> Reader::loose_u32(std::string_view key) const {
  auto n = loose_u64(key);
  if (!n) return std::nullopt;
  // Clamps instead of wrapping: 5000000000 becomes 4294967295, where a bare cast would give
  // 705032704.
  return static_cast<std::uint32_t>(*n > kU32Max ? kU32Max : *n);
}

std::optional<std::uint64_t> Reader::loose_u64(std::string_view key) const {
  const json* v = member(key);
  return v ? json_reader::non_negative_or_none(*v) : std::nullopt;
}

// Only a literal true counts; the number 1 or the string "true" reads as false.
bool Reader::loose_flag(std::string_view key) const {
  const json* v = member(key);
  return v && v->is_boolean() && v->get<bool>();
}

// Unlike loose_flag(), this keeps the caller's default when the value is absent or not a boolean.
void Reader::loose(std::string_view key, bool& out) const {
  if (const json* v = member(key); v && v->is_boolean()) out = v->get<bool>();
}

std::vector<std::string> Reader::loose_strings(std::string_view key) const {
  std::vector<std::string> out;
  const json* v = member(key);
  if (!v || !v->is_array()) return out;
  for (const json& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Like the other recording methods it returns false, so that a reader can report and leave in one
// statement.
bool Reader::missing(std::vector<std::string> keys, std::string hint) {
  Fault f;
  f.kind = Fault::Kind::Missing;
  f.keys = std::move(keys);
  f.hint = std::move(hint);
  return fail(std::move(f));
}

bool Reader::wrong_type(std::string_view path, std::string expected, const json& found) {
  Fault f;
  f.kind = Fault::Kind::WrongType;
  if (!path.empty()) f.keys.emplace_back(path);
  f.expected = std::move(expected);
  f.found = found;
  return fail(std::move(f));
}

bool Reader::out_of_range(std::string_view path, const json& found, Bounds bounds) {
  Fault f;
  f.kind = Fault::Kind::OutOfRange;
  f.keys.emplace_back(path);
  f.found = found;
  f.bounds = bounds;
  return fail(std::move(f));
}

// The rule is a sentence without its subject, such as "must not be empty"; describe() puts the
// command and the path before it.
bool Reader::reject(std::string_view path, std::string rule) {
  Fault f;
  f.kind = Fault::Kind::Rejected;
  if (!path.empty()) f.keys.emplace_back(path);
  f.text = std::move(rule);
  return fail(std::move(f));
}

// Takes a complete message. It is marked unprefixed so that describe() does not add the command
// name a second time.
bool Reader::refuse(std::string message) {
  Fault f;
  f.kind = Fault::Kind::Rejected;
  f.text = std::move(message);
  f.unprefixed = true;
  return fail(std::move(f));
}

// The first fault wins, so the answer names the earliest problem in reading order and not a
// consequence of it.
bool Reader::fail(Fault fault) {
  if (!fault_) {
    fault.unprefixed = fault.unprefixed || unprefixed_;
    fault_ = std::move(fault);
  }
  return false;
}

// Returns 0 on failure, which no accepted line can be, and leaves the reason in the reader. Larger
// numbers are clamped to the 32-bit maximum instead of being refused.
std::uint32_t read_line(params::Reader& in, std::string_view command, std::string_view key) {
  const json* v = in.member(key);
  // A fault from an earlier read or a repeated key ends here, before the value is looked at.
  if (!in) return 0;
  const auto line = v ? json_reader::non_negative_or_none(*v) : std::nullopt;
  if (!line) {
    in.missing({std::string(key)});
    return 0;
  }
  if (*line == 0) {
    in.refuse(fmt::format("{}: '{}' must be >= 1 (1-based)", command, key));
    return 0;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*line, UINT32_MAX));
}

namespace {

// What sets one call-graph command's parameters apart.
struct CallgraphShape {
  std::string_view name;
  std::string_view third;  // the third required string, if any
  std::uint32_t default_depth;
  std::uint32_t max_depth;
};

// Each row gives the name, the third required key, the default depth and the highest depth. The
// first row doubles as the fallback in callgraph_shape(), so reordering the rows changes what an
// unknown command gets.
constexpr CallgraphShape kCallgraphShapes[] = {
    {"callers", "", 1, 100},         {"call_tree", "", 5, 100},
    {"impact", "", 5, 100},          {"trace_to", "", 10, 100},
    {"trace_to_symbol", "toSymbol", 10, 16}, {"trace_data", "expression", 5, 100},
};

const CallgraphShape& callgraph_shape(std::string_view command) {
  for (const auto& s : kCallgraphShapes) {
    if (s.name == command) return s;
  }
  return kCallgraphShapes[0];
}

}  // namespace

// Accepts the parameters either nested under "params" or directly in the request. The required
// strings are read in a fixed order, so with several missing, `file` is reported first.
tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_callgraph_params(
    const protocol::RawRequest& req, std::string_view command) {
  const CallgraphShape& shape = callgraph_shape(command);
  const json* nested = json_reader::member_or_null(req.params, "params");
  Reader in(nested ? *nested : req.params, std::string(command), Wording::Required);
  callgraph_store::CallgraphParams p;
  in.required("file", p.file);
  in.required("symbol", p.symbol);
  if (!shape.third.empty()) in.required(shape.third, p.third);
  if (!in) return tl::unexpected(in.error(req.id));
  // A depth that is absent or unusable takes the default, and a large one is cut to the maximum
  // without an error: for trace_to_symbol no depth gives 10 and 50 gives 16. A depth of 0 is kept.
  p.depth = std::min(in.loose_u32("depth").value_or(shape.default_depth), shape.max_depth);
  return p;
}

// Uses the Decoder wording, so a refusal reads "invalid params: missing field `...`" and not like
// those of the call-graph commands.
tl::expected<lsp::position_request::PositionParams, protocol::BridgeResponse> read_position_params(
    const protocol::RawRequest& req, std::string_view command) {
  return read_all<lsp::position_request::PositionParams>(req, std::string(command), Wording::Decoder,
                                                         lsp::position_request::read_position<Reader>);
}

// The returned function owns its copy of the request id but refers to `ctx`, so it must not be
// kept beyond the context's life.
paths::PathCheck path_check(const context::AppContext& ctx, std::string request_id, PathRule rule) {
  return [&ctx, id = std::move(request_id), rule](std::string_view path)
             -> tl::expected<std::filesystem::path, error::QorError> {
    auto checked = rule == PathRule::KeepLink ? ctx.validate_path_keep_link(id, path) : ctx.validate_path(id, path);
    if (checked) return std::move(*checked);
    // The context words its refusal as a whole answer to this request; it is answered unchanged.
    const json& body = checked.error().data;
    // Only the code and the message are carried over. A missing member becomes empty text, but
    // `body` has to be a JSON object, because value() throws on any other type.
    return tl::unexpected(error::Refusal{body.value("code", ""), body.value("message", "")});
  };
}

// Turns positional parameters into named ones by their place in `fields`: ["a.cpp", 3] with the
// fields file and line becomes {"file": "a.cpp", "line": 3}. A value that is not an array is
// returned as it is, so the caller still has to check that it is an object.
tl::expected<json, std::string> object_or_positional(const protocol::RawRequest& req,
                                                    const std::vector<std::string_view>& fields) {
  const json& source = req.params.contains("params") ? req.params["params"] : req.params;
  if (!source.is_array()) return source;
  if (source.size() > fields.size())
    return tl::unexpected(fmt::format("invalid length {}, expected {} elements in sequence", source.size(), fields.size()));
  json object = json::object();
  // A list shorter than `fields` is accepted; the names left over are simply absent, and the
  // reader then reports those that are required.
  for (std::size_t i = 0; i < source.size(); ++i) object[std::string(fields[i])] = source[i];
  return object;
}

}  // namespace qor::commands::params
