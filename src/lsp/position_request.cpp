/*
 * Carries a position request from a tool's one-based line and column to a server and shapes the
 * answer into the tool's JSON. prepare checks the position, opens the file on its servers and
 * picks a client; request, ask or ask_places then sends the method. The decoders below take the
 * raw result: hover_body for hovers, definition_entries and location_entries for places,
 * rename_shape followed by rename_result for rename checks. Places go through one UriPaths per
 * answer, so repeated URIs are resolved once. Decoding is strict: one element of the wrong kind
 * fails the whole answer instead of being dropped.
 */
#include "lsp/position_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "lsp/document_sync.h"
#include "lsp/position.h"
#include "lsp/post_edit.h"
#include "support/json_writer.h"
#include "support/text.h"

namespace qor::lsp::position_request {

using nlohmann::json;

namespace {

// Puts the command's name before the text, so command "x" and text "y" read "x: y".
error::QorError fail(std::string_view command, const char* code, const std::string& text) {
  return error::Refusal{code, fmt::format("{}: {}", command, text)};
}

struct Marked {
  std::string text;
  std::optional<std::string> language;
};

// A plain string, or an object holding "language" and "value" (whatever else it holds).
std::optional<Marked> marked_string(const json& v) {
  if (v.is_string()) return Marked{v.get<std::string>(), std::nullopt};
  if (!v.is_object()) return std::nullopt;
  auto l = v.find("language");
  auto val = v.find("value");
  if (l == v.end() || val == v.end() || !l->is_string() || !val->is_string()) return std::nullopt;
  return Marked{val->get<std::string>(), l->get<std::string>()};
}

// Reads only the first line: "```cpp" followed by code gives "cpp", while a fence further down
// gives nothing. The whole rest of that line is taken, so "``` rust ignore" gives "rust ignore".
std::optional<std::string> fence_language(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string_view first = value.substr(0, value.find('\n'));
  first = text::trim_whitespace(first);
  if (first.size() < 3 || first.substr(0, 3) != "```") return std::nullopt;
  std::string_view rest = text::trim_whitespace(first.substr(3));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// A LocationLink's place: its target URI with its target selection range.
std::optional<json> link_entry(const json& v, position::UriPaths& paths) {
  if (!v.is_object()) return std::nullopt;
  auto u = v.find("targetUri");
  auto full = v.find("targetRange");
  auto sel = v.find("targetSelectionRange");
  // The full target range must be present and well formed although only the selection range is
  // reported, because it is part of what makes the object a link.
  if (u == v.end() || !u->is_string() || full == v.end() || sel == v.end()) return std::nullopt;
  if (!edits::decode_range(*full)) return std::nullopt;
  // The origin range may be absent or null, but a malformed one disqualifies the link.
  if (auto o = v.find("originSelectionRange"); o != v.end() && !o->is_null() && !edits::decode_range(*o))
    return std::nullopt;
  auto range = edits::decode_range(*sel);
  if (!range) return std::nullopt;
  return place_json(u->get<std::string>(), *range, paths);
}

// Works on single bytes, so the bytes of a non-ASCII letter end the identifier.
bool identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Finds the name to rename when the server leaves that to the client: it widens the cursor to the
// identifier around it. In "let foo = 1" with character 5, start moves to 4 and end to 7, which
// gives placeholder "foo" and columns 5 to 8.
json default_behavior(std::string_view text, edits::Position sent) {
  auto line = edits::line_content(text, sent.line);
  // A line of a CRLF file may still end in '\r', which is not part of its content.
  if (line && !line->empty() && line->back() == '\r') line->remove_suffix(1);
  if (!line || line->empty()) return json{{"can_rename", true}};
  std::size_t cursor = edits::utf16_column_to_byte(*line, sent.character);
  // The cursor may also stand just behind the last letter: the scan to the left still finds the
  // word and end stays where it is.
  std::size_t start = cursor, end = cursor;
  while (start > 0 && identifier_byte((*line)[start - 1])) --start;
  while (end < line->size() && identifier_byte((*line)[end])) ++end;
  // No identifier touches the cursor. The server has already allowed the rename, so the answer
  // stays positive, only without a placeholder or range.
  if (start >= end) return json{{"can_rename", true}};
  // The identifier is ASCII, but the text before it need not be: columns count UTF-16 units.
  const std::uint32_t first = edits::byte_to_utf16_column(*line, start);
  // In "é foo" the word starts at byte 3 but at column 2, since é takes two bytes and one UTF-16
  // unit.
  const std::uint32_t last = edits::byte_to_utf16_column(*line, end);
  edits::Range r{{sent.line, first}, {sent.line, last}};
  return json{{"can_rename", true}, {"placeholder", std::string(line->substr(start, end - start))}, {"range", range_json(r)}};
}

// A place's "file": the URI's local path, or the URI itself when it names none.
std::string place_file(const std::string& uri, position::UriPaths& paths) {
  const auto& path = paths.to_path(uri);
  return path ? text::to_utf8_lossy(path->native()) : uri;
}

// Every element of `array` as `entry` writes it; nothing when one of them is not of its kind.
template <class Entry>
std::optional<json> every_entry(const json& array, Entry&& entry) {
  // An empty array succeeds with an empty array, as no element is there to fail.
  json out = json::array();
  for (const auto& e : array) {
    auto written = entry(e);
    if (!written) return std::nullopt;
    out.push_back(std::move(*written));
  }
  return out;
}

}  // namespace

// The line is checked first, so a request with both numbers at 0 is told about the line. Column 0
// passes unless the caller asks for Refuse; open_target then treats it as column 1.
std::optional<error::QorError> position_fault(std::string_view command, const PositionParams& p, ZeroColumn zero) {
  if (p.line == 0) return fail(command, "invalid_request", "'line' must be >= 1");
  if (p.character == 0 && zero == ZeroColumn::Refuse) return fail(command, "invalid_request", "'character' must be >= 1");
  return std::nullopt;
}

// Does not check the position itself: p.line must be at least 1, which prepare makes sure of
// through position_fault. The steps depend on each other: the file is opened before a client is
// looked up, and the canonical path is what both the parameters and the lookup use.
tl::expected<Target, error::QorError> open_target(const Servers& servers, std::string_view command,
                                                  const PositionParams& p) {
  auto path = servers.check(p.file);
  if (!path) return tl::unexpected(std::move(path.error()));
  auto& manager = servers.manager;
  auto keys = manager::ensure_file_open(manager, *path, servers.config);
  if (!keys) return tl::unexpected(fail(command, "lsp_error", "failed to open file: " + keys.error().message()));
  // No server took the file, which is not the same as a failed open. If servers were tried and did
  // not start, their reasons are appended to the message.
  if (keys->empty()) {
    std::string text = "no LSP server available for this file";
    if (auto why = manager::describe_start_failures(manager, *path, servers.config); !why.empty()) text += ": " + why;
    return tl::unexpected(fail(command, "no_server", text));
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*path, ec);
  if (ec) return tl::unexpected(fail(command, "lsp_error", "cannot canonicalize path: " + ec.message()));
  // Raises column 0 to 1 before both subtractions, the one inside text_document_position and the
  // one in the returned Target, so neither wraps.
  const std::uint32_t character = p.character == 0 ? 1 : p.character;
  auto wire = position::text_document_position(canonical, p.line, character);
  if (!wire) return tl::unexpected(fail(command, "lsp_error", "failed to build position: " + wire.error().message()));
  (void)manager::drain_events(manager);
  // Looked up after the drain, so the choice rests on the state those events left behind. There
  // may be no client even though the file was opened, hence the second no_server answer.
  auto* client = manager::active_client_for_file(manager, canonical, servers.config);
  if (!client) return tl::unexpected(fail(command, "no_server", "no active LSP client for file"));
  // Keeps the zero-based position beside the parameters built from it, for callers that need to
  // read the text at the place they asked about. The client is held as a plain pointer, so a
  // Target should not outlive the request it was made for.
  return Target{std::move(canonical), std::move(*wire), {p.line - 1, character - 1}, client};
}

// The position is checked before anything is opened, so a bad line or column starts no server and
// touches no file.
tl::expected<Target, error::QorError> prepare(const Servers& servers, std::string_view command,
                                              const PositionParams& p, ZeroColumn zero) {
  if (auto fault = position_fault(command, p, zero)) return tl::unexpected(std::move(*fault));
  return open_target(servers, command, p);
}

error::QorError request_failed(std::string_view command, const LspError& error) {
  return fail(command, "lsp_error", "request failed: " + error.message());
}

tl::expected<json, LspError> request(Target& target, const std::string& method) {
  return target.client->send_request(method, target.params, kRequestTimeoutSecs);
}

// Waits only when the target's server is marked partial_while_loading among the servers configured
// for this file; for others it returns at once. It needs a Target, so it belongs between prepare
// and the request. ask and ask_places do not wait by themselves.
tl::expected<void, LspError> await_project_load(const Servers& servers, const Target& target) {
  const manager::ServerKey key = target.client->key();
  const auto defs = manager::servers_for_file(target.canonical, servers.config);
  const bool partial = std::any_of(defs.begin(), defs.end(), [&](const manager::ServerDef& d) {
    return d.kind == key.kind && d.partial_while_loading;
  });
  if (!partial) return {};
  // The wait has its own full timeout, separate from the one the request gets later, so together
  // they can take up to twice kRequestTimeoutSecs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRequestTimeoutSecs);
  // Only Current counts as success. An exited server and a timeout both give not_ready, with
  // different texts, so the user can tell a dead server from a slow one.
  switch (manager::wait_for_current_diagnostics(servers.manager, target.canonical, key, deadline)) {
    case manager::DiagnosticsWait::Current: return {};
    case manager::DiagnosticsWait::Exited:
      return tl::unexpected(
          LspError::not_ready(fmt::format("language server {} exited while loading the project", key.kind.debug())));
    case manager::DiagnosticsWait::TimedOut: break;
  }
  return tl::unexpected(
      LspError::not_ready(fmt::format("language server {} is still loading the project", key.kind.debug())));
}

// The whole road in one call: prepare, add the parameters, send, and return the raw result. The
// first step that fails ends it, with its error already carrying the command's name.
tl::expected<json, error::QorError> ask(const Servers& servers, std::string_view command, const PositionParams& p,
                                        ZeroColumn zero, const std::string& method, const Params::Fill& extra) {
  auto target = prepare(servers, command, p, zero);
  if (!target) return tl::unexpected(std::move(target.error()));
  // The extra members are chained behind the document and position; an empty function leaves the
  // parameters alone.
  if (extra) target->params = target->params.then(extra);
  auto result = request(*target, method);
  if (!result) return tl::unexpected(request_failed(command, result.error()));
  return std::move(*result);
}

// The same road as ask, for methods that answer with a list of places. The client may return them
// already decoded as WirePlaces instead of as JSON; the location_entries overload for this variant
// takes either.
tl::expected<client::LspClient::PlacesOrJson, error::QorError> ask_places(const Servers& servers,
                                                                           std::string_view command,
                                                                           const PositionParams& p, ZeroColumn zero,
                                                                           const std::string& method,
                                                                           const Params::Fill& extra) {
  auto target = prepare(servers, command, p, zero);
  if (!target) return tl::unexpected(std::move(target.error()));
  if (extra) target->params = target->params.then(extra);
  auto result = target->client->send_places_request(method, target->params, kRequestTimeoutSecs);
  if (!result) return tl::unexpected(request_failed(command, result.error()));
  return std::move(*result);
}

// Widened to 64 bits before adding 1, so the largest 32-bit value a server can send becomes
// 4294967296 instead of wrapping to 0.
json range_json(const edits::Range& r) {
  return json{{"start_line", std::uint64_t{r.start.line} + 1},
              {"start_column", std::uint64_t{r.start.character} + 1},
              {"end_line", std::uint64_t{r.end.line} + 1},
              {"end_column", std::uint64_t{r.end.character} + 1}};
}

// The start is named line and column here, not start_line and start_column as in range_json.
// EntriesWriter::add writes the same object as text, so a change to these members has to be made
// there too.
json place_json(const std::string& uri, const edits::Range& r, position::UriPaths& paths) {
  return json{{"file", place_file(uri, paths)},
              {"line", std::uint64_t{r.start.line} + 1},
              {"column", std::uint64_t{r.start.character} + 1},
              {"end_line", std::uint64_t{r.end.line} + 1},
              {"end_column", std::uint64_t{r.end.character} + 1}};
}

std::optional<Location> decode_location(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto u = v.find("uri");
  auto r = v.find("range");
  if (u == v.end() || !u->is_string() || r == v.end()) return std::nullopt;
  auto range = edits::decode_range(*r);
  if (!range) return std::nullopt;
  return Location{u->get<std::string>(), *range};
}

// Returns the text and, when known, its language. The shapes are tried in order: a single marked
// string, an array of them, then an object with a kind. An object that holds both language and
// value is therefore taken as a marked string even if it also has a kind.
tl::expected<std::pair<std::string, std::optional<std::string>>, std::string> hover_text(const json& contents) {
  if (auto m = marked_string(contents)) return std::pair{std::move(m->text), std::move(m->language)};
  if (contents.is_array()) {
    std::vector<Marked> parts;
    for (const auto& e : contents) {
      auto m = marked_string(e);
      if (!m) {
        parts.clear();
        break;
      }
      parts.push_back(std::move(*m));
    }
    // True only when every element was a marked string. An empty array passes as well, 0 against
    // 0, and gives an empty text without a language.
    if (parts.size() == contents.size()) {
      std::string joined;
      std::optional<std::string> language;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += "\n\n";
        joined += parts[i].text;
        // The first language named wins. A "cpp" part "int f()" followed by the plain string
        // "Docs" gives the two texts with a blank line between them, and "cpp".
        if (!language && parts[i].language) language = parts[i].language;
      }
      return std::pair{std::move(joined), std::move(language)};
    }
  }
  if (contents.is_object()) {
    auto k = contents.find("kind");
    auto v = contents.find("value");
    if (k != contents.end() && v != contents.end() && v->is_string() && k->is_string()) {
      // Plain text carries no language, even if it begins with a fence. Any other kind than these
      // two falls through to the error.
      if (*k == "plaintext") return std::pair{v->get<std::string>(), std::optional<std::string>()};
      if (*k == "markdown") return std::pair{v->get<std::string>(), fence_language(v->get_ref<const std::string&>())};
    }
  }
  return tl::unexpected(std::string("data did not match any variant of untagged enum HoverContents"));
}

// A null result means there is nothing to show at that place and is a success with null contents.
// Anything else must be an object with readable contents.
tl::expected<json, LspError> hover_body(const json& result) {
  if (result.is_null()) return json{{"contents", nullptr}};
  auto c = result.is_object() ? result.find("contents") : result.end();
  if (!result.is_object() || c == result.end()) return tl::unexpected(LspError::json("missing field `contents`"));
  auto rendered = hover_text(*c);
  if (!rendered) return tl::unexpected(LspError::json(rendered.error()));
  std::optional<edits::Range> range;
  // An absent or null range is left out of the body, but a malformed one fails the whole hover,
  // although its text could be read.
  if (auto r = result.find("range"); r != result.end() && !r->is_null()) {
    range = edits::decode_range(*r);
    if (!range) return tl::unexpected(LspError::json("invalid type for field `range`, expected struct Range"));
  }
  json body{{"contents", std::move(rendered->first)}};
  if (rendered->second) body["language"] = *rendered->second;
  if (range) body["range"] = range_json(*range);
  return body;
}

// Accepts null, one location, an array of locations or an array of links, and gives a list for
// each of them. A link that stands alone, outside an array, is refused.
tl::expected<json, std::string> definition_entries(const json& result) {
  json out = json::array();
  if (result.is_null()) return out;
  position::UriPaths paths;
  if (auto one = decode_location(result)) {
    out.push_back(place_json(one->uri, one->range, paths));
    return out;
  }
  if (result.is_array()) {
    auto location = [&](const json& e) -> std::optional<json> {
      auto l = decode_location(e);
      return l ? std::optional<json>(place_json(l->uri, l->range, paths)) : std::nullopt;
    };
    auto link = [&](const json& e) { return link_entry(e, paths); };
    // Each attempt needs the whole array to match, so a mix of locations and links fails both. An
    // empty array already succeeds here. Both attempts share paths, so URIs resolved by the first
    // are not resolved again.
    if (auto locations = every_entry(result, location)) return std::move(*locations);
    if (auto links = every_entry(result, link)) return std::move(*links);
  }
  return tl::unexpected(std::string("data did not match any variant of untagged enum GotoDefinitionResponse"));
}

namespace {

// Writes the list of `place_json` objects as text: places crowd into few files, so each file's
// JSON text is made once.
class EntriesWriter {
 public:
  explicit EntriesWriter(std::size_t expected) {
    // 128 bytes is a guess at the size of one entry, made to save reallocations; longer entries
    // simply let the string grow.
    out_.json = "[";
    out_.json.reserve(expected * 128);
  }
  void add(const std::string& uri, const edits::Range& r) {
    // Keyed by the URI as the server wrote it. The path lookup and the JSON escaping happen only
    // for a new key; later places in the same file reuse the text.
    auto [file, fresh] = file_json_.try_emplace(uri);
    if (fresh) protocol::append_json(json(place_file(uri, paths_)), file->second);
    if (out_.count++ != 0) out_.json += ',';
    // The members go out in alphabetical order, which is the order nlohmann::json gives its keys,
    // so the text agrees with a dumped place_json object. The file goes in through raw because it
    // is already quoted and escaped.
    json_writer::ObjectWriter(out_.json)
        .member("column", std::uint64_t{r.start.character} + 1)
        .member("end_column", std::uint64_t{r.end.character} + 1)
        .member("end_line", std::uint64_t{r.end.line} + 1)
        .raw("file", file->second)
        .member("line", std::uint64_t{r.start.line} + 1);
  }
  // Closes the list and moves it out, so it can be called only on a writer that is being given up,
  // and nothing may be added after it.
  WrittenEntries done() && {
    out_.json += ']';
    return std::move(out_);
  }

