/*
 * Sets one key in the tag of a Go struct field, in two steps that share nothing but a
 * StructFieldLocation. find_struct_field walks the syntax tree and turns a struct and field name
 * into byte offsets; set_tag then cuts the tag literal out at those offsets, takes it apart into
 * pairs, changes or appends one, and writes the literal back into the text. Both steps must
 * therefore see the same text, the one the tree was parsed from. A failure at either step comes
 * back as a finished error response, and no edited text is produced.
 */
#include "refactor/add_struct_tags.h"

#include <algorithm>

#include <fmt/format.h>

#include "parser/extract.h"
#include "refactor/frame.h"
#include "edit/primitives.h"
#include "extract/walkers.h"
#include "support/text.h"

namespace qor::refactor::add_struct_tags {
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kCommand = "add_struct_tags";

using refactor::kind_of;
// A field without a tag gives a null node, so callers test with ts_node_is_null before asking for
// its range or kind.
TSNode tag_of(TSNode field_declaration) { return refactor::field(field_declaration, "tag"); }

// The trimmed view points into s, so the distance between the two data pointers is the number of
// leading blanks to drop. White space at the end of s stays.
std::string_view trim_start(std::string_view s) {
  const std::string_view trimmed = text::trim_whitespace(s);
  return trimmed.empty() ? std::string_view() : s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `count` hexadecimal digits at s[i], or none.
std::optional<std::uint32_t> hex_value(std::string_view s, std::size_t i, std::size_t count) {
  // Checked once for the whole run, so the loop can index freely. The callers ask for 2, 4 or 8
  // digits, and 8 digits just fill the 32 bits of v. For "4a", v goes 4, then 4 * 16 + 10 = 74.
  if (i + count > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const int d = hex_digit(s[i + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

}  // namespace

// Eats one pair from the front of `rest` per round and stops at the first piece of another form.
// For json:"a,omitempty" xml the first round stores key json with value a,omitempty, the second
// finds no colon, and xml ends up in `unread`. Empty or blank content gives no pairs and an empty
// `unread`.
TagSplit parse_tag_pairs(std::string_view content) {
  TagSplit split;
  std::string_view rest = text::trim_whitespace(content);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    // The size test comes before the look at the character after the colon, which a colon at the
    // very end does not have. Leaving here keeps `rest` at the start of the bad piece.
    if (colon == std::string_view::npos || colon + 1 >= rest.size() || rest[colon + 1] != '"') break;
    TagPair pair{std::string(text::trim_whitespace(rest.substr(0, colon))), {}};
    std::size_t i = colon + 2;
    bool closed = false;
    while (i < rest.size()) {
      const char c = rest[i];
      if (c == '"') {
        closed = true;
        break;
      }
      // An escape is copied as two characters in one go, so the quote in \" does not end the
      // value.
      if (c == '\\' && i + 1 < rest.size()) {
        pair.value += rest.substr(i, 2);
        i += 2;
        continue;
      }
      if (c == '\\') break;  // a backslash at the very end escapes the closing quote away
      pair.value += c;
      ++i;
    }
    // `rest` has not moved yet, so an unclosed pair is dropped whole and its text, key included,
    // goes into `unread`.
    if (!closed) break;
    split.pairs.push_back(std::move(pair));
    // i stands on the closing quote. Every completed round removes at least a colon and two
    // quotes, so the loop ends.
    rest = trim_start(rest.substr(i + 1));
  }
  split.unread = std::string(rest);
  return split;
}

// Values go out without further escaping because TagPair keeps them in their escaped form;
// escaping here would double the backslashes. Wider gaps between pairs in the old tag shrink to
// one space.
std::string format_tag_pairs(const std::vector<TagPair>& pairs) {
  std::string out;
  for (const TagPair& pair : pairs) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}:\"{}\"", pair.key, pair.value);
  }
  return out;
}

// Walks the text between the quotes and turns each escape into its bytes. For example, "\x41\101"
// gives AA, since hexadecimal 41 and octal 101 are both 65.
std::optional<std::string> go_unquote(std::string_view literal) {
  // The length test matters for a lone quote, which is its own first and last character and would
  // make size() - 2 wrap around.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  const std::string_view s = literal.substr(1, literal.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // Moves from the backslash to the character that selects the escape; a backslash that ends the
    // content has none.
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        const auto v = hex_value(s, i + 1, 2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        // Leaves i on the last digit read, and the loop's own increment then steps past it. The
        // other numeric escapes below follow the same rule.
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const std::size_t count = s[i] == 'u' ? 4 : 8;
        const auto v = hex_value(s, i + 1, count);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        text::append_utf8(out, *v);
        i += count;
        break;
      }
      default: {
        // Three octal digits, at most \377.
        std::uint32_t v = 0;
        // Unknown escapes also land here: the q of \q fails the digit test at k = 0 and the
        // literal is refused, as is \' in a double-quoted string.
        for (std::size_t k = 0; k < 3; ++k) {
          if (i + k >= s.size() || s[i + k] < '0' || s[i + k] > '7') return std::nullopt;
          v = v * 8 + static_cast<std::uint32_t>(s[i + k] - '0');
        }
        // Three octal digits can reach 511, more than a byte holds: \377 is 255 and passes, \400
        // is 256 and does not.
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
      }
    }
  }
  return out;
}

