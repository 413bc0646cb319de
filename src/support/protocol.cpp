/*
 * Turns a line of JSON into a request and a response back into a line of JSON. parse_request walks
 * the line once with a json_reader::Cursor, picks out the members it knows by name and gathers the
 * rest in params; the cursor also holds the fault text for a failure. For a line that is no
 * request, unambiguous_id reads it again just for its id, and parse_error_response builds the
 * answer. On the way out, append_response_line checks the body first, then merges its members with
 * the already written ones, passing ids, keys and tree values through append_json.
 */
#include "support/protocol.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/json_reader.h"
#include "support/text.h"

namespace qor::protocol {

namespace {

// Reads a string member; the fault names what was expected like any reader fault.
bool read_string_field(json_reader::Cursor& cur, std::string& out) {
  cur.skip_ws();
  if (cur.peek() == '"') return cur.read_string(out);
  // A value of another type is read whole so that describe_unexpected can name it; if it is
  // malformed as well, the reader's own fault stands instead.
  nlohmann::json other;
  if (!cur.read_value(other)) return false;
  return cur.fail(fmt::format("invalid type: {}, expected a string", json_reader::describe_unexpected(other)));
}

// Called for each occurrence after the first, so keys a, b, a, a bring a here twice and the search
// keeps it listed once.
void note_repeat(std::vector<std::string>& repeated, const std::string& key) {
  if (std::find(repeated.begin(), repeated.end(), key) == repeated.end()) repeated.push_back(key);
}

// The "params" member's value, noting the keys its object repeats (one level: the parameter readers
// look no deeper).
bool read_params_member(json_reader::Cursor& cur, nlohmann::json& out, std::vector<std::string>& repeated) {
  cur.skip_ws();
  // A value that is no object is kept as it is, not refused; it has no keys that could repeat.
  if (cur.peek() != '{') return cur.read_value(out);
  out = nlohmann::json::object();
  return cur.read_members([&](std::string& key) {
    nlohmann::json v;
    if (!cur.read_value(v, 1)) return false;
    // emplace either adds a null placeholder or finds the earlier member; in both cases `at` is
    // the slot to fill, so the last value wins.
    auto [at, inserted] = out.emplace(key, nlohmann::json());
    if (!inserted) note_repeat(repeated, key);
    at.value() = std::move(v);
    return true;
  });
}

}  // namespace

// Copied in runs instead of decoded byte by byte: an answer carrying a whole file is written at the
// speed of a copy.
void append_json_string(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Start of the bytes not yet copied. For a"b the quote at 1 copies a, writes the escape and
  // moves run to 2; the final append then copies b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20
    // and be escaped, breaking UTF-8 sequences.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c); break;
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

namespace {

// False, with nothing written, for text that is not valid UTF-8, which the library's replacement
// rule handles.
bool append_utf8_string(std::string_view text, std::string& out) {
  if (!text::is_valid_utf8(text)) return false;
  append_json_string(text, out);
  return true;
}

}  // namespace

// Every failure is first recorded on the cursor and then returned through fault(), which only
// reads what the cursor holds. A new failure path must therefore call cur.fail, or a reader that
// fails, before it returns.
tl::expected<RawRequest, std::string> parse_request(std::string_view line) {
  json_reader::Cursor cur(line);
  RawRequest req;
  auto fault = [&]() { return tl::unexpected(cur.fault().text()); };

  cur.skip_ws();
  if (cur.at_end()) {
    cur.fail("EOF while parsing a value");
    return fault();
  }
  // As with string fields, the whole value is read first, so malformed JSON is reported as such
  // and only a well-formed value of another type gets the type fault.
  if (cur.peek() != '{') {
    nlohmann::json other;
    if (!cur.read_value(other)) return fault();
    cur.fail(fmt::format("invalid type: {}, expected struct RawRequest", json_reader::describe_unexpected(other)));
    return fault();
  }
  bool have_id = false, have_command = false, have_session = false, have_hints = false;
  // Returns true on the first sight of a field, so the callers chain it with && before reading the
  // value; a second sight fails before its value is read.
  auto duplicate = [&](bool& seen, std::string_view name) {
    if (seen) return cur.fail(fmt::format("duplicate field `{}`", name));
    seen = true;
    return true;
  };

  const bool read = cur.read_members([&](std::string& key) {
    if (key == "id") return duplicate(have_id, "id") && read_string_field(cur, req.id);
    // Both spellings share one flag, so a line with "command" and "method" together is a
    // duplicate, reported under the name `command`.
    if (key == "command" || key == "method") return duplicate(have_command, "command") && read_string_field(cur, req.command);
    if (key == "session_id") {
      if (!duplicate(have_session, "session_id")) return false;
      cur.skip_ws();
      // Only null can begin with n in JSON; read_value still consumes and checks the word, and
      // session_id stays unset.
      if (cur.peek() == 'n') {
        nlohmann::json v;
        return cur.read_value(v);
      }
      std::string s;
      if (!read_string_field(cur, s)) return false;
      req.session_id = std::move(s);
      return true;
    }
    if (key == "lsp_hints") {
      if (!duplicate(have_hints, "lsp_hints")) return false;
      nlohmann::json v;
      if (!cur.read_value(v)) return false;
      if (!v.is_null()) req.lsp_hints = std::move(v);
      return true;
    }
    nlohmann::json v;
    if (key == "params") {
      // When "params" itself repeats, the later value replaces the earlier one, so repeats noted
      // for the earlier object no longer apply.
      req.repeated_in_params.clear();
      if (!read_params_member(cur, v, req.repeated_in_params)) return false;
    } else if (!cur.read_value(v)) {
      return false;
    }
    // A repeated parameter keeps its last value; the repeat is noted for the readers that refuse it.
    auto [at, inserted] = req.params.emplace(key, nlohmann::json());
    if (!inserted) note_repeat(req.repeated_keys, key);
    at.value() = std::move(v);
    return true;
  });
  if (!read) return fault();

  // Missing fields are looked for only after the whole object has been read, since members may
  // come in any order; `id` is reported before `command`.
  if (!have_id) {
    cur.fail("missing field `id`");
    return fault();
  }
  if (!have_command) {
    cur.fail("missing field `command`");
    return fault();
  }
  cur.skip_ws();
  if (!cur.at_end()) {
    cur.fail("trailing characters", true);
    return fault();
  }
  return req;
}

BridgeResponse BridgeResponse::success(std::string id, nlohmann::json body) {
  return BridgeResponse{std::move(id), true, std::move(body), {}};
}

BridgeResponse BridgeResponse::error(std::string id, std::string code, std::string message) {
  nlohmann::json body = nlohmann::json::object();
  body["code"] = std::move(code);
  body["message"] = std::move(message);
  return BridgeResponse{std::move(id), false, std::move(body), {}};
}

BridgeResponse BridgeResponse::error_str(std::string_view id, std::string_view code, std::string_view message) {
  return error(std::string(id), std::string(code), std::string(message));
}

BridgeResponse BridgeResponse::error_with_data(std::string id, std::string code, std::string message,
                                               const nlohmann::json& extra) {
  BridgeResponse r = error(std::move(id), std::move(code), std::move(message));
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) r.data[k] = v;
  }
  return r;
}

