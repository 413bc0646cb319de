// The shape of code: every node of a file's syntax tree gets a structural digest and a cost,
// bottom-up, and the named nodes whose cost lies in [kMinFragmentCost, kMaxFragmentCost] become
// fragments. Two places hash alike when their trees have the same kinds in the same arrangement
// and their leaves read the same after normalisation: plain identifiers ("_var") and field or
// property names ("_field") do not count, nor do layout and comments (extras leave no trace);
// literals, type names, callees and method names keep their text.
//
// The digest is BLAKE3 over "qor-duplicates-v1", the kind's length (u64 little-endian) and text,
// the number of child digests (u64 little-endian) and the digests, then 0x00, or 0x01 with the
// token's length (u64 little-endian) and bytes. Stored hashes depend on this layout byte for byte:
// changing it orphans every cached contribution.
//
// The walk recurses once per level and stops descending at kDepthLimit, which the 8 MiB stacks of
// the inspection workers carry many times over; a node at the limit is folded into one leaf
// holding its whole text and is never a fragment. Work is linear in the tree: child digests are
// fixed-size, text is read only for leaves, hexadecimal only for fragments.
//
// Pure functions of their arguments; grammars are shared read-only, so any thread, many at once.
#pragma once

#include <tree_sitter/api.h>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/categories/duplicates/records.h"
#include "parser/file_parser.h"
#include "parser/languages.h"

namespace qor::inspect::scanners::duplicates {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kDomainTag = "qor-duplicates-v1";
inline constexpr std::uint32_t kDepthLimit = 1500;
inline constexpr std::uint32_t kMinFragmentCost = 20;
inline constexpr std::uint32_t kMaxFragmentCost = 7000;

struct NodeResult {
  Digest digest{};
  std::uint32_t cost = 0;  // saturates at 2^32 - 1
};

// 2 for statement-level kinds, 1 for expression-level kinds, identifiers and literals, 0 otherwise.
std::uint8_t node_weight(parser::LangId lang, std::string_view kind);

// A fresh parser for this one text. Errors: "grammar init failed for {Lang}: {runtime text}",
// "tree-sitter parse returned None for {path}".
tl::expected<parser::Tree, std::string> parse_source(std::string_view path, parser::LangId lang,
                                                     std::string_view text);

// The digest of one node from its kind, its children's digests and, for a leaf, its token.
Digest node_digest(std::string_view kind, std::span<const Digest> children, std::optional<std::string_view> token);

// The normalised text of `node` taken as a leaf; its parent and grandparent come from the tree.
std::string leaf_token(TSNode node, std::string_view bytes);

// Walks `node` (at `depth` below the root) and its descendants, appending the fragments found in
// post-order (inner ones before those that contain them).
NodeResult normalize_node(TSNode node, std::string_view bytes, parser::LangId lang,
                          std::vector<DuplicateFragment>& fragments, std::uint32_t depth);

// Sorts by start line, end line, then hash (stable).
void sort_fragments(std::vector<DuplicateFragment>& fragments);

// The sorted fragments of a whole text: parse, walk from the root, sort.
tl::expected<std::vector<DuplicateFragment>, std::string> fragments_of(std::string_view path, parser::LangId lang,
                                                                       std::string_view text);

}  // namespace qor::inspect::scanners::duplicates