std::uint32_t tag_insert_offset(TSNode field_declaration) {
  const TSNode tag = tag_of(field_declaration);
  const std::uint32_t count = ts_node_child_count(field_declaration);
  std::optional<std::uint32_t> end;
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(field_declaration, i);
    // Skipping the tag makes the offset the end of what precedes it, which for a plain `Name
    // string` is the end of the type.
    if (!ts_node_is_null(tag) && ts_node_eq(child, tag)) continue;
    end = std::max(end.value_or(0), ts_node_end_byte(child));
  }
  return end.value_or(ts_node_start_byte(field_declaration));
}

// Scans in document order, collecting the names it passes for the refusal messages. Those names
// are views into `source`, which is fine because they are formatted into the message before
// returning.
tl::expected<StructFieldLocation, BridgeResponse> find_struct_field(TSNode root, std::string_view source,
                                                                    std::string_view target, std::string_view field,
                                                                    std::string_view file,
                                                                    const std::string& request_id) {
  std::vector<std::string_view> types;
  for (std::uint32_t i = 0; i < ts_node_child_count(root); ++i) {
    TSNode declaration = ts_node_child(root, i);
    if (kind_of(declaration) != "type_declaration") continue;
    // A grouped `type ( ... )` is one declaration with several specs, hence the inner loop.
    for (std::uint32_t j = 0; j < ts_node_child_count(declaration); ++j) {
      TSNode spec = ts_node_child(declaration, j);
      if (kind_of(spec) != "type_spec") continue;
      const auto name = parser::first_child_of_kind(spec, "type_identifier");
      if (!name) continue;
      const std::string_view type_name = extract::node_text(source, *name);
      // Recorded before the struct test, so the refusal's list also names types that are not
      // structs.
      types.push_back(type_name);
      const auto structure = type_name == target ? parser::first_child_of_kind(spec, "struct_type") : std::nullopt;
      const auto list = structure ? parser::first_child_of_kind(*structure, "field_declaration_list") : std::nullopt;
      if (!list) continue;

      std::vector<std::string_view> fields;
      for (std::uint32_t k = 0; k < ts_node_child_count(*list); ++k) {
        TSNode declared = ts_node_child(*list, k);
        if (kind_of(declared) != "field_declaration") continue;
        std::vector<std::string_view> names;
        for (std::uint32_t m = 0; m < ts_node_child_count(declared); ++m) {
          TSNode child = ts_node_child(declared, m);
          if (kind_of(child) == "field_identifier") names.push_back(extract::node_text(source, child));
        }
        if (names.empty()) continue;  // an embedded field
        fields.push_back(names.front());
        if (std::find(names.begin(), names.end(), field) == names.end()) continue;
        if (names.size() > 1) {
          return tl::unexpected(refactor::refuse(
              request_id, "invalid_request", kCommand,
              fmt::format("field '{}' is declared together with other fields ({}), and a tag would belong to all of "
                          "them; declare it on its own first",
                          field, fmt::join(names, ", "))));
        }
        const TSNode tag = tag_of(declared);
        StructFieldLocation location;
        if (!ts_node_is_null(tag)) {
          location.tag = std::make_pair(ts_node_start_byte(tag), ts_node_end_byte(tag));
          // Tells set_tag whether escapes must be resolved first; a literal of another kind is
          // taken as raw.
          location.quoted = kind_of(tag) == "interpreted_string_literal";
        }
        location.insert_at = tag_insert_offset(declared);
        return location;
      }
      // The first struct with the target's name settles the search: without the field in it, later
      // declarations are not tried.
      return tl::unexpected(refactor::refuse(
          request_id, "field_not_found", kCommand,
          fields.empty() ? fmt::format("field '{}' not found in struct '{}' (no fields found)", field, target)
                         : fmt::format("field '{}' not found in struct '{}', available: [{}]", field, target,
                                       fmt::join(fields, ", "))));
    }
  }
  return tl::unexpected(refactor::refuse(
      request_id, "target_not_found", kCommand,
      types.empty() ? fmt::format("struct '{}' not found in {} (no structs found)", target, file)
                    : fmt::format("struct '{}' not found in {}, available: [{}]", target, file,
                                  fmt::join(types, ", "))));
}