BridgeResponse BridgeResponse::error_with_fields(std::string_view id, std::string_view code, std::string_view message,
                                                 const nlohmann::json& extra) {
  return error_with_data(std::string(id), std::string(code), std::string(message), extra);
}

std::optional<std::string> unambiguous_id(std::string_view line) {
  json_reader::Cursor cur(line);
  cur.skip_ws();
  if (cur.peek() != '{') return std::nullopt;
  std::optional<std::string> id;
  // Counts every "id" member whatever its type. One that is not a string leaves id empty, and two
  // make the line ambiguous even if their values are equal.
  int ids = 0;
  const bool read = cur.read_members([&](std::string& key) {
    nlohmann::json v;
    // The values of other members are read too, because the cursor must pass them to reach a later
    // "id" and the closing brace.
    if (!cur.read_value(v)) return false;
    if (key == "id") {
      ++ids;
      if (v.is_string()) id = v.get<std::string>();
    }
    return true;
  });
  cur.skip_ws();
  if (!read || !cur.at_end() || ids != 1) return std::nullopt;
  return id;
}

BridgeResponse parse_error_response(std::string_view fault_text, std::optional<std::string> id) {
  return BridgeResponse::error(id ? std::move(*id) : std::string("_parse_error"), "parse_error",
                               fmt::format("failed to parse request: {}", fault_text));
}

void append_json(const nlohmann::json& value, std::string& out) {
  // Only a value that is itself a string takes the fast path. Strings nested in objects or arrays,
  // and strings with invalid UTF-8, go through dump, which puts the replacement character where
  // bytes are invalid instead of throwing.
  if (value.is_string() && append_utf8_string(value.get_ref<const std::string&>(), out)) return;
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::json& value) {
  std::string out;
  append_json(value, out);
  return out;
}

tl::expected<void, std::string> append_response_line(const BridgeResponse& response, std::string& out) {
  const auto& body = response.data;
  // Checked before anything is appended, so a refused body leaves `out` as it was.
  if (!body.is_object() && !body.is_null()) {
    std::string_view kind;
    switch (body.type()) {
      case nlohmann::json::value_t::boolean: kind = "a boolean"; break;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned: kind = "an integer"; break;
      case nlohmann::json::value_t::number_float: kind = "a float"; break;
      case nlohmann::json::value_t::string: kind = "a string"; break;
      case nlohmann::json::value_t::array: kind = "a sequence"; break;
      default: kind = "a value"; break;
    }
    return tl::unexpected(fmt::format("can only flatten structs and maps (got {})", kind));
  }
  out += "{\"id\":";
  append_json(response.id, out);
  out += response.is_success ? ",\"success\":true" : ",\"success\":false";
  auto written = response.written.begin();
  // Writes the waiting members whose key sorts before `key`, or all that remain when `key` is
  // null. Both maps iterate in key order, so one forward pass merges them: with data a, c and
  // written b, the call for a writes nothing, the call for c writes b first.
  auto write_before = [&](const std::string* key) {
    for (; written != response.written.end() && (!key || written->first < *key); ++written) {
      out += ',';
      append_json(written->first, out);
      out += ':';
      out += written->second;
    }
  };
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      write_before(&key);
      out += ',';
      append_json(key, out);
      out += ':';
      append_json(value, out);
    }
  }
  write_before(nullptr);
  out += "}\n";
  return {};
}

}  // namespace qor::protocol
