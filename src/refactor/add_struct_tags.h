// add_struct_tags: one key of the tag of one field of a top-level Go struct set to a value: added
// when the tag lacks it, replaced in place when it has it, the tag created when the field has
// none. The other pairs of the tag keep their order and their text, escapes included; a tag this
// command cannot split into `key:"value"` pairs is refused rather than rewritten without the part
// it cannot read. A tag written as a double-quoted literal is read with Go's unquoting and written
// back as a raw literal.
//
// Pure: any thread.
#pragma once

#include <tree_sitter/api.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/protocol.h"

namespace qor::refactor::add_struct_tags {

struct TagPair {
  std::string key;
  std::string value;  // as written between the quotes, backslash escapes kept
  bool operator==(const TagPair&) const = default;
};

// The pairs of a tag's content, and the part where splitting stopped: empty when the whole
// content was read; else the text from the first piece that is not `key:"value"` (no colon, no
// quote right after the colon, or a value without its closing quote) to the end.
struct TagSplit {
  std::vector<TagPair> pairs;
  std::string unread;
};
TagSplit parse_tag_pairs(std::string_view content);

// `key:"value"` pairs joined by one space.
std::string format_tag_pairs(const std::vector<TagPair>& pairs);

// The field's existing tag, or where a new one goes.
struct StructFieldLocation {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> tag;  // the tag literal's byte range
  bool quoted = false;        // the tag is a double-quoted literal rather than a raw one
  std::uint32_t insert_at = 0;  // for a new tag: after the declaration's last part
};

// Only top-level `type` declarations of struct types are searched, and only fields with a name.
// Refusals: "target_not_found" and "field_not_found" listing the names seen, "invalid_request"
// for a field declared together with other names (`A, B int`), whose tag would belong to all.
tl::expected<StructFieldLocation, protocol::BridgeResponse> find_struct_field(
    TSNode root, std::string_view source, std::string_view target, std::string_view field, std::string_view file,
    const std::string& request_id);


// The largest end among the declaration's children other than its tag; its start without children.
std::uint32_t tag_insert_offset(TSNode field_declaration);

// The value of a Go interpreted string literal (quotes included) by Go's rules, or none for an
// escape Go does not accept or a line break inside.
std::optional<std::string> go_unquote(std::string_view literal);

// The field's tag with the key `tag` set to `value`: the tag literal now written and the file's whole
// new text. Refusals ("invalid_request"): a double-quoted tag Go would not accept, or one holding
// a backquote or a line break (a raw literal cannot), or a tag with a part that is not
// `key:"value"`.
struct TagEdit {
  std::string literal;
  std::string text;
};
tl::expected<TagEdit, protocol::BridgeResponse> set_tag(const std::string& request_id, std::string_view text,
                                                        const StructFieldLocation& location, std::string_view field,
                                                        std::string_view tag, std::string_view value);

}  // namespace qor::refactor::add_struct_tags