namespace {

// The content between the tag literal's quotes, unquoted by Go's rules when it is double-quoted.
tl::expected<std::string, protocol::BridgeResponse> tag_content(const std::string& request_id, std::string_view written,
                                                                bool quoted, std::string_view field) {
  // Raw literals have no escapes, so removing the two backquotes is enough. `written` must be the
  // whole literal, at least two bytes long.
  if (!quoted) return std::string(written.substr(1, written.size() - 2));
  auto unquoted = go_unquote(written);
  if (!unquoted) {
    return tl::unexpected(refactor::refuse(request_id, "invalid_request", kCommand,
                                           fmt::format("the tag of field '{}' is not a valid Go string literal", field)));
  }
  // A raw literal holds no backquote, and Go drops the carriage returns written inside one.
  if (unquoted->find_first_of("`\n\r") != std::string::npos) {
    return tl::unexpected(refactor::refuse(
        request_id, "invalid_request", kCommand,
        fmt::format("the tag of field '{}' holds a backquote or a line break, which a raw string literal cannot",
                    field)));
  }
  return std::move(*unquoted);
}

}  // namespace

// With an existing tag the literal is replaced, quotes included; without one, start equals end and
// the edit is a pure insertion. Setting db to id on a field tagged json:"id" gives json:"id"
// db:"id".
tl::expected<TagEdit, protocol::BridgeResponse> set_tag(const std::string& request_id, std::string_view text,
                                                        const StructFieldLocation& location, std::string_view field,
                                                        std::string_view tag, std::string_view value) {
  std::string literal;
  std::size_t start = location.insert_at;
  std::size_t end = location.insert_at;
  if (location.tag) {
    std::tie(start, end) = *location.tag;
    auto content = tag_content(request_id, text.substr(start, end - start), location.quoted, field);
    if (!content) return tl::unexpected(std::move(content.error()));
    TagSplit split = parse_tag_pairs(*content);
    if (!split.unread.empty()) {
      return tl::unexpected(refactor::refuse(request_id, "invalid_request", kCommand,
                                             fmt::format("the tag of field '{}' has a part that is not key:\"value\": {}",
                                                         field, split.unread)));
    }
    // When a key is repeated the first pair is changed, which is also the one Go's own tag lookup
    // returns.
    auto same_key = std::find_if(split.pairs.begin(), split.pairs.end(),
                                 [&](const TagPair& pair) { return pair.key == tag; });
    if (same_key != split.pairs.end()) same_key->value = std::string(value);
    else split.pairs.push_back({std::string(tag), std::string(value)});
    literal = fmt::format("`{}`", format_tag_pairs(split.pairs));
  } else {
    literal = fmt::format("`{}:\"{}\"`", tag, value);
  }
  // A new tag needs a space between it and the field's type. The space belongs to the edit alone,
  // so the returned `literal` does not have it.
  auto edited = edit::replace_byte_range(text, start, end, location.tag ? literal : " " + literal);
  if (!edited) return tl::unexpected(edited.error().to_response(request_id));
  return TagEdit{std::move(literal), std::move(*edited)};
}

}  // namespace qor::refactor::add_struct_tags
