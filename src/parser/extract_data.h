// Symbols of data documents. A JSON file yields one `variable` per key of its top-level object
// (comments before the object, as JSONC files have them, are passed over). A YAML stream yields,
// per document, either one `class` symbol summarising a Kubernetes-style manifest (a document with
// apiVersion and kind) or one `variable` per top-level key. Nested keys are never symbols.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/symbol.h"

namespace qor::parser {

std::vector<Symbol> json_top_level_keys(std::string_view text, TSNode root);
std::vector<Symbol> yaml_document_symbols(std::string_view text, TSNode root);

// The mapping a document, block node or flow node stands for (anchors and tags passed over).
std::optional<TSNode> yaml_document_mapping(TSNode node);
// The content below a chain of block/flow node wrappers; the wrapper itself when it holds none.
TSNode yaml_unwrap_node(TSNode node);
// The value of the first pair of `mapping` whose key is `key`; absent without one or without value.
std::optional<TSNode> yaml_mapping_value(std::string_view text, TSNode mapping, std::string_view key);
// A node's text trimmed, then stripped of surrounding double and then single quotes. Escapes and
// block-scalar indicators are left as written.
std::string yaml_scalar_text(std::string_view text, TSNode node);

// Manifest facts ("key=value"), at most 24 per manifest: the scalar values of the fact keys
// (image, replicas, ports, resources, ...) anywhere below `node`, in pre-order...
void collect_manifest_facts(std::string_view text, TSNode node, std::vector<std::string>& facts);
// ...and one "label=a,b,c" per list under `key` whose items are mappings with a name (at most 16).
void collect_manifest_name_list(std::string_view text, TSNode node, std::string_view key, std::string_view label,
                                std::vector<std::string>& facts);

}  // namespace qor::parser