 private:
  WrittenEntries out_;
  position::UriPaths paths_;
  std::unordered_map<std::string, std::string> file_json_;
};

}  // namespace

// Null gives "[]" with a count of 0. At the first element that is no location, the text written so
// far is discarded and the whole answer fails.
tl::expected<WrittenEntries, std::string> location_entries(const json& result) {
  if (result.is_null()) return EntriesWriter(0).done();
  if (!result.is_array()) return tl::unexpected(std::string("invalid type: expected a sequence of Location"));
  EntriesWriter out(result.size());
  for (const auto& e : result) {
    auto l = decode_location(e);
    if (!l) return tl::unexpected(std::string("invalid type: expected struct Location"));
    out.add(l->uri, l->range);
  }
  return std::move(out).done();
}

// Each place names its URI by index into the shared uris list, so a file with many places is
// stored once. The ranges are still zero-based here; add makes them one-based.
WrittenEntries location_entries(const WirePlaces& result) {
  EntriesWriter out(result.places.size());
  for (const auto& p : result.places)
    out.add(result.uris[p.uri], edits::Range{{p.start_line, p.start_character}, {p.end_line, p.end_character}});
  return std::move(out).done();
}

tl::expected<WrittenEntries, std::string> location_entries(const client::LspClient::PlacesOrJson& result) {
  if (const auto* places = std::get_if<WirePlaces>(&result)) return location_entries(*places);
  return location_entries(std::get<json>(result));
}

// Recognizes the three forms of a rename check, in order: a bare range, a range with a
// placeholder, and a defaultBehavior flag. On success at least one field of the shape is set,
// which rename_result relies on.
tl::expected<RenameShape, std::string> rename_shape(const json& answer) {
  RenameShape shape;
  shape.bare = edits::decode_range(answer);
  if (!shape.bare && answer.is_object()) {
    auto r = answer.find("range");
    auto ph = answer.find("placeholder");
    // If this range cannot be decoded, the field stays empty and the defaultBehavior test below
    // still gets its chance.
    if (r != answer.end() && ph != answer.end() && ph->is_string()) shape.with_placeholder = edits::decode_range(*r);
    if (auto d = answer.find("defaultBehavior"); !shape.with_placeholder && d != answer.end() && d->is_boolean())
      shape.default_rename = d->get<bool>();
  }
  // Tests whether default_rename holds a value, not what the value is: a defaultBehavior of false
  // is a valid answer and leads to cannot_rename.
  if (!shape.bare && !shape.with_placeholder && !shape.default_rename)
    return tl::unexpected(std::string("data did not match any variant of untagged enum PrepareRenameResponse"));
  return shape;
}

json cannot_rename() { return json{{"can_rename", false}, {"reason", "Cannot rename this element"}}; }

// Needs a shape that rename_shape made from this same answer, because the placeholder is read from
// the answer again and default_rename is read without a check. The text should be the content the
// server saw, since its range is applied to it.
json rename_result(const RenameShape& shape, const json& answer, std::string_view text, edits::Position sent) {
  if (shape.bare) {
    // A bare range brings no placeholder, so the current name is cut out of the text. An empty or
    // reversed range gives an empty placeholder.
    std::size_t a = edits::position_to_offset_lenient(text, shape.bare->start);
    std::size_t b = edits::position_to_offset_lenient(text, shape.bare->end);
    return json{{"can_rename", true},
                {"placeholder", a < b ? std::string(text.substr(a, b - a)) : std::string()},
                {"range", range_json(*shape.bare)}};
  }
  if (shape.with_placeholder)
    return json{{"can_rename", true}, {"placeholder", answer.at("placeholder")}, {"range", range_json(*shape.with_placeholder)}};
  return *shape.default_rename ? default_behavior(text, sent) : cannot_rename();
}

}  // namespace qor::lsp::position_request
